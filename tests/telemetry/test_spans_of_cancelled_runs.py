"""Every span of a run ends, and the span handler keeps none, however the run ends: cancelled mid-tool, ten at a
time, on each entry point, under the real telemetry set-up; and a top-level run whose end LangChain never reports
ends its spans when the task it ran in is done."""

import asyncio
import sys
import threading
import uuid
import warnings
import weakref
from collections.abc import Callable, Coroutine, Iterator
from typing import Any

import pytest
import sentry_sdk
from fastapi import FastAPI
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.tools import tool
from opentelemetry import trace
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from tavo_core.telemetry.opentelemetry.langchain import HANDLER, UNFINISHED_ATTRIBUTE, OpenTelemetryCallbackHandler

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import LangGraphReactAgent
from tests.abandoned_work import collect_abandoned_work

# Four rounds of ten: a round on a fresh loop after the first shows what any earlier round left behind.
RUNS = 40
AT_ONCE = 10


class OpenSpans(SpanProcessor):
    """The names of the spans started, and of those not yet ended; the attributes of the ended ones."""

    def __init__(self) -> None:
        self.started: list[str] = []
        self.open: dict[int, str] = {}
        self.ended: list[dict[str, Any]] = []
        self._changed = threading.Condition()

    def on_start(self, span: Any, parent_context: Any = None) -> None:
        with self._changed:
            self.started.append(span.name)
            self.open[span.context.span_id] = span.name

    def on_end(self, span: Any) -> None:
        with self._changed:
            self.open.pop(span.context.span_id, None)
            self.ended.append(dict(span.attributes or {}))
            self._changed.notify_all()

    def left_open(self, within: float) -> list[str]:
        """The spans still open once all have ended, or `within` seconds have passed."""
        with self._changed:
            self._changed.wait_for(lambda: not self.open, timeout=within)
            return list(self.open.values())


class CallsWaitModel(BaseChatModel):
    @property
    def _llm_type(self) -> str:
        return "calls-wait-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "CallsWaitModel":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        if isinstance(messages[-1], ToolMessage):
            reply = AIMessage(content="done")
        else:
            reply = AIMessage(content="", tool_calls=[{"name": "wait", "args": {}, "id": uuid.uuid4().hex}])
        return ChatResult(generations=[ChatGeneration(message=reply)])


class AllInTool:
    """Set once `count` runs are inside the tool; a new round starts on the loop of its own run."""

    def __init__(self) -> None:
        self.inside, self.count, self.event = 0, 0, asyncio.Event()

    def new_round(self, count: int) -> None:
        self.inside, self.count, self.event = 0, count, asyncio.Event()

    def entered(self) -> None:
        self.inside += 1
        if self.inside == self.count:
            self.event.set()


def agent_and_started() -> tuple[LangGraphReactAgent, AllInTool]:
    in_tool = AllInTool()

    @tool
    async def wait() -> str:
        """Wait for good."""
        in_tool.entered()
        await asyncio.Event().wait()
        return "never"

    return LangGraphReactAgent(name="waiter", model=CallsWaitModel(), tools=[wait]), in_tool


async def drain(stream: Any) -> None:
    async for _ in stream:
        pass


ENTRY_POINTS: dict[str, Callable[[LangGraphReactAgent], Coroutine[Any, Any, Any]]] = {
    "arun": lambda agent: agent.arun("wait"),
    "arun_stream": lambda agent: drain(agent.arun_stream("wait")),
    "arun_a2a_stream": lambda agent: drain(agent.arun_a2a_stream("wait")),
}


def cancelled(runs: list[asyncio.Task[Any]]) -> None:
    """Cancel the runs and wait for them: `asyncio.run`'s way."""
    for run in runs:
        run.cancel()


def left_pending(runs: list[asyncio.Task[Any]]) -> None:
    """Leave the runs pending: a host closes its loop by hand without cancelling them (then drops them)."""
    runs.clear()


# How the runs end -> how their loop runs, how many rounds (a closed loop's round costs a garbage collection).
ENDINGS = {"cancelled": (cancelled, asyncio.run, RUNS // AT_ONCE), "loop-closed-pending": (left_pending, None, 3)}


def run_on_hand_made_loop(main: Coroutine[Any, Any, None]) -> None:
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main)
    finally:
        loop.close()  # no cancelling, no shutdown_asyncgens
    collect_abandoned_work()


@pytest.fixture(autouse=True)
def _sentry_scope_kept() -> Iterator[None]:
    """This thread's Sentry scope, as it was, whatever a failing row left in it: later tests would start their
    spans under a span long ended (and never sent)."""
    scope = sentry_sdk.get_current_scope()
    span = scope.span
    yield
    scope.span = span


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("entry", list(ENTRY_POINTS))
def test_runs_cancelled_mid_tool_leave_no_span_open_or_kept(entry, ending, telemetry_to_stand_in):
    # Work an earlier test left that became garbage after its own collection (still held then) is collected now,
    # quietly: the collection at the end reports what it finds to pytest, and would blame that work on this row.
    collect_abandoned_work()
    telemetry_to_stand_in(True)
    telemetry.setup_telemetry(FastAPI())
    spans = OpenSpans()
    provider = trace.get_tracer_provider()
    assert isinstance(provider, TracerProvider)
    provider.add_span_processor(spans)
    agent, in_tool = agent_and_started()
    end_runs, run_loop, rounds = ENDINGS[ending]
    hosts_span = sentry_sdk.get_current_scope().span
    # Kept weakly: the handler keeps no run's task alive either.
    created: weakref.WeakSet[asyncio.Task[Any]] = weakref.WeakSet()

    async def all_in_tool_then_ended() -> None:
        in_tool.new_round(AT_ONCE)
        runs = [asyncio.create_task(ENTRY_POINTS[entry](agent)) for _ in range(AT_ONCE)]
        created.update(runs)
        await asyncio.wait_for(in_tool.event.wait(), 30)
        end_runs(runs)
        await asyncio.gather(*runs, return_exceptions=True)

    # The hook is put back before the test ends: the one found is the set-up's Sentry wrapper, which the test's
    # own monkeypatch would put back after the telemetry fixture undid it, for the rest of the process.
    with pytest.MonkeyPatch.context() as patch:
        if run_loop is None:
            # Collected unfinished, LangChain's runs report their end on a loop that is gone ("no running event
            # loop"); pytest would keep each such object, and all it holds, alive to report it.
            patch.setattr(sys, "unraisablehook", lambda unraisable: None)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # "coroutine ... was never awaited" of the runs left pending
            for _ in range(rounds):
                (run_loop or run_on_hand_made_loop)(all_in_tool_then_ended())
            if run_loop is None:
                # A round more, on a loop that ends its runs: whatever the last closed loop left is ended by then.
                rounds += 1
                asyncio.run(all_in_tool_then_ended())

        assert spans.started.count("wait") == rounds * AT_ONCE
        # A run left pending may be collected only now (held a while longer by a cycle through its finalized
        # frames): its spans end as it is collected, with no later run needed. What it raises goes where the row
        # sends it: nowhere for the runs left pending, to pytest for the cancelled ones.
        collect_abandoned_work(unraisable=sys.unraisablehook)
    assert list(created) == []
    assert spans.left_open(within=30) == []
    assert (HANDLER._spans, HANDLER._top_of, HANDLER._runs_under, HANDLER._watched) == ({}, {}, {}, {})
    # Each run's steps set their Sentry spans current in a scope of the run's own: the host's holds none.
    assert sentry_sdk.get_current_scope().span is hosts_span


def traced_handler() -> tuple[OpenTelemetryCallbackHandler, OpenSpans]:
    spans = OpenSpans()
    provider = TracerProvider()
    provider.add_span_processor(spans)
    handler = OpenTelemetryCallbackHandler()
    handler.tracer = provider.get_tracer("test")
    return handler, spans


async def test_a_top_level_run_never_reported_ended_ends_its_spans_with_its_task():
    handler, spans = traced_handler()
    top, step, tool_run = uuid.uuid4(), uuid.uuid4(), uuid.uuid4()

    async def run_left_unreported() -> None:
        handler.on_chain_start({"name": "LangGraph"}, {}, run_id=top)
        handler.on_chain_start({"name": "tools"}, {}, run_id=step, parent_run_id=top)
        handler.on_tool_start({"name": "wait"}, "", run_id=tool_run, parent_run_id=step)
        handler.on_chain_end({}, run_id=step)  # the step reported; the tool and the top-level run never are

    await asyncio.create_task(run_left_unreported())
    await asyncio.sleep(0)  # the task's done callbacks

    assert spans.open == {}
    assert [attributes.get(UNFINISHED_ATTRIBUTE) for attributes in spans.ended] == [None, True, True]
    assert (handler._spans, handler._top_of, handler._runs_under, handler._watched) == ({}, {}, {}, {})


async def test_a_top_level_runs_end_ends_the_runs_left_open_under_it_and_unhooks_its_task():
    handler, spans = traced_handler()
    callbacks_before = len(asyncio.current_task()._callbacks or [])

    for _ in range(3):
        top, tool_run = uuid.uuid4(), uuid.uuid4()
        handler.on_chain_start({"name": "LangGraph"}, {}, run_id=top)
        handler.on_tool_start({"name": "wait"}, "", run_id=tool_run, parent_run_id=top)
        handler.on_chain_error(asyncio.CancelledError(), run_id=top)

    assert spans.open == {}
    assert [attributes.get(UNFINISHED_ATTRIBUTE) for attributes in spans.ended] == [True, None] * 3
    # A long-lived task running many runs does not gather a callback per run.
    assert len(asyncio.current_task()._callbacks or []) == callbacks_before
    assert (handler._spans, handler._top_of, handler._runs_under, handler._watched) == ({}, {}, {}, {})


def test_a_run_whose_task_is_collected_unfinished_ends_its_spans_with_no_later_run():
    handler, spans = traced_handler()
    top, tool_run = uuid.uuid4(), uuid.uuid4()

    async def run_left_pending() -> None:
        handler.on_chain_start({"name": "LangGraph"}, {}, run_id=top)
        handler.on_tool_start({"name": "wait"}, "", run_id=tool_run, parent_run_id=top)
        await asyncio.Event().wait()

    async def leave_it() -> None:
        asyncio.get_running_loop().create_task(run_left_pending())
        await asyncio.sleep(0)

    loop = asyncio.new_event_loop()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the task destroyed while pending
        loop.run_until_complete(leave_it())
        loop.close()  # the run's task is left pending, then collected
        collect_abandoned_work()

    assert spans.left_open(within=30) == []
    assert [attributes.get(UNFINISHED_ATTRIBUTE) for attributes in spans.ended] == [True, True]
    assert (handler._spans, handler._top_of, handler._runs_under, handler._watched) == ({}, {}, {}, {})
