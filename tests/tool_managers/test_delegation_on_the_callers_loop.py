"""A delegation's sub-agent answers on a saver the host made on its own loop, from wherever it is reached.

A host makes its `AsyncSqliteSaver` on its own event loop: the saver's connection and locks belong to that
loop. A sub-agent on such a saver, reached through the blocking delegation tool, ran on the blocking calls'
loop and failed ("... is bound to a different event loop") once the host had used its saver. Called from
inside a running agent, the delegation awaits the sub-agent on the caller's loop; called from a thread that
blocks, the sub-agent runs on the blocking calls' loop. Either way its saver calls run on the saver's loop.

A sync host's coordinator (its blocking `run`, on the blocking calls' loop) awaits the delegation there. A caller that waits in a thread of the
host loop's pool (`asyncio.to_thread`) holds that thread: the sub-agent's run must need none of that pool.

One table: how the delegation is reached (a graph parent's run and stream, LangGraph's prebuilt agent, an ADK
parent's run, the tool awaited, the tool invoked from a host thread, the streaming tool to a sub-agent without a
stream, a graph parent's blocking `run` from a host thread with either tool) x the host's loop (`asyncio.run`, a
loop run by hand in a thread of its own, uvloop); and the host pool's size + 2 callers at once, from the host
loop's pool (after a backlog too: Python 3.11's pool then starts no thread for new work) and from the host's own
threads, three deep too.
"""

import asyncio
import threading
import time
from concurrent.futures import Future
from collections.abc import Awaitable, Callable
from pathlib import Path
from typing import Any

import pytest
from google.adk.integrations.langchain import LangchainTool
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import StructuredTool
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager
from qorv_agents.utils.lending_pool import DEFAULT_SIZE
from tests.adk_agent import adk_model_sources as adk
from tests.react_agent.test_react_nested_blocking_runs import PassAlongModel
from tests.tools.test_tools_in_host_graphs import create_prebuilt_agent
from tests.unfinished_turns import QUERY, ScriptedStreamingChatModel, Turn, delegating_model

ANSWERED = "[worker] Done."
HOST_THREAD = {"configurable": {"thread_id": "host-thread"}}
DELEGATIONS = 2


def answering_model(turns: int) -> ScriptedStreamingChatModel:
    return ScriptedStreamingChatModel(
        replies=[AIMessage(content="Done.", response_metadata={"finish_reason": "stop"}) for _ in range(turns)]
    )


class RunOnly:
    """A sub-agent with runs and a thread key but no event stream: the streaming tool runs it whole."""

    def __init__(self, agent: LangGraphReactAgent) -> None:
        self._agent = agent
        self.name, self.description, self.thread_id_key = agent.name, agent.description, agent.thread_id_key

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        return self._agent.run(query, **kwargs)

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        return await self._agent.arun(query, **kwargs)


def tool_answer(prompt: list[Any]) -> str:
    [answer] = [message.text for message in prompt if isinstance(message, ToolMessage)]
    return answer


# Ways to reach the sub-agent: each delegates once and gives what the delegation answered.

Reach = Callable[[LangGraphReactAgent], Awaitable[str]]


async def graph_parent_run(worker: LangGraphReactAgent) -> str:
    model = delegating_model()
    parent = LangGraphReactAgent("boss", "Delegate.", model=model, tools=[blocking_tool(worker)])
    assert (await parent.arun("Go."))["output"] == "Relayed."
    return tool_answer(model.prompts[-1])


async def graph_parent_stream(worker: LangGraphReactAgent) -> str:
    model = delegating_model()
    parent = LangGraphReactAgent("boss", "Delegate.", model=model, tools=[blocking_tool(worker)])
    async for _ in parent.arun_stream("Go."):
        pass
    return tool_answer(model.prompts[-1])


async def prebuilt_parent(worker: LangGraphReactAgent) -> str:
    # LangGraph's own prebuilt agent, as a host builds it: its tool node awaits the tool.
    model = delegating_model()
    parent = create_prebuilt_agent(model, [blocking_tool(worker)])
    await parent.ainvoke({"messages": [("user", "Go.")]})
    return tool_answer(model.prompts[-1])


async def adk_parent_run(worker: LangGraphReactAgent) -> str:
    turns = [Turn("tool_calls", tool="delegate_to_worker", args={"query": QUERY}), Turn("stop", text="Relayed.")]
    model = adk.scripted_model_name(turns)
    parent = GoogleADKAgent(name="boss", instruction="Delegate.", model=model, tools=[LangchainTool(blocking_tool(worker))])
    assert (await parent.arun("Go."))["output"] == "Relayed."
    request = adk.ScriptedTurns.requests[model][-1]
    parts = [part for content in request.contents for part in content.parts or []]
    [answer] = [part.function_response.response for part in parts if part.function_response]
    assert answer is not None
    return answer["result"]


async def tool_awaited(worker: LangGraphReactAgent) -> str:
    return await blocking_tool(worker).ainvoke({"query": QUERY})


async def tool_from_a_host_thread(worker: LangGraphReactAgent) -> str:
    return await asyncio.to_thread(blocking_tool(worker).invoke, {"query": QUERY})


async def streaming_tool_to_a_sub_agent_without_a_stream(worker: LangGraphReactAgent) -> str:
    [delegation] = DelegationToolManager().register_resources([RunOnly(worker)])
    return await delegation.ainvoke({"query": QUERY})


def parent_run_from_a_host_thread(delegation: Callable[[LangGraphReactAgent], Any], to: str = "worker") -> Reach:
    """A sync host's coordinator: its blocking `run` (on the blocking calls' loop) called from a thread of the host."""

    def ask(worker: LangGraphReactAgent) -> str:
        model = delegating_model(f"delegate_to_{to}")
        parent = LangGraphReactAgent("boss", "Delegate.", model=model, tools=[delegation(worker)])
        assert parent.run("Go.")["output"] == "Relayed."
        return tool_answer(model.prompts[-1])

    async def reach(worker: LangGraphReactAgent) -> str:
        return await asyncio.to_thread(ask, worker)

    return reach


def blocking_tool(worker: LangGraphReactAgent) -> Any:
    return DelegationToolManager()._create_delegation_tool(worker)


def streaming_tool(worker: LangGraphReactAgent) -> Any:
    [delegation] = DelegationToolManager().register_resources([worker])
    return delegation


REACHES: dict[str, Reach] = {
    "graph parent arun": graph_parent_run,
    "graph parent arun_stream": graph_parent_stream,
    "LangGraph prebuilt parent": prebuilt_parent,
    "ADK parent arun": adk_parent_run,
    "tool awaited": tool_awaited,
    "tool from a host thread": tool_from_a_host_thread,
    "streaming tool, no stream": streaming_tool_to_a_sub_agent_without_a_stream,
    "graph parent run() from a host thread": parent_run_from_a_host_thread(blocking_tool),
    "streaming tool, graph parent run() from a host thread": parent_run_from_a_host_thread(streaming_tool),
}


async def host_session(reach: Reach, database: Path) -> tuple[list[str], set[str], int]:
    """The host's loop: its saver, its own turns on its thread around the delegations."""
    async with AsyncSqliteSaver.from_conn_string(str(database)) as saver:
        worker = LangGraphReactAgent("worker", "Answer.", model=answering_model(10), checkpointer=saver)
        await worker.arun("Before.", **HOST_THREAD)
        answers = [await asyncio.wait_for(reach(worker), 30) for _ in range(DELEGATIONS)]
        after = await worker.arun("After.", **HOST_THREAD)
        threads = {saved.config["configurable"]["thread_id"] async for saved in saver.alist(None)}
        return answers, threads, len(after["full_final_state"]["messages"])


def on_a_loop_run_by_hand(work: Awaitable[Any]) -> Any:
    outcome: dict[str, Any] = {}

    def serve() -> None:
        loop = asyncio.new_event_loop()
        try:
            outcome["value"] = loop.run_until_complete(work)
        except BaseException as e:
            outcome["error"] = e
        finally:
            loop.close()

    thread = threading.Thread(target=serve)
    thread.start()
    thread.join(60)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def on_uvloop(work: Awaitable[Any]) -> Any:
    uvloop = pytest.importorskip("uvloop")
    return uvloop.run(work)


HOST_LOOPS: dict[str, Callable[[Any], Any]] = {
    "asyncio.run": asyncio.run,
    "loop run by hand": on_a_loop_run_by_hand,
    "uvloop": on_uvloop,
}


@pytest.mark.parametrize("host_loop", HOST_LOOPS)
@pytest.mark.parametrize("reach", REACHES)
def test_the_sub_agent_answers_on_the_hosts_saver_and_keeps_only_the_hosts_thread(reach, host_loop, tmp_path):
    session = host_session(REACHES[reach], tmp_path / "threads.sqlite")
    runner = HOST_LOOPS[host_loop]

    answers, threads, host_messages = runner(session)

    assert answers == [ANSWERED] * DELEGATIONS
    # The delegations' own threads are gone; the host's thread holds both of its turns.
    assert threads == {"host-thread"}
    assert host_messages == 4


# More callers than the host loop's pool has threads, each holding one of them (`asyncio.to_thread`) while the
# sub-agent's run on that loop needs the pool for its own sync steps: every caller answers.
CALLERS = DEFAULT_SIZE + 2
MANY_CALLERS_BOUND_SECONDS = 60


def tool_invoked_from_a_host_thread(worker: LangGraphReactAgent) -> Reach:
    tool = blocking_tool(worker)

    async def reach(worker: LangGraphReactAgent) -> str:
        return await asyncio.to_thread(tool.invoke, {"query": QUERY})

    return reach


def tool_invoked_from_the_hosts_own_threads(worker: LangGraphReactAgent) -> Reach:
    tool = blocking_tool(worker)

    async def reach(worker: LangGraphReactAgent) -> str:
        answered: Future[str] = Future()

        def ask() -> None:
            try:
                answered.set_result(tool.invoke({"query": QUERY}))
            except BaseException as error:
                answered.set_exception(error)

        threading.Thread(target=ask, daemon=True).start()
        return await asyncio.wrap_future(answered)

    return reach


def three_deep(worker: LangGraphReactAgent) -> Reach:
    """The coordinator's blocking delegation goes to "middle" (on the host's saver too), whose sync tool invokes the
    blocking delegation to the worker from a thread of the host loop's pool."""
    to_the_worker = blocking_tool(worker)

    def ask_worker(query: str) -> str:
        return str(to_the_worker.invoke({"query": query}))

    tool = StructuredTool.from_function(ask_worker, name="ask_worker", description="Ask the worker.")
    model = PassAlongModel(tool_name="ask_worker")
    middle = LangGraphReactAgent("middle", "Delegate.", model=model, tools=[tool], checkpointer=worker.checkpointer)
    return parent_run_from_a_host_thread(lambda _: blocking_tool(middle), to="middle")


MANY_CALLERS: dict[str, tuple[Callable[[LangGraphReactAgent], Reach], str]] = {
    "blocking tool invoked": (tool_invoked_from_a_host_thread, ANSWERED),
    "blocking tool invoked from the host's own threads": (tool_invoked_from_the_hosts_own_threads, ANSWERED),
    "graph parent run(), blocking tool": (lambda worker: parent_run_from_a_host_thread(blocking_tool), ANSWERED),
    "graph parent run(), streaming tool": (lambda worker: parent_run_from_a_host_thread(streaming_tool), ANSWERED),
    "graph parent run(), three deep": (three_deep, f"[middle] {ANSWERED}"),
}


async def many_callers_at_once(way: str, database: Path) -> tuple[list[str], set[str]]:
    async with AsyncSqliteSaver.from_conn_string(str(database)) as saver:
        worker = LangGraphReactAgent("worker", "Answer.", model=answering_model(CALLERS), checkpointer=saver)
        reach = MANY_CALLERS[way][0](worker)
        answers = await asyncio.wait_for(
            asyncio.gather(*(reach(worker) for _ in range(CALLERS))), MANY_CALLERS_BOUND_SECONDS
        )
        threads = {saved.config["configurable"]["thread_id"] async for saved in saver.alist(None)}
        return answers, threads


async def after_a_backlog(work: Awaitable[Any]) -> Any:
    # More quick jobs at once than the host's pool has threads, before the callers come.
    await asyncio.gather(*(asyncio.to_thread(time.sleep, 0.001) for _ in range(5 * DEFAULT_SIZE)))
    return await work


MANY_CALLERS_HOST_LOOPS: dict[str, Callable[[Any], Any]] = {
    **HOST_LOOPS,
    "asyncio.run after a backlog on its pool": lambda work: asyncio.run(after_a_backlog(work)),
}


@pytest.mark.parametrize("host_loop", MANY_CALLERS_HOST_LOOPS)
@pytest.mark.parametrize("way", MANY_CALLERS)
def test_more_host_threads_than_the_hosts_pool_has_all_get_answers(way, host_loop, tmp_path):
    answers, threads = MANY_CALLERS_HOST_LOOPS[host_loop](many_callers_at_once(way, tmp_path / "threads.sqlite"))

    assert answers == [MANY_CALLERS[way][1]] * CALLERS
    assert threads == set()
