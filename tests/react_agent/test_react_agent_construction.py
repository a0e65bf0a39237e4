"""Building a ReAct agent, its graph's shape, and its graph input and output."""

import dataclasses

import pytest
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.tools import tool
from typing_extensions import TypedDict


@tool
def lookup(q: str) -> str:
    """Looks something up."""
    return q


@pytest.fixture
def react():
    from qorv_agents.agent import langgraph_react_agent

    return langgraph_react_agent


@pytest.fixture
def count_builds(monkeypatch, react):
    """Count the graph definitions the agent class makes."""
    builds: list[int] = []
    define = react.LangGraphReactAgent.define_graph

    def counting(self, graph_builder):
        builds.append(1)
        return define(self, graph_builder)

    monkeypatch.setattr(react.LangGraphReactAgent, "define_graph", counting)
    return builds


def test_defaults(react, chat_model):
    agent = react.LangGraphReactAgent("helper", model=chat_model())

    assert agent.instruction == react.DEFAULT_INSTRUCTION
    assert agent.thread_id_key == "thread_id"
    assert agent.state_schema is react.ReactAgentState
    # The tool node is there without tools too: it answers a call the model makes anyway.
    assert set(agent._compiled_graph.nodes) == {"__start__", "agent", "tools"}


def test_state_schema_keyword_is_taken_once(react, chat_model):
    class Custom(TypedDict):
        messages: list

    assert react.LangGraphReactAgent("a", model=chat_model(), state_schema=Custom).state_schema is Custom
    assert react.LangGraphReactAgent("a", model=chat_model(), state_schema=None).state_schema is None


@pytest.mark.parametrize(("agents", "builds"), [(None, 1), ([], 1), ("two as a tuple", 2)])
def test_sub_agents_become_delegation_tools_after_the_first_build(react, chat_model, count_builds, agents, builds):
    if agents == "two as a tuple":
        agents = tuple(react.LangGraphReactAgent(name, model=chat_model()) for name in ("alpha", "beta"))

    coordinator = react.LangGraphReactAgent("boss", model=chat_model(), tools=[lookup], agents=agents)

    assert len(count_builds) - (2 if agents else 0) == builds
    expected = ["lookup", "delegate_to_alpha", "delegate_to_beta"] if agents else ["lookup"]
    assert [t.name for t in coordinator.resolved_tools] == expected
    assert set(coordinator._compiled_graph.nodes) == {"__start__", "agent", "tools"}


@pytest.mark.parametrize("alias", ["LangGraphAgent", "LangChainAgent"])
def test_aliases_are_react_agents_with_their_own_names(react, chat_model, alias):
    agent = getattr(react, alias)("helper", model=chat_model())

    assert isinstance(agent, react.LangGraphReactAgent)
    assert type(agent).__name__ == alias


def test_tool_call_result_needs_all_fields(react):
    with pytest.raises(TypeError):
        react.ToolCallResult([], [], {}, [])
    fields = ([], [], {"a": 1}, [], None)
    assert react.ToolCallResult(*fields) == react.ToolCallResult(*fields)
    assert [f.name for f in dataclasses.fields(react.ToolCallResult)] == [
        "messages",
        "artifacts",
        "metadata_delta",
        "references",
        "step_usage",
    ]


async def test_agent_without_a_usable_model_fails_its_first_turn(react):
    agent = react.LangGraphReactAgent("helper")

    with pytest.raises(RuntimeError, match="Agent 'helper': No valid LMInvoker or LangChain model configured"):
        await agent.arun("hi")


# Graph input and output


@pytest.mark.parametrize(
    ("input_data", "query"),
    [("hello", "hello"), ({"query": "hello", "other": 1}, "hello")],
)
def test_graph_input_from_query(react, chat_model, input_data, query):
    agent = react.LangGraphReactAgent("helper", model=chat_model())

    graph_input = agent._prepare_graph_input(input_data)

    assert list(graph_input) == ["messages", "event_emitter", "artifacts", "metadata"]
    [message] = graph_input["messages"]
    assert isinstance(message, HumanMessage) and message.content == query
    assert graph_input["event_emitter"] is None
    assert graph_input["artifacts"] == [] and graph_input["metadata"] == {}


@pytest.mark.parametrize("input_data", [{"text": "hi"}, ["hi"], None])
def test_graph_input_refuses_other_inputs(react, chat_model, input_data):
    agent = react.LangGraphReactAgent("helper", model=chat_model())

    with pytest.raises(TypeError, match="Unsupported input type for LangGraphReactAgent: <class '"):
        agent._prepare_graph_input(input_data)


def test_graph_input_keeps_earlier_messages_and_the_request_metadata(react, chat_model):
    agent = react.LangGraphReactAgent("helper", model=chat_model())
    earlier = [HumanMessage("before"), AIMessage("answer")]
    metadata = {"tool_configs": {}}
    emitter = object()

    graph_input = agent._prepare_graph_input("now", messages=earlier, metadata=metadata, event_emitter=emitter)

    assert graph_input["messages"][:2] == earlier and graph_input["messages"][2].content == "now"
    assert len(earlier) == 2
    assert graph_input["metadata"] is metadata
    assert graph_input["event_emitter"] is None
    assert agent._create_graph_config(event_emitter=emitter)["configurable"]["__event_emitter"] is emitter
    assert agent._prepare_graph_input("now", metadata=None)["metadata"] is None


async def test_run_returns_the_answer_and_the_final_state(react, chat_model):
    model = chat_model(AIMessage(content="Hi!", response_metadata={"finish_reason": "stop"}))
    agent = react.LangGraphReactAgent("helper", model=model)

    result = await agent.arun("hello")

    assert result["output"] == "Hi!"
    assert [m.content for m in result["full_final_state"]["messages"]] == ["hello", "Hi!"]


def test_agent_package_exports_the_react_agents(react):
    import qorv_agents.agent as package

    assert (package.LangGraphReactAgent, package.LangGraphAgent, package.LangChainAgent) == (
        react.LangGraphReactAgent,
        react.LangGraphAgent,
        react.LangChainAgent,
    )
    names = [n for n in package.__all__ if n in ("LangGraphReactAgent", "LangGraphAgent", "LangChainAgent")]
    assert names == ["LangGraphReactAgent", "LangGraphAgent", "LangChainAgent"]
