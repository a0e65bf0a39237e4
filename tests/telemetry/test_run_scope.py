"""A run's steps make their Sentry spans current in a fork of the caller's scope: the caller's scope never holds
one, however the run ends (answered, failed, a stream left early and collected), while the run sees what the
caller had set."""

import asyncio
import gc
import sys
import uuid
import warnings
from collections.abc import Callable, Coroutine, Iterator
from contextlib import ExitStack, contextmanager
from typing import Any

import pytest
import sentry_sdk
from fastapi import FastAPI
from langchain_core.tools import BaseTool, tool
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script, unregister_script
from qorv_inference.schema import ToolCall
from sentry_sdk.traces import NoOpSpan

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.utils.run_scope import in_own_scope
from tests.abandoned_work import collect_abandoned_work
from tests.telemetry.test_spans_of_cancelled_runs import CallsWaitModel, drain


def step(name: str) -> None:
    """What a step of a run does to the current scope: with Sentry on, its span becomes current; reads a tag."""
    if sentry_sdk.get_client().is_active():
        sentry_sdk.get_current_scope().span = NoOpSpan(name=name)
    Run.seen.append(sentry_sdk.get_current_scope()._tags.get("host"))


class Run:
    """Stands in for an entry point whose steps make spans current, as Sentry's LangChain integration does."""

    seen: list[object] = []

    @in_own_scope
    async def answer(self, fail: bool = False) -> str:
        step("step span")
        if fail:
            raise ValueError("failed")
        return "answer"

    @in_own_scope
    async def stream(self, fail: bool = False):
        for index in range(3):
            step(f"step {index}")
            yield index
        if fail:
            raise ValueError("failed")


async def read(stream, items: int | None, after_first: Callable[[], object] = lambda: None) -> None:
    async for index, _ in aenumerate(stream):
        if index == 0:
            after_first()
        if items is not None and index + 1 == items:
            return  # left early, never closed: collected


async def aenumerate(stream):
    index = 0
    async for item in stream:
        yield index, item
        index += 1


# Where a host's Sentry client is bound: sentry_sdk.init binds the global scope's; a host may bind its own
# scope's or the isolation scope's.
BOUND = {
    "global": sentry_sdk.get_global_scope,
    "isolation": sentry_sdk.get_isolation_scope,
    "hosts-scope": sentry_sdk.get_current_scope,
}


@contextmanager
def sentry_on(where: str) -> Iterator[None]:
    """A Sentry client bound on the scope `where` names; it patches no library and sends nothing."""
    client = sentry_sdk.Client(default_integrations=False, auto_enabling_integrations=False)
    scope = BOUND[where]()
    before = scope.client
    scope.client = client
    try:
        yield
    finally:
        scope.client = before
        client.close()


@pytest.mark.parametrize("where", list(BOUND))
@pytest.mark.parametrize(
    "how",
    ["answered", "failed", "stream-read-through", "stream-failed", "stream-left-early", "stream-sentry-on-between-items"],
)
async def test_the_callers_scope_never_holds_a_span_of_a_run(how, where):
    scope = sentry_sdk.get_current_scope()
    before = scope.span
    Run.seen = []
    with sentry_sdk.new_scope() as host_scope, ExitStack() as sentry:
        host_scope.set_tag("host", "tag")
        if how != "stream-sentry-on-between-items":
            sentry.enter_context(sentry_on(where))
        if how == "answered":
            assert await Run().answer() == "answer"
        elif how == "failed":
            with pytest.raises(ValueError):
                await Run().answer(fail=True)
        elif how == "stream-failed":
            with pytest.raises(ValueError):
                await read(Run().stream(fail=True), None)
        elif how == "stream-sentry-on-between-items":
            # A stream begun with Sentry off, whose later steps make spans current.
            await read(Run().stream(), None, after_first=lambda: sentry.enter_context(sentry_on(where)))
            assert sentry_sdk.get_client().is_active()
        else:
            await read(Run().stream(), 1 if how == "stream-left-early" else None)
            gc.collect()
        assert host_scope.span is None
    assert scope.span is before
    assert Run.seen and set(Run.seen) == {"tag"}


def in_run_scope(method) -> bool:
    """Whether a layer of the method's decorators is `in_own_scope`'s."""
    while method is not None:
        if getattr(getattr(method, "__code__", None), "co_filename", "") == in_own_scope.__code__.co_filename:
            return True
        method = getattr(method, "__wrapped__", None)
    return False


@pytest.mark.parametrize(
    ("agent_class", "entry"),
    [(agent_class, entry) for agent_class in (LangGraphReactAgent, GoogleADKAgent)
     for entry in ("arun", "arun_stream", "arun_a2a_stream")]
    + [(AgentExecutor, "ainvoke"), (AgentExecutor, "astream")],
)
def test_every_entry_point_runs_in_its_own_scope(agent_class, entry):
    assert in_run_scope(getattr(agent_class, entry))


# --- real runs under the Sentry-only set-up, whose integration makes each step's span current ---------------


class Gates:
    """Each call of the tool waits at a gate of its own, opened by the test; `inside` counts the calls in."""

    def __init__(self) -> None:
        self.gates: list[asyncio.Event] = []
        self.entered = asyncio.Event()

    def tool(self) -> BaseTool:
        @tool
        async def wait() -> str:
            """Wait until let go."""
            gate = asyncio.Event()
            self.gates.append(gate)
            self.entered.set()
            await gate.wait()
            return "let go"

        return wait

    async def inside(self, count: int) -> None:
        while len(self.gates) < count:
            self.entered.clear()
            await asyncio.wait_for(self.entered.wait(), 10)


def _executor(tools: list[BaseTool], script: str) -> AgentExecutor:
    return AgentExecutor("Call wait.", build_lm_invoker(model_id=f"scripted/{script}"), tools)


RUNS: dict[str, Callable[[list[BaseTool], str], Coroutine[Any, Any, Any]]] = {
    "executor-ainvoke": lambda tools, script: _executor(tools, script).ainvoke({"input": "go"}),
    "executor-astream": lambda tools, script: drain(_executor(tools, script).astream({"input": "go"})),
    "graph-arun": lambda tools, script: LangGraphReactAgent(name="w", model=CallsWaitModel(), tools=tools).arun("go"),
}


def _left_pending_on_a_loop_closed_by_hand(start: Callable[[list[BaseTool]], Coroutine[Any, Any, Any]]) -> None:
    async def inside_then_left() -> None:
        gates = Gates()
        asyncio.ensure_future(start([gates.tool()]))
        await gates.inside(1)

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(inside_then_left())
    finally:
        loop.close()  # no cancelling: the run stays pending, then is collected
    collect_abandoned_work()


def _two_side_by_side_under_a_host_span(start: Callable[[list[BaseTool]], Coroutine[Any, Any, Any]]) -> None:
    async def first_in_first_out() -> None:
        gates = Gates()
        with sentry_sdk.start_span(name="host") as host:
            first = asyncio.ensure_future(start([gates.tool()]))
            await gates.inside(1)
            second = asyncio.ensure_future(start([gates.tool()]))
            await gates.inside(2)
            gates.gates[0].set()
            await first
            gates.gates[1].set()
            await second
            assert sentry_sdk.get_current_span() is host

    asyncio.run(first_in_first_out())


ENDINGS = {
    "loop-closed-pending": _left_pending_on_a_loop_closed_by_hand,
    "side-by-side": _two_side_by_side_under_a_host_span,
}


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("run", list(RUNS))
def test_a_real_run_leaves_the_hosts_current_span_as_it_was(run, ending, telemetry_to_stand_in):
    telemetry_to_stand_in(False)
    telemetry.setup_telemetry(FastAPI())
    script = f"scope-{uuid.uuid4().hex}"
    register_script(script, [ToolCall(name="wait", args={}), "done"])
    scope = sentry_sdk.get_current_scope()
    hosts_span = scope.span
    try:
        # A run collected unfinished reports its end on a loop that is gone; pytest would keep it alive to report
        # it. The hook is put back here: the one found is the set-up's Sentry wrapper, which the test's own
        # monkeypatch would put back after the telemetry fixture undid it, for the rest of the process.
        with pytest.MonkeyPatch.context() as patch, warnings.catch_warnings():
            patch.setattr(sys, "unraisablehook", lambda unraisable: None)
            warnings.simplefilter("ignore")  # "coroutine ... was never awaited" of a run left pending
            ENDINGS[ending](lambda tools: RUNS[run](tools, script))
        assert scope.span is hosts_span
    finally:
        scope.span = hosts_span  # a failing row leaves no span for later tests
        unregister_script(script)
