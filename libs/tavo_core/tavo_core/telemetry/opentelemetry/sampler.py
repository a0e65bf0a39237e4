"""An OpenTelemetry sampler that asks a Sentry-style `traces_sampler` for the share of traces to keep."""

from __future__ import annotations

import logging
import math
from collections.abc import Callable, Sequence
from typing import Any

from opentelemetry.context import Context
from opentelemetry.sdk.trace.sampling import Decision, Sampler, SamplingResult, TraceIdRatioBased
from opentelemetry.trace import Link, SpanKind, get_current_span
from opentelemetry.trace.span import TraceState
from opentelemetry.util.types import Attributes

logger = logging.getLogger(__name__)


def sampling_context(name: str, attributes: Attributes) -> dict[str, Any]:
    """The record a `traces_sampler` receives, shaped as the Sentry SDK shapes its own."""
    return {
        "transaction_context": {"name": name, "op": None, "data": dict(attributes or {})},
        "parent_sampled": None,
    }


def _valid_rate(value: Any) -> float | None:
    if isinstance(value, bool):
        return float(value)
    if isinstance(value, (int, float)) and not math.isnan(value) and 0.0 <= value <= 1.0:
        return float(value)
    return None


class TracesSamplerSampler(Sampler):
    """Keeps a trace when its id falls within the share that `traces_sampler` returns.

    Without a `traces_sampler` nothing is kept, as in Sentry. A sampler that raises or returns
    something other than a number from 0 to 1 drops the trace. `traces_sampler` may be replaced
    while the sampler is in use; tracers keep the sampler object they were made with.
    """

    def __init__(self, traces_sampler: Callable[..., Any] | None = None) -> None:
        self.traces_sampler = traces_sampler

    def should_sample(
        self,
        parent_context: Context | None,
        trace_id: int,
        name: str,
        kind: SpanKind | None = None,
        attributes: Attributes = None,
        links: Sequence[Link] | None = None,
        trace_state: TraceState | None = None,
    ) -> SamplingResult:
        rate = self._rate(name, attributes)
        if rate:
            return TraceIdRatioBased(rate).should_sample(
                parent_context, trace_id, name, kind, attributes, links, trace_state
            )
        parent_state = get_current_span(parent_context).get_span_context().trace_state
        return SamplingResult(Decision.DROP, None, parent_state)

    def _rate(self, name: str, attributes: Attributes) -> float:
        traces_sampler = self.traces_sampler
        if traces_sampler is None:
            return 0.0
        try:
            answer = traces_sampler(sampling_context(name, attributes))
        except Exception:
            logger.warning("traces_sampler raised; the trace %r is dropped", name, exc_info=True)
            return 0.0
        rate = _valid_rate(answer)
        if rate is None:
            logger.warning("traces_sampler returned %r, not a number from 0 to 1; the trace %r is dropped", answer, name)
            return 0.0
        return rate

    def get_description(self) -> str:
        return "TracesSamplerSampler"
