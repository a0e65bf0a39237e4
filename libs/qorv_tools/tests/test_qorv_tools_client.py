import json
import socket
import sys

import pytest
from langchain_core.tools import BaseTool
from starlette.responses import JSONResponse

from qorv_tools.mcp.client import session
from qorv_tools.mcp.client.client import MCPClient, MCPServerError
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.langchain.client import LangchainMCPClient
from qorv_tools.mcp.client.resource import MCPResource
from qorv_tools.mcp.client.tool import MCPTool
from qorv_tools.tool_failure import ToolFailureText

ALL_TRANSPORTS = pytest.mark.parametrize(
    "server_settings", ["stdio", "sse", "streamable-http"], indirect=True
)


class RecordingClient(MCPClient):
    def _process_tool(self, tool, config):
        return (tool, config)

    async def _process_resource(self, resource, config):
        return (resource, config)


@ALL_TRANSPORTS
async def test_tools_are_listed_and_called_with_their_arguments(server_settings):
    tools = await LangchainMCPClient({"fixture": server_settings}).get_tools()

    assert [tool.name for tool in tools] == ["echo", "picture", "broken"]
    echo = tools[0]
    assert isinstance(echo, BaseTool)
    assert echo.description == "Echo the arguments it received as JSON."
    assert set(echo.args) == {"city", "count"}
    assert json.loads(await echo.ainvoke({"city": "Oslo", "count": 3})) == {"city": "Oslo", "count": 3}


async def test_hooks_receive_each_tool_and_resource_with_its_server_settings(http_url):
    client = RecordingClient({"fixture": {"transport": "streamable-http", "url": http_url}})
    config = client.configurations["fixture"]

    tools = await client.get_tools()
    resources = await client.get_resources()

    assert all(isinstance(tool, MCPTool) and cfg is config for tool, cfg in tools)
    assert tools[0][0].input_schema["required"] == ["city"]
    [(resource, cfg)] = resources
    assert isinstance(resource, MCPResource) and cfg is config
    assert (str(resource.uri), resource.name, resource.mime_type) == ("note://greeting", "greeting", "text/plain")


async def test_renamed_tool_still_calls_the_server_tool(http_url):
    [echo, *_] = await LangchainMCPClient({"fixture": {"transport": "streamable-http", "url": http_url}}).get_tools()
    echo.name = "fixture_echo"
    assert json.loads(await echo.ainvoke({"city": "Rome"})) == {"city": "Rome", "count": 1}


async def test_non_text_content_travels_as_the_artifact(http_url):
    [_, picture, _] = await LangchainMCPClient({"fixture": {"transport": "streamable-http", "url": http_url}}).get_tools()
    message = await picture.ainvoke({"type": "tool_call", "id": "call-1", "name": "picture", "args": {}})
    assert message.content == "a red dot"
    assert [(item.type, item.data) for item in message.artifact] == [("image", "iVBORw0KGgo=")]


async def test_an_error_result_is_the_calls_failed_answer(http_url):
    [*_, broken] = await LangchainMCPClient({"fixture": {"transport": "streamable-http", "url": http_url}}).get_tools()
    answer = await broken.ainvoke({})
    assert answer == "MCP tool execution failed: disk full" and isinstance(answer, ToolFailureText)
    message = await broken.ainvoke({"name": broken.name, "args": {}, "id": "c1", "type": "tool_call"})
    assert (message.status, message.content) == ("error", "MCP tool execution failed: disk full")


# What the server answers a tool call with: the tool's answer, or an HTTP error status instead.
CALL_ANSWERS = {"answered": None, "refused": 401, "server-error": 500}


@pytest.mark.parametrize("status", CALL_ANSWERS.values(), ids=CALL_ANSWERS)
async def test_every_session_is_ended_on_the_server_whatever_the_call_got(serve_on_loopback, fixture_http_app, status):
    started, ended = [], []

    async def app(scope, receive, send):
        if scope["type"] != "http" or scope["method"] != "POST":
            if scope["type"] == "http" and scope["method"] == "DELETE":
                ended.append(scope["method"])
            await fixture_http_app(scope, receive, send)
            return
        received = [await receive()]
        while received[-1].get("more_body"):
            received.append(await receive())
        method = json.loads(b"".join(message.get("body", b"") for message in received)).get("method")
        if method == "initialize":
            started.append(method)
        if method == "tools/call" and status is not None:
            await JSONResponse({"error": "refused"}, status_code=status)(scope, receive, send)
            return

        async def replay():
            return received.pop(0) if received else await receive()

        await fixture_http_app(scope, replay, send)

    with serve_on_loopback(app, lifespan="on") as base:
        [echo, *_] = await LangchainMCPClient({"fixture": {"transport": "streamable-http", "url": base + "/mcp"}}).get_tools()
        answer = await echo.ainvoke({"city": "Oslo"})

    # The answer, or the failure naming the status ("... '401 Unauthorized' for url ...").
    assert ("Oslo" in answer) if status is None else (f"'{status} " in answer)
    # One session to list the tools, one for the call: each ended by the client.
    assert len(started) == len(ended) == 2


@pytest.mark.parametrize(
    ("suffix", "target"),
    [
        ("/@owner/server/mcp", b"/@owner/server/mcp"),
        ("/mcp?who@team", b"/mcp?who@team"),
        ("/mcp?email=me@x.org", b"/mcp?email=me@x.org"),
        ("/mcp#a@b", b"/mcp"),  # a fragment is never sent
    ],
)
async def test_an_at_sign_past_the_host_reaches_that_host_as_written(serve_on_loopback, fixture_http_app, suffix, target):
    targets = []

    async def app(scope, receive, send):
        if scope["type"] == "http":
            query = scope["query_string"]
            targets.append(scope["raw_path"] + (b"?" + query if query else b""))
            scope = {**scope, "path": "/mcp", "raw_path": b"/mcp"}
        await fixture_http_app(scope, receive, send)

    with serve_on_loopback(app, lifespan="on") as base:
        [echo, *_] = await LangchainMCPClient({"fixture": {"transport": "streamable-http", "url": base + suffix}}).get_tools()
        answer = await echo.ainvoke({"city": "Oslo"})

    assert "Oslo" in answer
    assert targets and set(targets) == {target}


@pytest.mark.parametrize(
    "settings",
    [
        {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": {"Authorization": "Bearer s3cret"}},
        {"transport": "streamable-http", "url": "http://127.0.0.1:9/mcp", "headers": {"Authorization": "Bearer s3cret"}},
        {"transport": "streamable-http", "url": "http://alice:s3cret@127.0.0.1:9/mcp?api_key=s3cret&v=2"},
        {"transport": "streamable-http", "url": "http://alice:pw@s3cret@127.0.0.1:9/mcp?apiKey=s3cret"},
        {"transport": "stdio", "command": "/nonexistent/mcp-server"},
        {"transport": "stdio", "command": sys.executable, "args": ["-c", "raise SystemExit(3)"]},
        {"transport": "stdio", "command": sys.executable, "args": ["-c", "raise SystemExit(3)", "http://a:s3cret@h/?token=s3cret"]},
        {
            "transport": "stdio", "command": sys.executable,
            "args": ["-c", "raise SystemExit(3)", "--api-key=s3cret", "--token", "s3cret", "-password=s3cret", "API_KEY=s3cret"],
        },
    ],
)
async def test_unreachable_server_raises_naming_the_server(settings):
    with pytest.raises(MCPServerError) as error:
        await LangchainMCPClient({"weather": settings}).get_tools()
    assert str(error.value).startswith("MCP server 'weather' (")
    assert "s3cret" not in str(error.value)
    assert "s3cret" not in repr(MCPConfiguration(**settings))
    assert not isinstance(error.value.__cause__, BaseExceptionGroup)


@pytest.fixture
def frozen_port():
    """A port whose connections the kernel accepts and nobody ever reads: a server frozen in place."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        yield listener.getsockname()[1]


@pytest.mark.parametrize(
    ("transport", "path", "cause"),
    [
        # The event stream may stay silent for the read time-out and a margin (1 + 1 s here).
        ("sse", "/sse", "no answer to GET http://127.0.0.1:{port}/sse within 2 s"),
        ("streamable-http", "/mcp", "Timed out while waiting for response to ClientRequest. Waited 1.0 seconds."),
    ],
    ids=["sse", "streamable-http"],
)
async def test_a_frozen_server_fails_saying_what_timed_out(frozen_port, transport, path, cause, monkeypatch):
    # httpx's read time-out has no text of its own: the error used to end in "failed: ".
    monkeypatch.setattr(session, "HTTP_READ_MARGIN", 1.0)  # the margin's default (5 s) only makes the wait longer
    url = f"http://alice:s3cret@127.0.0.1:{frozen_port}{path}?token=s3cret"
    with pytest.raises(MCPServerError) as error:
        await LangchainMCPClient({"frozen": {"transport": transport, "url": url, "read_timeout": 1}}).get_tools()
    assert str(error.value).endswith(" failed: " + cause.format(port=frozen_port))
    assert "s3cret" not in str(error.value)


async def test_no_servers_gives_no_tools():
    assert await LangchainMCPClient({}).get_tools() == []

