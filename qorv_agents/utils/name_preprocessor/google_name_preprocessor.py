"""Google rules for tool and agent names; also the fallback for unknown providers."""

import unicodedata

from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor

logger = LoggerManager().get_logger(__name__)

_LETTER_CATEGORIES = frozenset({"Lu", "Ll", "Lt", "Lm", "Lo"})


class GoogleNamePreprocessor(BaseNamePreprocessor):
    """Names start with a letter or "_"; tool names are ASCII and at most 63 characters."""

    NAME_SETTINGS = {
        "tool": {"prefix_fix": "Tool_", "regex": r"[^a-zA-Z0-9_-]"},
        "agent": {"prefix_fix": "Agent_", "regex": r"\W"},
    }
    # The provider states 64, but rejects a tool name of exactly 64 characters.
    CUT_OFF_INDEX = 63

    def _ensure_name_starts_with_letter_or_underscore(self, prefix_fix: str, name: str) -> str:
        if name and (name[0] == "_" or unicodedata.category(name[0]) in _LETTER_CATEGORIES):
            return name
        logger.warning(
            f"Invalid agent name: {name}. Agent name should start with a letter or an underscore."
        )
        prefix = self._ensure_name_starts_with_letter_or_underscore("_", prefix_fix)
        return prefix + name

    def _common_process(self, name_type: str, name: str) -> str:
        settings = self.NAME_SETTINGS[name_type]
        name = self._ensure_name_starts_with_letter_or_underscore(settings["prefix_fix"], name)
        name = self.regex_substitute(name, settings["regex"], "_")
        return self.clean_up_name(name)

    def sanitize_agent_name(self, name: str) -> str:
        return self._common_process("agent", name)

    def sanitize_tool_name(self, name: str) -> str:
        # the cut comes last, so a long name may end in "_" or "-"
        return self._common_process("tool", name)[: self.CUT_OFF_INDEX]
