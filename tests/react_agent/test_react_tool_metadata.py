"""Per-tool metadata: agent defaults and request metadata merged into each tool call's configuration."""

import logging

import pytest
from langchain_core.tools import StructuredTool
from pydantic import BaseModel, SecretStr

from qorv_agents.tools.tool_config_injector import TOOL_CALL_SETTINGS_KEY, inject_config_methods_into_tool

AGENT_LOGGER = "qorv_agents.agent.langgraph_react_agent"

AGENT_SETTINGS = {
    "api_timeout": 30,
    "search_tool": {"max_results": 10},
    "tool_configs": {"search_tool": {"max_results": 20}},
}


@pytest.fixture
def make_agent(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    def make(tool_configs=None, tools=None):
        return LangGraphReactAgent(name="helper", model=chat_model(), tool_configs=tool_configs, tools=tools)

    return make


@pytest.mark.parametrize(
    ("tool_configs", "request_metadata", "tool_name", "expected"),
    [
        (AGENT_SETTINGS, None, "search_tool", {"api_timeout": 30, "max_results": 20}),
        (AGENT_SETTINGS, None, "other", {"api_timeout": 30}),
        (
            AGENT_SETTINGS,
            {"user_id": "u1", "api_timeout": 5, "tool_configs": {"search_tool": {"max_results": 3}}},
            "search_tool",
            {"api_timeout": 5, "max_results": 3, "user_id": "u1"},
        ),
        (
            AGENT_SETTINGS,
            {"user_id": "u1", "api_timeout": 5, "tool_configs": {"search_tool": {"max_results": 3}}},
            "other",
            {"api_timeout": 5, "user_id": "u1"},
        ),
        # Nested records are replaced whole, never merged key by key.
        (
            {"tool_configs": {"search_tool": {"headers": {"a": 1, "b": 2}}}},
            {"tool_configs": {"search_tool": {"headers": {"b": 3}}}},
            "search_tool",
            {"headers": {"b": 3}},
        ),
        # A record in the request applies to every tool; in the agent settings it is one tool's entry.
        ({"context": {"x": 1}}, None, "other", {}),
        (None, {"context": {"x": 1}}, "other", {"context": {"x": 1}}),
        # Per-tool maps are matched after sanitising, except the agent's direct entries.
        (None, {"tool_configs": {"search tool": {"n": 1}}}, "search_tool", {"n": 1}),
        ({"search tool": {"n": 1}}, None, "search_tool", {}),
        ({"tool_configs": {"search tool": {"n": 1}}}, None, "search_tool", {"n": 1}),
        (None, {"tool_configs": {"search tool": {"n": 1}, "search_tool": {"n": 2}}}, "search_tool", {"n": 2}),
        # Layers of the wrong shape are skipped.
        (AGENT_SETTINGS, {}, "other", {"api_timeout": 30}),
        (AGENT_SETTINGS, "text", "other", {"api_timeout": 30}),
        (AGENT_SETTINGS, ["a"], "other", {"api_timeout": 30}),
        (None, {"tool_configs": "not a record", "user_id": "u1"}, "search_tool", {"user_id": "u1"}),
        (None, {"tool_configs": {"search_tool": "not a record"}}, "search_tool", {}),
        ({"api_key": None}, {"tool_configs": {"x": {"api_key": "k"}}}, "x", {"api_key": "k"}),
        ({"api_key": None}, None, "x", {"api_key": None}),
    ],
)
def test_resolution_layers(make_agent, tool_configs, request_metadata, tool_name, expected):
    agent = make_agent(tool_configs)

    assert agent._resolve_tool_metadata(tool_name, request_metadata) == expected


def test_tool_config_copies_the_node_config_and_adds_metadata(make_agent):
    agent = make_agent({"api_timeout": 30})
    node_metadata = {"langgraph_node": "tools"}
    node_config = {"tags": ["t"], "metadata": node_metadata}

    config = agent._create_tool_config(node_config, {"metadata": {"user_id": "u1"}}, tool_name="search_tool")

    assert config == {
        "tags": ["t"],
        "metadata": {"langgraph_node": "tools", "api_timeout": 30, "user_id": "u1"},
        "configurable": {TOOL_CALL_SETTINGS_KEY: {"api_timeout": 30, "user_id": "u1"}},
    }
    # The node's configuration is shared by every call of the turn: it stays as it was.
    assert node_config == {"tags": ["t"], "metadata": {"langgraph_node": "tools"}}


@pytest.mark.parametrize(
    ("base_config", "state", "tool_name", "expected"),
    [
        ({"tags": ["t"]}, {}, "x", {"tags": ["t"]}),
        (None, {"metadata": {"a": 1}}, "x", {"metadata": {"a": 1}, "configurable": {TOOL_CALL_SETTINGS_KEY: {"a": 1}}}),
        ({}, {"metadata": None}, "x", {}),
        # Without a tool name the tool gets the raw request metadata, per-tool section included.
        (
            None,
            {"metadata": {"tool_configs": {"x": {"n": 1}}}},
            None,
            {
                "metadata": {"tool_configs": {"x": {"n": 1}}},
                "configurable": {TOOL_CALL_SETTINGS_KEY: {"tool_configs": {"x": {"n": 1}}}},
            },
        ),
        (None, {"metadata": "text"}, "", {}),
        # What a calling run resolved for its own tool call is not this call's.
        (
            {"configurable": {"thread_id": "t", TOOL_CALL_SETTINGS_KEY: {"api_key": "k"}}},
            {},
            "x",
            {"configurable": {"thread_id": "t"}},
        ),
    ],
)
def test_tool_config_edges(make_agent, base_config, state, tool_name, expected):
    assert make_agent()._create_tool_config(base_config, state, tool_name=tool_name) == expected


class SearchSettings(BaseModel):
    user_id: str
    pin: SecretStr | None = None
    api_key: str | None = None
    headers: dict[str, str] | None = None
    hosts: list[dict[str, str]] | None = None


class RegionSettings(BaseModel):
    region: str


PIN = SecretStr("p-1")
# Settings that may hold a secret: named as a credential, of a secret's type, holding a credential's name inside.
SECRET_SETTINGS = {"api_key": "k-1", "pin": PIN, "headers": {"X-Api-Key": "k-2"}, "hosts": [{"token": "t-1"}]}
# The request's own keys, no tool's settings, which the run's state holds as they are.
REQUEST_OWN = {"session_token": "st-1", "user_id": "u1"}


@pytest.mark.parametrize(
    ("settings_model", "request_metadata", "shown"),
    [
        (SearchSettings, {"user_id": "u1", **SECRET_SETTINGS}, {"user_id": "u1"}),
        (RegionSettings, {**REQUEST_OWN, "region": "eu"}, {**REQUEST_OWN, "region": "eu"}),
    ],
    ids=["its settings that may hold a secret", "the request's own keys"],
)
def test_a_tool_with_a_settings_model_gets_them_all_and_its_callbacks_are_shown_none_that_may_be_secret(
    make_agent, settings_model, request_metadata, shown
):
    search_tool = StructuredTool.from_function(lambda query: query, name="search_tool", description="Searches.")
    inject_config_methods_into_tool(search_tool, settings_model)
    state = {"metadata": request_metadata}

    node_config = {"metadata": {"langgraph_node": "tools"}}

    config = make_agent()._create_tool_config(node_config, state, "search_tool", search_tool)

    assert config["metadata"] == {"langgraph_node": "tools", **shown}
    assert config["configurable"] == {TOOL_CALL_SETTINGS_KEY: request_metadata}
    settings = search_tool.get_tool_config(config)  # type: ignore[attr-defined]
    assert settings == settings_model.model_validate(request_metadata)


@pytest.mark.parametrize(
    ("request_metadata", "shown"),
    [
        # The request's top-level key is the searching tool's secret setting: not the other tool's to be shown.
        ({"api_key": "k-flat", "user_id": "u1"}, {"user_id": "u1"}),
        # Its own entry is the other tool's.
        ({"api_key": "k-flat", "tool_configs": {"plain": {"api_key": "k-own"}}}, {"api_key": "k-own"}),
        # The searching tool's plain setting whose value holds a secret (a URL's password): not shown either.
        ({"user_id": "postgresql://app:Zq7pW0rdNoShape@db/x", "region": "eu"}, {"region": "eu"}),
    ],
)
def test_a_tool_without_a_settings_model_reads_its_own_in_the_call_metadata(make_agent, request_metadata, shown):
    search_tool = StructuredTool.from_function(lambda query: query, name="search_tool", description="Searches.")
    inject_config_methods_into_tool(search_tool, SearchSettings)
    plain = StructuredTool.from_function(lambda query: query, name="plain", description="Reads its metadata.")
    agent = make_agent(tools=[search_tool, plain])

    config = agent._create_tool_config(None, {"metadata": request_metadata}, "plain", plain)

    assert config["metadata"] == shown


def test_debug_line_names_settings_without_their_values(make_agent, caplog):
    agent = make_agent()
    state = {"metadata": {"tool_configs": {"search_tool": {"api_key": "sk-secret-123"}}}}

    with caplog.at_level(logging.DEBUG, logger=AGENT_LOGGER):
        agent._create_tool_config(None, state, tool_name="search_tool")
        agent._create_tool_config(None, {}, tool_name="quiet_tool")

    lines = [r.getMessage() for r in caplog.records if r.name == AGENT_LOGGER]
    assert lines == ["Agent 'helper': Passing metadata to tool 'search_tool': keys ['api_key']"]
