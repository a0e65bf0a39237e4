"""The records that describe what `init_telemetry` turns on.

Each record checks its own fields when built, so a wrong setting fails where it is made,
not later inside the SDKs. A DSN holds the project's key: it is left out of every repr and
every error text.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from sentry_sdk.utils import BadDsn, Dsn

DSN_FORM = "http(s)://<public key>@<host>/<project id>"


def _type_name(value: Any) -> str:
    return type(value).__name__


def _check_bool(owner: str, name: str, value: Any) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{owner}.{name} must be a bool, got {_type_name(value)}")


def _check_optional_text(owner: str, name: str, value: Any) -> None:
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{owner}.{name} must be a str or None, got {_type_name(value)}")


def _check_optional_callable(owner: str, name: str, value: Any) -> None:
    if value is not None and not callable(value):
        raise TypeError(f"{owner}.{name} must be callable or None, got {_type_name(value)}")


def _check_optional_instance(owner: str, name: str, value: Any, kind: type) -> None:
    if value is not None and not isinstance(value, kind):
        raise TypeError(f"{owner}.{name} must be a {kind.__name__} or None, got {_type_name(value)}")


@dataclass(frozen=True)
class FastAPIConfig:
    """A FastAPI (or Starlette) application whose requests are traced, one server span each."""

    app: Any

    def __post_init__(self) -> None:
        if not callable(getattr(self.app, "add_middleware", None)):
            raise TypeError(
                f"FastAPIConfig.app must be a FastAPI or Starlette application, got {_type_name(self.app)}"
            )


@dataclass(frozen=True, kw_only=True)
class OpenTelemetryConfig:
    """Tracing through OpenTelemetry: of a web application's requests and, optionally, of LangChain runs."""

    use_langchain: bool = False
    fastapi_config: FastAPIConfig | None = None

    def __post_init__(self) -> None:
        _check_bool("OpenTelemetryConfig", "use_langchain", self.use_langchain)
        _check_optional_instance("OpenTelemetryConfig", "fastapi_config", self.fastapi_config, FastAPIConfig)


@dataclass(frozen=True, kw_only=True)
class SentryConfig:
    """Error reporting to Sentry; tracing too when `traces_sampler` is given.

    `traces_sampler` receives a sampling context and returns the share of traces to keep
    (0.0 to 1.0). `send_default_pii` decides whether personal data (user details, cookies,
    request bodies, model prompts and replies) is sent; it is off unless asked for. While it
    is off, every text an event or a span carries (exception texts included) is scrubbed:
    the inputs validation errors quote are left out and `text_masker` (by default
    `mask_pii_and_secrets`: the libraries' secrets masker, then `mask_pii`) masks the rest; a host with a masker
    of its own hands it in.
    `error_text_masker(text, error)` first takes out of a text about an error what the host
    knows the error may quote (the arguments of the call that failed, which no pattern finds);
    it serves error events and the error texts of spans, and is always given the error.
    `span_error_text_masker(text)` takes the same out of a span's texts about an error recorded elsewhere,
    read as the span ends with the error no longer at hand (a library's own exception event, its status);
    without it, those texts are masked as any other.
    `name_masker` masks names (an exception's type, a transaction, a span, a route, a header, a logger;
    by default `text_masker` does): a host whose `text_masker` also hides values known from elsewhere hands
    in one that masks by patterns alone, so those values never blank a name.
    `before_send` is the host's own hook for error events; it runs before the scrubbing,
    so whatever it adds is scrubbed too. A hook given to an earlier `sentry_sdk.init` of the
    host's runs after the scrubbing.
    With `open_telemetry_config`, OpenTelemetry does the tracing and Sentry receives its spans.
    """

    dsn: str | None = field(default=None, repr=False)
    traces_sampler: Callable[..., Any] | None = None
    environment: str | None = None
    release: str | None = None
    send_default_pii: bool = False
    text_masker: Callable[[str], str] | None = None
    error_text_masker: Callable[[str, BaseException], str] | None = None
    span_error_text_masker: Callable[[str], str] | None = None
    name_masker: Callable[[str], str] | None = None
    before_send: Callable[[dict[str, Any], dict[str, Any]], dict[str, Any] | None] | None = None
    open_telemetry_config: OpenTelemetryConfig | None = None

    def __post_init__(self) -> None:
        _check_optional_text("SentryConfig", "dsn", self.dsn)
        if self.dsn:
            try:
                Dsn(self.dsn)
            except BadDsn:
                # `from None`: the SDK's own message may quote parts of the DSN.
                raise ValueError(f"SentryConfig.dsn is not a valid Sentry DSN (expected {DSN_FORM})") from None
        _check_optional_callable("SentryConfig", "traces_sampler", self.traces_sampler)
        _check_optional_text("SentryConfig", "environment", self.environment)
        _check_optional_text("SentryConfig", "release", self.release)
        _check_bool("SentryConfig", "send_default_pii", self.send_default_pii)
        _check_optional_callable("SentryConfig", "text_masker", self.text_masker)
        _check_optional_callable("SentryConfig", "error_text_masker", self.error_text_masker)
        _check_optional_callable("SentryConfig", "span_error_text_masker", self.span_error_text_masker)
        _check_optional_callable("SentryConfig", "name_masker", self.name_masker)
        _check_optional_callable("SentryConfig", "before_send", self.before_send)
        _check_optional_instance(
            "SentryConfig", "open_telemetry_config", self.open_telemetry_config, OpenTelemetryConfig
        )


@dataclass(frozen=True, kw_only=True)
class TelemetryConfig:
    """Everything `init_telemetry` sets up; without a Sentry record it sets up nothing."""

    sentry_config: SentryConfig | None = None

    def __post_init__(self) -> None:
        _check_optional_instance("TelemetryConfig", "sentry_config", self.sentry_config, SentryConfig)
