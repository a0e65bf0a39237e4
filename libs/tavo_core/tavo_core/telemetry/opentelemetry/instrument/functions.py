"""Puts a span around every call of chosen functions and methods.

Each function is replaced where it is defined (its module, or the class its qualified name
names), so every subclass that inherits it is traced by the one replacement. A span is named
after the function's qualified name; it records which function ran and any error it raised,
never the values of its arguments.
"""

from __future__ import annotations

import functools
import inspect
import logging
import sys
import threading
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

from opentelemetry import trace
from opentelemetry.trace import Span, Tracer, TracerProvider

from tavo_core.telemetry.opentelemetry.collected import end_collected, start_ending_collected
from tavo_core.telemetry.opentelemetry.span_errors import record_error

logger = logging.getLogger(__name__)

TRACER_NAME = "tavo_core.telemetry.functions"
FUNCTION_NAME_ATTRIBUTE = "code.function.name"
# Marks a replacement, so a traced function handed in again is not traced twice.
TRACED_MARK = "__tavo_traced__"


@dataclass(frozen=True)
class _Placement:
    owner: Any  # a class or a module
    name: str
    original: Any  # what the owner held: the function, or its staticmethod / classmethod
    function: Callable[..., Any]


class _EndsIfAbandoned:
    """Held by a traced async generator while it runs. A generator its caller left and whose loop closed without
    `shutdown_asyncgens` is never closed, only collected: its span then ends on the thread that ends collected
    work's spans, not here, where the collector may run while a span processor holds its lock."""

    __slots__ = ("span",)

    def __init__(self, span: Span) -> None:
        self.span = span

    def __del__(self) -> None:
        if self.span.is_recording():
            end_collected(functools.partial(_end_if_recording, self.span))


def _end_if_recording(span: Span) -> None:
    if span.is_recording():
        span.end()


def _step(span: Span) -> Any:
    # The span is current only while the wrapped generator runs, never across a yield:
    # the consumer may resume it from another context.
    return trace.use_span(span, end_on_exit=False, record_exception=False, set_status_on_exception=False)


def _current(tracer: Tracer, name: str, attributes: dict[str, str]) -> Any:
    # The error is recorded here, not by the SDK, so that its texts are scrubbed as every span's are.
    return tracer.start_as_current_span(
        name, attributes=attributes, record_exception=False, set_status_on_exception=False
    )


def _traced(function: Callable[..., Any], tracer: Tracer) -> Callable[..., Any]:
    name = function.__qualname__
    attributes = {FUNCTION_NAME_ATTRIBUTE: f"{function.__module__}.{function.__qualname__}"}
    # A stream method under a decorator that keeps it (`functools.wraps`) and hands out its async generator is
    # traced over the generator's iteration, not over the call that made it.
    if inspect.isasyncgenfunction(inspect.unwrap(function)):

        @functools.wraps(function)
        async def traced_async_generator(*args: Any, **kwargs: Any) -> Any:
            start_ending_collected()
            span = tracer.start_span(name, attributes=attributes)
            guard = _EndsIfAbandoned(span)  # noqa: F841 - dropped with this generator's frame
            generator = function(*args, **kwargs)
            try:
                sent = None
                while True:
                    with _step(span):
                        try:
                            item = await generator.asend(sent)
                        except StopAsyncIteration:
                            return
                    sent = yield item
            except Exception as error:
                record_error(span, error)
                raise
            finally:
                try:
                    await generator.aclose()
                finally:
                    span.end()

        wrapper: Callable[..., Any] = traced_async_generator

    elif inspect.isgeneratorfunction(function):

        @functools.wraps(function)
        def traced_generator(*args: Any, **kwargs: Any) -> Any:
            span = tracer.start_span(name, attributes=attributes)
            generator = function(*args, **kwargs)
            try:
                sent = None
                while True:
                    with _step(span):
                        try:
                            item = generator.send(sent)
                        except StopIteration as stop:
                            return stop.value
                    sent = yield item
            except Exception as error:
                record_error(span, error)
                raise
            finally:
                try:
                    generator.close()
                finally:
                    span.end()

        wrapper = traced_generator

    elif inspect.iscoroutinefunction(function):

        @functools.wraps(function)
        async def traced_coroutine(*args: Any, **kwargs: Any) -> Any:
            with _current(tracer, name, attributes) as span:
                try:
                    return await function(*args, **kwargs)
                except Exception as error:
                    record_error(span, error)
                    raise

        wrapper = traced_coroutine

    else:

        @functools.wraps(function)
        def traced_function(*args: Any, **kwargs: Any) -> Any:
            with _current(tracer, name, attributes) as span:
                try:
                    return function(*args, **kwargs)
                except Exception as error:
                    record_error(span, error)
                    raise

        wrapper = traced_function

    setattr(wrapper, TRACED_MARK, True)
    return wrapper


def _plain_function(method: Any) -> Callable[..., Any]:
    function = method.__func__ if inspect.ismethod(method) else method
    if not inspect.isfunction(function):
        raise TypeError(f"cannot trace {method!r}: only functions and methods can be traced")
    return function


def _place(function: Callable[..., Any]) -> _Placement | None:
    """Where `function` is defined, found through its module and qualified name."""
    *path, name = function.__qualname__.split(".")
    if "<locals>" in path:
        return None
    owner: Any = sys.modules.get(function.__module__)
    for part in path:
        owner = getattr(owner, part, None)
    if owner is None:
        return None
    held = getattr(owner, "__dict__", {}).get(name)
    if held is function or (isinstance(held, (staticmethod, classmethod)) and held.__func__ is function):
        return _Placement(owner, name, held, function)
    return None


def _replacement(placement: _Placement, tracer: Tracer) -> Any:
    traced = _traced(placement.function, tracer)
    if isinstance(placement.original, staticmethod):
        return staticmethod(traced)
    if isinstance(placement.original, classmethod):
        return classmethod(traced)
    return traced


class TAVOFunctionsInstrumentor:
    """Traces functions and methods (plain, asynchronous, generators, static and class methods).

    One instrumentor serves the whole process: every instance shares what was traced, so
    `instrument` may be called again, with the same or other functions, and each function is
    replaced once. `uninstrument` puts every original back.
    """

    # By the id of the original function, which the placement keeps alive.
    _placements: dict[int, _Placement] = {}
    _lock = threading.Lock()

    def instrument(
        self, *, methods: Iterable[Callable[..., Any]], tracer_provider: TracerProvider | None = None
    ) -> None:
        """Trace each of `methods`; `tracer_provider` defaults to the global one."""
        if isinstance(methods, (str, bytes)) or not isinstance(methods, Iterable):
            raise TypeError(f"methods must be an iterable of functions, got {type(methods).__name__}")
        functions = [_plain_function(method) for method in methods]
        tracer = trace.get_tracer(TRACER_NAME, tracer_provider=tracer_provider)
        with self._lock:
            for function in functions:
                if getattr(function, TRACED_MARK, False) or id(function) in self._placements:
                    continue
                placement = _place(function)
                if placement is None:
                    logger.warning("Cannot trace %s.%s: it is not found where its name says it is defined",
                                   function.__module__, function.__qualname__)
                    continue
                setattr(placement.owner, placement.name, _replacement(placement, tracer))
                self._placements[id(function)] = placement

    def uninstrument(self) -> None:
        """Put back every function that was replaced."""
        with self._lock:
            for placement in self._placements.values():
                setattr(placement.owner, placement.name, placement.original)
            self._placements.clear()
