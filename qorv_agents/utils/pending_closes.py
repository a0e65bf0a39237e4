"""Whether an object is held only by the host's generators that a loop, which does not run, has yet to close.

A host's async generator dropped while suspended is not freed: the loop it was first run on is handed it to close
(a callback that makes the close's task, queued on the loop; or that task, not yet started), and it holds what it
relayed until then. On a loop run by hand that stays idle, that close waits until the host runs the loop again.

The look starts from those queued closes (the loop's own queue, read as the garbage collector reads it, so uvloop's
as well as asyncio's) and follows what they hold down to the object. It holds nothing once it returns and runs none
of the host's code. Every object on the way must be held by nothing but the others on the way: its references are
counted, not searched for, so the look costs what the closes hold, never the size of the heap. Held any other way
(a variable, a box or a class of the host's that the host still has), or past `MAX_OBJECTS`, it is not.
"""

import asyncio
import gc
import sys
import types
import weakref
from collections import deque
from typing import Any

# How many objects one look follows from the loop's pending closes; a look past it finds the object held.
MAX_OBJECTS = 10_000

# Objects that lead to the rest of the process (a function's globals, a class's attributes, a loop's queues), or
# hold nothing of their own: the look never goes through them. A function is followed through its closure only.
_OPAQUE = (type, types.ModuleType, types.CodeType, types.FrameType, asyncio.AbstractEventLoop, asyncio.Future)


def _queued_closes(loop: asyncio.AbstractEventLoop) -> list[object]:
    """The closes of dropped generators queued on `loop`: `aclose()` awaitables, not yet run."""
    found: list[object] = [task.get_coro() for task in asyncio.all_tasks(loop)]
    for queue in gc.get_referents(loop):
        if isinstance(queue, deque):
            for handle in list(queue):
                for arg in gc.get_referents(handle):
                    found.extend(arg if isinstance(arg, tuple) else (arg,))
    return [close for close in found if type(close).__name__ == "async_generator_athrow"]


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
    target_id = id(target()) if target() is not None else None
    closes = _queued_closes(loop) if target_id is not None else []
    if target_id is None or not closes:
        return False
    # Each object seen is referred to once by the look (`seen`), whatever else it keeps: its count is known.
    seen: dict[int, object] = {id(close): close for close in closes}
    roots = set(seen)
    del closes
    holds = _follow(seen, target_id)
    if holds is None or target_id not in seen:
        return False
    # The objects on the way from a close to the target, and how many references each has from the others.
    held_by: dict[int, list[int]] = {}
    for holder, items in holds.items():
        for key in items:
            held_by.setdefault(key, []).append(holder)
    on_way = {target_id}
    back = [target_id]
    while back:
        for holder in held_by.get(back.pop(), ()):
            if holder not in on_way:
                on_way.add(holder)
                back.append(holder)
    counted = dict.fromkeys(on_way - roots, 0)
    for holder in on_way:
        for key in holds.get(holder, ()):
            if key in counted:
                counted[key] += 1
    if not all(_outside_references(seen, key) == count for key, count in counted.items()):
        return False
    # The host may have run the loop meanwhile (the counts read then mean nothing): the same closes still wait.
    return not loop.is_running() and {id(close) for close in _queued_closes(loop)} == roots


def _follow(seen: dict[int, object], target_id: int) -> dict[int, list[int]] | None:
    """Add to `seen` what its objects hold, down to the target; the ids each one holds. None past `MAX_OBJECTS`."""
    holds: dict[int, list[int]] = {}
    pending = list(seen)
    while pending:
        current = pending.pop()
        if current == target_id:
            continue  # the target itself: what it holds is its own
        held = _held_by(seen[current])
        holds[current] = [id(item) for item in held]
        for item in held:
            if id(item) not in seen and gc.is_tracked(item):
                if len(seen) >= MAX_OBJECTS:
                    return None
                seen[id(item)] = item
                pending.append(id(item))
    return holds


def _outside_references(seen: dict[int, object], key: int) -> int:
    """References to `seen[key]` but the look's own: its entry in `seen`, and the argument of `getrefcount`."""
    return sys.getrefcount(seen[key]) - 2
