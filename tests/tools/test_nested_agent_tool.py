import asyncio
import logging
from typing import Any

import pytest

from qorv_agents.tools.nested_agent_tool import NestedAgentTool


class ScriptedAgent:
    def __init__(self, name="Researcher", description="Finds things.", result: Any = "answer", **extra):
        self.name, self.description, self.result = name, description, result
        self.calls: list[dict] = []
        self.__dict__.update(extra)

    async def arun(self, **kwargs):
        self.calls.append(kwargs)
        if isinstance(self.result, BaseException):
            raise self.result
        if callable(self.result):
            return await self.result()
        return self.result


@pytest.mark.parametrize(
    ("agent_name", "tool_name"),
    [
        ("Research Agent", "research_agent"),
        ("Café Agent (beta)!", "caf_agent_beta"),
        ("Math.Solver/2", "math_solver_2"),
        ("__Data--Fetcher__", "data--fetcher"),
        ("a _b", "a__b"),
        ("-Lead-", "-lead-"),
        ("日本語", ""),
    ],
)
def test_tool_name_is_derived_from_agent_name(agent_name, tool_name):
    tool = NestedAgentTool(ScriptedAgent(name=agent_name))
    assert (tool.name, tool.description) == (tool_name, "Finds things.")


def test_given_name_description_and_logger_are_handled():
    tool = NestedAgentTool(
        nested_agent=ScriptedAgent(), name="My Tool", description="Mine.", logger=logging.getLogger("other")
    )
    assert (tool.name, tool.description, tool.logger.name) == ("My Tool", "Mine.", "NestedAgentTool.My Tool")


@pytest.mark.parametrize("missing", ["description", "arun"])
def test_agents_that_do_not_conform_are_refused(missing):
    class Partial:
        name = "partial"
        description = "d"

        async def arun(self, **kwargs):
            return None

    setattr(Partial, missing, None) if missing == "arun" else delattr(Partial, missing)
    with pytest.raises((AttributeError, ValueError)):
        NestedAgentTool(Partial(), description="given")


class _Unnamed:
    description = "d"


@pytest.mark.parametrize(
    ("agent", "error", "message"),
    [
        (None, AttributeError, "NestedAgentTool wraps an agent with a text 'name'; NoneType has none"),
        ("researcher", AttributeError, "NestedAgentTool wraps an agent with a text 'name'; str has none"),
        (_Unnamed(), AttributeError, "NestedAgentTool wraps an agent with a text 'name'; _Unnamed has none"),
        (ScriptedAgent(name=5), AttributeError, "NestedAgentTool wraps an agent with a text 'name'; its name is int"),
    ],
    ids=["none", "a text", "no name", "a number as name"],
)
def test_construction_names_what_the_agent_lacks(agent, error, message):
    with pytest.raises(error, match=message):
        NestedAgentTool(agent)


async def test_executor_event_emitter_reaches_the_wrapped_agent():
    agent, emitter = ScriptedAgent(), object()
    tool = NestedAgentTool(agent)
    # How an executor calls it: the emitter beside the input, with other run options.
    await tool.arun({"query": "q"}, verbose=True, color="green", callbacks=None, event_emitter=emitter)
    assert agent.calls == [{"query": "q", "event_emitter": emitter}]


@pytest.mark.parametrize(
    ("tool_input", "expected_call"),
    [
        ({"query": "q", "event_emitter": "em", "locale": "id"}, {"query": "q", "event_emitter": "em", "locale": "id"}),
        ("plain question", {"query": "plain question", "event_emitter": None}),
    ],
)
async def test_inputs_through_the_base_arun(tool_input, expected_call):
    agent = ScriptedAgent()
    await NestedAgentTool(agent).arun(tool_input)
    assert agent.calls == [expected_call]


async def test_map_input_without_query_fails_before_the_agent_runs():
    agent = ScriptedAgent()
    with pytest.raises(TypeError):
        await NestedAgentTool(agent).arun({"question": "q"})
    assert agent.calls == []


async def test_a_list_query_is_handed_on_to_the_agent():
    agent = ScriptedAgent()
    await NestedAgentTool(agent).arun({"query": ["part one", "part two"]})
    assert agent.calls == [{"query": ["part one", "part two"], "event_emitter": None}]


@pytest.mark.parametrize(("query", "given"), [(5, "int"), (None, "NoneType")], ids=["number", "none"])
async def test_a_query_that_is_no_text_is_refused_by_name_before_the_agent_runs(query, given):
    agent = ScriptedAgent()
    tool_ = NestedAgentTool(agent)
    with pytest.raises(TypeError, match=f"NestedAgentTool '{tool_.name}' takes a text query, got {given}"):
        await tool_.arun({"query": query})
    assert agent.calls == []


@pytest.mark.parametrize(
    ("result", "output"),
    [
        ({"response": "r", "output": "o"}, "r"),
        ({"output": "o"}, "o"),
        ({"other": 1}, "{'other': 1}"),
        ("text", "text"),
        (42, "42"),
        # No answer at all is said plainly, never handed on as None.
        ({"response": None, "output": "o"}, "[Researcher] (no answer)"),
    ],
)
async def test_agent_results_become_the_output(result, output):
    assert await NestedAgentTool(ScriptedAgent(result=result))._arun("q") == output


async def test_result_steps_are_recorded_on_the_agent():
    agent = ScriptedAgent(result={"response": "done", "steps": ["searched", "answered"]}, steps=[])
    assert await NestedAgentTool(agent)._arun("q") == "done"
    assert agent.steps == ["[Researcher] searched", "[Researcher] answered"]


async def test_failed_run_is_returned_as_text_and_logged(caplog):
    tool = NestedAgentTool(ScriptedAgent(result=ValueError("boom")))
    with caplog.at_level(logging.ERROR, logger="NestedAgentTool.researcher"):
        assert await tool._arun("q") == "Error in researcher: boom"
    (record,) = caplog.records
    assert record.getMessage() == "Error running nested agent 'researcher' asynchronously: boom"
    assert record.exc_info is not None


async def test_cancellation_reaches_the_caller(caplog):
    started = asyncio.Event()

    async def slow():
        started.set()
        await asyncio.sleep(10)

    task = asyncio.create_task(NestedAgentTool(ScriptedAgent(result=slow))._arun("q"))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]


@pytest.mark.parametrize(("length", "logged"), [(120, "x" * 50), (10, "x" * 10)])
async def test_query_is_logged_shortened(caplog, length, logged):
    with caplog.at_level(logging.DEBUG, logger="NestedAgentTool.researcher"):
        await NestedAgentTool(ScriptedAgent())._arun("x" * length)
    assert f"Running nested agent 'researcher' asynchronously with query: {logged}..." in caplog.messages


@pytest.mark.parametrize("with_logger", [True, False])
def test_sync_run_is_refused(caplog, with_logger):
    tool = NestedAgentTool(ScriptedAgent())
    if not with_logger:
        tool.logger = None
    with caplog.at_level(logging.WARNING), pytest.raises(NotImplementedError) as caught:
        tool._run("q")
    assert str(caught.value) == "Tool researcher does not support sync execution. Please use the '_arun' method."
    assert len(caplog.records) == (1 if with_logger else 0)


def test_component_caching():
    tool = NestedAgentTool(ScriptedAgent(llm="model", tools=["t"]))
    assert not tool._has_cached_components()
    tool._cache_components_from_agent()
    assert tool._has_cached_components() and (tool._cached_llm, tool._cached_tools) == ("model", ["t"])

    without_tools = NestedAgentTool(ScriptedAgent(llm="model"))
    without_tools._cache_components_from_agent()
    assert not without_tools._has_cached_components()
