"""Settings of one MCP server, and the map of server name to settings."""

from collections.abc import Callable, Iterable, Mapping
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict, Field, ModelWrapValidatorHandler, ValidationError, model_validator
from pydantic_core import InitErrorDetails, PydanticCustomError
from qorv_core.text_masking import mask_base_url, mask_command_line, mask_text, sent_credential_forms
from qorv_inference.base_url import refused_as, unsendable_reason
from qorv_inference.lm_invoker.lm_invoker import url_credentials

MCPTransport = Literal["stdio", "sse", "streamable-http"]
# The settings whose values may hold a credential: a header's value, a URL's password, a command line's key.
_SECRET_FIELDS = frozenset({"headers", "url", "command", "args"})
# Standard headers that describe or negotiate a request and carry no secret; every other header the settings send
# (a host's own "X-Tenant-Key", "X-Signature", "X-Session-Id") may authenticate, whatever its name says.
_HEADERS_WITHOUT_SECRETS = frozenset(
    {"accept", "content-type", "content-language", "content-encoding", "content-length", "user-agent",
     "cache-control", "pragma", "connection", "keep-alive", "origin", "referer", "host", "te", "dnt"}
)


# Long enough for slow tools; a server that has stopped answering fails the call after it.
DEFAULT_READ_TIMEOUT = 300.0


class _JsonInputHidden:
    """The settings' validator, JSON it cannot read (cut short, followed by more) given as "***" in the error's
    errors() and json(): pydantic reads the JSON before any validator of the settings runs, and would hand the
    whole text out there, a URL's password among it. The rest is the validator's own."""

    def __init__(self, validator: Any) -> None:
        self._validator = validator

    def validate_json(self, *args: Any, **kwargs: Any) -> Any:
        try:
            return self._validator.validate_json(*args, **kwargs)
        except ValidationError as error:
            raise _inputs_hidden(error, lambda item: item["type"] == "json_invalid") from None

    def __getattr__(self, name: str) -> Any:
        return getattr(self._validator, name)


class MCPConfiguration(BaseModel):
    """How to reach one MCP server.

    "stdio" starts `command` with `args` as a child process; "sse" and
    "streamable-http" connect to `url`, sending `headers` with every request.
    Header values may hold credentials: repr/str show the header names only, and
    the URL without its user part or the values of credential query keys.
    `read_timeout` bounds, in seconds, the wait for the answer to each request
    (a tool call among them): a backstop for a server that stops answering.
    `max_pages` is the most pages one listing of the server's tools or resources
    fetches (unset: the client's own limit).
    """

    # A failed check of the whole record would otherwise quote it, headers included.
    model_config = ConfigDict(extra="ignore", frozen=True, hide_input_in_errors=True)

    transport: MCPTransport
    command: str | None = None
    args: list[str] = []
    url: str | None = None
    headers: dict[str, str] | None = None
    read_timeout: float = Field(default=DEFAULT_READ_TIMEOUT, gt=0, allow_inf_nan=False)
    max_pages: int | None = Field(default=None, ge=1, strict=True)

    @model_validator(mode="wrap")
    @classmethod
    def _hide_refused_values(cls, data: Any, handler: ModelWrapValidatorHandler["MCPConfiguration"]) -> "MCPConfiguration":
        # A setting of the wrong type ({"Authorization": ["Bearer K"]}, a command as a list) is handed out as given
        # in errors() and json(): a value that may hold a credential or a URL's password is "***" there.
        # So is the settings' whole input when it is no mapping (a bare URL or header line given as the settings).
        def hidden(item: Any) -> bool:
            loc = item["loc"]
            return (loc[:1] and loc[0] in _SECRET_FIELDS) or (not loc and not isinstance(item["input"], Mapping))

        try:
            return handler(data)
        except ValidationError as error:
            raise _inputs_hidden(error, hidden) from None

    @classmethod
    def __pydantic_on_complete__(cls) -> None:
        # `model_validate_json` and a TypeAdapter of the settings validate JSON through the class's validator.
        if not isinstance(cls.__pydantic_validator__, _JsonInputHidden):
            cls.__pydantic_validator__ = _JsonInputHidden(cls.__pydantic_validator__)  # type: ignore[assignment]

    @classmethod
    def model_rebuild(cls, **kwargs: Any) -> bool | None:
        rebuilt = super().model_rebuild(**kwargs)
        cls.__pydantic_on_complete__()  # a forced rebuild makes a new validator without calling it
        return rebuilt

    @model_validator(mode="after")
    def _check_transport_settings(self) -> "MCPConfiguration":
        if problem := self._transport_problem():
            # pydantic would hand the record as given (its URL's password, its headers) out as the error's input in
            # errors() and json(), which hide_input_in_errors keeps out of str() alone: the input is the record as
            # repr shows it, its URL as the message names it.
            shown = dict(self.__repr_args__()) | {"url": refused_as(self.url) if self.url else self.url}
            error = PydanticCustomError("value_error", "Value error, {error}", {"error": problem})
            raise ValidationError.from_exception_data(
                type(self).__name__, [InitErrorDetails(type=error, loc=(), input=shown)]
            )
        return self

    def _transport_problem(self) -> str | None:
        if self.transport == "stdio":
            if not self.command:
                return "transport 'stdio' needs a non-empty 'command'"
        elif not self.url:
            return f"transport '{self.transport}' needs a non-empty 'url'"
        # Refused before any connection: the HTTP client would cut a password holding a raw "/", "?" or "#"
        # and quote its start as a port or host in its error ("Invalid port: 'pa'").
        elif reason := unsendable_reason(self.url):
            return f"url {refused_as(self.url)!r} is {reason}"
        return None

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        for name, value in super().__repr_args__():
            if name == "headers" and value is not None:
                value = {header: "***" for header in value}
            elif name == "url" and value is not None:
                value = mask_base_url(value)
            elif name == "command" and value is not None:  # a command line may hold a key too
                value = mask_text(value)
            elif name == "args":  # a stdio command may be handed a key or a server's URL
                value = mask_command_line(value)
            yield name, value

    def credentials(self) -> list[str]:
        """The credentials these settings send, which a server's words are masked of by value: the value of each
        header but the standard ones that carry no secret ("Accept", "Content-Type", "User-Agent") in each form a
        server may echo it (`sent_credential_forms`), the URL's user part with the Basic credentials sent for it
        and its credential query values, and the command line's credentials ("--api-key=K", "--token K",
        "API_KEY=K") and its URLs' secrets."""
        found = url_credentials(self.url)
        for name, value in (self.headers or {}).items():
            if not _carries_no_secret(name):
                found += sent_credential_forms(value, name)
        for given, shown in zip(self.args, mask_command_line(self.args)):
            if shown == "***":
                found.append(given)
            elif shown.endswith("=***") and given.startswith(shown[:-3]):
                found.append(given[len(shown) - 3:])
            try:
                found += url_credentials(given)
            except ValueError:  # an item no URL parser reads (an unclosed "["): the masker sees it whole
                pass
        return found

    def describe(self) -> str:
        """Where the server is, for error messages (never the headers or the URL's secrets)."""
        if self.transport == "stdio":
            return f"stdio command {mask_text(self.command or '')!r}"
        return f"{self.transport} at {mask_base_url(self.url or '')}"


def _carries_no_secret(header: str) -> bool:
    """Whether a header named `header` is a standard one that carries no secret ("Accept", "Accept-Language")."""
    name = header.strip().lower()
    return name in _HEADERS_WITHOUT_SECRETS or name.startswith("accept-")


def _inputs_hidden(error: ValidationError, hidden: Callable[[Any], bool]) -> ValidationError:
    """The error, its items that `hidden` picks given "***" as their input (the error itself when it picks none)."""
    items = error.errors(include_url=False)
    if not any(hidden(item) for item in items):
        return error
    details = [
        InitErrorDetails(
            type=PydanticCustomError(item["type"], item["msg"]),
            loc=item["loc"],
            input="***" if hidden(item) else item["input"],
        )
        for item in items
    ]
    return ValidationError.from_exception_data(error.title, details)


def _validation_details(error: ValidationError) -> str:
    parts = []
    for item in error.errors():
        location = ".".join(str(part) for part in item["loc"])
        message = item["msg"].removeprefix("Value error, ")
        parts.append(f"{location}: {message}" if location else message)
    return "; ".join(parts)


def parse_mcp_config_map(config_map: Mapping[str, Any]) -> dict[str, MCPConfiguration]:
    """Validate a map of server name to settings; errors name the server at fault."""
    if not isinstance(config_map, Mapping):
        raise ValueError(
            "MCP configuration must be a mapping of server name to settings, "
            f"got {type(config_map).__name__}"
        )
    parsed: dict[str, MCPConfiguration] = {}
    for name, settings in config_map.items():
        if isinstance(settings, MCPConfiguration):
            parsed[name] = settings
            continue
        if not isinstance(settings, Mapping):
            raise ValueError(
                f"Settings of MCP server '{name}' must be a mapping, got {type(settings).__name__}"
            )
        try:
            parsed[name] = MCPConfiguration.model_validate(dict(settings))
        except ValidationError as error:
            raise ValueError(
                f"Invalid settings for MCP server '{name}': {_validation_details(error)}"
            ) from None
    return parsed
