"""The telemetry set-up pointed at the Sentry stand-in, for tests that run a host's application under it."""

from collections.abc import Callable, Iterator
from typing import Any

import pytest


def _sentry_only_sampler(*args: Any) -> float:
    # The stand-in runs in this process: tracing its own requests would send a span per envelope.
    [context] = args
    scope = context.get("asgi_scope") or {}
    return 0.0 if str(scope.get("path", "")).startswith("/api/") else 1.0


@pytest.fixture(autouse=True)
def _tool_call_tracking_and_span_scrubbing_restored() -> Iterator[None]:
    """The telemetry set-up registers LangChain hooks and the scrubber of spans' error texts: both process-wide."""
    from tavo_core.telemetry.opentelemetry.span_errors import scrub_span_errors_with

    from qorv_agents.utils.caller_cancels import stop_tracking_caller_cancels
    from qorv_agents.utils.tool_call_arguments import stop_tracking_tool_call_arguments

    yield
    stop_tracking_tool_call_arguments()
    stop_tracking_caller_cancels()
    scrub_span_errors_with(None)


@pytest.fixture
def telemetry_to_stand_in(fake_sentry, monkeypatch, global_telemetry_restored) -> Callable[[bool], Any]:
    """`telemetry_to_stand_in(use_opentelemetry)`: the default settings with the stand-in's DSN; gives what it received."""
    import qorv_agents.sentry.sentry as telemetry

    def configure(use_opentelemetry: bool) -> Any:
        dsn, received = fake_sentry
        monkeypatch.setattr(telemetry, "SENTRY_DSN", dsn)
        monkeypatch.setattr(telemetry, "USE_OPENTELEMETRY", use_opentelemetry)
        monkeypatch.setattr(telemetry, "SENTRY_SEND_DEFAULT_PII", False)
        if not use_opentelemetry:
            monkeypatch.setattr(telemetry, "traces_sampler", _sentry_only_sampler)
        return received

    return configure


def flush_telemetry() -> None:
    """Send what the tracer and Sentry's client still hold."""
    import sentry_sdk
    from opentelemetry import trace

    provider = trace.get_tracer_provider()
    if hasattr(provider, "force_flush"):
        provider.force_flush()
    sentry_sdk.flush(timeout=5)
