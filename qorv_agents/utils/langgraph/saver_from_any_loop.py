"""A host's checkpointer that works from any event loop, while its own calls stay on the loop that made it.

LangGraph's async savers (`AsyncSqliteSaver`, `AsyncPostgresSaver`) belong to the loop that made them (kept
as `loop`): their connection and locks fail on another ("... is bound to a different event loop"). Their
own blocking methods already cross over to that loop. An agent's graph is compiled with this wrapper
around such a saver, so a run of the agent works on any loop: each of the saver's async calls runs on its
own loop, awaited across. The run's own steps (its sync tools among them) stay on the loop that runs it,
and on that loop's thread pool: a run made for a caller that blocks (the blocking calls' loop) never
needs a thread of the host loop's pool, which the blocked callers may all be holding.

The saver's loop has to run while its calls are made: a call made while that loop is stopped or closed, or
waiting when it stops or closes, fails at once with `SaverLoopNotRunning`, never waits for it for good.
"""

import asyncio
import concurrent.futures
import contextlib
import sys
import threading
import weakref
from collections.abc import AsyncIterator, Callable, Coroutine
from typing import Any, TypeVar

from langgraph.checkpoint.base import BaseCheckpointSaver

T = TypeVar("T")

# How often a call waiting on the saver's loop checks that the loop still runs.
LOOP_CHECK_SECONDS = 0.05


class SaverLoopNotRunning(RuntimeError):
    """The event loop a checkpointer belongs to is stopped or closed, so its calls cannot run."""

# The savers' async methods that only work on their own loop.
_ASYNC_METHODS = (
    "aget",
    "aget_tuple",
    "aput",
    "aput_writes",
    "adelete_thread",
    "adelete_for_runs",
    "acopy_thread",
    "aprune",
    "aget_delta_channel_history",
)

# The saver's own blocking methods cross over to its loop themselves (and would wait for good on a loop that
# does not run).
_BLOCKING_METHODS = (
    "get",
    "get_tuple",
    "list",
    "put",
    "put_writes",
    "delete_thread",
    "delete_for_runs",
    "copy_thread",
    "prune",
    "get_delta_channel_history",
)

# One wrapper per saver while any graph holds it: agents sharing a saver share its threads, and the turns
# kept on those threads are keyed by the graph's checkpointer. Keyed by the saver's id, which the wrapper
# keeps alive (a map keyed by the saver itself would keep every saver alive through its wrapper).
_wrappers: "weakref.WeakValueDictionary[int, SaverFromAnyLoop]" = weakref.WeakValueDictionary()
_wrappers_lock = threading.Lock()


def underlying_saver(checkpointer: Any) -> Any:
    """The host's own saver behind `checkpointer`: what a graph's checkpointer stands for."""
    return checkpointer.saver if isinstance(checkpointer, SaverFromAnyLoop) else checkpointer


def saver_from_any_loop(checkpointer: Any) -> Any:
    """`checkpointer` usable from any loop if it belongs to one; anything else as it is."""
    if not isinstance(checkpointer, BaseCheckpointSaver) or isinstance(checkpointer, SaverFromAnyLoop):
        return checkpointer
    if not isinstance(getattr(checkpointer, "loop", None), asyncio.AbstractEventLoop):
        return checkpointer
    with _wrappers_lock:
        wrapper = _wrappers.get(id(checkpointer))
        if wrapper is None:
            wrapper = _wrappers[id(checkpointer)] = SaverFromAnyLoop(checkpointer)
        return wrapper


class SaverFromAnyLoop(BaseCheckpointSaver[Any]):
    """Runs each async call of a loop-bound saver on the saver's loop; every other call goes to the saver."""

    def __init__(self, saver: BaseCheckpointSaver[Any]) -> None:
        # The saver's serializer as it is: `BaseCheckpointSaver.__init__` would wrap it again.
        self.saver = saver
        self.serde = saver.serde

    def __getattr__(self, name: str) -> Any:
        # What the saver has beyond the base class (its `loop`, `conn`, `setup`).
        if name == "saver":
            raise AttributeError(name)
        return getattr(self.saver, name)

    @property
    def config_specs(self) -> list[Any]:
        return self.saver.config_specs

    def get_next_version(self, current: Any, channel: None) -> Any:
        return self.saver.get_next_version(current, channel)

    def with_allowlist(self, extra_allowlist: Any) -> Any:
        return saver_from_any_loop(self.saver.with_allowlist(extra_allowlist))

    async def alist(self, config: Any, **kwargs: Any) -> AsyncIterator[Any]:
        listing = self.saver.alist(config, **kwargs)
        try:
            while True:
                try:
                    yield await self._on_the_savers_loop(_next(listing))
                except StopAsyncIteration:
                    return
        finally:
            await self._on_the_savers_loop(listing.aclose())  # type: ignore[attr-defined]

    async def _on_the_savers_loop(self, call: Coroutine[Any, Any, T]) -> T:
        home: asyncio.AbstractEventLoop = self.saver.loop  # type: ignore[attr-defined]
        if home is asyncio.get_running_loop():
            return await call
        if not _runs(home):
            call.close()
            raise self._not_running(home, waited=False)
        try:
            started, cancel = _start_on(home, call)
        except RuntimeError:  # closed since
            call.close()
            raise self._not_running(home, waited=False) from None
        waiting = asyncio.wrap_future(started)
        try:
            while not waiting.done():
                await asyncio.wait({waiting}, timeout=LOOP_CHECK_SECONDS)
                if not waiting.done() and not _runs(home):
                    # A call queued on a stopped loop would never run, nor one on a closed loop.
                    raise self._not_running(home, waited=True)
        except BaseException:
            # Cancelling the wait cancels the call: one not yet started on the saver's loop never starts
            # there (its coroutine is closed now), one under way is cancelled on that loop.
            cancel()
            waiting.cancel()  # an outcome coming later is for nobody
            raise
        return waiting.result()

    def _not_running(self, home: asyncio.AbstractEventLoop, *, waited: bool) -> SaverLoopNotRunning:
        if waited:
            state = ("was closed" if home.is_closed() else "stopped") + " while a call waited on it"
        else:
            state = "is closed" if home.is_closed() else "is not running"
        return SaverLoopNotRunning(
            f"The event loop of the checkpointer {type(self.saver).__name__} {state}: its calls run only on "
            "the loop that made it, so keep that loop running (in a thread of its own, for instance) while "
            "agents use the checkpointer"
        )


def _start_on(
    home: asyncio.AbstractEventLoop, call: Coroutine[Any, Any, T]
) -> tuple["concurrent.futures.Future[T]", Callable[[], None]]:
    """`call` started on `home` once that loop runs the start: its outcome, awaitable from another loop, and
    how to cancel it from any thread.

    The start is a plain callback queued on `home`; the call's task is made inside it and takes its first step
    there at once, so no task of the call waits to be stepped by a loop that may stop right after. A call
    cancelled before its start ran (the loop stopped or was closed first) never starts: its coroutine is
    closed, and no task is made. One under way is cancelled on its loop.
    """
    outcome: concurrent.futures.Future[T] = concurrent.futures.Future()
    lock = threading.Lock()
    started: list[bool] = []
    cancelled: list[bool] = []
    tasks: list[asyncio.Task[T]] = []

    def start() -> None:
        with lock:
            if cancelled:
                call.close()
                return
            started.append(True)
        # Its first step runs here, outside the lock: a cancel meanwhile reaches the task after this callback.
        task = _stepped_task(home, call, cancelled)
        tasks.append(task)
        if task.done():
            _copy_outcome(task, outcome)  # its callbacks would wait for the loop's next round
        else:
            task.add_done_callback(lambda done: _copy_outcome(done, outcome))

    def cancel() -> None:
        with lock:
            cancelled.append(True)
            if not started:
                call.close()  # never started, and never will be
                outcome.cancel()
                return
        with contextlib.suppress(RuntimeError):  # closed meanwhile: the call under way ended with its loop
            home.call_soon_threadsafe(lambda: tasks[0].cancel())

    home.call_soon_threadsafe(start)
    return outcome, cancel


def _stepped_task(
    home: asyncio.AbstractEventLoop, call: Coroutine[Any, Any, T], cancelled: list[bool]
) -> "asyncio.Task[T]":
    """A task of `call` on `home` (the running loop) that has taken its first step."""
    if sys.version_info >= (3, 12):
        return asyncio.Task(call, loop=home, eager_start=True)
    # Python 3.11 steps a new task at the loop's next round only: a call cancelled before then is closed unrun
    # (on a loop closed before then, asyncio reports the task destroyed while pending).
    return home.create_task(_unless_cancelled(call, cancelled))


async def _unless_cancelled(call: Coroutine[Any, Any, T], cancelled: list[bool]) -> T:
    if cancelled:
        call.close()
        raise asyncio.CancelledError
    return await call


def _copy_outcome(task: "asyncio.Task[T]", outcome: "concurrent.futures.Future[T]") -> None:
    # The task's error is taken even when nobody waits any more, so it is not reported as never retrieved.
    error = None if task.cancelled() else task.exception()
    if task.cancelled():
        outcome.cancel()
    elif outcome.set_running_or_notify_cancel():
        if error is not None:
            outcome.set_exception(error)
        else:
            outcome.set_result(task.result())


def _runs(loop: asyncio.AbstractEventLoop) -> bool:
    return loop.is_running() and not loop.is_closed()


async def _next(listing: AsyncIterator[T]) -> T:
    return await anext(listing)


def _awaited_on_the_savers_loop(name: str) -> Any:
    async def forward(self: SaverFromAnyLoop, *args: Any, **kwargs: Any) -> Any:
        return await self._on_the_savers_loop(getattr(self.saver, name)(*args, **kwargs))

    forward.__name__ = forward.__qualname__ = name
    return forward


def _handed_to_the_saver(name: str) -> Any:
    def forward(self: SaverFromAnyLoop, *args: Any, **kwargs: Any) -> Any:
        home: asyncio.AbstractEventLoop = self.saver.loop  # type: ignore[attr-defined]
        if not _runs(home):
            raise self._not_running(home, waited=False)
        return getattr(self.saver, name)(*args, **kwargs)

    forward.__name__ = forward.__qualname__ = name
    return forward


for _name in _ASYNC_METHODS:
    setattr(SaverFromAnyLoop, _name, _awaited_on_the_savers_loop(_name))
for _name in _BLOCKING_METHODS:
    setattr(SaverFromAnyLoop, _name, _handed_to_the_saver(_name))
