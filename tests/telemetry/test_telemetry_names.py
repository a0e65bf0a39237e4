"""Names in telemetry stay readable while values are masked, on every path telemetry takes.

An earlier failed tool call's ordinary arguments ("content-type", "users", "GET") are kept to take them out
of texts a library exports after that call ended; they never blank a name sent later (an error's type and
module, a transaction, a span, a route, a header, a logger). Secrets and personal data are masked in every
value: error events, breadcrumbs, spans (Sentry's own and OpenTelemetry's) and logs.
"""

import json
from collections.abc import Callable
from typing import Any
from urllib.parse import quote, unquote

import httpx
import pytest
import sentry_sdk
from fastapi import FastAPI
from langchain_core.tools import StructuredTool
from opentelemetry import trace

import qorv_agents.sentry.sentry as telemetry
from tests.telemetry.conftest import flush_telemetry

SECRET = "sk-live-4f9a8b7c6d5e4f3a2b1c"
EMAIL = "ada.quist@example.com"
VALUE = f"key {SECRET} for {EMAIL}"
MASKED_VALUE = "key sk-*** for [EMAIL]"
ROUTE = "GET /users/{id}"
HEADER = "content-type"
LOGGER = "shop.users"
# A key no pattern finds: only the name it is held under says what it is.
PLAIN_KEY = "plainkey7731q"
EARLIER_CALL = {"header": HEADER, "table": "users", "route": "/users", "method": "GET"}


class ShopError(Exception):
    pass


ShopError.__module__ = LOGGER


def _fail_earlier_call() -> None:
    def save(payload: dict) -> str:
        """Save."""
        raise RuntimeError("refused")

    with pytest.raises(RuntimeError):
        StructuredTool.from_function(save).invoke({"payload": EARLIER_CALL})


def _items(received: Any, kind: str) -> list[dict[str, Any]]:
    return [
        entry
        for envelope in received.envelopes
        for item in envelope.items
        if item.type == kind
        for entry in json.loads(item.payload.get_bytes())["items"]
    ]


def _value(attribute: Any) -> Any:
    return attribute["value"] if isinstance(attribute, dict) else attribute


def _error_event(use_opentelemetry: bool) -> None:
    with sentry_sdk.new_scope() as scope:
        scope.set_transaction_name(ROUTE)
        scope.set_context("request headers", {HEADER: VALUE})
        try:
            raise ShopError(VALUE)
        except ShopError as error:
            sentry_sdk.capture_exception(error)


def _error_event_names(received: Any, use_opentelemetry: bool) -> list[Any]:
    [event] = received.error_events()
    [error] = event["exception"]["values"]
    return [event["transaction"], error["type"], error["module"], *event["contexts"]["request headers"]]


def _breadcrumb(use_opentelemetry: bool) -> None:
    with sentry_sdk.new_scope():
        sentry_sdk.add_breadcrumb(category=LOGGER, message=VALUE, data={HEADER: VALUE})
        sentry_sdk.capture_message("sent")


def _breadcrumb_names(received: Any, use_opentelemetry: bool) -> list[Any]:
    [event] = [event for event in received.events() if event.get("message") == "sent"]
    crumb = event["breadcrumbs"]["values"][-1]
    return [crumb["category"], *crumb["data"]]


_SPAN_ATTRIBUTES = {
    "http.route": "/users/{id}", f"http.request.header.{HEADER}": VALUE, "note": VALUE, "x-api-key": PLAIN_KEY
}


def _span(use_opentelemetry: bool) -> None:
    if use_opentelemetry:
        with trace.get_tracer(LOGGER).start_as_current_span(ROUTE, attributes=_SPAN_ATTRIBUTES):
            pass
    else:
        with sentry_sdk.traces.start_span(name=ROUTE, attributes=_SPAN_ATTRIBUTES):
            pass


def _span_names(received: Any, use_opentelemetry: bool) -> list[Any]:
    if use_opentelemetry:
        [(_, body)] = received.otlp
        [scope] = body["resourceSpans"][0]["scopeSpans"]
        [span] = scope["spans"]
        attributes = {item["key"]: item["value"]["stringValue"] for item in span["attributes"]}
        return [span["name"], attributes["http.route"], attributes[f"http.request.header.{HEADER}"] and HEADER]
    [span] = [span for span in _items(received, "span") if span["name"] == ROUTE]
    attributes = span["attributes"]
    header = HEADER if f"http.request.header.{HEADER}" in attributes else None
    return [span["name"], _value(attributes["http.route"]), header, _value(attributes["sentry.segment.name"])]


def _log(use_opentelemetry: bool) -> None:
    attributes = {"logger.name": LOGGER, "http.route": "/users/{id}", HEADER: VALUE, "x-api-key": PLAIN_KEY}
    sentry_sdk.logger.warning("sent {value}", value=VALUE, attributes=attributes)


def _log_names(received: Any, use_opentelemetry: bool) -> list[Any]:
    [log] = _items(received, "log")
    attributes = log["attributes"]
    header = HEADER if HEADER in attributes else None
    return [_value(attributes[key]) for key in ("logger.name", "http.route", "sentry.message.template")] + [header]


# The requests a traced call sent to a peer: their `baggage` header carries the trace's sampling context.
_SENT_TO_PEER: list[httpx.Request] = []


def _to_peer(request: httpx.Request) -> httpx.Response:
    _SENT_TO_PEER.append(request)
    return httpx.Response(204)


def _root_span_calling_a_peer(use_opentelemetry: bool) -> None:
    _SENT_TO_PEER.clear()
    # A trace of its own, as a host's request has.
    with sentry_sdk.isolation_scope(), sentry_sdk.new_scope() as scope:
        scope.set_new_propagation_context()
        if use_opentelemetry:
            span: Any = trace.get_tracer(LOGGER).start_as_current_span(f"sync {VALUE}")
        else:
            span = sentry_sdk.traces.start_span(name=f"sync {VALUE}")
        with span, httpx.Client(transport=httpx.MockTransport(_to_peer)) as client:
            sentry_sdk.capture_message("sent")
            client.get("http://peer.invalid/x")


_PEER_TRACE_ID = "0123456789abcdef0123456789abcdef"


def _continued_trace_calling_a_peer(use_opentelemetry: bool) -> None:
    """A request continuing a peer's trace: the peer's `baggage` names its root span, and a person, in clear."""
    _SENT_TO_PEER.clear()
    incoming = {
        "sentry-trace": f"{_PEER_TRACE_ID}-0123456789abcdef-1",
        "baggage": f"sentry-trace_id={_PEER_TRACE_ID},sentry-public_key=peerkey,sentry-sampled=true,"
        f"sentry-sample_rand=0.5,sentry-transaction={quote(f'sync {VALUE}')},sentry-user_segment={quote(EMAIL)},"
        "vendor=kept",
    }
    with sentry_sdk.isolation_scope(), sentry_sdk.new_scope():
        sentry_sdk.continue_trace(incoming)
        with sentry_sdk.traces.start_span(name="handle"), httpx.Client(
            transport=httpx.MockTransport(_to_peer)
        ) as client:
            sentry_sdk.capture_message("sent")
            client.get("http://peer.invalid/x")


def _trace_header_names(received: Any, use_opentelemetry: bool) -> list[Any]:
    [request] = _SENT_TO_PEER
    sent = unquote(str(request.headers))
    assert SECRET[8:] not in sent and EMAIL not in sent
    headers = {envelope.headers["trace"].get("transaction") for envelope in received.envelopes
               if "trace" in envelope.headers}
    baggage = dict(item.split("=", 1) for item in request.headers.get("baggage", "").split(",") if item)
    return sorted(headers - {None}) + ([unquote(baggage["sentry-transaction"])] if "sentry-transaction" in baggage else [])


PATHS: dict[str, tuple[Callable[[bool], None], Callable[[Any, bool], list[Any]], Callable[[bool], list[str]]]] = {
    "error-event": (_error_event, _error_event_names, lambda otel: [ROUTE, "ShopError", LOGGER, HEADER]),
    "breadcrumb": (_breadcrumb, _breadcrumb_names, lambda otel: [LOGGER, HEADER]),
    "span": (_span, _span_names, lambda otel: [ROUTE, "/users/{id}", HEADER] + ([] if otel else [ROUTE])),
    "log": (_log, _log_names, lambda otel: [LOGGER, "/users/{id}", "sent {value}", HEADER]),
    # The envelopes' trace header and the peer's `baggage` name the root span masked, as the span is sent.
    "trace-header": (_root_span_calling_a_peer, _trace_header_names,
                     lambda otel: [] if otel else [f"sync {MASKED_VALUE}"] * 2),
    # A peer's trace carried on: its root span's name leaves masked too (with OpenTelemetry, Sentry's client
    # sends no `baggage` of its own).
    "continued-trace-header": (_continued_trace_calling_a_peer, _trace_header_names,
                               lambda otel: [f"sync {MASKED_VALUE}"] * (1 if otel else 2)),
}


@pytest.mark.parametrize("path", list(PATHS))
@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_names_stay_readable_and_values_are_masked(path, use_opentelemetry, telemetry_to_stand_in):
    emit, names, expected = PATHS[path]
    received = telemetry_to_stand_in(use_opentelemetry)
    telemetry.setup_telemetry(FastAPI())
    _fail_earlier_call()
    flush_telemetry()
    received.envelopes.clear(), received.otlp.clear(), received.raw.clear()

    emit(use_opentelemetry)
    flush_telemetry()

    assert names(received, use_opentelemetry) == expected(use_opentelemetry)
    sent = b"".join(received.raw).decode()
    assert SECRET[8:] not in sent and EMAIL not in sent and PLAIN_KEY not in sent
    assert MASKED_VALUE in sent


def _wrappers_of_the_sampling_context() -> set[int]:
    """How many wrappers lie over each way a sampling context leaves the SDK."""
    from sentry_sdk.tracing_utils import Baggage

    def layers(method: Any) -> int:
        return 0 if method.__module__ == Baggage.__module__ else 1 + layers(method.__tavo_wrapped__)

    return {layers(vars(Baggage)[name]) for name in ("dynamic_sampling_context", "serialize")}


def _host_init() -> None:
    sentry_sdk.init(dsn=telemetry.SENTRY_DSN, traces_sample_rate=1.0)


def _package_set_up(personal_data: bool) -> Callable[[pytest.MonkeyPatch], None]:
    def set_up(monkeypatch: pytest.MonkeyPatch) -> None:
        monkeypatch.setattr(telemetry, "SENTRY_SEND_DEFAULT_PII", personal_data)
        telemetry.setup_telemetry(FastAPI())

    return set_up


_MASKING, _WITH_PERSONAL_DATA = _package_set_up(False), _package_set_up(True)
_HOST = lambda monkeypatch: _host_init()  # noqa: E731


@pytest.mark.parametrize(
    ("set_ups", "wrappers", "name_sent"),
    [
        ([_MASKING], 1, f"sync {MASKED_VALUE}"),
        ([_MASKING, _MASKING], 1, f"sync {MASKED_VALUE}"),
        ([_HOST, _MASKING], 1, f"sync {MASKED_VALUE}"),
        # The host's own client, made after the package's, sends as the host asked: the SDK's rule.
        ([_MASKING, _HOST], 1, f"sync {VALUE}"),
        ([_WITH_PERSONAL_DATA], 0, f"sync {VALUE}"),
        # A later set-up that lets personal data through puts the SDK back as it was.
        ([_MASKING, _WITH_PERSONAL_DATA], 0, f"sync {VALUE}"),
        ([_MASKING, _WITH_PERSONAL_DATA, _MASKING], 1, f"sync {MASKED_VALUE}"),
    ],
    ids=["package", "package-twice", "host-then-package", "package-then-host", "personal-data-allowed",
         "masking-then-personal-data", "again-masking"],
)
def test_the_sampling_context_is_masked_only_for_the_package_clients_that_mask(
    set_ups, wrappers, name_sent, telemetry_to_stand_in, monkeypatch
):
    received = telemetry_to_stand_in(False)
    for set_up in set_ups:
        set_up(monkeypatch)

    _continued_trace_calling_a_peer(False)
    flush_telemetry()

    assert _wrappers_of_the_sampling_context() == {wrappers}
    [request] = _SENT_TO_PEER
    baggage = dict(item.split("=", 1) for item in request.headers["baggage"].split(","))
    assert unquote(baggage["sentry-transaction"]) == name_sent
    # (A host's client traces the stand-in's own requests too.)
    headers = [envelope.headers["trace"] for envelope in received.envelopes
               if envelope.headers.get("trace", {}).get("trace_id") == _PEER_TRACE_ID]
    assert headers and {header.get("transaction") for header in headers} == {name_sent}
    # The DSN's public key goes in every envelope by design, as the peer named it.
    assert {header.get("public_key") for header in headers} == {"peerkey"}
