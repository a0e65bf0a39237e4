"""`init_telemetry`: Sentry error reporting, with tracing through Sentry or through OpenTelemetry."""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

import sentry_sdk
from sentry_sdk.scope import register_external_propagation_context, remove_external_propagation_context
from sentry_sdk.utils import logger as sdk_logger

from tavo_core.telemetry.config import OpenTelemetryConfig, SentryConfig, TelemetryConfig
from tavo_core.telemetry.opentelemetry.span_errors import scrub_span_errors_with
from tavo_core.telemetry.scrub import names_of
from tavo_core.telemetry.sentry_options import error_text_scrubber, sentry_init_options, span_text_scrubber
from tavo_core.telemetry.trace_header import mask_trace_names_for

# The hooks a host may have given its own `sentry_sdk.init` before ours replaced its client: every one the
# SDK has, whether or not this set-up installs one of its own there.
HOST_HOOKS = (
    "before_send",
    "before_breadcrumb",
    "before_send_span",
    "before_send_log",
    "before_send_metric",
    "before_send_check_in",
)
# A span hook cannot drop a span: given anything but a span, the SDK sends the span as recorded.
_SPAN_HOOK = "before_send_span"
# Set on every hook installed here: the host's own hook that it runs after ours (or None).
_HOST_HOOK = "__tavo_host_hook__"


def _hosts_own_hook(name: str) -> Callable[..., Any] | None:
    hook = (getattr(sentry_sdk.get_client(), "options", None) or {}).get(name)
    if hook is None:
        return None
    # A hook installed by an earlier set-up carries the host's; the host's own is the hook itself.
    return getattr(hook, _HOST_HOOK) if hasattr(hook, _HOST_HOOK) else hook


def _hosts_integrations() -> list[Any]:
    """The integrations of the client in place (a host's own `sentry_sdk.init`, or an earlier set-up that kept
    them). Each is set up once per process and acts only while the current client holds it: a new client without
    them would silently turn them off (a host's logging integration would stop making its error records events)."""
    return list((getattr(sentry_sdk.get_client(), "integrations", None) or {}).values())


def _followed_by_host(name: str, ours: Callable[..., Any] | None, host: Callable[..., Any] | None) -> Callable[..., Any]:
    """Our hook, then the host's on what ours kept: the host never sees a text before it is scrubbed.

    When the host's hook fails (or, for a span, returns what the SDK cannot take), what ours kept is sent:
    the SDK would drop the item, or send a span as it was recorded, texts in clear."""

    def hook(item: Any, hint: Any) -> Any:
        if ours is not None:
            item = ours(item, hint)
        if item is None or host is None:
            return item
        if ours is None:
            # Nothing scrubbed here (personal data may be sent): the SDK's own rules hold.
            return host(item, hint)
        try:
            hosts = host(item, hint)
        except Exception as error:
            # The SDK's own logger, as for its hooks' failures: ours would come back here as a breadcrumb.
            sdk_logger.warning("The host's %s failed (%s); the item is sent as scrubbed", name, type(error).__name__)
            return item
        if name == _SPAN_HOOK and not (isinstance(hosts, dict) and "name" in hosts):
            return item
        return hosts

    setattr(hook, _HOST_HOOK, host)
    return hook


def _set_up_opentelemetry(sentry_config: SentryConfig, otel_config: OpenTelemetryConfig) -> None:
    from tavo_core.telemetry.opentelemetry.fastapi import instrument_app
    from tavo_core.telemetry.opentelemetry.provider import current_trace_ids, install_tracing

    provider = install_tracing(
        dsn=sentry_config.dsn,
        traces_sampler=sentry_config.traces_sampler,
        environment=sentry_config.environment,
        release=sentry_config.release,
        scrub_text=span_text_scrubber(sentry_config),
    )
    scrub_span_errors_with(error_text_scrubber(sentry_config), span_text_scrubber(sentry_config))
    if otel_config.fastapi_config is not None:
        instrument_app(otel_config.fastapi_config.app, tracer_provider=provider)
    if otel_config.use_langchain:
        # Imported only here: LangChain is needed only by those who trace it.
        from tavo_core.telemetry.opentelemetry.langchain import instrument_langchain

        instrument_langchain(tracer_provider=provider)
    # Sentry's events then carry the trace and span that were current when they happened.
    register_external_propagation_context(current_trace_ids)


def init_telemetry(config: TelemetryConfig) -> None:
    """Set up what `config` describes; calling it again replaces the earlier set-up.

    Sentry's client is (re)initialised with the record's DSN, environment, release and data
    rules; a hook (`before_send`, `before_breadcrumb`, `before_send_span`, ...) the host gave its own
    earlier `sentry_sdk.init` keeps running, after the scrubbing (when it fails, what the scrubbing kept
    is sent), and so do the integrations it turned on there (its logging integration, say), their events
    scrubbed as every other. With an `OpenTelemetryConfig`, the global OpenTelemetry tracer provider samples with
    `traces_sampler` and sends its spans to the same Sentry project; the application's requests
    and, when asked, LangChain runs are traced.
    """
    if not isinstance(config, TelemetryConfig):
        raise TypeError(f"init_telemetry needs a TelemetryConfig, got {type(config).__name__}")
    sentry_config = config.sentry_config
    if sentry_config is None:
        return
    options = sentry_init_options(sentry_config)
    # The host's integrations are kept beside the SDK's defaults; one of the set-up's own would replace the host's
    # of the same kind, as the SDK takes the last of a kind given.
    options["integrations"] = [*_hosts_integrations(), *options.get("integrations", ())]
    for name in HOST_HOOKS:
        ours, hosts = options.get(name), _hosts_own_hook(name)
        if ours is not None or hosts is not None:
            options[name] = _followed_by_host(name, ours, hosts)
    sentry_sdk.init(**options)
    # A trace's sampling context (every envelope's trace header, outgoing `baggage`) leaves scrubbed as names.
    scrub = span_text_scrubber(sentry_config)
    mask_trace_names_for(sentry_sdk.get_client(), None if scrub is None else names_of(scrub))
    if sentry_config.open_telemetry_config is None:
        remove_external_propagation_context()
    else:
        _set_up_opentelemetry(sentry_config, sentry_config.open_telemetry_config)
