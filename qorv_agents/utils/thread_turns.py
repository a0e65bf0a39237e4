"""One turn at a time on each conversation thread, whatever event loop or host thread runs it.

A turn reads the thread's history, runs, and writes its new messages back. Two turns of one thread
running at once would each read the history without the other's turn and write over each other: one
turn is lost while both callers are told success. A turn therefore waits until the thread's running
turn has ended.

Runs of one process come from many loops (the blocking calls' loop, `asyncio.run` per call, host
threads each with a loop of its own), so a lock of one loop (`asyncio.Lock`) cannot serve: the
registry is guarded by a thread lock, and a waiter is woken on its own loop. An entry lives only
while a turn holds its thread or waits for it. Nothing here reaches other processes.

A wait that could never end is refused instead (`TurnInProgressError`): a call started from inside
a turn (a tool of its run, in the tasks the run starts) that waits for that turn, directly or through
the turns of other threads that wait in turn. A call from a worker the run handed its context to
(`asyncio.to_thread`, the blocking calls' pool, a thread started in a copy of it) belongs to that run
too: it is refused at once, unless a look (`thread_waits`) sees the run wait for it beside other work,
started and not itself waiting for the turn, that may end that wait first (a tool may go on at the
first of several pieces of work); then it waits. A call from any other worker thread (the host loop's
executor, a tool's own pool or thread) is refused when the turn's run is seen waiting for that thread,
and otherwise waits like any other. Each look decides for every call waiting for the key, so calls the
run waits for together are refused together; calls waiting for the same turn, and pool work not yet
started, never count as work that may end the run's wait. Work the run waits for, queued in a pool whose every
thread runs a waiting call, is taken out of that queue and run on a thread of our own: the host's pool keeps its size.
A turn whose event loop was closed before it ended can never end:
it no longer holds its thread, and the registry drops it at its next use once the host dropped that loop or its
stream was collected (a turn holds its loop weakly), so turns left on loops closed by hand never pile up.

A stream holds its turns while its reader reads it (`reader_stream`). A stream its reader dropped (the
object it was handed was collected) is closed by its own loop; a turn from the reader waits for that
close, however many of the host's generators relayed the stream, and while another host thread holds what
the reader dropped for a moment (a look at every object); a stream still held after a few looks refuses
that turn. Left on a loop that is not running
(a loop run by hand, idle between calls), it would close only when the host runs that loop again: it
no longer holds its thread for turns from elsewhere, relayed or not: host generators dropped on such a
loop wait there to be closed, holding the stream; a stream only they hold counts as dropped.
"""

import asyncio
import contextlib
import functools
import logging
import os
import threading
import time
import weakref
from collections import deque
from collections.abc import AsyncGenerator, AsyncIterator, Callable, Hashable
from contextlib import aclosing, asynccontextmanager
from contextvars import Context, ContextVar
from typing import Any, ParamSpec, TypeVar

from qorv_agents.utils.pending_closes import only_pending_closes_hold, pending_closes_reach, runs_here
from qorv_agents.utils.thread_waits import (
    Look,
    blocked_work,
    run_elsewhere,
    threads_blocked_here,
)

# How often a waiter looks whether the turn it waits for can no longer end (left on a closed loop, or on a
# loop that does not run), and whether the stream it reads still waits for it to read on.
DEAD_TURN_CHECK_SECONDS = 1.0
FIRST_LOOK_SECONDS = 0.05
# How many more looks, DEAD_TURN_CHECK_SECONDS apart, the reader's turn takes before it is refused for a stream that
# still waits for it: another host thread may hold what the reader dropped for a moment (a memory monitor's or a
# profiler's look at every object), and the stream closes once it lets go.
STILL_READ_LOOKS = 2
# How long a call from a worker carrying its run's context waits for that worker to be linked to what awaits it
# (a busy host loop may take its time) before its first looks decide without it.
LINKING_SECONDS = 1.0
# The registry looks for turns that can no longer end each time it has doubled, from this many keys on.
SWEEP_AT_LEAST = 64
# How long a call waits for a turn before a warning names what it waits for: a wait of the turn's run for this call
# that no look can see (a tool polling the thread making it, an event that thread would set) never ends.
LONG_WAIT_WARNING_SECONDS = 60.0

logger = logging.getLogger(__name__)

_P = ParamSpec("_P")
_T = TypeVar("_T")


class TurnInProgressError(RuntimeError):
    """A turn was started on a thread whose running turn waits, directly or through others, for this call."""


class _Holder:
    """One turn: the key it holds (or will hold) and the loop it runs on."""

    __slots__ = ("turns", "key", "thread", "_loop", "blocked", "waits", "at_reader", "ending", "left", "reading")

    def __init__(self, turns: "ThreadTurns", key: Hashable, thread: str, loop: asyncio.AbstractEventLoop) -> None:
        self.turns = turns
        self.key = key
        self.thread = thread
        # The OS threads that wait for this turn's run: a call started from it on another is made from a worker.
        self.blocked = threads_blocked_here()
        # Held weakly: a turn left on a loop the host closed and dropped must not keep that loop; once it is gone the
        # registry drops the turn (`ThreadTurns._sweep_if_due`).
        self._loop = weakref.ref(loop, turns._note_loop_gone)
        # The waits of calls started from inside this turn: this turn cannot end before they do.
        self.waits: set[_Waiter] = set()
        # A stream's turn: waiting for its reader to take an item; ending (closed by its reader, or left).
        self.at_reader = False
        self.ending = False
        # Its stream was dropped by its reader: nobody reads on, it only has to close.
        self.left = False
        # What its stream's reader was handed, once the stream took this turn.
        self.reading: _Reading | None = None

    @property
    def loop(self) -> asyncio.AbstractEventLoop | None:
        """The loop this turn runs on; None once the host dropped it."""
        return self._loop()

    def held(self) -> bool:
        """Whether this turn still holds its key."""
        with self.turns._guard:
            return self.turns._holds(self)

    def gone(self) -> bool:
        """Whether this turn can hold its key no longer: its loop was closed, or its stream was dropped, or is
        being closed, while its loop does not run (a loop run by hand between calls), so its close waits on the host."""
        loop = self.loop
        if loop is None or loop.is_closed():
            return True
        if loop.is_running():
            return False
        return (self.left and self.at_reader) or self.ending


# The turns of the running call chain: inherited by the tasks a turn starts. A mark can outlive its
# turn (a stream left early is closed from another context), so only a turn the registry still has
# as its key's holder counts.
_HELD_HERE: ContextVar[frozenset[_Holder]] = ContextVar("qorv_agents_turns_held", default=frozenset())


class _Waiter:
    """A turn waiting for its thread, woken on the loop it waits on."""

    __slots__ = ("holder", "inside", "future", "granted", "blocked", "works", "pools", "queued", "since", "told")

    def __init__(self, holder: _Holder, inside: frozenset[_Holder]) -> None:
        self.holder = holder
        # The live turns this call was started from.
        self.inside = inside
        # The OS threads this call blocks while it waits: their work cannot end before the turn it waits for.
        self.blocked = threads_blocked_here()
        # The pool work they run, which ends no wait of the holder's run first, and the standard pools they are
        # threads of.
        self.works, self.pools = blocked_work(self.blocked)
        # Made on the waiting call's loop, the holder's.
        self.future: asyncio.Future[None] = asyncio.get_running_loop().create_future()
        self.granted = False
        # In its entry's queue: neither handed the key, nor refused, nor gone.
        self.queued = True
        # When it began to wait, and whether a warning said it waits long.
        self.since = time.monotonic()
        self.told = False


class _Entry:
    __slots__ = ("holder", "waiters", "looked_at")

    def __init__(self, holder: _Holder) -> None:
        self.holder = holder
        # The waiters come after the holder, in order of arrival.
        self.waiters: deque[_Waiter] = deque()
        # When a look last judged all of them: one such look per interval serves them all.
        self.looked_at = float("-inf")


def _wake(waiter: _Waiter) -> None:
    if not waiter.future.done():
        waiter.future.set_result(None)


def _refuse(waiter: _Waiter, error: TurnInProgressError) -> None:
    if not waiter.future.done():
        waiter.future.set_exception(error)


class ThreadTurns:
    """Per-key turns: `turn(key)` waits until no other turn holds `key`, then holds it for its block."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._entries: dict[Hashable, _Entry] = {}
        # Set when a turn may have become gone with nobody waiting for its key to see it (its loop was collected, its
        # stream dropped): the next use of the registry drops such entries, so they never pile up. Turns left on closed
        # loops the host still has are dropped whenever the registry has doubled: at most as many as the live ones.
        self._sweep_due = False
        self._sweep_at = SWEEP_AT_LEAST

    def __len__(self) -> int:
        """The number of keys a turn holds or waits for."""
        with self._guard:
            self._sweep_if_due()
            return len(self._entries)

    def _note_loop_gone(self, _loop: object) -> None:
        # Called as a loop is collected, on any thread, maybe while the guard is held: no lock.
        self._sweep_due = True

    def _sweep_if_due(self) -> None:
        """Pass on every key whose holder is gone (`_Holder.gone`), if one may be. Under the guard."""
        if self._sweep_due or len(self._entries) >= self._sweep_at:
            self._sweep_due = False
            for key in list(self._entries):
                self._pass_on_dead(key)
            self._sweep_at = max(2 * len(self._entries), SWEEP_AT_LEAST)

    @asynccontextmanager
    async def turn(self, key: Hashable, thread: str) -> AsyncIterator[None]:
        """Hold `key` (of the thread named `thread`) for the block; a caller cancelled while it waits leaves the
        queue and takes nothing.

        A turn whose wait could never end is refused with `TurnInProgressError`: started from inside the turn
        that holds the key (a tool of the run, the stream's own reader), or from inside a turn that the key's
        holder waits for through other threads' turns.
        """
        holder = await self._acquire(_Holder(self, key, thread, asyncio.get_running_loop()))
        with self._guard:
            # Marks of turns that have ended elsewhere are left out, so they do not pile up.
            inside = frozenset(mark for mark in _HELD_HERE.get() if mark.turns is not self or self._holds(mark))
        token = _HELD_HERE.set(inside | {holder})
        try:
            yield
        finally:
            try:
                _HELD_HERE.reset(token)
            except ValueError:
                pass  # a stream closed from another context (finalized elsewhere): the registry decides
            self._release(holder)

    def _holds(self, holder: _Holder) -> bool:
        """Whether `holder` still holds its key: not ended, nor left on a closed loop. Under the guard."""
        entry = self._entries.get(holder.key)
        return entry is not None and entry.holder is holder and not holder.gone()

    async def _acquire(self, holder: _Holder) -> _Holder:
        key = holder.key
        with self._guard:
            # A stream that is ending, or that its reader dropped, waits for nobody: only for its close.
            inside = frozenset(
                mark
                for mark in _HELD_HERE.get()
                if mark.turns is self and not mark.ending and not mark.left and self._holds(mark)
            )
            self._sweep_if_due()
            self._pass_on_dead(key)
            entry = self._entries.get(key)
            if entry is None:
                self._entries[key] = _Entry(holder)
                return holder
            # This call comes from the reader of the stream that holds the key. Still read, the stream waits
            # for this call; dropped through the host's own generators, it is closed by them in a moment.
            # Which of the two is only known once the relays had their turn: refused if the stream still waits
            # for its reader after a few looks (`STILL_READ_LOOKS`).
            read = entry.holder if entry.holder in inside and entry.holder.at_reader else None
            if read is not None:
                inside = inside - {read}
            started = _started_here(inside)
            self._refuse_wait_cycle(entry.holder, holder.thread, started)
            # From a worker the run's context was handed to (`asyncio.to_thread`, the blocking calls' pool, a thread
            # started in a copy of it): the call belongs to that run, whose turn it would wait for.
            carried = self._wait_cycle_to(entry.holder, inside - started)
            if carried is not None and carried[0] is not entry.holder:
                raise TurnInProgressError(_wait_cycle_message(holder.thread, *carried))
            waiter = _Waiter(holder, inside)
            entry.waiters.append(waiter)
            for mark in inside:
                mark.waits.add(waiter)
        try:
            # A call from a worker carrying the run's context is decided at its first looks (until then its
            # worker may not yet be linked to what awaits it); the first look again comes soon: a tool's wait
            # for the worker making this call may start just after it.
            deciding_until = time.monotonic() + LINKING_SECONDS if carried is not None else None
            if not self._refuse_waits_from_its_tools(key, waiter, deciding_until, everyone=False):
                deciding_until = None
            look = FIRST_LOOK_SECONDS
            still_read = 0  # the looks that found the stream still waiting for this call, its reader
            while not waiter.future.done():
                await asyncio.wait({waiter.future}, timeout=look)
                look = FIRST_LOOK_SECONDS if deciding_until is not None else DEAD_TURN_CHECK_SECONDS
                with contextlib.suppress(Exception):  # a look at the host's objects never fails the turn
                    _note_dropped_on_idle_loop(entry.holder)
                # Left through the host's relays whose closes this loop has yet to run (a loaded machine): decided
                # once it has run them, however long that takes.
                closing = read is not None and _closed_by_this_loop(read)
                with self._guard:
                    self._pass_on_dead(key)
                    if read is not None and not waiter.future.done() and self._still_read(read) and not closing:
                        still_read += 1
                        if still_read > STILL_READ_LOOKS:
                            raise TurnInProgressError(_unclosed_stream_message(holder.thread))
                if closing:
                    look = FIRST_LOOK_SECONDS
                if not waiter.future.done() and not self._refuse_waits_from_its_tools(
                    key, waiter, deciding_until, everyone=deciding_until is None
                ):
                    deciding_until = None
            waiter.future.result()  # refused by another waiter's look
        except BaseException:
            if waiter.future.done() and not waiter.future.cancelled():
                waiter.future.exception()  # read: a refusal that was not raised here is not reported as lost
            with self._guard:
                granted = waiter.granted
                if waiter.queued:
                    waiter.queued = False
                    entry.waiters.remove(waiter)
                    self._unlink(waiter)
            if granted:
                # Handed the thread as it was cancelled: pass it on, or the next turn would wait for good.
                self._release(holder)
            raise
        return holder

    def _refuse_wait_cycle(self, first: _Holder, thread: str, inside: frozenset[_Holder]) -> None:
        """Raise if `first` (the key's holder) waits, directly or through other turns, for a turn in `inside`.

        Under the guard."""
        if (found := self._wait_cycle_to(first, inside)) is not None:
            raise TurnInProgressError(_wait_cycle_message(thread, *found))

    def _wait_cycle_to(
        self, first: _Holder, inside: frozenset[_Holder]
    ) -> tuple[_Holder, dict[_Holder, _Holder | None]] | None:
        """The turn of `inside` that `first` waits for, directly or through other turns, and the way there.

        Under the guard. A turn waits for the holders of the keys that calls started from inside it wait for.
        """
        through: dict[_Holder, _Holder | None] = {first: None}
        pending = [first]
        while pending:
            holder = pending.pop()
            if holder in inside:
                return holder, through
            for waiter in holder.waits:
                entry = self._entries.get(waiter.holder.key)
                if entry is not None and entry.holder not in through:
                    through[entry.holder] = holder
                    pending.append(entry.holder)
        return None

    def _refuse_waits_from_its_tools(
        self, key: Hashable, waiter: _Waiter, deciding_until: float | None, everyone: bool
    ) -> bool:
        """Refuse `waiter`'s call, and with `everyone` every call waiting for `key`, where the key's holder is seen
        waiting for the thread it blocks, through worker threads (`thread_waits`). A look at everyone serves them all
        for an interval (the others skip theirs), so calls the run waits for together are refused together, and many
        callers waiting cost one look. `waiter`'s own call raises; the others' are refused on their loops.

        `deciding_until`: set where `waiter`'s call comes from a worker its holder's run handed its context to; nothing
        it waits for can end before that run's turn, so it is refused unless the look sees other work, started and not
        itself waiting for the turn, that may end the run's wait for it first. Until that time, a look that finds the
        worker's work not yet linked to what awaits it decides nothing. A caller the holder is not seen waiting for
        (another host thread's call) waits for its turn.

        Returns whether `waiter`'s call is still to be decided so."""
        with self._guard:
            entry = self._entries.get(key)
            if entry is None:
                return False
            first = entry.holder
            _warn_of_a_long_wait(waiter, first)
            waiters = tuple(entry.waiters)
            if everyone:
                now = time.monotonic()
                if now - entry.looked_at < DEAD_TURN_CHECK_SECONDS / 2:
                    return False
                entry.looked_at = now
        if not first.held():
            return False

        def inside(context: Context) -> bool:
            return first in context.get(_HELD_HERE, frozenset())

        # The calls waiting for this key wait for the holder's run to end: their work never ends its waits first.
        look = Look((work for queued in waiters for work in queued.works),
                    (thread for queued in waiters for thread in queued.blocked))
        # Work the holder's run waits for, queued in a pool whose every thread a waiting call holds, would start
        # only after the run ended: it runs on a thread of our own instead, and the host's pool keeps its size.
        for pool in {id(pool): pool for queued in waiters for pool in queued.pools}.values():
            if waited := look.waited_behind(pool, inside):
                run_elsewhere(pool, waited)
        judged = waiters if everyone else (waiter,)
        refused = [queued for queued in judged if look.seen(queued.blocked, inside, queued.works).for_certain]
        deciding = unseen = False
        if deciding_until is not None and waiter not in refused and waiter.queued:
            if not look.seen(waiter.blocked, inside, waiter.works).beside_other_work:
                deciding = not look.linked(waiter.blocked) and time.monotonic() < deciding_until
                if not deciding:
                    refused.append(waiter)
                    unseen = True
        if not refused:
            return deciding
        with self._guard:
            if entry.holder is not first or not self._holds(first):
                return False
            for queued in refused:
                if not queued.queued:
                    continue
                queued.queued = False
                entry.waiters.remove(queued)
                self._unlink(queued)
                if queued is not waiter:
                    error = TurnInProgressError(_wait_cycle_message(queued.holder.thread, first, {first: None}))
                    with contextlib.suppress(RuntimeError):  # its loop is closed: nobody waits there any more
                        queued.future.get_loop().call_soon_threadsafe(_refuse, queued, error)
        if waiter in refused:
            if unseen:
                raise TurnInProgressError(_unseen_wait_message(waiter.holder.thread))
            raise TurnInProgressError(_wait_cycle_message(waiter.holder.thread, first, {first: None}))
        return deciding

    def _still_read(self, holder: _Holder) -> bool:
        """Whether `holder` still holds its key and its stream waits for its reader. Under the guard."""
        return self._holds(holder) and holder.at_reader and not holder.ending and not holder.left

    def _pass_on_dead(self, key: Hashable) -> None:
        """Pass `key` on while its holder can no longer end where it runs (`_Holder.gone`). Under the guard."""
        entry = self._entries.get(key)
        while entry is not None and entry.holder.gone():
            self._pass_on(entry)
            entry = self._entries.get(key)

    def _release(self, holder: _Holder) -> None:
        with self._guard:
            entry = self._entries.get(holder.key)
            # Already passed on if its loop was closed before it ended.
            if entry is not None and entry.holder is holder:
                self._pass_on(entry)

    def _pass_on(self, entry: _Entry) -> None:
        """Hand the entry to its first waiter whose loop runs, or drop it. Under the guard."""
        while entry.waiters:
            waiter = entry.waiters.popleft()
            waiter.queued = False
            self._unlink(waiter)
            try:
                waiter.future.get_loop().call_soon_threadsafe(_wake, waiter)
            except RuntimeError:
                # Its loop is closed: nobody waits there any more.
                continue
            waiter.granted = True
            entry.holder = waiter.holder
            return
        del self._entries[entry.holder.key]

    @staticmethod
    def _unlink(waiter: _Waiter) -> None:
        for mark in waiter.inside:
            mark.waits.discard(waiter)


def _started_here(inside: frozenset[_Holder]) -> frozenset[_Holder]:
    """The turns of `inside` this call runs in the tasks of: not from a worker thread their context was handed to
    (`asyncio.to_thread`, the blocking calls' pool), whose call a look decides (`_refuse_waits_from_its_tools`)."""
    here = threads_blocked_here()
    return frozenset(mark for mark in inside if here <= mark.blocked)


def _warn_of_a_long_wait(waiter: _Waiter, holder: _Holder) -> None:
    """Once, past LONG_WAIT_WARNING_SECONDS: name the call that waits and the turn it waits for, whose run may be
    waiting for it in a way no look sees. Nothing is refused: the turn may as well just be long."""
    waited = time.monotonic() - waiter.since
    if waiter.told or waited < LONG_WAIT_WARNING_SECONDS:
        return
    waiter.told = True
    names = {thread.ident: thread.name for thread in threading.enumerate()}

    def named(threads: set[int]) -> str:
        return ", ".join(sorted(f"'{names.get(ident, ident)}'" for ident in threads)) or "none"

    logger.warning(
        f"A call on thread '{waiter.holder.thread}' (from OS threads {named(waiter.blocked)}) has waited {waited:.0f} s "
        f"for the turn running there (its run blocks OS threads {named(holder.blocked)}). If that run waits for this "
        "call in a way not seen (a tool polling the thread that makes it, an event or a queue that thread would set), "
        "neither ends: make the call once that turn has ended, or use another thread id."
    )


def _unclosed_stream_message(thread: str) -> str:
    return (
        f"Thread '{thread}' has a turn running in a stream this call's caller started and has not closed (left "
        "early, but still held); a new turn on it would wait for that stream. Close the stream first "
        "(`await stream.aclose()`, or read it to its end), or use another thread id."
    )


def _unseen_wait_message(thread: str) -> str:
    # Not seen waited for: the run may wait for it unseen (an event, a queue), or may have gone on without it.
    return (
        f"Thread '{thread}' has a turn running that this call was started from (on a worker handed that run's "
        "context); a new turn on it would wait for that turn, which may be waiting for this call in a way not seen "
        "(an event, a queue). Make the call once that turn has ended, or use another thread id."
    )


def _wait_cycle_message(thread: str, found: _Holder, through: dict[_Holder, _Holder | None]) -> str:
    if through[found] is None:
        return (
            f"Thread '{thread}' has a turn running that this call was started from; a new turn on it "
            "would wait for that turn, which waits for this call. Use another thread id."
        )
    path = [found.thread]
    step = through[found]
    while step is not None:
        path.append(step.thread)
        step = through[step]
    chain = " -> ".join(f"'{name}'" for name in reversed(path))
    return (
        f"Thread '{thread}' has a turn running that waits for the turn this call was started from (threads "
        f"{chain}); a new turn on it would wait for good. Use another thread id, or end one of those turns first."
    )


# The process's turns, shared by every agent: two agents on one checkpointer share its threads.
THREAD_TURNS = ThreadTurns()


def _after_fork_in_child() -> None:
    # Only the forking thread came along: no loop of the parent's runs here (each still looks running), so a
    # turn held there would never end, and a lock another thread held would stay held. A turn on a thread that
    # was under way at the fork waited for it for good.
    THREAD_TURNS._guard = threading.Lock()
    THREAD_TURNS._entries = {}


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class _Reading:
    """What the reader of one stream was handed, and the turns that stream holds."""

    __slots__ = ("holders", "handed")

    def __init__(self) -> None:
        self.holders: frozenset[_Holder] = frozenset()
        self.handed: weakref.ref[AsyncGenerator[object, None]] | None = None

    def dropped(self, _handed: object) -> None:
        # Called as the object is collected, on any thread, maybe while a registry's guard is held: no lock.
        for holder in self.holders:
            holder.left = True
            holder.turns._sweep_due = True


def reader_stream(method: Callable[_P, AsyncGenerator[_T, None]]) -> Callable[_P, AsyncGenerator[_T, None]]:
    """Make a stream method's turns wait for its reader between items.

    The turns the stream takes are held while the reader has an item in hand; the reader may not start a turn
    on their thread meanwhile (refused), but may once it closed the stream or dropped it, and waits for its close.
    """

    @functools.wraps(method)
    def stream(*args: _P.args, **kwargs: _P.kwargs) -> AsyncGenerator[_T, None]:
        reading = _Reading()
        handed = _read(reading, method(*args, **kwargs))
        reading.handed = weakref.ref(handed, reading.dropped)
        return handed

    return stream


async def _read(reading: _Reading, items: AsyncGenerator[_T, None]) -> AsyncGenerator[_T, None]:
    async with aclosing(items):
        while True:
            # The stream's body runs in its reader's context: the turns it takes are the marks it adds there.
            before = _HELD_HERE.get()
            try:
                item = await anext(items)
            except StopAsyncIteration:
                return
            # Turns that ended are left out, so they do not pile up.
            holders = frozenset(mark for mark in reading.holders | (_HELD_HERE.get() - before) if mark.held())
            for mark in holders:
                mark.at_reader = True
                mark.reading = reading
            reading.holders = holders
            try:
                yield item
            except BaseException:
                # Thrown in at the yield: closed by its reader, or left.
                for mark in holders:
                    mark.ending = True
                raise
            finally:
                for mark in holders:
                    mark.at_reader = False


def _note_dropped_on_idle_loop(holder: _Holder) -> None:
    """Mark the holder's stream dropped when only the host's generators hold it, dropped themselves and waiting to
    be closed by the holder's loop, which does not run (a loop run by hand, idle between calls)."""
    reading, loop = holder.reading, holder.loop
    if reading is None or reading.handed is None or holder.left or not holder.at_reader:
        return
    if loop is None or loop.is_running() or loop.is_closed():
        return
    if only_pending_closes_hold(loop, reading.handed):
        holder.left = True


def _closed_by_this_loop(holder: _Holder) -> bool:
    """Whether the holder's stream, still waiting for its reader, is reached from the host's generators dropped and
    queued to be closed by the running loop, the holder's own: it closes them as this call waits, then the stream if
    only they held it; held by the reader as well, it is refused at the first look after those closes ran."""
    reading, loop = holder.reading, holder.loop
    if reading is None or reading.handed is None or loop is None or not runs_here(loop):
        return False
    try:
        return pending_closes_reach(loop, reading.handed)
    except Exception:  # a look at the host's objects never fails the turn
        return False
