"""Whether an object is held only by the host's generators that a loop, which does not run, has yet to close.

A host's async generator dropped while suspended is not freed: the loop it was first run on is handed it to close
(a callback that makes the close's task, queued on the loop; or that task, not yet started), and it holds what it
relayed until then. On a loop run by hand that stays idle, that close waits until the host runs the loop again.

The look starts from those queued closes (the loop's own queue, read as the garbage collector reads it, so uvloop's
as well as asyncio's) and follows what they hold, breadth first, until it reaches the object: the way there comes
first (the relays' generators, their cells), then what the relays hold beside it, objects holding many others last.
It holds nothing once it returns and runs none of the host's code. Every object on the way must be held by nothing but
the others on the way: their references are counted, not searched for, so the look costs what it follows, never the
size of the heap. Once the object is reached the count is checked; a reference from anything not yet followed (a
second way, still ahead) counts as held, and the look goes on, counting again each time it has followed twice as much.
Held any other way (a variable, a box or a class of the host's that the host still has), or seen held by something
the look did not reach within `MAX_OBJECTS`, it is not.
"""

import asyncio
import gc
import sys
import types
import weakref
from collections import deque
from typing import Any

# How many objects one look follows from the loop's pending closes; what it has not reached by then counts as a holder.
MAX_OBJECTS = 10_000

# An object holding more than this many others (a history list, a checkpointer's storage) is followed after the rest,
# unless it holds the object looked for itself: what a relay holds beside the stream then costs nothing.
WIDE = 64

# Objects that lead to the rest of the process (a function's globals, a class's attributes, a loop's queues), or
# hold nothing of their own: the look never goes through them. A function is followed through its closure only.
_OPAQUE = (type, types.ModuleType, types.CodeType, types.FrameType, asyncio.AbstractEventLoop, asyncio.Future)

# What a relay of the host's is made of (its generator, a coroutine it awaits, a cell of its closure): followed first.
_LINKS = (types.AsyncGeneratorType, types.GeneratorType, types.CoroutineType, types.CellType)


def _queued_closes(loop: asyncio.AbstractEventLoop) -> list[object]:
    """The closes of dropped generators queued on `loop`: `aclose()` awaitables, not yet run."""
    found: list[object] = [task.get_coro() for task in asyncio.all_tasks(loop)]
    for queue in gc.get_referents(loop):
        if isinstance(queue, deque):
            for handle in list(queue):
                for arg in gc.get_referents(handle):
                    found.extend(arg if isinstance(arg, tuple) else (arg,))
    return [close for close in found if type(close).__name__ == "async_generator_athrow"]


def runs_here(loop: asyncio.AbstractEventLoop) -> bool:
    """Whether `loop` runs the calling code: it runs nothing else while that code looks."""
    try:
        return asyncio.get_running_loop() is loop
    except RuntimeError:
        return False


def _held_by(item: object) -> list[object]:
    """What `item` holds that the look goes through."""
    if isinstance(item, _OPAQUE):
        return []
    if isinstance(item, types.FunctionType):
        return list(item.__closure__ or ())
    return gc.get_referents(item)


def only_pending_closes_hold(loop: asyncio.AbstractEventLoop, target: "weakref.ref[Any]") -> bool:
    """Whether the object `target` refers to is held only through generators `loop` has yet to close.

    Meant for a loop that does not run: its queue and the objects looked at do not change meanwhile.
    """
    look = _look_from_closes(loop, target)
    if look is None:
        return False
    while True:
        look.follow()
        if look.reached() and look.only_the_way_holds_target():
            # The host may have run the loop meanwhile (the counts read then mean nothing): the same closes still wait.
            return not loop.is_running() and {id(close) for close in _queued_closes(loop)} == look.roots
        if look.at_end():
            return False
        look.count_again_at = 2 * look.work()


def pending_closes_reach(loop: asyncio.AbstractEventLoop, target: "weakref.ref[Any]") -> bool:
    """Whether the object `target` refers to is reached from generators `loop` has yet to close, held by them or not.

    Meant for a look from the loop's own code, which the loop runs nothing else beside. Nothing is counted: another
    thread (its own look, a debugger) holding one of the objects for a moment changes nothing."""
    look = _look_from_closes(loop, target)
    if look is None:
        return False
    look.follow()
    return look.reached()


def _look_from_closes(loop: asyncio.AbstractEventLoop, target: "weakref.ref[Any]") -> "_Look | None":
    """A look for the object `target` refers to from the closes queued on `loop`; None if either is missing."""
    target_id = id(target()) if target() is not None else None
    closes = _queued_closes(loop) if target_id is not None else []
    if target_id is None or not closes:
        return None
    return _Look(closes, target_id)


class _Look:
    """What one look reached from the closes, and the ids each object it followed holds."""

    def __init__(self, closes: list[object], target_id: int) -> None:
        self.target_id = target_id
        # Each object reached is referred to once by the look (`seen`), whatever else it keeps: its count is known.
        self.seen: dict[int, object] = {id(close): close for close in closes}
        self.roots = frozenset(self.seen)
        # The ids each followed object holds, of those reached: only they can be on the way.
        self.holds: dict[int, list[int]] = {}
        self.references = 0
        self.links: deque[int] = deque(self.roots)
        self.narrow: deque[int] = deque()
        self.wide: deque[int] = deque()
        self.count_again_at = 0
        self.wide_begun = False

    def reached(self) -> bool:
        return self.target_id in self.seen

    def work(self) -> int:
        return len(self.seen) + self.references

    def at_end(self) -> bool:
        """Whether nothing is left to follow, or the look reached `MAX_OBJECTS`."""
        return not (self.links or self.narrow or self.wide) or len(self.seen) >= MAX_OBJECTS

    def follow(self) -> None:
        """Follow until the target is reached and the work has grown to `count_again_at`, or to the end; once before
        the first wide object, whose followers are likely to lead nowhere near the target."""
        while not self.at_end():
            if self.reached() and self.work() >= self.count_again_at:
                return
            if self.reached() and not (self.links or self.narrow or self.wide_begun):
                self.wide_begun = True
                return
            self._follow_one()

    def _follow_one(self) -> None:
        queue = self.links or self.narrow or self.wide
        current = queue.popleft()
        held = _held_by(self.seen[current])
        if queue is not self.wide and len(held) > WIDE and all(id(item) != self.target_id for item in held):
            self.wide.append(current)
            return
        for item in held:
            key = id(item)
            if key in self.seen or not gc.is_tracked(item):
                continue
            if key == self.target_id:
                self.seen[key] = item  # what the target holds is its own: never followed
            elif len(self.seen) < MAX_OBJECTS:
                self.seen[key] = item
                (self.links if isinstance(item, _LINKS) else self.narrow).append(key)
        self.holds[current] = [id(item) for item in held if id(item) in self.seen]
        self.references += len(held)

    def only_the_way_holds_target(self) -> bool:
        """Whether every reference to each object on the way to the target, but the closes, comes from the way.

        The way is made of followed objects (their references are all known) that lead to the target: a reference
        from any other object, followed or not, makes a count differ."""
        held_by: dict[int, list[int]] = {}
        for holder, items in self.holds.items():
            for key in items:
                held_by.setdefault(key, []).append(holder)
        on_way = {self.target_id}
        back = [self.target_id]
        while back:
            for holder in held_by.get(back.pop(), ()):
                if holder not in on_way:
                    on_way.add(holder)
                    back.append(holder)
        counted = dict.fromkeys(on_way - self.roots, 0)
        for holder in on_way:
            for key in self.holds.get(holder, ()):
                if key in counted:
                    counted[key] += 1
        return all(self._outside_references(key) == count for key, count in counted.items())

    def _outside_references(self, key: int) -> int:
        """References to `seen[key]` but the look's own: its entry in `seen`, and the argument of `getrefcount`."""
        return sys.getrefcount(self.seen[key]) - 2
