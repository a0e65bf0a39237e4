"""The task store of served agents: in memory, with a bound on the finished tasks it keeps; and the view
through which a served agent's request handler reads a store that has to be set up first.

The A2A SDK's in-memory store keeps every task for the life of the process, each with every
status message the task went through. This one keeps the most recently finished tasks, up
to a count and an age, and never drops a task that has not finished (running, or waiting for
input or authorisation). A stored task keeps its whole history, the tool-progress status
messages with their tool information and usage included: a client that does not stream reads
there which tools ran and what they cost.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import copy
import datetime as dt
import enum
import functools
import gc
import inspect
import itertools
import os
import sqlite3
import sys
import threading
import time
import types
import uuid
import weakref
from collections import OrderedDict, deque
from collections.abc import AsyncIterator, Awaitable, Callable, Coroutine, Iterable, Iterator
from datetime import UTC, datetime
from decimal import Decimal
from pathlib import Path
from typing import Any, TypeVar

from a2a.server.context import ServerCallContext
from a2a.server.tasks import InMemoryTaskStore, TaskStore
from a2a.types import InternalError, Task, TaskState, TaskStatus
from a2a.utils import new_agent_text_message
from a2a.utils.errors import ServerError

from qorv_agents.exceptions import error_text
from qorv_agents.utils.logger_manager import LoggerManager

_T = TypeVar("_T")
_F = TypeVar("_F", bound="asyncio.Future[Any]")

logger = LoggerManager().get_logger(__name__)

DEFAULT_MAX_FINISHED_TASKS = 1000
DEFAULT_FINISHED_TASK_TTL_SECONDS = 3600.0

# States after which a task takes no further messages.
FINISHED_STATES = frozenset({TaskState.completed, TaskState.failed, TaskState.canceled, TaskState.rejected})

# Read through the module, so tests can move time on.
_clock = time.monotonic


def _check_settings(max_finished_tasks: Any, finished_task_ttl_seconds: Any) -> None:
    if isinstance(max_finished_tasks, bool) or not isinstance(max_finished_tasks, int) or max_finished_tasks < 0:
        raise ValueError(f"max_finished_tasks must be a whole number of 0 or more, got {max_finished_tasks!r}")
    if (
        isinstance(finished_task_ttl_seconds, bool)
        or not isinstance(finished_task_ttl_seconds, int | float)
        or not 0 < finished_task_ttl_seconds < float("inf")
    ):
        raise ValueError(
            f"finished_task_ttl_seconds must be a number of seconds above 0, got {finished_task_ttl_seconds!r}"
        )


class BoundedInMemoryTaskStore(InMemoryTaskStore):
    """In-memory task store that keeps the last `max_finished_tasks` finished tasks, none older than
    `finished_task_ttl_seconds` (counted from when the task finished).

    Unfinished tasks (submitted, working, waiting for input or authorisation) are always kept.
    A task read after it was dropped is unknown, as if it had never been stored.
    """

    def __init__(
        self,
        max_finished_tasks: int = DEFAULT_MAX_FINISHED_TASKS,
        finished_task_ttl_seconds: float = DEFAULT_FINISHED_TASK_TTL_SECONDS,
    ) -> None:
        _check_settings(max_finished_tasks, finished_task_ttl_seconds)
        super().__init__()
        self.max_finished_tasks = max_finished_tasks
        self.finished_task_ttl_seconds = float(finished_task_ttl_seconds)
        # Task id -> when it finished, oldest first.
        self._finished_at: OrderedDict[str, float] = OrderedDict()
        # Not the SDK's asyncio lock: one app may be served from several loops, and a lock that has had
        # to wait belongs to one. Held only for steps that do not wait.
        self._guard = threading.Lock()
        _bounded_stores.add(self)

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        """Store the task and drop what the bounds no longer allow."""
        with self._guard:
            now = _clock()
            self.tasks[task.id] = task
            if task.status.state in FINISHED_STATES:
                # Finished once: a later save of the same finished task keeps its place.
                self._finished_at.setdefault(task.id, now)
            else:
                self._finished_at.pop(task.id, None)
            self._drop_beyond_bounds(now)

    async def get(self, task_id: str, context: ServerCallContext | None = None) -> Task | None:
        """The stored task, or None when it is unknown or was dropped."""
        with self._guard:
            self._drop_beyond_bounds(_clock())
            return self.tasks.get(task_id)

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        """Forget the task."""
        with self._guard:
            self.tasks.pop(task_id, None)
            self._finished_at.pop(task_id, None)

    def _drop_beyond_bounds(self, now: float) -> None:
        finished = self._finished_at
        while len(finished) > self.max_finished_tasks:
            task_id, _ = finished.popitem(last=False)
            self.tasks.pop(task_id, None)
        oldest_allowed = now - self.finished_task_ttl_seconds
        while finished:
            task_id, finished_at = next(iter(finished.items()))
            if finished_at > oldest_allowed:
                break
            del finished[task_id]
            self.tasks.pop(task_id, None)


class AnsweringTaskStore(TaskStore):
    """A task store as a served agent's request handler reads it: a call that fails (its database cannot be
    reached, refuses or times out; any error the store raises) reaches the client as an error naming the
    call and the store's reason, and a stream ends with it rather than being cut. Errors the store already
    words for the client pass as they are.

    A task whose save fails is not left as last stored (working, say) for good: the request ends there,
    and nothing stores the task's later events, though its run may go on. So the task is saved again in
    the background until the store takes it: as it was for up to `FINAL_SAVE_RETRY_SECONDS` when its run
    had stopped (its answer kept), else, and after that, failed with the store's reason. A later save of
    the task replaces what was owed; a delete of it forgets it.

    The saves and deletes of one task reach the store one after the other, in the order asked, whatever
    the store and whichever loop they come from: a delete asked while the task's save is under way (a
    dropped sign-in wait) would otherwise meet the save half done (an SQL store's update of a row deleted
    meanwhile fails), and the save, owed, would store the task again after its delete."""

    def __init__(self, store: TaskStore) -> None:
        self.store = store
        # Task id -> the task owed to the store, and when it is stored failed instead; oldest first.
        self._owed: OrderedDict[str, tuple[Task, float]] = OrderedDict()
        self._owed_guard = threading.Lock()  # held only to read or change the map
        self._owed_error: Exception | None = None  # the store's last reason for refusing them
        self._settling: asyncio.Future[None] | concurrent.futures.Future[None] | None = None
        # Task id -> the last save or delete of the task asked for, done once it and those before it ended.
        self._task_calls: dict[str, _Turn] = {}
        # The package's in-memory stores never wait inside a call, so their calls of one task cannot interleave
        # or be cut half done: each goes straight to the store, without a turn or a task of its own.
        self._never_waits = type(self) is AnsweringTaskStore and type(store) in (
            BoundedInMemoryTaskStore,
            InMemoryTaskStore,
        )

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        self._keep_settling()
        if self._never_waits:
            await self._save_in_turn(task, context)
            return
        await self._in_task_order(task.id, lambda: self._save_in_turn(task, context))

    async def _save_in_turn(self, task: Task, context: ServerCallContext | None) -> None:
        with self._owed_guard:
            self._owed.pop(task.id, None)  # this save is newer than what was owed
        try:
            await self._run("save", lambda store: store.save(task, context))
        except (ServerError, _CallAgainOnCallersLoop):
            raise
        except Exception as error:
            # Owed in the task's turn: a delete asked meanwhile comes after, and forgets it.
            self._owe(task, error)
            raise ServerError(
                InternalError(message=f"The task store could not store task {task.id}: {_store_reason(error)}")
            ) from error

    async def get(self, task_id: str, context: ServerCallContext | None = None) -> Task | None:
        return await self._call("get", f"read task {task_id}", lambda store: store.get(task_id, context))

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        if self._never_waits:
            await self._delete_in_turn(task_id, context)
            return
        await self._in_task_order(task_id, lambda: self._delete_in_turn(task_id, context))

    async def _delete_in_turn(self, task_id: str, context: ServerCallContext | None) -> None:
        with self._owed_guard:
            # In its turn, once the saves before it ended (one that failed owes the task): stored again
            # later, the task would outlive its delete.
            self._owed.pop(task_id, None)
        await self._call("delete", f"delete task {task_id}", lambda store: store.delete(task_id, context))

    async def _in_task_order(self, task_id: str, work: Callable[[], Coroutine[Any, Any, _T]]) -> _T:
        """The task's save or delete (`work`) in the task's turn: once its saves and deletes asked before have
        ended (on any loop). A caller cancelled while the work runs returns at once, but the work goes on to
        its end and the turn with it: the store's own call may still be running (in a thread, on the store's
        loop), and the task's next call, met half done or overtaken, would have its effect undone."""
        mine = _Turn()
        with self._owed_guard:
            before = self._task_calls.get(task_id)
            self._task_calls[task_id] = mine
        if before is not None and not before.done():
            mine.before, mine.loop = before, asyncio.get_running_loop()
            try:
                await self._after(task_id, before)
                mine.before = None  # a task saved without pause keeps no chain of its turns
            except BaseException:
                # Cancelled while waiting: the calls asked after this one still wait for those before it.
                self._end_after(task_id, mine)
                raise
        try:
            mine.loop = work_loop = self._work_loop()
            mine.started = True
            ended, stop = _start_on(work_loop, work(), lambda: self._end_turn(task_id, mine))
        except BaseException:
            self._end_turn(task_id, mine)
            raise
        ended.add_done_callback(lambda _: self._end_turn(task_id, mine))
        try:
            return await asyncio.shield(asyncio.wrap_future(ended))
        except asyncio.CancelledError:
            stop()  # it stops where it waits; the store's call, once begun, goes on to its end (`_to_its_end`)
            raise

    def _work_loop(self) -> asyncio.AbstractEventLoop:
        """The loop a task's save or delete runs on: the one the store's calls run on."""
        return asyncio.get_running_loop()

    async def _after(self, task_id: str, before: _Turn) -> None:
        """Once the turn before has ended, or will never end by itself: its work was left on a loop that was
        closed or dropped (a host's loop run by hand), where nothing runs it to its end, and each call after it
        would otherwise wait for good."""
        # Shielded: a caller cancelled while waiting leaves the call before it running.
        ended = asyncio.shield(asyncio.wrap_future(before))
        # How many full collections had run when the turn before was last seen left on a loop not running.
        collections_when_stopped: int | None = None
        while not before.done():
            # Looked at up to the first turn whose work runs, or whose caller still waits: that caller looks
            # itself until the turn it waits for ends, and only then this one again (each of many waiting calls
            # wakes a few times, not every while).
            turn: _Turn | None = before
            looked_after: _Turn | None = None
            while turn is not None and not turn.done():
                closed = turn.left_on_a_gone_loop()
                if turn.started:
                    if closed:  # its work never ends: the turns after it go
                        _let_go_of_closed_loops_calls()
                        self._end_turn(task_id, turn)
                    elif turn.left_on_a_stopped_loop():
                        # Held weakly from now on: if its host dropped the loop, the turn ends as it is collected.
                        _let_go_of_closed_loops_calls()
                        if collections_when_stopped is None:  # not yet: a host may be about to run it again
                            collections_when_stopped = _full_collections()
                        elif not _collect_dropped_loops(collections_when_stopped):
                            collections_when_stopped = _full_collections()  # looked at again from now
                    break
                if closed:  # its caller never comes back from waiting: it ends with the turn before it
                    self._end_after(task_id, turn)
                if not turn.ends_after:
                    prior = turn.before
                    looked_after = prior if prior is not None and not prior.done() else None
                    break
                turn = turn.before
            _end_lost_calls()
            if before.done():
                break
            if looked_after is None:
                await asyncio.wait([ended], timeout=_STRANDED_CHECK_SECONDS)
            else:
                moved = asyncio.shield(asyncio.wrap_future(looked_after))
                await asyncio.wait([ended, moved], return_when=asyncio.FIRST_COMPLETED)
        if ended.done() and not ended.cancelled():
            ended.result()

    def _end_after(self, task_id: str, turn: _Turn) -> None:
        """The turn, whose caller stopped waiting, ends once the turn before it has."""
        if turn.before is not None and not turn.ends_after:
            turn.ends_after = True
            turn.before.add_done_callback(lambda _: self._end_turn(task_id, turn))

    def _end_turn(self, task_id: str, mine: _Turn) -> None:
        """The task's next call may go; the task is forgotten when none was asked after this one.

        Ended one after the other in a loop: ending a turn ends those whose callers stopped waiting after it
        (`_end_after`, a callback of the turn), and ending each inside the callback of the one before would
        nest a level per caller, past Python's recursion limit (the callback dropped, the turn held for good)."""
        pending: deque[tuple[AnsweringTaskStore, str, _Turn]] | None = getattr(_ending, "turns", None)
        if pending is not None:  # in a turn's callback, under the loop below on this thread: it ends them
            pending.append((self, task_id, mine))
            return
        _ending.turns = pending = deque([(self, task_id, mine)])
        try:
            while pending:
                view, turn_task_id, turn = pending.popleft()
                view._end_one_turn(turn_task_id, turn)
        finally:
            _ending.turns = None

    def _end_one_turn(self, task_id: str, mine: _Turn) -> None:
        with contextlib.suppress(concurrent.futures.InvalidStateError):  # ended already: its loop was closed
            mine.set_result(None)
        mine.before = None
        with self._owed_guard:
            if self._task_calls.get(task_id) is mine:
                del self._task_calls[task_id]

    async def _run(self, method: str, make_call: Callable[[TaskStore], Awaitable[_T]]) -> _T:
        """The store's call of `method` (what `make_call` calls), awaited to its end."""
        call = _awaitable(method, make_call(self.store))
        return await (call if self._never_waits else _to_its_end(call))

    def _owe(self, task: Task, error: Exception) -> None:
        """Keep the task to store again: as it is for a while when its run had stopped, else failed at once."""
        now = _clock()
        if task.status.state in _RUN_STOPPED_STATES:
            owed, fail_at = task, now + FINAL_SAVE_RETRY_SECONDS
        else:
            owed, fail_at = _failed_for_the_store(task, error), now
        with self._owed_guard:
            self._owed[task.id] = (owed, fail_at)
            self._owed.move_to_end(task.id)
            while len(self._owed) > MAX_OWED_TASKS:  # a store that never answers again: memory stays bounded
                self._owed.popitem(last=False)
            self._owed_error = error
        self._keep_settling()

    def _keep_settling(self) -> None:
        """Start saving the owed tasks in the background unless that is under way. A retry left on a loop that
        was closed, or cancelled with its `asyncio.run`, is under way no more: the next call of any loop starts
        it again, so nothing owed waits for another failed save."""
        with self._owed_guard:
            if not self._owed:
                return
            settling = self._settling
            if settling is not None and not settling.done():
                if not isinstance(settling, asyncio.Future) or not settling.get_loop().is_closed():
                    return
                _settlings_under_way.discard(settling)  # never runs again: collected
            self._settling = self._start_settling()

    def _start_settling(self) -> asyncio.Future[None] | concurrent.futures.Future[None]:
        """Run `_settle` in the background, on the loop the store's calls run on."""
        settling = _quiet_if_its_loop_is_closed(asyncio.ensure_future(self._settle()))
        _settlings_under_way.add(settling)  # held until it ends: the loop keeps only a weak reference
        settling.add_done_callback(_settlings_under_way.discard)
        return settling

    async def _settle(self) -> None:
        """Save the owed tasks until the store has taken each, the waits between the attempts growing."""
        wait = OWED_RETRY_FIRST_SECONDS
        while True:
            await asyncio.sleep(wait)
            if await self._save_owed():
                return
            wait = min(wait * 2, OWED_RETRY_LONGEST_SECONDS)

    async def _save_owed(self) -> bool:
        """Save each owed task, oldest first, until the store refuses one; whether none is owed any more."""
        with self._owed_guard:
            task_ids = list(self._owed)
        for task_id in task_ids:
            if not await self._in_task_order(task_id, functools.partial(self._save_owed_task, task_id)):
                return False
        with self._owed_guard:
            if self._owed:
                return False
            self._settling = None
            return True

    async def _save_owed_task(self, task_id: str) -> bool:
        """Save the task owed, in the task's turn; whether the store took it (or none is owed any more)."""
        with self._owed_guard:  # read in the task's turn: a save or delete before it forgot it
            entry = self._owed.get(task_id)
            if entry is None:
                return True
            task, fail_at = entry
            if task.status.state is not TaskState.failed and _clock() >= fail_at:
                task = _failed_for_the_store(task, self._owed_error)
                self._owed[task_id] = (task, fail_at)
        try:
            await self._run("save", _saving(task))
        except Exception as error:  # the store still does not take it: tried again later
            with self._owed_guard:
                self._owed_error = error
            return False
        with self._owed_guard:
            if task_id in self._owed and self._owed[task_id][0] is task:
                del self._owed[task_id]
        return True

    async def _call(self, method: str, what: str, make_call: Callable[[TaskStore], Awaitable[_T]]) -> _T:
        self._keep_settling()
        try:
            return await self._run(method, make_call)
        except (ServerError, _CallAgainOnCallersLoop):
            raise
        except Exception as error:
            raise ServerError(InternalError(message=f"The task store could not {what}: {_store_reason(error)}")) from error


# How long the save of a task whose run had stopped is tried again as it was (its answer kept) before the
# task is stored failed; the first and the longest wait between the attempts; how many tasks are kept for it.
FINAL_SAVE_RETRY_SECONDS = 30.0
OWED_RETRY_FIRST_SECONDS = 0.5
OWED_RETRY_LONGEST_SECONDS = 30.0
MAX_OWED_TASKS = DEFAULT_MAX_FINISHED_TASKS

# States in which a task's run has stopped for the client: its last save holds its answer or its question.
_RUN_STOPPED_STATES = FINISHED_STATES | {TaskState.input_required, TaskState.auth_required}

# The background saves of owed tasks under way, and the saves and deletes under way on callers' loops (each with
# the future it ends by, and what ends its turn if it is lost); held until they end, or until their loop is seen
# not running.
_settlings_under_way: set[asyncio.Future[None]] = set()
_calls_under_way: dict[asyncio.Future[Any], tuple[concurrent.futures.Future[Any], Callable[[], None]]] = {}
# The calls seen on a loop not running, held weakly (what can resume them holds them: the loop's queue and timers, a
# thread's future, a transport), with what ends their turns if they are collected unended (their loop dropped).
_calls_held_weakly: dict[weakref.ref[asyncio.Future[Any]], Callable[[], None]] = {}
# Those collected unended, as the collector reports them (on any thread, at any allocation); their turns are ended at
# the next look (`_end_lost_calls`), not inside the collector.
_lost_calls: deque[weakref.ref[asyncio.Future[Any]]] = deque()
# How many calls may be held before those left on closed loops are looked for: twice as many as the last look
# kept, so that each call is looked at a bounded number of times however many are under way.
_CALLS_FIRST_LOOKED_AT = 64
_calls_looked_at = _CALLS_FIRST_LOOKED_AT

# How often a call waiting for its task's turn looks whether the turn before it was left on a closed loop.
_STRANDED_CHECK_SECONDS = 0.2
# How often, at most, the calls waiting behind turns left on loops not running have the garbage collected.
_DROPPED_LOOPS_COLLECTED_EVERY_SECONDS = 1.0
# How many times its own length a forced collection is followed by a pause before the next: they take a tenth of the
# time at most, however big the process and however many calls wait.
_DROPPED_LOOPS_COLLECTION_PAUSE_TIMES = 10.0
_dropped_loops_collected_at = -_DROPPED_LOOPS_COLLECTED_EVERY_SECONDS
_dropped_loops_next_collection_after = _DROPPED_LOOPS_COLLECTED_EVERY_SECONDS


# The turns this thread is ending, while it ends them (see `AnsweringTaskStore._end_turn`).
_ending = threading.local()


class _Turn(concurrent.futures.Future[None]):
    """A task's save or delete's turn: done once it and those asked before it have ended."""

    def __init__(self) -> None:
        super().__init__()
        self.before: _Turn | None = None  # the turn it waited for, if any
        self._loop: weakref.ref[asyncio.AbstractEventLoop] | None = None
        self.started = False  # its work started
        self.ends_after = False  # its caller stopped waiting: it ends once `before` has

    @property
    def loop(self) -> asyncio.AbstractEventLoop | None:
        """Where its caller waits, then where its work runs: held weakly, so that a loop its host dropped without
        closing it is collected with what was left on it."""
        return None if self._loop is None else self._loop()

    @loop.setter
    def loop(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = weakref.ref(loop)

    def left_on_a_stopped_loop(self) -> bool:
        """Whether its loop is there but not running: run again by its host later, or dropped unclosed."""
        loop = self.loop
        return loop is not None and not loop.is_running()

    def left_on_a_gone_loop(self) -> bool:
        """Whether its loop was closed, or dropped and collected: what it left there never runs again."""
        loop = self.loop
        return self._loop is not None and (loop is None or loop.is_closed())


def _let_go_of_closed_loops_calls() -> None:
    """Stop holding the calls left on loops that were closed: they never end, and are collected. Each one's turn
    ends with it, as a turn left on a closed loop ends for a call waiting behind it: with no call on its task
    after it (each of a server's requests has a task of its own), its task and turn were held for good.

    A call on a loop neither running nor this thread's is held weakly from then on: a loop its host dropped without
    closing it (one made for each request and run by hand) cannot be told from one it will run again, but only the
    latter is still held, and holds the call. Dropped, the loop is collected with its calls, and their turns end."""
    global _calls_looked_at
    _end_lost_calls()
    current = _running_loop()
    for call, (ended, lost) in list(_calls_under_way.items()):
        loop = call.get_loop()
        if loop.is_closed():
            _calls_under_way.pop(call, None)
            ended.cancel()
        elif loop is not current and not loop.is_running():
            _calls_under_way.pop(call, None)
            held = weakref.ref(call, _lost_calls.append)
            _calls_held_weakly[held] = lost
            if call.done():  # it ended meanwhile, on its loop's thread
                _calls_held_weakly.pop(held, None)
    for held in list(_calls_held_weakly):
        aside = held()
        if aside is not None and aside.get_loop().is_closed():  # left there, yet held by something else
            ending = _calls_held_weakly.pop(held, None)
            if ending is not None:
                ending()
    _calls_looked_at = max(_CALLS_FIRST_LOOKED_AT, 2 * len(_calls_under_way))


def _full_collections() -> int:
    """How many times the collector has looked at every object in the process."""
    return int(gc.get_stats()[-1]["collections"])


def _collect_dropped_loops(collections_when_stopped: int) -> bool:
    """Collect the garbage for a call waiting behind a turn left on a loop not running, which its host may have
    dropped unclosed: the collector may not run for long while the process idles (a dropped loop, kept by the first
    collection it outlived, waits for a full one), and collected, the loop ends the turn. Whether it collected.

    Not where a full collection ran since the call last saw the turn so (`collections_when_stopped`; forced for
    another call, or the host's own). A collection stalls the loop it runs on, the longer the bigger the process:
    the next forced here waits `_DROPPED_LOOPS_COLLECTION_PAUSE_TIMES` the last one's length (a second at least),
    however many calls wait behind however many turns or try again, so they take a tenth of the time at most. Where
    the host turned the collector off, too: nothing else would free a dropped loop, and every later call on the task
    would wait out its time limit."""
    global _dropped_loops_collected_at, _dropped_loops_next_collection_after
    now = time.monotonic()
    if _full_collections() != collections_when_stopped or now - _dropped_loops_collected_at < (
        _dropped_loops_next_collection_after
    ):
        return False
    gc.collect()
    _dropped_loops_collected_at = time.monotonic()
    took = _dropped_loops_collected_at - now
    pause = took * _DROPPED_LOOPS_COLLECTION_PAUSE_TIMES
    _dropped_loops_next_collection_after = max(_DROPPED_LOOPS_COLLECTED_EVERY_SECONDS, pause)
    return True


def _end_lost_calls() -> None:
    """End the turns of the calls held weakly that were collected unended: their loop was dropped."""
    while _lost_calls:
        try:
            held = _lost_calls.popleft()
        except IndexError:  # taken by another thread meanwhile
            return
        lost = _calls_held_weakly.pop(held, None)
        if lost is not None:
            lost()


def _quiet_if_its_loop_is_closed(task: _F) -> _F:
    """The task, collected without a word if it is still pending when its loop is gone.

    The package's own work on a caller's loop (a save or delete whose caller was cancelled, going on to the store
    call's end; the store's call under it; the retries of the tasks owed) is left pending when the host closes that
    loop, and never runs again. Nothing promised is lost with it: its caller was not told it succeeded, and what is
    owed stays owed, retried from the next call's loop. asyncio reports each such task as it is collected ("Task
    was destroyed but it is pending!"), on every host's log: dropped, it is dropped quietly."""
    task._log_destroy_pending = False  # type: ignore[attr-defined]
    return task


def _awaitable(method: str, answer: Any) -> Awaitable[Any]:
    """What the store's `method` returned, to await; a request fails naming the method where it is no awaitable.

    Every call of the package on a served store passes here: a store's method may be a coroutine function or
    a plain one returning an awaitable (a wrapper passing on another store's call), but the SDK awaits it.
    """
    if not inspect.isawaitable(answer):
        # The store's own mistake: not stored again later, as a store's failure to answer is.
        raise ServerError(
            InternalError(
                message=f"task_store.{method} returned no awaitable (it returned {type(answer).__name__}): a task "
                "store's save, get, delete and initialize must be coroutine functions (async def) or return an "
                "awaitable"
            )
        )
    return answer


async def _to_its_end(call: Awaitable[_T], on_cancel: Callable[[], None] | None = None) -> _T:
    """The store's call, awaited to its end: cancelled meanwhile, this waits for the call to end (a store may
    run its work in a thread, which nothing stops) and is cancelled then, so that what comes after it (the
    task's next save or delete, the next call on SQLite) never overtakes it. `on_cancel` runs at the first
    cancellation."""
    running = asyncio.ensure_future(call)
    if running is not call:  # made here, not the store's own task
        _quiet_if_its_loop_is_closed(running)
    cancelled = False
    while True:
        try:
            result = await asyncio.shield(running)
            break
        except asyncio.CancelledError:
            if running.done():
                raise
            if not cancelled and on_cancel is not None:
                on_cancel()
            cancelled = True
    if cancelled:
        raise asyncio.CancelledError
    return result


def _start_on(
    loop: asyncio.AbstractEventLoop, work: Coroutine[Any, Any, _T], lost: Callable[[], None]
) -> tuple[concurrent.futures.Future[_T], Callable[[], None]]:
    """`work` run on `loop` (which may be another thread's): done when it has ended, however it ends (cancelled
    too, only once it has), and how to cancel it. `lost` is called instead if it never ends: its loop was dropped
    unclosed and collected with it (it must not hold the loop, nor the future returned)."""
    ended: concurrent.futures.Future[_T] = concurrent.futures.Future()
    started: list[asyncio.Task[_T]] = []

    def passed_on(task: asyncio.Task[_T]) -> None:
        _calls_under_way.pop(task, None)
        if _calls_held_weakly:
            _calls_held_weakly.pop(weakref.ref(task), None)
        if task.cancelled():
            ended.cancel()
        elif task.exception() is not None:
            ended.set_exception(task.exception())
        else:
            ended.set_result(task.result())

    def start() -> None:
        task = _quiet_if_its_loop_is_closed(loop.create_task(work))
        _calls_under_way[task] = (ended, lost)  # held while its loop runs: the loop keeps only a weak reference
        if len(_calls_under_way) > _calls_looked_at:
            _let_go_of_closed_loops_calls()
        task.add_done_callback(passed_on)
        started.append(task)

    def stop() -> None:
        if started:
            started[0].cancel()

    if _running_loop() is loop:
        start()
        return ended, stop
    loop.call_soon_threadsafe(start)

    def stop_there() -> None:
        with contextlib.suppress(RuntimeError):  # its loop was closed meanwhile
            loop.call_soon_threadsafe(stop)  # after `start`: the loop runs its callbacks in order

    return ended, stop_there


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def _saving(task: Task) -> Callable[[TaskStore], Awaitable[None]]:
    return lambda store: store.save(task)


def _failed_for_the_store(task: Task, error: Exception | None) -> Task:
    """The task, failed because the store could not take it (its last status message goes to its history)."""
    failed = task.model_copy(deep=True)
    if failed.status.message is not None:
        failed.history = [*(failed.history or []), failed.status.message]
    reason = "The task store could not store the task" + (f": {_store_reason(error)}" if error is not None else "")
    failed.status = TaskStatus(
        state=TaskState.failed,
        message=new_agent_text_message(reason, context_id=task.context_id, task_id=task.id),
        timestamp=datetime.now(UTC).isoformat(),
    )
    return failed


class InitializedOnceTaskStore(AnsweringTaskStore):
    """A task store with a set-up step (`initialize`), or a host's own store the package cannot see into, as a
    served agent's request handler reads it: the first use sets it up alone, the uses that come meanwhile
    wait for it, later ones go straight to it. A store without `initialize` may set itself up at its first
    use (a host's wrapper of the SQL store): its first call that ends well runs alone.

    The SDK's SQL store sets itself up at each use until one has finished, without a lock: the first
    requests on a new database all try to create its table, and all but one fail (their streams are
    cut, their tasks lost). The uses waiting on an attempt that fails fail with it, together (on a
    locked database each would otherwise wait out the lock in its turn); the next use tries again.

    Hosts use one store from any event loop (a loop per call, a loop in each thread, a notebook's loop),
    and a loop may be closed while one of its calls is under way. So every call runs on the store's own
    loop (see `_StoreLoop`), which the caller awaits from its loop: the engine's pool and its connections
    live on that one loop, the pool's own size and timeout bound the calls of every caller together, and
    a call whose caller's loop was closed still ends there and gives its connection back. A caller that
    is cancelled returns at once and cancels its call where it waits (its set-up, its turn); the store's own
    call, once begun, goes on to its end (see `_to_its_end`). The host may use its engine on its own loop meanwhile (set the store up
    there, run its own queries): where that engine's pool keeps connections, which a driver such as asyncpg
    binds to the loop that opened them, the store's loop uses the store on a copy of the engine with a pool
    of its own (see `_on_own_pool`), so neither loop is handed a connection of the other. On SQLite, whose
    file takes one writer at a time, calls run one at a time: concurrent transactions would otherwise fail
    "database is locked" when one reads, then writes.
    """

    def __init__(self, store: TaskStore) -> None:
        super().__init__(store)
        self._initialized = False
        self._set_up_by_first_call = not callable(getattr(store, "initialize", None))
        self._guard = threading.Lock()
        # The attempt at the set-up under way, if any; done when it ends, however it ends.
        self._attempt: concurrent.futures.Future[None] | None = None
        # A host's wrapper of the SQL store on SQLite too, wherever it holds it: the same file, the same lock. So is a
        # store holding more than the walk goes through (a wrapper holding its SQL store further): it may be SQLite's.
        # One seen whole holding no engine (a remote service's) takes its calls together: one stalled call of a task
        # would otherwise hold every other task's.
        self._one_at_a_time = self._held_to_its_end = False
        self._choose_turns()
        # Made on the store's loop at its first call (and again on a forked child's own store loop).
        self._turns: _Turns | None = None
        self._loop_store: tuple[asyncio.AbstractEventLoop, TaskStore] | None = None
        # In a forked child until its first call: the engine's pooled connections are the parent's.
        self._forked = False
        # Sent to the store's loop only because the package could not see all it holds (see `initialized_once`): a
        # host's store tied to its callers' thread or loop fails there, and is called on its callers' loops instead.
        self.may_be_tied = False
        self._on_callers_loops = False

    def _choose_turns(self) -> None:
        """Whether the store's calls run one at a time, and whether a turn is held to its call's end.

        A store seen on SQLite holds its turn until its call ends: a call whose caller gave up still writes. One
        that may only hold a database unseen (a remote service's client holding a large library object, say)
        lets its turn go when its caller gives up: a call that never answers would otherwise hold every other
        task's calls for good, where a hidden SQLite's overlapping call at worst fails "database is locked"."""
        on_sqlite, unseen = _sqlite_or_unseen(self.store)
        self._held_to_its_end = on_sqlite
        self._one_at_a_time = on_sqlite or unseen

    def _after_fork_in_child(self) -> None:
        # Only the forking thread came along: a lock another thread held, or an attempt it was making at
        # the set-up, would wait for good; the store's loop and its pool's connections stayed behind.
        self._guard = threading.Lock()
        self._attempt = None
        self._turns = None
        self._loop_store = None
        self._forked = True
        # The parent goes on saving the tasks it owes the store.
        self._owed_guard = threading.Lock()
        self._owed = OrderedDict()
        self._settling = None
        self._task_calls = {}  # the parent's calls under way do not end here

    def _start_settling(self) -> asyncio.Future[None] | concurrent.futures.Future[None]:
        if self._on_callers_loops:
            return super()._start_settling()
        # On the store's loop, as every call: it goes on whichever loop the failed save came from.
        return asyncio.run_coroutine_threadsafe(self._settle(), _STORE_LOOP.loop())

    def _work_loop(self) -> asyncio.AbstractEventLoop:
        if self._on_callers_loops:
            return super()._work_loop()
        # On the store's loop, as every call: it ends there, though its caller's loop be closed meanwhile.
        return _STORE_LOOP.loop()

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        try:
            await super().save(task, context)
        except _CallAgainOnCallersLoop:
            await super().save(task, context)

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        try:
            await super().delete(task_id, context)
        except _CallAgainOnCallersLoop:
            await super().delete(task_id, context)

    async def _initialize(self, first_call: Callable[[], Awaitable[_T]]) -> list[_T]:
        """Set the store up once; `[answer]` when the use's own call (`first_call`) did it, else `[]`.

        A store without `initialize` is set up by its first call that ends well: until then its calls run
        one at a time, and one that fails is its own failure (the uses waiting for it try in their turn)."""
        while not self._initialized:
            with self._guard:
                attempt, ours = self._attempt, self._attempt is None
                if attempt is None:
                    attempt = self._attempt = concurrent.futures.Future()
            if not ours:
                # Shielded: a waiting use that is cancelled leaves the attempt to the others. Once it
                # ends, the store is set up, or it failed and this use fails with it, or the use making
                # it was cancelled and this one tries in its turn.
                await asyncio.shield(asyncio.wrap_future(attempt))
                continue
            answers: list[_T] = []
            try:
                async with self._turn():
                    if self._set_up_by_first_call:
                        answers.append(await first_call())
                    else:
                        await _awaitable("initialize", self._on_store_loop().initialize())  # type: ignore[attr-defined]
            except BaseException as error:
                with self._guard:
                    self._attempt = None
                if isinstance(error, Exception) and not self._set_up_by_first_call:
                    attempt.set_exception(error)
                else:
                    attempt.set_result(None)  # cancelled, or a call's own failure: a waiting use tries in its turn
                raise
            with self._guard:
                self._initialized = True
                self._attempt = None
                _mark_set_up(self.store)
                _mark_set_up(self._on_store_loop())
                # A wrapper may make its SQL store at its first call: seen now, its calls run one at a time on SQLite
                # only; else as before.
                self._choose_turns()
            attempt.set_result(None)
            return answers
        return []

    def _on_store_loop(self) -> TaskStore:
        """The store as the store's loop uses it (called there): the host's, or its copy on a pool of its own."""
        loop = asyncio.get_running_loop()
        if self._forked:
            _leave_parents_connections(self.store)
            self._forked = False
        if self._loop_store is None or self._loop_store[0] is not loop:
            store = _on_own_pool(self.store, loop)
            if store is not self.store and self._initialized:
                _mark_set_up(store)
            self._loop_store = (loop, store)
        return self._loop_store[1]

    @contextlib.asynccontextmanager
    async def _turn(self) -> AsyncIterator[Callable[[], None] | None]:
        """On SQLite, the one call under way at a time (on the store's loop, where every call runs); what lets the
        turn go early, where its caller giving up does (see `_choose_turns`).

        A call that waited out the database's lock (another process holds it) fails, and the calls that
        were waiting for their turn meanwhile fail with it, together: each would otherwise wait out the
        lock in its turn, the Nth failing after N lock waits. A call that comes after tries again."""
        if not self._one_at_a_time:
            yield None
            return
        loop = asyncio.get_running_loop()
        if self._turns is None or self._turns.loop is not loop:
            self._turns = _Turns(loop)
        turns = self._turns
        failures_seen = turns.lock_failures
        await turns.lock.acquire()
        held = [True]

        def let_go() -> None:
            if held:
                held.clear()
                turns.lock.release()

        try:
            if turns.lock_failures != failures_seen and turns.lock_error is not None:
                raise turns.lock_error
            try:
                yield None if self._held_to_its_end else let_go
            except Exception as error:
                if _on_a_locked_database(error):
                    turns.lock_failures += 1
                    turns.lock_error = error
                raise
        finally:
            let_go()

    async def _run(self, method: str, make_call: Callable[[TaskStore], Awaitable[_T]]) -> _T:
        """The store's call of `method`, after its set-up, on the store's loop (or on its caller's: see
        `may_be_tied`)."""
        if self._on_callers_loops:
            return await super()._run(method, make_call)

        async def call() -> _T:
            made = await self._initialize(lambda: _to_its_end(_awaitable(method, make_call(self._on_store_loop()))))
            if made:
                return made[0]
            async with self._turn() as let_go:
                return await _to_its_end(_awaitable(method, make_call(self._on_store_loop())), let_go)

        try:
            return await _STORE_LOOP.run(call())
        except Exception as error:
            if not (self.may_be_tied and _tied_to_another_thread_or_loop(error)):
                raise
            with self._guard:
                first, self._on_callers_loops = not self._on_callers_loops, True
            if first:
                logger.info(
                    "The task store %s cannot be used from the package's store loop (%s): it is called on its "
                    "callers' loops",
                    type(self.store).__name__, type(error).__name__,
                )
        if asyncio.get_running_loop() is _STORE_LOOP.loop():
            # A task's save or delete, sent there in its turn: asked again from its caller.
            raise _CallAgainOnCallersLoop
        return await super()._run(method, make_call)


class _CallAgainOnCallersLoop(Exception):
    """A store call made on the store's loop that has to be made on its caller's loop (see `may_be_tied`)."""


def _tied_to_another_thread_or_loop(error: BaseException) -> bool:
    """Whether the error says the store's objects belong to another thread (SQLite's connection made in the
    serving thread) or another event loop (a connection or queue made on the serving loop), through the
    errors it wraps, a host's wrapper raising its own while handling it included: it failed before doing anything."""
    for current in _wrapped_errors(error, handled_too=True):
        if isinstance(current, sqlite3.ProgrammingError) and "thread" in str(current):
            return True
        if isinstance(current, RuntimeError) and any(text in str(current) for text in _OTHER_LOOP_TEXTS):
            return True
    return False


# How asyncio says a future or queue belongs to another event loop.
_OTHER_LOOP_TEXTS = ("different loop", "different event loop")


def _wrapped_errors(error: BaseException, handled_too: bool = False) -> Iterator[BaseException]:
    """The error and those it wraps, each once: SQLAlchemy's error wraps the driver's (`orig`), else its cause (and,
    `handled_too`, the error it was raised while handling)."""
    seen: set[int] = set()
    current: BaseException | None = error
    while current is not None and id(current) not in seen:
        seen.add(id(current))
        yield current
        orig = getattr(current, "orig", None)
        following = current.__cause__ or (current.__context__ if handled_too else None)
        current = orig if isinstance(orig, BaseException) else following


class _Turns:
    """The turns of a SQLite store's calls on the store's loop, and the last call that failed on a lock."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.lock = asyncio.Lock()
        self.lock_failures = 0
        self.lock_error: Exception | None = None


def _on_a_locked_database(error: BaseException) -> bool:
    """Whether the error is SQLite's, after waiting out another connection's lock ("database is locked")."""
    for current in _wrapped_errors(error):
        code = getattr(current, "sqlite_errorcode", None)
        if isinstance(code, int):
            return code & 0xFF == _SQLITE_BUSY  # the extended codes of a busy database too
    return False


_SQLITE_BUSY = 5


class _StoreLoop:
    """The event loop the calls of every store with a set-up step run on, in a daemon thread of its own,
    started at the first call (and again in a forked child, where the parent's thread does not run).

    A call made there outlives its caller's loop: an SQL engine's pooled connections, and the futures
    its driver completes from its own threads, never belong to a loop that a host may close."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._loop: asyncio.AbstractEventLoop | None = None

    def loop(self) -> asyncio.AbstractEventLoop:
        with self._guard:
            if self._loop is None:
                loop = asyncio.new_event_loop()
                threading.Thread(target=loop.run_forever, name="qorv-task-store", daemon=True).start()
                self._loop = loop
            return self._loop

    def after_fork_in_child(self) -> None:
        # The parent's loop is left unclosed: closing it would close descriptors the parent still uses.
        self._guard = threading.Lock()
        self._loop = None

    async def run(self, call: Coroutine[Any, Any, _T]) -> _T:
        """The call's result, the call run on the store's loop; cancelling the caller cancels the call."""
        loop = self.loop()
        if asyncio.get_running_loop() is loop:
            return await call
        return await asyncio.wrap_future(asyncio.run_coroutine_threadsafe(call, loop))


_STORE_LOOP = _StoreLoop()


def _on_sqlite(store: TaskStore) -> bool:
    """Whether the store is the SDK's SQL store on a SQLite database (a file, or one in memory)."""
    engine = getattr(store, "engine", None)
    dialect = getattr(getattr(engine, "dialect", None), "name", None)
    return dialect == "sqlite"


def _sqlite_or_unseen(store: Any) -> tuple[bool, bool]:
    """Whether the store is on SQLite (the SDK's SQL store on it, or a host's wrapper holding one: see
    `_held_engines`), and whether it may hold an SQL engine the package cannot see (a wrapper holding its SQL store
    further than the walk goes): none seen in it nor in what it holds, and the walk left something unwalked. A store
    seen whole holding none (a remote service's client, say) uses no database of the package's. One walk answers both."""
    if _on_sqlite(store):
        return True, False
    walk = _Walk()
    seen = getattr(getattr(store, "engine", None), "dialect", None) is not None
    for engine in _held_engines(store, walk):
        if getattr(engine.dialect, "name", None) == "sqlite":
            return True, False
        seen = True
    return False, not seen and not walk.whole


def _held_engines(store: Any, walk: _Walk | None = None) -> Iterator[Any]:
    """The SQL engines a host's wrapper holds through the stores in it (see `_reached`)."""
    for held in _reached(store, walk):
        engine = None if isinstance(held, type) else _attributes(held).get("engine")
        if getattr(engine, "sync_engine", None) is not None and hasattr(engine, "dialect"):
            yield engine


def _makes_an_sql_engine(store: Any) -> bool:
    """Whether a host's wrapper's code reaches what makes an SQL engine (the SDK's SQL store, SQLAlchemy's engine
    or its maker): one that makes its store at its first call holds no engine until then."""
    makers: list[Any] = []
    for module, names in _ENGINE_MAKERS:
        loaded = sys.modules.get(module)  # none is made where it is not loaded
        makers += [getattr(loaded, name) for name in names if hasattr(loaded, name)]
    classes = tuple(maker for maker in makers if isinstance(maker, type))
    maker_names = {name for _, names in _ENGINE_MAKERS for name in names}
    return bool(makers) and any(
        any(held is maker for maker in makers)
        or (isinstance(held, type) and issubclass(held, classes))
        # one the host's function imports where it makes the store
        or (
            isinstance(held, types.FunctionType)
            and _a_hosts(held.__module__)
            and not maker_names.isdisjoint(held.__code__.co_names)
        )
        for held in _reached(store)
    )


_ENGINE_MAKERS = (
    ("a2a.server.tasks", ("DatabaseTaskStore",)),
    ("sqlalchemy.ext.asyncio", ("AsyncEngine", "create_async_engine")),
)


class _Walk:
    """Whether a walk of what a store reaches (`_reached`) saw all that may hold an SQL engine, within its budget:
    a host's own object, a container, namespace or function holding one, or an object of the SDK's server,
    SQLAlchemy or the package. What the standard library or another installed library makes (an event loop, a
    logger, a lock, the SDK's tasks, an HTTP client, a web app's state, an installed app's object) is walked into past
    the depth the host's objects are, on a budget of its own: it may hold the host's store. Past that budget, the part
    that took the most (a web app's routes) is looked no further and each other part is walked on for as much again
    (a second app's routes past that are looked no further too); past `_SECOND_MOST` in all, as past the host's
    budget, the walk is not whole. What the host put among a library's insides (a route's endpoint, a partial, an app
    mounted in another) is walked as a part of its own, found in the rest of a part looked no further too (up to
    `_REST_MOST` items)."""

    def __init__(self) -> None:
        self.whole = False
        # Ended at its budget, or at what it cannot read: the store holds more than the package looks through.
        self.cut_short = False


def _reached(store: Any, walk: _Walk | None = None) -> Iterator[Any]:
    """What a host's wrapper reaches as data: in an attribute, its slots, a list, tuple or dict, what its class's
    functions reach (their closures, the module globals they name), a bound method's object, a partial's
    arguments, a weak reference's target, or deeper (up to `_HELD_DEPTH` steps down; a class is not looked into).
    Budget: `_HELD_MOST` of the host's own objects, `_WORK_MOST` items gone through outside a library's objects and
    as many inside them (a plain value in a container there, a cache's text, costs a look only, up to `_PLAIN_MOST`;
    a container there longer than `_WORK_MOST` is looked no further past those); what the host put among a library's
    insides (a route's endpoint, a partial, an app mounted in another) is a part of its own; past those budgets, the
    rest of the part of a library object that took the most (what one of its attributes holds) is looked no further
    (the rest of the step it was at is gone through for what the host put there only), the others are walked
    on for as many again each (one past its share is looked no further too), up to `_SECOND_MOST` in all, and any
    left past that leaves the walk not whole, as does a part looked no further that holds the host's data (records,
    or plain values past `_PLAIN_MOST`). Read as data only: no property or
    `__getattr__` of the host's runs. `walk.whole` is set where the walk ended leaving nothing unwalked that may hold
    an engine (see `_Walk`)."""
    seen = {id(store)}
    # each with the part of a library's object it is in, if any, and whether each of its items is a part of its own
    level: list[tuple[Any, int | None, bool]] = [(store, None, False)]
    hosts = 0
    # items gone through outside a library's objects, inside them, inside the others (see below), plain values inside
    # them, in the rest of the step a part was looked no further at: at most _WORK_MOST, _WORK_MOST, _SECOND_MOST,
    # _PLAIN_MOST and _REST_MOST, so the whole walk looks at no more than 17 * _WORK_MOST items (those of the rest
    # looked at only for what the host put there, besides the plain attributes of the rest's objects and the host's
    # functions there reaching plain data only, read with them)
    work = [0, 0, 0, 0, 0]
    classes: set[type] = set()  # whose functions were gone through: once per class, however many its objects
    spent: set[int] = set()  # the parts of a library object's insides that spent their budget, looked no further
    by_library: dict[int, int] = {}  # items gone through in each part (see below)
    skipped = [False]  # another library object's insides left unwalked: the host's store may be there
    # Parts seen holding the host's data on the library's budget (plain values past `_PLAIN_MOST`, the host's objects
    # or records in a container): one of them looked no further may hide the store beside that data, so the walk is not whole.
    # Only a part holding a library's own insides (a web app's routes) is looked no further with the walk still whole.
    # So a thread-bound store keeping a big app whose state also holds a huge cache goes to the store loop, as
    # one that may hold an SQL engine does: the safe side. The bound on the work is unchanged (a set of part ids).
    host_data: set[int] = set()
    # Holders reached through a library's own object below a part (a web app's route, a field's info, its schema):
    # what they hold is what the library made, never the host's data, however it looks.
    made: set[int] = set()
    # The step of the walk it is at, and the step at which each part was looked no further: the rest of that step's
    # holders in the part are still gone through for what the host put there (a route's endpoint, a mounted app), each
    # walked as a part of its own, on the others' budget.
    step = [0]
    cut_at: dict[int, int] = {}
    apps: dict[type, bool] = {}  # library classes met, whether an app's keeping a state for the host

    def cut(part: int) -> None:
        spent.add(part)
        cut_at[part] = step[0]
        if part in host_data:
            skipped[0] = True

    def placed(held: Any, holder: Any, part: int | None, root: bool) -> tuple[int | None, bool]:
        """The part an item is walked in, and whether each of its own items is a part of its own."""
        if root:
            return id(held), False
        if part is not None and _put_by_the_host(held, holder, apps):
            # What the host put among a library's insides (a route's endpoint, its closure or partial, a mounted
            # app): a part of its own, so looking no further into the part holding it (a big app's routes) leaves it
            # walked; a mounted app's own parts (its state, its routes) are counted each on its own.
            return id(held), _a_librarys_object(held)
        return part, False

    def items(holder: Any, library: int | None = None) -> Iterator[Any]:
        for count, held in enumerate(_held_by(holder, classes), 1):
            if library is None:
                work[0] += 1
                if work[0] > _WORK_MOST:
                    raise _CutShort
            elif count > _WORK_MOST:
                # One container of a library's insides longer than the walk goes: the rest of it is looked no
                # further; what else the part holds (the store beside the cache) is walked on. Where its rest goes on
                # with plain values (a cache's texts), it is read as holding those; where it goes on with the host's
                # records or containers, its rest may hold the store: the walk is not whole.
                if not _plain(held) and not _a_librarys_object(held):
                    skipped[0] = True
                return
            elif work[3] < _PLAIN_MOST and isinstance(holder, _CONTAINERS) and _plain(held):
                # A plain value in a container (a cache's text) holds no store: it costs a look only, on a budget of
                # its own.
                work[3] += 1
                continue
            if library is not None and isinstance(holder, _CONTAINERS) and id(holder) not in made and (
                _plain(held) or _a_hosts_object(held) or isinstance(held, _CONTAINERS)
            ):
                host_data.add(library)
            if library is not None and not spent:
                work[1] += 1
                by_library[library] = by_library.get(library, 0) + 1
                if work[1] > _WORK_MOST:
                    # A library's insides past their budget (a web app's many routes): the part that took the most
                    # is looked no further, as what the library made; the others (its state, a logger, a second
                    # app's state, any of which may hold the host's store) are walked on, each on a share of its own.
                    cut(max(by_library, key=by_library.__getitem__))
                    by_library.clear()
            if library is not None and spent:
                if library not in spent:
                    work[2] += 1
                    by_library[library] = by_library.get(library, 0) + 1
                    if by_library[library] > _WORK_MOST:
                        # Another part past its share (a second web app's routes): looked no further either.
                        cut(library)
                if library in spent:
                    if cut_at[library] != step[0]:
                        return
                    if not isinstance(holder, _CONTAINERS) and _plain(held):
                        # An object's plain attribute (a route's path, its name) holds nothing the host put there: it
                        # is read with the object's attributes, not counted.
                        continue
                    work[4] += 1
                    if work[4] > _REST_MOST:
                        # What the host put there may be in the rest: the walk is not whole.
                        skipped[0] = True
                        return
                    if id(held) not in seen and _put_by_the_host(held, holder, apps):
                        if isinstance(held, types.FunctionType) and _reaches_plain_data_only(held):
                            # A route's endpoint over a small table of plain rows holds no store: read with the
                            # route, as its plain attributes are, not walked as a part of its own.
                            seen.add(id(held))
                            continue
                        yield held
                    continue
                if work[2] > _SECOND_MOST:
                    # Another library object's insides left unwalked: the walk is not whole.
                    if id(held) not in seen and not _plain(held):
                        skipped[0] = True
                    return
            if id(held) not in seen and not _plain(held):
                yield held

    try:
        for _ in range(_HELD_DEPTH):
            step[0] += 1
            below: list[tuple[Any, int | None, bool]] = []
            for holder, library, rooted in level:
                root = rooted or (library is None and _a_librarys_object(holder))
                inside = id(holder) if root else library
                for held in items(holder, inside):
                    seen.add(id(held))
                    # A host's object holding plain values only (a cached record) holds no engine: its items count
                    # toward the items' budget only.
                    if inside is None and _a_hosts_object(held) and not _holds_plain_values_only(held):
                        hosts += 1
                        if hosts > _HELD_MOST:
                            if walk is not None:
                                walk.cut_short = True
                            return
                    yield held
                    if not isinstance(held, type):
                        # each of a library object's own attributes is one part of its insides (a web app's routes,
                        # its state), counted on its own
                        part, rooted = placed(held, holder, inside, root)
                        below.append((held, part, rooted))
                        if inside is not None and part == inside and (id(holder) in made or _a_librarys_object(held)):
                            if not _keeps_for_the_host(held):
                                made.add(id(held))
            level = below
        # One step past the depth: only what holds nothing that may hold an engine leaves the walk whole. A library's
        # object there (an installed app's, a web app's state) may hold the host's store: its insides are walked on,
        # as far as the budget goes.
        libraries: list[tuple[Any, int, bool]] = [
            (holder, id(holder) if library is None else library, library is None or rooted)
            for holder, library, rooted in level
            if library is not None or _a_librarys_object(holder)
        ]
        met: list[Any] = []
        whole = all(
            _inert(held, items, seen, met)
            for holder, library, _ in level
            if not (library is not None or _a_librarys_object(holder))
            for held in items(holder)
        )
        libraries += [(held, id(held), True) for held in met]
        while libraries and whole and not skipped[0]:
            step[0] += 1
            below_libraries: list[tuple[Any, int, bool]] = []
            for holder, library, root in libraries:
                for held in items(holder, library):
                    seen.add(id(held))
                    yield held
                    if not isinstance(held, type):
                        part, rooted = placed(held, holder, library, root)
                        below_libraries.append((held, library if part is None else part, rooted))
                        if part == library and (id(holder) in made or _a_librarys_object(held)):
                            if not _keeps_for_the_host(held):
                                made.add(id(held))
            libraries = below_libraries
    except _CutShort:
        if walk is not None:
            walk.cut_short = True
        return
    if walk is not None:
        walk.whole = whole and not skipped[0]
        walk.cut_short = skipped[0]


class _CutShort(Exception):
    pass


_HELD_DEPTH = 4
_HELD_MOST = 1000
_WORK_MOST = 100 * _HELD_MOST
_PLAIN_MOST = 2 * _WORK_MOST  # plain values in containers inside a library's objects (a cache's texts)
_SECOND_MOST = 3 * _WORK_MOST  # inside a library's other parts, once one spent the budget: up to _WORK_MOST each
_REST_MOST = 10 * _WORK_MOST  # in the rest of the step a part was looked no further at (a big app's routes' insides)
_CONTAINERS = (dict, list, tuple, set, frozenset, deque)

_HOLDERS = (
    dict, list, tuple, set, frozenset, types.SimpleNamespace, weakref.ref, types.MethodType, functools.partial,
    types.FunctionType,
)


def _holds_plain_values_only(held: Any, depth: int = 0) -> bool:
    """Whether a host's object (a record) holds plain values only: texts, numbers, times, ids, a tuple of such values,
    or a record of its own holding such values (`_RECORD_DEPTH` steps down at most)."""
    return not isinstance(held, _HOLDERS) and all(_plain_field(value, depth) for value in _attributes(held).values())


def _plain_field(value: Any, depth: int) -> bool:
    if _plain(value):
        return True
    if isinstance(value, tuple | frozenset):
        return len(value) <= _HELD_MOST and all(_plain(inner) for inner in value)
    return depth < _RECORD_DEPTH and _a_hosts_object(value) and _holds_plain_values_only(value, depth + 1)


_RECORD_DEPTH = 2


def _reaches_plain_data_only(function: types.FunctionType) -> bool:
    """Whether all a host's function reaches (`_reached_by`) is plain data: plain values, or lists, tuples, sets and
    dicts of them (a table of rows), `_RECORD_DEPTH` containers deep and `_DATA_MOST` items in all at most."""
    budget = [_DATA_MOST]

    def plain_data(held: Any, depth: int) -> bool:
        budget[0] -= 1
        if budget[0] < 0:
            return False
        if _plain(held):
            return True
        if type(held) not in (dict, list, tuple, set, frozenset) or depth == _RECORD_DEPTH:
            return False
        return all(plain_data(inner, depth + 1) for inner in (held.values() if isinstance(held, dict) else held))

    return all(plain_data(held, 0) for held in _reached_by(function))


_DATA_MOST = 100  # items read of what one function reaches, so each costs a few looks as a route's attributes do


# Values that hold nothing a store could be: a tuple made once, as the walk asks of each item it reads.
_PLAIN_TYPES = (str, bytes, int, float, complex, types.ModuleType, dt.date, dt.time, dt.timedelta, uuid.UUID, Decimal)


def _plain(held: Any) -> bool:
    if isinstance(held, enum.Enum):  # a member of the host's enum holding a plain value
        return _plain(_attributes(held).get("_value_"))
    return held is None or isinstance(held, _PLAIN_TYPES)


def _keeps_for_the_host(held: Any) -> bool:
    """Whether a library's object is a mapping the library keeps for the host (a web app's state: one dict and
    nothing else), so what it holds is the host's, wherever the object is."""
    if not _a_librarys_object(held):
        return False
    kept = list(_attributes(held).values())
    return len(kept) == 1 and isinstance(kept[0], dict)


def _put_by_the_host(held: Any, holder: Any, apps: dict[type, bool]) -> bool:
    """Whether an object met among a library's insides (in `holder`) is one the host put there, which may hold the
    host's store: a function of the host's own code (a route's endpoint: its closure, its arguments' defaults, the
    globals it names; see `_the_hosts_function`), a partial (its arguments), a bound method of a host's object, or a
    library's app keeping a state for the host (one mounted in another: its state, its extra, its dependency
    overrides) or a router (one mounted in an app: its routes); `apps` tells, of each such class met, whether it is
    an app's or a router's."""
    if isinstance(held, types.FunctionType):
        return _the_hosts_function(held, holder)
    if isinstance(held, functools.partial):
        return True
    if isinstance(held, types.MethodType):
        return _a_hosts_object(held.__self__)
    if not (_a_librarys_object(held) and callable(held)):
        return False
    # An app's class, as its first object met shows: a walk meets many objects of a few classes, each looked at once.
    klass = type(held)
    if klass not in apps:
        attributes = _attributes(held)
        apps[klass] = isinstance(attributes.get("routes"), list) or any(
            _keeps_for_the_host(value) for value in attributes.values()
        )
    return apps[klass]


def _the_hosts_function(function: types.FunctionType, holder: Any) -> bool:
    """Whether a function met among a library's insides is the host's: of the host's own code, or of an installed
    package (the host's app installed by pip) other than the code of the library object holding it (a web app's
    route holding its own handler) or of a library's function (what that function's closure or globals hold)."""
    module = function.__module__
    if not _a_hosts(module):
        return False
    if not _installed(module):
        return True
    if isinstance(holder, types.FunctionType) and (_installed(holder.__module__) or not _a_hosts(holder.__module__)):
        return False
    # the holder's class and those it derives from: a web framework's route, and the framework it builds on
    package = str(module).partition(".")[0]
    return all(str(base.__module__).partition(".")[0] != package for base in type(holder).__mro__)


def _a_librarys_object(held: Any) -> bool:
    """Whether the object is one the standard library or an installed library made (the package too), not a
    container, namespace, function or the like: what it holds is the library's, not the host's."""
    return not (isinstance(held, (type, *_HOLDERS)) or _a_hosts_object(held))


def _inert(
    held: Any, items: Callable[[Any], Iterator[Any]], seen: set[int], libraries: list[Any], depth: int = 0
) -> bool:
    """Whether an object left unwalked holds nothing that may hold an engine: a class, or a container, namespace or
    function holding only such objects and plain values, `_INERT_DEPTH` steps down at most. An object of the standard
    library or an installed library (not the SDK's server, SQLAlchemy or the package) is put in `libraries`, its
    insides to be walked on."""
    if isinstance(held, type):
        return True
    if _a_hosts_object(held) or _may_hold_a_store(held):
        return False
    if not isinstance(held, _HOLDERS):
        seen.add(id(held))
        libraries.append(held)
        return True
    if depth == _INERT_DEPTH:
        return False
    seen.add(id(held))
    return all(_inert(inner, items, seen, libraries, depth + 1) for inner in items(held))


_INERT_DEPTH = 64


def _may_hold_a_store(held: Any) -> bool:
    module = type(held).__module__
    return isinstance(module, str) and module.startswith(("a2a.server.", "sqlalchemy.", "qorv_agents."))


def _a_hosts_object(held: Any) -> bool:
    """Whether the object's class is a host's own: not of the standard library nor of an installed package."""
    module = type(held).__module__
    return _a_hosts(module) and not (isinstance(module, str) and _installed(module))


@functools.cache
def _installed(module: str) -> bool:
    """Whether a module is an installed package's (under site-packages)."""
    path = getattr(sys.modules.get(module), "__file__", None)
    return isinstance(path, str) and any(part in ("site-packages", "dist-packages") for part in Path(path).parts)


def _attributes(holder: Any, whole: bool = False) -> dict[str, Any]:
    """An object's attributes held in its `__dict__` and its slots, read through Python's own descriptors: no property
    or `__getattr__` runs. Where its class defines `__dict__` otherwise (a property, say), its `__dict__` is left
    unread; with `whole`, the walk is cut short there (what it holds is unknown)."""
    found: dict[str, Any] = {}
    for klass in type(holder).__mro__:
        descriptor = klass.__dict__.get("__dict__")
        if descriptor is None:
            continue
        if isinstance(descriptor, types.GetSetDescriptorType | types.MemberDescriptorType):
            own = descriptor.__get__(holder, type(holder))
            if isinstance(own, dict):
                found.update(own)
        elif whole:
            raise _CutShort
        break
    for klass in type(holder).__mro__:
        slots = klass.__dict__.get("__slots__", ())
        for name in (slots,) if isinstance(slots, str) else slots:
            slot = klass.__dict__.get(name)
            if name not in found and isinstance(slot, types.MemberDescriptorType):
                with contextlib.suppress(AttributeError):
                    found[name] = slot.__get__(holder, type(holder))
    return found


def _held_by(holder: Any, classes: set[type]) -> Iterable[Any]:
    """What an object holds as data: a dict's values, a list's or tuple's items (one past the first `_WORK_MOST`:
    the walk goes through no more), what a function reaches, else its attributes and its class's store methods (the
    first time its class is met: `classes`), a weak reference's target."""
    if isinstance(holder, dict):
        return itertools.islice(holder.values(), _WORK_MOST + 1)
    if isinstance(holder, list | tuple | set | frozenset | deque):
        return itertools.islice(holder, _WORK_MOST + 1)
    if isinstance(holder, weakref.ref):
        target = holder()
        return () if target is None else (target,)
    if isinstance(holder, types.MethodType):
        return (holder.__self__, holder.__func__)
    if isinstance(holder, functools.partial):
        return (holder.func, *holder.args, *holder.keywords.values())
    if isinstance(holder, types.FunctionType):
        return _reached_by(holder)
    klass = type(holder)
    if klass in classes:
        return _attributes(holder, whole=True).values()
    classes.add(klass)
    return itertools.chain(_attributes(holder, whole=True).values(), _class_functions(klass))


def _reached_by(function: types.FunctionType) -> Iterator[Any]:
    """What a host's function reaches as data: its closure's cells, its arguments' defaults and the module globals its
    code names."""
    if not _a_hosts(function.__module__):
        return
    for cell in function.__closure__ or ():
        with contextlib.suppress(ValueError):  # a cell not yet filled
            yield cell.cell_contents
    # what its arguments default to (an endpoint's `db=store`), held as its closure's cells are
    yield from function.__defaults__ or ()
    yield from (function.__kwdefaults__ or {}).values()
    module_globals = function.__globals__
    for name in function.__code__.co_names:
        if name in module_globals:
            yield module_globals[name]


def _class_functions(klass: type) -> Iterator[Any]:
    """The functions a host's class defines (its wrapper reaches its store from there too: the store's methods,
    and one making the store at the first call)."""
    for base in klass.__mro__:
        if _a_hosts(base.__module__):
            for value in list(base.__dict__.values()):
                function = value.__func__ if isinstance(value, staticmethod | classmethod) else value
                function = function.fget if isinstance(function, property) else function
                if isinstance(function, types.FunctionType):
                    yield function


def _a_hosts(module: Any) -> bool:
    """Whether code of this module is a host's: Python's own, the SDK's, SQLAlchemy's and the package's hold no
    wrapped store."""
    if not isinstance(module, str):
        return True
    return not module.startswith(("a2a.", "sqlalchemy.", "qorv_agents.")) and (
        module.partition(".")[0] not in sys.stdlib_module_names
    )


def _leave_parents_connections(store: TaskStore) -> None:
    """In a forked child, on the store's first call there: the SDK's SQL store's engine starts a pool of its
    own, leaving the parent's connections to the parent (a SQLite driver's connection runs in a thread of
    the parent's, which the child does not have: a call on it waited for good). A SQLite database in
    memory is that connection: the child cannot reach it, and every call fails saying so."""
    own = getattr(store, "engine", None)
    engines: list[Any] = [own] if getattr(own, "sync_engine", None) is not None else []
    # A host's wrapper of the SQL store holds the engine a level or more down.
    engines += [engine for engine in _held_engines(store) if engine is not own]
    for engine in engines:
        sync_engine = engine.sync_engine
        if getattr(engine.dialect, "name", None) == "sqlite" and _in_memory(sync_engine.url):
            raise RuntimeError(
                "the store's SQLite database is in the memory of the process that made it, which this process "
                "was forked from: give each process a store of its own, or a database file"
            )
        sync_engine.dispose(close=False)


def _in_memory(url: Any) -> bool:
    return url.database in (None, "", ":memory:") or url.query.get("mode") == "memory"


def _on_own_pool(store: TaskStore, loop: asyncio.AbstractEventLoop) -> TaskStore:
    """The store as the store's loop uses it. The SDK's SQL store whose engine's pool keeps connections,
    on a database other than SQLite, is copied onto the store loop's copy of its engine (see
    `_engine_copy`): the host's engine and its pooled connections stay on the host's loop. Any other
    store is used as it is: an engine without a pool opens a connection on the loop of each use; an
    engine whose pool is one connection that never closes (an in-memory SQLite database is that
    connection) must be the one every caller uses; and SQLite's driver runs its calls in a thread of its
    own, completing each on the loop that awaits it."""
    engine = getattr(store, "engine", None)
    if engine is None or not hasattr(store, "async_session_maker") or _on_sqlite(store):
        return store
    from sqlalchemy.ext.asyncio import AsyncEngine, async_sessionmaker
    from sqlalchemy.pool import NullPool, StaticPool

    if not isinstance(engine, AsyncEngine) or isinstance(engine.sync_engine.pool, NullPool | StaticPool):
        return store
    own_engine = _engine_copy(engine, loop)
    own = copy.copy(store)
    own.engine = own_engine  # type: ignore[attr-defined]
    own.async_session_maker = async_sessionmaker(own_engine, expire_on_commit=False)
    return own


# Host's engine -> (store loop, process, the copy of the engine that loop uses). Only the store's loop
# reads and writes it. The copy is held weakly: it lives while a store on it does, and its connections
# are closed when it is collected.
_engine_copies: weakref.WeakKeyDictionary[Any, tuple[asyncio.AbstractEventLoop, int, weakref.ref[Any]]] = (
    weakref.WeakKeyDictionary()
)


def _engine_copy(engine: Any, loop: asyncio.AbstractEventLoop) -> Any:
    """The copy of the host's engine that the store's loop uses, one for every store on that engine: same
    database, dialect, options and event hooks, with an empty pool of the same kind and size. Its
    connections are closed on the store's loop when the host disposes of its engine, and when no store
    uses the copy any more."""
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import AsyncEngine

    host_engine = engine.sync_engine
    pid = os.getpid()
    entry = _engine_copies.get(host_engine)
    if entry is not None and entry[0] is loop and entry[1] == pid:
        own_engine = entry[2]()
        if own_engine is not None:
            return own_engine
    sync_engine = copy.copy(host_engine)
    sync_engine.pool = host_engine.pool.recreate()  # same kind, size, timeout and event hooks; empty
    own_engine = AsyncEngine(sync_engine)
    _engine_copies[host_engine] = (loop, pid, weakref.ref(own_engine))
    weakref.finalize(own_engine, _dispose_on, loop, pid, sync_engine).atexit = False
    if not event.contains(host_engine, "engine_disposed", _host_engine_disposed):
        event.listen(host_engine, "engine_disposed", _host_engine_disposed)
    return own_engine


def _host_engine_disposed(engine: Any) -> None:
    # The hook is the copies' too: a copy's own disposal finds no entry.
    entry = _engine_copies.get(engine)
    own_engine = entry[2]() if entry is not None else None
    if entry is not None and own_engine is not None:
        _dispose_on(entry[0], entry[1], own_engine.sync_engine)


def _dispose_on(loop: asyncio.AbstractEventLoop, pid: int, sync_engine: Any) -> None:
    """Close the engine's pooled connections on their loop, if it still runs in this process."""
    if os.getpid() != pid or loop.is_closed():
        return
    from sqlalchemy.util import greenlet_spawn

    def dispose() -> None:
        closing = loop.create_task(greenlet_spawn(sync_engine.dispose))
        _closing.add(closing)  # held until it ends: the loop keeps only a weak reference
        closing.add_done_callback(_closing.discard)

    with contextlib.suppress(RuntimeError):  # the loop closed meanwhile
        loop.call_soon_threadsafe(dispose)


_closing: set[asyncio.Task[None]] = set()


def _store_reason(error: Exception) -> str:
    """Why a store's call failed, as the client is told: the database's own words for an SQL store's error
    (its driver's message, never the statement and its parameters, the task's messages among them), else
    the error's kind and text, with the secrets and personal data it quotes masked."""
    sql_errors = sys.modules.get("sqlalchemy.exc")  # an SQL store's error only where SQLAlchemy is loaded
    if sql_errors is not None and isinstance(error, sql_errors.SQLAlchemyError):
        if not isinstance(error, sql_errors.DBAPIError) or error.orig is None:
            return type(error).__name__
        error = error.orig
    text = error_text(error)
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _mark_set_up(store: TaskStore) -> None:
    # The SDK's SQL store sets itself up at its first use unless told it is: the table exists now.
    if hasattr(store, "_initialized"):
        store._initialized = True


# The view of each store, shared by every app serving that store (each on its own loop, or built with other
# settings, say): chosen once, so the store is set up once, each loop has one engine, a store tied to its callers'
# loops stays there though it grew since, and one task's saves and deletes keep one order. Kept while an app keeps
# the view.
_views: weakref.WeakValueDictionary[int, AnsweringTaskStore] = weakref.WeakValueDictionary()
_views_lock = threading.Lock()


# Every bounded store of this process, so that a forked child can make their locks anew.
_bounded_stores: weakref.WeakSet[BoundedInMemoryTaskStore] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    global _views_lock
    _views_lock = threading.Lock()
    for store in list(_bounded_stores):
        store._guard = threading.Lock()  # another thread of the parent's may have held it: it stays held
    _STORE_LOOP.after_fork_in_child()
    for view in list(_views.values()):
        if isinstance(view, InitializedOnceTaskStore):
            view._after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def check_task_store(store: Any) -> None:
    """Refuse, naming the setting, a `task_store` that is no task store (a database's URL, a class): every
    request on it would fail. Whether its methods give awaitables is known only when called (`_awaitable`)."""
    if isinstance(store, TaskStore) or (
        not isinstance(store, type) and all(callable(getattr(store, name, None)) for name in ("save", "get", "delete"))
    ):
        return
    shown = f"the class {store.__name__}" if isinstance(store, type) else type(store).__name__
    raise TypeError(f"task_store must be a task store (with save, get and delete), got {shown}")


def initialized_once(store: TaskStore) -> TaskStore:
    """The store as a request handler should read it: the in-memory stores and a host's own store seen to hold no
    SQL engine and make none (seen whole by `_reached`) through `AnsweringTaskStore`, on the caller's loop; any other
    (one with `initialize`, a host's wrapper of the SQL store, one holding more than the package looks at) through
    `InitializedOnceTaskStore`, its calls on the package's one store loop. Every app given the same store gets the
    view chosen for the first, whatever the store holds by then. A host's store may hold what binds to the loop that first used it, where the package cannot see it
    (an SQL store's engine in a wrapper's slot, list or nested object, say): from several serving loops its calls
    would otherwise fail on every loop but one."""
    if isinstance(store, AnsweringTaskStore):
        return store
    with _views_lock:
        # A view keeps its store alive: while it exists, no other object can have the store's id.
        view = _views.get(id(store))
        if view is not None and view.store is store:
            return view
        walk = _Walk()
        in_memory = type(store) in (BoundedInMemoryTaskStore, InMemoryTaskStore)
        set_up = callable(getattr(store, "initialize", None))
        engine_seen = not in_memory and not set_up and next(_held_engines(store, walk), None) is not None
        # A host's own store that holds no SQL engine and makes none stays on its callers' loops: it may hold
        # what is tied to them (a connection made on the serving thread or loop), as the package cannot see.
        if in_memory or (not set_up and not engine_seen and walk.whole and not _makes_an_sql_engine(store)):
            view = AnsweringTaskStore(store)
        else:
            view = InitializedOnceTaskStore(store)
            # Sent there on a guess (no set-up, no engine seen, more held than looked through): one tied to its
            # callers' thread or loop after all goes back to them at its first call (see `may_be_tied`).
            view.may_be_tied = not set_up and not engine_seen and not walk.whole
            if walk.cut_short:
                # A store tied to its callers' thread or loop fails every call there: say why it went there.
                logger.info(
                    "The task store %s holds more than the package looks through (over %d of its own objects or %d "
                    "items, or one it cannot read): it is served on the package's store loop",
                    type(store).__name__, _HELD_MOST, _WORK_MOST,
                )
        _views[id(store)] = view
        return view
