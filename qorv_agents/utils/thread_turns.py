"""One turn at a time on each conversation thread, whatever event loop or host thread runs it.

A turn reads the thread's history, runs, and writes its new messages back. Two turns of one thread
running at once would each read the history without the other's turn and write over each other: one
turn is lost while both callers are told success. A turn therefore waits until the thread's running
turn has ended.

Runs of one process come from many loops (the blocking calls' loop, `asyncio.run` per call, host
threads each with a loop of its own), so a lock of one loop (`asyncio.Lock`) cannot serve: the
registry is guarded by a thread lock, and a waiter is woken on its own loop. An entry lives only
while a turn holds its thread or waits for it. Nothing here reaches other processes.
"""

import asyncio
import threading
from collections import deque
from collections.abc import AsyncIterator, Hashable
from contextlib import asynccontextmanager
from contextvars import ContextVar


class TurnInProgressError(RuntimeError):
    """A turn was started on a thread from inside the turn that holds it."""


# The keys the turns of the running call chain hold: inherited by the tasks a turn starts.
_HELD_HERE: ContextVar[frozenset[Hashable]] = ContextVar("qorv_agents_turns_held", default=frozenset())


class _Waiter:
    """A turn waiting for its thread, woken on the loop it waits on."""

    __slots__ = ("loop", "future", "granted")

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.future: asyncio.Future[None] = loop.create_future()
        self.granted = False


class _Entry:
    __slots__ = ("waiters",)

    def __init__(self) -> None:
        # The running turn holds the entry; the waiters come after it, in order of arrival.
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

        A turn started from inside the turn that holds the key (a tool of the run, the stream's own reader) is
        refused with `TurnInProgressError`: it would wait for itself for good.
        """
        held = _HELD_HERE.get()
        if key in held:
            raise TurnInProgressError(
                f"Thread '{thread}' has a turn running that this call was started from; a new turn on it "
                "would wait for that turn, which waits for this call. Use another thread id."
            )
        await self._acquire(key)
        token = _HELD_HERE.set(held | {key})
        try:
            yield
        finally:
            try:
                _HELD_HERE.reset(token)
            except ValueError:
                pass  # a stream closed from another context (finalized elsewhere): that context never had it
            self._release(key)

    async def _acquire(self, key: Hashable) -> None:
        loop = asyncio.get_running_loop()
        with self._guard:
            entry = self._entries.get(key)
            if entry is None:
                self._entries[key] = _Entry()
                return
            waiter = _Waiter(loop)
            entry.waiters.append(waiter)
        try:
            await waiter.future
        except BaseException:
            with self._guard:
                granted = waiter.granted
                if not granted:
                    entry.waiters.remove(waiter)
            if granted:
                # Handed the thread as it was cancelled: pass it on, or the next turn would wait for good.
                self._release(key)
            raise

    def _release(self, key: Hashable) -> None:
        with self._guard:
            entry = self._entries[key]
            while entry.waiters:
                waiter = entry.waiters.popleft()
                waiter.granted = True
                try:
                    waiter.loop.call_soon_threadsafe(_wake, waiter)
                except RuntimeError:
                    # Its loop is closed: nobody waits there any more.
                    continue
                return
            del self._entries[key]


# The process's turns, shared by every agent: two agents on one checkpointer share its threads.
THREAD_TURNS = ThreadTurns()
