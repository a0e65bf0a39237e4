"""Which conversation thread (a checkpointer's thread, an ADK session) outlives the run it was opened for.

A thread is kept only where someone can go on with it: under an id its caller gave, or under a new id
the run hands back. Code that runs an agent on someone else's behalf (a nested-agent tool, a delegation,
a served task) hands none of the run's ids on: it marks the run with `for_caller`, naming the ids it
opened for the run itself, and the run drops those and its own new thread when it ends, however it ends.
Ids a host passed through such a caller are the host's, and stay.
"""

import asyncio
import numbers
import uuid
from collections.abc import Awaitable, Collection, Iterator, Mapping
from contextlib import contextmanager
from contextvars import Context, ContextVar, copy_context
from dataclasses import dataclass
from typing import Any

import anyio


@dataclass(frozen=True)
class CallerIds:
    """The mark of a run started for someone else: the thread ids its caller opened and hands back to nobody."""

    opened: frozenset[str] = frozenset()


# The run setting that names a thread's checkpoint namespace.
CHECKPOINT_NS_KEY = "checkpoint_ns"

_CALLER_IDS: ContextVar[CallerIds | None] = ContextVar("qorv_agents_run_for_caller", default=None)


@contextmanager
def for_caller(opened: Collection[str] = ()) -> Iterator[None]:
    """Mark the run the block starts (awaited in the block) as one whose ids nobody takes back."""
    token = _CALLER_IDS.set(CallerIds(frozenset(opened)))
    try:
        yield
    finally:
        _CALLER_IDS.reset(token)


def context_for_caller(context: Context | None = None, opened: Collection[str] = ()) -> Context:
    """`context` (a copy of the current one by default), marked as `for_caller` marks a block."""
    marked = context if context is not None else copy_context()
    marked.run(_CALLER_IDS.set, CallerIds(frozenset(opened)))
    return marked


def take_caller_ids() -> CallerIds | None:
    """The mark of the run starting here, taken off, so that runs this run starts in turn are not marked."""
    caller_ids = _CALLER_IDS.get()
    if caller_ids is not None:
        _CALLER_IDS.set(None)
    return caller_ids


def given_thread_id(settings: Mapping[str, Any] | None, key: str) -> str | int | None:
    """The thread id the caller's run settings name under `key`, or None where they name none.

    An empty id is no id, as None is: the run opens a thread of its own. An id is text, a whole number
    (turned into text where the thread is stored) or a UUID (its text); anything else, and a `checkpoint_ns`
    that is not text, is refused naming the setting, before the run starts.
    """
    if not settings:
        return None
    namespace = settings.get(CHECKPOINT_NS_KEY)
    if namespace is not None and not isinstance(namespace, str):
        raise TypeError(
            f"configurable['{CHECKPOINT_NS_KEY}'] must be text (a checkpoint namespace), "
            f"got {type(namespace).__name__}"
        )
    return checked_thread_id(settings.get(key) if key else None, f"configurable['{key}']")


def checked_thread_id(thread_id: Any, setting: str) -> str | int | None:
    """`thread_id` as an id: None where it names none (None, ''); a UUID as its text, any whole number (a numpy
    integer too) as an `int`; refused naming `setting` otherwise (a bool, a float, bytes, a container)."""
    if thread_id is None or thread_id == "":
        return None
    if isinstance(thread_id, str):
        return thread_id
    if isinstance(thread_id, uuid.UUID):
        return str(thread_id)
    if isinstance(thread_id, numbers.Integral) and not isinstance(thread_id, bool):
        return int(thread_id)
    raise TypeError(
        f"{setting} must be text, a whole number or a UUID (a thread id), got {type(thread_id).__name__}"
    )


def drops_thread(thread_id: str, *, given: bool, handed_back: bool, caller_ids: CallerIds | None) -> bool:
    """Whether the run's thread goes when the run ends.

    `given`: the run's caller chose the id; `handed_back`: the run tells its caller a new id (in its
    result, or in the caller's own settings). A run marked `for_caller` hands back nothing, and drops
    the ids its marker opened.
    """
    if given:
        return caller_ids is not None and thread_id in caller_ids.opened
    return caller_ids is not None or not handed_back


# Drops still running after their caller stopped waiting; held so that they are not collected midway.
_DROPS_UNDER_WAY: set[asyncio.Future[Any]] = set()


async def drop_even_if_cancelled(drop: Awaitable[None]) -> None:
    """Await a thread's drop to its end, even when the run that drops it is being cancelled.

    A run ends by cancellation as often as by an answer: an asyncio cancel reaches the drop's first
    await, and a cancel scope (anyio's, so Starlette's and MCP's) cancels every await within it again. The
    drop runs as a task of its own, shielded from both; if the caller is cancelled again meanwhile, it
    stops waiting and the drop still ends.
    """
    task = asyncio.ensure_future(drop)
    _DROPS_UNDER_WAY.add(task)
    task.add_done_callback(_DROPS_UNDER_WAY.discard)
    with anyio.CancelScope(shield=True):
        await asyncio.shield(task)
