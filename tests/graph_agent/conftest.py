"""Doubles for the graph agent tests: two small concrete graph agents, a fake chat model, a stand-in MCP client.

`ScriptedGraphAgent` plays a fixed list of state updates, one per graph step: what a model turn or
a tool turn would add to the state. `ChatGraphAgent` is a minimal model-and-tools loop over a
LangChain chat model, or over the agent's model invoker when it has one.
"""

import inspect
import json
import logging
import re
from collections.abc import AsyncIterator, Sequence
from types import SimpleNamespace
from typing import Any

import pytest
from langchain_core.language_models.fake_chat_models import FakeMessagesListChatModel, GenericFakeChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGenerationChunk
from langchain_core.tools import BaseTool, tool
from langgraph.graph import END, StateGraph
from langgraph.graph.message import add_messages
from qorv_inference.schema import PromptRole
from typing_extensions import Annotated, TypedDict

from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent

LOGGER_NAME = "qorv_agents.agent.base_langgraph_agent"


class ScriptState(TypedDict, total=False):
    messages: Annotated[list[BaseMessage], add_messages]
    step: int
    event_emitter: Any
    artifacts: list[dict[str, Any]] | None
    references: list[Any]
    metadata: dict[str, Any] | None
    total_usage: dict[str, Any] | None


class ScriptedGraphAgent(BaseLangGraphAgent):
    """One node, run once per scripted turn; a turn is a state update or a callable (state) -> update."""

    def __init__(self, name: str = "scripted", instruction: str = "Answer.", *, script: Sequence[Any] = (), **kwargs):
        self.script = list(script)
        self.builds: list[list[str]] = []
        self.graph_inputs: list[tuple[Any, dict[str, Any]]] = []
        kwargs.setdefault("state_schema", ScriptState)
        super().__init__(name, instruction, **kwargs)

    def define_graph(self, graph_builder: StateGraph):
        self.builds.append([bound.name for bound in self.resolved_tools])

        async def play(state: dict[str, Any]) -> dict[str, Any]:
            position = state.get("step", 0)
            turn = self.script[position]
            update = turn(state) if callable(turn) else dict(turn)
            if inspect.isawaitable(update):
                update = await update
            return {**update, "step": position + 1}

        def next_step(state: dict[str, Any]) -> str:
            return "play" if state.get("step", 0) < len(self.script) else END

        graph_builder.add_node("play", play)
        graph_builder.set_entry_point("play")
        graph_builder.add_conditional_edges("play", next_step)
        return graph_builder.compile(checkpointer=self.checkpointer)

    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        if not isinstance(input_data, str):
            raise TypeError(f"Unsupported input type: {type(input_data)}")
        self.graph_inputs.append((input_data, kwargs))
        return {
            "messages": [*kwargs.get("messages", []), HumanMessage(content=input_data)],
            "step": 0,
            "event_emitter": kwargs.get("event_emitter"),
            "artifacts": [],
            "metadata": self._extract_metadata_from_kwargs(**kwargs),
        }

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        return self._extract_output_from_final_state(final_state_result)


class ChatGraphAgent(BaseLangGraphAgent):
    """A model node and a tool node: the model invoker when the agent has one, else the chat model."""

    def define_graph(self, graph_builder: StateGraph):
        async def call_model(state: dict[str, Any], config) -> dict[str, Any]:
            if self.lm_invoker:
                output = await self.lm_invoker.invoke(
                    prompt=[(PromptRole.USER, [state["messages"][-1].content])],
                    event_emitter=state.get("event_emitter"),
                )
                text = getattr(output, "response", output)
                return {"messages": [AIMessage(content=text, response_metadata={"finish_reason": "stop"})]}
            bound_model = self.model.bind_tools(self.resolved_tools)
            return {"messages": [await bound_model.ainvoke(state["messages"], config)]}

        async def call_tools(state: dict[str, Any], config) -> dict[str, Any]:
            tools_by_name = {bound.name: bound for bound in self.resolved_tools}
            messages = []
            for call in state["messages"][-1].tool_calls:
                output = await tools_by_name[call["name"]].ainvoke(call["args"], config)
                record = {"name": call["name"], "args": call["args"], "output": output, "time": 0.5}
                messages.append(ToolMessage(content=str(output), tool_call_id=call["id"], tool_calls=record))
            return {"messages": messages}

        def route(state: dict[str, Any]) -> str:
            return "tools" if state["messages"][-1].tool_calls else END

        graph_builder.add_node("model", call_model)
        graph_builder.add_node("tools", call_tools)
        graph_builder.set_entry_point("model")
        graph_builder.add_conditional_edges("model", route)
        graph_builder.add_edge("tools", "model")
        return graph_builder.compile(checkpointer=self.checkpointer)

    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        return {"messages": [HumanMessage(content=input_data)], "event_emitter": kwargs.get("event_emitter")}

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        return self._extract_output_from_final_state(final_state_result)


class ChatGraphState(TypedDict, total=False):
    messages: Annotated[list[BaseMessage], add_messages]
    event_emitter: Any


class ToolBindingMessagesModel(FakeMessagesListChatModel):
    """Answers with its scripted messages in turn; binding tools changes nothing."""

    def bind_tools(self, tools: Sequence[Any], **kwargs: Any):
        return self


class ToolBindingStreamingModel(GenericFakeChatModel):
    """Streams each scripted message word by word, then its tool calls; binding tools changes nothing."""

    def bind_tools(self, tools: Sequence[Any], **kwargs: Any):
        return self

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        message = next(self.messages)
        for word in re.split(r"(\s)", message.content) if message.content else []:
            yield ChatGenerationChunk(message=AIMessageChunk(content=word))
        if message.tool_calls:
            call_chunks = [
                {"name": call["name"], "args": json.dumps(call["args"]), "id": call["id"], "index": position}
                for position, call in enumerate(message.tool_calls)
            ]
            yield ChatGenerationChunk(message=AIMessageChunk(content="", tool_call_chunks=call_chunks))


@tool
def get_weather(city: str) -> str:
    """Weather of a city."""
    return f"Sunny in {city}"


def make_tool(name: str) -> BaseTool:
    """A fresh tool object per call, so renaming in one test never reaches another."""

    @tool
    def echo(text: str = "") -> str:
        """Echo the text."""
        return text

    echo.name = name
    return echo


class StandInMCPClient:
    """Answers `get_tools` with fresh tool objects of the given names, or raises the given error."""

    def __init__(self, tool_names: Sequence[str] = (), error: Exception | None = None):
        self.tool_names = list(tool_names)
        self.error = error
        self.calls = 0

    async def get_tools(self) -> list[BaseTool]:
        self.calls += 1
        if self.error is not None:
            raise self.error
        return [make_tool(name) for name in self.tool_names]


def build_chat_agent(model: Any = None, **kwargs: Any) -> ChatGraphAgent:
    kwargs.setdefault("state_schema", ChatGraphState)
    return ChatGraphAgent("chat", "Answer.", model=model, **kwargs)


def lines(caplog: pytest.LogCaptureFixture, level: int | None = None) -> list[str]:
    """The messages the graph agent module logged, at one level or all."""
    return [
        record.getMessage()
        for record in caplog.records
        if record.name == LOGGER_NAME and (level is None or record.levelno == level)
    ]


@pytest.fixture
def gd() -> SimpleNamespace:
    """The doubles of this directory, by name (test modules cannot import a conftest)."""
    return SimpleNamespace(
        ScriptedGraphAgent=ScriptedGraphAgent,
        ChatGraphAgent=ChatGraphAgent,
        chat_agent=build_chat_agent,
        MessagesModel=ToolBindingMessagesModel,
        StreamingModel=ToolBindingStreamingModel,
        StandInMCPClient=StandInMCPClient,
        make_tool=make_tool,
        get_weather=get_weather,
        lines=lines,
    )


@pytest.fixture
def agent_logs(caplog) -> pytest.LogCaptureFixture:
    """Every line the graph agent module logs, from DEBUG up."""
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog

