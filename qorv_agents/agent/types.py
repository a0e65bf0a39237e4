"""Configuration records for agents and A2A clients."""

from enum import StrEnum
from typing import Any

from a2a.types import AgentCard
from pydantic import BaseModel, ConfigDict, Field
from qorv_core.utils.retry import RetryConfig


class StreamMode(StrEnum):
    """Stream modes of a LangGraph graph stream."""

    VALUES = "values"
    CUSTOM = "custom"


class HttpxClientOptions(BaseModel):
    """Options for an HTTP client; undeclared keys are kept and passed on to the client."""

    model_config = ConfigDict(extra="allow")

    timeout: float | None = Field(default=30.0, description="The timeout for the HTTP client.")


class A2AClientConfig(BaseModel):
    """Where to discover remote A2A agents and how to reach them; undeclared keys are dropped."""

    discovery_urls: list[str] | None = Field(
        default=None,
        description="A list of base URLs to discover agents from using .well-known/agent.json.",
    )
    known_agents: dict[str, AgentCard] = Field(
        default_factory=dict,
        description="Known agents keyed by their card's name.",
    )
    httpx_client_options: HttpxClientOptions | None = Field(
        default_factory=HttpxClientOptions,
        description="Options for the HTTP client.",
    )


class BaseAgentConfig(BaseModel):
    """Configuration common to every agent kind; undeclared keys are kept."""

    model_config = ConfigDict(extra="allow")

    tools: list[Any] | None = Field(default=None, description="List of tools available to the agent.")
    default_hyperparameters: dict[str, Any] | None = Field(
        default=None, description="Default hyperparameters for the language model."
    )


class AgentConfig(BaseAgentConfig):
    """Agent configuration with the language-model settings."""

    lm_name: str | None = Field(default=None, description="The name of the language model to use.")
    lm_hyperparameters: dict[str, Any] | None = Field(
        default=None, description="Hyperparameters for the language model."
    )
    lm_provider: str | None = Field(
        default=None, description="The provider of the language model (e.g., 'openai', 'google')."
    )
    lm_base_url: str | None = Field(default=None, description="The base URL for the language model API.")
    # Kept out of repr/str so the key never lands in logs or tracebacks; reading the
    # attribute still gives the plain text.
    lm_api_key: str | None = Field(
        default=None, repr=False, description="The API key for the language model service."
    )
    lm_retry_config: RetryConfig | None = Field(
        default=None, description="Retry configuration for the language model."
    )
