"""One OpenTelemetry server span per HTTP request of an ASGI application.

The span records the method, path, matched route and response status; never the query
string, headers or body, which may carry personal data or credentials.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, MutableMapping
from typing import Any

import sentry_sdk
from opentelemetry import propagate, trace
from opentelemetry.trace import SpanKind, Status, StatusCode, TracerProvider
from sentry_sdk.utils import event_from_exception

from tavo_core.telemetry.opentelemetry.span_errors import record_error

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]

TRACER_NAME = "tavo_core.telemetry.fastapi"
MECHANISM = {"type": "tavo_core.fastapi", "handled": False}


def _headers(scope: Scope) -> dict[str, str]:
    headers: dict[str, str] = {}
    for raw_name, raw_value in scope.get("headers") or ():
        name, value = raw_name.decode("latin-1").lower(), raw_value.decode("latin-1")
        headers[name] = f"{headers[name]},{value}" if name in headers else value
    return headers


def _route_path(scope: Scope) -> str | None:
    # Starlette's router puts the matched route in the scope it was given.
    path = getattr(scope.get("route"), "path", None)
    return path if isinstance(path, str) else None


def _report(error: Exception) -> None:
    # Reported while the request's span is current, so the event names the request's trace;
    # Sentry's own handler, further out, then sees an exception already reported and drops it.
    client = sentry_sdk.get_client()
    if client.is_active():
        event, hint = event_from_exception(error, mechanism=dict(MECHANISM))
        sentry_sdk.capture_event(event, hint=hint)


class OpenTelemetryMiddleware:
    """ASGI middleware; continues a trace whose context arrives in the request headers."""

    def __init__(self, app: ASGIApp, tracer_provider: TracerProvider | None = None) -> None:
        self.app = app
        self._tracer = trace.get_tracer(TRACER_NAME, tracer_provider=tracer_provider)

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        method = str(scope.get("method") or "HTTP")
        attributes = {
            "http.request.method": method,
            "url.path": str(scope.get("path") or "/"),
            "url.scheme": str(scope.get("scheme") or "http"),
        }
        context = propagate.extract(_headers(scope))
        # The error is recorded here, not by the SDK, so that its texts are scrubbed as every span's are.
        with self._tracer.start_as_current_span(
            method,
            context=context,
            kind=SpanKind.SERVER,
            attributes=attributes,
            record_exception=False,
            set_status_on_exception=False,
        ) as span:

            async def send_with_status(message: Message) -> None:
                if message["type"] == "http.response.start":
                    status = int(message["status"])
                    span.set_attribute("http.response.status_code", status)
                    if status >= 500:
                        span.set_status(Status(StatusCode.ERROR))
                await send(message)

            try:
                await self.app(scope, receive, send_with_status)
            except Exception as error:
                record_error(span, error)
                _report(error)
                raise
            finally:
                route = _route_path(scope)
                if route is not None:
                    span.update_name(f"{method} {route}")
                    span.set_attribute("http.route", route)


def instrument_app(app: Any, tracer_provider: TracerProvider | None = None) -> None:
    """Add the middleware to a FastAPI or Starlette application, once."""
    if any(middleware.cls is OpenTelemetryMiddleware for middleware in getattr(app, "user_middleware", ())):
        return
    app.add_middleware(OpenTelemetryMiddleware, tracer_provider=tracer_provider)
