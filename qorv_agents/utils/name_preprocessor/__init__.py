"""Provider-specific rules that turn any agent or tool name into one the provider accepts."""

# BaseNamePreprocessor is bound first: the provider modules import it from this package.
from qorv_agents.utils.name_preprocessor.base_name_preprocessor import BaseNamePreprocessor
from qorv_agents.utils.name_preprocessor.google_name_preprocessor import GoogleNamePreprocessor
from qorv_agents.utils.name_preprocessor.name_preprocessor import NamePreprocessor
from qorv_agents.utils.name_preprocessor.openai_name_preprocessor import OpenAINamePreprocessor

__all__ = [
    "GoogleNamePreprocessor",
    "OpenAINamePreprocessor",
    "BaseNamePreprocessor",
    "NamePreprocessor",
]
