"""Picks the name rules of a model provider once and forwards names to them."""

from qorv_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor
from qorv_agents.utils.name_preprocessor.google_name_preprocessor import GoogleNamePreprocessor
from qorv_agents.utils.name_preprocessor.openai_name_preprocessor import OpenAINamePreprocessor


class NamePreprocessor:
    """Name rules by provider text; unknown providers take the Google rules."""

    PROVIDER_TO_NAME_PREPROCESSOR_MAP: dict[str, type[BaseNamePreprocessor]] = {
        "openai": OpenAINamePreprocessor,
        "openai-compatible": OpenAINamePreprocessor,
        "google": GoogleNamePreprocessor,
    }

    def __init__(self, provider: str) -> None:
        self.provider = provider
        self.preprocessor = self._get_preprocessor()

    def _get_preprocessor(self) -> BaseNamePreprocessor:
        preprocessor_class = self.PROVIDER_TO_NAME_PREPROCESSOR_MAP.get(
            self.provider, GoogleNamePreprocessor
        )
        return preprocessor_class()

    def sanitize_agent_name(self, name: str) -> str:
        return self.preprocessor.sanitize_agent_name(name)

    def sanitize_tool_name(self, name: str) -> str:
        return self.preprocessor.sanitize_tool_name(name)
