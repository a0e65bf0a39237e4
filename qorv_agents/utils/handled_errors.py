"""Marks the code whose errors the agent catches and deals with, so that error reports can tell them apart.

A graph agent's tool node runs each tool inside `errors_handled_here()`: a tool that fails becomes the
model's business (its error is the call's answer), not the end of the run. Integrations that report an
error while it is raised (LangChain's callbacks do, before the agent has caught it) cannot know that;
`errors_are_handled` tells the telemetry set-up.
"""

from collections.abc import Iterator
from contextlib import contextmanager
from contextvars import ContextVar

# Context-local: a task or thread the marked code starts (LangChain runs callbacks in a copy of
# the context) sees the mark; the caller's other work does not.
_handled: ContextVar[bool] = ContextVar("qorv_agents_errors_handled", default=False)


@contextmanager
def errors_handled_here() -> Iterator[None]:
    """Mark the block as one whose errors (any `Exception`) the caller catches and deals with."""
    token = _handled.set(True)
    try:
        yield
    finally:
        _handled.reset(token)


def errors_are_handled() -> bool:
    """Whether the current code runs inside a block whose errors are caught and dealt with."""
    return _handled.get()
