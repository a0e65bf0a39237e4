"""Performing one planned action: what each kind of tool receives, the hooks, unknown tools."""

import collections
import dataclasses
import logging
from collections.abc import Mapping
from typing import Any

import pytest
from langchain_core.agents import AgentAction
from langchain_core.tools import BaseTool
from pydantic import Field

from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_inference.schema import ToolCall
from qorv_agents.tools.nested_agent_tool import NestedAgentTool

from tests.deep_results import DEEP_RESULTS, nested, shows_whole

LOGGER = "qorv_agents.executor.agent_executor"


class SpyTool(BaseTool):
    name: str = "spy"
    description: str = "Records its calls."
    calls: list = Field(default_factory=list)

    def _run(self, **kwargs: Any) -> str:
        raise AssertionError("the executor runs tools asynchronously")

    async def arun(self, tool_input: Any, **kwargs: Any) -> Any:
        self.calls.append((tool_input, kwargs))
        return f"spy saw {tool_input}"


class QuietAgent:
    name = "spy"
    description = "Never asked."

    async def arun(self, query, event_emitter=None, **kwargs):
        raise AssertionError("the spy records instead")


class SpyNestedTool(NestedAgentTool):
    calls: list = Field(default_factory=list)

    async def arun(self, tool_input: Any, **kwargs: Any) -> Any:
        self.calls.append((tool_input, kwargs))
        return f"spy saw {tool_input}"


class FakeRunManager:
    def __init__(self):
        self.actions = []

    async def on_agent_action(self, action, **kwargs):
        self.actions.append((action, kwargs))

    def get_child(self):
        return "child-callbacks"


def _action(tool="spy", tool_input=None):
    return AgentAction(tool=tool, tool_input={"city": "Oslo"} if tool_input is None else tool_input, log="")


@pytest.mark.parametrize(
    ("kind", "return_direct", "with_emitter", "extra"),
    [
        ("plain", False, True, {}),
        ("plain", True, True, {"llm_prefix": ""}),
        ("nested", False, True, {"event_emitter": "EMITTER"}),
        ("nested", True, False, {"llm_prefix": "", "event_emitter": None}),
    ],
    ids=["plain tool", "direct-return tool", "nested-agent subclass", "nested, no emitter"],
)
async def test_keywords_each_tool_receives(kind, return_direct, with_emitter, extra, scripted, emitter):
    tool = SpyTool(return_direct=return_direct) if kind == "plain" else SpyNestedTool(QuietAgent(), return_direct=return_direct)
    executor = AgentExecutor("i", scripted("k", ["x"]), [tool], verbose=True, event_emitter=emitter if with_emitter else None)

    step = await executor._aperform_agent_action({"spy": tool}, {"spy": "blue"}, _action())

    expected = {"verbose": True, "color": "blue", "callbacks": None, **extra}
    if extra.get("event_emitter") == "EMITTER":
        expected["event_emitter"] = emitter
    assert tool.calls == [({"city": "Oslo"}, expected)]
    assert (step.action, step.observation) == (_action(), "spy saw {'city': 'Oslo'}")


async def test_run_manager_is_told_and_gives_the_callbacks(scripted):
    tool = SpyTool()
    executor = AgentExecutor("i", scripted("k", ["x"]), [tool])
    run_manager = FakeRunManager()

    await executor._aperform_agent_action({"spy": tool}, {}, _action(), run_manager)

    assert run_manager.actions == [(_action(), {"verbose": False, "color": "green"})]
    assert tool.calls == [({"city": "Oslo"}, {"verbose": False, "color": None, "callbacks": "child-callbacks"})]


class RewritingExecutor(AgentExecutor):
    async def _preprocess_tool_input(self, tool_input):
        return {**tool_input, "units": "metric"}

    async def _postprocess_tool_output(self, tool_output):
        return tool_output.upper()


async def test_hooks_rewrite_input_and_observation(scripted, caplog):
    tool = SpyTool()
    executor = RewritingExecutor("i", scripted("k", ["x"]), [tool])

    with caplog.at_level(logging.INFO, logger=LOGGER):
        step = await executor._aperform_agent_action({"spy": tool}, {}, _action())

    assert tool.calls[0][0] == {"city": "Oslo", "units": "metric"}
    assert step.observation == "SPY SAW {'CITY': 'OSLO', 'UNITS': 'METRIC'}"
    assert caplog.messages == [f"Tool spy responded: {step.observation}"]


class ResultTool(BaseTool):
    name: str = "spy"
    description: str = "Answers with a given result."
    result: Any = None

    def _run(self, **kwargs: Any) -> Any:
        raise AssertionError("the executor runs tools asynchronously")

    async def arun(self, tool_input: Any, **kwargs: Any) -> Any:
        return self.result


@pytest.mark.parametrize("row", DEEP_RESULTS)
async def test_a_deeply_nested_result_is_logged_whole_and_the_run_goes_on(row, scripted, caplog):
    levels, innermost = DEEP_RESULTS[row]
    result = nested(levels(), innermost)
    tool = ResultTool(result=result)
    executor = AgentExecutor("i", scripted("k", ["x"]), [tool])

    with caplog.at_level(logging.INFO, logger=LOGGER):
        step = await executor._aperform_agent_action({"spy": tool}, {}, _action())

    assert step.observation is result
    [message] = caplog.messages
    # As Python's text, or as JSON text where that nests too deep.
    assert message.startswith("Tool spy responded: {")
    assert shows_whole(message, levels())


@pytest.mark.parametrize("row", DEEP_RESULTS)
async def test_a_deeply_nested_result_in_the_debug_prompt_line_leaves_the_run_going(row, scripted, caplog):
    levels, innermost = DEEP_RESULTS[row]
    tool = ResultTool(result=nested(levels(), innermost))
    executor = AgentExecutor("i", scripted("deep-debug", [ToolCall(name="spy", args={}), "done"]), [tool])

    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = await executor.ainvoke({"input": "go"})

    assert result["output"] == "done"
    # Both turns' prompts are logged, the second's tool result written whole in its line, however deep it nests.
    prompts = [message for message in caplog.messages if message.startswith("Prompt messages")]
    assert len(prompts) == 2
    result_line = prompts[1].split("[assistant]")[-1].split("\n[user] ", 1)[1]
    assert shows_whole(result_line, levels())


class ReadPastTheGuard(BaseException):
    """Not an Exception: no fallback for a text that failed catches it, so a read past the guard fails the row."""


class EndlessRows(Mapping):
    """A map over a cursor that never ends, whose text lists its rows; hashable, so that a set can hold it."""

    __hash__ = object.__hash__

    def __getitem__(self, key):
        return key

    def __iter__(self):
        # Past the entries a writer reads of such maps (a million) it reads no further, so that an endless read ends.
        for number in range(1_100_000):
            yield f"row{number}"
        raise ReadPastTheGuard("the map's own text was read")

    def __len__(self):
        return 10**9

    def __eq__(self, other):
        return self is other

    def __repr__(self):
        return "{" + ", ".join(f"{key!r}: {self[key]!r}" for key in self) + "}"


@dataclasses.dataclass
class Rows:
    rows: object


ENDLESS_RESULTS = {
    "at the top": lambda: EndlessRows(),
    "in a list": lambda: [EndlessRows()],
    "in a dict": lambda: {"r": EndlessRows()},
    "in a deque": lambda: collections.deque([EndlessRows()]),
    "in a set": lambda: {EndlessRows()},
    "in a dataclass": lambda: Rows(EndlessRows()),
}


@pytest.mark.parametrize("shape", ENDLESS_RESULTS)
async def test_a_result_holding_an_endless_map_shows_its_placeholder_in_the_debug_prompt_line(shape, scripted, caplog):
    tool = ResultTool(result=ENDLESS_RESULTS[shape]())
    executor = AgentExecutor("i", scripted("endless-debug", [ToolCall(name="spy", args={}), "done"]), [tool])

    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        result = await executor.ainvoke({"input": "go"})

    assert result["output"] == "done"
    prompts = [message for message in caplog.messages if message.startswith("Prompt messages")]
    assert len(prompts) == 2 and "that cannot be shown>" in prompts[1] and "row0" not in prompts[1]


@pytest.mark.parametrize(
    ("tools", "observation"),
    [
        ([], "get_stock is not a valid tool, try one of []."),
        ([SpyTool(), SpyTool(name="other")], "get_stock is not a valid tool, try one of [spy, other]."),
    ],
    ids=["no tools", "two tools"],
)
async def test_unknown_tool_answers_through_invalid_tool_without_hooks(tools, observation, scripted, caplog):
    executor = RewritingExecutor("i", scripted("k", ["x"]), tools)

    with caplog.at_level(logging.INFO, logger=LOGGER):
        step = await executor._aperform_agent_action({t.name: t for t in tools}, {}, _action("get_stock"))

    assert step.observation == observation
    assert all(not t.calls for t in tools)
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.WARNING, f"Invalid tool requested: get_stock. Observation: {observation}")
    ]


def test_blocking_action_is_refused(scripted, caplog):
    executor = AgentExecutor("i", scripted("k", ["x"]), [])

    with pytest.raises(NotImplementedError, match="Please use the '_aperform_agent_action' method.$"):
        executor._perform_agent_action({}, {}, _action())
    assert "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented." in caplog.text
