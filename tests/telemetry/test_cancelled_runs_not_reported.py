"""A run its caller cancels sends Sentry no error event, in both telemetry modes, however it is cancelled; a
`CancelledError` nobody asked for fails its run and goes, as does a real error after it, unhandled as they are.
Graph and ADK agents alike, on every entry point of a run.

The real telemetry set-up sends to a Sentry stand-in on 127.0.0.1."""

import asyncio
import uuid
from collections.abc import Callable, Coroutine
from typing import Any

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import AgentCapabilities, AgentCard, Message, MessageSendParams, Part, Role, Task, TaskState, TextPart
from fastapi import FastAPI
from langchain_core.messages import AIMessage
from langchain_core.tools import tool
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script
from qorv_inference.schema import ToolCall

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import GoogleADKAgent, LangGraphAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.executor.agent_executor import STOPPED_RESPONSE, AgentExecutor
from tests.adk_agent.conftest import DIGITS_TO_LETTERS, ScriptedAdkLlm, call, say
from tests.react_agent.conftest import ScriptedChatModel
from tests.telemetry.conftest import flush_telemetry


# Set by `wait` once it runs: the events of the row's own loop.
ENTERED: list[asyncio.Event] = []


@tool
async def wait() -> str:
    """Waits until its caller gives up."""
    for entered in ENTERED:
        entered.set()
    await asyncio.Event().wait()
    return "never"


@tool
async def break_down() -> str:
    """Fails."""
    raise ValueError("the gauge broke")


async def cancelled_mid_tool(agent: "LangGraphAgent | GoogleADKAgent") -> None:
    """Run `agent`, whose tool waits, and cancel the run once the tool runs."""
    entered = asyncio.Event()
    ENTERED[:] = [entered]
    run = asyncio.create_task(agent.arun("wait"))
    try:
        await asyncio.wait_for(entered.wait(), 30)
    finally:
        ENTERED.clear()
    run.cancel()
    with pytest.raises(asyncio.CancelledError):
        await run


async def graph_run_cancelled_mid_tool() -> None:
    waits = AIMessage(content="", tool_calls=[{"name": "wait", "args": {}, "id": "c1"}])
    await cancelled_mid_tool(
        LangGraphAgent(name="waiter", instruction="Wait.", model=ScriptedChatModel(replies=[waits]), tools=[wait])
    )


@tool
async def await_a_future_cancelled_elsewhere() -> str:
    """Awaits what something else gave up on."""
    future = asyncio.get_running_loop().create_future()
    future.cancel()
    return await future


async def graph_run_failed_by_a_cancellation_nobody_asked_for() -> None:
    call = AIMessage(content="", tool_calls=[{"name": "await_a_future_cancelled_elsewhere", "args": {}, "id": "c1"}])
    tools = [await_a_future_cancelled_elsewhere]
    agent = LangGraphAgent(name="waiter", instruction="Wait.", model=ScriptedChatModel(replies=[call]), tools=tools)
    with pytest.raises(AgentRunError, match="CancelledError"):
        await agent.arun("wait")


async def tool_past_the_callers_time_out() -> None:
    with pytest.raises(TimeoutError):
        await asyncio.wait_for(wait.ainvoke({}), 0.2)


async def executor_past_its_time_limit() -> None:
    script = f"cancelled-{uuid.uuid4().hex}"
    register_script(script, [ToolCall(name="wait", args={}), "unused"])
    executor = AgentExecutor("Wait.", build_lm_invoker(model_id=f"scripted/{script}"), [wait], max_execution_time=0.2)

    assert (await executor.ainvoke({"input": "wait"}))["output"] == STOPPED_RESPONSE


async def adk_wait() -> str:
    """Waits until its caller gives up."""
    for entered in ENTERED:
        entered.set()
    await asyncio.Event().wait()
    return "never"


async def adk_await_a_future_cancelled_elsewhere() -> str:
    """Awaits what something else gave up on."""
    future = asyncio.get_running_loop().create_future()
    future.cancel()
    return await future


# The scripted models the row made, dropped after it.
ADK_MODELS: list[str] = []


def adk_agent(tool: Callable[[], Coroutine[Any, Any, str]]) -> GoogleADKAgent:
    model = f"adk-agent-scripted-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
    ScriptedAdkLlm.turns[model] = [[call(tool.__name__)], say("Done.")]
    ADK_MODELS.append(model)
    return GoogleADKAgent("waiter", "Wait.", model, tools=[tool])


async def adk_run_cancelled_mid_tool() -> None:
    await cancelled_mid_tool(adk_agent(adk_wait))


async def adk_run_past_the_callers_time_out() -> None:
    agent = adk_agent(adk_wait)
    with pytest.raises(TimeoutError):
        async with asyncio.timeout(0.5):
            await agent.arun("wait")


UNASKED = "A step of the run raised CancelledError though nobody cancelled the run"


async def adk_arun_failed_by_a_cancellation_nobody_asked_for() -> None:
    result = await adk_agent(adk_await_a_future_cancelled_elsewhere).arun("wait")
    assert result["error"] == UNASKED


async def adk_run_failed_by_a_cancellation_nobody_asked_for() -> None:
    # `run` drives the agent's own loop: a thread of its own, as a host with a loop of its own would call it.
    result = await asyncio.to_thread(adk_agent(adk_await_a_future_cancelled_elsewhere).run, "wait")
    assert result["error"] == UNASKED


async def adk_stream_failed_by_a_cancellation_nobody_asked_for() -> None:
    chunks = [chunk async for chunk in adk_agent(adk_await_a_future_cancelled_elsewhere).arun_stream("wait")]
    assert chunks == [{"error": f"Streaming failed: Agent 'waiter': {UNASKED}"}]


async def adk_a2a_stream_failed_by_a_cancellation_nobody_asked_for() -> None:
    agent = adk_agent(adk_await_a_future_cancelled_elsewhere)
    records = [record async for record in agent.arun_a2a_stream("wait")]
    assert records[-1]["status"] == "failed"
    assert records[-1]["content"] == f"Error in A2A streaming: {UNASKED}"
    assert all(record["status"] != "completed" for record in records)


async def adk_served_task_failed_by_a_cancellation_nobody_asked_for() -> None:
    card = AgentCard(
        name="waiter", description="Waits.", url="http://127.0.0.1:26800/", version="1.0.0",
        capabilities=AgentCapabilities(streaming=True), default_input_modes=["text"], default_output_modes=["text"],
        skills=[],
    )
    app = adk_agent(adk_await_a_future_cancelled_elsewhere).to_a2a(card)
    params = MessageSendParams(
        message=Message(role=Role.user, parts=[Part(root=TextPart(text="wait"))], message_id=uuid.uuid4().hex)
    )
    async with httpx.AsyncClient(transport=httpx.ASGITransport(app=app), timeout=30) as http:
        task = await JsonRpcTransport(http, url=card.url).send_message(params)
    assert isinstance(task, Task) and task.status.state is TaskState.failed
    reason = task.status.message.parts[0].root if task.status.message is not None else None
    assert isinstance(reason, TextPart) and UNASKED in reason.text


# Each way a run ends in `CancelledError`, and the errors Sentry gets for it.
CANCELLATIONS: dict[str, tuple[Callable[[], Coroutine[Any, Any, None]], list[tuple[str, bool]]]] = {
    "graph-run-cancelled": (graph_run_cancelled_mid_tool, []),
    "callers-time-out": (tool_past_the_callers_time_out, []),
    "executors-time-limit": (executor_past_its_time_limit, []),
    "cancelled-future-nobody-cancelled": (
        graph_run_failed_by_a_cancellation_nobody_asked_for,
        [("CancelledError", False)],
    ),
    "adk-run-cancelled": (adk_run_cancelled_mid_tool, []),
    "adk-callers-time-out": (adk_run_past_the_callers_time_out, []),
    # Failed, on every entry point, by the CancelledError alone.
    **{
        f"adk-{entry}-cancelled-future-nobody-cancelled": (scenario, [("CancelledError", False)])
        for entry, scenario in {
            "arun": adk_arun_failed_by_a_cancellation_nobody_asked_for,
            "run": adk_run_failed_by_a_cancellation_nobody_asked_for,
            "stream": adk_stream_failed_by_a_cancellation_nobody_asked_for,
            "a2a-stream": adk_a2a_stream_failed_by_a_cancellation_nobody_asked_for,
            "served-task": adk_served_task_failed_by_a_cancellation_nobody_asked_for,
        }.items()
    },
}


@pytest.mark.parametrize("cancellation", list(CANCELLATIONS))
@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_a_run_its_caller_cancelled_sends_no_error_event_and_a_real_error_still_goes(
    use_opentelemetry, cancellation, telemetry_to_stand_in
):
    received = telemetry_to_stand_in(use_opentelemetry)
    telemetry.setup_telemetry(FastAPI())

    scenario, reported_for_it = CANCELLATIONS[cancellation]

    async def cancelled_then_failed() -> None:
        await scenario()
        with pytest.raises(ValueError):
            await break_down.ainvoke({})

    try:
        asyncio.run(cancelled_then_failed())
    finally:
        for model in ADK_MODELS:
            ScriptedAdkLlm.turns.pop(model, None)
            ScriptedAdkLlm.requests.pop(model, None)
        ADK_MODELS.clear()
    flush_telemetry()

    reported = [value for event in received.error_events() for value in event["exception"]["values"]]
    assert [(value["type"], value["mechanism"]["handled"]) for value in reported] == [*reported_for_it, ("ValueError", False)]
