"""Construction, tool resolution and configuration, graph compilation and rebuild of a graph agent."""

import logging
from typing import Any, ClassVar

import pytest
from a2a.types import AgentCapabilities, AgentCard
from langchain_core.tools import BaseTool
from langgraph.graph import StateGraph
from pydantic import BaseModel

from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent

SECRET = "sk-live-5e3f"


class SearchSettings(BaseModel):
    api_key: str
    limit: int = 5


class SearchTool(BaseTool):
    name: str = "search"
    description: str = "Search the web."
    tool_config_schema: ClassVar[type[BaseModel] | None] = SearchSettings

    def _run(self, query: str) -> str:
        return query


class PlainTool(SearchTool):
    name: str = "plain"
    tool_config_schema: ClassVar[type[BaseModel] | None] = None


def card(name: str) -> AgentCard:
    return AgentCard(
        name=name,
        description=f"The {name} agent",
        url="http://127.0.0.1:9/",
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


def names(tools) -> list[str]:
    return [bound.name for bound in tools]


# Construction


@pytest.mark.parametrize("tools", [None, [], ()])
def test_construction_without_tools(gd, tools):
    agent = gd.ScriptedGraphAgent(tools=tools)

    assert agent.tools == agent.regular_tools == agent.resolved_tools == agent.mcp_tools == []
    assert len({id(agent.tools), id(agent.regular_tools), id(agent.resolved_tools)}) == 3
    assert agent._compiled_graph is not None
    assert agent.thread_id_key == "thread_id"
    assert agent.description == "Answer."


def test_tools_are_copied_as_a_list_of_the_callers_objects(gd):
    first, second = gd.make_tool("web search"), gd.make_tool("calc")
    given = (first, second)

    agent = gd.ScriptedGraphAgent(tools=given)

    assert agent.tools == [first, second] and agent.tools is not given
    assert agent.resolved_tools == agent.regular_tools and agent.resolved_tools is not agent.regular_tools
    assert agent.regular_tools[0] is first
    assert first.name == "web_search"  # renamed in place: the caller's object shows the provider form
    assert given == (first, second)


def test_default_state_is_a_fresh_message_state_per_build(gd):
    schemas: list[Any] = []

    class Recording(gd.ScriptedGraphAgent):
        def define_graph(self, graph_builder: StateGraph):
            schemas.append(graph_builder.state_schema)
            return super().define_graph(graph_builder)

    agent = Recording(state_schema=None)
    agent.register_a2a_agents([card("remote")])

    assert agent.state_schema is None
    assert len(schemas) == 2 and schemas[0] is not schemas[1]
    assert list(schemas[0].__annotations__) == ["messages"]


def test_abstract_base_and_incomplete_subclasses_cannot_be_built(gd):
    class NoOutput(BaseLangGraphAgent):
        def define_graph(self, graph_builder):
            return graph_builder.compile()

        def _prepare_graph_input(self, input_data, **kwargs):
            return {}

    with pytest.raises(TypeError, match="abstract"):
        BaseLangGraphAgent("a", "b")
    with pytest.raises(TypeError, match="_format_graph_output"):
        NoOutput("a", "b")


@pytest.mark.parametrize(
    ("hook", "arguments"),
    [("define_graph", (None,)), ("_prepare_graph_input", ("q",)), ("_format_graph_output", ({},))],
)
def test_base_hook_bodies_name_the_agent(gd, hook, arguments):
    agent = gd.ScriptedGraphAgent(name="alpha")

    with pytest.raises(NotImplementedError, match=f"^Agent 'alpha': Subclasses must implement {hook} method$"):
        getattr(BaseLangGraphAgent, hook)(agent, *arguments)


def test_construction_extras_reach_the_base_and_mcp_config_is_ignored(gd):
    agent = gd.ScriptedGraphAgent(
        thread_id_key="conversation", config={"lm_name": "x"}, mcp_config={"s": {"url": "u"}}
    )

    assert agent.thread_id_key == "conversation"
    assert agent.config.lm_name == "x"
    assert agent.mcp_config == {}


def test_define_graph_failure_names_the_agent(gd, agent_logs):
    class Broken(gd.ScriptedGraphAgent):
        fail = False

        def define_graph(self, graph_builder):
            if self.fail:
                raise ValueError("no nodes")
            return super().define_graph(graph_builder)

    with pytest.raises(RuntimeError, match="^Failed to build LangGraph for agent 'b': no nodes$") as raised:
        Broken.fail = True
        Broken(name="b")
    assert isinstance(raised.value.__cause__, ValueError)

    Broken.fail = False
    agent = Broken(name="b")
    old_graph = agent._compiled_graph
    agent.fail = True
    agent_logs.clear()
    with pytest.raises(RuntimeError) as raised:
        agent.register_a2a_agents([card("remote")])

    assert str(raised.value) == (
        "Failed to rebuild graph for agent 'b': Failed to build LangGraph for agent 'b': no nodes"
    )
    assert gd.lines(agent_logs, logging.ERROR) == [
        "Agent 'b': Failed to build LangGraph: no nodes",
        "Agent 'b': Failed to rebuild graph: Failed to build LangGraph for agent 'b': no nodes",
    ]
    # The refused registration left nothing behind: no remote tool that the graph never bound.
    assert agent._compiled_graph is old_graph
    assert names(agent.resolved_tools) == []
    assert agent.a2a_tool_manager.get_tools() == []


# Tool resolution and agent-level settings


def test_entries_that_are_not_tools_are_skipped_with_a_warning(gd, agent_logs):
    first, last = gd.make_tool("first"), gd.make_tool("last")

    agent = gd.ScriptedGraphAgent(name="r", tools=[first, print, "text", last])

    assert agent.regular_tools == [first, last]
    warnings = gd.lines(agent_logs, logging.WARNING)
    assert warnings == [
        f"Agent 'r': Tool {print} is not a LangChain BaseTool, skipping",
        "Agent 'r': Tool text is not a LangChain BaseTool, skipping",
    ]
    assert "Agent 'r': Resolved 2 regular tools for LangGraph" in gd.lines(agent_logs, logging.DEBUG)


@pytest.mark.parametrize(
    ("tool_configs", "default", "warning"),
    [
        ({"search": {"api_key": SECRET, "limit": 1}}, SearchSettings(api_key=SECRET, limit=1), None),
        ({"search": SearchSettings(api_key=SECRET)}, SearchSettings(api_key=SECRET), None),
        ({}, None, None),
        ({"search": None}, None, None),
        ({"search": {"limit": SECRET}},
         None,
         "Agent 'a': Failed to configure tool 'search': 2 validation error(s) for SearchSettings: "
         "api_key (missing), limit (int_parsing)"),
        ({"search": [SECRET]},
         None,
         "Agent 'a': Failed to configure tool 'search': "
         "Config must be an instance of SearchSettings or dict, got list"),
    ],
    ids=["record", "model", "no-entry", "none-entry", "invalid-settings", "wrong-kind"],
)
def test_agent_level_settings_of_a_configurable_tool(gd, agent_logs, tool_configs, default, warning):
    search = SearchTool()

    gd.ScriptedGraphAgent(name="a", tools=[search], tool_configs=tool_configs)

    assert search.get_default_config() == default
    assert search.has_tool_config() is (default is not None)
    assert gd.lines(agent_logs, logging.WARNING) == ([warning] if warning else [])
    assert all(SECRET not in line for line in gd.lines(agent_logs))


def test_configured_tool_logs_setting_names_only(gd, agent_logs):
    search = SearchTool()

    gd.ScriptedGraphAgent(name="a", tools=[search], tool_configs={"search": {"api_key": SECRET, "limit": 1}})

    tool_lines = [line for line in gd.lines(agent_logs, logging.DEBUG) if "'search'" in line]
    assert tool_lines == [
        "Agent 'a': Auto-injected config capabilities into tool 'search'",
        "Agent 'a': Configured tool 'search' with agent defaults: ['api_key', 'limit']",
    ]


def test_tool_without_a_settings_model_is_left_alone(gd):
    plain = PlainTool()

    gd.ScriptedGraphAgent(tools=[plain], tool_configs={"plain": {"api_key": "k"}})

    assert not hasattr(plain, "set_tool_config")


def test_a_configured_tool_keeps_its_first_default(gd):
    search = SearchTool()
    first = gd.ScriptedGraphAgent(tools=[search], tool_configs={"search": {"api_key": "first"}})
    gd.ScriptedGraphAgent(tools=[search], tool_configs={"search": {"api_key": "second"}})
    first.tool_configs["search"] = {"api_key": "third"}
    first.update_regular_tools([search])

    assert search.get_default_config() == SearchSettings(api_key="first")


def test_settings_are_looked_up_under_the_name_the_tool_came_with(gd):
    blank, underscore = SearchTool(name="web search"), SearchTool(name="web lookup")

    gd.ScriptedGraphAgent(
        tools=[blank, underscore],
        tool_configs={"web search": {"api_key": "one"}, "web_lookup": {"api_key": "two"}},
    )

    assert blank.get_default_config() == SearchSettings(api_key="one")
    assert underscore.get_default_config() is None
    assert (blank.name, underscore.name) == ("web_search", "web_lookup")


# Registration and rebuild


def test_registrations_rebuild_in_a_fixed_tool_order(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="c", tools=[gd.make_tool("local")])
    helper = gd.ScriptedGraphAgent(name="helper")

    agent.register_delegation_agents([helper])
    agent.register_a2a_agents([card("weather"), card("stocks")])
    agent.mcp_tools.append(gd.make_tool("mcp tool"))
    agent.register_a2a_agents([card("news")])

    assert names(agent.resolved_tools) == ["local", "news", "delegate_to_helper", "mcp_tool"]
    assert agent.builds == [
        ["local"],
        ["local", "delegate_to_helper"],
        ["local", "weather", "stocks", "delegate_to_helper"],
        ["local", "news", "delegate_to_helper", "mcp_tool"],
    ]
    assert "Agent 'c': Registered 1 delegation agents as streaming tools" in gd.lines(agent_logs, logging.INFO)
    assert "Agent 'c': Registered 2 A2A agents as tools" in gd.lines(agent_logs, logging.INFO)


@pytest.mark.parametrize(
    ("operation", "message"),
    [("register_a2a_agents", "Agent 'e': No A2A agents to register"),
     ("register_delegation_agents", "Agent 'e': No delegation agents to register")],
)
@pytest.mark.parametrize("empty", [[], None])
def test_empty_registration_changes_nothing(gd, agent_logs, operation, message, empty):
    agent = gd.ScriptedGraphAgent(name="e")
    agent.register_a2a_agents([card("kept")])
    graph = agent._compiled_graph

    getattr(agent, operation)(empty)

    assert agent._compiled_graph is graph
    assert names(agent.resolved_tools) == ["kept"]
    assert gd.lines(agent_logs, logging.INFO)[-1] == message


def test_tool_list_rebuild_logs_every_manager_but_an_empty_mcp_list(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="l")

    agent._rebuild_resolved_tools()

    assert gd.lines(agent_logs)[-3:] == [
        "Agent 'l': Added 0 A2A tools",
        "Agent 'l': Added 0 delegation tools",
        "Agent 'l': Rebuilt resolved tools: 0 total tools",
    ]


@pytest.mark.parametrize(("rebuild_graph", "rebuilt"), [(None, True), (True, True), (False, False), (0, False)])
def test_update_regular_tools(gd, agent_logs, rebuild_graph, rebuilt):
    agent = gd.ScriptedGraphAgent(name="u", tools=[gd.make_tool("old")])
    agent.register_a2a_agents([card("remote")])
    graph = agent._compiled_graph
    agent_logs.clear()

    kwargs = {} if rebuild_graph is None else {"rebuild_graph": rebuild_graph}
    agent.update_regular_tools([gd.make_tool("new tool"), "junk"], **kwargs)

    assert (agent._compiled_graph is not graph) is rebuilt
    assert names(agent.resolved_tools) == ["new_tool" if rebuilt else "new tool", "remote"]
    assert "Agent 'u': Updating regular tools from 1 to 2" in gd.lines(agent_logs, logging.INFO)
    assert "Agent 'u': Regular tools changed from 1 to 1" in gd.lines(agent_logs, logging.DEBUG)
    assert ("Agent 'u': Rebuilding graph with updated tools" in gd.lines(agent_logs, logging.INFO)) is rebuilt


def test_failed_rebuild_after_tool_update_raises_the_build_error(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="f")

    def broken(graph_builder):
        raise KeyError("edge")

    agent.define_graph = broken
    with pytest.raises(RuntimeError, match="^Failed to build LangGraph for agent 'f': 'edge'$"):
        agent.update_regular_tools([])
    assert gd.lines(agent_logs, logging.ERROR)[-1] == "Agent 'f': Failed to rebuild graph after tool update: " + (
        "Failed to build LangGraph for agent 'f': 'edge'"
    )
