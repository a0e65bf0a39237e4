"""A host's async saver made on its loop serves an agent's graph from any loop, its calls kept on its own loop.

One table over where the graph's calls come from (the saver's own loop, `asyncio.run` in another thread, a
loop run by hand, uvloop, the blocking calls' loop): a checkpoint written, read, listed and the thread
deleted. The wrappers are one per saver and go with the graphs that hold them. A sync host's blocking runs
on its loop's saver, from more threads of that loop's pool than it has, answer turn by turn.
"""

import asyncio
import gc
import threading
import weakref
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from langchain_core.messages import AIMessage
from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP
from qorv_agents.utils.langgraph import saver_from_any_loop as module
from qorv_agents.utils.langgraph.saver_from_any_loop import SaverFromAnyLoop, saver_from_any_loop
from qorv_agents.utils.lending_pool import DEFAULT_SIZE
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

    def close(self) -> None:
        self.on_its_loop(self._saver_context.__aexit__(None, None, None))
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(BOUND_SECONDS)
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
