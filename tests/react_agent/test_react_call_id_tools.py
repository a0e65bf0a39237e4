"""Tools that read their call's id (an argument annotated `InjectedToolCallId`) run in a graph agent, with
LangChain's OpenAI chat model against a local fake provider, through every entry point: each gets the id the
model gave its call, and what it answers (text, a state update, a failure) reaches the model under that id, as
LangGraph's own tool node hands it on. A failure reaches the model as the call's error answer, never in silence.
The package's own tool class reads the id as LangChain's do, in the graph agent and in LangGraph's prebuilt one."""

import warnings
from typing import Annotated, Any

import pytest
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import BaseTool, InjectedToolCallId, tool
from langchain_openai import ChatOpenAI
from langgraph.types import Command
from pydantic import BaseModel, SecretStr

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.tools.base import BaseTool as PackageBaseTool

from tests.answer_entries import ANSWER_ENTRIES
from tests.unfinished_turns import ANSWER, ScriptedStreamingChatModel


@tool
def move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> str:
    """Move an amount to savings."""
    return f"moved {amount} under {call_id}"


@tool("move")
def move_by_command(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> Command:
    """Move an amount to savings."""
    return Command(update={"messages": [ToolMessage(f"moved {amount} under {call_id}", tool_call_id=call_id)]})


@tool("move")
def failing_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> str:
    """Move an amount to savings."""
    raise ValueError(f"no account for {amount} under {call_id}")


class MoveArguments(BaseModel):
    amount: int
    tool_call_id: Annotated[str, InjectedToolCallId]


class Move(BaseTool):
    """A tool class whose arguments' schema takes the call's id."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments

    def _run(self, amount: int, tool_call_id: Annotated[str, InjectedToolCallId]) -> str:
        return f"moved {amount} under {tool_call_id}"


class PackageMove(PackageBaseTool):
    """The package's own tool class, whose arguments' schema takes the call's id."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments

    async def _arun(self, amount: int, tool_call_id: str | None = None) -> str:
        return f"moved {amount} under {tool_call_id}"


# Each tool, and the text the model must get for the call whose id is given.
TOOLS: dict[str, tuple[Any, str]] = {
    "a decorated function": (move, "moved 5 under {id}"),
    "a tool class": (Move(), "moved 5 under {id}"),
    "the package's tool class": (PackageMove(), "moved 5 under {id}"),
    "a state update": (move_by_command, "moved 5 under {id}"),
    "a failure": (failing_move, "Error executing tool 'move': no account for 5 under {id}"),
}


@pytest.mark.parametrize("entry", ANSWER_ENTRIES)
@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("kind", TOOLS)
async def test_a_tool_reading_its_call_id_runs_under_the_model_s_id(
    fake_openai, serve_on_loopback, kind, streaming, entry
):
    the_tool, expected = TOOLS[kind]
    key = fake_openai.script({"tool": "move", "args": {"amount": 5}}, {"text": ANSWER})
    model = ChatOpenAI(model="test-model", base_url=fake_openai.base_url, api_key=SecretStr(key), max_retries=0,
                       streaming=streaming)
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool])

    # The fake provider streams the answer word by word, each with a blank after it.
    assert (await ANSWER_ENTRIES[entry](agent, serve_on_loopback)).strip() == ANSWER

    first, second = fake_openai.requests[key]
    assert first["tools"][0]["function"]["parameters"]["properties"] == {"amount": {"type": "integer"}}
    [asked] = [message for message in second["messages"] if message["role"] == "assistant"]
    [answered] = [message for message in second["messages"] if message["role"] == "tool"]
    call_id = asked["tool_calls"][0]["id"]
    assert answered["tool_call_id"] == call_id
    assert answered["content"] == expected.format(id=call_id)


# LangGraph's prebuilt agent lets a tool's failure end the run; the tools that answer are run there.
@pytest.mark.parametrize("kind", ["a decorated function", "a tool class", "the package's tool class", "a state update"])
async def test_a_tool_reading_its_call_id_answers_under_that_id_in_langgraph_s_prebuilt_agent(kind):
    from langgraph.prebuilt import create_react_agent

    the_tool, expected = TOOLS[kind]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_7"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        graph = create_react_agent(model, [the_tool])

    state = await graph.ainvoke({"messages": [("user", "Move 5.")]})

    [answered] = [message for message in state["messages"] if isinstance(message, ToolMessage)]
    assert (answered.tool_call_id, answered.status) == ("call_7", "success")
    assert answered.content == expected.format(id="call_7")
    assert state["messages"][-1].content == "done"
