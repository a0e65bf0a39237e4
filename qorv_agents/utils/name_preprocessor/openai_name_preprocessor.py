"""OpenAI rules: tool names are restricted, agent names are not."""

from qorv_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor


class OpenAINamePreprocessor(BaseNamePreprocessor):
    """Tool names of ASCII letters, digits, "_" and "-", at most 64 characters."""

    CUT_OFF_INDEX = 64

    def sanitize_agent_name(self, name: str) -> str:
        return name

    def sanitize_tool_name(self, name: str) -> str:
        name = self.regex_substitute(name, r"[^a-zA-Z0-9_-]", "_")
        return self.clean_up_name(name)[: self.CUT_OFF_INDEX]
