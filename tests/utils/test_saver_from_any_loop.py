"""A host's async saver made on its loop serves an agent's graph from any loop, its calls kept on its own loop.

One table over where the graph's calls come from (the saver's own loop, `asyncio.run` in another thread, a
loop run by hand, uvloop, the blocking calls' loop): a checkpoint written, read, listed and the thread
deleted. The wrappers are one per saver and go with the graphs that hold them. A sync host's blocking runs
on its loop's saver, from more threads of that loop's pool than it has, answer turn by turn.

The saver's loop stopped or closed, before a call or while it waits, fails the call at once with a clear
error, for every kind of graph agent and every way to run it; a saver's loop run again serves again. Two
agents sharing a saver take turns on a thread they share.

A saver with blocking methods only (its async ones LangGraph's stubs raising NotImplementedError) is refused when
a graph agent is built, naming the checkpointer: every run of the agent is async and would fail.
"""

import asyncio
import gc
import re
import threading
import weakref
from collections.abc import AsyncIterator, Awaitable, Callable, Iterator, Sequence
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Any

from langchain_core.runnables import RunnableConfig

import pytest
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage
from langgraph.checkpoint.base import BaseCheckpointSaver, empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite import SqliteSaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.graph import END, StateGraph
from langgraph.graph.message import add_messages
from typing_extensions import Annotated, TypedDict

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from qorv_agents.exceptions import AgentBuildError, AgentRunError
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP
from qorv_agents.utils.langgraph import saver_from_any_loop as module
from qorv_agents.utils.langgraph.saver_from_any_loop import SaverFromAnyLoop, SaverLoopNotRunning, saver_from_any_loop
from qorv_agents.utils.lending_pool import DEFAULT_SIZE
from qorv_agents.utils.thread_turns import THREAD_TURNS
from tests.unfinished_turns import ScriptedStreamingChatModel

BOUND_SECONDS = 30
THREAD = {"configurable": {"thread_id": "t", "checkpoint_ns": ""}}


class HostLoop:
    """A host's loop running in a thread of its own, with a SQLite saver made on it."""

    def __init__(self, database: Path) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self._saver_context = AsyncSqliteSaver.from_conn_string(str(database))
        self.saver: AsyncSqliteSaver = self.on_its_loop(self._saver_context.__aenter__())

    def on_its_loop(self, work: Awaitable[Any]) -> Any:
        return asyncio.run_coroutine_threadsafe(work, self.loop).result(BOUND_SECONDS)  # type: ignore[arg-type]

    def stop(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(BOUND_SECONDS)

    def run_again(self) -> None:
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        self.on_its_loop(asyncio.sleep(0))  # back once the loop runs, not when its thread starts

    def close(self) -> None:
        if self.loop.is_closed():
            # The SQLite connection serves whichever loop awaits it: closed here on a loop of its own, and waited
            # for. (Its `stop()` would post its end to the calling thread's current loop, which an earlier run
            # on uvloop may have left set and closed: the driver's thread then fails, charged to a later test.)
            in_a_thread(lambda: asyncio.run(asyncio.wait_for(self.saver.conn.close(), BOUND_SECONDS)))
            return
        if not self.loop.is_running():
            self.run_again()
        self.on_its_loop(self._saver_context.__aexit__(None, None, None))
        self.stop()
        self.loop.close()


@pytest.fixture
def host(tmp_path: Path) -> Iterator[HostLoop]:
    host = HostLoop(tmp_path / "threads.sqlite")
    yield host
    host.close()


async def a_thread_saved_read_listed_and_deleted(saver: Any) -> tuple[bool, int, bool]:
    config = await saver.aput(THREAD, empty_checkpoint(), {"step": 0}, {})
    found = await saver.aget_tuple(config) is not None
    listed = [saved async for saved in saver.alist(THREAD)]
    await saver.adelete_thread("t")
    return found, len(listed), await saver.aget_tuple(THREAD) is None


def in_a_thread(run: Callable[[], Any]) -> Any:
    outcome: dict[str, Any] = {}

    def serve() -> None:
        try:
            outcome["value"] = run()
        except BaseException as error:
            outcome["error"] = error

    thread = threading.Thread(target=serve)
    thread.start()
    thread.join(BOUND_SECONDS)
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def by_hand(work: Awaitable[Any]) -> Any:
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(work)
    finally:
        loop.close()


def on_uvloop(work: Awaitable[Any]) -> Any:
    uvloop = pytest.importorskip("uvloop")
    return uvloop.run(work)


CALLERS: dict[str, Callable[[HostLoop, Any], Any]] = {
    "the saver's own loop": lambda host, saver: host.on_its_loop(a_thread_saved_read_listed_and_deleted(saver)),
    "asyncio.run in a thread": lambda host, saver: in_a_thread(
        lambda: asyncio.run(a_thread_saved_read_listed_and_deleted(saver))
    ),
    "a loop run by hand in a thread": lambda host, saver: in_a_thread(
        lambda: by_hand(a_thread_saved_read_listed_and_deleted(saver))
    ),
    "uvloop in a thread": lambda host, saver: in_a_thread(
        lambda: on_uvloop(a_thread_saved_read_listed_and_deleted(saver))
    ),
    "the blocking calls' loop": lambda host, saver: BLOCKING_LOOP.run(a_thread_saved_read_listed_and_deleted(saver)),
}


@pytest.mark.parametrize("caller", CALLERS)
def test_the_saver_serves_every_loop(caller, host):
    saver = saver_from_any_loop(host.saver)

    assert CALLERS[caller](host, saver) == (True, 1, True)


def test_one_wrapper_per_saver_and_none_kept_for_dropped_savers(host):
    first, second = saver_from_any_loop(host.saver), saver_from_any_loop(host.saver)
    assert first is second and isinstance(first, SaverFromAnyLoop)
    assert saver_from_any_loop(first) is first
    # A saver bound to no loop is used as it is.
    in_memory = InMemorySaver()
    assert saver_from_any_loop(in_memory) is in_memory

    class LoopBoundSaver(InMemorySaver):
        def __init__(self) -> None:
            super().__init__()
            self.loop = host.loop

    wrappers = [saver_from_any_loop(LoopBoundSaver()) for _ in range(60)]
    assert len({id(wrapper) for wrapper in wrappers}) == 60
    dropped = [weakref.ref(wrapper.saver) for wrapper in wrappers]
    del wrappers
    gc.collect()
    assert [saver() for saver in dropped] == [None] * 60
    assert module._wrappers[id(host.saver)] is first


# A sync host's own blocking `run` of an agent on its saver, from more of its loop's pool threads than the pool
# has, all on one conversation thread: every turn answers and the thread keeps each turn whole, in turn.
TURNS = DEFAULT_SIZE + 2


async def blocking_turns_on_one_thread() -> list[str]:
    async with AsyncSqliteSaver.from_conn_string(":memory:") as saver:
        replies = [AIMessage(content=f"Answer {i}.", response_metadata={"finish_reason": "stop"}) for i in range(TURNS)]
        agent = LangGraphReactAgent("host", "Answer.", model=ScriptedStreamingChatModel(replies=replies), checkpointer=saver)
        turns = (asyncio.to_thread(agent.run, f"Question {i}.", configurable={"thread_id": "t"}) for i in range(TURNS))
        await asyncio.wait_for(asyncio.gather(*turns), BOUND_SECONDS)
        state = await agent._compiled_graph.aget_state({"configurable": {"thread_id": "t"}})
        return [message.type for message in state.values["messages"]]


HOST_LOOPS: dict[str, Callable[[Any], Any]] = {
    "asyncio.run": asyncio.run,
    "a loop run by hand": lambda work: in_a_thread(lambda: by_hand(work)),
    "uvloop": on_uvloop,
}


@pytest.mark.parametrize("host_loop", HOST_LOOPS)
def test_a_sync_hosts_runs_on_its_loops_saver_all_answer_turn_by_turn(host_loop):
    assert HOST_LOOPS[host_loop](blocking_turns_on_one_thread()) == ["human", "ai"] * TURNS


# The host's saver loop stopped (a loop run by hand, idle between calls) or closed, while a call waits on it.
ENDINGS = {"stopped": "stopped while a call waited on it", "closed": "was closed while a call waited on it"}


@pytest.mark.parametrize("ending", ENDINGS)
def test_a_call_waiting_on_the_savers_loop_fails_when_the_loop_ends(ending, host, caplog):
    saver = saver_from_any_loop(host.saver)
    stopping, busy = threading.Event(), threading.Event()

    def stop_once_free() -> None:
        host.loop.stop()
        stopping.set()
        busy.wait(BOUND_SECONDS)

    # The loop is told to stop, then stays busy: a call queued meanwhile waits on a loop that still runs, which
    # ends its round without starting the call. (Queued before this callback runs, the call would start in the
    # same round and be under way when the loop closes, its SQLite work left to fail in the driver's thread.)
    host.loop.call_soon_threadsafe(stop_once_free)
    assert stopping.wait(BOUND_SECONDS)

    async def waits_while_the_loop_ends() -> None:
        waiting = asyncio.ensure_future(saver.aget_tuple(THREAD))
        await asyncio.sleep(0)  # queued on the busy loop, which stops once it is free
        busy.set()
        host.thread.join(BOUND_SECONDS)
        if ending == "closed":
            host.loop.close()
        with pytest.raises(SaverLoopNotRunning, match=f"AsyncSqliteSaver {ENDINGS[ending]}"):
            await asyncio.wait_for(waiting, BOUND_SECONDS)
        # Later calls are refused, not left waiting.
        with pytest.raises(SaverLoopNotRunning, match="AsyncSqliteSaver is (not running|closed)"):
            await asyncio.wait_for(saver.aput(THREAD, empty_checkpoint(), {}, {}), BOUND_SECONDS)

    asyncio.run(waits_while_the_loop_ends())
    # The saver's blocking calls too, which would wait for the loop for good.
    with pytest.raises(SaverLoopNotRunning, match="AsyncSqliteSaver is (not running|closed)"):
        saver.get_tuple(THREAD)
    if ending == "stopped":
        # The host runs its loop again: the saver serves again.
        host.run_again()
        assert asyncio.run(a_thread_saved_read_listed_and_deleted(saver)) == (True, 1, True)
    # Nothing of the failed call is left pending on the saver's loop for good, to be reported when collected.
    gc.collect()
    assert [record.getMessage() for record in caplog.records if record.name == "asyncio"] == []


class EchoState(TypedDict, total=False):
    messages: Annotated[list[BaseMessage], add_messages]


class EchoAgent(BaseLangGraphAgent):
    """A graph agent of a host's own, compiling its layout with the checkpointer it was given."""

    def __init__(self, name: str, checkpointer: Any, before_answer: Callable[[], None] = lambda: None) -> None:
        super().__init__(name, "Echo.", state_schema=EchoState, checkpointer=checkpointer)
        self.before_answer = before_answer

    def define_graph(self, graph_builder: StateGraph) -> Any:
        async def echo(state: EchoState) -> dict[str, Any]:
            self.before_answer()
            return {"messages": [AIMessage(content=f"echo: {state['messages'][-1].content}")]}

        graph_builder.add_node("echo", echo)
        graph_builder.set_entry_point("echo")
        graph_builder.add_edge("echo", END)
        return graph_builder.compile(checkpointer=self.checkpointer)

    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        return {"messages": [HumanMessage(content=input_data)]}

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        return final_state_result["messages"][-1].content


class ScriptedModel(ScriptedStreamingChatModel):
    before_answer: Callable[[], None] = lambda: None

    def _next(self, messages: list[BaseMessage]) -> AIMessage:
        self.before_answer()
        return super()._next(messages)


def answer(text: str) -> AIMessage:
    return AIMessage(content=text, response_metadata={"finish_reason": "stop"})


ON_THREAD = {"configurable": {"thread_id": "t"}}


def react_agent(saver: Any, before_answer: Callable[[], None]) -> LangGraphReactAgent:
    model = ScriptedModel(replies=[answer("Answer.")], before_answer=before_answer)
    return LangGraphReactAgent("react", "Answer.", model=model, checkpointer=saver)


async def streamed(agent: BaseLangGraphAgent) -> str:
    """Everything the agent's A2A stream told its reader, an error among it."""
    return repr([record async for record in agent.arun_a2a_stream("Hello.", **ON_THREAD)])


def blocking_delegation(saver: Any, before_answer: Callable[[], None]) -> str:
    """What the host's own graph agent answered a parent delegating to it from a blocking run."""
    call = {"name": "delegate_to_echo", "args": {"query": "hi"}, "id": "call-1"}
    model = ScriptedModel(replies=[AIMessage(content="", tool_calls=[call]), answer("Done.")])
    sub = EchoAgent("echo", saver, before_answer)
    LangGraphReactAgent("parent", "Delegate.", model=model, agents=[sub]).run("Ask.")
    return str(model.prompts[-1][-1].content)


# Each way a host runs a graph agent on its saver; a run that fails gives its error's message.
AGENT_PATHS: dict[str, Callable[[Any, Callable[[], None]], str]] = {
    "ReAct agent, arun on another loop": lambda saver, before: in_a_thread(
        lambda: asyncio.run(react_agent(saver, before).arun("Hello.", **ON_THREAD))
    )["output"],
    "ReAct agent, blocking run": lambda saver, before: react_agent(saver, before).run("Hello.", **ON_THREAD)["output"],
    "ReAct agent, A2A stream on another loop": lambda saver, before: in_a_thread(
        lambda: asyncio.run(streamed(react_agent(saver, before)))
    ),
    "own graph agent, arun on another loop": lambda saver, before: in_a_thread(
        lambda: asyncio.run(EchoAgent("echo", saver, before).arun("Hello.", **ON_THREAD))
    )["output"],
    "own graph agent, blocking run": lambda saver, before: EchoAgent("echo", saver, before).run(
        "Hello.", **ON_THREAD
    )["output"],
    "blocking delegation to an own graph agent": blocking_delegation,
}
ANSWERS = {
    "ReAct agent, arun on another loop": "Answer.",
    "ReAct agent, blocking run": "Answer.",
    "ReAct agent, A2A stream on another loop": "Answer.",
    "own graph agent, arun on another loop": "echo: Hello.",
    "own graph agent, blocking run": "echo: Hello.",
    "blocking delegation to an own graph agent": "echo: hi",
}


def stopped(host: HostLoop) -> None:
    host.stop()


def closed(host: HostLoop) -> None:
    host.stop()
    host.loop.close()


# The saver's loop: when it ends (before the run, or while the run answers), and what the run says.
LOOP_STATES: dict[str, tuple[Callable[[HostLoop], None] | None, Callable[[HostLoop], None] | None, str]] = {
    "running": (None, None, ""),
    "idle (stopped before the run)": (stopped, None, "AsyncSqliteSaver is not running"),
    "closed before the run": (closed, None, "AsyncSqliteSaver is closed"),
    "stopped during the run": (None, stopped, "AsyncSqliteSaver (is not running|stopped while a call waited)"),
}
# (A loop closed during a run is left to the test of a waiting call above: database calls already under way, the SQLite
# driver's own, fail in the driver's thread whatever waits for them.)


@pytest.mark.parametrize("loop_state", LOOP_STATES)
@pytest.mark.parametrize("path", AGENT_PATHS)
def test_every_graph_agent_runs_on_a_savers_running_loop_and_fails_at_once_on_its_ended_one(path, loop_state, host):
    end_before, end_during, refusal = LOOP_STATES[loop_state]
    if end_before:
        end_before(host)
    try:
        said = AGENT_PATHS[path](host.saver, (lambda: end_during(host)) if end_during else (lambda: None))
    except AgentRunError as error:
        said = str(error)

    if refusal:
        assert re.search(refusal, said), said
    else:
        assert ANSWERS[path] in said


class ModelWaitingForASecondTurn(ScriptedStreamingChatModel):
    """Answers only once another turn of the same thread waits for this one (or has ended beside it)."""

    others: list[asyncio.Task[Any]] = []

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        async with asyncio.timeout(BOUND_SECONDS):
            while not self.others or not (
                self.others[0].done() or any(entry.waiters for entry in THREAD_TURNS._entries.values())
            ):
                await asyncio.sleep(0.01)
        return await super()._agenerate(messages, stop, run_manager, **kwargs)


def test_two_agents_on_one_saver_take_turns_on_a_thread_they_share():
    async def two_turns() -> list[tuple[str, str]]:
        async with AsyncSqliteSaver.from_conn_string(":memory:") as saver:
            model = ModelWaitingForASecondTurn(replies=[answer("Answer.")])
            first = asyncio.ensure_future(
                LangGraphReactAgent("react", "Answer.", model=model, checkpointer=saver).arun("First.", **ON_THREAD)
            )
            await asyncio.sleep(0)
            model.others.append(asyncio.ensure_future(EchoAgent("echo", saver).arun("Second.", **ON_THREAD)))
            await asyncio.wait_for(asyncio.gather(first, model.others[0]), BOUND_SECONDS)
            saved = await saver.aget_tuple({"configurable": {"thread_id": "t", "checkpoint_ns": ""}})
            assert saved is not None
            return [(message.type, message.content) for message in saved.checkpoint["channel_values"]["messages"]]

    assert asyncio.run(two_turns()) == [
        ("human", "First."),
        ("ai", "Answer."),
        ("human", "Second."),
        ("ai", "echo: Second."),
    ]


class SubclassedSqliteSaver(SqliteSaver):
    """A host's own saver on LangGraph's blocking SQLite one."""


class BlockingOnlySaver(BaseCheckpointSaver[Any]):
    """A host's saver implementing the blocking methods only: its async ones are the base class's."""

    def __init__(self) -> None:
        super().__init__()
        self.kept = InMemorySaver()

    def get_tuple(self, config: RunnableConfig) -> Any:
        return self.kept.get_tuple(config)

    def list(self, config: RunnableConfig | None, **kwargs: Any) -> Iterator[Any]:
        return self.kept.list(config, **kwargs)

    def put(self, config: RunnableConfig, checkpoint: Any, metadata: Any, new_versions: Any) -> RunnableConfig:
        return self.kept.put(config, checkpoint, metadata, new_versions)

    def put_writes(
        self, config: RunnableConfig, writes: Sequence[tuple[str, Any]], task_id: str, task_path: str = ""
    ) -> None:
        self.kept.put_writes(config, writes, task_id, task_path)

    def get_next_version(self, current: Any, channel: None) -> Any:
        return self.kept.get_next_version(current, channel)


@asynccontextmanager
async def in_memory() -> AsyncIterator[Any]:
    yield InMemorySaver()


@asynccontextmanager
async def async_sqlite() -> AsyncIterator[Any]:
    async with AsyncSqliteSaver.from_conn_string(":memory:") as saver:
        yield saver


@asynccontextmanager
async def blocking_sqlite(kind: type[SqliteSaver]) -> AsyncIterator[Any]:
    with kind.from_conn_string(":memory:") as saver:
        yield saver


@asynccontextmanager
async def blocking_only() -> AsyncIterator[Any]:
    yield BlockingOnlySaver()


# Each saver a host may give, and the name a graph agent refuses it by (None: taken).
GIVEN_SAVERS: dict[str, tuple[Callable[[], Any], str | None]] = {
    "InMemorySaver": (in_memory, None),
    "AsyncSqliteSaver": (async_sqlite, None),
    "SqliteSaver": (lambda: blocking_sqlite(SqliteSaver), "SqliteSaver"),
    "a subclass of SqliteSaver": (lambda: blocking_sqlite(SubclassedSqliteSaver), "SubclassedSqliteSaver"),
    "a host's saver with blocking methods only": (blocking_only, "BlockingOnlySaver"),
}
GRAPH_AGENTS: dict[str, Callable[[Any], BaseLangGraphAgent]] = {
    "ReAct agent": lambda saver: react_agent(saver, lambda: None),
    "own graph agent": lambda saver: EchoAgent("echo", saver),
}


@pytest.mark.parametrize("saver_kind", GIVEN_SAVERS)
@pytest.mark.parametrize("agent_kind", GRAPH_AGENTS)
def test_a_saver_with_blocking_methods_only_is_refused_when_the_agent_is_built(agent_kind, saver_kind):
    """Where every run of the agent failed with LangGraph's "does not support async methods"."""
    given, refused_as = GIVEN_SAVERS[saver_kind]

    async def build_and_run() -> str:
        async with given() as saver:
            try:
                agent = GRAPH_AGENTS[agent_kind](saver)
            except AgentBuildError as error:
                return f"refused: {error}"
            result = await asyncio.wait_for(agent.arun("Hello.", **ON_THREAD), BOUND_SECONDS)
            saved = await agent._compiled_graph.aget_state(ON_THREAD)
            return f"{result['output']} saved: {len(saved.values['messages'])}"

    said = asyncio.run(build_and_run())

    if refused_as is None:
        assert re.fullmatch(r"(Answer\.|echo: Hello\.) saved: 2", said), said
    else:
        assert said.startswith("refused: "), said
        assert re.search(rf"checkpointer {refused_as} has no async methods", said), said
        assert "AsyncSqliteSaver" in said
