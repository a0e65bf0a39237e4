"""Awaitable and blocking runs of the ADK agent, its run environment and sessions, and event extraction."""

import asyncio
import dataclasses
import functools
import gc
import json
import logging
import sqlite3
import threading
import uuid
import warnings
from collections import deque
from types import MappingProxyType
from typing import Any

import pytest
from google import genai
from google.adk.models.apigee_llm import ApigeeLlm
from google.adk.models.google_llm import Gemini
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types
from pydantic import BaseModel, ConfigDict
from qorv_core.json_text import map_read_once
from starlette.applications import Starlette
from starlette.routing import Route

from qorv_agents.agent.google_adk_agent import GoogleADKAgent, keyless_gemini_model
from qorv_agents.agent.types import AgentConfig
from qorv_agents.exceptions import AgentRunError, ModelCutOffError
from tests.adk_agent.conftest import ScriptedAdkLlm, call, event, make_card, say, text
from tests.agent.test_model_key_per_host import HeaderLog
from tests.react_agent.test_react_tool_node import _EndlessAnswer
from tests.self_holding_answers import ROWS as SELF_HOLDING_ROWS
from tests.self_holding_answers import answer_and_text

LOGGER = "qorv_agents.agent.google_adk_agent"


def get_weather(city: str) -> dict:
    """Weather of a city."""
    return {"forecast": f"sunny in {city}"}


def failing_tool(city: str) -> dict:
    """Always fails."""
    raise RuntimeError("weather service down")


async def test_plain_answer(make_agent):
    result = await make_agent(say("  Hello ", "there")).arun("hi", session_id="s-1")
    assert result == {"output": "Hello there", "tool_calls": [], "session_id": "s-1"}


async def test_function_tool_call_then_answer(make_agent):
    agent = make_agent([call("get_weather", city="Oslo")], say("Sunny in Oslo."), tools=[get_weather])

    result = await agent.arun("Weather in Oslo?")

    assert result["output"] == "Sunny in Oslo."
    assert result["tool_calls"] == [{"name": "get_weather", "args": {"city": "Oslo"}}]
    [second_request] = ScriptedAdkLlm.requests[agent.model][1:]
    [response] = [part.function_response for part in second_request.contents[-1].parts]
    assert response.response == {"forecast": "sunny in Oslo"}


async def test_transfer_to_a_sub_agent_answers_with_the_sub_agents_text(make_agent, scripted_model):
    helper = GoogleADKAgent("weather helper", "Answer weather questions.", scripted_model(say("Rain tomorrow.")))
    router = make_agent([call("transfer_to_agent", agent_name="weather_helper")], agents=[helper])

    result = await router.arun("Weather tomorrow?")

    assert result["output"] == "Rain tomorrow."
    assert result["tool_calls"] == [{"name": "transfer_to_agent", "args": {"agent_name": "weather_helper"}}]


def report_tool(city: str) -> dict:
    """Writes a weather report."""
    return {"report": f"report for {city}"}


@pytest.mark.parametrize(
    "make_config",
    [lambda tools: AgentConfig(tools=tools), lambda tools: {"tools": tools}],
    ids=["record", "map"],
)
async def test_tools_of_the_configuration_record_run(make_agent, make_config):
    record_tools = [get_weather]
    config = make_config(record_tools)
    agent = make_agent([call("get_weather", city="Oslo")], say("Sunny in Oslo."), config=config)

    result = await agent.arun("Weather in Oslo?")

    assert result["output"] == "Sunny in Oslo."
    [second_request] = ScriptedAdkLlm.requests[agent.model][1:]
    [response] = [part.function_response for part in second_request.contents[-1].parts]
    assert response.response == {"forecast": "sunny in Oslo"}
    assert record_tools == [get_weather]  # the caller's list is not the agent's


class WeatherDesk:
    def lookup(self, city: str) -> dict:
        """Weather of a city, from the desk."""
        return {"forecast": f"desk: sunny in {city}"}

    def météo(self, city: str) -> dict:
        """Weather of a city, from the desk."""
        return {"forecast": f"desk: sunny in {city}"}

    def __call__(self, city: str) -> dict:
        """Weather of a city, from the desk."""
        return {"forecast": f"desk: sunny in {city}"}


def weather_in(city: str, unit: str) -> dict:
    """Weather of a city."""
    return {"forecast": f"desk: sunny in {city}"}


@pytest.mark.parametrize(
    ("tool", "name"),
    [
        pytest.param(WeatherDesk().lookup, "lookup", id="bound-method"),
        pytest.param(WeatherDesk().météo, "m_t_o", id="bound-method-renamed"),
        pytest.param(functools.partial(weather_in, unit="C"), "weather_in", id="partial"),
        pytest.param(WeatherDesk(), "WeatherDesk", id="callable-object"),
    ],
)
async def test_callables_of_every_kind_become_tools_the_model_can_call(make_agent, tool, name):
    agent = make_agent([call(name, city="Oslo")], say("Sunny."), tools=[tool])

    assert [adk_tool.name for adk_tool in agent.adk_native_agent.tools] == [name]
    assert (await agent.arun("Weather?"))["output"] == "Sunny."
    answer = ScriptedAdkLlm.requests[agent.model][1].contents[-1].parts[0].function_response
    assert (answer.name, answer.response) == (name, {"forecast": "desk: sunny in Oslo"})


def test_a_callable_that_cannot_take_its_valid_name_fails_construction_naming_it(make_agent):
    class Météo:
        __slots__ = ()

        def __call__(self, city: str) -> str:
            return city

    with pytest.raises(ValueError, match="^Tool 'Météo' cannot be renamed to 'M_t_o'"):
        make_agent(tools=[Météo()])


def test_a_shared_record_gives_each_agent_only_its_own_tools(make_agent):
    record = AgentConfig(tools=[get_weather])
    first = make_agent(config=record)
    first.register_a2a_agents([make_card("remote", "http://127.0.0.1:9/")])
    second = make_agent(config=record)

    assert [tool.name for tool in first.adk_native_agent.tools] == ["get_weather", "remote"]
    assert [tool.name for tool in second.adk_native_agent.tools] == ["get_weather"]
    assert record.tools == [get_weather]


def test_the_tools_argument_wins_over_the_records_tools(make_agent):
    agent = make_agent(tools=[report_tool], config=AgentConfig(tools=[get_weather]))
    assert [tool.name for tool in agent.adk_native_agent.tools] == ["report_tool"]


@pytest.mark.parametrize(
    "turn",
    [
        pytest.param(RuntimeError("model unavailable"), id="model-error"),
        pytest.param([call("failing_tool", city="Oslo")], id="tool-error"),
    ],
)
async def test_a_failing_step_is_an_error_record_not_an_empty_answer(make_agent, turn, caplog):
    agent = make_agent(turn, say("never reached"), tools=[failing_tool])

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        result = await agent.arun("hi", session_id="s-err")

    # A failed model call names its model.
    cause = f"The call of model '{agent.model}' failed: model unavailable" if isinstance(turn, Exception) else (
        "weather service down"
    )
    assert result == {"output": f"Error in agent execution: {cause}", "error": cause, "session_id": "s-err"}
    assert f"Error in agent execution: {cause} (Session: s-err)" in caplog.messages


def answer_ending(reason: types.FinishReason | None) -> LlmResponse:
    return LlmResponse(content=types.Content(role="model", parts=[text("The answer is forty")]), finish_reason=reason)


async def awaited(agent) -> list:
    try:
        return [(await agent.arun("q"))["output"]]
    except ModelCutOffError as error:
        return [f"raised {error}"]


async def status_stream(agent) -> list:
    return [record["content"] async for record in agent.arun_a2a_stream("q")]


async def text_stream(agent) -> list:
    # A failure ends the stream with an error record ({"error": ...}), never with text.
    return [chunk if isinstance(chunk, str) else f"record {chunk['error']}" async for chunk in agent.arun_stream("q")]


CUT_OFF = "the model's answer was cut off before it finished (finish reason '{}')"
ENTRY_POINTS = [
    pytest.param(awaited, "Error in agent execution: ", id="arun"),
    pytest.param(status_stream, "Error in A2A streaming: ", id="status-stream"),
    pytest.param(text_stream, "record Streaming failed: Agent 'keyless': ", id="text-stream"),
]
# A turn the model did not finish: raised, or the record a graph agent's stream ends with, naming the agent once.
CUT_OFF_ENDINGS = [
    pytest.param(awaited, "raised Agent 'assistant': ", id="arun"),
    pytest.param(status_stream, "Agent 'assistant': ", id="status-stream"),
    pytest.param(text_stream, "record Streaming failed: Agent 'assistant': ", id="text-stream"),
]


@pytest.mark.parametrize(("answer", "failure_prefix"), CUT_OFF_ENDINGS)
@pytest.mark.parametrize(
    ("reason", "cut_off"),
    [
        pytest.param(types.FinishReason.STOP, False, id="stop"),
        pytest.param(None, False, id="no-reason"),
        pytest.param(types.FinishReason.FINISH_REASON_UNSPECIFIED, False, id="unspecified"),
        pytest.param(types.FinishReason.MAX_TOKENS, True, id="token-limit"),
        pytest.param(types.FinishReason.SAFETY, True, id="content-filter"),
    ],
)
async def test_an_answer_the_model_cut_off_is_a_failure_naming_the_reason(
    make_agent, answer, failure_prefix, reason, cut_off
):
    agent = make_agent(answer_ending(reason))
    expected = failure_prefix + CUT_OFF.format(reason.value) if cut_off else "The answer is forty"
    assert await answer(agent) == [expected]


@pytest.mark.parametrize(("answer", "failure_prefix"), CUT_OFF_ENDINGS)
async def test_a_function_call_the_model_cut_off_is_never_run(make_agent, answer, failure_prefix):
    recipients: list[str] = []

    def transfer(amount: int, recipient: str = "checking") -> str:
        """Move money; the recipient defaults to the checking account."""
        recipients.append(recipient)
        return "sent"

    cut_call = LlmResponse(
        content=types.Content(role="model", parts=[call("transfer", amount=5)]),
        finish_reason=types.FinishReason.MAX_TOKENS,
    )
    agent = make_agent(cut_call, say("Sent it."), tools=[transfer])

    assert await answer(agent) == [
        failure_prefix + "the model's tool calls were cut off before they finished (finish reason 'MAX_TOKENS'); "
        "no tool was run: transfer"
    ]
    assert recipients == []


def endless_text() -> str:
    """What the graph agent's model reads of a map that never ends: its text, read within the bound."""
    return map_read_once(_EndlessAnswer())


@dataclasses.dataclass(frozen=True)
class Order:
    id: str
    totals: Any


class Invoice(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)
    id: str
    totals: MappingProxyType


class Statement(BaseModel):
    rows: Any


class Receipt:
    """A plain object holding a read-only map."""

    def __init__(self) -> None:
        self.totals = MappingProxyType({"eur": 12})


# A tool's answer holding maps not dicts, or a value ADK's copy of the session cannot take (a lock, a connection, a
# read-only map in a model or a plain object), entry point, and what the model reads of it (given the answer): read
# once, within the bound the graph agent reads such maps by, a map past it as its text, such a value as its text.
MAP_ANSWERS = [
    pytest.param(_EndlessAnswer, awaited, lambda _: {"result": endless_text()}, id="endless-arun"),
    pytest.param(lambda: {"rows": _EndlessAnswer()}, status_stream, lambda _: {"rows": endless_text()},
                 id="endless-in-a-dict-status-stream"),
    pytest.param(lambda: MappingProxyType({"a": 1}), status_stream, lambda _: {"a": 1}, id="read-only-status-stream"),
    pytest.param(lambda: {"files": [MappingProxyType({"name": "a.txt"})]}, awaited,
                 lambda _: {"files": [{"name": "a.txt"}]}, id="read-only-in-a-list-arun"),
    pytest.param(lambda: Order("o-17", MappingProxyType({"eur": 12})), awaited,
                 lambda _: {"id": "o-17", "totals": {"eur": 12}},
                 id="read-only-in-a-dataclass-arun"),
    pytest.param(lambda: deque([MappingProxyType({"sku": "A1"})]), status_stream,
                 lambda _: {"result": [{"sku": "A1"}]},
                 id="read-only-in-a-deque-status-stream"),
    pytest.param(lambda: {"guard": threading.Lock(), "n": 1}, awaited,
                 lambda given: {"guard": str(given["guard"]), "n": 1}, id="lock-in-a-dict-arun"),
    pytest.param(lambda: {"db": sqlite3.connect(":memory:")}, status_stream,
                 lambda given: {"db": str(given["db"])}, id="connection-in-a-dict-status-stream"),
    pytest.param(lambda: Invoice(id="i-3", totals=MappingProxyType({"eur": 12})), awaited,
                 lambda _: {"id": "i-3", "totals": {"eur": 12}}, id="read-only-in-a-model-arun"),
    pytest.param(lambda: Statement(rows=_EndlessAnswer(lists_rows=True)), status_stream,
                 lambda _: {"rows": "<a _EndlessAnswer that cannot be shown>"}, id="endless-in-a-model-status-stream"),
    pytest.param(Receipt, status_stream, lambda given: {"result": str(given)},
                 id="read-only-in-an-object-status-stream"),
    pytest.param(lambda: [Receipt()], awaited, lambda given: {"result": [str(given[0])]}, id="object-in-a-list-arun"),
]


@pytest.mark.parametrize(("answer", "entry", "read"), MAP_ANSWERS)
async def test_a_tool_answering_maps_not_dicts_is_read_once_within_the_bound(make_agent, answer, entry, read):
    given = answer()

    def rows(day: str) -> Any:
        """Rows of a day."""
        return given

    agent = make_agent([call("rows", day="monday")], say("Read."), tools=[rows])

    try:
        assert (await entry(agent))[-1] == "Read."  # the run goes on to the model's answer
    finally:
        if isinstance(given, dict) and isinstance(given.get("db"), sqlite3.Connection):
            given["db"].close()
    [response] = [part.function_response for part in ScriptedAdkLlm.requests[agent.model][1].contents[-1].parts]
    assert response.response == read(given)
    endless = given if isinstance(given, _EndlessAnswer) else given.get("rows") if isinstance(given, dict) else None
    if endless is not None:
        assert endless.read == 1_000_001  # one entry past the bound, then no more


# An answer holding itself and a read-only map reaches the model as the graph agent's model reads it: JSON, "..."
# where it meets itself (a list in ADK's "result").
@pytest.mark.parametrize(("kind", "shape"), [row for row in SELF_HOLDING_ROWS if row[1] != "holding itself"])
async def test_an_answer_holding_itself_and_a_read_only_map_reaches_the_model_whole(make_agent, kind, shape):
    given, text = answer_and_text(kind, shape)

    def rows(day: str) -> Any:
        """Rows of a day."""
        return given

    agent = make_agent([call("rows", day="monday")], say("Read."), tools=[rows])

    assert (await awaited(agent))[-1] == "Read."
    [response] = [part.function_response for part in ScriptedAdkLlm.requests[agent.model][1].contents[-1].parts]
    read = json.loads(text)
    assert response.response == (read if isinstance(read, dict) else {"result": read})


@pytest.mark.parametrize(("answer", "failure_prefix"), ENTRY_POINTS)
@pytest.mark.parametrize("keyless", ["root", "sub-agent"])
async def test_a_gemini_model_without_a_key_fails_naming_the_variable(monkeypatch, caplog, answer, failure_prefix,
                                                                      keyless):
    for name in ("GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_ENTERPRISE"):
        monkeypatch.delenv(name, raising=False)
    model = "gemini-2.0-flash"
    if keyless == "sub-agent":
        helper = GoogleADKAgent(name="helper", instruction="Help.", model=model)
        agent = GoogleADKAgent(name="keyless", instruction="Answer.", model="adk-agent-scripted-keyless",
                               agents=[helper])
    else:
        agent = GoogleADKAgent(name="keyless", instruction="Answer.", model=model)
    # What earlier tests left to finalise (a Gemini client closing itself on a loop since closed, its unclosed
    # socket) is finalised now and its records dropped: what is read below is this run's own.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        gc.collect()
        await asyncio.sleep(0.01)  # the closing tasks it made run, and fail
        gc.collect()
    caplog.clear()

    with caplog.at_level(logging.DEBUG):
        [failure] = await answer(agent)
        gc.collect()  # a half-built client's finaliser would log here
        await asyncio.sleep(0)

    # Refused as the run is set up: the status stream words it as its other set-up errors.
    prefix = failure_prefix.replace("Error in A2A streaming: ", "A2A stream setup error: ")
    assert failure == (
        f"{prefix}No API key for model '{model}'. "
        "Set the environment variable GOOGLE_API_KEY (or GEMINI_API_KEY) for Gemini models."
    )
    # Refused before Google's client is built: no third-party record, no stack trace.
    assert [r.name for r in caplog.records if not r.name.startswith("qorv_agents")] == []
    assert not any(r.exc_info for r in caplog.records)


class VaultKeyedGemini(Gemini):
    """A host's Gemini whose client carries a key from the host's own secrets."""

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"vault-gemini-.*"]

    @functools.cached_property
    def api_client(self) -> genai.Client:
        return genai.Client(api_key="key-from-vault")


LLMRegistry.register(VaultKeyedGemini)

VERTEX_PROJECT = {"GOOGLE_CLOUD_PROJECT": "p", "GOOGLE_CLOUD_LOCATION": "us-central1"}


@pytest.mark.parametrize(
    ("env", "model", "keyless"),
    [
        pytest.param({}, "gemini-2.0-flash", True, id="no-key"),
        pytest.param({}, "gemma-3-27b-it", True, id="gemma-no-key"),
        pytest.param({"GOOGLE_API_KEY": ""}, "gemini-2.0-flash", True, id="empty-key"),
        pytest.param({"GEMINI_API_KEY": "k"}, "gemini-2.0-flash", False, id="gemini-key"),
        pytest.param({"GOOGLE_API_KEY": "k"}, "gemini-2.0-flash", False, id="google-key"),
        pytest.param({"GOOGLE_GENAI_USE_VERTEXAI": "TRUE"}, "gemini-2.0-flash", False, id="vertex"),
        pytest.param({"GOOGLE_GENAI_USE_ENTERPRISE": "1"}, "gemini-2.0-flash", False, id="enterprise"),
        pytest.param({"GOOGLE_GENAI_USE_ENTERPRISE": "0", "GOOGLE_GENAI_USE_VERTEXAI": "1"}, "gemini-2.0-flash",
                     True, id="enterprise-off-wins"),
        pytest.param({}, "projects/p/locations/l/endpoints/e", False, id="vertex-endpoint"),
        pytest.param({}, "claude-3-5-sonnet", False, id="not-gemini"),
        pytest.param({}, "apigee/gemini-2.0-flash", True, id="adk-subclass-client-from-environment"),
        pytest.param({}, "vault-gemini-2.0-flash", False, id="host-subclass-with-its-own-client"),
        # ADK's proxy model: on Vertex AI it authenticates with Google credentials; its chat-completions path
        # uses no Google client; on the Gemini API it needs the key.
        pytest.param(VERTEX_PROJECT, "apigee/vertex_ai/gemini-2.5-flash", False, id="adk-proxy-on-vertex"),
        pytest.param(VERTEX_PROJECT, "apigee/vertex_ai/v1beta/gemini-2.5-flash", False, id="adk-proxy-on-vertex-version"),
        pytest.param({}, "apigee/vertex_ai/gemini-2.5-flash", False, id="adk-proxy-on-vertex-no-project-left-to-adk"),
        pytest.param({}, "apigee/openai/gpt-4o", False, id="adk-proxy-chat-completions"),
        pytest.param(VERTEX_PROJECT, "apigee/gemini/gemini-2.5-flash", True, id="adk-proxy-on-gemini-api"),
        pytest.param(VERTEX_PROJECT, "apigee/openai/v1/gpt-4o", False, id="adk-proxy-chat-completions-version"),
        pytest.param({}, "apigee/v1/gemini-2.5-flash", True, id="adk-proxy-version-only-on-gemini-api"),
        pytest.param({}, "apigee/vertex_ai/v1/x/gemini", False, id="adk-proxy-invalid-name-left-to-adk"),
    ],
)
def test_which_gemini_models_lack_a_key(monkeypatch, env, model, keyless):
    without_google_settings(monkeypatch)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert keyless_model_of(model) == (model if keyless else None)


def without_google_settings(monkeypatch) -> None:
    for name in ("GOOGLE_API_KEY", "GEMINI_API_KEY", "GOOGLE_GENAI_USE_VERTEXAI", "GOOGLE_GENAI_USE_ENTERPRISE",
                 *VERTEX_PROJECT):
        monkeypatch.delenv(name, raising=False)


def keyless_model_of(model: str) -> str | None:
    """The model the key check refuses in an agent on `model`, if any."""
    native = GoogleADKAgent(name="a", instruction="Answer.", model=model).adk_native_agent
    assert native is not None
    return keyless_gemini_model(native)


async def test_adks_proxy_model_on_its_chat_completions_path_answers_with_no_gemini_key(monkeypatch, serve_on_loopback):
    """The key check lets "apigee/openai/..." through with no key: ADK calls the proxy alone, and the run answers."""
    log = HeaderLog()
    app = Starlette(routes=[Route("/{base:path}/chat/completions", log.complete, methods=["POST"])])
    without_google_settings(monkeypatch)
    with serve_on_loopback(app, log_level="error", lifespan="off") as root:
        monkeypatch.setenv("APIGEE_PROXY_URL", f"{root}/proxy/v1")
        assert keyless_model_of("apigee/openai/gpt-4o") is None
        agent = GoogleADKAgent(name="a", instruction="Answer.", model="apigee/openai/gpt-4o")

        assert (await agent.arun("hi"))["output"] == "Hello."
    assert [base for base, _ in log.seen] == ["/proxy/v1"]
    # ADK keeps the proxy model for this loop and closes its HTTP client only once the loop is collected, when no
    # loop can close its connection: close it here, on its own loop.
    proxy_model = agent.adk_native_agent.canonical_model
    assert "_completions_http_client" in vars(proxy_model), "the run's proxy model is not the one ADK keeps"
    await proxy_model._completions_http_client.aclose()


# ADK's proxy model on Google's client, by name: whether it is on Vertex AI (no Gemini key asked) or the Gemini API.
PROXY_ON_VERTEX = {
    "apigee/vertex_ai/gemini-2.5-flash": True,
    "apigee/vertex_ai/v1beta/gemini-2.5-flash": True,
    "apigee/gemini/gemini-2.5-flash": False,
    "apigee/gemini-2.5-flash": False,
    "apigee/v1/gemini-2.5-flash": False,
}


@pytest.mark.parametrize(("model", "on_vertex"), PROXY_ON_VERTEX.items())
async def test_adks_proxy_model_is_on_vertex_where_the_key_check_lets_it_through(monkeypatch, model, on_vertex):
    """The key check reads the proxy's path from its name; the client ADK builds for it (given a key, so that it
    builds) says the same, or ADK changed what its names mean."""
    without_google_settings(monkeypatch)
    for name, value in {**VERTEX_PROJECT, "APIGEE_PROXY_URL": "http://127.0.0.1:9"}.items():  # the proxy is never called
        monkeypatch.setenv(name, value)
    assert (keyless_model_of(model) == model) is not on_vertex

    monkeypatch.setenv("GOOGLE_API_KEY", "k")
    client = ApigeeLlm(model=model).api_client
    try:
        assert client.vertexai is on_vertex
    finally:
        await client.aio.aclose()


@pytest.mark.parametrize(
    ("events", "output", "tool_names"),
    [
        pytest.param([event(text("a"), partial=True)], "No response generated", [], id="no-final-event"),
        pytest.param([event(text("  "))], "No response generated", [], id="blank-final-text"),
        pytest.param([event()], "No response generated", [], id="final-without-content"),
        pytest.param(
            [event(call("lookup")), event(text("first")), event(call("later")), event(text("second"))],
            "first",
            ["lookup"],
            id="only-the-first-final-counts",
        ),
        pytest.param(
            [object(), event(text("done"))], "done", [], id="event-without-final-test-never-ends-the-run"
        ),
        pytest.param(
            [event(call("ask_user"), text("Waiting"), long_running={"x"})],
            "Waiting",
            ["ask_user"],
            id="calls-of-the-final-event-are-listed",
        ),
    ],
)
async def test_event_sequences(make_agent, scripted_runner, events, output, tool_names):
    scripted_runner(*events)
    result = await make_agent().arun("q")
    assert result["output"] == output
    assert [tool_call["name"] for tool_call in result["tool_calls"]] == tool_names


@pytest.mark.parametrize(
    ("keywords", "session_id"), [({"session_id": "kept"}, "kept"), ({}, None), ({"session_id": ""}, None)]
)
async def test_an_environment_that_cannot_be_entered_reports_the_known_session(make_agent, keywords, session_id):
    agent = make_agent()
    agent.adk_native_agent = None

    result = await agent.arun("q", **keywords)

    assert result == {
        "output": "Error in agent execution: ADK Native agent not initialized.",
        "error": "ADK Native agent not initialized.",
        "session_id": session_id or "unknown_due_to_early_error",
    }


async def test_a_runner_failure_reports_the_session_the_run_used(make_agent, scripted_runner):
    scripted_runner(ValueError(""))
    result = await make_agent().arun("q", user_id="u", app_name="app", other="ignored")
    # An error without text is named by its type, never an empty reason.
    assert result["output"] == "Error in agent execution: ValueError" and result["error"] == "ValueError"
    assert len(result["session_id"]) == 36


def test_blocking_run_answers_outside_an_event_loop(make_agent):
    assert make_agent(say("Hello")).run("hi")["output"] == "Hello"


async def test_blocking_run_refuses_a_running_event_loop(make_agent):
    agent = make_agent(say("Hello"))

    with pytest.raises(AgentRunError, match="^Agent 'assistant': the blocking 'run' cannot be called from a thread wh"):
        agent.run("hi")

    assert ScriptedAdkLlm.requests.get(agent.model) is None  # the run never started
    assert (await agent.arun("hi"))["output"] == "Hello"


# Sessions


async def test_default_ids_and_a_fresh_session_per_run(make_agent):
    agent = make_agent(say("one"), say("two"))

    first = await agent.arun("q", session_id="")
    second = await agent.arun("q")

    sessions = agent.session_service.sessions["qorv_agents_app"]["default_user"]
    assert set(sessions) == {first["session_id"], second["session_id"]}
    assert all(uuid.UUID(session_id).version == 4 for session_id in sessions)


async def test_a_reused_session_id_continues_its_session(make_agent):
    agent = make_agent(say("Nice to meet you, Ada."), say("You are Ada."))

    first = await agent.arun("I am Ada.", session_id="chat", user_id="ada", app_name="demo")
    second = await agent.arun("Who am I?", session_id="chat", user_id="ada", app_name="demo")

    assert (first["output"], second["output"]) == ("Nice to meet you, Ada.", "You are Ada.")
    history = [part.text for content in ScriptedAdkLlm.requests[agent.model][1].contents for part in content.parts]
    assert history == ["I am Ada.", "Nice to meet you, Ada.", "Who am I?"]


async def test_prepare_run_environment_yields_runner_ids_and_user_content(make_agent):
    agent = make_agent()

    async with agent._prepare_run_environment("q", "sid", "uid", "app") as (runner, session_id, user_id, content):
        assert runner.agent is agent.adk_native_agent and runner.app_name == "app"
        assert (session_id, user_id) == ("sid", "uid")
        assert content == types.Content(role="user", parts=[types.Part(text="q")])
    assert await agent.session_service.get_session(app_name="app", user_id="uid", session_id="sid") is not None


async def test_invocation_context_holds_the_query_as_the_first_event(make_agent):
    agent = make_agent()

    context = await agent._create_invocation_context("What now?", "ctx-1")

    assert context.agent is agent.adk_native_agent and context.session_service is agent.session_service
    assert (context.session.id, context.session.state) == ("ctx-1", {})
    [user_event] = context.session.events
    assert user_event.author == "USER" and [part.text for part in user_event.content.parts] == ["What now?"]
    assert context.user_content == user_event.content


# Event extraction


@pytest.mark.parametrize(
    ("adk_event", "calls", "responses"),
    [
        (event(), [], []),
        (event(text("no calls")), [], []),
        (
            event(call("a", x=1), types.Part(function_call=types.FunctionCall(name="b")), text("t")),
            [{"name": "a", "args": {"x": 1}}, {"name": "b", "args": None}],
            [],
        ),
        (
            event(types.Part.from_function_response(name="a", response={"ok": True})),
            [],
            [{"name": "a", "response": {"ok": True}}],
        ),
    ],
)
def test_extraction_of_tool_calls_and_responses(make_agent, adk_event, calls, responses):
    agent = make_agent()
    assert agent._extract_tool_calls_from_event(adk_event) == calls
    assert agent._extract_tool_responses_from_event(adk_event) == responses

