"""A call waiting for a thread's turn lends a thread only to a pool the turns ahead of it may need (the default
executor of the loop a turn runs on), and gives it back however its wait ends. A pool the host sized, that merely
runs the waiting callers, keeps its size."""

import asyncio
import concurrent.futures
import threading
import time
from typing import Any

import pytest
from langchain_core.messages import AIMessage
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

    async def _wait(self, messages) -> None:
        await asyncio.sleep(self.pause)
        if messages[-1].content == "first":
            self.entered.set()
            while not self.gate.is_set():
                await asyncio.sleep(0.01)

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        await self._wait(messages)
        return await super()._agenerate(messages, stop, run_manager, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs):
        await self._wait(messages)
        async for chunk in super()._astream(messages, stop, run_manager, **kwargs):
            yield chunk


def answering_agent(turns: int, pause: float = 0.0, gate: threading.Event | None = None,
                    entered: threading.Event | None = None) -> LangGraphReactAgent:
    replies = [AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"}) for _ in range(turns)]
    model = GatedModel(replies=replies, pause=pause, gate=gate, entered=entered)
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


@pytest.mark.parametrize("ending", ["answered", "cancelled"])
def test_a_pool_the_running_turn_needs_is_lent_threads_and_gets_them_back(ending):
    """The holder's loop runs on a pool of 1; two callers on that pool wait for the holder's turn: the pool may run one
    more thread for each while it waits, and is back to 1 once each wait has ended (its turn answered, or given up)."""
    gate, entered = threading.Event(), threading.Event()
    agent = answering_agent(3, gate=gate, entered=entered)
    pool = concurrent.futures.ThreadPoolExecutor(1)
    lent_at_most = [1]

    give_up = threading.Event()

    def waiting_caller() -> str:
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

    async def holder_and_callers() -> list[str]:
        loop = asyncio.get_running_loop()
        loop.set_default_executor(pool)
        holding = asyncio.ensure_future(agent.arun("first", configurable={"thread_id": "t"}))
        while not entered.is_set() and not holding.done():  # the holder's model call runs: it holds the turn
            await asyncio.sleep(0.01)
        callers = [loop.run_in_executor(None, waiting_caller) for _ in range(2)]
        deadline = time.monotonic() + WAIT_LIMIT_SECONDS
        while pool._max_workers < 3 and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        lent_at_most[0] = pool._max_workers
        give_up.set()
        if ending == "cancelled":
            await asyncio.wait(callers, timeout=WAIT_LIMIT_SECONDS)
        gate.set()
        first = await asyncio.wait_for(holding, WAIT_LIMIT_SECONDS)
        return [first["output"], *await asyncio.wait_for(asyncio.gather(*callers), WAIT_LIMIT_SECONDS)]

    try:
        said = asyncio.run(holder_and_callers())
    finally:
        gate.set()
        give_up.set()
        pool.shutdown(wait=False)

    assert said == [ANSWER, *([ANSWER] * 2 if ending == "answered" else ["gave up"] * 2)]
    assert lent_at_most[0] == 3
    assert pool._max_workers == 1
