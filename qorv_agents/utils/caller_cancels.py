"""Tells a run its caller cancelled from a step that merely raised `CancelledError`.

A caller that cancels a run (a time-out of its own, a client gone, an executor's time limit) cancels the task
running it; LangChain reports the `CancelledError` each stopped step raises as its error. A step can also raise
one nobody asked for (a tool awaiting a future something else cancelled): that fails the run and is an error.
Only the task knows which (`Task.cancelling()`), while LangChain hands errors to most callback handlers, Sentry's
among them, on a pool thread. A handler run in place, before those, remembers which errors came from a cancelled
task, so that `cancelled_by_caller` can tell from any thread.

A run whose steps LangChain does not run (an ADK agent's) tells an unasked one itself (`caller_is_cancelling`),
fails with it and reports it (`report_unasked_cancellation`), as LangChain's integration reports a step's.
"""

import asyncio
import threading
import weakref
from contextvars import ContextVar
from typing import Any

import sentry_sdk
from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.tracers import context as langchain_tracing
from sentry_sdk.utils import event_from_exception
from tavo_core.logger.regex_pii_logger_handler import reportable_exception

# The errors themselves, weakly: one forgotten with its error, however many runs there are.
_cancelled_by_caller: "weakref.WeakSet[BaseException]" = weakref.WeakSet()
_lock = threading.Lock()


def _task_is_cancelled() -> bool:
    try:
        task = asyncio.current_task()
    except RuntimeError:  # no loop running in this thread
        return False
    return task is not None and task.cancelling() > 0


def caller_is_cancelling() -> bool:
    """Whether the current task's caller is cancelling it (False outside a task)."""
    return _task_is_cancelled()


def report_unasked_cancellation(error: asyncio.CancelledError) -> None:
    """Send Sentry, where it is turned on, `error` as the unhandled error of a run it failed."""
    client = sentry_sdk.get_client()
    if not client.is_active():
        return
    event, hint = event_from_exception(reportable_exception(error), mechanism={"type": "qorv_agents", "handled": False})
    sentry_sdk.capture_event(event, hint=hint)


def cancelled_by_caller(error: BaseException | None) -> bool:
    """Whether `error` is the `CancelledError` of a run its caller cancelled (not one a step raised unasked)."""
    if not isinstance(error, asyncio.CancelledError):
        return False
    with _lock:
        if error in _cancelled_by_caller:
            return True
    return _task_is_cancelled()


class _CallerCancels(BaseCallbackHandler):
    # Called in place, in the failing step's own task, before the handlers LangChain runs on its pool.
    run_inline = True

    def _note(self, error: BaseException) -> None:
        if isinstance(error, asyncio.CancelledError) and _task_is_cancelled():
            with _lock:
                _cancelled_by_caller.add(error)

    def on_chain_error(self, error: BaseException, **kwargs: Any) -> None:
        self._note(error)

    def on_tool_error(self, error: BaseException, **kwargs: Any) -> None:
        self._note(error)

    def on_llm_error(self, error: BaseException, **kwargs: Any) -> None:
        self._note(error)

    def on_retriever_error(self, error: BaseException, **kwargs: Any) -> None:
        self._note(error)


# The variable's default is the handler, so LangChain adds it to runs in every thread and task once registered.
_handler_var: ContextVar[_CallerCancels | None] = ContextVar("qorv_agents_caller_cancels_handler", default=_CallerCancels())


def track_caller_cancels() -> None:
    """From now on every LangChain run in the process notes the cancellations its caller made; idempotent."""
    with _lock:
        if not any(hook[0] is _handler_var for hook in langchain_tracing._configure_hooks):
            langchain_tracing.register_configure_hook(_handler_var, inheritable=True)


def stop_tracking_caller_cancels() -> None:
    """Take the handler out of LangChain's hooks again."""
    with _lock:
        # LangChain offers registration only; its hook list is the one place to undo it.
        langchain_tracing._configure_hooks[:] = [
            hook for hook in langchain_tracing._configure_hooks if hook[0] is not _handler_var
        ]
