"""The one long-lived loop of blocking calls: shared, refused inside a running loop, context kept, stoppable,
and a loop of its own in a forked child."""

import asyncio
import contextvars
import os
import subprocess
import sys
import textwrap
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


def test_many_calls_from_many_threads_leave_one_thread_and_no_task(blocking_loop):
    async def answer(number: int) -> int:
        await asyncio.sleep(0.001)
        return number

    with ThreadPoolExecutor(max_workers=16, thread_name_prefix="blocking-loop-caller") as pool:
        results = list(pool.map(lambda number: blocking_loop.run(answer(number)), range(200)))

    assert results == list(range(200))
    # The pool's threads are gone; the loop's one thread stays for the next call. Only the threads of this
    # test are read: other tests' threads in this process come and go meanwhile.
    names = ("blocking-loop-caller", "test-blocking-loop")
    ours = [thread for thread in threading.enumerate() if thread.name.startswith(names)]
    assert ours == [blocking_loop.thread]
    loop, _ = blocking_loop.run(running_loop_and_context())
    assert blocking_loop.run(pending_tasks()) == 0
    assert loop.is_running()


async def pending_tasks() -> int:
    return len(asyncio.all_tasks() - {asyncio.current_task()})


FORKING_HOST = textwrap.dedent(
    """
    import asyncio, os, threading
    from qorv_agents.utils.blocking_loop import BLOCKING_LOOP

    async def where():
        await asyncio.sleep(0)
        return os.getpid()

    def fork_and_call(when):
        pid = os.fork()
        if pid == 0:
            try:
                answers = [BLOCKING_LOOP.run(where()) for _ in range(3)]
                print(when, "child", answers == [os.getpid()] * 3, flush=True)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        print(when, "parent", BLOCKING_LOOP.run(where()) == os.getpid(), flush=True)

    fork_and_call("before-any-call")
    fork_and_call("after-a-call")
    # A thread holds the loop's lock as the process forks (it is starting the loop); it does not
    # come along into the child.
    BLOCKING_LOOP._lock.acquire()
    threading.Timer(0.5, BLOCKING_LOOP._lock.release).start()
    fork_and_call("while-a-thread-starts-the-loop")
    """
)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork on this platform")
def test_a_forked_child_runs_blocking_calls_on_a_loop_of_its_own():
    # In a process of its own: the test process is not forked. A child that hangs ends the run.
    done = subprocess.run([sys.executable, "-c", FORKING_HOST], capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines() == [
        f"{when} {side} True"
        for when in ("before-any-call", "after-a-call", "while-a-thread-starts-the-loop")
        for side in ("child", "parent")
    ], done.stderr
