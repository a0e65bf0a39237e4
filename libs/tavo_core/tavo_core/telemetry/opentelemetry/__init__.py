"""OpenTelemetry tracing: the tracer provider, its export to Sentry, and what it traces."""
