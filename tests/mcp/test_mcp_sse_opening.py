"""Opening a session with an SSE server whose event stream goes wrong before it names its message endpoint:
the session fails at once, naming the server and what it sent, instead of waiting its whole read time-out.
An endpoint on the server's origin, in whatever pieces it comes, opens as before.

The server is written without the SDK (a raw event stream), so it can send what an SDK server never does.
"""

from __future__ import annotations

import time
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any

import anyio
import httpx
import pytest
from mcp.shared.exceptions import McpError
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.session import _OpeningWatch, _TransportEnd, create_session
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route

from tests.mcp.test_mcp_message_size import _Chunks

# What the server's stream opens with, one chunk per item; then it stays open, sending nothing.
OPENINGS: dict[str, list[bytes]] = {
    "a first message that is not JSON": [b"event: message\r\ndata: {not json at all\r\n\r\n"],
    # Masked with its lines as sent, then made one line: a key opening its line reads as one only there.
    "a first message of YAML with a bearer under its key": [b"data: auth:\ndata:   bearer: s3cr3t-planted\n\n"],
    "a JSON-RPC message before the endpoint": [b'data: {"jsonrpc":"2.0","method":"notifications/ping"}\n\n'],
    # Read to its 200th byte, inside a URL's password before its "@": the word cut there is left out.
    "a first message cut inside a URL's password": [b"data: " + b"x" * 180 + b" https://svc:s3cr3t-planted@db/x\n\n"],
    "an endpoint on another origin": [b"event: endpoint\ndata: http://elsewhere.test/messages/\n\n"],
    # The same host and port to the HTTP client, another origin to the SDK's reader, which compares them as text.
    "an endpoint on the server's host with a user part": [b"event: endpoint\ndata: http://u@{host}/messages/\n\n"],
}
ERRORS = {
    "a first message that is not JSON": "sent a first message that is not JSON-RPC: {not json at all",
    "a first message of YAML with a bearer under its key": "sent a first message that is not JSON-RPC: auth: bearer: ***",
    "a JSON-RPC message before the endpoint": "sent a message before naming its message endpoint",
    "a first message cut inside a URL's password": "sent a first message that is not JSON-RPC: " + "x" * 180 + "...",
    "an endpoint on another origin": "named a message endpoint on another origin: http://elsewhere.test/messages/",
    "an endpoint on the server's host with a user part": "named a message endpoint on another origin: http://{host}/messages/",
}


def _app(chunks: Callable[[], list[bytes]]) -> Starlette:
    async def events(request: Request) -> StreamingResponse:
        async def body() -> AsyncIterator[bytes]:
            for chunk in chunks():
                yield chunk
            await anyio.sleep_forever()

        return StreamingResponse(body(), media_type="text/event-stream")

    return Starlette(routes=[Route("/sse", events)])


@pytest.fixture(scope="module")
def server(serve_on_loopback: Callable[..., Any]) -> Iterator[tuple[str, list[list[bytes]]]]:
    opening: list[list[bytes]] = [[]]
    with serve_on_loopback(_app(lambda: opening[0]), lifespan="off") as url:
        yield url + "/sse", opening


@pytest.mark.parametrize("case", OPENINGS)
async def test_an_opening_gone_wrong_fails_at_once_naming_the_server(case, server):
    url, opening = server
    host = httpx.URL(url).netloc.decode()
    opening[0] = [chunk.replace(b"{host}", host.encode()) for chunk in OPENINGS[case]]
    started = time.monotonic()
    # A hang fails the test at 10 s, not the suite at the default 300 s.
    config = MCPConfiguration.model_validate({"transport": "sse", "url": url + "?key=secret", "read_timeout": 10})
    with pytest.raises(McpError) as caught:
        async with create_session(config) as session:
            await session.initialize()
    assert time.monotonic() - started < 5
    assert str(caught.value) == f"MCP server at {url} {ERRORS[case].replace('{host}', host)}"


@pytest.mark.parametrize(
    "chunks",
    [
        [b"event: endpoint\r\ndata: /messages/?session_id=1\r\n\r\n", b"data: {not json, after the endpoint}\r\n\r\n"],
        # "\r\n" split between reads is one line end: the event does not end before its data.
        [b"event: endpoint\r", b"\ndata: /messages/?session_id=1\r", b"\n\r", b"\n", b"data: {not json}\n\n"],
        [b": a comment\n\n", b"event: endpoint\ndata: /messag", b"es/\n\n", b"data: {not json}\n\n"],
    ],
    ids=["whole", "line ends split", "a comment first, the endpoint in pieces"],
)
async def test_an_endpoint_on_the_servers_origin_opens_and_the_stream_passes_whole(chunks):
    end = _TransportEnd()
    watched = _OpeningWatch(_Chunks(chunks), "http://127.0.0.1:1/sse", end)
    assert [chunk async for chunk in watched] == chunks
    assert end.error is None


async def test_an_endpoint_the_sdk_takes_for_the_servers_origin_is_not_refused(server):
    """The origin is read as the SDK's reader reads it, from the setting's URL as written: a host in capitals in
    both is one origin (the session goes on to the endpoint, which this server does not answer)."""
    url, opening = server
    written = url.replace("127.0.0.1", "LOCALHOST")
    opening[0] = [f"event: endpoint\ndata: {written.removesuffix('/sse')}/messages/?session_id=1\n\n".encode()]
    config = MCPConfiguration.model_validate({"transport": "sse", "url": written, "read_timeout": 10})
    with pytest.raises(McpError) as caught:
        async with create_session(config) as session:
            await session.initialize()
    assert "another origin" not in str(caught.value) and "404" in str(caught.value)
