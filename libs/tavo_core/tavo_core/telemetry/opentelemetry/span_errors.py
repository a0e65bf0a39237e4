"""How a span records the error that ended it: one place, so every span's error texts are scrubbed alike.

A span keeps its status and its exception event in the process, where every span processor a host
added (its own exporter too) reads them; the texts are therefore scrubbed when they are recorded, not
only when they leave for Sentry. `record_error` gives the scrubber the error as well: it may know texts
the error quotes that no pattern finds. Spans that other libraries record on their own (ADK's tool
spans, an instrumentation's) are scrubbed as they end, by `ErrorTextsScrubber`, before any processor
reads them.
"""

from __future__ import annotations

import inspect
import threading
import traceback
from collections.abc import Callable, Mapping
from typing import Any

from opentelemetry.context import Context
from opentelemetry.sdk.trace import Event, ReadableSpan, SpanProcessor
from opentelemetry.sdk.trace import Span as SdkSpan
from opentelemetry.attributes import BoundedAttributes
from opentelemetry.sdk.util import BoundedList
from opentelemetry.trace import Span, Status, StatusCode

from tavo_core.logger.regex_pii_logger_handler import reportable_exception
from tavo_core.telemetry.scrub import HIDDEN_INPUT, for_errors, names_of, scrub_value

ErrorTextScrubber = Callable[[str, BaseException], str]
TextScrubber = Callable[[str], str]

_scrubber: ErrorTextScrubber | None = None
_ending_scrubber: TextScrubber | None = None


def scrub_span_errors_with(scrubber: ErrorTextScrubber | None, ending: TextScrubber | None = None) -> None:
    """From now on spans record their errors' texts scrubbed by `scrubber` (None: as they are); spans that
    end with texts recorded elsewhere have their status and events' texts scrubbed by `ending`."""
    global _scrubber, _ending_scrubber
    _scrubber, _ending_scrubber = scrubber, ending


def record_error(span: Span, error: BaseException) -> None:
    """Record `error` on `span` (an exception event) and mark the span failed with the error's text: one whose
    text would read a map without end is recorded by its stand-ins (`reportable_exception`), its text bounded."""
    error = reportable_exception(error)
    scrub = _scrubber
    status_text = f"{type(error).__name__}: {error}"
    if scrub is None:
        span.record_exception(error)
        span.set_status(Status(StatusCode.ERROR, status_text))
        return
    stacktrace = "".join(traceback.format_exception(type(error), error, error.__traceback__))
    try:
        message, stacktrace, status_text = scrub(str(error), error), scrub(stacktrace, error), scrub(status_text, error)
    except Exception:
        # A scrubber that fails leaves the error's texts out; the caller's own error is what it raises.
        message = stacktrace = status_text = HIDDEN_INPUT
    span.record_exception(error, attributes={"exception.message": message, "exception.stacktrace": stacktrace})
    span.set_status(Status(StatusCode.ERROR, status_text))


def _scrubbed_attributes(attributes: Mapping[str, Any] | None, scrub: TextScrubber) -> dict[str, Any] | None:
    if not attributes:
        return None
    scrubbed = scrub_value(dict(attributes), scrub)
    return {key: tuple(value) if isinstance(value, list) else value for key, value in scrubbed.items()}


def _scrubbed_span_attributes(span: SdkSpan, scrub: TextScrubber) -> BoundedAttributes | None:
    """The span's attributes scrubbed as an event's (a URL with an e-mail or a query key, a value named
    "password"); None when nothing changes."""
    attributes = span._attributes
    if not attributes:
        return None
    scrubbed = scrub_value(dict(attributes), scrub)
    if scrubbed == dict(attributes):
        return None
    bounded = BoundedAttributes(
        getattr(attributes, "maxlen", None),
        {key: tuple(value) if isinstance(value, list) else value for key, value in scrubbed.items()},
        immutable=False,
        max_value_len=getattr(attributes, "max_value_len", None),
    )
    bounded.dropped = getattr(attributes, "dropped", 0)
    return bounded


# The SDK's hook for a span that ends, called before any processor's `on_end`; see `ErrorTextsScrubber`.
SDK_ENDING_HOOK = "_on_ending"


def sdk_calls_the_ending_hook() -> bool:
    """Whether this OpenTelemetry SDK hands every processor a span still writable as it ends."""
    return callable(getattr(SpanProcessor, SDK_ENDING_HOOK, None)) and SDK_ENDING_HOOK in inspect.getsource(SdkSpan.end)


def _scrub_ending_span(span: SdkSpan, scrub: TextScrubber) -> None:
    status, events = span.status, span.events
    name = names_of(scrub)(span.name)
    if name != span.name:
        span._name = name
    attributes = _scrubbed_span_attributes(span, scrub)
    if attributes is not None:
        span._attributes = attributes
    # The span's texts about an error: the error itself is no longer at hand.
    errors = for_errors(scrub)
    if status.description:
        span._status = Status(status.status_code, errors(status.description))
    if events:
        old = span._events
        scrubbed = BoundedList.from_seq(
            span._limits.max_events,
            [
                Event(
                    event.name,
                    _scrubbed_attributes(event.attributes, errors if event.name == "exception" else scrub),
                    event.timestamp,
                )
                for event in events
            ],
        )
        scrubbed.dropped = getattr(old, "dropped", 0)
        span._events = scrubbed


def _without_texts(span: SdkSpan) -> None:
    """The span with its name, attributes, status text and events' texts left out; its times, ids and status
    code kept, and its exception events still named so."""
    span._name = HIDDEN_INPUT
    attributes = span._attributes
    span._attributes = BoundedAttributes(
        getattr(attributes, "maxlen", None), immutable=False, max_value_len=getattr(attributes, "max_value_len", None)
    )
    if span._status.description:
        span._status = Status(span._status.status_code, HIDDEN_INPUT)
    span._events = BoundedList.from_seq(
        span._limits.max_events,
        [Event("exception" if event.name == "exception" else HIDDEN_INPUT, None, event.timestamp) for event in span._events],
    )


class ErrorTextsScrubber(SpanProcessor):
    """Scrubs a span's name, attributes, status and events' texts as it ends, before any processor reads it.

    The SDK hands every processor's `_on_ending` the span still writable (its end time is set, so its
    public setters refuse), and only then any processor's `on_end`: the one moment where a text a library
    recorded can be scrubbed for every exporter, added before or after this one (the SDK's public hooks
    either come before the texts are recorded, `on_start`, or hand each processor the span as recorded,
    `on_end`; only wrapping each host processor would do, and a host adds its own straight to its provider).
    Scrubbed there, in the thread and context that ended the span, the text is scrubbed with what that
    context knows (the tool call that failed), not from what is still remembered when a batch is sent.
    An SDK without that hook leaves the host's processors reading spans as recorded: `install_tracing`
    then warns, and the export to Sentry still scrubs every text.
    """

    def on_start(self, span: SdkSpan, parent_context: Context | None = None) -> None:
        pass

    def _on_ending(self, span: SdkSpan) -> None:
        scrub = _ending_scrubber
        if scrub is None or not isinstance(span, SdkSpan):
            return
        lock: threading.Lock = span._lock
        with lock:
            try:
                _scrub_ending_span(span, scrub)
            except Exception:
                # The SDK lets this hook's errors out of whatever code ends the span, which then goes unexported:
                # a scrubber that fails leaves the span's texts out instead.
                _without_texts(span)

    def on_end(self, span: ReadableSpan) -> None:
        pass

    def shutdown(self) -> None:
        pass

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
