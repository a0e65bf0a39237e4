"""Telemetry: Sentry error reporting and OpenTelemetry tracing, set up from one record.

The function instrumentor lives in `tavo_core.telemetry.opentelemetry.instrument.functions`.
"""

from tavo_core.telemetry.config import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig
from tavo_core.telemetry.initializer import init_telemetry

__all__ = ["FastAPIConfig", "OpenTelemetryConfig", "SentryConfig", "TelemetryConfig", "init_telemetry"]
