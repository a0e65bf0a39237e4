"""From a `SentryConfig` to the keyword arguments of `sentry_sdk.init`."""

from __future__ import annotations

import copy
from typing import Any
from urllib.parse import urlsplit, urlunsplit

from tavo_core.telemetry.config import SentryConfig

# What the SDK collects when personal data may not be sent: no user details, no request
# headers, cookies, query string or body, no local variables of stack frames, no model or
# MCP inputs and outputs. Keys whose names look like credentials (authorization, token,
# session, ...) are scrubbed by the SDK in every case.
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
    if not config.send_default_pii:
        options["before_send"] = without_personal_data
    if config.open_telemetry_config is None and config.traces_sampler is not None:
        options["traces_sampler"] = config.traces_sampler
    return options
