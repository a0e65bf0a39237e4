"""What each example program prints for a given stream or result, with the agent swapped for a stand-in.

The stand-in agent yields the scripted chunks or returns the scripted result, so these tables check
the programs' own print rules: which chunks are shown, where line breaks fall, what is collected.
"""

from collections.abc import AsyncIterator
from typing import Any

import pytest

AGENT_CLASS_NAMES = ("GoogleADKAgent", "LangChainAgent", "LangGraphAgent")
WEATHER_QUERY = "What's the weather forecast for monday?"
ARITHMETIC_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."

TEXTS = ["Hel", "lo", " there."]
# A graph agent's stream: texts, a tool output, a final-state map (never sent by our agents, but
# handled by some programs) and more text.
MIXED = ["Hel", "lo", {"tool_output": "42"}, {"messages": []}, " there."]


class StandInAgent:
    """Records how it was built and used; answers with the class's scripted chunks or result."""

    chunks: list[Any] = []
    result: dict[str, Any] = {}
    built: list["StandInAgent"] = []

    def __init__(self, **kwargs: Any) -> None:
        self.kwargs = kwargs
        self.name = kwargs["name"]
        self.mcp_configs: list[Any] = []
        self.queries: list[tuple[str, dict[str, Any]]] = []
        StandInAgent.built.append(self)

    def add_mcp_server(self, mcp_config: Any) -> None:
        self.mcp_configs.append(mcp_config)

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        self.queries.append((query, kwargs))
        return dict(self.result)

    async def arun_stream(self, query: str, **kwargs: Any) -> AsyncIterator[Any]:
        self.queries.append((query, kwargs))
        for chunk in self.chunks:
            yield chunk


@pytest.fixture
def stand_in(monkeypatch: pytest.MonkeyPatch):
    """`stand_in(module, chunks=..., result=...)`: the module's agents become stand-ins; returns their list."""

    def install(module: Any, chunks: list[Any] = (), result: dict[str, Any] | None = None) -> list[StandInAgent]:
        monkeypatch.setattr(StandInAgent, "chunks", list(chunks))
        monkeypatch.setattr(StandInAgent, "result", result or {})
        monkeypatch.setattr(StandInAgent, "built", [])
        for class_name in AGENT_CLASS_NAMES:
            if hasattr(module, class_name):
                monkeypatch.setattr(module, class_name, StandInAgent)
        if hasattr(module, "create_openai_chat_model"):
            monkeypatch.setattr(module, "create_openai_chat_model", object)
        return StandInAgent.built

    return install


def registered_record(module: Any) -> list[Any]:
    """The MCP configuration record a program imports, as a one-element list (empty when it has none)."""
    return [getattr(module, name) for name in vars(module) if name.startswith("mcp_config_")]


ADK_STREAM_HEADER = (
    "--- Agent: GoogleADKStreamingCalculator ---\n"
    f"Query: {ARITHMETIC_QUERY}\n"
    "\nRunning arun_stream...\n"
    "Streaming response:\n"
)
LANGGRAPH_STREAM_HEADER = (
    f"--- Agent: LangGraphArithmeticStreamAgent ---\nQuery: {ARITHMETIC_QUERY}\n\nRunning arun_stream...\n"
)
ADK_MCP_STDIO_STREAM_HEADER = (
    "--- Agent: GoogleADKMCPStdioStream ---\n"
    f"Query: {WEATHER_QUERY}\n"
    "\nRunning arun_stream with MCP stdio tools...\n"
    "Streaming response:\n"
)
ADK_MCP_SSE_STREAM_HEADER = (
    "--- Agent: GoogleADKMCPSSEStream ---\n"
    f"Query: {WEATHER_QUERY}\n"
    "\nRunning arun_stream with MCP SSE tools...\n"
    "Streaming response:\n"
)


@pytest.mark.parametrize(
    ("name", "entry", "chunks", "expected"),
    [
        (
            "hello_world_google_adk_stream",
            "google_adk_example_stream",
            TEXTS,
            ADK_STREAM_HEADER + "Hello there.\n--- End of Google ADK Streaming Example ---\n",
        ),
        (
            "hello_world_google_adk_stream",
            "google_adk_example_stream",
            [],
            ADK_STREAM_HEADER + "\n--- End of Google ADK Streaming Example ---\n",
        ),
        ("hello_world_langchain_stream", "langchain_stream_example", MIXED, "Hello there."),
        ("hello_world_langchain_stream", "langchain_stream_example", [], ""),
        (
            "hello_world_langchain_stream_lm_invoker",
            "langchain_stream_example",
            MIXED,
            "HelloDict chunk: {'tool_output': '42'}\nDict chunk: {'messages': []}\n there.",
        ),
        (
            "hello_world_langgraph_stream",
            "langgraph_stream_example",
            MIXED,
            LANGGRAPH_STREAM_HEADER + "Hello there.\n\n--- End of LangGraph Stream Example ---\n",
        ),
        ("hello_world_langgraph_stream_lm_invoker", "main", MIXED, "Hello there."),
        ("hello_world_google_adk_mcp_http_stream", "main", TEXTS, "Hello there."),
        (
            "hello_world_google_adk_mcp_sse_stream",
            "main",
            TEXTS,
            ADK_MCP_SSE_STREAM_HEADER + "Hello there.\n--- End of Google ADK MCP SSE Streaming Example ---\n",
        ),
        ("hello_world_langchain_mcp_http_stream", "main", MIXED, "Hello there."),
        (
            "hello_world_langchain_mcp_stdio_stream",
            "main",
            MIXED,
            "Hello\n(Stream finished with final state object)\n there.Hello there.\n",
        ),
        ("hello_world_langgraph_mcp_http_stream", "main", MIXED, "Hello there."),
        (
            "hello_world_langgraph_mcp_sse_stream",
            "main",
            MIXED,
            f"\nQuery: {WEATHER_QUERY}\nStreaming response:\n"
            "Hello\n(Stream finished with final state object)\n there.\nFull response collected: Hello there.\n",
        ),
        (
            "hello_world_langgraph_mcp_stdio_stream",
            "main",
            [],
            f"\nQuery: {WEATHER_QUERY}\nStreaming response:\n\nFull response collected: \n",
        ),
    ],
)
async def test_stream_programs_print_chunks_by_their_rules(program, stand_in, capsys, name, entry, chunks, expected):
    module = program(name)
    agents = stand_in(module, chunks=chunks)

    await getattr(module, entry)()

    assert capsys.readouterr().out == expected
    assert [agent.mcp_configs for agent in agents] == [registered_record(module)]


@pytest.mark.parametrize(
    ("name", "result", "expected"),
    [
        ("hello_world_google_adk_mcp_http", {"output": "Sunny."}, "Response: Sunny.\n"),
        (
            "hello_world_google_adk_mcp_stdio",
            {"output": "Error in agent execution: no server"},
            "--- Agent: GoogleADKMCPStdio ---\n"
            f"Query: {WEATHER_QUERY}\n"
            "\nRunning arun with MCP stdio tools...\n"
            "[arun] Final Response: Error in agent execution: no server\n"
            "--- End of Google ADK MCP Stdio Example ---\n",
        ),
        ("hello_world_langchain_mcp_sse", {"output": "Sunny."}, "Sunny.\n"),
        ("hello_world_langgraph_mcp_http", {"output": "Sunny."}, "Response: Sunny.\n"),
        ("hello_world_langgraph_mcp_stdio", {"output": "Sunny."}, f"\nQuery: {WEATHER_QUERY}\nResponse: Sunny.\n"),
    ],
)
async def test_mcp_run_programs_print_the_output(program, stand_in, capsys, name, result, expected):
    module = program(name)
    agents = stand_in(module, result=result)

    await module.main()

    assert capsys.readouterr().out == expected
    assert agents[0].queries == [(WEATHER_QUERY, {})]
    assert agents[0].mcp_configs == registered_record(module)


@pytest.mark.parametrize(
    ("name", "entry", "chunks", "result", "printed", "error"),
    [
        ("hello_world_google_adk_mcp_http", "main", (), {"output": "Error in agent execution: boom", "error": "boom"},
         "", "Error: boom"),
        ("hello_world_google_adk", "google_adk_example", (), {"output": "Error in agent execution: x", "error": "x"},
         f"--- Agent: GoogleADKCalculator ---\nQuery: {ARITHMETIC_QUERY}\n\nRunning arun...\n", "Error: x"),
        ("hello_world_google_adk_stream", "google_adk_example_stream", ["Six", {"error": "Streaming failed: quota"}],
         None, ADK_STREAM_HEADER + "Six", "\nStreaming failed: quota"),
        ("hello_world_google_adk_mcp_http_stream", "main", ["Six", {"error": "Streaming failed: down"}], None,
         "Six", "\nStreaming failed: down"),
        ("hello_world_google_adk_mcp_sse_stream", "main", [{"error": "Streaming failed: down"}], None,
         ADK_MCP_SSE_STREAM_HEADER, "\nStreaming failed: down"),
        ("hello_world_google_adk_mcp_stdio_stream", "main", ["Six", {"error": "Streaming failed: down"}], None,
         ADK_MCP_STDIO_STREAM_HEADER + "Six", "\nStreaming failed: down"),
        ("hello_world_langchain_mcp_sse_stream", "main", ["Par", {"error": "Streaming failed: down"}], None,
         "Par", "\nError: Streaming failed: down"),
        ("hello_world_langchain_stream_lm_invoker", "langchain_stream_example", [{"error": "Streaming failed: 500"}],
         None, "", "\nError: Streaming failed: 500"),
    ],
    ids=[
        "adk-run-mcp", "adk-run", "adk-stream", "adk-mcp-http-stream", "adk-mcp-sse-stream", "adk-mcp-stdio-stream",
        "graph-stream-collecting", "invoker-stream",
    ],
)
async def test_a_failed_run_ends_the_program_with_its_error(
    program, stand_in, capsys, name, entry, chunks, result, printed, error
):
    module = program(name)
    stand_in(module, chunks=chunks, result=result)

    with pytest.raises(SystemExit) as exit_info:
        await getattr(module, entry)()

    assert exit_info.value.code == error  # printed on standard error, exit status 1
    assert capsys.readouterr().out == printed


async def test_langchain_coordinator_gets_both_sub_agents_in_order(program, stand_in, capsys):
    module = program("hello_world_multi_agent_langchain")
    agents = stand_in(module, result={})

    await module.main()

    weather, math, coordinator = agents
    assert coordinator.kwargs["agents"] == [weather, math]
    assert [weather.name, math.name, coordinator.name] == ["Weather Agent", "Math Agent", "Coordinator Agent"]
    assert weather.kwargs["model"] is math.kwargs["model"] is coordinator.kwargs["model"]
    assert capsys.readouterr().out == "Response: None\n"


async def test_twitter_program_hands_the_stored_tool_list_itself(program, stand_in, monkeypatch, capsys):
    module = program("hello_world_langgraph_tavo_twitter")
    twitter_tools = ["tweet search tool"]
    monkeypatch.setattr(module, "TAVO_AUTOMATED_TOOLS", {"twitter": twitter_tools})
    agents = stand_in(module, result={"output": "Three tweets."})

    await module.langgraph_tavo_example()

    assert agents[0].kwargs["tools"] is twitter_tools
    query = "Get 3 tweets about the latest Air India Incident"
    assert agents[0].queries == [(query, {"configurable": {"thread_id": "lgraph_arith_example_arun"}})]
    assert capsys.readouterr().out.splitlines() == [
        "--- Agent: TAVOConnectorTwitterAgent ---",
        "Query: Get 3 tweets about the latest Air India Incident",
        "",
        "Running arun...",
        "[arun] Final Response: Three tweets.",
        "--- End of LangGraph Example ---",
    ]

