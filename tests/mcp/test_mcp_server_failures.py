"""MCP servers that die or stall mid-call: every call ends with a clear error instead of waiting forever."""

import asyncio
import importlib.util

import pytest
from mcp.shared.exceptions import McpError

from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient
from tests.mcp.stalling_server import SCRIPT, kill_when_called, stalling_server


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_langchain_tool_of_a_server_killed_mid_call_raises_within_seconds(tmp_path, transport):
    pid_file = tmp_path / "server.pid"
    with stalling_server(transport) as settings:
        [tool] = await LangchainMCPClient({"staller": settings}).get_tools()
        call = asyncio.create_task(tool.ainvoke({"pid_file": str(pid_file)}))
        await kill_when_called(pid_file)
        async with asyncio.timeout(10):
            with pytest.raises(McpError):
                await call


@pytest.fixture(scope="module")
def stalling_http_url(serve_on_loopback):
    spec = importlib.util.spec_from_file_location("mcp_stalling_server", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with serve_on_loopback(module.build_server().streamable_http_app()) as base:
        yield base + "/mcp"


async def test_a_server_that_stops_answering_fails_the_call_after_the_read_timeout(stalling_http_url, tmp_path):
    settings = {"transport": "streamable-http", "url": stalling_http_url, "read_timeout": 0.5}
    [tool] = await GoogleADKMCPClient({"staller": settings}).get_tools()

    answer = await tool.func(pid_file=str(tmp_path / "server.pid"))

    assert answer["status"] == "error"
    assert "failed: McpError: Timed out while waiting for response" in answer["error"]
    assert answer["error"].endswith("Waited 0.5 seconds.")
