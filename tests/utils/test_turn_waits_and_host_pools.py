"""A host's pool whose threads all run calls waiting for a thread's turn keeps its size: work the running turn waits
for, queued behind those calls, runs on a thread of the package's own, and a pool that merely runs the waiting
callers runs its other jobs as it was sized to."""

import asyncio
import concurrent.futures
import sqlite3
import threading
import time
from typing import Any

import pytest
from langchain_core.messages import AIMessage
from langchain_core.tools import StructuredTool
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from tests.unfinished_turns import ScriptedStreamingChatModel
from tests.utils.test_turns_from_worker_threads import on_a_loop_run_by_hand

ANSWER = "ok"
WAIT_LIMIT_SECONDS = 20


class GatedModel(ScriptedStreamingChatModel):
    """Answers every turn after `pause` seconds, streamed or whole (the whole answer made on its loop's default
    executor); a turn asking "first" also waits until `gate` is set, once it has set `entered`."""

    gate: Any = None
    entered: Any = None
    pause: float = 0.0
    # What a "first" turn runs on its loop's default executor once let through.
    needs: Any = None

    async def _wait(self, messages) -> None:
        await asyncio.sleep(self.pause)
        if messages[-1].content == "first":
            self.entered.set()
            while not self.gate.is_set():
                await asyncio.sleep(0.01)
            if self.needs is not None:
                await asyncio.get_running_loop().run_in_executor(None, self.needs)

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        await self._wait(messages)
        return await super()._agenerate(messages, stop, run_manager, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs):
        await self._wait(messages)
        async for chunk in super()._astream(messages, stop, run_manager, **kwargs):
            yield chunk


def answering_agent(turns: int, pause: float = 0.0, gate: threading.Event | None = None,
                    entered: threading.Event | None = None, needs: Any = None) -> LangGraphReactAgent:
    replies = [AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"}) for _ in range(turns)]
    model = GatedModel(replies=replies, pause=pause, gate=gate, entered=entered, needs=needs)
    return LangGraphReactAgent("worker", "Answer.", model=model, tools=[], checkpointer=InMemorySaver())


def run_from(entry: str, agent: LangGraphReactAgent, thread: str = "t") -> str:
    configurable = {"thread_id": thread}
    if entry == "run":
        return str(agent.run("q", configurable=configurable)["output"])

    async def one_turn() -> str:
        if entry == "arun_stream":
            texts = [item async for item in agent.arun_stream("q", configurable=configurable) if isinstance(item, str)]
            return "".join(texts).strip()
        return str((await agent.arun("q", configurable=configurable))["output"])

    if entry == "loop by hand":
        return str(on_a_loop_run_by_hand(one_turn()))
    return asyncio.run(one_turn())


@pytest.mark.parametrize("entry", ["run", "arun", "arun_stream", "loop by hand"])
def test_a_host_pool_running_turns_of_one_thread_keeps_its_size(entry):
    """A host's pool of 2 runs 8 turns on one thread, each waiting for the one before, and 12 jobs of its own: every
    turn answers, and the pool never runs more than 2 jobs at once nor starts a third thread."""
    turns = 8
    agent = answering_agent(turns, pause=0.05)
    pool = concurrent.futures.ThreadPoolExecutor(2)
    running, peak, lock = [0], [0], threading.Lock()

    def other_job() -> None:
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        time.sleep(0.02)
        with lock:
            running[0] -= 1

    try:
        asked: list[concurrent.futures.Future[Any]] = [pool.submit(run_from, entry, agent) for _ in range(turns)]
        jobs = [pool.submit(other_job) for _ in range(12)]
        _, waiting = concurrent.futures.wait([*asked, *jobs], timeout=WAIT_LIMIT_SECONDS)

        assert not waiting
        assert [call.result() for call in asked] == [ANSWER] * turns
        assert peak[0] <= 2 and len(pool._threads) == 2 and pool._max_workers == 2
    finally:
        pool.shutdown(wait=False, cancel_futures=True)


def size_one_pool_caller(ending: str, agent: LangGraphReactAgent, give_up: threading.Event) -> str:
    """A caller on the host's pool waiting for the turn on thread "t": answered, or given up once `give_up` is set."""
    if ending == "answered":
        return run_from("run", agent)

    async def given_up() -> str:
        asking = asyncio.ensure_future(agent.arun("q", configurable={"thread_id": "t"}))
        while not give_up.is_set() and not asking.done():
            await asyncio.sleep(0.01)
        asking.cancel()
        try:
            await asking
        except asyncio.CancelledError:
            return "gave up"
        return "answered"

    return asyncio.run(given_up())


@pytest.mark.parametrize("ending", ["answered", "cancelled"])
def test_a_full_pool_the_running_turn_needs_runs_its_work_and_keeps_its_size(ending):
    """The holder's loop runs on a pool of 1 holding a thread-bound SQLite connection; two callers on that pool wait
    for the holder's turn (one holds the pool's thread, one is queued), and the holder's model call then needs that
    pool: the holder answers, each caller's wait ends (its turn answered, or given up first), and the pool is still
    one thread, its connection usable."""
    gate, entered, ran = threading.Event(), threading.Event(), threading.Event()
    agent = answering_agent(3, gate=gate, entered=entered, needs=ran.set)
    pool = concurrent.futures.ThreadPoolExecutor(1)
    give_up = threading.Event()

    async def holder_and_callers() -> tuple[list[str], str]:
        loop = asyncio.get_running_loop()
        loop.set_default_executor(pool)
        connection = await loop.run_in_executor(None, sqlite3.connect, ":memory:")
        holding = asyncio.ensure_future(agent.arun("first", configurable={"thread_id": "t"}))
        while not entered.is_set() and not holding.done():  # the holder's model call runs: it holds the turn
            await asyncio.sleep(0.01)
        callers = [loop.run_in_executor(None, size_one_pool_caller, ending, agent, give_up) for _ in range(2)]
        while pool._work_queue.empty():  # one caller runs, the other is queued
            await asyncio.sleep(0.01)
        if ending == "cancelled":
            give_up.set()
            await asyncio.wait(callers, timeout=WAIT_LIMIT_SECONDS)
        gate.set()
        first = await asyncio.wait_for(holding, WAIT_LIMIT_SECONDS)
        said = [first["output"], *await asyncio.wait_for(asyncio.gather(*callers), WAIT_LIMIT_SECONDS)]
        used = await loop.run_in_executor(None, lambda: str(connection.execute("select 'usable'").fetchone()[0]))
        return said, used

    try:
        said, used = asyncio.run(holder_and_callers())
    finally:
        gate.set()
        give_up.set()
        pool.shutdown(wait=False)

    assert said == [ANSWER, *([ANSWER] * 2 if ending == "answered" else ["gave up"] * 2)]
    assert ran.is_set() and used == "usable"
    assert len(pool._threads) == 1 and pool._max_workers == 1


@pytest.mark.parametrize("entry", ["run", "arun"])
@pytest.mark.parametrize("kind", ["awaits", "blocks on"])
def test_a_tool_needing_the_host_pool_its_waiting_calls_fill_answers(kind, entry):
    """A tool hands two blocking turns on its run's own thread to a host pool of 2, then needs that pool itself
    (awaiting `run_in_executor` on it, or blocking on `submit(...).result()`): the run answers, then both turns do, and
    the pool keeps its 2 threads."""
    pool = concurrent.futures.ThreadPoolExecutor(2)
    agents: list[LangGraphReactAgent] = []
    asked: list[concurrent.futures.Future[Any]] = []

    def ask_again() -> str:
        return str(agents[0].run("again", configurable={"thread_id": "t"})["output"])

    def work() -> str:
        return "work done"

    async def hand_over_then_await(query: str) -> str:
        asked.extend(pool.submit(ask_again) for _ in range(2))
        while not pool._work_queue.empty() or len(pool._threads) < 2:  # both pool threads run a waiting call
            await asyncio.sleep(0.01)
        return await asyncio.get_running_loop().run_in_executor(pool, work)

    def hand_over_then_block(query: str) -> str:
        asked.extend(pool.submit(ask_again) for _ in range(2))
        while not pool._work_queue.empty() or len(pool._threads) < 2:
            time.sleep(0.01)
        return pool.submit(work).result()

    tool = StructuredTool.from_function(
        hand_over_then_block if kind == "blocks on" else None,
        coroutine=hand_over_then_await if kind == "awaits" else None,
        name="hand_over", description="Hand the question over.")
    model = ScriptedStreamingChatModel(replies=[
        AIMessage(content="", tool_calls=[{"name": "hand_over", "args": {"query": "q"}, "id": "c1"}],
                  response_metadata={"finish_reason": "tool_calls"}),
        *(AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"}) for _ in range(3)),
    ])
    agents.append(LangGraphReactAgent("worker", "Answer.", model=model, tools=[tool], checkpointer=InMemorySaver()))
    try:
        said: list[str] = []
        host = threading.Thread(target=lambda: said.append(run_from(entry, agents[0])), daemon=True)
        host.start()
        host.join(WAIT_LIMIT_SECONDS)
        _, waiting = concurrent.futures.wait(asked, timeout=WAIT_LIMIT_SECONDS)

        assert said == [ANSWER] and not waiting
        assert [call.result() for call in asked] == [ANSWER] * 2
        assert len(pool._threads) == 2 and pool._max_workers == 2
    finally:
        pool.shutdown(wait=False, cancel_futures=True)
