"""From a `SentryConfig` to the keyword arguments of `sentry_sdk.init`."""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from tavo_core.logger.regex_pii_logger_handler import mask_pii_and_secrets
from tavo_core.telemetry.config import SentryConfig
from tavo_core.telemetry.scrub import (
    HIDDEN_INPUT,
    MOST_TEXT_LENGTH,
    TelemetryScrubber,
    TextScrubber,
    masked_within_bound,
    names_of,
    scrub_event,
    scrub_log,
    scrub_span,
    scrub_value,
    text_scrubber,
    value_scrubber,
)

ErrorTextScrubber = Callable[[str, BaseException], str]

# What the SDK collects when personal data may not be sent: no user details, no request
# headers, cookies, query string or body, no local variables of stack frames, no model or
# MCP inputs and outputs. The package's own scrubber hides every value held under a
# credential's name (mappings included) in what is sent; the SDK's filter covers only a
# request's headers, cookies and query parameters.
WITHOUT_PERSONAL_DATA: dict[str, Any] = {
    "user_info": False,
    "cookies": {"mode": "off"},
    "http_headers": {"request": {"mode": "off"}},
    "url_query_params": {"mode": "off"},
    "http_bodies": [],
    "stack_frame_variables": False,
    "gen_ai": {"inputs": False, "outputs": False},
    "mcp": {"inputs": False, "outputs": False},
    "graphql": {"variables": False},
}

# What an event may say about its request when personal data may not be sent.
_REQUEST_KEYS_KEPT = ("method", "url")


def data_collection_for(send_default_pii: bool) -> dict[str, Any]:
    """The SDK's `data_collection` option: its own defaults when personal data may be sent."""
    if send_default_pii:
        return {}
    return copy.deepcopy(WITHOUT_PERSONAL_DATA)


def _url_without_query(url: str) -> str:
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, parts.path, "", ""))


def _drop_frame_variables(stacktrace: Any) -> None:
    if isinstance(stacktrace, dict):
        for frame in stacktrace.get("frames") or ():
            if isinstance(frame, dict):
                frame.pop("vars", None)


def without_personal_data(event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any]:
    """`before_send`: whatever an integration attached, the event leaves without request data or frame variables.

    The data-collection rules already keep these out at the source; this is the last check
    before an error event leaves the process.
    """
    request = event.get("request")
    if isinstance(request, dict):
        kept = {key: request[key] for key in _REQUEST_KEYS_KEPT if key in request}
        if isinstance(kept.get("url"), str):
            kept["url"] = _url_without_query(kept["url"])
        else:
            kept.pop("url", None)
        event["request"] = kept
    for section in ("exception", "threads"):
        for value in (event.get(section) or {}).get("values") or ():
            if isinstance(value, dict):
                _drop_frame_variables(value.get("stacktrace"))
    _drop_frame_variables(event.get("stacktrace"))
    return event


def span_text_scrubber(config: SentryConfig) -> TelemetryScrubber | None:
    """What scrubs every text of an event or a span, when personal data may not be sent; else None."""
    if config.send_default_pii:
        return None
    return text_scrubber(config.text_masker or mask_pii_and_secrets, config.name_masker, config.span_error_text_masker)


def error_text_scrubber(config: SentryConfig) -> ErrorTextScrubber | None:
    """What scrubs a text about an error (given the error), when personal data may not be sent; else None."""
    scrub = span_text_scrubber(config)
    if scrub is None:
        return None
    take_out = config.error_text_masker
    if take_out is None:
        return lambda text, error: scrub(text)

    scrub_whole = value_scrubber(config.text_masker or mask_pii_and_secrets)

    def scrub_error(text: str, error: BaseException) -> str:
        # Bounded as one masking: the host's masker reads no more of a long text than the other maskers do.
        return masked_within_bound(text, lambda head: scrub_whole(take_out(head, error)))

    return scrub_error


def _reported_error(hint: dict[str, Any]) -> BaseException | None:
    exc_info = hint.get("exc_info") if isinstance(hint, dict) else None
    if isinstance(exc_info, tuple) and len(exc_info) == 3 and isinstance(exc_info[1], BaseException):
        return exc_info[1]
    return None


def _scrubbed_or_bare(
    scrub_item: Callable[[Any, Any], Any], bare: Callable[[Any, TextScrubber], Any], scrub: TextScrubber
) -> Any:
    """A hook that scrubs its item, or when the scrubbing fails (a host's masker raised), sends it bare.

    The SDK drops an event, a log or a breadcrumb whose hook raises (and sends a span as recorded): the item
    goes instead without its texts: its times, ids and level kept, its names (an error's type, a frame's
    function, a route) scrubbed as names or hidden, and its line numbers kept."""
    name = names_of(scrub)

    def named(text: Any) -> Any:
        try:
            return name(text) if isinstance(text, str) else None
        except Exception:
            return HIDDEN_INPUT

    def hook(item: Any, hint: Any) -> Any:
        try:
            return scrub_item(item, hint)
        except Exception:
            return bare(item, named)

    return hook


def _kept(item: dict[str, Any], keys: tuple[str, ...]) -> dict[str, Any]:
    return {key: item[key] for key in keys if key in item}


_FRAME_POSITIONS = ("lineno", "colno", "in_app")


def _bare_frame(frame: Any, named: TextScrubber) -> dict[str, Any]:
    frame = frame if isinstance(frame, dict) else {}
    bare = _kept(frame, _FRAME_POSITIONS)
    for key in ("function", "module", "filename"):
        if isinstance(frame.get(key), str):
            bare[key] = named(frame[key])
    return bare


def _bare_error(value: Any, named: TextScrubber) -> dict[str, Any]:
    value = value if isinstance(value, dict) else {}
    bare: dict[str, Any] = {"type": named(value.get("type")) or HIDDEN_INPUT, "value": HIDDEN_INPUT}
    frames = (value.get("stacktrace") or {}).get("frames") if isinstance(value.get("stacktrace"), dict) else None
    if isinstance(frames, list):
        bare["stacktrace"] = {"frames": [_bare_frame(frame, named) for frame in frames]}
    return bare


def _bare_event(event: dict[str, Any], named: TextScrubber) -> dict[str, Any]:
    bare = _kept(event, ("event_id", "timestamp", "start_timestamp", "level", "platform", "sdk", "type"))
    for key in ("transaction", "logger"):
        if isinstance(event.get(key), str):
            bare[key] = named(event[key])
    trace_context = (event.get("contexts") or {}).get("trace")
    if isinstance(trace_context, dict):
        bare["contexts"] = {"trace": _kept(trace_context, ("trace_id", "span_id", "parent_span_id"))}
    errors = (event.get("exception") or {}).get("values")
    if isinstance(errors, list):
        bare["exception"] = {"values": [_bare_error(value, named) for value in errors]}
    if "message" in event or "logentry" in event:
        bare["message"] = HIDDEN_INPUT
    return bare


def _bare_breadcrumb(crumb: dict[str, Any], named: TextScrubber) -> dict[str, Any]:
    bare = _kept(crumb, ("timestamp", "type", "level"))
    if isinstance(crumb.get("category"), str):
        bare["category"] = named(crumb["category"])
    bare["message"] = HIDDEN_INPUT
    return bare


def _bare_log(log: dict[str, Any], named: TextScrubber) -> dict[str, Any]:
    return {**log, "body": HIDDEN_INPUT, "attributes": {}}


def _bare_span(span: dict[str, Any], named: TextScrubber) -> dict[str, Any]:
    # The SDK sends a span as recorded when its hook fails: the span goes without its texts instead.
    return {**span, "name": HIDDEN_INPUT, "attributes": {}}


def _event_hook(config: SentryConfig, scrub: TextScrubber, scrub_error: ErrorTextScrubber) -> Any:
    host_hook = config.before_send

    def scrubbed(event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any]:
        error = _reported_error(hint)
        # What the error knows it may quote is taken out of the event's values; its names are scrubbed as names.
        texts = scrub if error is None else TelemetryScrubber(lambda text: scrub_error(text, error), names_of(scrub))
        return scrub_event(without_personal_data(event, hint), texts)

    scrubbed_or_bare = _scrubbed_or_bare(scrubbed, _bare_event, scrub)

    def before_send(event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any] | None:
        if host_hook is not None:
            hooked = host_hook(event, hint)
            if hooked is None:
                return None
            event = hooked
        return scrubbed_or_bare(event, hint)

    return before_send


def _breadcrumb_hook(scrub: TextScrubber) -> Any:
    # Scrubbed when recorded: what the masker knows then (the call in progress) it may not know at sending.
    return _scrubbed_or_bare(lambda crumb, hint: scrub_value(crumb, scrub), _bare_breadcrumb, scrub)


def _span_hook(scrub: TextScrubber) -> Any:
    return _scrubbed_or_bare(lambda span, hint: scrub_span(span, scrub), _bare_span, scrub)


def _log_hook(scrub: TextScrubber) -> Any:
    return _scrubbed_or_bare(lambda log, hint: scrub_log(log, scrub), _bare_log, scrub)


def sentry_init_options(config: SentryConfig) -> dict[str, Any]:
    """Keyword arguments for `sentry_sdk.init`.

    With OpenTelemetry, the OpenTelemetry tracer samples and records the spans; Sentry then
    gets no sampler of its own, so that no request is traced twice.
    """
    options: dict[str, Any] = {
        "dsn": config.dsn or None,
        "environment": config.environment,
        "release": config.release,
        "data_collection": data_collection_for(config.send_default_pii),
    }
    scrub = span_text_scrubber(config)
    scrub_error = error_text_scrubber(config)
    if scrub is not None and scrub_error is not None:
        options["before_send"] = _event_hook(config, scrub, scrub_error)
        options["before_breadcrumb"] = _breadcrumb_hook(scrub)
        options["before_send_span"] = _span_hook(scrub)
        options["before_send_log"] = _log_hook(scrub)
    else:
        # Nothing of ours reads the texts, so nothing masks a datum the cut could split: the SDK's own cut bounds them.
        options["max_value_length"] = MOST_TEXT_LENGTH
        if config.before_send is not None:
            options["before_send"] = config.before_send
    if config.open_telemetry_config is None and config.traces_sampler is not None:
        options["traces_sampler"] = config.traces_sampler
    return options
