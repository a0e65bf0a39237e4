"""The exception behind an ADK run's error event, kept so the agent's run error can be chained to it.

ADK's runner catches what a model call, a tool or a callback raises and hands the reader an error event
that holds only the exception's class name and text: a host (or a program telling a provider it cannot reach
from a fault of its own) could no longer tell an `httpx.ConnectError` or a provider's 401 from any other
failure. Each run's runner carries a `RunFailures` plugin (`keep_failures`) that keeps every exception ADK
reports to its plugins; the reader raises its `ADKRunError` from the one its error event stands for
(`cause_of`), and names the model whose call failed.

ADK's runner runs the agent in a task of its own and swallows a `CancelledError` that ends it, logging it as
an "external cancellation": a step that raised one nobody asked for (a tool awaiting a future something else
cancelled) ended the run with no answer, read as an empty success. Its runner cancels that task only when
its reader stops; the plugin notes the one that ended cancelled before, and `run_events`, through which every
reader reads the runner's events, fails the run with it while a caller's own cancellation passes as it is.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncGenerator
from contextlib import aclosing
from dataclasses import dataclass
from typing import Any

import httpx
from google.adk.plugins.base_plugin import BasePlugin

from qorv_agents.agent.adk_model_wait import ModelAnswerTimeout, request_wait
from qorv_agents.exceptions import ADKRunError, chained_cause, error_text
from qorv_agents.utils.caller_cancels import caller_is_cancelling, report_unasked_cancellation

PLUGIN_NAME = "qorv_run_failures"


@dataclass(frozen=True)
class RunFailure:
    """An exception ADK reported during a run, and the model whose call raised it (None: not a model call)."""

    error: Exception
    model: str | None = None
    # How long the model call waited for its answer, in seconds, as its client was told (None: no limit).
    wait: float | None = None

    def text(self) -> str:
        """What failed, in words: a failed model call names its model, and the wait of one that got no answer."""
        # Taken, never answered: timed out by the call's own bound, or by the HTTP client's read first.
        if self.model and self.wait and isinstance(self.error, ModelAnswerTimeout | httpx.ReadTimeout):
            return f"The call of model '{self.model}' timed out after {self.wait:g} s without an answer"
        text = error_text(self.error)
        return f"The call of model '{self.model}' failed: {text}" if self.model else text


class RunFailures(BasePlugin):
    """Keeps what a run's model calls and agents raised, for the run's reader; one per run, dropped with it."""

    def __init__(self) -> None:
        super().__init__(name=PLUGIN_NAME)
        self.failures: list[RunFailure] = []
        # The `CancelledError` the run's agent task ended with though nobody cancelled it.
        self.unasked_cancel: asyncio.CancelledError | None = None

    async def on_model_error_callback(self, *, callback_context: Any, llm_request: Any, error: Exception) -> None:
        if isinstance(error, Exception):  # a cancelled call is reported too; it is no failure
            model = getattr(llm_request, "model", None)
            model = model if isinstance(model, str) and model else None
            self.failures.append(RunFailure(error, model, request_wait(llm_request)))
        return None

    async def on_agent_error_callback(self, *, agent: Any, callback_context: Any, error: Exception) -> None:
        # Each agent the error passes out of reports it: kept once, under the model call that raised it if one did.
        if not any(failure.error is error for failure in self.failures):
            self.failures.append(RunFailure(error))
        return None

    def cause_of(self, event: Any) -> RunFailure | None:
        """The failure an error event stands for: the latest kept whose text is the event's message."""
        message = getattr(event, "error_message", None)
        return next((failure for failure in reversed(self.failures) if str(failure.error) == message), None)


def keep_failures(runner: Any) -> None:
    """Have `runner`'s run keep its failures (see `failures_of`); a runner without ADK's plugins is left alone."""
    manager = getattr(runner, "plugin_manager", None)
    if manager is not None and failures_of(runner) is None:
        # Put in place of registering it, which logs a line on every run.
        failures = RunFailures()
        manager.plugins.append(failures)
        _note_unasked_cancels(runner, failures)


def _note_unasked_cancels(runner: Any, failures: RunFailures) -> None:
    # The runner cancels its agent task here, and only here, once its reader stops: a task found cancelled on
    # the way in raised its `CancelledError` itself. ADK offers no hook for it; a runner without this step
    # (another ADK version, a stand-in) is left alone.
    cleanup = getattr(runner, "_cleanup_root_task", None)
    if not callable(cleanup):
        return

    async def cleanup_noting_unasked_cancel(task: Any, *args: Any, **kwargs: Any) -> Any:
        if isinstance(task, asyncio.Task) and task.cancelled() and not caller_is_cancelling():
            try:
                task.result()
            except asyncio.CancelledError as e:  # the error the task ended with, its traceback included
                failures.unasked_cancel = e
        return await cleanup(task, *args, **kwargs)

    runner._cleanup_root_task = cleanup_noting_unasked_cancel


def unasked_cancel_error(error: asyncio.CancelledError) -> ADKRunError:
    """The run's error for a `CancelledError` nobody asked for; it goes to Sentry as an unhandled error."""
    report_unasked_cancellation(error)
    text = "A step of the run raised CancelledError though nobody cancelled the run"
    if str(error).strip():
        text = f"{text}: {error_text(error)}"
    failure = ADKRunError(text)
    failure.__cause__ = chained_cause(error)
    failure.__suppress_context__ = True
    return failure


async def run_events(runner: Any, **run_args: Any) -> AsyncGenerator[Any, None]:
    """The events of `runner.run_async(**run_args)`; a `CancelledError` nobody asked for, raised here or ending
    the runner's agent task, fails the run with `ADKRunError`; a caller's cancellation passes as it is."""
    events = runner.run_async(**run_args)
    try:
        async with aclosing(events):
            async for event in events:
                yield event
    except asyncio.CancelledError as e:
        if caller_is_cancelling():
            raise
        raise unasked_cancel_error(e)
    failures = failures_of(runner)
    if failures is not None and failures.unasked_cancel is not None:
        raise unasked_cancel_error(failures.unasked_cancel)


def failures_of(runner: Any) -> RunFailures | None:
    """The failures kept by `runner` (see `keep_failures`); None for a runner that keeps none."""
    manager = getattr(runner, "plugin_manager", None)
    plugin = manager.get_plugin(PLUGIN_NAME) if manager is not None else None
    return plugin if isinstance(plugin, RunFailures) else None
