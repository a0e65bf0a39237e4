"""The one long-lived loop of blocking calls: shared, refused inside a running loop, context kept, stoppable."""

import asyncio
import contextvars
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from qorv_agents.utils.blocking_loop import BlockingLoop, RunningLoopError

request_id: contextvars.ContextVar[str] = contextvars.ContextVar("request_id", default="none")


@pytest.fixture
def blocking_loop():
    loop = BlockingLoop("test-blocking-loop")
    yield loop
    loop.close()


async def running_loop_and_context() -> tuple[asyncio.AbstractEventLoop, str]:
    await asyncio.sleep(0)
    return asyncio.get_running_loop(), request_id.get()


def test_every_call_runs_on_the_same_loop_with_the_callers_context(blocking_loop):
    def call(name: str):
        request_id.set(name)
        return blocking_loop.run(running_loop_and_context())

    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(call, [f"caller-{n}" for n in range(8)]))

    assert len({id(loop) for loop, _ in results}) == 1
    assert [context for _, context in results] == [f"caller-{n}" for n in range(8)]


def test_calls_from_several_threads_run_side_by_side(blocking_loop):
    both_started = threading.Barrier(2, timeout=10)

    async def meet() -> str:
        # Both runs must be on the loop at once for the barrier to open.
        await asyncio.get_running_loop().run_in_executor(None, both_started.wait)
        return "met"

    with ThreadPoolExecutor(max_workers=2) as pool:
        assert list(pool.map(lambda _: blocking_loop.run(meet()), range(2))) == ["met", "met"]


async def test_a_call_inside_a_running_loop_is_refused_and_the_coroutine_closed(blocking_loop):
    coroutine = running_loop_and_context()

    with pytest.raises(RunningLoopError, match="running"):
        blocking_loop.run(coroutine)

    assert coroutine.cr_frame is None  # closed, never started
    assert blocking_loop.thread is None


def test_the_runs_failure_reaches_the_caller(blocking_loop):
    async def fail():
        raise ValueError("model down")

    with pytest.raises(ValueError, match="model down"):
        blocking_loop.run(fail())
    assert blocking_loop.run(running_loop_and_context())[1] == "none"


def test_close_ends_the_thread_and_cancels_what_still_runs(blocking_loop):
    cancelled = threading.Event()
    started = threading.Event()

    async def forever():
        started.set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            cancelled.set()
            raise

    waiter = threading.Thread(target=lambda: pytest.raises(BaseException, blocking_loop.run, forever()), daemon=True)
    waiter.start()
    assert started.wait(10)
    thread = blocking_loop.thread

    blocking_loop.close()

    thread.join(10)
    waiter.join(10)
    assert not thread.is_alive() and not waiter.is_alive() and cancelled.is_set()
    # The next call starts a new loop.
    assert blocking_loop.run(running_loop_and_context())[1] == "none"
    assert blocking_loop.thread is not thread
