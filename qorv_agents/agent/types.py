"""Configuration records for agents and A2A clients."""

from collections.abc import Iterable, Mapping
from enum import StrEnum
from typing import Annotated, Any

from a2a.types import AgentCard
from pydantic import BaseModel, BeforeValidator, ConfigDict, Field
from qorv_core.text_masking import hide_blank_user_parts_in
from qorv_core.utils.retry import RetryConfig
from qorv_inference.base_url import BaseUrl, OptionalBaseUrl

from qorv_agents._native import masked_structure


class StreamMode(StrEnum):
    """Stream modes of a LangGraph graph stream."""

    VALUES = "values"
    CUSTOM = "custom"


HIDDEN_VALUE = "***"
# Client options whose values are credentials: shown by name only (headers, cookies, query params) or not at
# all (auth); the others (a proxy's URL) are shown without their secrets and personal data.
_OPTIONS_SHOWN_BY_NAME = ("headers", "cookies", "params")
_OPTIONS_HIDDEN = ("auth",)


class _ShownMasked:
    """Stands in for a value in a repr: the value's own repr with its secrets and personal data hidden."""

    def __init__(self, text: str) -> None:
        self._text = text

    def __repr__(self) -> str:
        return self._text


def _shown_setting(name: str | None, value: Any) -> Any:
    """A setting as a repr shows it, by the rules the package's log records are masked with (the core's record
    walk): a value under a name that says credential ("api_key", "Cookie", "auth") hidden, but for a schema
    describing it (shown, its literals hidden) and a small number under a "*key" name ("sort_key=3"); so are
    the values of the credentials its structures name (mapping keys, named tuples' fields, pairs, name/value
    records, command lines); the rest with their secrets and personal data hidden, deep nesting cut short. Every
    URL it holds (an undeclared key's base URL, a list or mapping of them) is named as a refused base URL is, a
    user part holding a blank as "***"."""
    return masked_structure(hide_blank_user_parts_in(value), name, shown=_ShownMasked)


def _names_only(value: Any) -> Any:
    """Header or cookie settings with every value hidden; the names stay readable."""
    if isinstance(value, Mapping):
        return {name: HIDDEN_VALUE for name in value}
    if isinstance(value, list | tuple) and all(isinstance(pair, list | tuple) and len(pair) == 2 for pair in value):
        return [(pair[0], HIDDEN_VALUE) for pair in value]
    return HIDDEN_VALUE


class HttpxClientOptions(BaseModel):
    """Options for an HTTP client; undeclared keys are kept and passed on to the client.

    Header, cookie and query-parameter values, `auth` and the secrets of URLs (a proxy's
    password) do not show in repr/str (logs, tracebacks); the record itself keeps them and
    hands them to the client unchanged.
    """

    model_config = ConfigDict(extra="allow")

    timeout: float | None = Field(default=30.0, description="The timeout for the HTTP client.")

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        for name, value in super().__repr_args__():
            if value is not None and name in _OPTIONS_SHOWN_BY_NAME:
                value = _names_only(value)
            elif value is not None and name in _OPTIONS_HIDDEN:
                value = HIDDEN_VALUE
            else:
                value = _shown_setting(name, value)
            yield name, value


class A2AClientConfig(BaseModel):
    """Where to discover remote A2A agents and how to reach them; undeclared keys are dropped."""

    # A refused setting is named masked by its own error, never as pydantic quotes an input.
    model_config = ConfigDict(hide_input_in_errors=True)

    discovery_urls: list[BaseUrl] | None = Field(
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

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        for name, value in super().__repr_args__():
            yield name, _shown_setting(name, value)


class BaseAgentConfig(BaseModel):
    """Configuration common to every agent kind; undeclared keys are kept."""

    model_config = ConfigDict(extra="allow")

    tools: list[Any] | None = Field(default=None, description="List of tools available to the agent.")
    default_hyperparameters: dict[str, Any] | None = Field(
        default=None, description="Default hyperparameters for the language model."
    )

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        # Undeclared keys are kept too: one named like a credential ("api_key") is hidden as the declared key is.
        for name, value in super().__repr_args__():
            yield name, _shown_setting(name, value)


def _none_when_empty(value: Any) -> Any:
    """An empty map of retry settings sets none, so the agent's default applies as with no map at all; read as a
    retry configuration it would be the retry library's own defaults, a wait far shorter than the agent's."""
    return None if isinstance(value, Mapping) and not value else value


class AgentConfig(BaseAgentConfig):
    """Agent configuration with the language-model settings."""

    # A refused setting (a base URL, a key of the wrong type) is never quoted as pydantic quotes an input.
    model_config = ConfigDict(hide_input_in_errors=True)

    lm_name: str | None = Field(default=None, description="The name of the language model to use.")
    lm_hyperparameters: dict[str, Any] | None = Field(
        default=None, description="Hyperparameters for the language model."
    )
    lm_provider: str | None = Field(
        default=None, description="The provider of the language model (e.g., 'openai', 'google')."
    )
    lm_base_url: OptionalBaseUrl = Field(default=None, description="The base URL for the language model API.")
    # Kept out of repr/str so the key never lands in logs or tracebacks; reading the
    # attribute still gives the plain text.
    lm_api_key: str | None = Field(
        default=None, repr=False, description="The API key for the language model service."
    )
    lm_retry_config: Annotated[RetryConfig | None, BeforeValidator(_none_when_empty)] = Field(
        default=None, description="Retry configuration for the language model."
    )
