"""Which tasks wait, through worker threads, for an OS thread: read from what the process is doing right now.

A tool may hand work to a worker thread that carries none of its run's context (the host loop's default
executor under `arun`, a pool of its own, a `threading.Thread` it joins) and wait for it. When that work waits
in turn for something the tool's run holds, neither ever ends. Such a wait is found here only where it is seen
for certain, never guessed: a worker running a pool's work item is waited for by the tasks awaiting that item's
future and by the threads blocked on its result; a thread is waited for by the threads joining it. A wait of
any other shape (a future a thread was handed to complete, a queue, a lock) is not seen, and nothing is refused
for it.

A task's context is read from Python 3.12 on; before, a wait that ends at a task is not seen.

Everything is read without stopping the other threads: a look may miss a wait that is just starting, so
callers look again while they wait.
"""

import asyncio
import concurrent.futures
import sys
import threading
import types
from collections.abc import Callable, Iterator
from concurrent.futures import Future
from contextlib import contextmanager
from contextvars import Context, ContextVar
from typing import Any

# The OS thread a blocking call blocks while its coroutine runs on another thread's loop; set in the context
# the coroutine is started with.
BLOCKED_THREAD: ContextVar[int | None] = ContextVar("qorv_agents_blocked_thread", default=None)

# How many threads and tasks one look follows; a look past it finds nothing.
_MAX_STEPS = 1000

# The futures of the work our own pools' workers run, by OS thread (the standard pool's workers are read from
# their stacks).
_POOL_WORK: dict[int, Future[Any]] = {}

_FUTURE_FILE = sys.modules[Future.__module__].__file__
_THREADING_FILE = threading.__file__
_WORKER_FILE = concurrent.futures.thread.__file__
_JOINS = frozenset({"join", "_wait_for_tstate_lock"})


def threads_blocked_here() -> set[int]:
    """The OS threads that wait for the running code: its own, and the one of the blocking call it runs for."""
    blocked = {threading.get_ident()}
    if (caller := BLOCKED_THREAD.get()) is not None:
        blocked.add(caller)
    return blocked


def waited_for_by(threads: set[int], inside: Callable[[Context], bool]) -> bool:
    """Whether a task whose context `inside` accepts waits, through worker threads, for one of `threads`."""
    frames = sys._current_frames()
    pending, seen = list(threads), set(threads)
    while pending and len(seen) < _MAX_STEPS:
        thread = pending.pop()
        for waiter in _waiters_of(thread, frames):
            if isinstance(waiter, asyncio.Task):
                context = waiter.get_context() if hasattr(waiter, "get_context") else None  # Python 3.12+
                if context is not None and inside(context):
                    return True
            elif waiter not in seen:
                seen.add(waiter)
                pending.append(waiter)
    return False


def _waiters_of(thread: int, frames: dict[int, types.FrameType]) -> Iterator[asyncio.Task[Any] | int]:
    """The tasks and threads seen waiting for `thread`: for the work item it runs, or for its end."""
    work = _work_of(thread, frames.get(thread))
    for other, frame in frames.items():
        if other == thread:
            continue
        for step in _stack(frame):
            code = step.f_code  # read first: a frame's locals are read only where they may tell
            if work is not None and code.co_filename == _FUTURE_FILE and step.f_locals.get("self") is work:
                yield other  # blocked in `result()` or `exception()` of the work's future
                break
            if code.co_filename == _THREADING_FILE and code.co_name in _JOINS:
                owner = step.f_locals.get("self")
                if isinstance(owner, threading.Thread) and owner.ident == thread:
                    yield other
                    break
    if work is not None:
        yield from _tasks_awaiting(work)


@contextmanager
def pool_work(future: Future[Any]) -> Iterator[None]:
    """Mark the calling worker thread as running the work of `future` for the block."""
    thread = threading.get_ident()
    _POOL_WORK[thread] = future
    try:
        yield
    finally:
        del _POOL_WORK[thread]


def _work_of(thread: int, frame: types.FrameType | None) -> Future[Any] | None:
    """The future of the work item a pool's worker runs, if it runs one."""
    if (future := _POOL_WORK.get(thread)) is not None:
        return future
    for step in _stack(frame):
        if step.f_code.co_filename == _WORKER_FILE and step.f_code.co_name == "run":
            future = getattr(step.f_locals.get("self"), "future", None)
            if isinstance(future, Future):
                return future
    return None


def _tasks_awaiting(work: Future[Any]) -> Iterator[asyncio.Task[Any]]:
    """The tasks awaiting the asyncio future that `run_in_executor` (or `wrap_future`) chained to `work`."""
    for callback in list(getattr(work, "_done_callbacks", ())):
        for cell in getattr(callback, "__closure__", None) or ():
            try:
                chained = cell.cell_contents
            except ValueError:
                continue
            if not isinstance(chained, asyncio.Future) or isinstance(chained, asyncio.Task):
                continue
            loop = chained.get_loop()
            try:
                tasks = asyncio.all_tasks(loop)
            except RuntimeError:
                continue
            for task in tasks:
                if getattr(task, "_fut_waiter", None) is chained:
                    yield task


def _stack(frame: types.FrameType | None) -> Iterator[types.FrameType]:
    while frame is not None:
        yield frame
        frame = frame.f_back
