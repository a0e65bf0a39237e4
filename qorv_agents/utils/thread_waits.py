"""Which tasks wait, through worker threads, for an OS thread: read from what the process is doing right now.

A tool may hand work to a worker thread that carries none of its run's context (the host loop's default
executor under `arun`, a pool of its own, a `threading.Thread` it joins) and wait for it. When that work waits
in turn for something the tool's run holds, neither ever ends. Such a wait is found here only where it is seen
for certain, never guessed: a worker running a pool's work item is waited for by the threads blocked on that
item's future (in its `result()` or `exception()`, or in `concurrent.futures.wait` or `as_completed` where
nothing but that future can end the wait) and by the tasks awaiting the asyncio future chained to it, directly
or through what completes only with it (the waiter Python 3.11's `wait_for` awaits, a gather's outer future,
`asyncio.wait`'s own waiter, `asyncio.shield`'s outer future, the next of `asyncio.as_completed`'s awaits where
that future is the last pending, a task group's exit, and an `asyncio.to_thread` task standing for it in those); a
thread is waited for by the threads joining it; a waiting call's own task by the threads blocked on the future
`run_coroutine_threadsafe` chained to it; a task by the thread whose loop runs until it ends (`asyncio.run` on a
worker). A wait of any other shape (a future a thread was handed to complete, an event the worker sets, a queue, a
lock, a wait that another future may end first) is not seen, and nothing is refused for it.
A future whose work is a call that itself waits for the looking call's turn (`stuck`), or pool work not yet
started, ends no wait first: a wait over it and the looked-for work ends only with the latter, and is seen. A
thread blocked for certain on stuck work or joining a stuck thread is stuck in turn, and so is work queued in a
pool whose every thread runs stuck work. A wait that other work, started and not stuck, may end first is told
apart (`Seen.beside_other_work`): the caller decides.

A task's context is read where the task waits: from the wake-up it left on the future it awaits, which runs in
that context (`asyncio.Task.get_context` is Python 3.12's only), so on every Python and any loop.

Everything is read without stopping the other threads: a look may miss a wait that is just starting, so
callers look again while they wait.
"""

import asyncio
import concurrent.futures
import functools
import gc
import queue
import sys
import threading
import time
import types
import weakref
from collections.abc import Callable, Collection, Iterable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from contextvars import Context, ContextVar
from typing import Any, NamedTuple

# The OS thread a blocking call blocks while its coroutine runs on another thread's loop; set in the context
# the coroutine is started with.
BLOCKED_THREAD: ContextVar[int | None] = ContextVar("qorv_agents_blocked_thread", default=None)

# How many threads and tasks one look follows; a look past it finds nothing.
_MAX_STEPS = 1000
# How many awaits one reading of a future's work or of a task's coroutine follows.
_MAX_CHAIN = 64
# How long pool work is seen not started before it counts as work that ends no wait first.
UNSTARTED_AFTER_SECONDS = 0.25
# When looks first found a pool's work not yet started.
_PENDING_SINCE: weakref.WeakKeyDictionary[Future[Any], float] = weakref.WeakKeyDictionary()
_PENDING_LOCK = threading.Lock()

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
# `asyncio.wait`'s own coroutine, which holds its futures; the chain's check for cancelling, which holds its source.
_ASYNCIO_WAIT_FUNCTION_CODE = asyncio.tasks._wait.__code__  # type: ignore[attr-defined]
_CHECK_CANCEL_CODE = _nested_code(asyncio.futures._chain_future, "_call_check_cancel")  # type: ignore[attr-defined]
# The done-callback by which `run_until_complete` stops its loop as the future it runs until ends.
_RUN_UNTIL_COMPLETE_DONE = getattr(asyncio.base_events, "_run_until_complete_cb", None)
# A task group's count of its tasks, where it has one (Python 3.11 on).
_TASK_GROUP_DONE = getattr(getattr(asyncio, "TaskGroup", None), "_on_task_done", None)
# What releases the waiter Python 3.11's `wait_for` awaits instead of its future, as that future completes (its
# timeout ends no wait: the task then waits for the future it cancelled, as it does where it awaits it directly).
_RELEASE_WAITER = getattr(asyncio.tasks, "_release_waiter", None)


def threads_blocked_here() -> set[int]:
    """The OS threads that wait for the running code: its own, and the one of the blocking call it runs for."""
    blocked = {threading.get_ident()}
    if (caller := BLOCKED_THREAD.get()) is not None:
        blocked.add(caller)
    return blocked


class Seen(NamedTuple):
    """What one look saw of a task waiting for some threads' work."""

    # Through waits that nothing else can end first.
    for_certain: bool
    # Through a wait that other work, started and not stuck, may end first.
    beside_other_work: bool


class Look:
    """What the process's threads and tasks wait for, read once: one look serves every call it is asked about.

    `stuck`: the work and the threads of calls that cannot go on before the looked-at run ends (calls waiting for the
    turn it holds); the work never ends a wait first, so a wait over it and the work of a looked-for thread ends only
    with the latter. Stuck too, until nothing new is found: a thread blocked for certain on stuck work or joining a
    stuck thread (a tool's worker waiting on a pool of its own, or joining a thread of its own), the work it runs, and
    work queued in a standard pool whose every thread runs stuck work."""

    def __init__(self, stuck: Iterable[Future[Any] | asyncio.Future[Any]], stuck_threads: Iterable[int] = ()) -> None:
        self._frames = sys._current_frames()
        works = list(stuck)
        threads = set(stuck_threads)
        pools: list[ThreadPoolExecutor] | None = None  # read once some thread waits on work not started
        for _ in range(_MAX_CHAIN):
            self._stuck = _stuck_work(works)
            self._certain, self._beside = _blocked_threads(self._frames, self._stuck)
            queued: dict[int, Future[Any]] = {}
            if any(isinstance(awaited, Future) and not awaited.running() and not awaited.done()
                   for awaited in self._certain):
                pools = _standard_pools(self._frames) if pools is None else pools
                queued = _queued_behind(pools, self._frames, self._stuck)
            added = [future for future in queued.values() if id(future) not in self._stuck]
            # Threads joining stuck threads in turn are found here; only new work calls for another reading.
            while blocked_on_stuck := {
                thread
                for awaited, waiting in self._certain.items()
                if (awaited in threads if isinstance(awaited, int)
                    else id(awaited) in self._stuck or id(awaited) in queued)
                for thread in waiting
                if thread not in threads
            }:
                threads |= blocked_on_stuck
                added.extend(work for thread in blocked_on_stuck
                             if (work := _work_of(thread, self._frames.get(thread))) is not None)
            if not added:
                break
            works.extend(added)

    def seen(
        self, threads: Collection[int], inside: Callable[[Context], bool], works: Iterable[Any] = ()
    ) -> Seen:
        """Whether a task whose context `inside` accepts is seen waiting, through worker threads, for one of
        `threads` or for what completes only with one of `works` (a waiting call's own task, whose end another loop's
        thread may wait for): for certain, or only beside other work that may end its wait first."""
        pending: list[tuple[Any, bool]] = [(thread, True) for thread in threads]
        pending.extend((work, True) for work in works)
        seen = {(_key(item), certain) for item, certain in pending}
        beside = False
        while pending and len(seen) < _MAX_STEPS:
            item, certain = pending.pop()
            for waiter, step_certain in self._waiters_of(item):
                sure = certain and step_certain
                if isinstance(waiter, asyncio.Task):
                    context = _task_context(waiter)
                    if context is not None and inside(context):
                        if sure:
                            return Seen(True, beside)
                        beside = True
                    elif (thread := _thread_running_until(waiter)) is not None and (thread, sure) not in seen:
                        # A loop run until this task ends (`asyncio.run` on a worker) blocks its thread for it.
                        seen.add((thread, sure))
                        pending.append((thread, sure))
                elif (_key(waiter), sure) not in seen:
                    seen.add((_key(waiter), sure))
                    pending.append((waiter, sure))
        return Seen(False, beside)

    def waited_behind(self, pool: ThreadPoolExecutor, inside: Callable[[Context], bool]) -> list[Future[Any]]:
        """The work queued in `pool`, every thread of which runs stuck work, that a task whose context `inside`
        accepts is seen waiting for: it would start only after that task's run ended."""
        if not _every_thread_stuck(pool, self._frames, self._stuck):
            return []
        return [future for future in _queued_futures(pool)
                if any(self.seen((), inside, (future,)))]

    def linked(self, threads: Collection[int]) -> bool:
        """Whether the pool work `threads` run is linked to what awaits it: a look just after a worker started may
        find its future not yet chained to the event loop's future, or that one not yet awaited."""
        for thread in threads:
            if (work := _work_of(thread, self._frames.get(thread))) is None:
                continue
            callbacks = _done_callbacks(work)
            if not callbacks:
                return False
            for callback in callbacks:
                if getattr(callback, "__code__", None) is _CHAIN_CODE:
                    destination = _closure_value(callback, "destination")
                    onward = [step for step in _done_callbacks(destination)
                              if getattr(step, "__code__", None) is not _CHECK_CANCEL_CODE]
                    # A task adds its wake-up before it notes the future it awaits.
                    if not onward or any(
                        isinstance(task := getattr(step, "__self__", None), asyncio.Task)
                        and getattr(task, "_fut_waiter", None) is not destination
                        for step in onward
                    ):
                        return False
        return True

    def _waiters_of(self, item: Any) -> Iterator[tuple[asyncio.Task[Any] | int, bool]]:
        """The tasks and threads seen waiting for `item`, a thread (for the work item it runs, or for its end) or a
        future, each with whether nothing else may end that wait first."""
        if not isinstance(item, int):
            yield from self._waiters_of_work(item)
            return
        for waiting in self._certain.get(item, ()):
            yield waiting, True
        if (work := _work_of(item, self._frames.get(item))) is not None:
            yield from self._waiters_of_work(work)

    def _waiters_of_work(self, work: Any) -> Iterator[tuple[asyncio.Task[Any] | int, bool]]:
        """The tasks awaiting `work` and the threads blocked on it or on what completes only with it."""
        for reached, certain, awaiting in _completed_with(work, self._stuck):
            if awaiting:
                yield reached, certain
                continue
            for waiting in self._certain.get(reached, ()):
                yield waiting, certain
            for waiting in self._beside.get(reached, ()):
                yield waiting, False


def _task_context(task: asyncio.Task[Any]) -> Context | None:
    """The context `task` runs in, read from its wake-up on the future it awaits: a task adds it there with its own
    context. None where it awaits nothing."""
    awaited = getattr(task, "_fut_waiter", None)
    for callback, context in tuple(getattr(awaited, "_callbacks", None) or ()):
        if getattr(callback, "__self__", None) is task and isinstance(context, Context):
            return context
    return None


def _thread_running_until(task: asyncio.Task[Any]) -> int | None:
    """The OS thread whose loop runs until `task` ends (`run_until_complete`, so `asyncio.run`), if one does."""
    if not any(callback is _RUN_UNTIL_COMPLETE_DONE for callback in _done_callbacks(task)):
        return None
    thread = getattr(task.get_loop(), "_thread_id", None)
    return thread if isinstance(thread, int) else None


def _key(item: Any) -> object:
    """A thread by its id, anything else by its identity."""
    return item if isinstance(item, int) else id(item)


class Blocked(NamedTuple):
    """What the threads a waiting call blocks run: read once for the call, not at every look."""

    # The futures of the pool work they run, and the waiting call's task where something waits on it.
    works: tuple[Future[Any] | asyncio.Future[Any], ...]
    # The standard pools they are threads of.
    pools: tuple[ThreadPoolExecutor, ...]


def blocked_work(threads: Collection[int]) -> Blocked:
    """The pool work `threads` run and the calling task, which both end only after the call, and the standard pools
    `threads` work for."""
    frames = sys._current_frames()
    task = _current_task()
    if task is not None and not any(_completes_onward(callback) for callback in _done_callbacks(task)):
        task = None  # nothing waits on it but its own loop's runner: it tells nothing its threads do not
    works: list[Future[Any] | asyncio.Future[Any]] = [
        work for thread in threads if (work := _work_of(thread, frames.get(thread))) is not None
    ]
    return Blocked(
        tuple(works + ([task] if task is not None else [])),
        tuple(pool for thread in threads if (pool := _standard_pool_of(frames.get(thread))) is not None),
    )


def _completes_onward(callback: Any) -> bool:
    """Whether `callback`, a done-callback, wakes a task or completes a future that one may wait on."""
    return (
        isinstance(getattr(callback, "__self__", None), asyncio.Task)
        or getattr(callback, "__func__", None) is _TASK_GROUP_DONE
        or any(getattr(callback, "__code__", None) is code for code in _FOLLOWED_CODES)
    )


def _released_waiter(callback: Any) -> Any:
    """The waiter that `callback`, a done-callback, releases for Python 3.11's `wait_for`; None for any other."""
    if isinstance(callback, functools.partial) and callback.func is _RELEASE_WAITER and callback.args:
        return callback.args[0]
    return None


def _current_task() -> asyncio.Task[Any] | None:
    try:
        return asyncio.current_task()
    except RuntimeError:  # no running loop
        return None


def _standard_pool_of(frame: types.FrameType | None) -> ThreadPoolExecutor | None:
    """The `ThreadPoolExecutor` whose worker runs `frame`'s stack, if it is one."""
    for step in _stack(frame):
        if step.f_code.co_filename == _WORKER_FILE and step.f_code.co_name == "_worker":
            reference = step.f_locals.get("executor_reference")
            pool = reference() if callable(reference) else None
            return pool if isinstance(pool, ThreadPoolExecutor) else None
    return None


def _stuck_work(works: Iterable[Future[Any] | asyncio.Future[Any]]) -> dict[int, Any]:
    """The futures, by id, of `works` and of what completes only after them (`_completed_after`)."""
    starts = list(works)
    stuck: dict[int, Any] = {id(work): work for work in starts}
    pending: list[Any] = list(starts)
    while pending and len(stuck) < _MAX_STEPS:
        future = pending.pop()
        for callback in _done_callbacks(future):
            step = _completed_after(callback, future, stuck)
            after = _relaying_task(callback, future) or (step[0] if step is not None and step[1] else None)
            if after is not None and id(after) not in stuck:
                stuck[id(after)] = after
                pending.append(after)
    return stuck


def _standard_pools(frames: dict[int, types.FrameType]) -> list[ThreadPoolExecutor]:
    """The standard pools with a worker among `frames`' threads."""
    pools = {id(pool): pool for frame in frames.values() if (pool := _standard_pool_of(frame)) is not None}
    return list(pools.values())


def _queued_behind(
    pools: Iterable[ThreadPoolExecutor], frames: dict[int, types.FrameType], stuck: dict[int, Any]
) -> dict[int, Future[Any]]:
    """The futures, by id, of the work queued in those of `pools` whose every thread runs stuck work: none of it starts
    before the looked-at run ends."""
    return {
        id(future): future
        for pool in pools
        if _every_thread_stuck(pool, frames, stuck)
        for future in _queued_futures(pool)
    }


def _every_thread_stuck(pool: ThreadPoolExecutor, frames: dict[int, types.FrameType], stuck: dict[int, Any]) -> bool:
    """Whether `pool` runs as many threads as it may, each running stuck work, with work queued behind them."""
    workers = [thread.ident for thread in tuple(pool._threads)]
    return (
        len(workers) >= pool._max_workers
        and not pool._work_queue.empty()
        and all(id(_work_of(worker, frames.get(worker))) in stuck for worker in workers if worker is not None)
    )


def _queued_futures(pool: ThreadPoolExecutor) -> list[Future[Any]]:
    """The futures of the work queued in `pool`, read without taking it (the pool's workers take it meanwhile)."""
    queued: list[Future[Any]] = []
    for held in gc.get_referents(pool._work_queue):
        if isinstance(held, list):
            for item in tuple(held):
                if isinstance(future := getattr(item, "future", None), Future) and not future.running():
                    queued.append(future)
    return queued


def run_elsewhere(pool: ThreadPoolExecutor, futures: Collection[Future[Any]]) -> None:
    """Take the work of `futures` out of `pool`'s queue and run each on a thread of our own, completing its future as
    the pool would: work that the pool's threads, all held by calls waiting for a turn, would start only after that
    turn ended, while the turn's run waits for it. The pool keeps its size (a started thread would stay for good) and
    the order of the work it keeps."""
    wanted = {id(future) for future in futures}
    taken: list[Any] = []
    # Under the lock `submit` and `shutdown` put work under: nothing is queued meanwhile, so the rest keeps its order.
    with pool._shutdown_lock:
        kept: list[Any] = []
        while True:
            try:
                item = pool._work_queue.get_nowait()
            except queue.Empty:
                break
            (taken if id(getattr(item, "future", None)) in wanted else kept).append(item)
        for item in kept:
            pool._work_queue.put(item)
    for item in taken:
        threading.Thread(target=_run_item, args=(item,), name="qorv-agents-waited-work", daemon=True).start()


def _run_item(item: Any) -> None:
    with pool_work(item.future):
        item.run()


def _blocked_threads(
    frames: dict[int, types.FrameType], stuck: dict[int, Any]
) -> tuple[dict[object, list[int]], dict[object, list[int]]]:
    """The threads blocked until a work item's future is done or a thread has ended, by that future or thread: for
    certain, and in a wait that other work may end first.

    Read once per look: each thread by the innermost frame it blocks in."""
    certain: dict[object, list[int]] = {}
    beside: dict[object, list[int]] = {}
    for thread, frame in frames.items():
        for step in _stack(frame):
            sure, maybe = _blocked_until(step, stuck)
            for awaited in sure:
                certain.setdefault(awaited, []).append(thread)
            for awaited in maybe:
                beside.setdefault(awaited, []).append(thread)
            if sure or maybe:
                break
    return certain, beside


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


def _blocked_until(frame: types.FrameType, stuck: dict[int, Any]) -> tuple[Collection[object], Collection[object]]:
    """The futures (or the thread, by its id) whose end `frame` blocks its thread for: for certain, and in a wait
    that other work may end first (`wait` other than for all, `as_completed`, with other work pending)."""
    code = frame.f_code  # read first: a frame's locals are read only where they may tell
    if code.co_filename == _FUTURE_FILE:
        if code is _RESULT_CODE or code is _EXCEPTION_CODE:
            return (frame.f_locals.get("self"),), ()
        if code is _FUTURES_WAIT_CODE or code is _AS_COMPLETED_CODE:
            local = frame.f_locals
            # `wait` reads its `not_done` before it blocks and never shrinks it; `as_completed` takes from its
            # `pending` only between its waits.
            waited = local.get("not_done" if code is _FUTURES_WAIT_CODE else "pending")
            if "waiter" not in local or not isinstance(waited, set):
                return (), ()  # not past its early returns: it may not block
            try:
                futures = [future for future in tuple(waited) if isinstance(future, Future)]
            except RuntimeError:  # changed as it was read: the wait is not blocked
                return (), ()
            pending = [future for future in futures if not future.done()]
            when = local.get("return_when") if code is _FUTURES_WAIT_CODE else concurrent.futures.FIRST_COMPLETED
            if when == concurrent.futures.ALL_COMPLETED:
                return pending, ()
            # A future that ended it is there: the wait is over, its thread not yet woken.
            if any(future.done() and (when == concurrent.futures.FIRST_COMPLETED or _failed(future))
                   for future in futures):
                return (), ()
            return _ending_only_with(pending, stuck)
    elif code.co_filename == _THREADING_FILE and code.co_name in _JOINS:
        owner = frame.f_locals.get("self")
        if isinstance(owner, threading.Thread) and owner.ident is not None:
            return (owner.ident,), ()
    return (), ()


def _failed(future: Future[Any]) -> bool:
    return future.cancelled() or future.exception() is not None


def _ending_only_with(pending: list[Any], stuck: dict[int, Any]) -> tuple[Collection[object], Collection[object]]:
    """What a wait that the first of `pending` to end may end waits for for certain (all of them where none is free
    work, the free one where one is), and what only beside other work that may end it first."""
    free = [future for future in pending if _free(future, stuck)]
    if not free:
        return pending, ()
    if len(free) == 1:
        return free, [future for future in pending if future is not free[0]]
    return (), pending


def _free(future: Any, stuck: dict[int, Any]) -> bool:
    """Whether the pending `future` stands for work that may end a wait first: started, and not in `stuck`. Pool work
    not yet started (its pool's threads may all be stuck) and what only awaits it count as none."""
    for _ in range(_MAX_CHAIN):
        if id(future) in stuck:
            return False
        if isinstance(future, Future):
            # Pending: queued, or a future of no pool's, whose end is not seen.
            return future.running() or not _pending_for_long(future)
        if (source := _chained_source(future)) is not None:
            future = source
        elif isinstance(future, asyncio.Task) and (awaited := getattr(future, "_fut_waiter", None)) is not None:
            future = awaited
        else:
            return True
    return True


def _pending_for_long(future: Future[Any]) -> bool:
    """Whether looks have found `future` not yet started for `UNSTARTED_AFTER_SECONDS`: a worker just submitted to
    a pool with room starts in a moment, one queued behind busy threads does not."""
    now = time.monotonic()
    with _PENDING_LOCK:
        first = _PENDING_SINCE.setdefault(future, now)
    return now - first >= UNSTARTED_AFTER_SECONDS


def _chained_source(future: Any) -> Future[Any] | None:
    """The pool work's future that `run_in_executor` (or `wrap_future`) chained the asyncio `future` to."""
    for callback in _done_callbacks(future):
        if getattr(callback, "__code__", None) is _CHECK_CANCEL_CODE:
            source = _closure_value(callback, "source")
            return source if isinstance(source, Future) else None
    return None


def _closure_value(function: Any, name: str) -> Any:
    """The value `function` holds for the outer variable `name`; None where it holds none yet."""
    try:
        cell = dict(zip(function.__code__.co_freevars, function.__closure__ or ())).get(name)
        return cell.cell_contents if cell is not None else None
    except ValueError:  # a cell not yet set
        return None


def _completed_with(work: Any, stuck: dict[int, Any]) -> Iterator[tuple[Any, bool, bool]]:
    """`work`, and each future that completes once it has (the future `run_in_executor`, `wrap_future` or
    `run_coroutine_threadsafe` chained to it, a gather's outer future, `asyncio.wait`'s own waiter, shield's outer
    future, as_completed's next take from its queue, a task group's exit), then the tasks awaiting any of them: each
    with whether nothing but `work` may end that wait first, and whether it is a task awaiting."""
    pending: list[tuple[Any, bool]] = [(work, True)]
    seen = {(id(work), True)}
    while pending and len(seen) < _MAX_STEPS:
        future, certain = pending.pop()
        yield future, certain, False
        for callback in _done_callbacks(future):
            owner = getattr(callback, "__self__", None)
            if (task := _relaying_task(callback, future)) is not None:
                after: Any = task
            elif isinstance(owner, asyncio.Task):
                # A task awaiting the future is woken by a method of its own.
                if getattr(owner, "_fut_waiter", None) is future:
                    yield owner, certain, True
                continue
            elif (step := _completed_after(callback, future, stuck)) is not None:
                after, certain = step[0], certain and step[1]
            else:
                continue
            if (id(after), certain) not in seen:
                seen.add((id(after), certain))
                pending.append((after, certain))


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


def _completed_after(callback: Any, future: Any, stuck: dict[int, Any]) -> tuple[Any, bool] | None:
    """The pending future that `callback`, a done-callback of `future`, completes, and whether nothing but
    `future` can complete it first (work in `stuck` or not yet started completes nothing first; other work may);
    None for any other callback."""
    def ends_nothing_first(other: Any) -> bool:
        return other is future or other.done() or not _free(other, stuck)

    def pending(after: Any, others: Collection[Any]) -> tuple[Any, bool] | None:
        if not isinstance(after, (asyncio.Future, Future)) or after.done():
            return None
        # Each one read: a look notes when it first found pool work not yet started.
        return after, all([ends_nothing_first(other) for other in others])

    if getattr(callback, "__func__", None) is _TASK_GROUP_DONE:
        # A task group's exit waits for all its tasks, unless another one's failure ends it first.
        group = callback.__self__
        try:
            others = tuple(getattr(group, "_tasks", ()))
        except RuntimeError:  # changed as it was read
            return None
        return pending(getattr(group, "_on_completed_fut", None), others)  # set once the group's block is left
    if (waiter := _released_waiter(callback)) is not None:
        return pending(waiter, ())
    code = getattr(callback, "__code__", None)
    if not isinstance(code, types.CodeType) or not any(code is known for known in _FOLLOWED_CODES):
        return None
    try:
        held = {name: cell.cell_contents for name, cell in zip(code.co_freevars, callback.__closure__)}
    except ValueError:  # a cell not yet set
        return None

    if code is _CHAIN_CODE:
        return pending(held.get("destination"), ())
    if code is _SHIELD_CODE:
        return pending(held.get("outer"), ())
    if code is _GATHER_CODE:
        # Without return_exceptions, another child's failure ends the gather first; one that succeeded ends nothing.
        children = () if held.get("return_exceptions") else held.get("children", ())
        failing = [child for child in children if not (child.done() and not child.cancelled() and child.exception() is None)]
        return pending(held.get("outer"), failing)
    if code is _ASYNCIO_AS_COMPLETED_CODE:
        # The next take from the queue waits for the first pending future to end; the take it wakes is the first
        # still waiting.
        todo, queue = held.get("todo"), held.get("done")
        if not isinstance(todo, set) or future not in todo or not isinstance(queue, asyncio.Queue):
            return None
        getters = tuple(getattr(queue, "_getters", ()))  # copied at once: the loop's thread may change it
        return pending(next((getter for getter in getters if not getter.done()), None), tuple(todo))
    waiter = held.get("waiter")
    # A wait for all ends with this one among the others; any other wait only where no other pending future may
    # end it first.
    if held.get("return_when") == asyncio.ALL_COMPLETED:
        return pending(waiter, ())
    members = _asyncio_wait_members(waiter)
    if members is not None:
        return pending(waiter, members)
    # Its futures not read: counted instead (each pending one holds the same callback, `counter` of them).
    counter = held.get("counter")
    stuck_others = sum(1 for other in tuple(stuck.values()) if other is not future and _holds(other, callback))
    step = pending(waiter, ())
    return None if step is None else (step[0], isinstance(counter, int) and stuck_others >= counter - 1)


def _asyncio_wait_members(waiter: Any) -> tuple[Any, ...] | None:
    """The futures of the `asyncio.wait` whose own waiter is `waiter`, read from the task awaiting it."""
    for callback in _done_callbacks(waiter):
        task = getattr(callback, "__self__", None)
        if not isinstance(task, asyncio.Task) or getattr(task, "_fut_waiter", None) is not waiter:
            continue
        coroutine: Any = task.get_coro()
        for _ in range(_MAX_CHAIN):
            if coroutine is None:
                break
            if getattr(coroutine, "cr_code", None) is _ASYNCIO_WAIT_FUNCTION_CODE:
                frame = coroutine.cr_frame
                members = frame.f_locals.get("fs") if frame is not None else None
                try:
                    return tuple(members) if isinstance(members, set) else None
                except RuntimeError:  # changed as it was read
                    return None
            coroutine = getattr(coroutine, "cr_await", None)
    return None


def _holds(future: Any, callback: Any) -> bool:
    """Whether `callback` is among the done-callbacks of the pending `future`."""
    return not future.done() and any(held is callback for held in _done_callbacks(future))


def _stack(frame: types.FrameType | None) -> Iterator[types.FrameType]:
    while frame is not None:
        yield frame
        frame = frame.f_back
