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
a turn (a tool of its run, in the tasks and threads the run hands its context to) that waits for that
turn, directly or through the turns of other threads that wait in turn. A call made from a thread
the run's context was not handed to (a worker pool of a tool's own) cannot be traced back to its
turn and waits like any other. A turn whose event loop was closed before it ended can never end:
it no longer holds its thread.

A stream holds its turns while its reader reads it (`reader_stream`). A stream its reader dropped (the
object it was handed was collected) is closed by its own loop; a turn from the reader waits for that
close. Left on a loop that is not running (a loop run by hand, idle between calls, whatever loop class
it is), it would close only when the host runs that loop again: it no longer holds its thread for
turns from elsewhere. Relayed through the host's own generators, the stream would be held by them until
that loop closes them: the outermost relay its reader awaited is held instead while it waits at an item,
and once nothing but this module holds it, the stream counts as dropped while its loop does not run, unless
the host kept the stream (or a relay inside) itself. A relay that ran to its end is let go: the host may still
hold the stream and read on. Read on after its turn was handed on meanwhile, the stream fails instead of
running a second turn at once.
"""

import asyncio
import functools
import gc
import os
import sys
import threading
import types
import weakref
from collections import Counter, deque
from collections.abc import AsyncGenerator, AsyncIterator, Callable, Hashable
from contextlib import aclosing, asynccontextmanager
from contextvars import ContextVar
from typing import ParamSpec, TypeVar

# How often a waiter looks whether the turn it waits for can no longer end (left on a closed loop, or on a
# loop that does not run), and whether the stream it reads still waits for it to read on.
DEAD_TURN_CHECK_SECONDS = 1.0

_P = ParamSpec("_P")
_T = TypeVar("_T")


class TurnInProgressError(RuntimeError):
    """A turn was started on a thread whose running turn waits, directly or through others, for this call."""


class _Holder:
    """One turn: the key it holds (or will hold) and the loop it runs on."""

    __slots__ = ("turns", "key", "thread", "loop", "waits", "at_reader", "ending", "left", "relay_left", "reading")

    def __init__(self, turns: "ThreadTurns", key: Hashable, thread: str, loop: asyncio.AbstractEventLoop) -> None:
        self.turns = turns
        self.key = key
        self.thread = thread
        self.loop = loop
        # The waits of calls started from inside this turn: this turn cannot end before they do.
        self.waits: set[_Waiter] = set()
        # A stream's turn: waiting for its reader to take an item; ending (closed by its reader, or left).
        self.at_reader = False
        self.ending = False
        # Its stream was dropped by its reader: nobody reads on, it only has to close.
        self.left = False
        # The outermost of the host's generators relaying its stream was dropped, and the host kept no way to
        # the stream: it is held only by relays waiting for their loop to close them.
        self.relay_left = False
        # What its stream's reader was handed: where its relays are watched. Weakly: the relays held there must not
        # outlive the host's last reference to them in a turn left on a closed loop.
        self.reading: weakref.ref[_Reading] | None = None

    def reading_collected(self, _reading: object) -> None:
        # Collected with the relays it held (a cycle the host dropped, found by the collector): nobody reads on.
        self.left = True

    def held(self) -> bool:
        """Whether this turn still holds its key."""
        with self.turns._guard:
            return self.turns._holds(self)

    def gone(self) -> bool:
        """Whether this turn can hold its key no longer: its loop was closed, or its stream was dropped while
        its loop does not run (a loop run by hand between calls), so its close waits on the host.

        Dropped, the stream waits at an item or is part way through its close (a loop may have started it
        before it stopped). Through a dropped relay, only a stream that waits at an item counts: one being read
        was kept by the host as well.
        """
        if self.loop.is_closed():
            return True
        if self.loop.is_running():
            return False
        return self.left or (self.relay_left and self.at_reader)


# The turns of the running call chain: inherited by the tasks a turn starts. A mark can outlive its
# turn (a stream left early is closed from another context), so only a turn the registry still has
# as its key's holder counts.
_HELD_HERE: ContextVar[frozenset[_Holder]] = ContextVar("qorv_agents_turns_held", default=frozenset())


class _Waiter:
    """A turn waiting for its thread, woken on the loop it waits on."""

    __slots__ = ("holder", "inside", "future", "granted")

    def __init__(self, holder: _Holder, inside: frozenset[_Holder]) -> None:
        self.holder = holder
        # The live turns this call was started from.
        self.inside = inside
        self.future: asyncio.Future[None] = holder.loop.create_future()
        self.granted = False


class _Entry:
    __slots__ = ("holder", "waiters")

    def __init__(self, holder: _Holder) -> None:
        self.holder = holder
        # The waiters come after the holder, in order of arrival.
        self.waiters: deque[_Waiter] = deque()


def _wake(waiter: _Waiter) -> None:
    if not waiter.future.done():
        waiter.future.set_result(None)


class ThreadTurns:
    """Per-key turns: `turn(key)` waits until no other turn holds `key`, then holds it for its block."""

    def __init__(self) -> None:
        self._guard = threading.Lock()
        self._entries: dict[Hashable, _Entry] = {}

    def __len__(self) -> int:
        """The number of keys a turn holds or waits for."""
        with self._guard:
            return len(self._entries)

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
            self._pass_on_dead(key)
            entry = self._entries.get(key)
            if entry is None:
                self._entries[key] = _Entry(holder)
                return holder
            # This call comes from the reader of the stream that holds the key. Still read, the stream waits
            # for this call; dropped through the host's own generators, it is closed by them in a moment.
            # Which of the two is only known once the relays had their turn: refused at the first look if
            # the stream still waits for its reader.
            read = entry.holder if entry.holder in inside and entry.holder.at_reader else None
            if read is not None:
                inside = inside - {read}
            self._refuse_wait_cycle(entry.holder, holder.thread, inside)
            waiter = _Waiter(holder, inside)
            entry.waiters.append(waiter)
            for mark in inside:
                mark.waits.add(waiter)
        try:
            while not waiter.future.done():
                await asyncio.wait({waiter.future}, timeout=DEAD_TURN_CHECK_SECONDS)
                with self._guard:
                    self._pass_on_dead(key)
                    if read is not None and not waiter.future.done() and self._still_read(read):
                        raise TurnInProgressError(_unclosed_stream_message(holder.thread))
        except BaseException:
            with self._guard:
                granted = waiter.granted
                if not granted:
                    entry.waiters.remove(waiter)
                    self._unlink(waiter)
            if granted:
                # Handed the thread as it was cancelled: pass it on, or the next turn would wait for good.
                self._release(holder)
            raise
        return holder

    def _refuse_wait_cycle(self, first: _Holder, thread: str, inside: frozenset[_Holder]) -> None:
        """Raise if `first` (the key's holder) waits, directly or through other turns, for a turn in `inside`.

        Under the guard. A turn waits for the holders of the keys that calls started from inside it wait for.
        """
        through: dict[_Holder, _Holder | None] = {first: None}
        pending = [first]
        while pending:
            holder = pending.pop()
            if holder in inside:
                raise TurnInProgressError(_wait_cycle_message(thread, holder, through))
            for waiter in holder.waits:
                entry = self._entries.get(waiter.holder.key)
                if entry is not None and entry.holder not in through:
                    through[entry.holder] = holder
                    pending.append(entry.holder)

    def _still_read(self, holder: _Holder) -> bool:
        """Whether `holder` still holds its key and its stream waits for its reader. Under the guard."""
        return self._holds(holder) and holder.at_reader and not holder.ending and not holder.left

    def _pass_on_dead(self, key: Hashable) -> None:
        """Pass `key` on while its holder can no longer end where it runs (`_Holder.gone`). Under the guard."""
        entry = self._entries.get(key)
        while entry is not None:
            # Relays the host let go are let go here too, so the stream closes on its loop, or counts as dropped.
            reading = entry.holder.reading() if entry.holder.reading is not None else None
            if reading is not None:
                reading.look_at_relays()
            if not entry.holder.gone():
                return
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
            self._unlink(waiter)
            try:
                waiter.holder.loop.call_soon_threadsafe(_wake, waiter)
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


def _unclosed_stream_message(thread: str) -> str:
    return (
        f"Thread '{thread}' has a turn running in a stream this call's caller started and has not closed (left "
        "early, but still held); a new turn on it would wait for that stream. Close the stream first "
        "(`await stream.aclose()`, or read it to its end), or use another thread id."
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
    """What the reader of one stream was handed, the host generators relaying it, and its turns."""

    __slots__ = ("__weakref__", "holders", "handed", "relays", "loop", "looking", "timer")

    def __init__(self) -> None:
        self.holders: frozenset[_Holder] = frozenset()
        self.handed: weakref.ref[AsyncGenerator[object, None]] | None = None
        # The host's generators its reader awaited it through, outermost first, held while the stream waits at an
        # item: dropped by the host, a suspended generator is kept alive by its loop's finalizer (its close queued
        # there) and could not be told from one the host still holds.
        self.relays: tuple[types.AsyncGeneratorType[object, object], ...] = ()
        self.loop: asyncio.AbstractEventLoop | None = None
        # A look at its readers is queued on the reader's loop: one at a time.
        self.looking = False
        # The look at the relays on the reader's loop while it runs, so relays the host dropped are let go there.
        self.timer: asyncio.TimerHandle | None = None

    # Called as an object is collected, on any thread, maybe while a registry's guard is held: no lock.
    def dropped(self, _handed: object) -> None:
        for holder in self.holders:
            holder.left = True

    def watch(
        self, relays: "tuple[types.AsyncGeneratorType[object, object], ...]", loop: asyncio.AbstractEventLoop
    ) -> None:
        """Hold `relays` (outermost first); look at them every while `loop` runs."""
        self.relays = relays
        self.loop = loop
        if relays and self.timer is None:
            self.timer = loop.call_later(DEAD_TURN_CHECK_SECONDS, _look_at_relays_on_their_loop, weakref.ref(self))

    def look_at_relays(self) -> None:
        """Let the relays go once the host dropped the outermost that has not ended, and mark the turns left if it
        kept no other way to the stream. From any thread, maybe under a registry's guard: runs no Python code.
        """
        # A relay that ran to its end holds nothing: the host may hold the stream, or a relay inside, still.
        live = tuple(relay for relay in self.relays if relay.ag_frame is not None)
        self.relays = live
        if not live:
            return
        # Held here by `live` (also `self.relays`) and the count's argument: nothing of the host's holds it.
        if sys.getrefcount(live[0]) > 2:
            return
        handed = self.handed() if self.handed is not None else None
        if handed is not None and _reached_only_through(live[0], handed, live):
            for holder in self.holders:
                holder.relay_left = True
        self.relays = ()
        # Their last references go on their own loop: the finalizer (a close queued there) and what they free run
        # there.
        if self.loop is not None:
            try:
                self.loop.call_soon_threadsafe(_let_go, live)
            except RuntimeError:
                pass  # its loop is closed: collected with the rest


def _let_go(_relays: object) -> None:
    """Drop the last references to relays, on their loop."""


def _look_at_relays_on_their_loop(reading_ref: "weakref.ref[_Reading]") -> None:
    reading = reading_ref()
    if reading is None or reading.loop is None:
        return
    reading.timer = None
    reading.look_at_relays()
    reading.watch(reading.relays, reading.loop)


# How many of the objects a dropped relay holds are followed looking for another way to the stream: a relay chain
# is short; a host's structure that large is taken as kept.
_MAX_RELAY_OBJECTS = 10_000


def _reached_only_through(relay: object, stream: object, held_here: tuple[object, ...]) -> bool:
    """Whether `stream`, and each relay on the way to it, is referenced by nothing but `relay` and what it holds.

    Follows only the relays (generators, iterator objects and their attributes) that `relay` holds, never the heap.
    Runs no Python code. References counted: each object followed is held once by `followed`, and once more if in
    `held_here`.
    """
    followed: dict[int, object] = {id(relay): relay}
    came_from: dict[int, int] = {}
    inbound: Counter[int] = Counter()
    pending = [relay]
    current = referent = None
    while pending:
        current = pending.pop()
        for referent in gc.get_referents(current):
            inbound[id(referent)] += 1
            if referent is stream:
                came_from.setdefault(id(stream), id(current))
            elif id(referent) not in followed and _may_relay(referent):
                if len(followed) >= _MAX_RELAY_OBJECTS:
                    return False
                followed[id(referent)] = referent
                came_from[id(referent)] = id(current)
                pending.append(referent)
    current = referent = None
    if id(stream) not in came_from:
        return False
    # The stream: held by the caller's argument, `stream` and the count's own; each relay between: by `followed`.
    if sys.getrefcount(stream) - 3 > inbound[id(stream)]:
        return False
    step = came_from[id(stream)]
    while step != id(relay):
        ours = sum(1 for here in held_here if here is followed[step])
        if sys.getrefcount(followed[step]) - 2 - ours > inbound[step]:
            return False
        step = came_from[step]
    return True


def _may_relay(value: object) -> bool:
    """Whether `value` may pass a stream on: a generator, an async iterator object, or the attributes of one."""
    # By its type and the classes' own namespaces: no hook of the host's (`__class__`, `__getattr__`) runs.
    kind = type(value)
    if issubclass(kind, (types.AsyncGeneratorType, dict)):
        return True
    return not issubclass(kind, type) and any("__anext__" in vars(base) for base in kind.__mro__)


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
    async with aclosing(items), _relay_forgotten(reading):
        while True:
            # The stream's body runs in its reader's context: the turns it takes are the marks it adds there.
            before = _HELD_HERE.get()
            _see_readers_soon(reading)
            try:
                item = await anext(items)
            except StopAsyncIteration:
                return
            # Turns that ended are left out, so they do not pile up.
            holders = frozenset(mark for mark in reading.holders | (_HELD_HERE.get() - before) if mark.held())
            for mark in holders:
                mark.at_reader = True
                if mark.reading is None or mark.reading() is not reading:
                    mark.reading = weakref.ref(reading, mark.reading_collected)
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
            # Read on: a relay the host dropped was not its only way to the stream.
            for mark in holders:
                mark.relay_left = False
            for mark in holders:
                if not mark.held():
                    raise TurnInProgressError(_handed_on_message(mark.thread))


@asynccontextmanager
async def _relay_forgotten(reading: _Reading) -> AsyncIterator[None]:
    """The stream's relays are no longer held, nor looked at, once the stream ended."""
    try:
        yield
    finally:
        reading.relays = ()
        if reading.timer is not None:
            reading.timer.cancel()
            reading.timer = None


def _handed_on_message(thread: str) -> str:
    return (
        f"Thread '{thread}' was handed to another caller's turn while this stream was left unread on a loop that "
        "did not run (the host generator relaying it was dropped); the stream cannot be read on. Start a new run."
    )


def _see_readers_soon(reading: _Reading) -> None:
    """Look, once the stream waits for its next item, which of the host's generators relay it to its reader."""
    task = asyncio.current_task()
    if task is not None and not reading.looking:
        reading.looking = True
        task.get_loop().call_soon(_see_readers, reading, task)


def _see_readers(reading: _Reading, task: "asyncio.Task[object]") -> None:
    """Watch the host generators in `task`'s chain of awaits that leads to the stream.

    Only a suspended chain can be followed: one that does not lead to the stream now (the item came at once, the
    task went on) changes nothing.
    """
    reading.looking = False
    handed = reading.handed() if reading.handed is not None else None
    if handed is None or task.done():
        return
    relays: list[types.AsyncGeneratorType[object, object]] = []
    step: object = task.get_coro()
    # An await chain ends: nothing awaits what already awaits it.
    while step is not None:
        if step is handed:
            reading.watch(tuple(relays), task.get_loop())
            return
        if isinstance(step, types.AsyncGeneratorType):
            relays.append(step)
            step = step.ag_await
        elif isinstance(step, types.CoroutineType):
            step = step.cr_await
        elif isinstance(step, types.GeneratorType):
            step = step.gi_yieldfrom
        elif type(step).__name__ in ("async_generator_asend", "async_generator_athrow"):
            # The await of a generator's next item names no generator; it refers to it alone.
            step = next((inner for inner in gc.get_referents(step) if isinstance(inner, types.AsyncGeneratorType)), None)
        else:
            return
