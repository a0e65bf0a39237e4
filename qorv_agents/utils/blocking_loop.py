"""The event loop the agents' blocking calls run on: one loop, on one daemon thread, for the whole process.

A provider's HTTP client (LangChain's `ChatOpenAI` among them) keeps its open connections on the
event loop that opened them. Run each time on a fresh loop (`asyncio.run`), the second blocking call
found the connections of the first call's loop, closed by then, and failed with "Event loop is
closed". Every blocking call therefore runs on the same loop, which a daemon thread keeps running:
one loop for every agent, since hosts hand one model object to several agents. The thread starts
with the first blocking call and is stopped at the interpreter's exit.

Sync work on the loop (a graph's sync tools) runs on a `LendingPool`: a blocking call made from
such a tool (a tool that runs another agent) lends the pool a thread while it waits, so nested
blocking calls never wait on each other for a thread.
"""

import asyncio
import atexit
import contextvars
import os
import threading
import weakref
from collections.abc import Coroutine
from typing import Any, TypeVar

from qorv_agents.utils.lending_pool import LendingPool
from qorv_agents.utils.thread_waits import BLOCKED_THREAD

T = TypeVar("T")

# How long the closing of the loop waits for its thread to finish the tasks it still had.
CLOSE_TIMEOUT_SECONDS = 5.0


class RunningLoopError(RuntimeError):
    """A blocking call came from a thread whose event loop is running: waiting would stall that loop."""


class BlockingLoop:
    """Runs coroutines to completion for callers without a running event loop, all on one loop.

    Calls from several threads at once run side by side on the loop. The caller's context
    variables travel with its coroutine. `close` stops the loop after cancelling what still runs
    on it; the next call starts a new one. A process forked from this one starts its own.
    """

    def __init__(self, name: str) -> None:
        self._name = name
        self._lock = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._pool: LendingPool | None = None
        _blocking_loops.add(self)

    @property
    def thread(self) -> threading.Thread | None:
        """The loop's thread, once a call has started it."""
        return self._thread

    def runs_on(self, loop: asyncio.AbstractEventLoop) -> bool:
        """Whether `loop` is this blocking loop."""
        return loop is self._loop

    def run(self, coroutine: Coroutine[Any, Any, T]) -> T:
        """Run `coroutine` on the loop and wait for its result; refused inside a running loop.

        A refused coroutine is closed unstarted, so it is not reported as never awaited.
        """
        try:
            asyncio.get_running_loop()
        except RuntimeError:
            pass
        else:
            coroutine.close()
            raise RunningLoopError(
                "a blocking call cannot run in a thread whose event loop is running (it would stall that loop)"
            )
        # The context of the scheduling thread goes with the task (`call_soon_threadsafe` copies it), naming the
        # thread it blocks.
        loop, pool = self._started_loop()
        context = contextvars.copy_context()
        context.run(BLOCKED_THREAD.set, threading.get_ident())
        future = context.run(asyncio.run_coroutine_threadsafe, coroutine, loop)
        try:
            with pool.lend_a_thread():
                return future.result()
        except BaseException:
            # Interrupted while waiting (Ctrl-C): the run on the loop ends too.
            future.cancel()
            raise

    def close(self) -> None:
        """Cancel what still runs on the loop, stop it and wait (bounded) for its thread to end."""
        with self._lock:
            loop, thread = self._loop, self._thread
            self._loop = self._thread = self._pool = None
        if loop is None or thread is None:
            return
        try:
            loop.call_soon_threadsafe(loop.stop)
        except RuntimeError:
            return  # closed meanwhile
        if thread is not threading.current_thread():
            thread.join(CLOSE_TIMEOUT_SECONDS)

    def _started_loop(self) -> tuple[asyncio.AbstractEventLoop, LendingPool]:
        with self._lock:
            if self._loop is None or self._pool is None:
                loop = asyncio.new_event_loop()
                pool = LendingPool(f"{self._name}-work")
                loop.set_default_executor(pool)
                thread = threading.Thread(target=_serve, args=(loop,), name=self._name, daemon=True)
                thread.start()
                self._loop, self._thread, self._pool = loop, thread, pool
            return self._loop, self._pool


    def _forget_the_parents_loop(self) -> None:
        """In a forked child: the parent's loop thread did not come along, and its lock may have been
        held by a thread that did not either (one starting the loop as the process forked)."""
        self._lock = threading.Lock()
        self._loop = self._thread = self._pool = None


_blocking_loops: weakref.WeakSet[BlockingLoop] = weakref.WeakSet()


def _forget_the_parents_loops() -> None:
    for blocking_loop in list(_blocking_loops):
        blocking_loop._forget_the_parents_loop()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_the_parents_loops)


def _serve(loop: asyncio.AbstractEventLoop) -> None:
    """The loop thread: run until stopped, then end the remaining tasks and async generators, and close."""
    asyncio.set_event_loop(loop)
    try:
        loop.run_forever()
    finally:
        try:
            remaining = asyncio.all_tasks(loop)
            for task in remaining:
                task.cancel()
            loop.run_until_complete(asyncio.gather(*remaining, return_exceptions=True))
            loop.run_until_complete(loop.shutdown_asyncgens())
        finally:
            asyncio.set_event_loop(None)
            loop.close()


# The loop of every agent's blocking calls.
BLOCKING_LOOP = BlockingLoop("qorv-agents-blocking-calls")
atexit.register(BLOCKING_LOOP.close)
