"""Which conversation thread (a checkpointer's thread, an ADK session) outlives the run it was opened for.

A thread is kept only where someone can go on with it: under an id its caller gave, or under a new id
the run hands back. Code that runs an agent on someone else's behalf (a nested-agent tool, a delegation,
a served task) hands none of the run's ids on: it marks the run with `for_caller`, naming the ids it
opened for the run itself, and the run drops those and its own new thread when it ends, however it ends.
Ids a host passed through such a caller are the host's, and stay.
"""

from collections.abc import Collection, Iterator
from contextlib import contextmanager
from contextvars import Context, ContextVar, copy_context
from dataclasses import dataclass


@dataclass(frozen=True)
class CallerIds:
    """The mark of a run started for someone else: the thread ids its caller opened and hands back to nobody."""

    opened: frozenset[str] = frozenset()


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


def drops_thread(thread_id: str, *, given: bool, handed_back: bool, caller_ids: CallerIds | None) -> bool:
    """Whether the run's thread goes when the run ends.

    `given`: the run's caller chose the id; `handed_back`: the run tells its caller a new id (in its
    result, or in the caller's own settings). A run marked `for_caller` hands back nothing, and drops
    the ids its marker opened.
    """
    if given:
        return caller_ids is not None and thread_id in caller_ids.opened
    return caller_ids is not None or not handed_back
