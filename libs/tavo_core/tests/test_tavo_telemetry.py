import asyncio
import copy
import gc
import inspect
import json
import logging
import math
import re
import sys
import textwrap
import time
import types
import uuid

import pytest
import sentry_sdk
from fastapi import FastAPI
from fastapi.testclient import TestClient
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import SpanKind, StatusCode, format_span_id, format_trace_id
from pydantic import BaseModel, ValidationError

from tavo_core.logger import regex_pii_logger_handler
from tavo_core.logger.regex_pii_logger_handler import mask_pii, mask_pii_and_secrets, masked_value

from tavo_core.telemetry import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry
from tavo_core.telemetry.opentelemetry.instrument.functions import TAVOFunctionsInstrumentor
from tavo_core.telemetry.opentelemetry.langchain import uninstrument_langchain
from tavo_core.telemetry.opentelemetry.sampler import TracesSamplerSampler
from tavo_core.telemetry.opentelemetry.sentry_exporter import encode_spans
from tavo_core.telemetry.opentelemetry.span_errors import ErrorTextsScrubber, record_error, scrub_span_errors_with
from tavo_core.telemetry.scrub import (
    CUT_MARK,
    MASKED_PAST,
    MOST_TEXT_LENGTH,
    scrub_event,
    scrub_sampling_context,
    scrub_value,
    text_scrubber,
    without_validation_inputs,
)
from tavo_core.telemetry.sentry_options import (
    WITHOUT_PERSONAL_DATA,
    error_text_scrubber,
    sentry_init_options,
    span_text_scrubber,
    without_personal_data,
)

SECRET = "s3cr3t-argument"
DSN_KEY = "0123456789abcdef0123456789abcdef"  # the key of the fake_sentry fixture
INCOMING_TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"


@pytest.fixture
def memory_tracing():
    """A private tracer provider whose finished spans land in memory."""
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider, exporter
    provider.shutdown()


@pytest.fixture
def instrumentor():
    instrumentor = TAVOFunctionsInstrumentor()
    yield instrumentor
    instrumentor.uninstrument()


# --- records ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("build", "error", "names"),
    [
        (lambda: SentryConfig(dsn=f"ftp://{DSN_KEY}@sentry.example/1"), ValueError, "SentryConfig.dsn"),
        (lambda: SentryConfig(dsn=f"https://{DSN_KEY}@sentry.example/project"), ValueError, "SentryConfig.dsn"),
        (lambda: SentryConfig(dsn=42), TypeError, "SentryConfig.dsn"),
        (lambda: SentryConfig(traces_sampler=1.0), TypeError, "SentryConfig.traces_sampler"),
        (lambda: SentryConfig(send_default_pii="yes"), TypeError, "SentryConfig.send_default_pii"),
        (lambda: SentryConfig(environment=1), TypeError, "SentryConfig.environment"),
        (lambda: SentryConfig(open_telemetry_config={}), TypeError, "SentryConfig.open_telemetry_config"),
        (lambda: OpenTelemetryConfig(use_langchain=1), TypeError, "OpenTelemetryConfig.use_langchain"),
        (lambda: OpenTelemetryConfig(fastapi_config=FastAPI()), TypeError, "OpenTelemetryConfig.fastapi_config"),
        (lambda: FastAPIConfig(object()), TypeError, "FastAPIConfig.app"),
        (lambda: TelemetryConfig(sentry_config="dsn"), TypeError, "TelemetryConfig.sentry_config"),
        (lambda: init_telemetry(SentryConfig()), TypeError, "TelemetryConfig"),
    ],
)
def test_bad_settings_are_refused_by_name_without_quoting_the_dsn(build, error, names):
    with pytest.raises(error) as caught:
        build()
    assert names in str(caught.value)
    assert DSN_KEY not in str(caught.value)


def test_dsn_is_kept_out_of_repr():
    config = SentryConfig(dsn=f"https://{DSN_KEY}@sentry.example/1", environment="prod")
    assert DSN_KEY not in repr(config)
    assert DSN_KEY not in repr(TelemetryConfig(sentry_config=config))


def _sampler(context):
    return 1.0


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        (
            SentryConfig(dsn="", traces_sampler=_sampler, environment="dev", release="p@1+2"),
            {"dsn": None, "environment": "dev", "release": "p@1+2", "data_collection": WITHOUT_PERSONAL_DATA,
             "before_send": callable, "before_breadcrumb": callable, "before_send_span": callable,
             "before_send_log": callable,
             "traces_sampler": _sampler},
        ),
        (
            # OpenTelemetry samples; Sentry must not trace the same requests a second time. Nothing of ours scrubs the
            # texts: the SDK's own cut bounds them.
            SentryConfig(traces_sampler=_sampler, send_default_pii=True, open_telemetry_config=OpenTelemetryConfig()),
            {"dsn": None, "environment": None, "release": None, "data_collection": {}, "max_value_length": 500_000},
        ),
    ],
)
def test_sentry_options(config, expected):
    options = sentry_init_options(config)
    hooks = [name for name, value in expected.items() if value is callable]
    assert all(callable(options.pop(name)) for name in hooks)
    assert options == {name: value for name, value in expected.items() if name not in hooks}


def test_personal_data_is_off_unless_asked_for():
    options = sentry_init_options(SentryConfig())["data_collection"]
    assert options["user_info"] is False
    assert options["cookies"] == {"mode": "off"}
    assert options["http_headers"] == {"request": {"mode": "off"}}
    assert options["url_query_params"] == {"mode": "off"}
    assert options["http_bodies"] == []
    assert options["stack_frame_variables"] is False
    assert options["gen_ai"] == {"inputs": False, "outputs": False}


def test_the_last_check_strips_request_data_and_frame_variables():
    frame = {"function": "ask", "lineno": 3, "vars": {"api_key": SECRET}}
    event = {
        "request": {"method": "POST", "url": f"https://host/ask?token={SECRET}#x", "headers": {"a": SECRET},
                    "cookies": {"s": SECRET}, "query_string": f"token={SECRET}", "data": {"q": SECRET},
                    "env": {"REMOTE_ADDR": "10.0.0.1"}},
        "exception": {"values": [{"type": "RuntimeError", "stacktrace": {"frames": [dict(frame)]}}]},
        "threads": {"values": [{"stacktrace": {"frames": [dict(frame)]}}]},
        "stacktrace": {"frames": [dict(frame)]},
    }
    scrubbed = without_personal_data(event, {})
    assert scrubbed["request"] == {"method": "POST", "url": "https://host/ask"}
    assert SECRET not in json.dumps(scrubbed) and "10.0.0.1" not in json.dumps(scrubbed)
    assert scrubbed["exception"]["values"][0]["stacktrace"]["frames"] == [{"function": "ask", "lineno": 3}]


# --- sampling --------------------------------------------------------------------------------

LOW_TRACE_ID = 1
HIGH_TRACE_ID = (1 << 64) - 1


def _raise(context):
    raise RuntimeError("sampler broke")


@pytest.mark.parametrize(
    ("traces_sampler", "trace_id", "sampled"),
    [
        (lambda context: 1.0, HIGH_TRACE_ID, True),
        (lambda context: True, HIGH_TRACE_ID, True),
        (lambda context: 0.5, LOW_TRACE_ID, True),
        (lambda context: 0.5, HIGH_TRACE_ID, False),
        (lambda context: 0, LOW_TRACE_ID, False),
        (lambda context: 1.5, LOW_TRACE_ID, False),
        (lambda context: math.nan, LOW_TRACE_ID, False),
        (lambda context: "1.0", LOW_TRACE_ID, False),
        (_raise, LOW_TRACE_ID, False),
        (None, LOW_TRACE_ID, False),
    ],
)
def test_sampler_keeps_the_share_that_traces_sampler_returns(traces_sampler, trace_id, sampled):
    result = TracesSamplerSampler(traces_sampler).should_sample(None, trace_id, "GET /items")
    assert result.decision.is_sampled() is sampled


def test_sampler_passes_the_span_name_in_a_sentry_style_context():
    seen = []
    TracesSamplerSampler(lambda *args: seen.append(args) or 1.0).should_sample(
        None, LOW_TRACE_ID, "GET /items", attributes={"http.route": "/items"}
    )
    [(context,)] = seen
    assert context["transaction_context"]["name"] == "GET /items"
    assert context["transaction_context"]["data"] == {"http.route": "/items"}


# --- OTLP encoding ---------------------------------------------------------------------------


def test_spans_encode_as_otlp_json(memory_tracing):
    provider, exporter = memory_tracing
    tracer = provider.get_tracer("tests.scope", "1.2")
    with tracer.start_as_current_span("parent", kind=SpanKind.SERVER) as parent:
        with pytest.raises(ValueError):
            with tracer.start_as_current_span(
                "child", attributes={"text": "a", "count": 3, "ratio": 0.5, "flag": True, "tags": ["x", "y"]}
            ):
                raise ValueError("bad")

    encoded = encode_spans(exporter.get_finished_spans())

    [resource_spans] = encoded["resourceSpans"]
    [scope_spans] = resource_spans["scopeSpans"]
    assert scope_spans["scope"] == {"name": "tests.scope", "version": "1.2"}
    child, parent_record = scope_spans["spans"]
    assert parent_record["traceId"] == format_trace_id(parent.get_span_context().trace_id)
    assert parent_record["spanId"] == format_span_id(parent.get_span_context().span_id)
    assert "parentSpanId" not in parent_record
    assert parent_record["kind"] == 2  # SERVER
    assert child["parentSpanId"] == parent_record["spanId"]
    assert child["kind"] == 1  # INTERNAL
    assert child["status"] == {"code": 2, "message": "ValueError: bad"}
    assert int(child["startTimeUnixNano"]) <= int(child["endTimeUnixNano"])
    assert {a["key"]: a["value"] for a in child["attributes"]} == {
        "text": {"stringValue": "a"},
        "count": {"intValue": "3"},
        "ratio": {"doubleValue": 0.5},
        "flag": {"boolValue": True},
        "tags": {"arrayValue": {"values": [{"stringValue": "x"}, {"stringValue": "y"}]}},
    }
    assert [event["name"] for event in child["events"]] == ["exception"]
    json.dumps(encoded)


# --- function instrumentor -------------------------------------------------------------------

SAMPLE_SOURCE = '''
import abc
import functools

closed = []


def handed_out(method):
    @functools.wraps(method)
    def stream(*args, **kwargs):
        return method(*args, **kwargs)

    return stream


class Base(abc.ABC):
    @handed_out
    async def ahanded(self, count):
        for number in range(count):
            yield number

    def greet(self, secret):
        return f"hi {secret}"

    async def afetch(self, secret):
        return await self.inner(secret)

    async def inner(self, secret):
        return len(secret)

    async def astream(self, secret):
        try:
            for number in range(3):
                yield number
        finally:
            closed.append("astream")

    def stream(self, count):
        yield from range(count)
        return "done"

    def fail(self, secret):
        raise ValueError("boom")

    @classmethod
    def build(cls):
        return cls()

    @staticmethod
    def double(value):
        return value * 2

    @abc.abstractmethod
    def must(self):
        ...


class Child(Base):
    def must(self):
        return "done"
'''


@pytest.fixture
def sample():
    """A fresh module of sample classes, importable by name as the instrumentor needs."""
    name = f"tavo_telemetry_sample_{uuid.uuid4().hex}"
    module = types.ModuleType(name)
    sys.modules[name] = module
    exec(compile(textwrap.dedent(SAMPLE_SOURCE), name, "exec"), module.__dict__)
    yield module
    del sys.modules[name]


def _names(exporter):
    return [span.name for span in exporter.get_finished_spans()]


async def test_each_kind_of_function_runs_in_one_span(sample, instrumentor, memory_tracing):
    provider, exporter = memory_tracing
    Base, Child = sample.Base, sample.Child
    instrumentor.instrument(
        methods=[Child.greet, Child.afetch, Child.inner, Child.astream, Child.stream, Child.build, Child.double,
                 Child.must, Child.ahanded],
        tracer_provider=provider,
    )
    # A stream handed out by a decorator that keeps it: its span lasts until the stream ends.
    handed = Child().ahanded(2)
    assert await anext(handed) == 0 and _names(exporter) == []
    assert [n async for n in handed] == [1] and _names(exporter) == ["Base.ahanded"]
    exporter.clear()

    child = Child.build()
    assert type(child) is Child
    assert child.greet("you") == "hi you"
    assert await child.afetch("four") == 4
    assert [n async for n in child.astream("x")] == [0, 1, 2]
    generator = child.stream(2)
    assert list(generator) == [0, 1]
    assert Child.double(4) == 8
    assert child.must() == "done"

    assert _names(exporter) == [
        "Base.build", "Base.greet", "Base.inner", "Base.afetch", "Base.astream", "Base.stream", "Base.double",
        "Child.must",
    ]
    spans = {span.name: span for span in exporter.get_finished_spans()}
    assert spans["Base.inner"].parent.span_id == spans["Base.afetch"].context.span_id
    assert spans["Base.greet"].attributes["code.function.name"] == f"{sample.__name__}.Base.greet"
    # Callers that inspect the kind of a function still see the same kind.
    assert inspect.iscoroutinefunction(Base.afetch)
    assert inspect.isasyncgenfunction(Base.astream) and inspect.isasyncgenfunction(Base.ahanded)
    assert inspect.isgeneratorfunction(Base.stream)
    assert Base.__abstractmethods__ == frozenset({"must"})


@pytest.mark.parametrize(
    "closed", [True, False], ids=["closed-by-its-caller", "dropped-after-its-loop-closed-without-shutdown-asyncgens"]
)
def test_generator_span_covers_iteration_and_ends_when_left_early(sample, instrumentor, memory_tracing, monkeypatch, closed):
    provider, exporter = memory_tracing
    instrumentor.instrument(methods=[sample.Base.astream], tracer_provider=provider)
    # A generator dropped on a closed loop cannot be closed: the loop's finalizer reports that.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    loop = asyncio.new_event_loop()
    stream = sample.Child().astream("x")

    async def first() -> None:
        async for _ in stream:
            break

    loop.run_until_complete(first())
    assert _names(exporter) == []
    if closed:
        loop.run_until_complete(stream.aclose())
    loop.close()
    del stream
    gc.collect()

    # Dropped, its span ends on a thread of its own, with no later traced call.
    assert _finished_within(exporter, seconds=30) == ["Base.astream"]
    assert sample.closed == (["astream"] if closed else [])


def _finished_within(exporter, seconds: float) -> list[str]:
    """The names of the spans finished once there is one, or `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while not exporter.get_finished_spans() and time.monotonic() < deadline:
        time.sleep(0.005)
    return _names(exporter)


def test_argument_values_are_never_recorded(sample, instrumentor, memory_tracing):
    provider, exporter = memory_tracing
    instrumentor.instrument(methods=[sample.Base.greet, sample.Base.fail], tracer_provider=provider)
    child = sample.Child()
    child.greet(SECRET)
    with pytest.raises(ValueError, match="boom"):
        child.fail(SECRET)

    failed = exporter.get_finished_spans()[-1]
    assert failed.status.status_code is StatusCode.ERROR
    assert [event.name for event in failed.events] == ["exception"]
    recorded = json.dumps(encode_spans(exporter.get_finished_spans()))
    assert SECRET not in recorded


def test_duplicates_and_repeated_calls_wrap_once_and_uninstrument_restores(sample, instrumentor, memory_tracing):
    provider, exporter = memory_tracing
    Base, Child = sample.Base, sample.Child
    original_greet, original_build = Base.__dict__["greet"], Base.__dict__["build"]
    instrumentor.instrument(methods=[Child.greet, Base.greet, Child.build, Base.build], tracer_provider=provider)
    # Again, with what the classes now hold (the replacements) and with the originals.
    TAVOFunctionsInstrumentor().instrument(methods=[Child.greet, Child.build, original_greet], tracer_provider=provider)

    Child().greet("x")
    Child.build()
    assert _names(exporter) == ["Base.greet", "Base.build"]

    instrumentor.uninstrument()
    assert Base.__dict__["greet"] is original_greet
    assert Base.__dict__["build"] is original_build
    Child().greet("x")
    assert len(exporter.get_finished_spans()) == 2


def test_functions_that_cannot_be_placed_are_skipped_with_a_warning(instrumentor, memory_tracing, caplog):
    def local_function():
        return "untouched"

    instrumentor.instrument(methods=[local_function], tracer_provider=memory_tracing[0])
    assert local_function() == "untouched"
    assert memory_tracing[1].get_finished_spans() == ()
    assert "Cannot trace" in caplog.text


@pytest.mark.parametrize("methods", [[property(lambda self: 1)], [len], "greet", 3])
def test_instrument_refuses_what_is_not_a_function(instrumentor, methods):
    with pytest.raises(TypeError, match="cannot trace|methods must be"):
        instrumentor.instrument(methods=methods)


# --- LangChain runs --------------------------------------------------------------------------


def test_langchain_runs_nest_their_spans_and_record_failures_without_inputs(memory_tracing):
    from langchain_core.runnables import RunnableLambda

    from tavo_core.telemetry.opentelemetry.langchain import instrument_langchain

    provider, exporter = memory_tracing

    def summarise(text: str) -> str:
        return text.upper()

    def explode(text: str) -> str:
        raise ValueError("exploded")

    instrument_langchain(tracer_provider=provider)
    try:
        with pytest.raises(ValueError):
            (RunnableLambda(summarise) | RunnableLambda(explode)).invoke(SECRET)
    finally:
        uninstrument_langchain()
    RunnableLambda(summarise).invoke("after")  # no longer traced

    spans = {span.name: span for span in exporter.get_finished_spans()}
    assert set(spans) == {"RunnableSequence", "summarise", "explode"}
    sequence = spans["RunnableSequence"]
    assert spans["summarise"].parent.span_id == sequence.context.span_id
    assert spans["explode"].parent.span_id == sequence.context.span_id
    assert spans["explode"].status.status_code is StatusCode.ERROR
    assert sequence.status.status_code is StatusCode.ERROR
    assert SECRET not in json.dumps(encode_spans(exporter.get_finished_spans()))


# --- init_telemetry end to end ---------------------------------------------------------------


def _telemetry_app() -> FastAPI:
    app = FastAPI()

    @app.get("/items/{item_id}")
    def item(item_id: int) -> dict:
        return {"item": item_id}

    @app.get("/boom")
    def boom() -> dict:
        raise RuntimeError("kaboom")

    return app


def test_tracing_mode_traces_requests_and_langchain_and_reports_linked_errors(
    global_telemetry_restored, fake_sentry, caplog
):
    caplog.set_level(logging.DEBUG)
    dsn, received = fake_sentry
    app = _telemetry_app()
    config = TelemetryConfig(
        sentry_config=SentryConfig(
            dsn=dsn,
            traces_sampler=lambda context: 1.0,
            environment="test",
            release="proj@1.0+7",
            open_telemetry_config=OpenTelemetryConfig(use_langchain=True, fastapi_config=FastAPIConfig(app)),
        )
    )
    init_telemetry(config)
    init_telemetry(config)  # a second set-up replaces the first instead of doubling it

    provider = trace.get_tracer_provider()
    assert isinstance(provider, TracerProvider)
    memory = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(memory))

    from langchain_core.runnables import RunnableLambda

    def summarise(text: str) -> str:
        return text.upper()

    with TestClient(app, raise_server_exceptions=False) as client:
        incoming = {"traceparent": f"00-{INCOMING_TRACE_ID}-00f067aa0ba902b7-01"}
        assert client.get("/items/7", params={"email": "a@b.io"}, headers=incoming).status_code == 200
        assert client.get("/boom").status_code == 500
    assert RunnableLambda(summarise).invoke(SECRET) == SECRET.upper()

    provider.force_flush()
    sentry_sdk.flush(timeout=5)

    spans = {span.name: span for span in memory.get_finished_spans()}
    assert set(spans) == {"GET /items/{item_id}", "GET /boom", "summarise"}
    item = spans["GET /items/{item_id}"]
    assert item.kind is SpanKind.SERVER
    assert format_trace_id(item.context.trace_id) == INCOMING_TRACE_ID  # the caller's trace goes on
    assert dict(item.attributes) == {
        "http.request.method": "GET", "url.path": "/items/7", "url.scheme": "http",
        "http.response.status_code": 200, "http.route": "/items/{item_id}",
    }
    assert spans["GET /boom"].status.status_code is StatusCode.ERROR
    assert spans["summarise"].attributes["langchain.run.type"] == "chain"

    # Every span went to Sentry once, with the DSN's key in the auth header.
    exported = [
        span["name"]
        for headers, body in received.otlp
        for resource in body["resourceSpans"]
        for scope in resource["scopeSpans"]
        for span in scope["spans"]
    ]
    assert sorted(exported) == sorted(spans)
    assert all(f"sentry_key={DSN_KEY}" in headers["x-sentry-auth"] for headers, _ in received.otlp)
    sent = json.dumps([body for _, body in received.otlp])
    assert SECRET not in sent and "a@b.io" not in sent

    # The unhandled error is reported once, tied to the trace of its request.
    [event] = received.error_events()
    assert event["exception"]["values"][-1]["value"] == "kaboom"
    assert event["environment"] == "test" and event["release"] == "proj@1.0+7"
    assert event["contexts"]["trace"]["trace_id"] == format_trace_id(spans["GET /boom"].context.trace_id)

    assert DSN_KEY not in caplog.text


def test_sentry_only_mode_reports_errors_and_leaves_opentelemetry_alone(global_telemetry_restored, fake_sentry):
    dsn, received = fake_sentry

    def traces_sampler(context):
        # Sentry traces every Starlette app in the process, the ingestion stand-in too: tracing its
        # requests would send a span per envelope received, without end.
        return 0.0 if "asgi_scope" in context else 1.0

    init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn=dsn, traces_sampler=traces_sampler, environment="e")))

    assert not isinstance(trace.get_tracer_provider(), TracerProvider)
    try:
        raise RuntimeError("reported")
    except RuntimeError as error:
        sentry_sdk.capture_exception(error)
    sentry_sdk.flush(timeout=5)

    [event] = received.events()
    assert event["exception"]["values"][-1]["value"] == "reported"
    assert event["environment"] == "e"
    assert received.otlp == []


# --- scrubbing, when personal data may not be sent ---------------------------------------------

PLANTED_EMAIL = "rani.planted@example.com"


class _Refused(BaseModel):
    floor: int


def _validation_text(value) -> str:
    try:
        _Refused(floor=value)
    except ValidationError as error:
        return str(error)
    raise AssertionError("pydantic took the value")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (_validation_text(PLANTED_EMAIL), "[type=int_parsing, input_value=***, input_type=str]"),
        # A repr that holds the end marker itself: the last marker on the line ends the input.
        (_validation_text(f"{PLANTED_EMAIL}, input_type=str]"), "[type=int_parsing, input_value=***, input_type=str]"),
        ("1 validation error\n  bad [type=x, input_value='rani.planted", "bad [type=x, input_value=***"),
        ("no validation here", "no validation here"),
    ],
    ids=["pydantic", "marker-inside-the-input", "cut-short", "plain"],
)
def test_validation_errors_leave_out_the_input_they_refused(text, expected):
    scrubbed = without_validation_inputs(text)
    assert expected in scrubbed
    assert PLANTED_EMAIL not in scrubbed and "rani.planted" not in scrubbed


def test_an_event_is_scrubbed_everywhere_but_its_ids_and_times():
    scrub = text_scrubber(mask_pii)
    event = {
        "event_id": "0123456789abcdef0123456789abcdef",
        "timestamp": "2026-12-13T07:20:31.354038Z",
        "contexts": {"trace": {"trace_id": "12345678901234567890123456789012", "span_id": "1234567890123456"}},
        "exception": {"values": [{"type": "ValidationError", "value": _validation_text(PLANTED_EMAIL)}]},
        "message": f"write to {PLANTED_EMAIL}",
        "breadcrumbs": {"values": [{"message": "call 0812-3456-7890", "data": {PLANTED_EMAIL: 3201234567890123}}]},
        "extra": {"count": 3, "flag": True},
    }

    scrubbed = scrub_event(copy.deepcopy(event), scrub)

    assert scrubbed["event_id"] == event["event_id"] and scrubbed["timestamp"] == event["timestamp"]
    assert scrubbed["contexts"] == event["contexts"]
    assert scrubbed["message"] == "write to [EMAIL]"
    assert scrubbed["breadcrumbs"]["values"][0] == {"message": "call [PHONE]", "data": {"[EMAIL]": "[NIK]"}}
    assert scrubbed["extra"] == {"count": 3, "flag": True}
    assert "input_value=***" in scrubbed["exception"]["values"][0]["value"]


@pytest.mark.parametrize("send_default_pii", [False, True], ids=["default", "personal-data-allowed"])
def test_the_hooks_scrub_after_the_hosts_own_unless_personal_data_may_be_sent(send_default_pii):
    seen = []

    def host_hook(event, hint):
        seen.append(hint)
        event["extra"] = {"note": PLANTED_EMAIL}
        return event

    options = sentry_init_options(SentryConfig(send_default_pii=send_default_pii, before_send=host_hook))
    event = options["before_send"]({"message": "m", "request": {"method": "GET", "data": "x"}}, {"h": 1})
    span = options.get("before_send_span", lambda span, hint: span)(
        {"name": f"for {PLANTED_EMAIL}", "span_id": "1234567890123456", "attributes": {"a": PLANTED_EMAIL}}, {}
    )

    assert seen == [{"h": 1}]
    assert (PLANTED_EMAIL in json.dumps([event, span])) is send_default_pii
    if not send_default_pii:
        assert event == {"message": "m", "request": {"method": "GET"}, "extra": {"note": "[EMAIL]"}}
        assert span == {"name": "for [EMAIL]", "span_id": "1234567890123456", "attributes": {"a": "[EMAIL]"}}


def test_a_span_whose_scrubbing_fails_is_sent_without_its_texts():
    # The SDK would send the span as recorded when its hook raises.
    def failing_masker(text: str) -> str:
        raise RecursionError("masker failed")

    options = sentry_init_options(SentryConfig(text_masker=failing_masker))
    span = {"name": f"for {PLANTED_EMAIL}", "span_id": "1234567890123456", "attributes": {"a": PLANTED_EMAIL}}

    assert options["before_send_span"](span, {}) == {"name": "***", "span_id": "1234567890123456", "attributes": {}}


def test_a_host_hook_that_drops_the_event_drops_it():
    options = sentry_init_options(SentryConfig(before_send=lambda event, hint: None))
    assert options["before_send"]({"message": "m"}, {}) is None


def test_spans_encode_with_their_texts_scrubbed(memory_tracing):
    provider, exporter = memory_tracing
    tracer = provider.get_tracer("tests.scope")
    with pytest.raises(ValidationError):
        with tracer.start_as_current_span(f"lookup {PLANTED_EMAIL}", attributes={"who": PLANTED_EMAIL, "n": 3}):
            _Refused(floor=PLANTED_EMAIL)

    [record] = encode_spans(exporter.get_finished_spans(), text_scrubber(mask_pii))["resourceSpans"][0][
        "scopeSpans"
    ][0]["spans"]

    assert PLANTED_EMAIL not in json.dumps(record)
    assert record["name"] == "lookup [EMAIL]"
    assert {a["key"]: a["value"] for a in record["attributes"]} == {"who": {"stringValue": "[EMAIL]"}, "n": {"intValue": "3"}}
    [exception] = record["events"]
    message = {a["key"]: a["value"] for a in exception["attributes"]}["exception.message"]["stringValue"]
    assert "int_parsing, input_value=***" in message
    assert "int_parsing, input_value=***" in record["status"]["message"]


def test_a_span_whose_masker_fails_is_encoded_without_its_texts_and_the_batch_still_goes(memory_tracing):
    provider, exporter = memory_tracing
    tracer = provider.get_tracer("tests.scope")
    with tracer.start_as_current_span(f"odd {PLANTED_EMAIL}", attributes={"note": "a\u2028b", "n": 3}) as span:
        span.set_status(trace.Status(StatusCode.ERROR, f"refused {PLANTED_EMAIL}"))
    with tracer.start_as_current_span(f"plain {PLANTED_EMAIL}"):
        pass

    spans = encode_spans(exporter.get_finished_spans(), text_scrubber(_fails_on_a_line_separator))["resourceSpans"][0][
        "scopeSpans"
    ][0]["spans"]

    assert PLANTED_EMAIL not in json.dumps(spans)
    assert [(record["name"], record["status"].get("message")) for record in spans] == [("***", "***"), ("plain [EMAIL]", None)]
    assert spans[0]["attributes"] == [{"key": key, "value": {"stringValue": "***"}} for key in ("note", "n")]


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        # The identifiers the SDKs make keep their form, whatever digits they hold.
        ({"event_id": "0123456789abcdef0123456789abcdef"}, {"event_id": "0123456789abcdef0123456789abcdef"}),
        ({"span_id": "3201234567890123"}, {"span_id": "3201234567890123"}),
        ({"trace.id": "12345678901234567890123456789012"}, {"trace.id": "12345678901234567890123456789012"}),
        ({"id": "123e4567-e89b-12d3-a456-426614174000"}, {"id": "123e4567-e89b-12d3-a456-426614174000"}),
        ({"timestamp": "2026-12-13T07:20:31Z"}, {"timestamp": "2026-12-13T07:20:31Z"}),
        # Any other identifier is a text like any other: the datum inside it is masked, the rest kept.
        ({"user_id": PLANTED_EMAIL}, {"user_id": "[EMAIL]"}),
        ({"session_id": f"s42/{PLANTED_EMAIL}"}, {"session_id": "s42/[EMAIL]"}),
        ({"tags": {"user_id": "user-42"}}, {"tags": {"user_id": "user-42"}}),
        ({"id": 140737354053440}, {"id": 140737354053440}),
        # Sixteen digits under a host's identifier are an identity number, not an id an SDK made.
        ({"tags": {"user_id": "3271046504930002"}}, {"tags": {"user_id": "[NIK]"}}),
        ({"user": {"id": "3271046504930002"}, "session_id": "3271046504930002"}, {"user": {"id": "[NIK]"}, "session_id": "[NIK]"}),
    ],
)
def test_identifiers_keep_their_form_and_lose_their_personal_data(value, expected):
    assert scrub_value(value, text_scrubber(mask_pii)) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ({"extra": {PLANTED_EMAIL: 1, "ani.w@example.co.id": 2}}, {"extra": {"[EMAIL]": 1, "[EMAIL]#2": 2}}),
        ({"contexts": {"3201234567890123": "a", "3201234567890124": "b"}}, {"contexts": {"[NIK]": "a", "[NIK]#2": "b"}}),
        # A key already written as the text keeps it.
        ({"tags": {PLANTED_EMAIL: 1, "[EMAIL]": 2}}, {"tags": {"[EMAIL]#2": 1, "[EMAIL]": 2}}),
    ],
    ids=["e-mails", "identity-numbers", "a-key-written-as-the-text"],
)
def test_keys_scrubbed_to_one_text_keep_every_entry(value, expected):
    scrubbed = scrub_value(value, text_scrubber(mask_pii))
    assert [list(inner.items()) for inner in scrubbed.values()] == [list(inner.items()) for inner in expected.values()]


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        # A command line: the value after an option naming a credential is hidden, as a log line shows it.
        (["serve", "--api-key", SECRET, "--port", "8080"], ["serve", "--api-key", "***", "--port", "8080"]),
        (("serve", "--token", 12345678, PLANTED_EMAIL), ["serve", "--token", "***", "[EMAIL]"]),
        ({"extra": {"sys.argv": ["app.py", "--client-secret", SECRET]}}, {"extra": {"sys.argv": ["app.py", "--client-secret", "***"]}}),
        # A pair (a header held as a list), alone and in a list of pairs.
        ({"data": {"headers": [["x-api-key", SECRET], ["accept", "text/plain"]]}},
         {"data": {"headers": [["x-api-key", "***"], ["accept", "text/plain"]]}}),
        # Readable controls: an option with nothing after it, a list naming no credential, an option's own value.
        (["mail", PLANTED_EMAIL, "--password"], ["mail", "[EMAIL]", "--password"]),
        (["--port", "8080", SECRET], ["--port", "8080", SECRET]),
        # An option holding its value is the masker's: the text rule hides it.
        (["--api-key=" + SECRET, "--verbose"], ["--api-key=***", "--verbose"]),
        # A text after a credential's name (Sentry's params of "%s: %s", a header as a list): hidden whole.
        ({"logentry": {"params": ["password", f"token: {SECRET} was refused"]}},
         {"logentry": {"params": ["password", "***"]}}),
        (("Authorization", f"Bearer: {SECRET} for {PLANTED_EMAIL}"), ["Authorization", "***"]),
        # After "tokens" or "--tokens" as the text 'tokens=<text>' is: its texts hidden, its counts kept.
        ({"logentry": {"params": ["tokens", f'{{"access": "{SECRET}", "n": 4}}']}},
         {"logentry": {"params": ["tokens", '{"access": "***", "n": 4}']}}),
        (["serve", "--tokens", f"['{SECRET}', 464]"], ["serve", "--tokens", "['***', 464]"]),
        # A YAML mapping written there (yaml.dump's) as the block under "tokens" is.
        ({"logentry": {"params": ["tokens", f"access: {SECRET}\ninput: 4641\n"]}},
         {"logentry": {"params": ["tokens", "access: ***\ninput: 4641\n"]}}),
        # And under the key "tokens" in an event's fields (a log's typed attribute too): the one rule of that text.
        ({"extra": {"tokens": f"access: {SECRET}\ninput: 4641\n"}, "tags": {"tokens": f"- {SECRET}\n- 464\n"},
          "contexts": {"c": {"tokens": f"access: {SECRET}"}}, "breadcrumbs": [{"data": {"tokens": f"access: {SECRET}\n"}}],
          "attributes": {"tokens": {"value": f"access: {SECRET}\ninput: 4641\n", "type": "string"}}},
         {"extra": {"tokens": "access: ***\ninput: 4641\n"}, "tags": {"tokens": "- ***\n- 464\n"},
          "contexts": {"c": {"tokens": "access: ***"}}, "breadcrumbs": [{"data": {"tokens": "access: ***\n"}}],
          "attributes": {"tokens": {"value": "access: ***\ninput: 4641\n", "type": "string"}}}),
        ({"extra": {"tokens": "said hello\nand left\n", "usage": {"tokens": "input: 4641\n"}}},
         {"extra": {"tokens": "said hello\nand left\n", "usage": {"tokens": "input: 4641\n"}}}),
        # Its other styles (yaml.dump's flow style, explicit start): its plain words hidden.
        ({"extra": {"tokens": f"{{access: {SECRET}, input: 4641}}\n"}, "tags": {"tokens": f"[{SECRET}, 464]\n"},
          "contexts": {"c": {"tokens": f"---\naccess: {SECRET}\n"}}},
         {"extra": {"tokens": "{access: ***, input: 4641}\n"}, "tags": {"tokens": "[***, 464]\n"},
          "contexts": {"c": {"tokens": "---\naccess: ***\n"}}}),
        # Written right after "--tokens=" in those styles: the same.
        ({"extra": {"argv": ["run", f"--tokens=- {SECRET}\n- 464\n", f"--tokens=---\naccess: {SECRET}\n"]}},
         {"extra": {"argv": ["run", "--tokens=- ***\n- 464\n", "--tokens=---\naccess: ***\n"]}}),
    ],
    ids=["command-line", "tuple-with-number", "argv-extra", "pairs", "option-last", "no-credential-name", "option-with-value",
         "params-after-a-name", "pair-text-alone-masked", "params-after-tokens", "option-tokens", "params-after-tokens-yaml",
         "event-fields-tokens-yaml", "event-fields-tokens-text-and-counts",
         "event-fields-tokens-yaml-flow", "event-fields-tokens-yaml-after-option"],
)
def test_a_list_hides_a_credential_for_its_place_as_the_record_walk_does(value, expected, monkeypatch):
    # tavo_core used alone: its own walk, whatever walk the package may have handed this process.
    monkeypatch.setattr(regex_pii_logger_handler, "_walk", masked_value)
    assert scrub_value(value, text_scrubber(mask_pii_and_secrets)) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        # Credentials held in a mapping under a credential's name: hidden whole, as a log line shows them.
        ({"api_keys": {"openai": SECRET, "serper": SECRET}, "region": "eu"}, {"api_keys": "***", "region": "eu"}),
        ({"contexts": {"app": {"secrets": {"db": SECRET}}}}, {"contexts": {"app": {"secrets": "***"}}}),
        ({"password": {"value": SECRET}}, {"password": "***"}),
        ({"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "value": SECRET}}, {"api_key": "***"}),
        ({"data": [{"token": {"current": SECRET, "previous": SECRET}}]}, {"data": [{"token": "***"}]}),
        # A text under a credential's name: hidden whole, blanks and punctuation included.
        ({"extra": {"password": f"correct horse {SECRET}", "secret": f"it's {SECRET}", "api_key": f"P, {SECRET}",
                    "token": f"P&{SECRET}=1"}},
         {"extra": {"password": "***", "secret": "***", "api_key": "***", "token": "***"}}),
        # A security scheme's descriptor is walked by its own keys: readable, its personal data masked.
        ({"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "description": f"ask {PLANTED_EMAIL}"}},
         {"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "description": "ask [EMAIL]"}}),
        # A schema describing the credential: shown, its literals hidden, its items' schema's too.
        ({"password": {"type": "string", "description": "Login", "examples": [SECRET], "default": SECRET}},
         {"password": {"type": "string", "description": "Login", "examples": "***", "default": "***"}}),
        ({"api_keys": {"type": "array", "items": {"type": "string", "enum": [SECRET]}}},
         {"api_keys": {"type": "array", "items": {"type": "string", "enum": "***"}}}),
        # A session's record is read by its own names.
        ({"session": {"session_id": f"s42/{PLANTED_EMAIL}", "token": SECRET}},
         {"session": {"session_id": "s42/[EMAIL]", "token": "***"}}),
    ],
    ids=["by-provider", "nested-in-a-context", "value-record", "scheme-with-value", "in-a-list", "texts-whole", "scheme-descriptor",
         "schema", "items-schema", "session-record"],
)
def test_a_mapping_under_a_credentials_name_is_shown_as_the_record_walk_shows_it(value, expected, monkeypatch):
    monkeypatch.setattr(regex_pii_logger_handler, "_walk", masked_value)
    assert scrub_value(value, text_scrubber(mask_pii_and_secrets)) == expected


def test_a_hosts_integrations_stay_on_through_two_set_ups(global_telemetry_restored):
    from sentry_sdk.integrations.logging import LoggingIntegration

    hosts = LoggingIntegration(event_level=logging.ERROR)
    sentry_sdk.init(integrations=[hosts])
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))

    # The SDK's logging integration acts only while the current client holds it.
    assert sentry_sdk.get_client().get_integration(LoggingIntegration) is hosts


def _hides_users(text: str) -> str:
    # A value masker that also hides a word it knows from elsewhere (another call's argument).
    return mask_pii(re.sub(r"\busers\b", "***", text))


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        # Names keep the word; values next to them lose it; personal data is masked in both.
        (
            {"transaction": "GET /users/{id}", "message": "listed users"},
            {"transaction": "GET /users/{id}", "message": "listed ***"},
        ),
        ({"users": "users"}, {"users": "***"}),
        ({"exception": {"values": [{"type": "ShopError", "module": "shop.users", "value": "no users"}]}},
         {"exception": {"values": [{"type": "ShopError", "module": "shop.users", "value": "no ***"}]}}),
        ({"logger.name": "shop.users", "http.route": "/users/{id}", "url.full": "http://h/users/1"},
         {"logger.name": "shop.users", "http.route": "/users/{id}", "url.full": "http://h/***/1"}),
        ({"sentry.segment.name": {"value": "GET /users/{id}", "type": "string"}},
         {"sentry.segment.name": {"value": "GET /users/{id}", "type": "string"}}),
        ({"logger": f"users/{PLANTED_EMAIL}"}, {"logger": "users/[EMAIL]"}),
        # A person's name is a value.
        ({"user.name": "users"}, {"user.name": "***"}),
    ],
    ids=["transaction", "key", "exception", "attributes", "typed", "name-with-email", "person"],
)
def test_names_are_scrubbed_by_the_name_masker_and_values_by_the_value_masker(value, expected):
    assert scrub_value(value, text_scrubber(_hides_users, mask_pii)) == expected


def test_a_hosts_own_hooks_run_after_the_scrubbing_and_survive_a_second_set_up(global_telemetry_restored):
    seen: dict[str, list] = {"before_send": [], "before_breadcrumb": []}

    def host_before_send(event, hint):
        seen["before_send"].append(copy.deepcopy(event))
        return {**event, "tags": {"host": "yes"}}

    def host_before_breadcrumb(crumb, hint):
        seen["before_breadcrumb"].append(dict(crumb))
        return crumb

    sentry_sdk.init(before_send=host_before_send, before_breadcrumb=host_before_breadcrumb)
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))  # again: the host's hooks run once each

    options = sentry_sdk.get_client().options
    event = options["before_send"]({"message": f"write to {PLANTED_EMAIL}"}, {})
    crumb = options["before_breadcrumb"]({"message": f"call {PLANTED_EMAIL}"}, {})

    # (The SDK's own breadcrumbs, such as its release lookup, go through the same hooks.)
    assert seen["before_send"] == [{"message": "write to [EMAIL]"}]
    assert seen["before_breadcrumb"][-1:] == [{"message": "call [EMAIL]"}]
    assert event == {"message": "write to [EMAIL]", "tags": {"host": "yes"}}
    assert crumb == {"message": "call [EMAIL]"}


@pytest.mark.parametrize(
    ("hook", "item", "expected"),
    [
        # Ours scrubs first, then the host's sees the scrubbed span.
        ("before_send_span", {"name": f"for {PLANTED_EMAIL}", "attributes": {}}, {"name": "for [EMAIL]", "attributes": {}, "host": 1}),
        # Hooks of ours there are none: the host's runs as it did.
        ("before_send_log", {"body": "a log"}, {"body": "a log", "host": 1}),
        ("before_send_metric", {"name": "a.metric"}, {"name": "a.metric", "host": 1}),
        ("before_send_check_in", {"monitor_slug": "nightly"}, {"monitor_slug": "nightly", "host": 1}),
    ],
)
def test_a_hosts_other_hooks_keep_running_after_two_set_ups(hook, item, expected, global_telemetry_restored):
    seen = []

    def hosts(given, hint):
        seen.append(copy.deepcopy(given))
        return {**given, "host": 1}

    sentry_sdk.init(**{hook: hosts})
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))

    assert sentry_sdk.get_client().options[hook](copy.deepcopy(item), {}) == expected
    assert seen == [{key: value for key, value in expected.items() if key != "host"}]


def _host_hook_fails(given, hint):
    raise KeyError("sentry.op")  # the host's hook expects something this item lacks


@pytest.mark.parametrize(
    ("hook", "host", "item", "expected"),
    [
        ("before_send", _host_hook_fails, {"message": f"write to {PLANTED_EMAIL}"}, {"message": "write to [EMAIL]"}),
        ("before_breadcrumb", _host_hook_fails, {"message": f"call {PLANTED_EMAIL}"}, {"message": "call [EMAIL]"}),
        ("before_send_log", _host_hook_fails, {"body": f"to {PLANTED_EMAIL}"}, {"body": "to [EMAIL]"}),
        (
            "before_send_span", _host_hook_fails,
            {"name": f"GET /u/{PLANTED_EMAIL}", "attributes": {"user.email": PLANTED_EMAIL}},
            {"name": "GET /u/[EMAIL]", "attributes": {"user.email": "[EMAIL]"}},
        ),
        # A span cannot be dropped: given None, the SDK would send the span as recorded.
        (
            "before_send_span", lambda given, hint: None,
            {"name": f"for {PLANTED_EMAIL}", "attributes": {}}, {"name": "for [EMAIL]", "attributes": {}},
        ),
    ],
    ids=["event", "breadcrumb", "log", "span", "span-dropped"],
)
def test_a_failing_host_hook_sends_what_the_scrubbing_kept(hook, host, item, expected, global_telemetry_restored):
    # The SDK drops an item whose hook raises, or sends a span as recorded: the host's failure must do neither.
    sentry_sdk.init(**{hook: host})
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig()))

    assert sentry_sdk.get_client().options[hook](copy.deepcopy(item), {}) == expected


def test_a_span_records_its_error_scrubbed_with_what_the_error_knows(memory_tracing):
    provider, exporter = memory_tracing
    error = KeyError(f"Ada Quist, {PLANTED_EMAIL}")
    scrub_span_errors_with(lambda text, failed: mask_pii(text.replace("Ada Quist", "***") if failed is error else text))
    try:
        with provider.get_tracer("tests.scope").start_as_current_span("lookup", record_exception=False) as span:
            record_error(span, error)
    finally:
        scrub_span_errors_with(None)

    [finished] = exporter.get_finished_spans()
    [event] = finished.events
    texts = [finished.status.description, *map(str, event.attributes.values())]
    assert finished.status.description == "KeyError: '***, [EMAIL]'"
    assert not [text for text in texts if "Ada Quist" in text or PLANTED_EMAIL in text]


@pytest.fixture
def ending_scrubbed(memory_tracing):
    """`memory_tracing` whose spans are scrubbed as they end with the scrubbers of a `SentryConfig` (given later)."""
    provider, exporter = memory_tracing
    provider.add_span_processor(ErrorTextsScrubber())

    def scrub_with(config: SentryConfig):
        scrub_span_errors_with(error_text_scrubber(config), span_text_scrubber(config))
        return provider.get_tracer("tests.scope"), exporter

    yield scrub_with
    scrub_span_errors_with(None)


def _masks_the_errors_first_argument(text, error):
    # A host's masker written to the documented contract: always given the error.
    return text.replace(str(error.args[0]), "***")


def _fails_on_a_line_separator(text):
    if "\u2028" in text:
        raise UnicodeError("cannot read a line separator")
    return mask_pii(text)


def _fails(text, *error):
    raise RuntimeError("masker failed")


def _library_status(tracer):
    with tracer.start_as_current_span(f"lib.op {PLANTED_EMAIL}") as span:
        span.set_status(trace.Status(StatusCode.ERROR, f"upstream refused {PLANTED_EMAIL}"))


def _library_exception(tracer):
    with tracer.start_as_current_span("lib.op"):
        raise ValueError(f"bad input {PLANTED_EMAIL}")


def _odd_attribute(tracer):
    with tracer.start_as_current_span(f"lib.op {PLANTED_EMAIL}", attributes={"note": "a\u2028b", "who": PLANTED_EMAIL}):
        pass


def _recorded_error(tracer):
    with tracer.start_as_current_span("tool", record_exception=False, set_status_on_exception=False) as span:
        record_error(span, KeyError(f"Ada Quist, {PLANTED_EMAIL}"))


@pytest.mark.parametrize(
    ("config", "run", "raised", "name", "status"),
    [
        # Spans a library ends with an error of its own: the host's error masker is not called without the error.
        (SentryConfig(error_text_masker=_masks_the_errors_first_argument), _library_status, None, "lib.op [EMAIL]",
         "upstream refused [EMAIL]"),
        (SentryConfig(error_text_masker=_masks_the_errors_first_argument), _library_exception, ValueError, "lib.op",
         "ValueError: bad input [EMAIL]"),
        # A masker that fails: the span ends as usual, without its texts, and the caller's own error is kept.
        (SentryConfig(text_masker=_fails_on_a_line_separator), _odd_attribute, None, "***", None),
        (SentryConfig(text_masker=_fails), _library_exception, ValueError, "***", "***"),
        (SentryConfig(name_masker=_fails), _library_status, None, "***", "***"),
        (SentryConfig(span_error_text_masker=_fails), _library_status, None, "***", "***"),
        (SentryConfig(error_text_masker=_fails), _recorded_error, None, "tool", "***"),
    ],
    ids=["old-contract-status", "old-contract-exception", "fails-on-one-text", "fails-on-all", "name-masker-fails",
         "span-error-masker-fails", "error-masker-fails"],
)
def test_a_span_ends_as_usual_whatever_its_maskers_do(ending_scrubbed, config, run, raised, name, status):
    tracer, exporter = ending_scrubbed(config)
    if raised is None:
        run(tracer)
    else:
        with pytest.raises(raised, match="bad input"):
            run(tracer)

    [finished] = exporter.get_finished_spans()
    texts = json.dumps([finished.name, finished.status.description, dict(finished.attributes or {}),
                        [dict(event.attributes or {}) for event in finished.events]])
    assert (finished.name, finished.status.description) == (name, status)
    assert PLANTED_EMAIL not in texts and "Ada Quist" not in texts
    assert trace.get_current_span() is trace.INVALID_SPAN


def _error_without_args():
    try:
        raise ValueError()
    except ValueError as error:
        return error


_ODD_TEXT = f"order {PLANTED_EMAIL} failed \u2028 twice"
_FRAMES = {"frames": [{"function": "place_order", "lineno": 13, "vars": {"who": PLANTED_EMAIL}}]}
_ERROR_EVENT = {"event_id": "0123456789abcdef0123456789abcdef", "level": "error", "transaction": "/orders",
                "exception": {"values": [{"type": "ValueError", "value": _ODD_TEXT, "stacktrace": _FRAMES}]}}
# Kept when the scrubbing fails: the route, the error's type and where it was raised; its text is left out.
_KEPT_ERROR = ("/orders", [{"type": "ValueError", "value": "***",
                            "stacktrace": {"frames": [{"function": "place_order", "lineno": 13}]}}])


def _errors_of(item):
    return item["transaction"], item["exception"]["values"]


@pytest.mark.parametrize(
    ("config", "hook", "item", "hint", "kept", "expected"),
    [
        (SentryConfig(text_masker=_fails_on_a_line_separator), "before_send", _ERROR_EVENT, {}, _errors_of,
         _KEPT_ERROR),
        (SentryConfig(error_text_masker=_masks_the_errors_first_argument), "before_send", _ERROR_EVENT,
         {"exc_info": (ValueError, _error_without_args(), None)}, _errors_of, _KEPT_ERROR),
        (SentryConfig(text_masker=_fails_on_a_line_separator), "before_send",
         {"event_id": "0123456789abcdef0123456789abcdef", "message": _ODD_TEXT, "level": "info"}, {},
         lambda item: (item["message"], item["level"]), ("***", "info")),
        (SentryConfig(text_masker=_fails_on_a_line_separator), "before_send_log",
         {"body": _ODD_TEXT, "severity_text": "info", "attributes": {"who": PLANTED_EMAIL}}, {},
         lambda item: (item["body"], item["severity_text"], item["attributes"]), ("***", "info", {})),
        (SentryConfig(text_masker=_fails_on_a_line_separator), "before_breadcrumb",
         {"type": "default", "category": "step", "message": _ODD_TEXT, "data": {"who": PLANTED_EMAIL}}, {},
         lambda item: item, {"type": "default", "category": "step", "message": "***"}),
        (SentryConfig(text_masker=_fails), "before_breadcrumb",
         {"type": "default", "category": "step", "message": _ODD_TEXT}, {},
         lambda item: item, {"type": "default", "category": "***", "message": "***"}),
    ],
    ids=["event-text-masker-fails", "event-error-masker-fails-without-args", "message-text-masker-fails",
         "log-text-masker-fails", "breadcrumb-text-masker-fails", "breadcrumb-masker-fails-on-all"],
)
def test_an_item_whose_scrubbing_fails_is_sent_without_its_texts(config, hook, item, hint, kept, expected):
    # The SDK drops an event, a log or a breadcrumb when its hook raises.
    sent = sentry_init_options(config)[hook](copy.deepcopy(item), hint)

    assert sent is not None and kept(sent) == expected
    assert PLANTED_EMAIL not in json.dumps(sent) and "\u2028" not in json.dumps(sent)


_LONG_TEXT = f"{PLANTED_EMAIL} " + "remote said: ab12 cd34, " * 50_000
_SPAN_ID = "1234567890123456"


@pytest.mark.parametrize("sent", [
    lambda options, config: options["before_send"]({"message": _LONG_TEXT}, {})["message"],
    lambda options, config: options["before_send"](
        {"exception": {"values": [{"type": "ValueError", "value": _LONG_TEXT}]}},
        {"exc_info": (ValueError, ValueError(), None)},
    )["exception"]["values"][0]["value"],
    lambda options, config: options["before_send_span"](
        {"name": "s", "span_id": _SPAN_ID, "attributes": {"a": _LONG_TEXT}}, {})["attributes"]["a"],
    lambda options, config: options["before_send_span"]({"name": _LONG_TEXT, "span_id": _SPAN_ID}, {})["name"],
    lambda options, config: options["before_send_log"]({"body": _LONG_TEXT, "attributes": {}}, {})["body"],
    lambda options, config: options["before_breadcrumb"]({"message": _LONG_TEXT}, {})["message"],
    lambda options, config: error_text_scrubber(config)(_LONG_TEXT, ValueError()),
    lambda options, config: span_text_scrubber(config).for_errors()(_LONG_TEXT),
], ids=["event message", "event error", "span attribute", "span name", "log body", "breadcrumb", "span's error",
        "span's error recorded elsewhere"])
def test_a_long_text_is_cut_and_its_maskers_read_a_bounded_part(sent):
    # Each masker's pass over a text of megabytes would hold the loop that recorded it; the event would carry it all.
    read: list[int] = []

    def masker(text: str, *error: BaseException) -> str:
        read.append(len(text))
        return mask_pii(text)

    config = SentryConfig(
        text_masker=masker, name_masker=masker, error_text_masker=masker, span_error_text_masker=masker
    )
    text = sent(sentry_init_options(config), config)

    assert read and max(read) <= MOST_TEXT_LENGTH + MASKED_PAST
    assert len(text) <= MOST_TEXT_LENGTH and text.startswith("[EMAIL] remote said") and text.endswith(CUT_MARK)
    # Cut where a blank stands, not inside a word.
    assert _LONG_TEXT.replace(PLANTED_EMAIL, "[EMAIL]").startswith(text.removesuffix(CUT_MARK) + " ")


def _longest_text(item: object) -> str:
    if isinstance(item, dict):
        item = list(item.values())
    if isinstance(item, list):
        return max(map(_longest_text, item), key=len, default="")
    return item if isinstance(item, str) else ""


def _sent_through_sdk(capture):
    def sent(request, text: str) -> str:
        request.getfixturevalue("global_telemetry_restored")
        dsn, received = request.getfixturevalue("fake_sentry")
        # Traces none of the stand-in's requests: only the captured events are sent.
        init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn=dsn, traces_sampler=lambda context: 0.0)))
        capture(text)
        sentry_sdk.flush(timeout=10)
        return _longest_text(received.events()[-1])

    return sent


def _raised_and_captured(text: str) -> None:
    try:
        raise RuntimeError(text)
    except RuntimeError as error:
        sentry_sdk.capture_exception(error)


def _hooked(hook: str, item, taken):
    def sent(request, text: str) -> str:
        return taken(sentry_init_options(SentryConfig())[hook](item(text), {}))

    return sent


# Data the maskers hide whole; each filler's piece, and what stands before a datum in it.
_STRADDLING = ["alice.smith@example.com", "sk-proj-Zq7G2vK9Lm4Np8Rt1Xw5Yb3Cd6Ef0Gh2Jk", "4111111111111111"]
_FILLERS = {"words": ("word ", " "), "compact JSON": ('{"k":"v"},', '"user":"')}


@pytest.mark.parametrize("filler", _FILLERS.values(), ids=_FILLERS.keys())
@pytest.mark.parametrize("sent", [
    _sent_through_sdk(_raised_and_captured),
    _sent_through_sdk(sentry_sdk.capture_message),
    _hooked("before_send_log", lambda text: {"body": text, "attributes": {}}, lambda log: log["body"]),
    _hooked("before_send_span", lambda text: {"name": "s", "span_id": _SPAN_ID, "attributes": {"a": text}},
            lambda span: span["attributes"]["a"]),
], ids=["captured error", "captured message", "log body", "span attribute"])
def test_a_datum_across_the_bound_is_masked_whole_before_the_cut(request, sent, filler):
    # Across where the text is cut (with the mark, without it) and where its masking stops reading.
    at_bound = [MOST_TEXT_LENGTH - len(CUT_MARK), MOST_TEXT_LENGTH, MOST_TEXT_LENGTH + MASKED_PAST]
    piece, separator = filler
    for bound in at_bound:
        for datum in _STRADDLING:
            start = bound - 5
            before = (piece * (start // len(piece)))[: start - len(separator)] + separator
            text = sent(request, before + datum + '"' + piece * 1_000)

            assert len(text) <= MOST_TEXT_LENGTH and text.endswith(CUT_MARK), (bound, datum)
            assert datum[:6] not in text and len(text) > MOST_TEXT_LENGTH - 2 * MASKED_PAST, (bound, datum)


# --- the trace's sampling context (envelope "trace" header, outgoing `baggage`) --------------------------

URL_PASSWORD = "Pw0rdInUrl77"
ROOT_SPAN_NAME = f"sync http://alice:{URL_PASSWORD}@db.example/x for {PLANTED_EMAIL}"


def _fails_on_urls(text: str) -> str:
    if "http://" in text:
        raise ValueError("cannot mask")
    return text


def _always_fails(text: str) -> str:
    raise RuntimeError("masker down")


def test_a_sampling_context_whose_masker_fails_keeps_only_the_sdks_own_items_that_show_nothing(monkeypatch):
    monkeypatch.setattr(regex_pii_logger_handler, "_walk", masked_value)
    context = {
        "trace_id": INCOMING_TRACE_ID, "public_key": DSN_KEY, "sample_rate": "0.25", "sampled": "true",
        "release": "shop@1.4.2", "environment": f"staging-{PLANTED_EMAIL}", "transaction": "GET /orders",
        "user_segment": "gold",
    }

    scrubbed = scrub_sampling_context(context, text_scrubber(mask_pii, _always_fails))

    assert scrubbed == {
        "trace_id": INCOMING_TRACE_ID, "public_key": DSN_KEY, "sample_rate": "0.25", "sampled": "true", "release": "shop@1.4.2"
    }


@pytest.mark.parametrize(
    ("settings", "transaction"),
    [
        ({}, "sync http://***@db.example/x for [EMAIL]"),
        ({"name_masker": lambda text: text.replace(URL_PASSWORD, "<hidden>")},
         ROOT_SPAN_NAME.replace(URL_PASSWORD, "<hidden>")),
        # The host's masker fails on the name: the context goes without it.
        ({"name_masker": _fails_on_urls}, None),
        # The host's masker fails on every item: the SDK's own ids and figures still go.
        ({"name_masker": _always_fails}, None),
        ({"send_default_pii": True}, ROOT_SPAN_NAME),
    ],
    ids=["default", "host-name-masker", "failing-masker", "masker-failing-on-all", "personal-data-allowed"],
)
# The root span is ours, or a peer's whose trace a request carries on, as the peer's `baggage` names it.
@pytest.mark.parametrize("continued", [False, True], ids=["own-root", "peer-root"])
def test_the_trace_header_and_outgoing_baggage_name_the_root_span_as_it_is_sent(
    settings, transaction, continued, global_telemetry_restored, fake_sentry
):
    import httpx
    from urllib.parse import quote, unquote

    dsn, received = fake_sentry
    # The stand-in's own requests are not traced (each would send a span per envelope).
    sampler = lambda context: 0.0 if "asgi_scope" in context else 1.0  # noqa: E731
    init_telemetry(TelemetryConfig(sentry_config=SentryConfig(dsn=dsn, traces_sampler=sampler, **settings)))
    outgoing: list[httpx.Request] = []

    def answer(request: httpx.Request) -> httpx.Response:
        outgoing.append(request)
        return httpx.Response(204)

    # A trace of its own, as a host's request has: not one an earlier test's scope carried on.
    with sentry_sdk.isolation_scope(), sentry_sdk.new_scope() as scope:
        scope.set_new_propagation_context()
        if continued:
            trace_id = uuid.uuid4().hex
            sentry_sdk.continue_trace({
                "sentry-trace": f"{trace_id}-0123456789abcdef-1",
                "baggage": f"sentry-trace_id={trace_id},sentry-sampled=true,sentry-sample_rand=0.5,"
                f"sentry-transaction={quote(ROOT_SPAN_NAME)}",
            })
        with sentry_sdk.traces.start_span(name="handle" if continued else ROOT_SPAN_NAME):
            sentry_sdk.capture_message("inside")
            with httpx.Client(transport=httpx.MockTransport(answer)) as client:
                client.get("http://peer.invalid/x")
    sentry_sdk.flush(timeout=5)

    headers = [envelope.headers["trace"] for envelope in received.envelopes if "trace" in envelope.headers]
    kinds = {item.type for envelope in received.envelopes if "trace" in envelope.headers for item in envelope.items}
    # A message event that its failing masker sent bare (its transaction is the name) carries no sampling
    # context; under a peer's root, the context goes without the name (a masker failing on every text sends the
    # event bare there too).
    event_scrubbed = transaction or (continued and settings.get("name_masker") is not _always_fails)
    assert kinds == ({"event", "span"} if event_scrubbed else {"span"})
    assert [header.get("transaction") for header in headers] == [transaction] * len(headers)
    [request] = outgoing
    baggage = dict(item.split("=", 1) for item in request.headers["baggage"].split(","))
    assert (unquote(baggage["sentry-transaction"]) if "sentry-transaction" in baggage else None) == transaction
    # The trace stays readable: the SDK's ids and figures go in every header and the baggage, however names fare
    # (a peer's context holds those the peer sent).
    for items in [*headers, {key.removeprefix("sentry-"): value for key, value in baggage.items()}]:
        assert (items.get("sampled"), len(items.get("trace_id", ""))) == ("true", 32)
        assert items.get("public_key") == (None if continued else DSN_KEY)
    if "send_default_pii" not in settings:
        assert URL_PASSWORD not in b"".join(received.raw).decode() and URL_PASSWORD not in str(request.headers)
