"""OpenTelemetry spans for LangChain runs: chains, models, tools and retrievers.

A callback handler that LangChain adds to every run through its configure hooks. A span
carries the run's kind and name; never its inputs or outputs. Needs langchain-core, which
this module imports.
"""

from __future__ import annotations

import asyncio
import functools
import threading
import weakref
from contextvars import ContextVar
from typing import Any
from uuid import UUID

from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.tracers import context as langchain_tracing
from opentelemetry import trace
from opentelemetry.trace import Span, Tracer, TracerProvider

from tavo_core.telemetry.opentelemetry.collected import end_collected, start_ending_collected
from tavo_core.telemetry.opentelemetry.span_errors import record_error

TRACER_NAME = "tavo_core.telemetry.langchain"
RUN_TYPE_ATTRIBUTE = "langchain.run.type"
# Set on a span ended for its run because the run's own end never came (see `_take`).
UNFINISHED_ATTRIBUTE = "langchain.run.unfinished"


def _run_name(serialized: dict[str, Any] | None, kwargs: dict[str, Any], fallback: str) -> str:
    name = kwargs.get("name")
    if isinstance(name, str) and name:
        return name
    serialized = serialized or {}
    if isinstance(serialized.get("name"), str) and serialized["name"]:
        return serialized["name"]
    path = serialized.get("id")
    if isinstance(path, list) and path and isinstance(path[-1], str):
        return path[-1]
    return fallback


class OpenTelemetryCallbackHandler(BaseCallbackHandler):
    """Opens a span when a run starts and ends it when the run ends or fails.

    A run's span is the child of its parent run's span, or of the current span for a top-level
    run. Without a tracer the handler does nothing.

    Every span ends, and none is kept, once its top-level run is over, even where LangChain never
    reports a run's end: a run cancelled while another handler's report of its end was waiting is
    not reported to this one. The top-level run's end ends the spans still open under it; a
    top-level run whose own end never comes is over when the task that started it is done
    (cancelled, or the loop closing), or is gone: a task left pending in a loop closed by hand is
    watched through a weak reference only, and its spans end once it is collected, whether or not another
    run follows.
    """

    # Called in place, also from async runs, so that the current span is the caller's.
    run_inline = True

    def __init__(self) -> None:
        super().__init__()
        self.tracer: Tracer | None = None
        self._spans: dict[UUID, Span] = {}
        # Each open run's top-level run; each top-level run's open runs, in start order.
        self._top_of: dict[UUID, UUID] = {}
        self._runs_under: dict[UUID, dict[UUID, None]] = {}
        # The task each top-level run started in (weakly: the handler must not keep a task of a closed loop
        # alive), with the callback that ends its runs when the task is done.
        self._watched: dict[UUID, tuple[weakref.ref[asyncio.Task[Any]], Any]] = {}
        # Runs start and end in the threads of sync runs and in task callbacks too.
        self._lock = threading.Lock()

    def _start(self, run_type: str, name: str, run_id: UUID, parent_run_id: UUID | None) -> None:
        tracer = self.tracer
        if tracer is None:
            return
        with self._lock:
            parent = self._spans.get(parent_run_id) if parent_run_id is not None else None
            context = trace.set_span_in_context(parent) if parent is not None else None
            self._spans[run_id] = tracer.start_span(name, context=context, attributes={RUN_TYPE_ATTRIBUTE: run_type})
            top = self._top_of.get(parent_run_id) if parent_run_id is not None else None
            if top is None:
                top = run_id
                self._watch_task_of(top)
            self._top_of[run_id] = top
            self._runs_under.setdefault(top, {})[run_id] = None

    def _watch_task_of(self, top: UUID) -> None:
        try:
            task = asyncio.current_task()
        except RuntimeError:
            return  # a sync run: its end is always reported (no cancellation in the middle of a report)
        if task is None:
            return

        def task_done(_: asyncio.Task[Any]) -> None:
            self._end_tree(top)

        def task_gone(_: Any) -> None:
            end_collected(functools.partial(self._end_tree, top))

        start_ending_collected()
        task.add_done_callback(task_done)
        self._watched[top] = (weakref.ref(task, task_gone), task_done)

    def _end_tree(self, top: UUID) -> None:
        """End the spans still open under a top-level run whose own end never came."""
        for span in self._take_tree(top):
            _end_unfinished(span)

    def _take(self, run_id: UUID) -> Span | None:
        """The run's span, no longer kept; a top-level run's runs still open end first."""
        with self._lock:
            top = self._top_of.get(run_id)
            if top != run_id:
                self._top_of.pop(run_id, None)
                if top is not None:
                    self._runs_under[top].pop(run_id, None)
                return self._spans.pop(run_id, None)
        left = self._take_tree(run_id)
        for span in left[:0:-1]:
            _end_unfinished(span)
        return left[0] if left else None

    def _take_tree(self, top: UUID) -> list[Span]:
        """The spans still open under a top-level run, itself first if open, no longer kept."""
        with self._lock:
            runs = self._runs_under.pop(top, {})
            watched = self._watched.pop(top, None)
            spans = []
            for run in runs:
                self._top_of.pop(run, None)
                if (span := self._spans.pop(run, None)) is not None:
                    spans.append(span)
        if watched is not None:
            task_ref, callback = watched
            if (task := task_ref()) is not None:
                task.remove_done_callback(callback)
        return spans

    def _end(self, run_id: UUID, error: BaseException | None = None) -> None:
        span = self._take(run_id)
        if span is None:
            return
        if error is not None:
            record_error(span, error)
        span.end()

    def on_chain_start(self, serialized: dict[str, Any], inputs: Any, *, run_id: UUID,
                       parent_run_id: UUID | None = None, **kwargs: Any) -> None:
        self._start("chain", _run_name(serialized, kwargs, "chain"), run_id, parent_run_id)

    def on_llm_start(self, serialized: dict[str, Any], prompts: Any, *, run_id: UUID,
                     parent_run_id: UUID | None = None, **kwargs: Any) -> None:
        self._start("llm", _run_name(serialized, kwargs, "llm"), run_id, parent_run_id)

    def on_chat_model_start(self, serialized: dict[str, Any], messages: Any, *, run_id: UUID,
                            parent_run_id: UUID | None = None, **kwargs: Any) -> None:
        self._start("llm", _run_name(serialized, kwargs, "chat_model"), run_id, parent_run_id)

    def on_tool_start(self, serialized: dict[str, Any], input_str: Any, *, run_id: UUID,
                      parent_run_id: UUID | None = None, **kwargs: Any) -> None:
        self._start("tool", _run_name(serialized, kwargs, "tool"), run_id, parent_run_id)

    def on_retriever_start(self, serialized: dict[str, Any], query: Any, *, run_id: UUID,
                           parent_run_id: UUID | None = None, **kwargs: Any) -> None:
        self._start("retriever", _run_name(serialized, kwargs, "retriever"), run_id, parent_run_id)

    def on_chain_end(self, outputs: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id)

    def on_llm_end(self, response: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id)

    def on_tool_end(self, output: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id)

    def on_retriever_end(self, documents: Any, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id)

    def on_chain_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id, error)

    def on_llm_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id, error)

    def on_tool_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id, error)

    def on_retriever_error(self, error: BaseException, *, run_id: UUID, **kwargs: Any) -> None:
        self._end(run_id, error)


def _end_unfinished(span: Span) -> None:
    span.set_attribute(UNFINISHED_ATTRIBUTE, True)
    span.end()


HANDLER = OpenTelemetryCallbackHandler()
# The variable's default is the handler, so LangChain adds it to runs in every thread and task.
_handler_var: ContextVar[OpenTelemetryCallbackHandler | None] = ContextVar(
    "tavo_core_langchain_tracing", default=HANDLER
)
_lock = threading.Lock()


def instrument_langchain(tracer_provider: TracerProvider | None = None) -> None:
    """Trace every LangChain run from now on; calling it again only changes the tracer."""
    with _lock:
        if not any(hook[0] is _handler_var for hook in langchain_tracing._configure_hooks):
            langchain_tracing.register_configure_hook(_handler_var, inheritable=True)
        HANDLER.tracer = trace.get_tracer(TRACER_NAME, tracer_provider=tracer_provider)


def uninstrument_langchain() -> None:
    """Stop tracing LangChain runs and take the handler out of LangChain's hooks."""
    with _lock:
        HANDLER.tracer = None
        # LangChain offers registration only; its hook list is the one place to undo it.
        langchain_tracing._configure_hooks[:] = [
            hook for hook in langchain_tracing._configure_hooks if hook[0] is not _handler_var
        ]
