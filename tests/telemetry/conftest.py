"""Real telemetry set-ups for the telemetry tests: global state put back after, and a Sentry stand-in."""

import gzip
import json

import pytest
import sentry_sdk
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.util._once import Once
from sentry_sdk.envelope import Envelope
from sentry_sdk.scope import remove_external_propagation_context
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response
from starlette.routing import Route

FAKE_SENTRY_KEY = "0123456789abcdef"
FAKE_SENTRY_PROJECT = "42"


@pytest.fixture
def global_telemetry_restored():
    """Puts back Sentry's client, the global tracer provider, traced functions and the LangChain hook."""
    from tavo_core.telemetry.opentelemetry.instrument.functions import TAVOFunctionsInstrumentor
    from tavo_core.telemetry.opentelemetry.langchain import uninstrument_langchain

    previous_client = sentry_sdk.get_global_scope().client
    saved_provider = (trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE)
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = None, Once()
    yield
    TAVOFunctionsInstrumentor().uninstrument()
    uninstrument_langchain()
    remove_external_propagation_context()
    client = sentry_sdk.get_global_scope().client
    if client is not previous_client:
        client.close(timeout=2)
    sentry_sdk.get_global_scope().set_client(previous_client if previous_client.is_active() else None)
    if isinstance(trace._TRACER_PROVIDER, TracerProvider):
        trace._TRACER_PROVIDER.shutdown()
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = saved_provider


class ReceivedBySentry:
    """What the Sentry stand-in was sent: envelopes (errors, transactions) and OTLP trace posts."""

    def __init__(self):
        self.envelopes: list[Envelope] = []
        self.otlp: list[dict] = []
        self.raw: list[bytes] = []

    def events(self) -> list[dict]:
        return [item.get_event() for envelope in self.envelopes for item in envelope.items if item.get_event()]

    def error_events(self) -> list[dict]:
        return [event for event in self.events() if event.get("exception")]


@pytest.fixture
def fake_sentry(serve_on_loopback):
    """A Sentry ingestion stand-in under uvicorn on 127.0.0.1; yields (DSN, ReceivedBySentry)."""
    received = ReceivedBySentry()

    async def envelope(request: Request) -> Response:
        body = await request.body()
        if request.headers.get("content-encoding") == "gzip":
            body = gzip.decompress(body)
        received.raw.append(body)
        received.envelopes.append(Envelope.deserialize(body))
        return Response('{"id": "1"}', media_type="application/json")

    async def otlp(request: Request) -> Response:
        body = await request.body()
        received.raw.append(body)
        received.otlp.append(json.loads(body))
        return Response("{}", media_type="application/json")

    app = Starlette(
        routes=[
            Route(f"/api/{FAKE_SENTRY_PROJECT}/envelope/", envelope, methods=["POST"]),
            Route(f"/api/{FAKE_SENTRY_PROJECT}/integration/otlp/v1/traces/", otlp, methods=["POST"]),
        ]
    )
    with serve_on_loopback(app) as base_url:
        dsn = f"{base_url.replace('http://', f'http://{FAKE_SENTRY_KEY}@')}/{FAKE_SENTRY_PROJECT}"
        yield dsn, received
