"""The process's OpenTelemetry tracer provider and the export of its spans to Sentry.

A host that installed an SDK tracer provider of its own keeps it (and its sampler); otherwise
one is made and installed, sampled by the configured `traces_sampler`. Setting up again
replaces the export and the sampler's function instead of adding a second of each.
"""

from __future__ import annotations

import logging
import threading
import weakref
from collections.abc import Callable
from typing import Any

from opentelemetry import trace
from opentelemetry.context import Context
from opentelemetry.sdk.resources import Resource
from opentelemetry.sdk.trace import ReadableSpan, Span, SpanProcessor, TracerProvider
from opentelemetry.sdk.trace.export import BatchSpanProcessor
from opentelemetry.sdk.trace.sampling import ParentBased

from tavo_core.telemetry.opentelemetry.sampler import TracesSamplerSampler
from tavo_core.telemetry.opentelemetry.sentry_exporter import SentrySpanExporter
from tavo_core.telemetry.opentelemetry.span_errors import ErrorTextsScrubber, sdk_calls_the_ending_hook

logger = logging.getLogger(__name__)


class SentryForwardingProcessor(SpanProcessor):
    """Hands finished spans to the current export to Sentry, which a later set-up may replace."""

    def __init__(self) -> None:
        self._delegate: SpanProcessor | None = None
        self._lock = threading.Lock()

    def replace(self, delegate: SpanProcessor | None) -> None:
        with self._lock:
            previous, self._delegate = self._delegate, delegate
        if previous is not None:
            previous.shutdown()

    def on_start(self, span: Span, parent_context: Context | None = None) -> None:
        pass

    def on_end(self, span: ReadableSpan) -> None:
        delegate = self._delegate
        if delegate is not None:
            delegate.on_end(span)

    def shutdown(self) -> None:
        self.replace(None)

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        delegate = self._delegate
        return delegate.force_flush(timeout_millis) if delegate is not None else True


_forwarders: weakref.WeakKeyDictionary[TracerProvider, SentryForwardingProcessor] = weakref.WeakKeyDictionary()
# Only for providers made here: a host's provider keeps its own sampler.
_samplers: weakref.WeakKeyDictionary[TracerProvider, TracesSamplerSampler] = weakref.WeakKeyDictionary()
_lock = threading.Lock()


def _resource(environment: str | None, release: str | None) -> Resource:
    attributes = {"deployment.environment.name": environment, "service.version": release}
    return Resource.create({key: value for key, value in attributes.items() if value})


def install_tracing(
    *,
    dsn: str | None,
    traces_sampler: Callable[..., Any] | None,
    environment: str | None = None,
    release: str | None = None,
    scrub_text: Callable[[str], str] | None = None,
) -> TracerProvider:
    """Make sure the global tracer provider is an SDK one that exports to Sentry when `dsn` is set.

    With `scrub_text`, every text a span carries leaves the process scrubbed by it.
    """
    with _lock:
        provider = trace.get_tracer_provider()
        if isinstance(provider, TracerProvider):
            if provider in _samplers:
                _samplers[provider].traces_sampler = traces_sampler
        else:
            sampler = TracesSamplerSampler(traces_sampler)
            provider = TracerProvider(sampler=ParentBased(sampler), resource=_resource(environment, release))
            trace.set_tracer_provider(provider)
            if trace.get_tracer_provider() is not provider:
                provider.shutdown()
                raise RuntimeError(
                    "another OpenTelemetry tracer provider, not an SDK one, is already installed; "
                    "tracing cannot be set up"
                )
            _samplers[provider] = sampler
        forwarder = _forwarders.get(provider)
        if forwarder is None:
            forwarder = _forwarders[provider] = SentryForwardingProcessor()
            # Scrubs the texts of every span as it ends, for every processor (a host's too).
            if scrub_text is not None and not sdk_calls_the_ending_hook():
                logger.warning(
                    "This OpenTelemetry SDK gives span processors no span to change as it ends: the host's own "
                    "span processors and exporters read span texts unscrubbed; the export to Sentry still scrubs them"
                )
            provider.add_span_processor(ErrorTextsScrubber())
            provider.add_span_processor(forwarder)
    forwarder.replace(BatchSpanProcessor(SentrySpanExporter(dsn, scrub_text=scrub_text)) if dsn else None)
    return provider


def current_trace_ids() -> tuple[str, str] | None:
    """The trace and span ids of the current span, for Sentry to tie its events to the trace."""
    context = trace.get_current_span().get_span_context()
    if not context.is_valid:
        return None
    return trace.format_trace_id(context.trace_id), trace.format_span_id(context.span_id)
