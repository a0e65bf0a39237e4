"""A failing MCP tool is the model's business: the agent's run goes on with the failure as the tool's answer."""

import asyncio

import pytest
from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, TextContent

from tests.adk_agent.conftest import ScriptedAdkLlm, call, say
from tests.mcp.stalling_server import kill_when_called, stalling_server


def function_responses(model: str, request_index: int) -> list:
    request = ScriptedAdkLlm.requests[model][request_index]
    return [part.function_response.response for part in request.contents[-1].parts if part.function_response]


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_server_killed_mid_call_fails_the_call_within_seconds_and_the_run_goes_on(
    make_agent, tmp_path, transport
):
    pid_file = tmp_path / "server.pid"
    agent = make_agent([call("wait_here", pid_file=str(pid_file))], say("The server went away."))
    with stalling_server(transport) as settings:
        agent.add_mcp_server({"staller": settings})
        run = asyncio.create_task(agent.arun("Wait for me."))
        await kill_when_called(pid_file, run)
        async with asyncio.timeout(10):
            result = await run

    assert result["output"] == "The server went away."
    [response] = function_responses(agent.model, 1)
    assert response["status"] == "error"
    assert response["error"].startswith(f"MCP tool 'wait_here' ({transport}")
    assert "failed: McpError: " in response["error"]


@pytest.fixture(scope="module")
def broken_tool_url(serve_on_loopback):
    server = FastMCP("broken", host="127.0.0.1")

    @server.tool()
    def book_room(room: str) -> CallToolResult:
        """Book a meeting room."""
        return CallToolResult(isError=True, content=[TextContent(type="text", text=f"{room} is taken")])

    with serve_on_loopback(server.streamable_http_app()) as base_url:
        yield base_url + "/mcp"


async def test_an_error_result_goes_back_to_the_model_and_the_run_goes_on(make_agent, broken_tool_url):
    agent = make_agent([call("book_room", room="Ada")], say("Ada is taken; shall I try Grace?"))
    agent.add_mcp_server({"rooms": {"transport": "streamable-http", "url": broken_tool_url}})

    records = [record async for record in agent.arun_a2a_stream("Book Ada.")]

    assert records[-1] == {"status": "completed", "content": "Ada is taken; shall I try Grace?"}
    assert function_responses(agent.model, 1) == [
        {"status": "error", "error": "MCP tool execution failed: Ada is taken"}
    ]
