"""Configuration records for agents and A2A clients."""

from collections.abc import Iterable, Mapping
from enum import StrEnum
from typing import Any

from a2a.types import AgentCard
from pydantic import BaseModel, ConfigDict, Field
from qorv_core.utils.retry import RetryConfig
from qorv_inference.base_url import BaseUrl

from qorv_agents._native import is_credential_name, mask_text, small_number_of_a_key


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


# A tool's parameters name their properties: `"api_key": {"type": "string"}` describes a credential, holds none.
# A mapping whose keys are all JSON schema keywords, "type" or a combinator among them, reads as such a schema.
_SCHEMA_KEYWORDS = frozenset({
    "type", "description", "title", "format", "pattern", "minLength", "maxLength", "minimum", "maximum", "items",
    "properties", "required", "additionalProperties", "anyOf", "oneOf", "allOf", "$ref", "nullable", "default",
    "enum", "const", "examples", "example", "writeOnly", "readOnly", "deprecated",
})
_SCHEMA_MARKS = frozenset({"type", "$ref", "anyOf", "oneOf", "allOf"})
# The keywords of a schema that may hold a literal value, hidden as the credential's value would be.
_SCHEMA_LITERALS = frozenset({"default", "enum", "const", "examples", "example"})


def _shown_setting(name: Any, value: Any, inside: frozenset[int] = frozenset()) -> Any:
    """A setting as a repr shows it: any value under a name that says credential ("api_key", "Cookie",
    "auth") hidden whole, whatever its type (a text, a number, a pair, a mapping), None and bools aside, but for
    a schema describing it (shown, its literals hidden) and a small number under a "*key" name ("sort_key=3");
    the rest with their secrets and personal data hidden."""
    if isinstance(name, str | bytes) and value is not None and not isinstance(value, bool):
        text = name.decode("latin-1") if isinstance(name, bytes) else name
        if is_credential_name(text) and not (type(value) is int and small_number_of_a_key(text, str(value))):
            if not _is_schema(value):
                return HIDDEN_VALUE
            return {
                key: HIDDEN_VALUE if key in _SCHEMA_LITERALS else _shown_masked(item, inside)
                for key, item in value.items()
            }
    return _shown_masked(value, inside)


def _is_schema(value: Any) -> bool:
    """Whether `value` reads as a JSON schema of a property: its keys all schema keywords, a type among them."""
    return (
        isinstance(value, Mapping)
        and not _SCHEMA_MARKS.isdisjoint(value)
        and all(isinstance(key, str) and key in _SCHEMA_KEYWORDS for key in value)
    )


def _shown_masked(value: Any, inside: frozenset[int] = frozenset()) -> Any:
    """A value as a repr shows it, with the secrets and personal data in its texts hidden (the core's masker, as
    for the package's log lines); other objects (an agent card, the HTTP library's URL and proxy) by their repr
    so masked. Credential names hide their values: a mapping's keys, a named tuple's fields, a pair's first item
    ([("x-api-key", K)]) and a command line's options (["--api-key", K], ["--token=K"]).
    `inside` holds the containers being shown: one met again inside itself shows as Python shows it, "[...]"."""
    if isinstance(value, str):
        return mask_text(value)
    if value is None or isinstance(value, bool | float):
        return value
    if isinstance(value, int):
        shown = repr(value)
        masked = mask_text(shown)
        return value if masked == shown else _ShownMasked(masked)
    if isinstance(value, Mapping | list | tuple):
        if id(value) in inside:
            return _ShownMasked("{...}" if isinstance(value, Mapping) else "[...]" if isinstance(value, list) else "(...)")
        inside = inside | {id(value)}
    if isinstance(value, Mapping):
        return {
            mask_text(name) if isinstance(name, str) else name: _shown_setting(name, item, inside)
            for name, item in value.items()
        }
    if isinstance(value, tuple) and isinstance(fields := getattr(type(value), "_fields", None), tuple):
        if len(fields) == len(value) and all(isinstance(field, str) for field in fields):
            # A pair by its items too (Header("x-api-key", K)): its first item may be the credential's name.
            pair_name = value[0] if len(value) == 2 and isinstance(value[0], str) and is_credential_name(value[0]) else None
            shown_fields = ", ".join(
                f"{field}={_shown_setting(pair_name if index == 1 and pair_name else field, item, inside)!r}"
                for index, (field, item) in enumerate(zip(fields, value, strict=True))
            )
            return _ShownMasked(f"{type(value).__name__}({shown_fields})")
    if isinstance(value, list | tuple):
        if len(value) == 2 and isinstance(value[0], str | bytes):
            return [_shown_masked(value[0], inside), _shown_setting(value[0], value[1], inside)]
        return _command_line_shown(value, inside)
    shown = repr(value)
    masked = mask_text(shown)
    return value if masked == shown else _ShownMasked(masked)


def _command_line_shown(items: list[Any] | tuple[Any, ...], inside: frozenset[int]) -> list[Any]:
    """Items of a list as a repr shows them; read as a command line, the item after an option naming a
    credential ("--api-key") is hidden, and so is the value of "--api-key=K"."""
    shown: list[Any] = []
    after_credential_option = False
    for item in items:
        if after_credential_option:
            shown.append(HIDDEN_VALUE)
            after_credential_option = False
            continue
        if isinstance(item, str) and item.startswith("-"):
            option, equals, _ = item.partition("=")
            if is_credential_name(option):
                if equals:
                    shown.append(f"{mask_text(option)}={HIDDEN_VALUE}")
                else:
                    shown.append(mask_text(item))
                    after_credential_option = True
                continue
        shown.append(_shown_masked(item, inside))
    return shown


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
    lm_base_url: BaseUrl | None = Field(default=None, description="The base URL for the language model API.")
    # Kept out of repr/str so the key never lands in logs or tracebacks; reading the
    # attribute still gives the plain text.
    lm_api_key: str | None = Field(
        default=None, repr=False, description="The API key for the language model service."
    )
    lm_retry_config: RetryConfig | None = Field(
        default=None, description="Retry configuration for the language model."
    )
