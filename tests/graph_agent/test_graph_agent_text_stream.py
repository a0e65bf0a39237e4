"""The text stream of a graph agent: LangGraph's event stream, or the model invoker's emitter."""

import asyncio
import json
import logging
import time
import uuid
from collections.abc import AsyncIterator
from typing import Any

import pytest
from langchain_core.messages import AIMessage, AIMessageChunk, ToolMessage
from langchain_core.outputs import ChatGenerationChunk
from langchain_openai import ChatOpenAI
from langgraph.types import Command
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.lm_invoker import clear_scripts, register_script
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from qorv_agents.agent import LangGraphReactAgent, base_langgraph_agent
from qorv_agents.agent.types import AgentConfig
from tests.deep_results import DEEP_RESULTS, nested, shows_whole


async def collect(stream) -> list[Any]:
    return [item async for item in stream]


@pytest.fixture
def scripted_model():
    """A fresh scripted model name, forgotten after the test."""
    name = f"graph-{uuid.uuid4().hex[:8]}"
    yield name
    clear_scripts()


def emitting(*values: Any, then: Exception | None = None):
    """A graph turn that writes values into the run's event emitter, then optionally fails."""

    async def turn(state):
        for value in values:
            await state["event_emitter"].emit(event_type="response", value=value)
        if then is not None:
            raise then
        return {"messages": [AIMessage(content="ok", response_metadata={"finish_reason": "stop"})]}

    return turn


def waiting_for_ever(started: asyncio.Event, outcome: list[str]):
    """A graph turn that says it started, then waits until it is cancelled, which it notes."""

    async def turn(state):
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            outcome.append("cancelled")
            raise
        return {}

    return turn


class InvokerStandIn:
    """Makes the agent take the model-invoker path; the graph turns do the emitting."""

    model_provider = "scripted"


def invoker_agent(gd, *turns, **kwargs):
    agent = gd.ScriptedGraphAgent(name="inv", script=list(turns), **kwargs)
    agent.lm_invoker = InvokerStandIn()
    return agent


# LangGraph path


async def test_langgraph_path_streams_model_text_and_tool_outputs(gd):
    model = gd.StreamingModel(messages=iter([
        AIMessage(content="Checking Oslo", tool_calls=[{"name": "get_weather", "args": {"city": "Oslo"}, "id": "w"}]),
        AIMessage(content="It is sunny."),
    ]))
    agent = gd.chat_agent(model, tools=[gd.get_weather])

    items = await collect(agent.arun_stream("Weather?"))

    assert items == ["Checking", " ", "Oslo", {"tool_output": "Sunny in Oslo"}, "It", " ", "is", " ", "sunny."]


async def test_langgraph_path_ends_with_an_error_record_when_the_graph_fails(gd, agent_logs):
    model = gd.StreamingModel(messages=iter([
        AIMessage(content="Calling", tool_calls=[{"name": "missing", "args": {}, "id": "m"}]),
    ]))
    agent = gd.chat_agent(model, tools=[gd.get_weather])

    items = await collect(agent.arun_stream("q"))

    assert items == ["Calling", {"error": "Streaming failed: 'missing'"}]
    assert gd.lines(agent_logs, logging.ERROR) == ["Agent 'chat': Error during graph streaming: 'missing'"]


async def test_langgraph_path_raises_input_errors_before_any_item(gd):
    agent = gd.ScriptedGraphAgent(script=[{}])

    with pytest.raises(TypeError, match="Unsupported input type"):
        await anext(agent.arun_stream(42))


@pytest.mark.parametrize(
    ("event", "item"),
    [
        ({"event": "on_chat_model_stream", "data": {"chunk": AIMessageChunk(content="Hi")}}, "Hi"),
        ({"event": "on_chat_model_stream", "data": {"chunk": AIMessageChunk(content="")}}, None),
        ({"event": "on_chat_model_stream", "data": {}}, None),
        ({"event": "on_chat_model_stream"}, None),
        ({"event": "on_tool_end", "data": {"output": 42}}, {"tool_output": "42"}),
        ({"event": "on_tool_end", "data": {"output": ""}}, None),
        # An answer that is falsy still gives the model a text: the stream shows it too.
        ({"event": "on_tool_end", "data": {"output": None}}, {"tool_output": "None"}),
        ({"event": "on_tool_end", "data": {"output": 0}}, {"tool_output": "0"}),
        ({"event": "on_tool_end", "data": {"output": 0.0}}, {"tool_output": "0.0"}),
        ({"event": "on_tool_end", "data": {"output": False}}, {"tool_output": "False"}),
        ({"event": "on_tool_end", "data": {"output": []}}, {"tool_output": "[]"}),
        ({"event": "on_tool_end", "data": {"output": {}}}, {"tool_output": "{}"}),
        ({"event": "on_tool_end", "data": {"input": "x"}}, None),
        # Messages and commands are read for the answer they carry, as the model reads it.
        ({"event": "on_tool_end", "data": {"output": ToolMessage("Sunny", tool_call_id="c")}}, {"tool_output": "Sunny"}),
        (
            {"event": "on_tool_end", "data": {"output": ToolMessage([{"type": "text", "text": "Sun"}], tool_call_id="c")}},
            {"tool_output": "Sun"},
        ),
        ({"event": "on_tool_end", "data": {"output": Command(update={"result": "Rain"})}}, {"tool_output": "Rain"}),
        (
            {"event": "on_tool_end", "data": {"output": Command(update={"messages": [ToolMessage("Fog", tool_call_id="c")]})}},
            {"tool_output": "Fog"},
        ),
        ({"event": "on_tool_end", "data": {"output": Command(update={"metadata": {"k": 1}})}}, None),
        ({"event": "on_tool_end", "data": {"output": Command(goto="elsewhere")}}, None),
        ({"event": "on_chain_end", "data": {"output": "x"}}, None),
    ],
)
def test_langgraph_event_mapping(gd, event, item):
    agent = gd.ScriptedGraphAgent()

    assert agent._process_langgraph_event(event) == item


@pytest.mark.parametrize("carried", ["as it is", "as a command's result"])
@pytest.mark.parametrize("row", DEEP_RESULTS)
def test_a_tool_output_nested_past_the_recursion_limit_is_streamed_whole(gd, row, carried):
    levels, innermost = DEEP_RESULTS[row]
    value = nested(levels(), innermost)
    output = value if carried == "as it is" else Command(update={"result": value})

    item = gd.ScriptedGraphAgent()._process_langgraph_event({"event": "on_tool_end", "data": {"output": output}})

    assert item is not None and shows_whole(item["tool_output"], levels())


# Model-invoker path


async def test_invoker_path_relays_what_a_scripted_model_streams(gd, scripted_model):
    register_script(scripted_model, ["It is sunny in Oslo."])
    agent = gd.chat_agent(f"scripted/{scripted_model}")

    items = await collect(agent.arun_stream("Weather?"))

    assert items == ["It ", "is ", "sunny ", "in ", "Oslo."]


async def test_invoker_path_relays_only_non_empty_texts_and_records(gd):
    agent = invoker_agent(gd, emitting("a", {"k": 1}, "", {}, None, 0, False, 5, [1, 2], {"tool_output": "x"}))

    assert await collect(agent.arun_stream("q")) == ["a", {"k": 1}, {"tool_output": "x"}]


async def test_invoker_path_refuses_a_callers_own_input_before_any_item(gd):
    # An error in what the caller gave is raised, as on the LangGraph path; only the run's failure is a record.
    agent = invoker_agent(gd, emitting("never"))

    with pytest.raises(TypeError, match="Unsupported input type"):
        await collect(agent.arun_stream(42))


async def test_invoker_path_refuses_a_callers_own_emitter(gd):
    agent = invoker_agent(gd, emitting("never"))

    with pytest.raises(TypeError, match="event_emitter"):
        await collect(agent.arun_stream("q", event_emitter=object()))


@pytest.mark.parametrize("raw", ["not json", "[1, 2]"])
async def test_invoker_path_ends_with_an_error_record_on_a_bad_event(gd, agent_logs, monkeypatch, raw):
    started = asyncio.Event()
    outcome: list[str] = []

    class GarbledHandler(StreamEventHandler):
        async def stream(self):
            await started.wait()
            yield raw

    monkeypatch.setattr(base_langgraph_agent, "StreamEventHandler", GarbledHandler)

    agent = invoker_agent(gd, waiting_for_ever(started, outcome))

    items = await collect(agent.arun_stream("q"))

    assert len(items) == 1 and items[0]["error"].startswith("Streaming failed: ")
    [line] = gd.lines(agent_logs, logging.ERROR)
    assert line == "Agent 'inv': Error during LM Invoker streaming: " + items[0]["error"][len("Streaming failed: "):]
    assert outcome == ["cancelled"]


async def test_invoker_path_consumer_stopping_early_stops_the_run(gd):
    # As on the LangGraph path: nothing of the run goes on once its caller has left the stream.
    started = asyncio.Event()
    outcome: list[str] = []

    agent = invoker_agent(gd, emitting("first"), waiting_for_ever(started, outcome))
    stream = agent.arun_stream("q")

    assert await anext(stream) == "first"
    await asyncio.wait_for(started.wait(), timeout=30)
    await stream.aclose()

    assert outcome == ["cancelled"]


async def test_invoker_path_caller_leaving_is_not_held_by_a_run_that_ignores_its_cancellation(gd, monkeypatch):
    monkeypatch.setattr(base_langgraph_agent, "RUN_STOP_WAIT_SECONDS", 0.2)
    started, released = asyncio.Event(), asyncio.Event()
    outcome: list[str] = []

    async def stubborn(state):
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            outcome.append("asked to stop")
        await released.wait()  # goes on regardless
        outcome.append("ended")
        return {}

    agent = invoker_agent(gd, emitting("first"), stubborn)
    stream = agent.arun_stream("q")
    assert await anext(stream) == "first"
    await asyncio.wait_for(started.wait(), timeout=30)

    # The caller leaves after the bound, not when the run ends.
    await asyncio.wait_for(stream.aclose(), timeout=30)
    assert outcome == ["asked to stop"]

    released.set()
    deadline = time.monotonic() + 30
    while outcome[-1] != "ended" and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    assert outcome == ["asked to stop", "ended"]


# One failure of the model, every model row: the stream ends with the record after what was relayed, never raising.


class FailingProvider:
    """Chat completions that fail: streamed, after a first piece of text ("po"), or refused whole (503)."""

    def __init__(self) -> None:
        self.mid_stream = True

    async def completions(self, request: Request) -> Response:
        if not self.mid_stream:
            error = {"error": {"message": "Overloaded", "type": "server_error"}}
            return JSONResponse(error, status_code=503, headers={"x-should-retry": "false"})
        piece = {
            "id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": [{"index": 0, "delta": {"role": "assistant", "content": "po"}, "finish_reason": None}],
        }
        events = [piece, {"error": {"message": "Overloaded", "type": "server_error"}}]
        body = "".join(f"data: {json.dumps(event)}\n\n" for event in events) + "data: [DONE]\n\n"
        return Response(body, media_type="text/event-stream", headers={"connection": "close"})


@pytest.fixture(scope="module")
def failing_provider(serve_chat_completions):
    provider = FailingProvider()
    with serve_chat_completions(provider.completions) as root_url:
        provider.base_url = f"{root_url}/v1"
        yield provider


def failing_agent(gd, row: str, provider: FailingProvider, mid_stream: bool):
    provider.mid_stream = mid_stream
    if row == "scripted turn, invoker path":
        return invoker_agent(gd, emitting(*(["po"] if mid_stream else []), then=RuntimeError("Overloaded")))
    if row == "scripted chat model":

        class FailingStreamingModel(gd.StreamingModel):
            async def _astream(self, *args, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
                if mid_stream:
                    yield ChatGenerationChunk(message=AIMessageChunk(content="po"))
                raise RuntimeError("Overloaded")

        return gd.chat_agent(FailingStreamingModel(messages=iter([])))
    if row == "scripted chat model, whole":

        class FailingWholeModel(gd.MessagesModel):
            def _generate(self, *args, **kwargs):
                raise RuntimeError("Overloaded")

        return gd.chat_agent(FailingWholeModel(responses=[]))
    if row.startswith("ChatOpenAI"):
        settings = {"streaming": True} if row == "ChatOpenAI streaming" else WHOLE_CHAT_OPENAI[row]
        model: Any = ChatOpenAI(model="m", base_url=provider.base_url, api_key="sk-test", max_retries=0, **settings)
    else:
        model = f"openai-compatible/{provider.base_url}:m"
    return LangGraphReactAgent(
        name="a", instruction="Answer.", model=model,
        config=AgentConfig(lm_api_key="sk-test", lm_retry_config={"max_retries": 0}),
    )


WHOLE_CHAT_OPENAI = {
    "ChatOpenAI streaming=False": {"streaming": False},
    "ChatOpenAI disable_streaming": {"disable_streaming": True},
}
STREAMING_ROWS = ["scripted turn, invoker path", "scripted chat model", "ChatOpenAI streaming", "model string"]
# Models that answer whole fail before any text only.
FAILURE_ROWS = [
    *[pytest.param(row, mid_stream, id=f"{row}-{'after text' if mid_stream else 'before any text'}")
      for row in STREAMING_ROWS for mid_stream in (True, False)],
    *[pytest.param(row, False, id=f"{row}-before any text")
      for row in ["scripted chat model, whole", *WHOLE_CHAT_OPENAI]],
]


@pytest.mark.parametrize(("row", "mid_stream"), FAILURE_ROWS)
async def test_a_failing_model_ends_the_stream_with_the_error_record_on_every_path(
    gd, caplog, failing_provider, row, mid_stream
):
    agent = failing_agent(gd, row, failing_provider, mid_stream)

    with caplog.at_level(logging.ERROR, logger="qorv_agents"):
        items = await collect(agent.arun_stream("q"))

    *relayed, last = items
    assert relayed == (["po"] if mid_stream else []), items
    assert set(last) == {"error"} and last["error"].startswith("Streaming failed: ") and "Overloaded" in last["error"]
    # Told once, by the path that saw it.
    errors = [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR]
    assert len(errors) == 1 and "Overloaded" in errors[0], errors
