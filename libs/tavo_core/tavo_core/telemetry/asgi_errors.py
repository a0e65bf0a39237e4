"""Hands every reader outside an ASGI application (an error tracker's middleware, the server's log) an error the
application raised with its text bounded, as the log records show it (`reportable_exception`)."""

from __future__ import annotations

from typing import Any

from tavo_core.logger.regex_pii_logger_handler import reportable_exception


class ReportableErrorsMiddleware:
    """Lets an error through as it is, unless its text (or one chained to it) would read a map without end or a map
    read once a second time: then its stand-ins go on in its place (same type name, module, traceback and chain).
    An exception handler of the application's own, inside, still gets the original."""

    def __init__(self, app: Any) -> None:
        self.app = app

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        try:
            await self.app(scope, receive, send)
            return
        except Exception as error:
            bounded = reportable_exception(error)
            if bounded is error:
                raise
        # Raised outside the handler, so that the original is not its context.
        raise bounded


def bound_app_errors(app: Any) -> None:
    """Add `ReportableErrorsMiddleware` to a FastAPI or Starlette application, once, outside its other middleware."""
    if any(middleware.cls is ReportableErrorsMiddleware for middleware in getattr(app, "user_middleware", ())):
        return
    app.add_middleware(ReportableErrorsMiddleware)
