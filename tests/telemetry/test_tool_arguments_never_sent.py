"""Telemetry never sends the values of a tool call's arguments, whatever shape a failure gives them.

A person's name and street address match no pattern of the masker; the tool's error quotes them (a
`KeyError` of the graph agent's tool, a `RuntimeError` that the multi-action executor lets reach the
route). The host's application and a Sentry stand-in run under uvicorn on 127.0.0.1; rows: tracing
through OpenTelemetry or through Sentry alone x the agent x whether the host set up Sentry itself first
(with hooks of its own). Every row also checks identifiers under `*_id` keys and a host's own span exporter.
"""

import contextvars
import json
from concurrent.futures import ThreadPoolExecutor
import uuid
import warnings
from typing import Any

import httpx
import pytest
import sentry_sdk
from fastapi import FastAPI
from langchain_core.messages import AIMessage
from langchain_core.tools import StructuredTool, tool
from opentelemetry import trace
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Status, StatusCode
from tavo_core.telemetry.opentelemetry.sentry_exporter import encode_spans
from tavo_core.telemetry.opentelemetry.span_errors import ErrorTextsScrubber, scrub_span_errors_with
from tavo_core.telemetry.sentry_options import span_text_scrubber
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import clear_scripts, register_script
from qorv_inference.schema import ToolCall

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.utils import tool_call_arguments
from qorv_agents.agent import LangGraphAgent
from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.utils.tool_call_arguments import (
    FAILED_CALLS_KEPT,
    RUNS_KEPT,
    TEXTS_KEPT_PER_CALL,
    argument_texts,
    stop_tracking_tool_call_arguments,
    track_tool_call_arguments,
    without_tool_call_arguments,
)
from tests.react_agent.conftest import ScriptedChatModel
from tests.telemetry.conftest import flush_telemetry

NAME = "Marguerite Villeneuve"
STREET = "17 Quai des Tanneurs"
EMAIL = "marguerite.v@example.com"
PLANTED = [NAME, "Villeneuve", STREET, EMAIL]

@tool
def find_resident(name: str, street: str) -> str:
    """Find a resident."""
    # A breadcrumb made during the call names the arguments too.
    sentry_sdk.add_breadcrumb(category="directory", message=f"looking up {name}")
    residents: dict[str, str] = {}
    return residents[f"{name}, {street}"]


@tool
def book_visit(name: str) -> str:
    """Book a visit."""
    raise RuntimeError(f"calendar refused the visit for {name!r}")


def _residents_model() -> ScriptedChatModel:
    call = {"name": "find_resident", "args": {"name": NAME, "street": STREET}, "id": "c1"}
    return ScriptedChatModel(
        replies=[
            AIMessage(content="", tool_calls=[call], response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content="Not found.", response_metadata={"finish_reason": "stop"}),
        ]
    )


async def _graph_agent() -> str:
    agent = LangGraphAgent(name="residents", instruction="Answer.", model=_residents_model(), tools=[find_resident])
    return str((await agent.arun("Find her."))["output"])


async def _prebuilt_agent() -> str:
    # LangGraph's own agent and tool node, which the package does not run: its tool node lets the failure through.
    from langgraph.prebuilt import create_react_agent

    with warnings.catch_warnings():
        # Deprecated in favour of LangChain's agent, still what many hosts run; the warning would be reported too.
        warnings.simplefilter("ignore")
        agent = create_react_agent(_residents_model(), [find_resident])
    result = await agent.ainvoke({"messages": [("user", "Find her.")]})
    return str(result["messages"][-1].content)


async def _multi_action_executor() -> str:
    register_script("visit", [ToolCall(name="book_visit", args={"name": NAME}), "Booked."])
    executor = AgentExecutor("Answer.", build_lm_invoker(model_id="scripted/visit"), [book_visit])
    return str((await executor.ainvoke({"input": "Book it."}))["output"])


def look_up_resident(name: str, street: str) -> str:
    """Find a resident."""
    residents: dict[str, str] = {}
    return residents[f"{name}, {street}"]


async def _adk_agent() -> str:
    from google.genai import types

    from qorv_agents.agent import GoogleADKAgent
    from tests.adk_agent.conftest import ScriptedAdkLlm

    model = "adk-agent-scripted-telemetry-residents"
    arguments = {"name": NAME, "street": STREET}
    ScriptedAdkLlm.turns[model] = [
        [types.Part(function_call=types.FunctionCall(name="look_up_resident", args=arguments))],
        [types.Part(text="Not found.")],
    ]
    try:
        agent = GoogleADKAgent("residents", "Answer.", model, tools=[look_up_resident])
        return str(await agent.arun("Find her."))
    finally:
        ScriptedAdkLlm.turns.pop(model, None)
        ScriptedAdkLlm.requests.pop(model, None)


# agent -> (how it runs, the failure's type and its text as an error event sends them, the route's status: the
# executor lets the failure through, the failure as the spans a host's exporter reads state it)
AGENTS = {
    # ADK's run ends with the tool's failure and the agent answers with it: no error event, only ADK's spans.
    "ADK agent": (_adk_agent, None, None, 200, "KeyError: '***, ***'"),
    "graph agent": (_graph_agent, "KeyError", "'***, ***'", 200, "KeyError: '***, ***'"),
    "LangGraph prebuilt agent": (_prebuilt_agent, "KeyError", "'***, ***'", 500, "KeyError: '***, ***'"),
    "multi-action executor": (
        _multi_action_executor, "RuntimeError", "calendar refused the visit for '***'", 500,
        "RuntimeError: calendar refused the visit for '***'",
    ),
}


def _tag_the_request(use_opentelemetry: bool) -> None:
    # Identifiers a host sets: an e-mail used as one is still personal data.
    sentry_sdk.set_tag("user_id", EMAIL)
    sentry_sdk.set_context("session", {"session_id": f"s42/{EMAIL}"})
    if use_opentelemetry:
        trace.get_current_span().set_attribute("user_id", EMAIL)
    else:
        span = sentry_sdk.get_current_span()
        if span is not None:
            span.set_attribute("user_id", EMAIL)


def _host_app(agent: str, use_opentelemetry: bool) -> FastAPI:
    app = FastAPI()
    telemetry.setup_telemetry(app)
    run = AGENTS[agent][0]

    @app.post("/ask")
    async def ask() -> dict:
        _tag_the_request(use_opentelemetry)
        return {"answer": await run()}

    return app


class HostHooks:
    """A host's own `before_send` and `before_breadcrumb`, given to its own `sentry_sdk.init`."""

    def __init__(self) -> None:
        self.events: list[dict[str, Any]] = []
        self.breadcrumbs: list[dict[str, Any]] = []

    def before_send(self, event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any]:
        self.events.append(event)
        event.setdefault("tags", {})["host_hook"] = "ran"
        return event

    def before_breadcrumb(self, crumb: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any]:
        self.breadcrumbs.append(crumb)
        return crumb


def _check_the_report(
    events: list[dict[str, Any]], agent: str, error_type: str, sent_text: str, hooks: "HostHooks | None"
) -> None:
    # One report per failure, saying what failed, with the arguments' values taken out.
    assert [value["type"] for event in events for value in event["exception"]["values"]] == [error_type]
    [event] = events
    assert event["exception"]["values"][0]["value"] == sent_text
    if agent in ("graph agent", "LangGraph prebuilt agent"):
        crumbs = [crumb for crumb in event["breadcrumbs"]["values"] if crumb.get("category") == "directory"]
        assert [crumb["message"] for crumb in crumbs] == ["looking up ***"]
    # Identifiers keep their form; the personal datum inside one is masked (the first name of the call's
    # argument is taken out of it first, as of every text while the call is known).
    assert event["tags"]["user_id"] == "***[EMAIL]"
    assert event["contexts"]["session"]["session_id"] == "s42/***[EMAIL]"
    trace_id = event["contexts"]["trace"]["trace_id"]
    assert len(trace_id) == 32 and int(trace_id, 16) >= 0
    if hooks is not None:
        # The host's hook ran after ours, once, on the scrubbed event; its change was sent.
        assert len(hooks.events) == 1 and event["tags"]["host_hook"] == "ran"
        assert hooks.breadcrumbs and not [p for p in PLANTED if p in json.dumps(hooks.events + hooks.breadcrumbs, default=str)]


def _error_texts(spans: Any) -> list[str]:
    """What spans say of their errors: statuses and exception events."""
    texts = []
    for span in spans:
        texts.append(span.status.description or "")
        texts.extend(json.dumps(dict(event.attributes or {})) for event in span.events)
    return texts


@pytest.mark.parametrize("host_init", [False, True], ids=["package-only", "host-sentry-init-first"])
@pytest.mark.parametrize("agent", list(AGENTS))
@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_no_argument_value_leaves_the_process(
    use_opentelemetry, agent, host_init, telemetry_to_stand_in, serve_on_loopback
):
    received = telemetry_to_stand_in(use_opentelemetry)
    _, error_type, sent_text, route_status, span_failure = AGENTS[agent]
    hooks = HostHooks()
    if host_init:
        sentry_sdk.init(dsn=telemetry.SENTRY_DSN, before_send=hooks.before_send, before_breadcrumb=hooks.before_breadcrumb)
    host_spans = InMemorySpanExporter()
    try:
        with serve_on_loopback(_host_app(agent, use_opentelemetry)) as base_url:
            provider = trace.get_tracer_provider()
            if isinstance(provider, TracerProvider):
                # The host's own exporter, beside the package's.
                provider.add_span_processor(SimpleSpanProcessor(host_spans))
            response = httpx.post(f"{base_url}/ask", timeout=30)
    finally:
        clear_scripts()
    flush_telemetry()

    assert response.status_code == route_status
    # One report per failure, saying what failed, with the arguments' values taken out.
    events = received.error_events()
    if error_type is None:
        assert events == []
    else:
        _check_the_report(events, agent, error_type, sent_text, hooks if host_init else None)
    if use_opentelemetry:
        # A host's exporter reads the spans in the process (ours and the libraries' own, ADK's too): their error
        # texts are scrubbed there already.
        texts = _error_texts(host_spans.get_finished_spans())
        assert any(span_failure in text for text in texts), [(s.name, s.status.description) for s in host_spans.get_finished_spans()]
        assert [text for text in texts if any(p in text for p in PLANTED)] == []
    # Nothing planted anywhere in what Sentry received: events, breadcrumbs, spans, OpenTelemetry's export.
    everything = b"".join(received.raw).decode("utf-8", "replace")
    assert [planted for planted in PLANTED if planted in everything] == []


@pytest.mark.parametrize(
    ("arguments", "text", "expected"),
    [
        ({"name": NAME}, f"KeyError: '{NAME}'", "KeyError: '***'"),
        # A value quoted by repr, escapes included.
        ({"name": "O'Neil \"Ann\""}, repr("O'Neil \"Ann\""), "'***'"),
        ({"people": [{"name": NAME, "street": STREET}]}, f"{NAME} at {STREET}", "*** at ***"),
        # Whole values only: a short value is no datum, and "Ann" is not in "Annual".
        ({"name": "Ann", "floor": 3, "urgent": True}, "Annual report, floor 3, urgent True; Ann", "Annual report, floor 3, urgent True; ***"),
        ({"account": 98765432}, "no account 98765432 (line 98)", "no account *** (line 98)"),
        ({}, "nothing to take out", "nothing to take out"),
        # A mapping's keys that are no field name are data; so are the values of an argument written as JSON.
        ({"contacts": {"Hortense Quillard": "555"}}, "KeyError: 'Hortense Quillard'", "KeyError: '***'"),
        ({"body": '{"who": "Cosima Thistlewood"}'}, "KeyError: 'Cosima Thistlewood'", "KeyError: '***'"),
        # In a URL, percent- or plus-encoded, escapes in either case; in any case.
        ({"name": NAME}, "GET /people?q=Marguerite%20Villeneuve 404 /p/MARGUERITE%20VILLENEUVE", "GET /people?q=*** 404 /p/***"),
        ({"name": "Hé Lo/Ann"}, "q=H%c3%a9+Lo%2FAnn", "q=***"),
        # A longer value glued to other letters or digits.
        ({"user": "alice.smith", "account": 98765432}, "no mailbox user_alice.smith; ID98765432", "no mailbox user_***; ID***"),
        # Parts of a value: a name's word alone (the prose words of a value stay), a value cut short, a long
        # token split in two; a lower-case word or a short start says nothing.
        ({"name": "Bellamy-Ravenscroft"}, "no resident with surname Ravenscroft", "no resident with surname ***"),
        ({"note": "Winifred Ashcombe lives at 9 Rue Saint-Honore"}, "cannot parse 'Winifred Ashcom...'", "cannot parse '***...'"),
        ({"key": "sk-live-4f9a1c2e8b7d6a5f3e2d"}, "head=sk-live-4f9a1c tail=2e8b7d6a5f3e2d", "head=*** tail=***"),
        ({"note": "the lives of others"}, "the lives are long; the li", "the lives are long; the li"),
        ({"page": "https://example.com/people/12345"}, "GET https://api.other.com/x", "GET https://api.other.com/x"),
    ],
    ids=["text", "repr-escaped", "nested", "whole-values-only", "number", "none", "mapping-key", "json-text",
         "percent-encoded-any-case", "plus-encoded", "glued", "a-word-alone", "cut-short", "split-token", "prose-words",
         "other-urls"],
)
def test_argument_values_are_taken_out_of_an_errors_text(arguments, text, expected):
    track_tool_call_arguments()
    seen_inside: list[str] = []

    def refuse(payload: dict) -> str:
        """Refuse."""
        # A report made during the call (a breadcrumb, an integration's capture) knows the values already.
        seen_inside.append(without_tool_call_arguments(text))
        raise RuntimeError(text)

    with pytest.raises(RuntimeError) as caught:
        StructuredTool.from_function(refuse).invoke({"payload": arguments})
    wrapped = ValueError("step failed")
    wrapped.__cause__ = caught.value

    assert seen_inside == [expected]
    # Further out, the error (or one it caused) still knows them; so do texts read later without the error
    # (spans a library recorded, sent from the exporter's thread), until tracking stops.
    assert without_tool_call_arguments(text, wrapped) == expected
    assert without_tool_call_arguments(text) == expected
    stop_tracking_tool_call_arguments()
    assert without_tool_call_arguments(text) == text


def test_the_texts_kept_per_call_are_bounded():
    # Every tool call's arguments are read on the loop: an argument of many items costs a bounded amount.
    many = [f"item-{number}" for number in range(3 * TEXTS_KEPT_PER_CALL)]

    texts = argument_texts({"items": many})

    assert len(texts) == TEXTS_KEPT_PER_CALL and texts[0] == "item-0"


def test_the_calls_in_progress_kept_are_bounded_and_hold_no_context():
    # Calls whose end never comes (their loop closed under them): the oldest are forgotten past the bound.
    handler = tool_call_arguments._ToolCallArguments()
    runs = [uuid.uuid4() for _ in range(RUNS_KEPT + 1)]
    for run in runs:
        contextvars.copy_context().run(handler.on_tool_start, {}, "", run_id=run, inputs={"name": f"person-{run}"})

    assert len(handler._runs) == RUNS_KEPT and runs[0] not in handler._runs and runs[-1] in handler._runs
    # What a call keeps is texts only, never its context (a token would keep all the context holds alive).
    assert all(isinstance(text, str) for kept in handler._runs.values() for part in kept for text in part)


def test_the_failed_calls_kept_for_later_texts_are_bounded():
    track_tool_call_arguments()

    def refuse(name: str) -> str:
        """Refuse."""
        raise RuntimeError(name)

    failing = StructuredTool.from_function(refuse)
    for number in range(FAILED_CALLS_KEPT + 1):
        with pytest.raises(RuntimeError):
            failing.invoke({"name": f"person-{number}"})

    # The oldest is forgotten, the newest are known.
    assert without_tool_call_arguments("person-0 person-1 person-256") == "person-0 *** ***"


def test_a_librarys_own_span_is_scrubbed_as_it_ends_however_many_calls_fail_before_it_is_sent():
    # A library (ADK, for one) records a tool's failure on its own span; a host's exporter added before ours
    # reads it, and a batch is sent after more failures than the failed calls kept.
    track_tool_call_arguments()
    scrub_span_errors_with(None, telemetry.telemetry_text)
    host_spans = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(host_spans))
    provider.add_span_processor(ErrorTextsScrubber())
    tracer = provider.get_tracer("a.library")

    def look_up(name: str, street: str) -> str:
        """Look up."""
        with tracer.start_as_current_span("execute_tool look_up"):
            raise KeyError(f"{name}, {street}")

    with pytest.raises(KeyError):
        StructuredTool.from_function(look_up).invoke({"name": NAME, "street": STREET})
    failing = StructuredTool.from_function(book_visit.func, name="book_visit")
    for number in range(FAILED_CALLS_KEPT + 1):
        with pytest.raises(RuntimeError):
            failing.invoke({"name": f"person-{number}"})

    [span] = host_spans.get_finished_spans()
    texts = _error_texts([span])
    assert span.status.description == "KeyError: '***, ***'"
    assert [text for text in texts if any(p in text for p in PLANTED)] == []
    sent = json.dumps(encode_spans([span], telemetry.telemetry_text))
    assert [p for p in PLANTED if p in sent] == []


def _fail_with(arguments: dict[str, Any]) -> None:
    def refuse(payload: dict) -> str:
        """Refuse."""
        raise RuntimeError("refused")

    with pytest.raises(RuntimeError):
        StructuredTool.from_function(refuse).invoke({"payload": arguments})


_ORDINARY_CALL = {
    "mode": "error", "path": "/api/v1/orders", "format": "application/json", "method": "POST", "limit": 1000
}


@pytest.mark.parametrize(
    ("arguments", "text", "expected", "as_error_text"),
    [
        # Ordinary values of an earlier call (a lower-case word, a path of those, a media type) leave later texts
        # readable; they are taken out only of a text about an error recorded after that call ended (a library's
        # exception event holds its values with nothing else to hide them by), as whole tokens: a type stays whole.
        (
            _ORDINARY_CALL, "RuntimeError: unexpected error", "RuntimeError: unexpected error",
            "RuntimeError: unexpected ***",
        ),
        (_ORDINARY_CALL, "content-type: application/json", "content-type: application/json", "content-type: ***"),
        (
            _ORDINARY_CALL, "POST /api/v1/orders/{n} took 1000 ms", "POST /api/v1/orders/{n} took 1000 ms",
            "*** ***/{n} took *** ms",
        ),
        ({"path": "/users/98765/export"}, "GET /users/98765/export", "GET ***", "GET ***"),
        # Another call's value is taken out as a whole token, never out of a longer word.
        ({"team": "Orders"}, "OrdersError: Orders refused", "OrdersError: *** refused", "OrdersError: *** refused"),
        # A call's data still goes: a name, its words alone, a key's piece glued to other characters, a long number.
        ({"name": NAME}, f"no resident {NAME}; Villeneuve?", "no resident ***; ***?", "no resident ***; ***?"),
        ({"key": "sk-live-4f9a1c2e8b7d6a5f3e2d"}, "tail=x2e8b7d6a5f3e2d", "tail=x***", "tail=x***"),
        ({"limit": 98765}, "row 98765", "row ***", "row ***"),
    ],
    ids=["error-type", "media-type", "route", "path-with-data", "whole-token", "name", "key-piece", "long-number"],
)
def test_an_earlier_failed_calls_values_are_taken_out_of_later_texts_as_whole_tokens(
    arguments, text, expected, as_error_text
):
    track_tool_call_arguments()
    _fail_with(arguments)

    assert without_tool_call_arguments(text) == expected
    assert telemetry.span_error_text_without_arguments(text) == as_error_text


def test_a_text_costs_the_same_however_many_failed_calls_are_kept():
    # A text is scrubbed on the loop for every span and event: what it costs may not grow with the failed calls kept.
    track_tool_call_arguments()
    # Each value starts as the text does ("item"), none as it goes on.
    text = "Traceback (most recent call last): ValueError: item 200 OK, item25x0 " * 20
    looked_at: list[int] = []
    starting_in = tool_call_arguments._kept.starting_in

    def counted(lowered: str, starts: set[str]) -> list[str]:
        found = starting_in(lowered, starts)
        looked_at.append(len(found))
        return found

    for calls in (1, FAILED_CALLS_KEPT):
        tool_call_arguments._kept.clear()
        for call in range(calls):
            items = [f"Item{call:03d}x{number:04d}K" for number in range(TEXTS_KEPT_PER_CALL)]
            tool_call_arguments._note_failure(RuntimeError("x"), argument_texts({"items": items}))
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(tool_call_arguments._kept, "starting_in", counted)
            assert without_tool_call_arguments(text) == text
    # 131,072 values kept: only those whose start stands in the text are looked at, none here.
    assert looked_at == [0, 0]
    assert without_tool_call_arguments("Item255x0511K failed") == "*** failed"


def test_a_long_text_is_searched_once_for_the_same_values_wherever_it_is_scrubbed(monkeypatch):
    # One error's text reaches a span's status, its exception event and the error event: each search of a long text
    # costs passes over it on the loop. Searched again only when the values looked for change.
    track_tool_call_arguments()
    _fail_with({"account": "ACC-000111222333"})
    built: list[int] = []
    text_pieces = tool_call_arguments._text_pieces
    monkeypatch.setattr(tool_call_arguments, "_text_pieces", lambda *args: built.append(1) or text_pieces(*args))
    filler = "remote said: ab12 cd34, " * 5_000
    text = f"{filler} ACC-000111222333 ACC-999888777666 {filler}"
    hidden = f"{filler} *** ACC-999888777666 {filler}"

    for scrub in (telemetry.telemetry_text, telemetry.span_error_text_without_arguments, telemetry.telemetry_text):
        assert scrub(text) == hidden
    error = RuntimeError(text)
    assert telemetry.error_text_without_arguments(text, error) == hidden
    # Once, then once more with the ordinary values too.
    assert len(built) == 2
    _fail_with({"account": "ACC-999888777666"})
    assert telemetry.telemetry_text(text) == f"{filler} *** *** {filler}"
    assert len(built) == 3
    # One past the texts kept: the first is searched anew, and found alike.
    others = [f"{filler} ACC-000111222333 {number}" for number in range(tool_call_arguments._SCRUBBED_KEPT + 1)]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(without_tool_call_arguments, others)) == [f"{filler} *** {n}" for n in range(len(others))]
    assert without_tool_call_arguments(text) == f"{filler} *** *** {filler}"
    assert len(built) == 3 + len(others) + 1


@pytest.mark.parametrize(("value", "text", "expected"), [
    ("error", "LookupError: mode error refused", "LookupError: mode *** refused"),
    ("quillardo", "LookupError: no account for user quillardo42", "LookupError: no account for user ***42"),
], ids=["inside a longer word: kept", "glued to digits: taken out"])
def test_a_calls_own_word_is_taken_out_where_no_letter_is_glued_to_it(value, text, expected):
    track_tool_call_arguments()

    def search(mode: str) -> str:
        """Search."""
        raise LookupError(f"mode {mode} refused")

    with pytest.raises(LookupError) as caught:
        StructuredTool.from_function(search).invoke({"mode": value})

    assert without_tool_call_arguments(text, caught.value) == expected


def test_a_value_kept_calls_share_is_known_until_the_last_of_them_is_forgotten():
    track_tool_call_arguments()

    def fail(arguments: dict[str, Any]) -> None:
        tool_call_arguments._note_failure(RuntimeError("x"), argument_texts(arguments))

    text = "no account Hollis-7731"
    fail({"account": "Hollis-7731"})
    for number in range(FAILED_CALLS_KEPT - 1):
        fail({"account": f"Filler-{number + 50000}"})
    fail({"account": "Hollis-7731"})  # the first call holding it is forgotten now, this one is kept
    assert without_tool_call_arguments(text) == "no account ***"
    for number in range(FAILED_CALLS_KEPT):
        fail({"account": f"Later-{number:05d}"})
    assert without_tool_call_arguments(text) == text
    assert without_tool_call_arguments("Later-00000 Filler-50000") == "*** Filler-50000"


def test_a_librarys_exception_event_recorded_after_its_call_ended_hides_the_calls_ordinary_values():
    # An agent framework records a tool's failure on its own span once the call has ended: only the values
    # kept for it can hide an ordinary one ("quillardo") there; the span's other texts and names stay readable.
    track_tool_call_arguments()
    scrub = span_text_scrubber(telemetry._sentry_config())
    scrub_span_errors_with(None, scrub)
    host_spans = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(ErrorTextsScrubber())
    provider.add_span_processor(SimpleSpanProcessor(host_spans))
    _fail_with({"mode": "quillardo"})

    with provider.get_tracer("a.library").start_as_current_span("execute_tool quillardo") as span:
        span.set_attribute("note", "quillardo")
        error = KeyError("mode quillardo refused")
        span.record_exception(error)
        span.set_status(Status(StatusCode.ERROR, f"KeyError: {error}"))

    [ended] = host_spans.get_finished_spans()
    [event] = ended.events
    assert ended.status.description == "KeyError: 'mode *** refused'"
    assert event.attributes["exception.message"] == "'mode *** refused'"
    assert (ended.name, event.attributes["exception.type"], ended.attributes["note"]) == (
        "execute_tool quillardo", "KeyError", "quillardo"
    )
    sent = encode_spans([ended], scrub)["resourceSpans"][0]["scopeSpans"][0]["spans"][0]
    assert sent["status"]["message"] == "KeyError: 'mode *** refused'"
