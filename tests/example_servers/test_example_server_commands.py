"""The example server commands: the A2A servers' options, start-up log, the agent they build and the card they
serve, and a Ctrl-C while any example server (A2A or MCP), or another example, loads."""

from __future__ import annotations

import importlib
import os
import subprocess
import sys
from dataclasses import dataclass

import pytest
from click.testing import CliRunner
from starlette.testclient import TestClient

from tests.child_servers import child_port
from tests.interruptible import interrupted_at, interrupted_while_loading

CONFIGURED = "A2A application configured. Starting Uvicorn server..."
WEATHER_DESCRIPTION = "A weather agent that provides weather information for cities"
TWO_LINE_WEATHER_INSTRUCTION = (
    "You are a weather agent that provides weather information for cities.\n"
    "        Always use the weather_tool for looking up weather data. "
    "Format your responses clearly and professionally."
)


@dataclass(frozen=True)
class Server:
    module: str
    name: str
    description: str
    port: int
    skills: tuple[str, ...]
    agent_class: str
    model: str
    tools: tuple[str, ...]
    host: str = "localhost"


SERVERS = [
    Server(
        "hello_world_a2a_langgraph_server",
        "WeatherAgent",
        WEATHER_DESCRIPTION + ".",
        8001,
        ("weather",),
        "LangGraphAgent",
        "gpt-4.1",
        ("weather_tool",),
    ),
    Server(
        "hello_world_a2a_langgraph_server_lm_invoker",
        "WeatherAgentLangChain",
        WEATHER_DESCRIPTION,
        8001,
        ("weather",),
        "LangChainAgent",
        "openai/gpt-4o",
        ("weather_tool",),
    ),
    Server(
        "hello_world_a2a_langchain_server",
        "Weather Agent LangChain",
        WEATHER_DESCRIPTION,
        8001,
        ("weather",),
        "LangChainAgent",
        "gpt-4.1",
        ("weather_tool",),
    ),
    Server(
        "hello_world_a2a_langchain_server_lm_invoker",
        "WeatherAgentLangChain",
        WEATHER_DESCRIPTION,
        8001,
        ("weather",),
        "LangChainAgent",
        "openai/gpt-4o",
        ("weather_tool",),
    ),
    Server(
        "hello_world_a2a_google_adk_server",
        "GoogleADKWeatherAgent",
        "A weather agent based on Google ADK that provides weather information for cities.",
        8002,
        ("weather",),
        "GoogleADKAgent",
        "gemini-2.0-flash",
        ("get_weather",),
    ),
    Server(
        "hello_world_a2a_with_metadata_langchain_server_lm_invoker",
        "CurrencyAgent",
        "A currency exchange agent that converts amounts between currencies with tenant-specific rates.",
        8885,
        ("currency_exchange",),
        "LangGraphReactAgent",
        "openai/gpt-4o-mini",
        ("currency_exchange",),
    ),
    Server(
        "hello_world_a2a_langgraph_artifact_server",
        "ArtifactAgent",
        "An agent that can generate data tables and images as downloadable artifacts.",
        8999,
        ("table_generation", "image_generation"),
        "LangGraphAgent",
        "openai/gpt-4.1",
        ("table_generator", "image_generator"),
    ),
    Server(
        "hello_world_a2a_multi_agent_coordinator_server",
        "CoordinatorAgent",
        "A coordinator agent that manages specialized sub-agents for image and table generation tasks.",
        8999,
        ("coordination", "table_generation", "image_generation"),
        "LangGraphAgent",
        "openai/gpt-4o-mini",
        ("delegate_to_ImageAgent", "delegate_to_TableAgent"),
    ),
    Server(
        "hello_world_a2a_three_level_agent_hierarchy_server",
        "HierarchicalCoordinator",
        "A hierarchical coordinator managing 3 levels of specialized agents for complex research and content tasks.",
        8888,
        ("hierarchical_coordination", "research_management", "content_management"),
        "LangGraphAgent",
        "gpt-4.1",
        ("delegate_to_ResearchSpecialist", "delegate_to_ContentSpecialist"),
    ),
    Server(
        "hello_world_a2a_langchain_reference_server",
        "Google Search Tool and Time Tool Server",
        "A server that provides time and mock google search information",
        8001,
        ("time", "google_serper"),
        "LangChainAgent",
        "gpt-4.1",
        ("time_tool", "google_serper"),
    ),
    Server(
        "hello_world_stock_a2a_server",
        "StockAgent",
        "Provides stock market information including prices and news.",
        8002,
        ("get_stock_price", "get_stock_news"),
        "LangGraphAgent",
        "gpt-4.1",
        ("get_stock_price", "get_stock_news"),
        host="127.0.0.1",
    ),
]


def server_module(name: str):
    return importlib.import_module(f"qorv_agents.examples.{name}")


def served_card(app) -> dict:
    with TestClient(app) as client:
        response = client.get("/.well-known/agent.json")
    assert response.status_code == 200
    return response.json()


def model_of(agent) -> str:
    if type(agent).__name__ == "GoogleADKAgent":
        return agent.adk_native_agent.model
    if agent.lm_invoker is not None:
        return str(agent.lm_invoker.model_id)
    return agent.model.model_name


def tool_names(agent) -> list[str]:
    if type(agent).__name__ == "GoogleADKAgent":
        return [tool.name for tool in agent.adk_native_agent.tools]
    return [tool.name for tool in agent.resolved_tools]


@pytest.mark.parametrize("server", SERVERS, ids=lambda s: s.module)
def test_server_starts_with_its_defaults_and_serves_its_card(start_server, server):
    start = start_server(server.module)

    assert start.result.exit_code == 0, start.result.output
    base_url = f"http://{server.host}:{server.port}"
    assert start.log_lines[0] == f"Starting {server.name} on {base_url}"
    # Configured, and said so once, before the web server runs; nothing logged after it.
    assert start.log_lines_before_uvicorn.count(CONFIGURED) == 1
    assert start.log_lines == start.log_lines_before_uvicorn
    [(args, kwargs)] = start.uvicorn_calls
    assert kwargs == {"host": server.host, "port": server.port}

    assert type(start.agent).__name__ == server.agent_class
    assert start.agent.name == server.name
    assert model_of(start.agent) == server.model
    assert tool_names(start.agent) == list(server.tools)

    card = served_card(start.app)
    assert card["name"] == server.name
    assert card["description"] == server.description
    assert card["url"] == base_url
    assert card["version"] == "1.0.0"
    assert card["defaultInputModes"] == ["text"] and card["defaultOutputModes"] == ["text"]
    assert card["capabilities"]["streaming"] is True
    assert [skill["id"] for skill in card["skills"]] == list(server.skills)


@pytest.mark.parametrize("server", SERVERS, ids=lambda s: s.module)
def test_host_and_port_options_reach_log_card_and_web_server(start_server, server):
    start = start_server(server.module, "--host", "127.0.0.9", "--port", "9100")

    assert start.result.exit_code == 0, start.result.output
    assert start.log_lines[0] == f"Starting {server.name} on http://127.0.0.9:9100"
    assert start.card.url == "http://127.0.0.9:9100"
    [(_, kwargs)] = start.uvicorn_calls
    assert kwargs == {"host": "127.0.0.9", "port": 9100}


@pytest.mark.parametrize("port", ["eighty", "0", "65536", "99999", "-5"])
@pytest.mark.parametrize("server", SERVERS, ids=lambda s: s.module)
def test_a_port_that_is_no_tcp_port_is_a_usage_error_before_anything_is_built(start_server, server, port):
    # 99999 was served on 34463 (the number modulo 65536) while the log and the card named 99999; 0 on a port
    # the card did not name
    start = start_server(server.module, "--port", port)

    assert start.result.exit_code == 2
    assert "Invalid value for '--port'" in start.result.output
    assert start.log_lines == [] and start.uvicorn_calls == [] and start.agent is None


def test_weather_card_skill_and_two_line_instruction(start_server):
    start = start_server("hello_world_a2a_langgraph_server_lm_invoker")

    [skill] = served_card(start.app)["skills"]
    assert skill == {
        "id": "weather",
        "name": "Weather Lookup",
        "description": "Provides current weather information for cities.",
        "examples": ["What's the weather in Tokyo?", "Get weather for London"],
        "tags": ["weather"],
    }
    assert start.agent.instruction == TWO_LINE_WEATHER_INSTRUCTION


def test_adk_agent_keeps_its_own_description(start_server):
    start = start_server("hello_world_a2a_google_adk_server")

    assert start.agent.description == WEATHER_DESCRIPTION + "."
    assert start.agent.instruction == TWO_LINE_WEATHER_INSTRUCTION


def test_coordinator_describes_its_sub_agents_by_their_instructions(start_server):
    start = start_server("hello_world_a2a_multi_agent_coordinator_server")

    image_tool, table_tool = start.agent.resolved_tools
    assert image_tool.description == (
        "Delegate tasks to internal agent 'ImageAgent'. Use this when you need to: "
        "You are an expert image generator. You specialize in creating images based on user specifications. "
        "Always use the image_generator tool to create images. "
        "Pay attention to details like dimensions, colors, and text content requested by the user."
    )
    assert table_tool.description.startswith(
        "Delegate tasks to internal agent 'TableAgent'. Use this when you need to: You are an expert data table"
    )
    assert len(start.agent.instruction.split("\n")) == 7


def test_hierarchy_server_logs_each_level_in_order(start_server):
    start = start_server("hello_world_a2a_three_level_agent_hierarchy_server")

    assert start.log_lines == [
        "Starting HierarchicalCoordinator on http://localhost:8888",
        "Creating Level 3 worker agents...",
        "Creating Level 2 specialist agents...",
        "Creating Level 1 coordinator agent...",
        CONFIGURED,
        "Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers",
    ]
    coordinator = start.agent
    instruction_lines = coordinator.instruction.split("\n")
    assert len(instruction_lines) == 10 and instruction_lines[3] == instruction_lines[8] == ""
    assert instruction_lines[5] == "- Research tasks → ResearchSpecialist"


def test_hierarchy_builders_wire_each_level_to_its_children(chat_model):
    module = server_module("hello_world_a2a_three_level_agent_hierarchy_server")
    llm = chat_model()

    workers = module.create_worker_agents(llm)
    research, content = module.create_specialist_agents(llm, workers)
    coordinator = module.create_coordinator_agent(llm, [research, content])

    assert [w.name for w in workers] == ["WebSearchWorker", "DataAnalysisWorker", "WritingWorker", "FormattingWorker"]
    assert [tool_names(w) for w in workers] == [[], ["table_generator"], [], ["image_generator"]]
    assert tool_names(research) == ["delegate_to_WebSearchWorker", "delegate_to_DataAnalysisWorker"]
    assert tool_names(content) == ["delegate_to_WritingWorker", "delegate_to_FormattingWorker"]
    assert tool_names(coordinator) == ["delegate_to_ResearchSpecialist", "delegate_to_ContentSpecialist"]
    assert all(agent.model is llm for agent in [*workers, research, content, coordinator])


@pytest.mark.parametrize(
    ("builder", "given", "message"),
    [
        ("create_specialist_agents", 3, "Expected exactly 4 worker agents"),
        ("create_coordinator_agent", 1, "Expected exactly 2 specialist agents"),
    ],
)
def test_hierarchy_builders_reject_a_wrong_number_of_children(monkeypatch, builder, given, message):
    module = server_module("hello_world_a2a_three_level_agent_hierarchy_server")
    built = []
    monkeypatch.setattr(module, "LangGraphAgent", lambda **kwargs: built.append(kwargs["name"]))

    with pytest.raises(ValueError, match=f"{message}.*got {given}"):
        getattr(module, builder)(object(), [object()] * given)
    assert built == []


@pytest.mark.parametrize(("key_setting", "default_key"), [(None, "vip_access_4821"), ("rotated-key", "rotated-key")])
def test_currency_agent_gives_its_tool_the_default_tenant(start_server, monkeypatch, key_setting, default_key):
    if key_setting is None:
        monkeypatch.delenv("CURRENCY_EXCHANGE_AUTH_KEY_PREMIUM_CORP", raising=False)
    else:
        monkeypatch.setenv("CURRENCY_EXCHANGE_AUTH_KEY_PREMIUM_CORP", key_setting)
    start = start_server("hello_world_a2a_with_metadata_langchain_server_lm_invoker")

    [tool] = start.agent.tools
    default = tool.get_default_config()
    assert (default.tenant_id, default.auth_key) == ("premium_corp", default_key)


def test_stock_server_reads_the_openai_key_when_it_starts(start_server, monkeypatch):
    monkeypatch.setenv("OPENAI_API_KEY", "sk-from-the-environment")
    start = start_server("hello_world_stock_a2a_server")

    assert start.agent.model.openai_api_key.get_secret_value() == "sk-from-the-environment"


def test_loading_a_server_module_only_names_it(monkeypatch):
    calls = []
    monkeypatch.setattr("uvicorn.run", lambda *a, **k: calls.append(a))
    for server in SERVERS:
        module = server_module(server.module)
        assert module.SERVER_AGENT_NAME == server.name
        assert module.logger.name == module.__name__
    assert calls == []


# Ctrl-C while a server's libraries load (a second or two before it serves): one line, as the other examples.
# The A2A servers are given port 0, refused once the options are read: one the Ctrl-C missed serves nothing.
LOADING_SERVERS = [
    pytest.param(f"qorv_agents.examples.{server.module}", "uvicorn", ("--port", "0"), id=server.module)
    for server in SERVERS
] + [
    pytest.param(f"qorv_agents.examples.mcp_servers.mcp_server_{transport}", "mcp", (), id=f"mcp_server_{transport}")
    for transport in ("http", "sse", "stdio")
] + [
    # The other examples, which take no Ctrl-C of their own: a client of the servers, and a single-process one.
    pytest.param(f"qorv_agents.examples.{name}", "langchain_core", (), id=name)
    for name in ("hello_world_a2a_langgraph_client", "hello_world_langgraph")
]


@pytest.mark.parametrize(("module", "library", "args"), LOADING_SERVERS)
def test_ctrl_c_while_an_example_loads_is_the_one_line_stopped(module, library, args):
    started = interrupted_while_loading(module, library, *args)

    assert (started.returncode, started.stderr, started.stdout) == (130, "Stopped.", ""), started.stderr[-3000:]


def test_a_host_run_with_dash_m_that_imports_the_examples_keeps_its_ctrl_c(tmp_path):
    # Only an example started as a program takes Ctrl-C while loading: a host's package importing the examples
    # while the interpreter locates its own `__main__` keeps Python's KeyboardInterrupt.
    host = tmp_path / "host_program"
    host.mkdir()
    (host / "__init__.py").write_text("import qorv_agents.examples\n")
    (host / "__main__.py").write_text(
        "import signal\nprint(signal.getsignal(signal.SIGINT) is signal.default_int_handler)\n"
    )

    ran = subprocess.run(
        [sys.executable, "-m", "host_program"], cwd=tmp_path, capture_output=True, text=True, timeout=60
    )

    assert (ran.returncode, ran.stdout, ran.stderr) == (0, "True\n", "")


# Ctrl-C after the libraries are loaded: while the server builds its agent (its first log line), and while it
# serves (after the web server's own shutdown lines). Never the command line's "Aborted!" with status 1.
@pytest.mark.parametrize(
    "moment", [f"Starting {SERVERS[0].name} on", "Uvicorn running on"], ids=["building-the-agent", "serving"]
)
def test_ctrl_c_once_an_a2a_server_is_loaded_is_the_one_line_stopped(moment):
    env = {**os.environ, "OPENAI_API_KEY": "sk-test"}
    module = f"qorv_agents.examples.{SERVERS[0].module}"

    stopped = interrupted_at(module, lambda line: moment in line, "--port", str(child_port()), env=env)

    assert (stopped.returncode, stopped.stderr.splitlines()[-1], stopped.stdout) == (130, "Stopped.", ""), (
        stopped.stderr[-3000:]
    )
    assert "Traceback" not in stopped.stderr and "Aborted!" not in stopped.stderr


def test_help_lists_both_options():
    output = CliRunner().invoke(server_module("hello_world_a2a_langgraph_server").main, ["--help"]).output

    assert "Runs the LangGraph Weather A2A server." in output
    assert "Host to bind the server to." in output and "Port to bind the server to." in output
