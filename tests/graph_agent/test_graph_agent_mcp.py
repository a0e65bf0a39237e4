"""MCP servers of a graph agent: adding settings, fetching and merging their tools at each run."""

import logging
from typing import Any

import pytest
from langchain_core.messages import AIMessage

from qorv_agents.mcp.client import langchain as langchain_mcp_client

SERVER = {"weather": {"url": "http://127.0.0.1:9/mcp", "transport": "streamable-http"}}
NEW = {"url": "http://127.0.0.1:9/sse", "transport": "sse"}


def stop(content: str) -> AIMessage:
    return AIMessage(content=content, response_metadata={"finish_reason": "stop"})


def names(tools) -> list[str]:
    return [bound.name for bound in tools]


@pytest.fixture
def mcp_clients(gd, monkeypatch):
    """Replace the MCP client class the agent builds with the stand-in; record every construction."""
    made: list[tuple[Any, Any]] = []
    offered = {"tool_names": ["forecast"], "error": None}

    def build(config):
        client = gd.StandInMCPClient(offered["tool_names"], offered["error"])
        made.append((config, client))
        return client

    monkeypatch.setattr(langchain_mcp_client, "LangchainMCPClient", build)
    return made, offered


def test_add_mcp_server_merges_and_rebuilds_without_contacting_anything(gd, mcp_clients):
    agent = gd.ScriptedGraphAgent()

    agent.add_mcp_server(SERVER)

    assert agent.mcp_config == SERVER
    assert len(agent.builds) == 2
    assert agent.mcp_tools == [] and mcp_clients[0] == []


@pytest.mark.parametrize(
    ("config", "error", "message"),
    [
        ({}, ValueError, "MCP configuration must not be empty or None"),
        ({"new": NEW, "weather": NEW}, KeyError, "Server 'weather' already exists"),
        ({"new": NEW, "bad": "text"}, ValueError, "Configuration for server 'bad' must be a dictionary"),
        ({"new": NEW, "bad": {}}, ValueError, "Configuration for server 'bad' must not be empty"),
        # Settings the MCP client cannot use would fail every later run.
        ({"new": NEW, "bad": {"url": "u", "transport": "streamable_http"}}, ValueError, "server 'bad': transport"),
        ({"new": NEW, "bad": {"transport": "stdio"}}, ValueError, "server 'bad': transport 'stdio' needs"),
    ],
)
def test_refused_server_settings_change_nothing(gd, config, error, message):
    agent = gd.ScriptedGraphAgent()
    agent.add_mcp_server(SERVER)

    with pytest.raises(error, match=message):
        agent.add_mcp_server(config)

    assert agent.mcp_config == SERVER
    assert len(agent.builds) == 2


async def test_registration_without_servers_ignores_the_client(gd, agent_logs):
    agent = gd.ScriptedGraphAgent()
    client = gd.StandInMCPClient(["forecast"])
    agent_logs.clear()

    await agent._register_mcp_tools(client)

    assert client.calls == 0
    assert gd.lines(agent_logs) == []


async def test_registration_adds_tools_with_free_names_and_rebuilds_once(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="m", tools=[gd.make_tool("local")])
    agent.add_mcp_server(SERVER)
    agent_logs.clear()

    await agent._register_mcp_tools(gd.StandInMCPClient(["forecast", "local", "get weather", "get_weather"]))

    assert names(agent.mcp_tools) == ["forecast", "get_weather"]
    assert names(agent.resolved_tools) == ["local", "forecast", "get_weather"]
    assert agent.builds[-1] == ["local", "forecast", "get_weather"] and len(agent.builds) == 3
    assert gd.lines(agent_logs, logging.WARNING) == [
        "Agent 'm': MCP tool 'local' conflicts with an existing tool. Skipping.",
        "Agent 'm': MCP tool 'get_weather' conflicts with an existing tool. Skipping.",
    ]
    infos = gd.lines(agent_logs, logging.INFO)
    assert infos[0] == "Agent 'm': Retrieved 4 tools from MCP server."
    assert "Agent 'm': Added 2 new MCP tools to MCP collection." in infos
    assert gd.lines(agent_logs, logging.DEBUG)[0] == "Agent 'm': Registering MCP tools."


async def test_registration_again_adds_nothing_and_does_not_rebuild(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="m")
    agent.add_mcp_server(SERVER)
    await agent._register_mcp_tools(gd.StandInMCPClient(["forecast", "alerts"]))
    first_tools, graph = list(agent.mcp_tools), agent._compiled_graph
    agent_logs.clear()

    await agent._register_mcp_tools(gd.StandInMCPClient(["forecast", "alerts"]))

    assert agent.mcp_tools == first_tools and agent._compiled_graph is graph
    assert len(gd.lines(agent_logs, logging.WARNING)) == 2
    assert gd.lines(agent_logs, logging.INFO)[-1] == (
        "Agent 'm': No new MCP tools were added (due to conflicts or empty initial list). "
        "Graph not rebuilt via MCP registration."
    )


async def test_servers_without_tools_change_nothing(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="m")
    agent.add_mcp_server(SERVER)

    await agent._register_mcp_tools(gd.StandInMCPClient([]))

    assert len(agent.builds) == 2
    assert gd.lines(agent_logs, logging.WARNING) == [
        "No tools retrieved from MCP server. No changes made to agent tools."
    ]


async def test_a_value_error_of_the_fetch_is_raised_as_it_is(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="m")
    agent.add_mcp_server(SERVER)
    error = ValueError("bad transport")

    with pytest.raises(ValueError) as raised:
        await agent._register_mcp_tools(gd.StandInMCPClient(error=error))

    assert raised.value is error
    assert gd.lines(agent_logs, logging.ERROR) == ["Agent 'm': Value error during MCP tool registration: bad transport"]


async def test_other_fetch_errors_become_a_registration_error(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="m")
    agent.add_mcp_server(SERVER)

    with pytest.raises(RuntimeError, match="^Failed to register MCP tools: refused$") as raised:
        await agent._register_mcp_tools(gd.StandInMCPClient(error=ConnectionError("refused")))

    assert isinstance(raised.value.__cause__, ConnectionError)
    [record] = [r for r in agent_logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Agent 'm': Failed to register MCP tools: refused"
    assert record.exc_info is not None


async def test_every_run_fetches_the_tools_again(gd, mcp_clients):
    made, _ = mcp_clients
    agent = gd.ScriptedGraphAgent(script=[lambda state: {"messages": [stop("Done.")]}])
    agent.add_mcp_server(SERVER)

    first = await agent.arun("q")
    second = await agent.arun("q")

    assert first["output"] == second["output"] == "Done."
    assert [config for config, _ in made] == [SERVER, SERVER]
    assert all(client.calls == 1 for _, client in made)
    assert names(agent.mcp_tools) == ["forecast"]
    assert len(agent.builds) == 3  # construction, add_mcp_server, first registration


async def test_streams_register_before_their_first_item(gd, mcp_clients):
    made, _ = mcp_clients
    agent = gd.ScriptedGraphAgent(script=[lambda state: {"messages": [stop("Done.")]}])
    agent.add_mcp_server(SERVER)

    records = [record async for record in agent.arun_a2a_stream("q")]

    assert [r["content"] for r in records] == ["Done."]
    assert len(made) == 1 and names(agent.resolved_tools) == ["forecast"]


async def test_a_failing_registration_ends_the_text_stream_before_any_item(gd, mcp_clients):
    _, offered = mcp_clients
    offered["error"] = ConnectionError("unreachable")
    agent = gd.ScriptedGraphAgent(script=[lambda state: {"messages": [stop("never")]}])
    agent.add_mcp_server(SERVER)

    with pytest.raises(RuntimeError, match="Failed to register MCP tools: unreachable"):
        await anext(agent.arun_stream("q"))
    with pytest.raises(RuntimeError, match="Failed to register MCP tools: unreachable"):
        await anext(agent.arun_a2a_stream("q"))
    assert agent.graph_inputs == []
