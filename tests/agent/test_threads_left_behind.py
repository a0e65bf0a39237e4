"""Sessions and threads left behind: an agent run for someone else (a nested-agent tool, a streaming or a blocking
delegation, a served task, an A2A call to an agent this process serves) keeps no ADK session and no checkpointer
thread once it has ended, however it ended (an answer, a failure, a cut-off turn, its caller cancelling it midway);
nor does a run of the agent's own entry points that opened a thread whose id it hands back to nobody. A thread or
session whose id the caller holds stays.

One table per agent kind: path x ending x model, each row counting what is kept after its runs (40 on the scripted
models, where runs cost little (15 over HTTP); a few on the provider classes, where a leak shows on the first run all the same).
The graph agent's models: our scripted chat model, `ChatOpenAI` streaming and not, and the model invoker; the ADK
agent's: a scripted ADK model and ADK's own model classes. The providers' are served by the fake provider server.
"""

import asyncio
import time
import uuid
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator
from contextlib import AsyncExitStack, asynccontextmanager
from typing import Any

import anyio
import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import MessageSendParams, Task, TaskIdParams
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager
from tests.adk_agent import adk_model_sources as adk
from tests.agent_cards import text_agent_card
from tests.unfinished_turns import (
    ANSWER,
    MOVE,
    QUERY,
    STALL,
    START_WAIT_SECONDS,
    Turn,
    no_side_effects_yet,
    stall,
    streamed_task_outcome,
    transfer,
    user_message,
)
from tests.unfinished_turns import Source as GraphSource

pytestmark = pytest.mark.long_module

ENDINGS: dict[str, list[Turn]] = {
    "answer": [Turn("tool_calls", args=MOVE), Turn("stop", text=ANSWER)],
    "failure": [Turn("stop", status=400, text="bad request")],
    "cut off": [Turn("length", text="The answer is")],
    "cancelled": [Turn("tool_calls", tool="stall", args=MOVE)],
}
# Past the largest pool a run may take a thread from (ADK's tool pool, 32).
SCRIPTED_RUNS = 40
# Over HTTP each run costs a request or two: fewer runs, which show a leak as well.
SERVED_RUNS = 15
PROVIDER_RUNS = 3
# How long a served task's cancelled run may take to wind down on the server's loop.
WIND_DOWN_SECONDS = 10


@pytest.fixture(autouse=True)
def _fresh_side_effects():
    no_side_effects_yet()


@pytest.fixture(scope="module")
def served(serve_on_loopback) -> Iterator[adk.Served]:
    holder = adk.SwappableApp()
    with serve_on_loopback(holder) as url:
        yield adk.Served(url, holder)


# Paths: each runs the worker once on someone's behalf


Path = Callable[[Any, adk.Served], Awaitable[Any]]


async def nested_tool(worker: Any, served: adk.Served) -> Any:
    return await NestedAgentTool(worker)._arun(QUERY)


async def streaming_delegation(worker: Any, served: adk.Served) -> Any:
    [delegation] = DelegationToolManager().register_resources([worker])
    return await delegation.ainvoke({"query": QUERY})


async def blocking_delegation(worker: Any, served: adk.Served) -> Any:
    delegation = DelegationToolManager()._create_delegation_tool(worker)
    return await asyncio.to_thread(delegation.invoke, {"query": QUERY})


async def blocking_delegation_awaited(worker: Any, served: adk.Served) -> Any:
    # As a graph's tool node calls it inside a running agent: the sub-agent runs on the caller's loop.
    return await DelegationToolManager()._create_delegation_tool(worker).ainvoke({"query": QUERY})


async def served_task(worker: Any, served: adk.Served) -> Any:
    url = served.serve(worker)
    if not STALL_ROW.get("cancel"):
        return await streamed_task_outcome(url)
    # The client cancels the task once its run has started the stalling tool.
    async with httpx.AsyncClient(timeout=30) as client:
        transport = JsonRpcTransport(client, url=url)
        events = transport.send_message_streaming(MessageSendParams(message=user_message()))
        first = await anext(events)
        task_id = first.id if isinstance(first, Task) else first.task_id
        # Set on the server's loop, in another thread: read, not awaited.
        deadline = time.monotonic() + START_WAIT_SECONDS
        while not STALL.started.is_set():
            assert time.monotonic() < deadline, "the served run never started its tool"
            await asyncio.sleep(0.005)
        await transport.cancel_task(TaskIdParams(id=task_id))
        async for _ in events:
            pass


async def a2a_call(worker: Any, served: adk.Served) -> Any:
    url = served.serve(worker)
    return await A2AConnector.asend_to_agent(text_agent_card(url, "worker"), QUERY)


# Set while a served row cancels its task (the path is called the same way for every ending).
STALL_ROW: dict[str, bool] = {}

PATHS: dict[str, Path] = {
    "nested tool": nested_tool,
    "streaming delegation": streaming_delegation,
    "blocking delegation": blocking_delegation,
    "blocking delegation awaited": blocking_delegation_awaited,
    "served task": served_task,
    "A2A call": a2a_call,
}
# A blocking delegation from a thread cannot be stopped by its caller; an A2A call's caller leaving does not stop the served task.
NOT_CANCELLED = {"blocking delegation", "A2A call"}
SERVED_PATHS = {"served task", "A2A call"}


async def run_once(path: str, ending: str, worker: Any, served: adk.Served) -> None:
    STALL.reset()
    if ending != "cancelled":
        await PATHS[path](worker, served)
        return
    if path == "served task":
        STALL_ROW["cancel"] = True
        try:
            await PATHS[path](worker, served)
        finally:
            STALL_ROW.clear()
        return
    await ended(PATHS[path](worker, served), ending)


async def ended(run: Awaitable[Any], ending: str) -> None:
    """The run awaited to its end; a row that cancels cancels it once the stalling tool has started."""
    STALL.reset()
    running = asyncio.ensure_future(run)
    if ending != "cancelled":
        await running
        return
    await asyncio.wait_for(STALL.started.wait(), START_WAIT_SECONDS)
    running.cancel()
    with pytest.raises(asyncio.CancelledError):
        await running


async def kept_after_wind_down(count: Callable[[], int]) -> int:
    """What stays once the server has ended the runs it was asked to stop (a served cancel ends on its own loop)."""
    deadline = time.monotonic() + WIND_DOWN_SECONDS
    while count() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return count()


def runs_of(path: str, model: str) -> int:
    if not model.startswith("scripted"):
        return PROVIDER_RUNS
    return SERVED_RUNS if path in SERVED_PATHS else SCRIPTED_RUNS


def rows(models: list[str], marks: dict[str, Any] | None = None) -> list[Any]:
    return [
        pytest.param(path, ending, model, id=f"{path}-{ending}-{model}", marks=(marks or {}).get(model, []))
        for path in PATHS
        for ending in ENDINGS
        for model in models
        if not (ending == "cancelled" and path in NOT_CANCELLED)
    ]


# Graph agents, with a host's checkpointer


GRAPH_MODELS = ["scripted streaming", "ChatOpenAI streaming", "ChatOpenAI streaming=False", "invoker"]


def threads(saver: InMemorySaver) -> set[str]:
    return {saved.config["configurable"]["thread_id"] for saved in saver.list(None)}


def graph_worker(model: Any, saver: InMemorySaver) -> LangGraphReactAgent:
    return LangGraphReactAgent("worker", "Move money.", model=model, tools=[tool(transfer), tool(stall)], checkpointer=saver)


@pytest.mark.parametrize(("path", "ending", "model"), rows(GRAPH_MODELS))
async def test_a_graph_run_for_someone_else_keeps_no_thread(path, ending, model, fake_openai, served):
    runs = runs_of(path, model)
    saver = InMemorySaver()
    worker = graph_worker(GraphSource(model, [], fake_openai).model(ENDINGS[ending] * runs), saver)
    for _ in range(runs):
        await run_once(path, ending, worker, served)
    assert await kept_after_wind_down(lambda: len(threads(saver))) == 0, threads(saver)


class AwaitingSaver(InMemorySaver):
    """Saves as `InMemorySaver` does, and awaits in its deletion as a database's checkpointer does."""

    async def adelete_thread(self, thread_id: str) -> None:
        await asyncio.sleep(0)
        self.delete_thread(thread_id)


@asynccontextmanager
async def sqlite_saver(tmp_path: Any) -> AsyncIterator[AsyncSqliteSaver]:
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "threads.sqlite")) as saver:
        yield saver


async def saved_threads(saver: Any) -> set[str]:
    return {saved.config["configurable"]["thread_id"] async for saved in saver.alist(None)}


async def cancelled_by_task_cancel(run: Awaitable[Any]) -> None:
    await ended(run, "cancelled")


async def cancelled_by_a_cancel_scope(run: Awaitable[Any]) -> None:
    # As anyio hosts (Starlette, MCP) cancel: every await in the scope is cancelled again, cleanup's included.
    STALL.reset()

    async def cancel_once_stalled() -> None:
        await asyncio.wait_for(STALL.started.wait(), START_WAIT_SECONDS)
        scope.cancel()

    with anyio.CancelScope() as scope:
        canceller = asyncio.ensure_future(cancel_once_stalled())
        await run
    await canceller


async def cancelled_by_a_time_limit(run: Awaitable[Any]) -> None:
    STALL.reset()

    async def due_once_stalled() -> None:  # the limit falls due as the stalling tool has started
        await asyncio.wait_for(STALL.started.wait(), START_WAIT_SECONDS)
        limit.reschedule(asyncio.get_running_loop().time())

    with pytest.raises(TimeoutError):
        async with asyncio.timeout(None) as limit:
            timer = asyncio.ensure_future(due_once_stalled())
            await run
    await timer


CANCELS = {"task.cancel": cancelled_by_task_cancel, "cancel scope": cancelled_by_a_cancel_scope, "time limit": cancelled_by_a_time_limit}


LANGGRAPH_WRITES_AFTER_A_SCOPE_CANCEL = pytest.mark.xfail(
    strict=True,
    reason="a cancel scope also cancels LangGraph's wait for its own checkpoint writes as its run ends, so a write "
    "still under way lands after the drop and the thread comes back; the drop itself is no longer cancelled",
)


@pytest.mark.parametrize("cancel", CANCELS)
@pytest.mark.parametrize("checkpointer", ["InMemorySaver", "AwaitingSaver", "AsyncSqliteSaver"])
@pytest.mark.parametrize("path", ["nested tool", "streaming delegation", "blocking delegation awaited"])
async def test_a_cancelled_run_for_someone_else_drops_its_thread_however_it_is_cancelled(
    path, checkpointer, cancel, fake_openai, served, tmp_path, request
):
    """The drop that ends a cancelled run is not cancelled with it, on a checkpointer whose deletion awaits."""
    if (checkpointer, cancel) == ("AsyncSqliteSaver", "cancel scope"):
        request.applymarker(LANGGRAPH_WRITES_AFTER_A_SCOPE_CANCEL)
    async with AsyncExitStack() as stack:
        savers = {"InMemorySaver": InMemorySaver, "AwaitingSaver": AwaitingSaver}
        saver = savers[checkpointer]() if checkpointer in savers else await stack.enter_async_context(sqlite_saver(tmp_path))
        worker = graph_worker(GraphSource("scripted streaming", [], fake_openai).model(ENDINGS["cancelled"] * 3), saver)
        for _ in range(3):
            await CANCELS[cancel](PATHS[path](worker, served))
        assert await saved_threads(saver) == set()


async def by_arun(agent: LangGraphReactAgent, **kwargs: Any) -> None:
    try:
        await agent.arun(QUERY, **kwargs)
    except AgentRunError:
        pass


async def by_text_stream(agent: LangGraphReactAgent, **kwargs: Any) -> None:
    async for _ in agent.arun_stream(QUERY, **kwargs):
        pass  # a failed run ends the stream with its record


async def by_a2a_stream(agent: LangGraphReactAgent, **kwargs: Any) -> None:
    async for _ in agent.arun_a2a_stream(QUERY, **kwargs):
        pass


GRAPH_ENTRY_POINTS = {"arun": by_arun, "arun_stream": by_text_stream, "arun_a2a_stream": by_a2a_stream}


@pytest.mark.parametrize("ending", ENDINGS)
@pytest.mark.parametrize("entry", GRAPH_ENTRY_POINTS)
@pytest.mark.parametrize("model", ["scripted streaming", "invoker"])
async def test_a_graph_thread_stays_only_where_the_caller_holds_its_id(entry, ending, model, fake_openai):
    """Without a thread id, the run's new thread goes; an id the caller gave, or the one written into the
    caller's own "configurable" mapping, stays."""
    saver = InMemorySaver()
    worker = graph_worker(GraphSource(model, [], fake_openai).model(ENDINGS[ending] * 3), saver)
    given = f"host-{uuid.uuid4().hex}"
    written_into: dict[str, Any] = {}
    for kwargs in ({}, {"configurable": {"thread_id": given}}, {"configurable": written_into}):
        await ended(GRAPH_ENTRY_POINTS[entry](worker, **kwargs), ending)
    assert threads(saver) == {given, written_into["thread_id"]}


@pytest.mark.parametrize("model", ["scripted streaming", "invoker"])
async def test_a_run_for_someone_else_writes_no_thread_id_into_the_hosts_mapping(model, fake_openai):
    """The nested-agent tool's run keeps no new thread, so no id of one reaches the host's own mapping."""
    saver = InMemorySaver()
    worker = graph_worker(GraphSource(model, [], fake_openai).model(ENDINGS["answer"]), saver)
    host_mapping: dict[str, Any] = {}
    await NestedAgentTool(worker)._arun(QUERY, configurable=host_mapping)
    assert host_mapping == {} and threads(saver) == set()


# ADK agents, on their own session service


def sessions(agent: GoogleADKAgent) -> list[str]:
    return [session for users in agent.session_service.sessions.values() for kept in users.values() for session in kept]


@pytest.mark.parametrize(("path", "ending", "model"), rows(adk.MODELS, adk.MARKS))
async def test_an_adk_run_for_someone_else_keeps_no_session(path, ending, model, fake_openai, served, monkeypatch):
    runs = runs_of(path, model)
    source = adk.Source(model, [], fake_openai, monkeypatch)
    try:
        worker = GoogleADKAgent("worker", "Move money.", source.model(ENDINGS[ending] * runs), tools=[transfer, stall])
        for _ in range(runs):
            await run_once(path, ending, worker, served)
        assert await kept_after_wind_down(lambda: len(sessions(worker))) == 0, sessions(worker)
    finally:
        source.forget()


@pytest.mark.parametrize("ending", ENDINGS)
async def test_an_adk_session_stays_only_where_the_caller_holds_its_id(ending, fake_openai, monkeypatch):
    """`arun` hands back the session it opened, in its result; the streams hand back none and keep none."""
    source = adk.Source("scripted", [], fake_openai, monkeypatch)
    worker = GoogleADKAgent("worker", "Move money.", source.model(ENDINGS[ending] * 3), tools=[transfer, stall])
    handed_back: list[str] = []

    async def by_arun() -> None:
        try:
            result = await worker.arun(QUERY)
        except AgentRunError:
            return  # a cut-off is raised: nobody learns the id
        handed_back.append(result["session_id"])

    async def by_text_stream() -> None:
        async for _ in worker.arun_stream(QUERY):
            pass

    async def by_a2a_stream() -> None:
        async for _ in worker.arun_a2a_stream(QUERY):
            pass

    try:
        for entry in (by_arun, by_text_stream, by_a2a_stream):
            await ended(entry(), ending)
        assert sorted(sessions(worker)) == sorted(handed_back)
        assert len(handed_back) == (1 if ending in ("answer", "failure") else 0)
    finally:
        source.forget()
