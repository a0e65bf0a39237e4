"""Each run reports to Sentry in a scope of its own, so that the host's scope never holds a span of a run.

Sentry's LangChain integration makes each step's span the current span of the current scope, and puts the
span it replaced back when the step ends. A task shares its creator's scope object, so runs side by side
swapped the host's current span among theirs, and a run that never ended (left pending in a loop closed by
hand, then collected) left the host's scope holding its step's span for good: the host's later spans and
events hung under a span that was never sent. A run's steps therefore run in a fork of the scope that was
current where the run started; the run's events still carry all the host had set there.
"""

import functools
import inspect
from collections.abc import AsyncGenerator, Awaitable, Callable
from contextlib import aclosing
from typing import Any, ParamSpec, TypeVar

import sentry_sdk
from sentry_sdk.scope import Scope, use_scope

_P = ParamSpec("_P")
_T = TypeVar("_T")


def in_own_scope(method: Callable[_P, _T]) -> Callable[_P, _T]:
    """Run a coroutine method, or each step of an async generator method, in a fork of the caller's scope."""
    if inspect.isasyncgenfunction(method):
        stream_method: Callable[..., AsyncGenerator[Any, None]] = method

        @functools.wraps(method)
        async def stream(*args: Any, **kwargs: Any) -> AsyncGenerator[Any, None]:
            scope = sentry_sdk.get_current_scope().fork()
            async with aclosing(stream_method(*args, **kwargs)) as items:
                sent = None
                while True:
                    # Current only while the run's step runs, never across a yield: the reader may resume the
                    # stream from another context. Set and put back by hand: `use_scope` costs three times as
                    # much, paid once per item.
                    callers = Scope.get_current_scope()
                    Scope.set_current_scope(scope)
                    try:
                        item = await items.asend(sent)
                    except StopAsyncIteration:
                        return
                    finally:
                        Scope.set_current_scope(callers)
                    sent = yield item

        return stream  # type: ignore[return-value]

    coroutine_method: Callable[..., Awaitable[Any]] = method  # type: ignore[assignment]

    @functools.wraps(method)
    async def run(*args: Any, **kwargs: Any) -> Any:
        with use_scope(sentry_sdk.get_current_scope().fork()):
            return await coroutine_method(*args, **kwargs)

    return run  # type: ignore[return-value]
