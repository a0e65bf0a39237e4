"""Construction of the base agent: configuration normalisation, own maps and MCP server registration."""

import pytest

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.types import AgentConfig, BaseAgentConfig

STDIO = {"command": "python", "args": ["server.py"], "transport": "stdio"}
SSE = {"url": "http://127.0.0.1:8000/sse", "transport": "sse"}


def test_base_agent_itself_cannot_be_instantiated():
    with pytest.raises(TypeError):
        BaseAgent("a", "i")


def test_bare_agent_gets_fresh_maps_and_no_configuration(agent_class):
    first, second = agent_class("a", "i"), agent_class("b", "i", description="")
    assert first.config is None
    assert first.tools == [] and first.mcp_config == {} and first.tool_configs == {}
    assert first.mcp_config is not second.mcp_config
    assert first.tools is not second.tools
    assert second.description == "i"


AGENT_KINDS = {
    "graph": lambda name: LangGraphReactAgent(name=name, instruction="i"),
    "adk": lambda name: GoogleADKAgent(name=name, instruction="i", model="gemini-2.0-flash"),
}


@pytest.mark.parametrize("kind", AGENT_KINDS)
@pytest.mark.parametrize(("name", "shown"), [(123, "int"), (None, "NoneType"), (b"x", "bytes"), (1.5, "float"), (["a"], "list")])
def test_a_name_that_is_not_text_is_refused_at_construction_naming_it(kind, name, shown):
    with pytest.raises(TypeError, match=f"^name must be text, got {shown}$"):
        AGENT_KINDS[kind](name)


@pytest.mark.parametrize(
    ("name", "adk_name"),
    [("weather", "weather"), ("weather-bot", "weather_bot"), ("my agent", "my_agent"), ("1abc", "Agent_1abc"),
     ("Ünïcode", "Ünïcode"), ("", "Agent")],
)
def test_a_text_name_is_kept_and_an_adk_agent_s_follows_the_adk_rules(name, adk_name):
    assert AGENT_KINDS["graph"](name).name == name
    adk_agent = AGENT_KINDS["adk"](name)
    assert adk_agent.name == adk_agent.adk_native_agent.name == adk_name


def test_tools_and_tool_configs_are_kept_by_reference(agent_class):
    tools, tool_configs = ["t"], {"t": {"unit": "c"}}
    agent = agent_class("a", "i", tools=tools, tool_configs=tool_configs)
    assert agent.tools is tools
    assert agent.tool_configs is tool_configs
    assert type(agent.config) is AgentConfig
    assert agent.config.tools == ["t"]
    assert agent.config.default_hyperparameters is None


def test_empty_tool_list_is_not_the_agents_list(agent_class):
    tools = []
    agent = agent_class("a", "i", tools=tools)
    assert agent.config is None
    assert agent.tools == [] and agent.tools is not tools


@pytest.mark.parametrize(
    ("given", "tools", "expected"),
    [
        ({}, None, {}),
        ({"lm_hyperparameters": {"t": 1}}, None, {"default_hyperparameters": {"t": 1}}),
        (
            {"lm_hyperparameters": {"t": 1}, "default_hyperparameters": {"t": 2}},
            None,
            {"lm_hyperparameters": {"t": 1}, "default_hyperparameters": {"t": 2}},
        ),
        ({"tools": None}, ["t"], {}),
        ({"region": "eu"}, ["t"], {"region": "eu", "tools": ["t"]}),
    ],
)
def test_configuration_map_becomes_an_agent_config(agent_class, given, tools, expected):
    snapshot = dict(given)
    agent = agent_class("a", "i", config=given, tools=tools)
    assert type(agent.config) is AgentConfig
    assert agent.config.model_dump(exclude_none=True) == expected
    assert given == snapshot


def test_a_shared_record_is_never_written_and_each_agent_keeps_its_own_tools(agent_class):
    record = BaseAgentConfig()
    first = agent_class("a", "i", tools=["A"], config=record)
    second = agent_class("b", "i", tools=["B"], config=record)
    assert record.tools is None
    assert first.config.tools == ["A"] and second.config.tools == ["B"]
    assert type(first.config) is BaseAgentConfig
    assert second.tools == ["B"]


@pytest.mark.parametrize(
    "config",
    [AgentConfig(tools=["A", "B"]), {"tools": ["A", "B"]}],
    ids=["record", "map"],
)
def test_without_a_tools_argument_the_configurations_tools_are_the_agents(agent_class, config):
    agent = agent_class("a", "i", config=config)
    assert agent.tools == ["A", "B"]
    assert agent.config.tools == ["A", "B"]
    agent.tools.append("C")
    assert (config.tools if isinstance(config, AgentConfig) else config["tools"]) == ["A", "B"]


@pytest.mark.parametrize("config", ["openai", ["tools"]])
def test_other_configuration_kinds_are_refused(agent_class, config):
    with pytest.raises(TypeError, match=f"^Config must be BaseAgentConfig, dict, or None, got {type(config)}$"):
        agent_class("a", "i", config=config)


def test_lm_invoker_option_collides_with_the_resolved_invoker(agent_class):
    with pytest.raises(TypeError):
        agent_class("a", "i", lm_invoker=object())


# MCP servers


def test_servers_are_added_in_order_as_the_given_maps(agent_class, monkeypatch):
    monkeypatch.setattr(AgentInterface, "mcp_config", {})
    agent, other = agent_class("a", "i"), agent_class("b", "i")
    agent.add_mcp_server({"weather": STDIO, "search": SSE})
    assert list(agent.mcp_config) == ["weather", "search"]
    assert agent.mcp_config["weather"] is STDIO
    assert other.mcp_config == {}
    assert AgentInterface.mcp_config == {}


@pytest.mark.parametrize(
    ("servers", "error", "message"),
    [
        (None, ValueError, "MCP configuration must not be empty or None"),
        ({}, ValueError, "MCP configuration must not be empty or None"),
        ({"weather": "stdio"}, ValueError, "Configuration for server 'weather' must be a dictionary"),
        ({"weather": ["x"]}, ValueError, "Configuration for server 'weather' must be a dictionary"),
        ({"weather": {}}, ValueError, "Configuration for server 'weather' must not be empty"),
        ({"new": SSE, "bad": {}}, ValueError, "Configuration for server 'bad' must not be empty"),
        ({"existing": {}}, KeyError, "Server 'existing' already exists in MCP configuration"),
    ],
)
def test_invalid_servers_add_nothing(agent_class, servers, error, message):
    agent = agent_class("a", "i")
    agent.add_mcp_server({"existing": STDIO})
    with pytest.raises(error) as caught:
        agent.add_mcp_server(servers)
    assert message in str(caught.value)
    assert agent.mcp_config == {"existing": STDIO}
