"""A streamed run shows each tool's answer as the model reads it: the text, never the message or command object
that carries it, and a nested agent's own model text shows only as that answer. The same table for every kind of
tool, in our ReAct agent and in a graph agent built on LangGraph's prebuilt agent (whose tool node hands tools the
whole call, so they answer with messages), on our scripted model and on `ChatOpenAI` streaming from a fake server."""

import warnings
from collections.abc import Callable
from typing import Any, cast

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.tools import BaseTool, tool
from langgraph.prebuilt import create_react_agent
from langchain_openai import ChatOpenAI
from langgraph.types import Command
from pydantic import SecretStr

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


def scripted(replies: list[Any]) -> Any:
    return ScriptedChatModel(replies=[answering(r, usage_metadata=USAGE) if isinstance(r, str) else r for r in replies])


@pytest.fixture(params=["scripted", "ChatOpenAI-streaming"])
def models(request, fake_openai) -> Callable[[list[Any]], Any]:
    """The model row: makes a model answering with the replies given (texts, or a message calling a tool). The
    scripted worker reports its usage, so a delegation answers with a command carrying it."""
    if request.param == "scripted":
        return scripted

    def streaming_chat_openai(replies: list[Any]) -> Any:
        wire = [{"text": r} if isinstance(r, str) else {"tool": r.tool_calls[0]["name"], "args": r.tool_calls[0]["args"]} for r in replies]
        key = fake_openai.script(*wire)
        return ChatOpenAI(model="m", base_url=fake_openai.base_url, api_key=SecretStr(key), max_retries=0, streaming=True)

    return streaming_chat_openai


def worker(models: Callable[[list[Any]], Any]) -> LangGraphReactAgent:
    return LangGraphReactAgent(name="worker", instruction="Work.", model=models(["worker answer"]))


@tool
def plain(query: str) -> str:
    """Answers in text."""
    return "plain answer"


async def _commanding(query: str) -> Command:
    return Command(update={"result": "command answer", "usage_metadata": USAGE})


# A tool's name, how to make it, and the text its answer reads.
TOOLS: dict[str, tuple[Callable[[Any], BaseTool], str]] = {
    "plain": (lambda models: plain, "plain answer"),
    "command": (
        lambda models: CallAnsweringTool.from_function(coroutine=_commanding, name="commanding", description="Commands."),
        "command answer",
    ),
    "blocking-delegation": (
        lambda models: DelegationToolManager()._create_delegation_tool(worker(models)),
        "[worker] worker answer",
    ),
    "streaming-delegation": (
        lambda models: DelegationToolManager().register_resources([worker(models)])[0],
        "[worker] worker answer",
    ),
    "nested-agent": (lambda models: NestedAgentTool(cast(Any, worker(models))), "worker answer"),
}
AGENTS = {"react": LangGraphReactAgent, "prebuilt": PrebuiltGraphAgent}


def agent_with(kind: str, made: BaseTool, models: Callable[[list[Any]], Any]) -> BaseLangGraphAgent:
    call = AIMessage(content="", tool_calls=[{"name": made.name, "args": {"query": "go"}, "id": "call-1"}])
    return AGENTS[kind](name="boss", instruction="Delegate.", model=models([call, "done"]), tools=[made])


@pytest.mark.parametrize("kind", AGENTS)
@pytest.mark.parametrize("tool_kind", TOOLS)
async def test_the_stream_shows_the_tools_answer_as_the_run_gives_it_to_the_model(kind, tool_kind, models):
    make, answer = TOOLS[tool_kind]

    streamed = [item async for item in agent_with(kind, make(models), models).arun_stream("Go.")]
    result = await agent_with(kind, make(models), models).arun("Go.")

    # (The fake server streams a text word by word, each with the blank after it.)
    model_read = [str(m.content).strip() for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    assert model_read == [answer]
    assert [{"tool_output": item["tool_output"].strip()} for item in streamed if not isinstance(item, str)] == [
        {"tool_output": answer}
    ]
    assert "".join(item for item in streamed if isinstance(item, str)).strip() == "done"
