"""A representative few example programs, run end to end on scripted models."""

import runpy
import sys

import pytest
from google.genai import types
from langchain_core.messages import ToolMessage
from qorv_inference.lm_invoker import register_script
from qorv_inference.schema import ToolCall

from qorv_agents.agent import GoogleADKAgent, LangChainAgent

ARITHMETIC_QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def test_langgraph_run_example_prints_its_five_lines(ex, program, chat_model, capsys):
    module = program("hello_world_langgraph")
    model = chat_model(
        module,
        ex.call("add_numbers", a=23, b=47),
        ex.call("add_numbers", a=70, b=10),
        ex.call("add_numbers", a=80, b=5),
        ex.answer("The total is 85."),
    )

    await module.langgraph_example()

    assert capsys.readouterr().out == (
        "--- Agent: LangGraphArithmeticAgent ---\n"
        f"Query: {ARITHMETIC_QUERY}\n"
        "\nRunning arun...\n"
        "[arun] Final Response: The total is 85.\n"
        "--- End of LangGraph Example ---\n"
    )
    tool_results = [message.content for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert tool_results == ["70", "80", "85"]


async def test_langgraph_run_example_failure_leaves_only_the_announcement(program, chat_model, capsys):
    module = program("hello_world_langgraph")
    chat_model(module)  # no reply at all: the model call fails

    with pytest.raises(RuntimeError, match="Agent 'LangGraphArithmeticAgent': Graph execution failed"):
        await module.langgraph_example()

    assert capsys.readouterr().out.splitlines() == [
        "--- Agent: LangGraphArithmeticAgent ---",
        f"Query: {ARITHMETIC_QUERY}",
        "",
        "Running arun...",
    ]


def test_blocking_run_example_answers_through_the_weather_tool(ex, monkeypatch, capsys):
    register_script("weather", [ToolCall(name="weather_tool", args={"city": "tokyo "}), "Tokyo: 25°C, Clear skies."])
    monkeypatch.setattr("qorv_agents.agent.LangChainAgent", ex.with_model(LangChainAgent, "scripted/weather"))
    monkeypatch.delitem(sys.modules, "qorv_agents.examples.hello_world_langchain_lm_invoker", raising=False)

    names = runpy.run_module("qorv_agents.examples.hello_world_langchain_lm_invoker", run_name="__main__")

    assert capsys.readouterr().out == "Tokyo: 25°C, Clear skies.\n"
    prompts = names["langchain_agent"].lm_invoker.prompts
    assert "25°C, Clear skies" in repr(prompts[-1])


async def test_invoker_stream_example_prints_text_inline(ex, program, monkeypatch, capsys):
    module = program("hello_world_langchain_stream_lm_invoker")
    register_script("stream", ["The sum is 85."])
    monkeypatch.setattr(module, "LangChainAgent", ex.with_model(LangChainAgent, "scripted/stream"))

    await module.langchain_stream_example()

    assert capsys.readouterr().out == "The sum is 85."


async def test_invoker_stream_example_ends_with_the_runs_error(ex, program, monkeypatch, capsys):
    # A failed run ends the text stream with its error record, which the program reports as its failure.
    module = program("hello_world_langchain_stream_lm_invoker")
    register_script("stream", [RuntimeError("provider down")])
    monkeypatch.setattr(module, "LangChainAgent", ex.with_model(LangChainAgent, "scripted/stream"))

    with pytest.raises(SystemExit, match="^\nError: Streaming failed: .*Graph execution failed: provider down$"):
        await module.langchain_stream_example()

    assert capsys.readouterr().out == ""


async def test_langgraph_stream_example_streams_text_and_hides_tool_output(ex, program, chat_model, capsys):
    module = program("hello_world_langgraph_stream")
    chat_model(module, ex.call("add_numbers", a=23, b=47), ex.answer("23 plus 47 is 70."))

    await module.langgraph_stream_example()

    assert capsys.readouterr().out == (
        "--- Agent: LangGraphArithmeticStreamAgent ---\n"
        f"Query: {ARITHMETIC_QUERY}\n"
        "\nRunning arun_stream...\n"
        "23 plus 47 is 70."
        "\n\n--- End of LangGraph Stream Example ---\n"
    )


async def test_multi_agent_coordinator_answers_through_both_sub_agents(ex, program, chat_model, capsys):
    module = program("hello_world_multi_agent_langgraph")
    # One model serves all three agents, so its replies follow the order of the calls.
    model = chat_model(
        module,
        ex.call("delegate_to_WeatherAgent", query="What is the weather in Tokyo?"),
        ex.call("weather_tool", city="Tokyo"),
        ex.answer("Tokyo has 25°C and clear skies."),
        ex.call("delegate_to_MathAgent", query="What is 5 + 7?"),
        ex.call("add_numbers", a=5, b=7),
        ex.answer("5 + 7 = 12."),
        ex.answer("Tokyo: 25°C, clear. 5 + 7 = 12."),
    )

    await module.main()

    assert capsys.readouterr().out == (
        "--- Agents Initialized ---\n"
        "\n--- Running query: What is the weather in Tokyo and what is 5 + 7? ---\n"
        "Response: Tokyo: 25°C, clear. 5 + 7 = 12.\n"
    )
    coordinator_results = [message.content for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert coordinator_results == ["[WeatherAgent] Tokyo has 25°C and clear skies.", "[MathAgent] 5 + 7 = 12."]


async def test_adk_run_example_prints_tool_lines_between_announcement_and_answer(
    ex, program, adk_model, monkeypatch, capsys
):
    module = program("hello_world_google_adk")
    model = adk_model(
        [types.Part(function_call=types.FunctionCall(name="sum_numbers", args={"a": 23, "b": 47}))],
        [types.Part(text="The sum is 70.")],
    )
    monkeypatch.setattr(module, "GoogleADKAgent", ex.with_model(GoogleADKAgent, model))

    await module.google_adk_example()

    assert capsys.readouterr().out.splitlines() == [
        "--- Agent: GoogleADKCalculator ---",
        f"Query: {ARITHMETIC_QUERY}",
        "",
        "Running arun...",
        "Tool executed: sum_numbers(23, 47)",
        "[arun] Final Response: The sum is 70.",
        "--- End of Google ADK Example ---",
    ]


async def test_mcp_example_answers_with_the_weather_servers_tool(
    ex, program, chat_model, serve_on_loopback, monkeypatch, capsys
):
    module = program("hello_world_langgraph_mcp_http")
    # A fresh instance of the example server: its HTTP session manager runs once per instance. Run as a
    # module of its own even where another test imported it (runpy warns of an imported one).
    server_module = "qorv_agents.examples.mcp_servers.mcp_server_http"
    monkeypatch.delitem(sys.modules, server_module, raising=False)
    server = runpy.run_module(server_module)["mcp"]
    model = chat_model(module, ex.call("get_weather_forecast", day="monday"), ex.answer("Sunny on Monday."))

    with serve_on_loopback(server.streamable_http_app()) as base_url:
        settings = dict(module.mcp_config_http["weather_tools"], url=f"{base_url}/mcp/")
        monkeypatch.setattr(module, "mcp_config_http", {"weather_tools": settings})
        await module.main()

    assert capsys.readouterr().out == "Response: Sunny on Monday.\n"
    tool_results = [message.content for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert tool_results == ["Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"]


@pytest.mark.parametrize(
    ("name", "entry", "header", "failure"),
    [
        pytest.param(
            "hello_world_google_adk_stream",
            "google_adk_example_stream",
            "Streaming response:\n",
            # A failed model call names its model.
            "\nStreaming failed: Agent 'GoogleADKStreamingCalculator': The call of model '{model}' failed: pop from",
            id="model-raises",
        ),
        pytest.param(
            "hello_world_google_adk_mcp_http_stream",
            "main",
            "",
            "\nStreaming failed: Agent 'GoogleADKMCPHTTPStream': Failed to load tools from MCP servers: ",
            id="mcp-server-unreachable",
        ),
    ],
)
async def test_adk_stream_examples_end_with_the_runs_failure(
    ex, program, adk_model, monkeypatch, capsys, free_port, name, entry, header, failure
):
    module = program(name)
    # A model with no turn left raises when asked; the MCP server is on a port nobody serves.
    model = adk_model()
    monkeypatch.setattr(module, "GoogleADKAgent", ex.with_model(GoogleADKAgent, model))
    if hasattr(module, "mcp_config_http"):
        settings = dict(module.mcp_config_http["weather_tools"], url=f"http://127.0.0.1:{free_port()}/mcp/")
        monkeypatch.setattr(module, "mcp_config_http", {"weather_tools": settings})

    with pytest.raises(SystemExit) as exit_info:
        await getattr(module, entry)()

    assert str(exit_info.value.code).startswith(failure.format(model=model)), exit_info.value.code
    assert capsys.readouterr().out.endswith(header)
