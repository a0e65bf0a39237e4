"""How a span records the error that ended it: one place, so every span's error texts are scrubbed alike.

A span keeps its status and its exception event in the process, where every span processor a host
added (its own exporter too) reads them; the texts are therefore scrubbed when they are recorded, not
only when they leave for Sentry. The scrubber is given the error as well: it may know texts the error
quotes that no pattern finds.
"""

from __future__ import annotations

import traceback
from collections.abc import Callable

from opentelemetry.trace import Span, Status, StatusCode

ErrorTextScrubber = Callable[[str, BaseException], str]

_scrubber: ErrorTextScrubber | None = None


def scrub_span_errors_with(scrubber: ErrorTextScrubber | None) -> None:
    """From now on spans record their errors' texts scrubbed by `scrubber` (None: as they are)."""
    global _scrubber
    _scrubber = scrubber


def record_error(span: Span, error: BaseException) -> None:
    """Record `error` on `span` (an exception event) and mark the span failed with the error's text."""
    scrub = _scrubber
    status_text = f"{type(error).__name__}: {error}"
    if scrub is None:
        span.record_exception(error)
        span.set_status(Status(StatusCode.ERROR, status_text))
        return
    stacktrace = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    span.record_exception(
        error,
        attributes={"exception.message": scrub(str(error), error), "exception.stacktrace": scrub(stacktrace, error)},
    )
    span.set_status(Status(StatusCode.ERROR, scrub(status_text, error)))
