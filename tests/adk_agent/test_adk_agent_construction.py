"""Construction of the ADK agent: attributes, names, tool conversion, the ADK agent tree, registrations."""

import inspect
import logging
from types import SimpleNamespace

import pytest
from a2a.types import AgentSkill
from google.adk.integrations.langchain import LangchainTool
from google.adk.tools import FunctionTool

from qorv_agents.agent.google_adk_agent import (
    MODEL_TEMPERATURE,
    A2ATool,
    GoogleADKAgent,
    create_a2a_tool,
)
from qorv_agents.exceptions import AgentBuildError
from tests.adk_agent.conftest import make_card

LOGGER = "qorv_agents.agent.google_adk_agent"
# Cards of remote agents that these tests never call.
UNREACHABLE = "http://127.0.0.1:9/"


def get_weather(city: str) -> str:
    """Weather of a city."""
    return f"sunny in {city}"


def test_constructed_agent_holds_its_definition_and_a_built_adk_agent(scripted_model):
    model = scripted_model()
    agent = GoogleADKAgent("assistant", "Help the user.", model, tool_configs={"t": {"k": 1}})

    assert (agent.instruction, agent.description, agent.model) == ("Help the user.", "Help the user.", model)
    assert agent.lm_invoker is None and agent.config is None
    assert agent.tools == [] and agent.agents == [] and agent.mcp_config == {}
    assert agent.tool_configs == {"t": {"k": 1}}
    root = agent.adk_native_agent
    assert (root.name, root.instruction, root.model, root.sub_agents) == ("assistant", "Help the user.", model, [])
    assert root.generate_content_config.temperature == MODEL_TEMPERATURE


@pytest.mark.parametrize(("given", "kept"), [(0, 1), (-5, 1), (1, 1), (3, 3), (10, 10), (50, 10)])
def test_max_iterations_is_clamped(scripted_model, given, kept):
    assert GoogleADKAgent("a", "i", scripted_model(), max_iterations=given).max_iterations == kept


@pytest.mark.parametrize(("given", "kept"), [(None, "Help the user."), ("", "Help the user."), ("Weather", "Weather")])
def test_description_falls_back_to_the_instruction(scripted_model, given, kept):
    assert GoogleADKAgent("a", "Help the user.", scripted_model(), description=given).description == kept


@pytest.mark.parametrize(
    ("given", "sanitised", "warns"),
    [("calc bot!", "calc_bot", False), ("1st agent", "Agent_1st_agent", True), ("plain_Name1", "plain_Name1", False)],
)
def test_agent_name_follows_the_google_rules(scripted_model, caplog, given, sanitised, warns):
    with caplog.at_level(logging.WARNING):
        agent = GoogleADKAgent(given, "i", scripted_model())

    assert agent.name == agent.adk_native_agent.name == sanitised
    assert any("Invalid agent name: " in message for message in caplog.messages) == warns


def test_tools_are_converted_in_order_and_renamed_in_place(scripted_model):
    spaced = FunctionTool(get_weather)
    spaced.name = "look   up weather"
    other = FunctionTool(get_weather)
    anonymous = lambda city: city  # noqa: E731
    given = [spaced, anonymous, other]

    agent = GoogleADKAgent("a", "i", scripted_model(), tools=given)

    first, middle, last = agent.tools
    assert first is spaced and last is other
    assert spaced.name == "look_up_weather"
    assert isinstance(middle, FunctionTool) and middle.name == anonymous.__name__ == "Tool_lambda"
    assert [tool.name for tool in agent.adk_native_agent.tools] == ["look_up_weather", "Tool_lambda", "get_weather"]
    assert agent._setup_tools() == agent.tools  # converting again gives the same objects

    given.append(FunctionTool(get_weather))  # the caller's list is not the agent's
    assert len(agent.tools) == 3


@pytest.mark.parametrize(("name", "kept"), [("w" * 70, "w" * 63), ("w" * 62 + "_" + "w" * 7, "w" * 62)])
def test_long_tool_names_are_cut(scripted_model, name, kept):
    tool = FunctionTool(get_weather)
    tool.name = name
    GoogleADKAgent("a", "i", scripted_model(), tools=[tool])
    assert tool.name == kept


@pytest.mark.parametrize("entry", [1, "get_weather", {"name": "get_weather"}])
def test_unsupported_tool_entries_fail_construction(scripted_model, entry):
    with pytest.raises(ValueError, match=f"^Unsupported tool type: {type(entry).__name__}$"):
        GoogleADKAgent("a", "i", scripted_model(), tools=[get_weather, entry])


def test_sub_agents_become_one_level_of_child_adk_agents(scripted_model, caplog):
    grandchild = GoogleADKAgent("grandchild", "g", scripted_model())
    helper = GoogleADKAgent("helper", "Help.", scripted_model(), tools=[get_weather], agents=[grandchild])
    plain = SimpleNamespace(name="plain helper", instruction="Plain.", model="plain-model")
    agents = [helper, plain]

    with caplog.at_level(logging.INFO, logger=LOGGER):
        parent = GoogleADKAgent("parent", "Route.", scripted_model(), agents=agents)

    assert parent.agents is agents
    first, second = parent.adk_native_agent.sub_agents
    assert (first.name, first.model, [tool.name for tool in first.tools]) == ("helper", helper.model, ["get_weather"])
    assert first.sub_agents == [] and first is not helper.adk_native_agent
    assert (second.name, second.instruction, second.model) == ("plain_helper", "Plain.", "plain-model")
    assert second.tools == []
    assert plain.name == "plain helper"
    assert first.generate_content_config.temperature == MODEL_TEMPERATURE
    assert f"Initializing Google ADK agent with 0 tools and 2 sub-agents using model {parent.model}" in caplog.messages


def test_a_failing_build_raises_and_keeps_the_previous_adk_agent(scripted_model):
    agent = GoogleADKAgent("a", "i", scripted_model())
    built = agent.adk_native_agent
    agent.agents.append(SimpleNamespace(name="helper", instruction=42, model="m"))  # not an instruction

    with pytest.raises(ValueError, match="^Failed to initialize ADK agent: ") as caught:
        agent._load_agent()
    assert isinstance(caught.value, AgentBuildError) and isinstance(caught.value.__cause__, Exception)
    assert agent.adk_native_agent is built


# Remote A2A agents


def test_a2a_tool_wraps_the_card_under_its_name_and_description():
    skill = AgentSkill(id="f", name="Forecast", description="Daily forecast", tags=["weather"], examples=["Rain?"])

    tool = create_a2a_tool(make_card("weather agent", UNREACHABLE, "Knows the weather", [skill]))

    assert isinstance(tool, LangchainTool)
    inner = tool._langchain_tool
    assert inner.name == tool.name == "weather agent"
    # ADK awaits the A2A tool's awaitable form on the run's loop.
    assert inspect.iscoroutinefunction(tool.func) and isinstance(tool.func.__self__, A2ATool)
    card = tool.func.__self__.agent_card
    assert tool.description == inner.description == GoogleADKAgent.format_agent_description(card)
    assert tool.description.startswith("Knows the weather\n\nSkills:\n• Forecast: Daily forecast (Tags: weather)")


def test_registering_cards_adds_sanitised_a2a_tools_and_rebuilds(scripted_model, caplog):
    agent = GoogleADKAgent("a", "i", scripted_model(), tools=[get_weather])
    before = agent.adk_native_agent

    with caplog.at_level(logging.INFO, logger=LOGGER):
        agent.register_a2a_agents([make_card("alpha agent", UNREACHABLE), make_card("beta", UNREACHABLE)])

    assert [tool.name for tool in agent.tools] == ["get_weather", "alpha_agent", "beta"]
    assert agent.tools[1]._langchain_tool.name == "alpha agent"
    assert agent.adk_native_agent is not before
    assert [tool.name for tool in agent.adk_native_agent.tools] == ["get_weather", "alpha_agent", "beta"]
    assert caplog.messages[-1] == "Registered 2 A2A Agents: \n1. alpha_agent\n2. beta"


def test_registering_no_cards_changes_nothing(scripted_model, caplog):
    agent = GoogleADKAgent("a", "i", scripted_model())
    before = agent.adk_native_agent

    with caplog.at_level(logging.INFO, logger=LOGGER):
        agent.register_a2a_agents([])

    assert agent.tools == [] and agent.adk_native_agent is before
    assert caplog.messages[-1] == "No A2A agents to register"


def test_a2a_tools_of_a_sub_agent_reach_the_parent_at_its_next_rebuild(scripted_model):
    helper = GoogleADKAgent("helper", "h", scripted_model())
    parent = GoogleADKAgent("parent", "p", scripted_model(), agents=[helper])

    helper.register_a2a_agents([make_card("remote", UNREACHABLE)])
    assert parent.adk_native_agent.sub_agents[0].tools == []

    parent._load_agent()
    assert [tool.name for tool in parent.adk_native_agent.sub_agents[0].tools] == ["remote"]


# MCP server settings


def test_add_mcp_server_stores_copies_and_fetches_nothing(scripted_model):
    agent = GoogleADKAgent("a", "i", scripted_model())
    settings = {"url": "http://127.0.0.1:9/mcp", "transport": "streamable-http"}

    agent.add_mcp_server({"weather": settings})
    settings["url"] = "changed"

    assert agent.mcp_config == {"weather": {"url": "http://127.0.0.1:9/mcp", "transport": "streamable-http"}}
    assert agent.tools == []


SERVER = {"transport": "streamable-http", "url": "http://127.0.0.1:9/mcp"}


@pytest.mark.parametrize(
    ("config", "error", "message"),
    [
        ({}, ValueError, "MCP configuration must not be empty or None"),
        ({"ok": SERVER, "bad": "text"}, ValueError, "Configuration for server 'bad' must be a dict"),
        ({"weather": SERVER}, KeyError, "Server 'weather' already exists in MCP configuration"),
        ({"ok": SERVER, "blank": {}}, ValueError, "Configuration for server 'blank' must not be empty"),
        ({"ok": SERVER, "no_url": {"transport": "sse"}}, ValueError, "^Invalid settings for MCP server 'no_url'"),
    ],
)
def test_add_mcp_server_rejects_bad_settings_and_adds_no_server(scripted_model, config, error, message):
    agent = GoogleADKAgent("a", "i", scripted_model())
    agent.mcp_config["weather"] = {"url": "existing"}

    with pytest.raises(error, match=message):
        agent.add_mcp_server(config)

    # The servers before the refused one are not kept either: every server is added or none.
    assert agent.mcp_config == {"weather": {"url": "existing"}}


@pytest.mark.parametrize(
    ("config", "wait_ms"),
    [
        (None, 240_000),  # the package's default attempt
        ({"lm_retry_config": {"max_retries": 0, "timeout": 0.25}}, 250),
        ({"lm_retry_config": {"max_retries": 2, "timeout": None}}, None),  # no limit, as asked
    ],
    ids=["default", "configured", "unbounded"],
)
def test_each_model_request_of_the_agent_and_its_sub_agents_waits_one_attempt(config, wait_ms):
    from qorv_agents.agent.types import AgentConfig

    settings = AgentConfig(**config) if config else None
    helper = GoogleADKAgent(name="helper", instruction="Help.", model="gemini-2.0-flash", config=settings)
    lead = GoogleADKAgent(name="lead", instruction="Lead.", model="gemini-2.0-flash", agents=[helper], config=settings)

    for adk_agent in (lead.adk_native_agent, lead.adk_native_agent.sub_agents[0]):
        options = adk_agent.generate_content_config.http_options
        assert (options.timeout if options else None) == wait_ms
