"""Every example client loads without side effects, and copes with a server that is not there."""

import importlib
import inspect

import pytest

from qorv_agents.examples import hello_world_a2a_mcp_langgraph as integration

EXAMPLES = "qorv_agents.examples."

# Client module -> the discovery URL it must use.
CLIENTS = {
    "hello_world_a2a_langgraph_client": "http://localhost:8001",
    "hello_world_a2a_google_adk_client": "http://localhost:8002",
    "hello_world_a2a_langchain_client": "http://localhost:8001",
    "hello_world_a2a_langchain_client_lm_invoker": "http://localhost:8001",
    "hello_world_a2a_langgraph_client_streaming": "http://localhost:8001",
    "hello_world_a2a_langgraph_client_streaming_lm_invoker": "http://localhost:8001",
    "hello_world_a2a_langchain_client_streaming": "http://localhost:8001",
    "hello_world_a2a_google_adk_client_streaming": "http://localhost:8002",
    "hello_world_a2a_langchain_reference_client_streaming": "http://localhost:8001",
    "hello_world_a2a_langgraph_client_agent": "http://localhost:8001",
    "hello_world_a2a_google_adk_client_agent": "http://localhost:8002",
    "hello_world_a2a_langchain_client_agent": "http://localhost:8001",
    "hello_world_a2a_langgraph_client_agent_lm_invoker": "http://localhost:8001",
    "hello_world_a2a_with_metadata_langchain_client": "http://localhost:8885",
    "hello_world_a2a_langgraph_artifact_client": "http://localhost:8999",
    "hello_world_a2a_langgraph_artifact_client_streaming": "http://localhost:8999",
    "hello_world_a2a_multi_agent_coordinator_client": "http://localhost:8999",
    "hello_world_a2a_multi_agent_coordinator_client_streaming": "http://localhost:8999",
    "hello_world_a2a_three_level_agent_hierarchy_client": "http://localhost:8888",
    "hello_world_a2a_mcp_langgraph": None,
}


@pytest.mark.parametrize("name", sorted(CLIENTS))
def test_client_module_loads_and_only_acts_when_run(name):
    module = importlib.import_module(EXAMPLES + name)
    if name == "hello_world_a2a_langgraph_client_agent_lm_invoker":
        assert not hasattr(module, "assistant_agent")  # its steps sit under the main guard
    else:
        assert callable(module.main)


async def run_main(module):
    result = module.main()
    return await result if inspect.isawaitable(result) else result


# Clients with no check of their own in the pattern: they stop with a clear message and send nothing.
STOPPING_CLIENTS = [
    "hello_world_a2a_langgraph_client",
    "hello_world_a2a_google_adk_client",
    "hello_world_a2a_langchain_client",
    "hello_world_a2a_langchain_client_lm_invoker",
    "hello_world_a2a_langgraph_client_streaming",
    "hello_world_a2a_langgraph_client_streaming_lm_invoker",
    "hello_world_a2a_langchain_client_streaming",
    "hello_world_a2a_google_adk_client_streaming",
    "hello_world_a2a_with_metadata_langchain_client",
    "hello_world_a2a_langgraph_artifact_client",
    "hello_world_a2a_langgraph_artifact_client_streaming",
]


@pytest.mark.parametrize("name", STOPPING_CLIENTS)
async def test_client_without_a_server_stops_with_a_clear_message(
    name, openai_key, point_discovery, free_port, capsys
):
    module = importlib.import_module(EXAMPLES + name)
    nowhere = f"http://127.0.0.1:{free_port()}"
    point_discovery(module, CLIENTS[name], nowhere)

    with pytest.raises(SystemExit, match=f"No agent found at {nowhere}: start its server first."):
        await run_main(module)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "name, expected",
    [
        (
            "hello_world_a2a_langchain_reference_client_streaming",
            [
                "No agents discovered. Make sure the reference server is running on http://localhost:8001",
                "Start server with: python -m qorv_agents.examples.hello_world_a2a_langchain_reference_server",
            ],
        ),
        (
            "hello_world_a2a_multi_agent_coordinator_client",
            [
                "=== Multi-Agent Coordinator Client ===",
                "",
                "Discovering available agents...",
                "No agents found. Make sure the server is running on http://localhost:8999",
                "Start server with: python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server",
            ],
        ),
        (
            "hello_world_a2a_multi_agent_coordinator_client_streaming",
            [
                "=== Multi-Agent Coordinator Streaming Client ===",
                "",
                "Discovering available agents...",
                "No agents found. Make sure the server is running on http://localhost:8999",
                "Start server with: python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server",
            ],
        ),
        (
            "hello_world_a2a_three_level_agent_hierarchy_client",
            [
                "=== Three-Level Agent Hierarchy Client ===",
                "",
                "Discovering hierarchical coordinator...",
                "No agents found. Make sure the server is running on http://localhost:8888",
                "Start server with: python -m qorv_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server",
            ],
        ),
    ],
)
async def test_client_without_a_server_says_so_and_fails(
    name, expected, openai_key, point_discovery, free_port, capsys
):
    module = importlib.import_module(EXAMPLES + name)
    point_discovery(module, CLIENTS[name], f"http://127.0.0.1:{free_port()}")

    with pytest.raises(SystemExit) as exit_info:
        await run_main(module)
    assert exit_info.value.code == 1
    assert capsys.readouterr().out.splitlines() == expected


async def test_coordinator_client_reports_a_failing_discovery(openai_key, monkeypatch, capsys):
    module = importlib.import_module(EXAMPLES + "hello_world_a2a_multi_agent_coordinator_client")

    def broken_discovery(self, config):
        raise OSError("resolver down")

    monkeypatch.setattr(module.LangGraphAgent, "discover_agents", broken_discovery)
    with pytest.raises(SystemExit) as exit_info:
        await module.main()
    assert exit_info.value.code == 1
    assert capsys.readouterr().out.splitlines()[-2:] == [
        "Error connecting to coordinator: resolver down",
        "Make sure the server is running: python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server",
    ]


def test_hierarchy_printout(capsys):
    module = importlib.import_module(EXAMPLES + "hello_world_a2a_three_level_agent_hierarchy_client")
    module.print_hierarchy_info()
    out = capsys.readouterr().out.splitlines()
    assert out[2:5] == [
        "├── Level 2: ResearchSpecialist",
        "│   ├── Level 3: WebSearchWorker",
        "│   └── Level 3: DataAnalysisWorker (with table_generator)",
    ]
    assert out[-3:] == ["Client → Coordinator → Specialist → Worker → Results", "=" * 50, ""]


# The A2A and MCP integration example.


@pytest.fixture
def no_servers(monkeypatch, free_port):
    monkeypatch.setattr(integration, "MCP_SERVER_PORT", free_port())
    monkeypatch.setattr(integration, "A2A_SERVER_PORT", free_port())


async def test_integration_without_a_key_prints_the_error_and_raises(monkeypatch, capsys):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with pytest.raises(ValueError, match="OPENAI_API_KEY environment variable not set"):
        await integration.main()
    assert capsys.readouterr().out == "\nError: OPENAI_API_KEY environment variable not set\n"


async def test_integration_without_servers_fails_the_weather_test_and_skips_the_stock_agent(
    openai_key, no_servers, capsys
):
    with pytest.raises(SystemExit) as exit_info:
        await integration.main()

    assert exit_info.value.code == 1
    out = capsys.readouterr().out
    assert "✅ MCP server configured: weather_tools (connected when the agent runs)" in out
    assert "Successfully connected" not in out
    assert "Discovered 0 A2A agents\n⚠️ No A2A agents discovered" in out
    assert "❌ Error testing MCP weather tool: Failed to register MCP tools: " in out
    assert "✅ Response" not in out
    assert out.endswith(
        "\nSkipping Stock Agent tests - A2A server not connected\n\n❌ At least one test failed.\n"
    )


async def test_integration_waits_a_minute_for_each_mcp_answer_as_the_other_programs():
    class Recording:
        def add_mcp_server(self, settings):
            self.settings = settings

    agent = Recording()
    assert await integration.connect_to_mcp_server(agent)
    assert agent.settings[integration.MCP_AGENT_NAME]["read_timeout"] == 60


async def test_integration_exits_1_when_nothing_connects(openai_key, no_servers, monkeypatch, capsys):
    create_agent = integration.create_agent

    async def agent_with_weather_tools_taken():
        agent, connected = await create_agent()
        agent.add_mcp_server({integration.MCP_AGENT_NAME: {"url": "http://127.0.0.1:1/sse", "transport": "sse"}})
        return agent, connected

    monkeypatch.setattr(integration, "create_agent", agent_with_weather_tools_taken)
    with pytest.raises(SystemExit) as exit_info:
        await integration.main()

    assert exit_info.value.code == 1
    out = capsys.readouterr().out
    refusal = "\"Server 'weather_tools' already exists in MCP configuration\""
    assert f"⚠️ Failed to connect to MCP server: {refusal}\nContinuing without MCP tools..." in out
    assert out.endswith("❌ Error: Could not connect to any servers. Exiting...\n")
    assert "Testing" not in out

