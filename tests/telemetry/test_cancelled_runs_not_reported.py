"""A run its caller cancels sends Sentry no error event, in both telemetry modes, however it is cancelled; a
`CancelledError` nobody asked for fails its run and goes, as does a real error after it, unhandled as they are.

The real telemetry set-up sends to a Sentry stand-in on 127.0.0.1."""

import asyncio
import uuid
from collections.abc import Callable, Coroutine
from typing import Any

import pytest
from fastapi import FastAPI
from langchain_core.messages import AIMessage
from langchain_core.tools import tool
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script
from qorv_inference.schema import ToolCall

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import LangGraphAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.executor.agent_executor import STOPPED_RESPONSE, AgentExecutor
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


async def graph_run_cancelled_mid_tool() -> None:
    call = AIMessage(content="", tool_calls=[{"name": "wait", "args": {}, "id": "c1"}])
    agent = LangGraphAgent(name="waiter", instruction="Wait.", model=ScriptedChatModel(replies=[call]), tools=[wait])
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


# Each way a run ends in `CancelledError`, and the errors Sentry gets for it.
CANCELLATIONS: dict[str, tuple[Callable[[], Coroutine[Any, Any, None]], list[tuple[str, bool]]]] = {
    "graph-run-cancelled": (graph_run_cancelled_mid_tool, []),
    "callers-time-out": (tool_past_the_callers_time_out, []),
    "executors-time-limit": (executor_past_its_time_limit, []),
    "cancelled-future-nobody-cancelled": (
        graph_run_failed_by_a_cancellation_nobody_asked_for,
        [("CancelledError", False)],
    ),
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

    asyncio.run(cancelled_then_failed())
    flush_telemetry()

    reported = [value for event in received.error_events() for value in event["exception"]["values"]]
    assert [(value["type"], value["mechanism"]["handled"]) for value in reported] == [*reported_for_it, ("ValueError", False)]
