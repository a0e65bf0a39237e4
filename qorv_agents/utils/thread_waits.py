"""Which tasks wait, through worker threads, for an OS thread: read from what the process is doing right now.

A tool may hand work to a worker thread that carries none of its run's context (the host loop's default
executor under `arun`, a pool of its own, a `threading.Thread` it joins) and wait for it. When that work waits
in turn for something the tool's run holds, neither ever ends. Such a wait is found here only where it is seen
for certain, never guessed: a worker running a pool's work item is waited for by the threads blocked on that
item's future (in its `result()` or `exception()`, or in `concurrent.futures.wait` or `as_completed` where
nothing but that future can end the wait) and by the tasks awaiting the asyncio future chained to it, directly
or through what completes only with it (a gather's outer future, `asyncio.wait`'s own waiter, `asyncio.shield`'s
outer future, the next of `asyncio.as_completed`'s awaits where that future is the last pending, a task group's
exit, and an `asyncio.to_thread` task standing for it in those); a thread is waited for by the threads joining it. A wait of any other shape (a future a thread was handed to complete, an
event the worker sets, a queue, a lock, a wait that another future may end first) is not seen, and nothing is
refused for it.
A future whose work is a call that itself waits for the looking call's turn (`stuck`) ends no wait first: a wait
over it and the looked-for work ends only with the latter, and is seen.

A task's context is read from Python 3.12 on; before, a wait that ends at a task is not seen.

Everything is read without stopping the other threads: a look may miss a wait that is just starting, so
callers look again while they wait.
"""

import asyncio
import concurrent.futures
import sys
import threading
import types
from collections.abc import Callable, Collection, Iterator
from concurrent.futures import Future
from contextlib import contextmanager
from contextvars import Context, ContextVar
from typing import Any

# The OS thread a blocking call blocks while its coroutine runs on another thread's loop; set in the context
# the coroutine is started with.
BLOCKED_THREAD: ContextVar[int | None] = ContextVar("qorv_agents_blocked_thread", default=None)

# Whether a task's context can be read (Python 3.12 on): without it, no wait that ends at a task is seen.
TASK_CONTEXTS_READ = hasattr(asyncio.Task, "get_context")

# How many threads and tasks one look follows; a look past it finds nothing.
_MAX_STEPS = 1000

# The futures of the work our own pools' workers run, by OS thread (the standard pool's workers are read from
# their stacks).
_POOL_WORK: dict[int, Future[Any]] = {}

_FUTURE_FILE = sys.modules[Future.__module__].__file__
_THREADING_FILE = threading.__file__
_WORKER_FILE = concurrent.futures.thread.__file__
_JOINS = frozenset({"join", "_wait_for_tstate_lock"})


def _nested_code(function: Callable[..., Any], name: str) -> types.CodeType | None:
    """The code of the function `name` defined inside `function`; None where this Python defines none."""
    for constant in function.__code__.co_consts:
        if isinstance(constant, types.CodeType) and constant.co_name == name:
            return constant
    return None


# The frames a thread blocks in until a work item's future is done.
_RESULT_CODE, _EXCEPTION_CODE = Future.result.__code__, Future.exception.__code__
_FUTURES_WAIT_CODE = concurrent.futures.wait.__code__
_AS_COMPLETED_CODE = concurrent.futures.as_completed.__code__
# The done-callbacks through which an asyncio future completes once the one it is on has: `run_in_executor`'s and
# `wrap_future`'s chain, a gather's child, `asyncio.wait`'s count, shield's inner future, as_completed's queueing
# of a done future (the `_wait_for_one` awaited takes it from a queue of its own; Python 3.13 defines it
# otherwise, and that wait is not seen there). Known by their code, never by what they hold.
_CHAIN_CODE = _nested_code(asyncio.futures._chain_future, "_call_set_state")  # type: ignore[attr-defined]
_GATHER_CODE = _nested_code(asyncio.gather, "_done_callback")
_ASYNCIO_WAIT_CODE = _nested_code(asyncio.tasks._wait, "_on_completion")  # type: ignore[attr-defined]
_SHIELD_CODE = _nested_code(asyncio.shield, "_inner_done_callback")
_ASYNCIO_AS_COMPLETED_CODE = _nested_code(asyncio.as_completed, "_on_completion")
_FOLLOWED_CODES = tuple(
    code
    for code in (_CHAIN_CODE, _GATHER_CODE, _ASYNCIO_WAIT_CODE, _SHIELD_CODE, _ASYNCIO_AS_COMPLETED_CODE)
    if code is not None
)
# A task of `asyncio.to_thread` only awaits its worker: it stands for the worker's future.
_TO_THREAD_CODE = asyncio.to_thread.__code__
# A task group's count of its tasks, where it has one (Python 3.11 on).
_TASK_GROUP_DONE = getattr(getattr(asyncio, "TaskGroup", None), "_on_task_done", None)


def threads_blocked_here() -> set[int]:
    """The OS threads that wait for the running code: its own, and the one of the blocking call it runs for."""
    blocked = {threading.get_ident()}
    if (caller := BLOCKED_THREAD.get()) is not None:
        blocked.add(caller)
    return blocked


def waited_for_by(
    threads: set[int], inside: Callable[[Context], bool], stuck: Collection[int] = frozenset()
) -> bool:
    """Whether a task whose context `inside` accepts waits, through worker threads, for one of `threads`.

    `stuck`: threads that cannot go on before that task's run ends (calls waiting for the turn it holds); the work
    they run never ends a wait first, so a wait over it and the work of `threads` ends only with the latter."""
    frames = sys._current_frames()
    stuck_work = _stuck_work(frames, set(threads) | set(stuck))
    blocked = _blocked_threads(frames, stuck_work)
    pending, seen = list(threads), set(threads)
    while pending and len(seen) < _MAX_STEPS:
        thread = pending.pop()
        for waiter in _waiters_of(thread, frames.get(thread), blocked, stuck_work):
            if isinstance(waiter, asyncio.Task):
                context = waiter.get_context() if hasattr(waiter, "get_context") else None  # Python 3.12+
                if context is not None and inside(context):
                    return True
            elif waiter not in seen:
                seen.add(waiter)
                pending.append(waiter)
    return False


def _stuck_work(frames: dict[int, types.FrameType], threads: set[int]) -> dict[int, Any]:
    """The futures, by id, of the work `threads` run and of what completes only after it (`_completed_only_after`)."""
    starts = [work for thread in threads if (work := _work_of(thread, frames.get(thread))) is not None]
    stuck: dict[int, Any] = {id(work): work for work in starts}
    pending: list[Any] = list(starts)
    while pending and len(stuck) < _MAX_STEPS:
        future = pending.pop()
        for callback in _done_callbacks(future):
            after = _relaying_task(callback, future) or _completed_only_after(callback, future, stuck)
            if after is not None and id(after) not in stuck:
                stuck[id(after)] = after
                pending.append(after)
    return stuck


def _waiters_of(
    thread: int, frame: types.FrameType | None, blocked: dict[object, list[int]], stuck: dict[int, Any]
) -> Iterator[asyncio.Task[Any] | int]:
    """The tasks and threads seen waiting for `thread`: for the work item it runs, or for its end."""
    yield from blocked.get(thread, ())
    if (work := _work_of(thread, frame)) is not None:
        yield from blocked.get(work, ())
        yield from _tasks_awaiting(work, stuck)


def _blocked_threads(frames: dict[int, types.FrameType], stuck: dict[int, Any]) -> dict[object, list[int]]:
    """The threads blocked until a work item's future is done or a thread has ended, by that future or thread.

    Read once per look: each thread by the innermost frame it blocks in."""
    blocked: dict[object, list[int]] = {}
    for thread, frame in frames.items():
        for step in _stack(frame):
            if until := _blocked_until(step, stuck):
                for awaited in until:
                    blocked.setdefault(awaited, []).append(thread)
                break
    return blocked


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


def _blocked_until(frame: types.FrameType, stuck: dict[int, Any]) -> Collection[object]:
    """The futures (or the thread, by its id) whose end `frame` blocks its thread for, seen for certain.

    A wait that another future may end first (`wait` other than for all, `as_completed` with others pending) blocks
    for none of them for certain; a future in `stuck` ends none first."""
    code = frame.f_code  # read first: a frame's locals are read only where they may tell
    if code.co_filename == _FUTURE_FILE:
        if code is _RESULT_CODE or code is _EXCEPTION_CODE:
            return (frame.f_locals.get("self"),)
        if code is _FUTURES_WAIT_CODE or code is _AS_COMPLETED_CODE:
            local = frame.f_locals
            # `wait` reads its `not_done` before it blocks and never shrinks it; `as_completed` takes from its
            # `pending` only between its waits.
            waited = local.get("not_done" if code is _FUTURES_WAIT_CODE else "pending")
            if "waiter" not in local or not isinstance(waited, set):
                return ()  # not past its early returns: it may not block
            try:
                pending = [future for future in tuple(waited) if isinstance(future, Future) and not future.done()]
            except RuntimeError:  # changed as it was read: the wait is not blocked
                return ()
            if code is _FUTURES_WAIT_CODE and local.get("return_when") == concurrent.futures.ALL_COMPLETED:
                return pending
            return _ending_only_with(pending, stuck)
    elif code.co_filename == _THREADING_FILE and code.co_name in _JOINS:
        owner = frame.f_locals.get("self")
        if isinstance(owner, threading.Thread) and owner.ident is not None:
            return (owner.ident,)
    return ()


def _ending_only_with(pending: list[Any], stuck: dict[int, Any]) -> Collection[object]:
    """What a wait that the first of `pending` to end may end waits for for certain: all of them where each is
    stuck, the one that is not where one is; nothing where several may end it."""
    free = [future for future in pending if id(future) not in stuck]
    if not free:
        return pending
    return free if len(free) == 1 else ()


def _tasks_awaiting(work: Future[Any], stuck: dict[int, Any]) -> Iterator[asyncio.Task[Any]]:
    """The tasks awaiting the asyncio future that `run_in_executor` (or `wrap_future`) chained to `work`, or a
    future that completes only once that one has: a gather's outer future, `asyncio.wait`'s own waiter, shield's
    outer future, as_completed's next take from its queue."""
    pending: list[Any] = [work]
    seen = {id(work)}
    while pending and len(seen) < _MAX_STEPS:
        future = pending.pop()
        for callback in _done_callbacks(future):
            owner = getattr(callback, "__self__", None)
            if (task := _relaying_task(callback, future)) is not None:
                if id(task) not in seen:
                    seen.add(id(task))
                    pending.append(task)
            elif isinstance(owner, asyncio.Task):
                # A task awaiting the future is woken by a method of its own.
                if getattr(owner, "_fut_waiter", None) is future:
                    yield owner
            elif (after := _completed_only_after(callback, future, stuck)) is not None and id(after) not in seen:
                seen.add(id(after))
                pending.append(after)


def _relaying_task(callback: Any, future: Any) -> asyncio.Task[Any] | None:
    """The `asyncio.to_thread` task that `callback` wakes as `future` completes: it completes only with `future`, so
    it stands for it (it is waited for where it is awaited, not by its own run)."""
    task = getattr(callback, "__self__", None)
    if not isinstance(task, asyncio.Task) or getattr(task, "_fut_waiter", None) is not future:
        return None
    return task if getattr(task.get_coro(), "cr_code", None) is _TO_THREAD_CODE else None


def _done_callbacks(future: Any) -> list[Any]:
    if isinstance(future, Future):
        return list(getattr(future, "_done_callbacks", ()))
    return [callback for callback, _context in getattr(future, "_callbacks", None) or ()]


def _completed_only_after(callback: Any, future: Any, stuck: dict[int, Any]) -> asyncio.Future[Any] | None:
    """The pending asyncio future that `callback`, a done-callback of `future`, completes, where nothing but
    `future` can complete it first (a future in `stuck` completes nothing first); None for any other callback."""
    def ends_nothing_first(other: Any) -> bool:
        return other is future or id(other) in stuck

    if getattr(callback, "__func__", None) is _TASK_GROUP_DONE:
        # A task group's exit waits for all its tasks, unless another one's failure ends it first.
        group = callback.__self__
        try:
            others = tuple(getattr(group, "_tasks", ()))
        except RuntimeError:  # changed as it was read
            return None
        after = getattr(group, "_on_completed_fut", None)  # set once the group's block is left
        if not all(ends_nothing_first(other) for other in others):
            return None
        return after if isinstance(after, asyncio.Future) and not after.done() else None
    code = getattr(callback, "__code__", None)
    if not isinstance(code, types.CodeType) or not any(code is known for known in _FOLLOWED_CODES):
        return None
    try:
        held = {name: cell.cell_contents for name, cell in zip(code.co_freevars, callback.__closure__)}
    except ValueError:  # a cell not yet set
        return None

    if code is _CHAIN_CODE:
        after = held.get("destination")
    elif code is _GATHER_CODE:
        after = held.get("outer")
        # Without return_exceptions, another child's failure ends the gather first.
        if not held.get("return_exceptions") and not all(
            ends_nothing_first(child) or (child.done() and not child.cancelled() and child.exception() is None)
            for child in held.get("children", ())
        ):
            return None
    elif code is _SHIELD_CODE:
        after = held.get("outer")
    elif code is _ASYNCIO_AS_COMPLETED_CODE:
        # Only where every other pending future is stuck is the next take from the queue waiting for this one; the
        # take it wakes is the first still waiting.
        todo, queue = held.get("todo"), held.get("done")
        if not isinstance(todo, set) or future not in todo or not isinstance(queue, asyncio.Queue):
            return None
        if not all(ends_nothing_first(other) for other in tuple(todo)):
            return None
        getters = tuple(getattr(queue, "_getters", ()))  # copied at once: the loop's thread may change it
        after = next((getter for getter in getters if not getter.done()), None)
    else:
        after = held.get("waiter")
        # A wait for all ends with this one among the others; any other wait only where every other pending
        # future (each holds the same callback, `counter` of them pending) is stuck.
        if held.get("return_when") != asyncio.ALL_COMPLETED:
            counter = held.get("counter")
            stuck_others = sum(1 for other in tuple(stuck.values()) if other is not future and _holds(other, callback))
            if not isinstance(counter, int) or stuck_others < counter - 1:
                return None
    return after if isinstance(after, asyncio.Future) and not after.done() else None


def _holds(future: Any, callback: Any) -> bool:
    """Whether `callback` is among the done-callbacks of the pending `future`."""
    return not future.done() and any(held is callback for held in _done_callbacks(future))


def _stack(frame: types.FrameType | None) -> Iterator[types.FrameType]:
    while frame is not None:
        yield frame
        frame = frame.f_back
