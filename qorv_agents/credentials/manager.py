"""Find the API key with which a language model is called."""

from __future__ import annotations

import os

from qorv_core.utils import LoggerManager
from qorv_inference.credential_vars import OPENAI_COMPATIBLE_HOST_KEY_VARS, OPENAI_COMPATIBLE_KEY_VAR, host_key_var
from qorv_inference.schema import ModelId, ModelProvider, printable_model

# A model identifier this module logs is masked by the core, also when a host imports this module alone.
import qorv_agents._library_masker  # noqa: F401

manager = LoggerManager()
logger = manager.get_logger("qorv_agents.credentials.manager")

class CredentialsManager:
    """Resolves a model's credential from an explicit value or the provider's environment variable.

    Never instantiated; every operation goes through the class it is called on, so a
    subclass may replace a table or a step. Messages name providers and variables, never
    credential values.
    """

    _ENV_VAR_MAP: dict[ModelProvider, str] = {
        ModelProvider.OPENAI: "OPENAI_API_KEY",
        ModelProvider.ANTHROPIC: "ANTHROPIC_API_KEY",
        ModelProvider.AZURE_OPENAI: "AZURE_OPENAI_API_KEY",
        ModelProvider.OPENAI_COMPATIBLE: OPENAI_COMPATIBLE_KEY_VAR,
    }

    # Host words looked for in an OpenAI-compatible model's base URL's host name or path; first match wins. The
    # model invokers read the same table, so a key found for no host here is not sent from another variable.
    _ENV_VAR_MAP_OPENAI_COMPATIBLE: dict[str, str] = dict(OPENAI_COMPATIBLE_HOST_KEY_VARS)

    @classmethod
    def get_credentials(cls, model: str | ModelId, explicit_credentials: str | None = None) -> str | None:
        """The credential to call `model` with, or None when none can be found."""
        if explicit_credentials:
            logger.debug("Using explicitly provided credentials.")
            return explicit_credentials
        provider, path = cls._extract_provider(model)
        if not provider:
            return None
        return cls._get_env_credentials(provider, path)

    @classmethod
    def key_variable(cls, model: str | ModelId) -> str | None:
        """The environment variable `model`'s key is read from when none is given, or None."""
        provider, path = cls._extract_provider(model)
        return cls._extract_env_var_name(provider, path) if provider else None

    @staticmethod
    def _extract_provider(model: str | ModelId) -> tuple[ModelProvider | None, str | None]:
        try:
            if isinstance(model, str):
                model_id = ModelId.from_string(model)
            elif isinstance(model, ModelId):
                model_id = model
            else:
                logger.warning(f"Unexpected model type: {type(model)}")
                return None, None
            return model_id.provider, model_id.path
        except ValueError:
            logger.warning(f"Could not parse provider from model string: {printable_model(model)}")
            return None, None

    @classmethod
    def _extract_env_var_name(cls, provider: ModelProvider, path: str | None) -> str | None:
        if provider not in cls._ENV_VAR_MAP:
            logger.info(
                f"Provider '{provider.value}' identified, but no known environment variable "
                "mapping in CredentialsManager."
            )
            return None
        if provider == ModelProvider.OPENAI_COMPATIBLE:
            # Words of the base URL's host name or path only (an identifier without one has none).
            if env_var := host_key_var(path, cls._ENV_VAR_MAP_OPENAI_COMPATIBLE):
                return env_var
        return cls._ENV_VAR_MAP[provider]

    @classmethod
    def _get_env_credentials(cls, provider: ModelProvider, path: str | None) -> str | None:
        env_var = cls._extract_env_var_name(provider, path)
        if not env_var:
            return None
        value = os.environ.get(env_var)
        if value:
            logger.info(f"Using credentials for {provider.value} from environment variable '{env_var}'.")
            return value
        logger.warning(f"Environment variable '{env_var}' not found for {provider.value}.")
        return None
