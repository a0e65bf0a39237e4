"""MCP servers that die or stall mid-call: every call ends with a clear error instead of waiting forever."""

import asyncio
import importlib.util
import re
import signal
import time

import pytest
from langchain_core.tools import ToolException

from qorv_tools.mcp.client.client import MCPServerError
from qorv_tools.tool_failure import ToolFailureText

from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient
from tests.mcp.stalling_server import SCRIPT, kill_when_called, stalling_server


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_langchain_tool_of_a_server_killed_mid_call_raises_within_seconds(tmp_path, transport):
    pid_file = tmp_path / "server.pid"
    with stalling_server(transport) as settings:
        [tool] = await LangchainMCPClient({"staller": settings}).get_tools()
        call = asyncio.create_task(tool.ainvoke({"pid_file": str(pid_file)}))
        await kill_when_called(pid_file, call)
        async with asyncio.timeout(10):
            answer = await call
        # The SDK's error, told in the tool's own words, as the failed call's answer.
        assert isinstance(answer, ToolFailureText) and "failed: McpError: " in answer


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


async def _call_langchain_tool(settings, pid_file):
    [tool] = await LangchainMCPClient({"staller": settings}).get_tools()
    answer = await tool.ainvoke({"pid_file": str(pid_file)})
    assert isinstance(answer, ToolFailureText)
    raise ToolException(answer)  # the tool answers its failure


async def _call_adk_tool(settings, pid_file):
    [tool] = await GoogleADKMCPClient({"staller": settings}).get_tools()
    answer = await tool.func(pid_file=str(pid_file))
    raise ToolException(answer["error"])  # the tool answers its failure


# Long enough for a loaded machine's server to answer the session's opening requests, which the same
# time-out bounds. Time-outs fire within seconds of their setting; stdio adds the SDK's few seconds of
# ending the process.
FROZEN_READ_TIMEOUT = 5
FROZEN_CALL_BOUND = FROZEN_READ_TIMEOUT + 10


@pytest.mark.parametrize("call", [_call_langchain_tool, _call_adk_tool], ids=["langchain", "adk"])
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_server_frozen_mid_call_fails_the_call_soon_after_the_read_timeout(tmp_path, transport, call):
    pid_file = tmp_path / "server.pid"
    with stalling_server(transport) as settings:
        settings["read_timeout"] = FROZEN_READ_TIMEOUT
        started = time.monotonic()
        calling = asyncio.create_task(call(settings, pid_file))
        await kill_when_called(pid_file, calling, signal.SIGSTOP)  # alive, holding its sockets, never answering
        async with asyncio.timeout(60):
            with pytest.raises(ToolException, match="McpError: Timed out while waiting for response"):
                await calling
        assert time.monotonic() - started < FROZEN_CALL_BOUND

        if transport != "stdio":  # a stdio session starts a server of its own
            # A new session with the frozen server: opening it is bounded as well.
            started = time.monotonic()
            async with asyncio.timeout(60):
                with pytest.raises(MCPServerError) as caught:
                    await LangchainMCPClient({"staller": settings}).get_tools()
            assert time.monotonic() - started < FROZEN_CALL_BOUND
            # What timed out is named: the SSE stream's read time-out has no text of its own.
            assert re.search(r"failed: (no answer to GET http://\S+/sse within 10 s|Timed out while waiting)", str(caught.value))
