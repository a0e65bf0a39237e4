"""From a `SentryConfig` to the keyword arguments of `sentry_sdk.init`."""

from __future__ import annotations

import copy
from typing import Any

from tavo_core.telemetry.config import SentryConfig

# What the SDK collects when personal data may not be sent. Keys whose names look like
# credentials (authorization, token, session, ...) are scrubbed by the SDK in every case.
WITHOUT_PERSONAL_DATA: dict[str, Any] = {
    "user_info": False,
    "cookies": {"mode": "off"},
    "http_bodies": [],
    "gen_ai": {"inputs": False, "outputs": False},
    "mcp": {"inputs": False, "outputs": False},
    "graphql": {"variables": False},
}


def data_collection_for(send_default_pii: bool) -> dict[str, Any]:
    """The SDK's `data_collection` option: its own defaults when personal data may be sent."""
    if send_default_pii:
        return {}
    return copy.deepcopy(WITHOUT_PERSONAL_DATA)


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
    if config.open_telemetry_config is None and config.traces_sampler is not None:
        options["traces_sampler"] = config.traces_sampler
    return options
