"""MCP servers that die or stall mid-call: every call ends with a clear error instead of waiting forever; a call
cancelled while its server sends is cancelled, never answered."""

import asyncio
import contextlib
import importlib.util
import re
import signal
import sys
import time

import pytest
from langchain_core.tools import ToolException

from qorv_tools.mcp.client import client as client_module
from qorv_tools.mcp.client.client import MAX_PAGES, MCPServerError
from qorv_tools.mcp.client.session import HTTP_READ_MARGIN
from qorv_tools.tool_failure import ToolFailureText

from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient
from tests.mcp import paging_server
from tests.mcp.stalling_server import SCRIPT, kill_when_called, stalling_server, wait_until_called

pytestmark = pytest.mark.long_module


async def server_tool(client, settings, name="wait_here"):
    return next(tool for tool in await client({"staller": settings}).get_tools() if tool.name == name)


@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_langchain_tool_of_a_server_killed_mid_call_raises_within_seconds(tmp_path, transport):
    pid_file = tmp_path / "server.pid"
    with stalling_server(transport) as settings:
        tool = await server_tool(LangchainMCPClient, settings)
        call = asyncio.create_task(tool.ainvoke({"pid_file": str(pid_file)}))
        await kill_when_called(pid_file, call)
        async with asyncio.timeout(10):
            answer = await call
        # The SDK's error, told in the tool's own words, as the failed call's answer.
        assert isinstance(answer, ToolFailureText) and "failed: McpError: " in answer


@pytest.fixture(scope="module")
def stalling_http_url(serve_on_loopback):
    spec = importlib.util.spec_from_file_location("mcp_stalling_server", SCRIPT)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with serve_on_loopback(module.build_server().streamable_http_app()) as base:
        yield base + "/mcp"


async def test_a_server_that_stops_answering_fails_the_call_after_the_read_timeout(stalling_http_url, tmp_path):
    # Long enough for listing the tools on a loaded machine (0.5 s was not), which the server answers.
    settings = {"transport": "streamable-http", "url": stalling_http_url, "read_timeout": 3.0}
    tool = await server_tool(GoogleADKMCPClient, settings)

    answer = await tool.func(pid_file=str(tmp_path / "server.pid"))

    assert answer["status"] == "error"
    assert "failed: McpError: Timed out while waiting for response" in answer["error"]
    assert answer["error"].endswith("Waited 3.0 seconds.")


async def _call_langchain_tool(settings, pid_file):
    tool = await server_tool(LangchainMCPClient, settings)
    answer = await tool.ainvoke({"pid_file": str(pid_file)})
    assert isinstance(answer, ToolFailureText)
    raise ToolException(answer)  # the tool answers its failure


async def _call_adk_tool(settings, pid_file):
    tool = await server_tool(GoogleADKMCPClient, settings)
    answer = await tool.func(pid_file=str(pid_file))
    raise ToolException(answer["error"])  # the tool answers its failure


# Long enough for a loaded machine's server to answer the session's opening requests, which the same
# time-out bounds: a stdio session waits for its server's process to start, an HTTP one asks a server
# already running. Time-outs fire within seconds of their setting; ending an HTTP session with the frozen
# server waits as long again, and stdio adds the SDK's few seconds of ending the process.
FROZEN_READ_TIMEOUTS = {"stdio": 5, "sse": 3, "streamable-http": 3}
FROZEN_CALL_MARGIN = 10
# Opening a session with a server already frozen waits for an answer that never comes: a short time-out
# shows the bound as well as a long one.
FROZEN_OPEN_TIMEOUT = 1


async def _open_session_with_frozen_server(settings) -> tuple[float, MCPServerError]:
    started = time.monotonic()
    with pytest.raises(MCPServerError) as caught:
        await LangchainMCPClient({"staller": {**settings, "read_timeout": FROZEN_OPEN_TIMEOUT}}).get_tools()
    return time.monotonic() - started, caught.value


@pytest.mark.parametrize("call", [_call_langchain_tool, _call_adk_tool], ids=["langchain", "adk"])
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_server_frozen_mid_call_fails_the_call_soon_after_the_read_timeout(tmp_path, transport, call):
    pid_file = tmp_path / "server.pid"
    with stalling_server(transport) as settings:
        settings["read_timeout"] = FROZEN_READ_TIMEOUTS[transport]
        started = time.monotonic()
        calling = asyncio.create_task(call(settings, pid_file))
        await kill_when_called(pid_file, calling, signal.SIGSTOP)  # alive, holding its sockets, never answering
        # A new session with the frozen server, opened while the call waits: opening it is bounded as well
        # (a stdio session starts a server of its own).
        opening = None if transport == "stdio" else asyncio.create_task(_open_session_with_frozen_server(settings))
        async with asyncio.timeout(60):
            with pytest.raises(ToolException, match="McpError: Timed out while waiting for response"):
                await calling
        assert time.monotonic() - started < FROZEN_READ_TIMEOUTS[transport] + FROZEN_CALL_MARGIN

        if opening is not None:
            async with asyncio.timeout(60):
                took, error = await opening
            assert took < FROZEN_OPEN_TIMEOUT + FROZEN_CALL_MARGIN
            # What timed out is named: the SSE stream's read time-out has no text of its own.
            within = f"{FROZEN_OPEN_TIMEOUT + HTTP_READ_MARGIN:g}"
            assert re.search(rf"failed: (no answer to GET http://\S+/sse within {within} s|Timed out while waiting)", str(error))


# How a caller stops a call, and what it must see: the cancellation itself, never an answer saying the call failed.
STOPS = {"task.cancel()": asyncio.CancelledError, "asyncio.timeout": TimeoutError}
CALLS = {
    "langchain": (LangchainMCPClient, lambda tool, pid_file: tool.ainvoke({"pid_file": pid_file})),
    "adk": (GoogleADKMCPClient, lambda tool, pid_file: tool.func(pid_file=pid_file)),
}


@pytest.fixture(scope="module")
def shared_servers():
    """A stalling server per transport, started when a test first asks for it, shared by the module's tests."""
    with contextlib.ExitStack() as stack:
        settings: dict[str, dict] = {}

        def server(transport):
            if transport not in settings:
                settings[transport] = stack.enter_context(stalling_server(transport))
            return dict(settings[transport])

        yield server


@pytest.mark.parametrize("stop", list(STOPS))
@pytest.mark.parametrize("client", list(CALLS))
@pytest.mark.parametrize("transport", ["stdio", "sse", "streamable-http"])
async def test_a_call_stopped_while_its_server_sends_is_stopped_not_answered(
    tmp_path, transport, client, stop, shared_servers
):
    pid_file = tmp_path / "server.pid"
    client_class, call_tool = CALLS[client]
    tool = await server_tool(client_class, shared_servers(transport), "chatter")  # log messages all through the call
    deadline = asyncio.timeout(None)

    async def calling():
        async with deadline:
            return await call_tool(tool, str(pid_file))

    call = asyncio.create_task(calling())
    await wait_until_called(pid_file, call)
    if stop == "task.cancel()":
        call.cancel()
    else:
        deadline.reschedule(asyncio.get_running_loop().time())
    async with asyncio.timeout(10):
        with pytest.raises(STOPS[stop]):
            await call


# A listing: (server's pages, seconds per page), its settings, the client's max_pages, the caller's own time-out,
# and what it ends with: the tools, a failure naming why, or the caller's time-out.
LISTINGS = {
    "pages up to the limit": (("5",), {"read_timeout": 30}, 5, None, 5),
    "one page past the limit": (("6",), {"read_timeout": 30}, 5, None, "lists its tools on more than 5 pages, the most one listing"),
    "a fresh cursor forever": (("endless",), {"read_timeout": 30}, MAX_PAGES, None, f"on more than {MAX_PAGES} pages"),
    # The server's own limit, over the client's either way: raised as the error text says, or lowered.
    "the server's limit raised past the client's": (("150",), {"max_pages": 150}, MAX_PAGES, None, 150),
    "the server's limit, one page past it": (
        ("6",), {"max_pages": 5}, MAX_PAGES, None, "on more than 5 pages, the most one listing fetches (raise the server's max_pages"
    ),
    "the server's limit of one page, one past it": (("2",), {"max_pages": 1}, MAX_PAGES, None, "on more than 1 page, the most"),
    # The margin past read_timeout set to none, so the rows take seconds: each page bounded, not the whole.
    "each page in time, all together longer than read_timeout": (("12", "0.25"), {"read_timeout": 1}, MAX_PAGES, None, 12),
    "a page late": (("3", "1.5"), {"read_timeout": 1}, MAX_PAGES, None, "(opening its session, or one page) did not end within 1 s"),
    "the caller's time-out while pages come": (("endless",), {"read_timeout": 30}, 10**9, 1.5, TimeoutError),
}


@pytest.mark.parametrize("case", list(LISTINGS))
async def test_a_listing_ends_within_its_page_limit_and_its_read_timeout(case, monkeypatch):
    server_args, server_settings, max_pages, caller_timeout, expected = LISTINGS[case]
    monkeypatch.setattr(client_module, "LISTING_MARGIN", 0)
    settings = {"transport": "stdio", "command": sys.executable, "args": [paging_server.__file__, *server_args], **server_settings}
    client = LangchainMCPClient({"pager": settings}, max_pages=max_pages)
    started = time.monotonic()

    async def listing():
        async with asyncio.timeout(caller_timeout):
            return await client.get_tools()

    if expected is TimeoutError:
        with pytest.raises(TimeoutError):
            await listing()
    elif isinstance(expected, str):
        with pytest.raises(MCPServerError, match=re.escape(expected)):
            await listing()
    else:
        assert isinstance(expected, int)
        assert [tool.name for tool in await listing()] == [f"tool_{n}" for n in range(1, expected + 1)]
    # Within the time-outs that end it (one per page), and the few seconds ending a stdio server takes.
    pages = expected if isinstance(expected, int) else 1
    read_timeout = float(server_settings.get("read_timeout", 30))
    assert time.monotonic() - started < (caller_timeout or read_timeout) * pages + 10


@pytest.mark.parametrize("where", ["client", "server's settings"])
@pytest.mark.parametrize("max_pages", [0, -1, 1.5, True, "5"])
def test_a_page_limit_that_is_no_count_of_pages_is_refused(max_pages, where):
    if where == "client":
        with pytest.raises(ValueError, match="max_pages must be an integer of at least 1"):
            LangchainMCPClient({}, max_pages=max_pages)
        return
    with pytest.raises(ValueError, match="Invalid settings for MCP server 'pager': max_pages: "):
        LangchainMCPClient({"pager": {"transport": "stdio", "command": "x", "max_pages": max_pages}})


def _graph_agent():
    from qorv_agents.agent import LangGraphReactAgent
    from tests.unfinished_turns import ScriptedStreamingChatModel

    agent = LangGraphReactAgent(name="pages", instruction="List.", model=ScriptedStreamingChatModel(replies=[]))
    return agent, lambda: agent.mcp_tools


def _adk_agent():
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent

    agent = GoogleADKAgent("pages", "List.", "gemini-2.0-flash")
    return agent, lambda: agent._mcp_tools


@pytest.mark.parametrize("make_agent", [_graph_agent, _adk_agent], ids=["graph agent", "ADK agent"])
async def test_an_agent_lists_as_many_pages_as_its_servers_settings_allow(make_agent):
    agent, mcp_tools = make_agent()
    settings = {"transport": "stdio", "command": sys.executable, "args": [paging_server.__file__, "150"], "max_pages": 150}
    agent.add_mcp_server({"pager": settings})

    await agent._register_mcp_tools()

    assert len(mcp_tools()) == 150
