"""OpenTelemetry spans for LangChain runs: chains, models, tools and retrievers.

A callback handler that LangChain adds to every run through its configure hooks. A span
carries the run's kind and name; never its inputs or outputs. Needs langchain-core, which
this module imports.
"""

from __future__ import annotations

import threading
from contextvars import ContextVar
from typing import Any
from uuid import UUID

from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.tracers import context as langchain_tracing
from opentelemetry import trace
from opentelemetry.trace import Span, Status, StatusCode, Tracer, TracerProvider

TRACER_NAME = "tavo_core.telemetry.langchain"
RUN_TYPE_ATTRIBUTE = "langchain.run.type"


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
    """

    # Called in place, also from async runs, so that the current span is the caller's.
    run_inline = True

    def __init__(self) -> None:
        super().__init__()
        self.tracer: Tracer | None = None
        self._spans: dict[UUID, Span] = {}

    def _start(self, run_type: str, name: str, run_id: UUID, parent_run_id: UUID | None) -> None:
        tracer = self.tracer
        if tracer is None:
            return
        parent = self._spans.get(parent_run_id) if parent_run_id is not None else None
        context = trace.set_span_in_context(parent) if parent is not None else None
        self._spans[run_id] = tracer.start_span(name, context=context, attributes={RUN_TYPE_ATTRIBUTE: run_type})

    def _end(self, run_id: UUID, error: BaseException | None = None) -> None:
        span = self._spans.pop(run_id, None)
        if span is None:
            return
        if error is not None:
            span.record_exception(error)
            span.set_status(Status(StatusCode.ERROR, f"{type(error).__name__}: {error}"))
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
