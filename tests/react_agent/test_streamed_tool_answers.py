"""A streamed run shows each tool's answer as the model reads it: the text, never the message or command object
that carries it. The same table for every kind of tool, in our ReAct agent and in a graph agent built on
LangGraph's prebuilt agent (whose tool node hands tools the whole call, so they answer with messages)."""

import warnings
from collections.abc import Callable
from typing import Any, cast

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.tools import BaseTool, tool
from langgraph.prebuilt import create_react_agent
from langgraph.types import Command

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.utils.langgraph.tool_call_output import CallAnsweringTool
from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager
from tests.react_agent.conftest import ScriptedChatModel

USAGE = {"input_tokens": 1, "output_tokens": 2, "total_tokens": 3}


class PrebuiltGraphAgent(BaseLangGraphAgent):
    """A graph agent whose graph is LangGraph's prebuilt ReAct agent."""

    def define_graph(self, graph_builder: Any) -> Any:
        with warnings.catch_warnings():
            # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
            warnings.simplefilter("ignore")
            return create_react_agent(cast(Any, self.model), self.resolved_tools)

    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        return {"messages": [HumanMessage(content=input_data)]}

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        return self._extract_output_from_final_state(final_state_result)


def answering(text: str, **extra: Any) -> AIMessage:
    return AIMessage(content=text, response_metadata={"finish_reason": "stop"}, **extra)


def worker() -> LangGraphReactAgent:
    # It reports its usage, so a delegation answers with a command carrying it.
    return LangGraphReactAgent(
        name="worker", instruction="Work.", model=ScriptedChatModel(replies=[answering("worker answer", usage_metadata=USAGE)])
    )


@tool
def plain(query: str) -> str:
    """Answers in text."""
    return "plain answer"


async def _commanding(query: str) -> Command:
    return Command(update={"result": "command answer", "usage_metadata": USAGE})


# A tool's name, how to make it, and the text its answer reads.
TOOLS: dict[str, tuple[Callable[[], BaseTool], str]] = {
    "plain": (lambda: plain, "plain answer"),
    "command": (
        lambda: CallAnsweringTool.from_function(coroutine=_commanding, name="commanding", description="Commands."),
        "command answer",
    ),
    "blocking-delegation": (
        lambda: DelegationToolManager()._create_delegation_tool(worker()),
        "[worker] worker answer",
    ),
    "streaming-delegation": (
        lambda: DelegationToolManager().register_resources([worker()])[0],
        "[worker] worker answer",
    ),
    "nested-agent": (lambda: NestedAgentTool(cast(Any, worker())), "worker answer"),
}
AGENTS = {"react": LangGraphReactAgent, "prebuilt": PrebuiltGraphAgent}


def agent_with(kind: str, made: BaseTool) -> BaseLangGraphAgent:
    call = AIMessage(content="", tool_calls=[{"name": made.name, "args": {"query": "go"}, "id": "call-1"}])
    model = ScriptedChatModel(replies=[call, answering("done")])
    return AGENTS[kind](name="boss", instruction="Delegate.", model=model, tools=[made])


@pytest.mark.parametrize("kind", AGENTS)
@pytest.mark.parametrize("tool_kind", TOOLS)
async def test_the_stream_shows_the_tools_answer_as_the_run_gives_it_to_the_model(kind, tool_kind):
    make, answer = TOOLS[tool_kind]

    streamed = [item async for item in agent_with(kind, make()).arun_stream("Go.")]
    result = await agent_with(kind, make()).arun("Go.")

    model_read = [m.content for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    assert model_read == [answer]
    assert streamed == [{"tool_output": answer}, "done"]
