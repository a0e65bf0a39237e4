"""A run's steps make their Sentry spans current in a fork of the caller's scope: the caller's scope never holds
one, however the run ends (answered, failed, a stream left early and collected), while the run sees what the
caller had set."""

import gc

import pytest
import sentry_sdk

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.utils.run_scope import in_own_scope


class Run:
    """Stands in for an entry point: marks the current scope as a step of a run does, and reads a tag."""

    seen: list[object] = []

    @in_own_scope
    async def answer(self, fail: bool = False) -> str:
        sentry_sdk.get_current_scope().span = "step span"  # type: ignore[assignment]
        self.seen.append(sentry_sdk.get_current_scope()._tags.get("host"))
        if fail:
            raise ValueError("failed")
        return "answer"

    @in_own_scope
    async def stream(self, fail: bool = False):
        for step in range(3):
            sentry_sdk.get_current_scope().span = f"step {step}"  # type: ignore[assignment]
            self.seen.append(sentry_sdk.get_current_scope()._tags.get("host"))
            yield step
        if fail:
            raise ValueError("failed")


async def read(stream, items: int | None) -> None:
    async for index, _ in aenumerate(stream):
        if items is not None and index + 1 == items:
            return  # left early, never closed: collected


async def aenumerate(stream):
    index = 0
    async for item in stream:
        yield index, item
        index += 1


@pytest.mark.parametrize(
    "how",
    ["answered", "failed", "stream-read-through", "stream-failed", "stream-left-early"],
)
async def test_the_callers_scope_never_holds_a_span_of_a_run(how):
    scope = sentry_sdk.get_current_scope()
    before = scope.span
    Run.seen = []
    with sentry_sdk.new_scope() as host_scope:
        host_scope.set_tag("host", "tag")
        if how == "answered":
            assert await Run().answer() == "answer"
        elif how == "failed":
            with pytest.raises(ValueError):
                await Run().answer(fail=True)
        elif how == "stream-failed":
            with pytest.raises(ValueError):
                await read(Run().stream(fail=True), None)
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


@pytest.mark.parametrize("agent_class", [LangGraphReactAgent, GoogleADKAgent])
@pytest.mark.parametrize("entry", ["arun", "arun_stream", "arun_a2a_stream"])
def test_every_entry_point_runs_in_its_own_scope(agent_class, entry):
    assert in_run_scope(getattr(agent_class, entry))
