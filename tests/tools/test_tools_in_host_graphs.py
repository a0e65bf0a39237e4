"""The framework's tools as LangChain tools in someone else's hands.

A host's graph (LangGraph's prebuilt ReAct agent) invokes a tool with the model's whole tool call
and accepts only a ToolMessage for that call, or a Command carrying it. LangChain's standard tool
tests check the same contract. The sub-agents are real graph agents on scripted models, which report
token usage as every real model does; the remote agent is one of ours, served over A2A.
"""

import asyncio
import uuid
import warnings
from collections.abc import Iterator
from typing import Any

import pytest
from a2a.types import AgentCard
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage, ToolCall, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.tools import BaseTool as LangchainBaseTool
from langchain_core.tools import StructuredTool
from langchain_tests.integration_tests import ToolsIntegrationTests
from langchain_tests.unit_tests import ToolsUnitTests
from langgraph.types import Command
from qorv_inference.lm_invoker import register_script, unregister_script

from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent
from qorv_agents.tools.base import BaseTool
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.utils.langgraph.tool_managers import A2AToolManager, DelegationToolManager

from tests.agent_cards import text_agent_card

REMOTE_ANSWER = "It is sunny in Tokyo."
AWAITABLE_ONLY = "the tool runs only when awaited; synchronous use is refused by design"

_scripts: list[str] = []


@pytest.fixture(autouse=True)
def _forget_scripts() -> Iterator[None]:
    yield
    while _scripts:
        unregister_script(_scripts.pop())


def sub_agent(name: str, *answers: str) -> LangGraphReactAgent:
    """A graph agent whose scripted model gives `answers`, one per run, reporting its token usage."""
    script = f"{name}-{uuid.uuid4().hex[:8]}"
    register_script(script, list(answers))
    _scripts.append(script)
    return LangGraphReactAgent(name=name, model=f"scripted/{script}", description=f"The {name}.")


def nested_tool() -> NestedAgentTool:
    return NestedAgentTool(sub_agent("researcher", "Paris.", "Paris."))


def delegation_tool() -> LangchainBaseTool:
    (tool,) = DelegationToolManager().register_resources([sub_agent("writer", "Written.", "Written.")])
    return tool


def agent_card(name: str, base_url: str) -> AgentCard:
    return text_agent_card(base_url, name, "Tells the weather.")


@pytest.fixture(scope="module")
def remote_card(serve_on_loopback) -> Iterator[AgentCard]:
    """The card of one of our graph agents, served over A2A, that answers `REMOTE_ANSWER` every time."""
    script = f"forecaster-{uuid.uuid4().hex[:8]}"
    register_script(script, [REMOTE_ANSWER] * 20)
    agent = LangGraphReactAgent(name="forecaster", model=f"scripted/{script}", description="Tells the weather.")
    try:
        with serve_on_loopback(build_app=lambda base_url: agent.to_a2a(agent_card("forecaster", base_url + "/"))) as url:
            yield agent_card("forecaster", url + "/")
    finally:
        unregister_script(script)


class ScriptedChatModel(BaseChatModel):
    """A host's chat model that gives its replies in order."""

    replies: list[AIMessage]

    @property
    def _llm_type(self) -> str:
        return "scripted-host-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ScriptedChatModel":
        return self

    def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any):
        return ChatResult(generations=[ChatGeneration(message=self.replies.pop(0))])


def create_prebuilt_agent(model: BaseChatModel, tools: list[LangchainBaseTool]) -> Any:
    from langgraph.prebuilt import create_react_agent

    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        return create_react_agent(model, tools)


async def test_the_prebuilt_agent_runs_each_framework_tool_once(remote_card):
    (a2a_tool,) = A2AToolManager().register_resources([remote_card])
    tools = [nested_tool(), delegation_tool(), a2a_tool]
    calls = [
        {"id": "call-nested", "name": "researcher", "args": {"query": "Capital of France?"}},
        {"id": "call-delegate", "name": "delegate_to_writer", "args": {"query": "Write it down."}},
        {"id": "call-remote", "name": "forecaster", "args": {"query": "Weather in Tokyo?"}},
    ]
    model = ScriptedChatModel(replies=[AIMessage("", tool_calls=calls), AIMessage("All done.")])

    state = await create_prebuilt_agent(model, tools).ainvoke({"messages": [("user", "Go.")]})

    answers = {m.tool_call_id: m.content for m in state["messages"] if isinstance(m, ToolMessage)}
    assert answers == {
        "call-nested": "Paris.",
        "call-delegate": "[writer] Written.",
        "call-remote": REMOTE_ANSWER,
    }
    assert state["messages"][-1].content == "All done."


@pytest.mark.parametrize(
    ("make_tool", "args", "complaint"),
    [
        pytest.param(nested_tool, {"question": "Capital of France?"}, "query: Field required", id="nested-misnamed"),
        pytest.param(nested_tool, {}, "query: Field required", id="nested-empty"),
        pytest.param(nested_tool, {"query": 5}, "query: Input should be a valid string", id="nested-number"),
        pytest.param(delegation_tool, {"question": "Write it."}, "query: Field required", id="delegation-misnamed"),
    ],
)
async def test_a_tool_call_with_bad_arguments_is_answered_with_an_error_the_model_reads(make_tool, args, complaint):
    tool = make_tool()
    calls = [{"id": "call-bad", "name": tool.name, "args": args}]
    model = ScriptedChatModel(replies=[AIMessage("", tool_calls=calls), AIMessage("All done.")])

    state = await create_prebuilt_agent(model, [tool]).ainvoke({"messages": [("user", "Go.")]})

    [answer] = [m for m in state["messages"] if isinstance(m, ToolMessage)]
    assert (answer.tool_call_id, answer.status) == ("call-bad", "error")
    assert complaint in answer.content
    assert state["messages"][-1].content == "All done."


def tool_call(name: str, query: str) -> ToolCall:
    return ToolCall(name=name, args={"query": query}, id="call-1", type="tool_call")


async def test_invoked_with_a_tool_call_the_nested_agent_tool_answers_with_a_tool_message():
    tool = nested_tool()

    message = await tool.ainvoke(tool_call(tool.name, "Capital of France?"))

    assert isinstance(message, ToolMessage)
    assert (message.content, message.tool_call_id, message.name) == ("Paris.", "call-1", "researcher")
    # Awaited with its arguments alone, the tool still gives the plain answer.
    assert await nested_tool().ainvoke({"query": "Capital of France?"}) == "Paris."


def blocking_delegation_tool() -> LangchainBaseTool:
    return DelegationToolManager()._create_delegation_tool(sub_agent("writer", "Written."))


@pytest.mark.parametrize(
    "invoke",
    [
        pytest.param(lambda call: delegation_tool().ainvoke(call), id="streaming-tool-awaited"),
        pytest.param(
            lambda call: asyncio.to_thread(blocking_delegation_tool().invoke, call), id="blocking-tool-in-a-thread"
        ),
    ],
)
async def test_a_delegation_with_usage_is_a_command_carrying_the_calls_tool_message(invoke):
    command = await invoke(tool_call("delegate_to_writer", "Write it down."))

    assert isinstance(command, Command)
    [message] = command.update["messages"]
    assert isinstance(message, ToolMessage)
    assert (message.content, message.tool_call_id, message.name) == ("[writer] Written.", "call-1", "delegate_to_writer")
    assert command.update["result"] == "[writer] Written."
    assert command.update["usage_metadata"]["output_tokens"] > 0


@pytest.mark.parametrize(
    ("output", "response_format", "content", "artifact"),
    [
        pytest.param("text", "content", "text", None, id="text"),
        pytest.param({"rate": 1.1}, "content", '{"rate": 1.1}', None, id="record-as-json"),
        pytest.param(("chart ready", b"png"), "content_and_artifact", "chart ready", b"png", id="with-artifact"),
    ],
)
async def test_the_tool_base_answers_a_tool_call_as_langchain_tools_do(output, response_format, content, artifact):
    class Fixed(BaseTool):
        async def _arun(self, query: str) -> Any:
            return output

    tool = Fixed(name="fixed", response_format=response_format)

    message = await tool.ainvoke(tool_call("fixed", "q"))

    assert isinstance(message, ToolMessage)
    assert (message.content, message.artifact, message.tool_call_id) == (content, artifact, "call-1")


@pytest.mark.parametrize(
    ("update", "messages"),
    [
        pytest.param({"result": "42"}, ["42"], id="text-becomes-the-message"),
        pytest.param(
            {"result": "42", "messages": [ToolMessage("own", tool_call_id="call-1")]}, ["own"], id="own-message-kept"
        ),
    ],
)
async def test_a_command_result_of_the_tool_base_carries_one_message_for_the_call(update, messages):
    class Commanding(BaseTool):
        async def _arun(self, query: str) -> Command:
            return Command(update=update)

    command = await Commanding(name="commanding").ainvoke(tool_call("commanding", "q"))

    assert [m.content for m in command.update["messages"] if m.tool_call_id == "call-1"] == messages


async def test_a_tool_base_result_that_is_no_pair_fails_the_artifact_format():
    class Single(BaseTool):
        async def _arun(self, query: str) -> str:
            return "only content"

    with pytest.raises(ValueError, match="must return a pair of content and artifact, not str"):
        await Single(name="single", response_format="content_and_artifact").ainvoke(tool_call("single", "q"))


# LangChain's standard tool tests


def _runs_only_awaited(tool: LangchainBaseTool) -> bool:
    return isinstance(tool, BaseTool) or (isinstance(tool, StructuredTool) and tool.func is None)


class NestedAgentToolUnderTest:
    @property
    def tool_constructor(self) -> LangchainBaseTool:
        return nested_tool()

    @property
    def tool_invoke_params_example(self) -> dict[str, Any]:
        return {"query": "What now?"}


class DelegationToolUnderTest(NestedAgentToolUnderTest):
    @property
    def tool_constructor(self) -> LangchainBaseTool:
        return delegation_tool()


class A2AToolUnderTest(NestedAgentToolUnderTest):
    @property
    def tool_constructor(self) -> LangchainBaseTool:
        (tool,) = A2AToolManager().register_resources([agent_card("forecaster", "http://127.0.0.1:9/")])
        return tool

    @pytest.fixture
    def tool(self, remote_card: AgentCard) -> LangchainBaseTool:
        (tool,) = A2AToolManager().register_resources([remote_card])
        return tool


SYNCHRONOUS_STANDARD_TESTS = frozenset({"test_invoke_matches_output_schema", "test_invoke_no_tool_call"})


class StandardIntegrationTests(ToolsIntegrationTests):
    # Standard tests that ask for what the tool does differently by design, with the reason.
    differs_by_design: dict[str, str] = {}

    @pytest.fixture(autouse=True)
    def _skip_what_differs_by_design(self, request: pytest.FixtureRequest, tool: LangchainBaseTool) -> None:
        name = request.node.originalname
        if name in SYNCHRONOUS_STANDARD_TESTS and _runs_only_awaited(tool):
            pytest.skip(AWAITABLE_ONLY)
        if name in self.differs_by_design:
            pytest.skip(self.differs_by_design[name])


class TestNestedAgentToolUnit(NestedAgentToolUnderTest, ToolsUnitTests):
    pass


class TestNestedAgentToolIntegration(NestedAgentToolUnderTest, StandardIntegrationTests):
    pass


class TestDelegationToolUnit(DelegationToolUnderTest, ToolsUnitTests):
    pass


class TestDelegationToolIntegration(DelegationToolUnderTest, StandardIntegrationTests):
    differs_by_design = {
        "test_async_invoke_matches_output_schema": (
            "a sub-agent that reports usage makes the answer a Command (a state update) that carries the "
            "call's ToolMessage, as a graph's tool node takes it; the standard test asks for a bare message"
        )
    }


class TestA2AToolUnit(A2AToolUnderTest, ToolsUnitTests):
    pass


class TestA2AToolIntegration(A2AToolUnderTest, StandardIntegrationTests):
    pass
