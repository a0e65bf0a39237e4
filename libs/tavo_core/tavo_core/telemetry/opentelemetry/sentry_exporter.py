"""Sends finished OpenTelemetry spans to Sentry's OTLP endpoint, encoded as OTLP/JSON.

`encode_spans` is the pure conversion; `SentrySpanExporter` only posts its result. The
exporter holds the DSN's key in the auth header it sends, never in a log line or a repr.
Given a text scrubber, the conversion scrubs every text a span carries: its name, its
attributes, its events' attributes (a recorded exception's message and stack trace) and
its status message; identifiers and times are kept.
"""

from __future__ import annotations

import json
import logging
import urllib.error
import urllib.request
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from opentelemetry.sdk.trace import ReadableSpan
from opentelemetry.sdk.trace.export import SpanExporter, SpanExportResult
from opentelemetry.trace import format_span_id, format_trace_id
from sentry_sdk.consts import VERSION as SENTRY_SDK_VERSION
from sentry_sdk.consts import EndpointType
from sentry_sdk.utils import Dsn

from tavo_core.telemetry.scrub import HIDDEN_INPUT, for_errors, names_of, scrub_attribute

logger = logging.getLogger(__name__)

EXPORT_TIMEOUT_SECONDS = 10.0
CLIENT_NAME = f"tavo_core.telemetry/sentry.python/{SENTRY_SDK_VERSION}"


class _NoRedirects(urllib.request.HTTPRedirectHandler):
    # A followed redirect would carry the auth header to wherever it points.
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


_OPENER = urllib.request.build_opener(_NoRedirects)

TextScrubber = Callable[[str], str]


def _unchanged(text: str) -> str:
    return text


def _any_value(value: Any, scrub: TextScrubber) -> dict[str, Any]:
    """A value already scrubbed, encoded; a value of another type goes as its scrubbed text."""
    # OTLP/JSON: 64-bit integers travel as decimal text.
    if isinstance(value, bool):
        return {"boolValue": value}
    if isinstance(value, int):
        return {"intValue": str(value)}
    if isinstance(value, float):
        return {"doubleValue": value}
    if isinstance(value, (list, tuple)):
        return {"arrayValue": {"values": [_any_value(item, scrub) for item in value]}}
    if isinstance(value, str):
        return {"stringValue": value}
    return {"stringValue": scrub(str(value))}


def _attributes(attributes: Mapping[str, Any] | None, scrub: TextScrubber) -> list[dict[str, Any]]:
    # A number whose text is a personal datum (an identity number) comes back as its masked text.
    return [
        {"key": key, "value": _any_value(scrub_attribute(key, value, scrub), scrub)}
        for key, value in (attributes or {}).items()
    ]


def _hidden(text: str) -> str:
    return HIDDEN_INPUT


def _span(span: ReadableSpan, scrub: TextScrubber) -> dict[str, Any]:
    try:
        return _span_record(span, scrub)
    except Exception:
        # A masker that fails on one of this span's texts: the span goes without its texts, and the batch
        # (every other span) still goes.
        return _span_record(span, _hidden)


def _span_record(span: ReadableSpan, scrub: TextScrubber) -> dict[str, Any]:
    context = span.context
    record: dict[str, Any] = {
        "traceId": format_trace_id(context.trace_id),
        "spanId": format_span_id(context.span_id),
        "name": names_of(scrub)(span.name),
        # The SDK counts kinds from INTERNAL = 0, OTLP from UNSPECIFIED = 0.
        "kind": span.kind.value + 1,
        "startTimeUnixNano": str(span.start_time or 0),
        "endTimeUnixNano": str(span.end_time or span.start_time or 0),
        "attributes": _attributes(span.attributes, scrub),
        "events": [
            {
                "timeUnixNano": str(event.timestamp),
                "name": names_of(scrub)(event.name),
                "attributes": _attributes(event.attributes, for_errors(scrub) if event.name == "exception" else scrub),
            }
            for event in span.events
        ],
        "status": {"code": span.status.status_code.value},
    }
    if span.parent is not None:
        record["parentSpanId"] = format_span_id(span.parent.span_id)
    if span.status.description:
        record["status"]["message"] = for_errors(scrub)(span.status.description)
    return record


def encode_spans(spans: Sequence[ReadableSpan], scrub_text: TextScrubber | None = None) -> dict[str, Any]:
    """An OTLP/JSON `ExportTraceServiceRequest`, spans grouped by resource, then by instrumentation scope."""
    scrub = scrub_text or _unchanged
    by_resource: dict[int, tuple[Any, dict[tuple[str, str | None], list[dict[str, Any]]]]] = {}
    for span in spans:
        resource_key = id(span.resource)
        _, scopes = by_resource.setdefault(resource_key, (span.resource, {}))
        scope = span.instrumentation_scope
        scope_key = (scope.name, scope.version) if scope is not None else ("", None)
        scopes.setdefault(scope_key, []).append(_span(span, scrub))
    resource_spans = []
    for resource, scopes in by_resource.values():
        scope_spans = []
        for (name, version), encoded in scopes.items():
            scope_record: dict[str, Any] = {"name": name}
            if version:
                scope_record["version"] = version
            scope_spans.append({"scope": scope_record, "spans": encoded})
        resource_attributes = resource.attributes if resource is not None else {}
        resource_spans.append(
            {"resource": {"attributes": _attributes(resource_attributes, _unchanged)}, "scopeSpans": scope_spans}
        )
    return {"resourceSpans": resource_spans}


class SentrySpanExporter(SpanExporter):
    """Posts spans to the OTLP traces endpoint of the Sentry project that a DSN names."""

    def __init__(
        self, dsn: str, *, timeout: float = EXPORT_TIMEOUT_SECONDS, scrub_text: TextScrubber | None = None
    ) -> None:
        auth = Dsn(dsn).to_auth(CLIENT_NAME)
        self._url = auth.get_api_url(EndpointType.OTLP_TRACES)
        self._auth_header = auth.to_header()
        self._timeout = timeout
        self._scrub_text = scrub_text
        self._shut_down = False

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"

    def export(self, spans: Sequence[ReadableSpan]) -> SpanExportResult:
        if self._shut_down:
            return SpanExportResult.FAILURE
        if not spans:
            return SpanExportResult.SUCCESS
        request = urllib.request.Request(
            self._url,
            data=json.dumps(encode_spans(spans, self._scrub_text)).encode("utf-8"),
            headers={"Content-Type": "application/json", "X-Sentry-Auth": self._auth_header},
            method="POST",
        )
        try:
            with _OPENER.open(request, timeout=self._timeout) as response:
                response.read()
        except urllib.error.HTTPError as error:
            logger.warning("Sentry refused %d spans: HTTP %d", len(spans), error.code)
            return SpanExportResult.FAILURE
        except (urllib.error.URLError, OSError) as error:
            reason = getattr(error, "reason", error)
            logger.warning("Could not send %d spans to Sentry: %s", len(spans), type(reason).__name__)
            return SpanExportResult.FAILURE
        return SpanExportResult.SUCCESS

    def shutdown(self) -> None:
        self._shut_down = True

    def force_flush(self, timeout_millis: int = 30000) -> bool:
        return True
