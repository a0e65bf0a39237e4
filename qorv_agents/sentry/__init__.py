"""Telemetry set-up for web applications that host agents."""

from qorv_agents.sentry.sentry import setup_telemetry

__all__ = ["setup_telemetry"]
