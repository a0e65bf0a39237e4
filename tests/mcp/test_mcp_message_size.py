"""One limit on the size of a message a server sends, on every transport: a message up to it is read whole,
one past it fails the session naming the limit, and many messages together past it are read as they come.
Over HTTP the limit counts decoded bytes, whether the server compresses its answers or not."""

import asyncio
import contextlib
import sys
import time
import tracemalloc
import zlib
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any

import httpx
import pytest
from mcp.server.fastmcp import FastMCP
from qorv_tools.mcp.client import message_size
from qorv_tools.mcp.client.message_size import MessageTooLargeError, bounding_hook
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.session import create_session
from qorv_tools.tool_failure import ToolFailureText

from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient
from tests.mcp import paging_server

MIB = 1024 * 1024
HTTP_TRANSPORTS = ["sse", "streamable-http", "streamable-http, JSON answers"]
TRANSPORTS = ["stdio", *HTTP_TRANSPORTS, *(f"{transport}, gzip" for transport in HTTP_TRANSPORTS)]


class _Gzipped:
    """Every response body sent gzip'd whatever the request asks, each part flushed as it is sent (events
    stay events), noting the Accept-Encoding each request sent. With `mislabel`, bodies are sent as they are
    under that coding."""

    def __init__(self, app: Any) -> None:
        self.app = app
        self.asked: list[str] = []
        self.mislabel: bytes | None = None

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] != "http":
            return await self.app(scope, receive, send)
        self.asked.append(dict(scope["headers"]).get(b"accept-encoding", b"").decode())
        compressor = zlib.compressobj(wbits=zlib.MAX_WBITS | 16)

        async def send_gzipped(message: dict[str, Any]) -> None:
            if message["type"] == "http.response.start":
                headers = [(name, value) for name, value in message["headers"] if name.lower() != b"content-length"]
                message = {**message, "headers": [*headers, (b"content-encoding", self.mislabel or b"gzip")]}
            elif message["type"] == "http.response.body" and self.mislabel is None:
                more = message.get("more_body", False)
                body = compressor.compress(message.get("body", b"")) + compressor.flush(
                    zlib.Z_SYNC_FLUSH if more else zlib.Z_FINISH
                )
                message = {**message, "body": body}
            await send(message)

        await self.app(scope, receive, send_gzipped)


def _sized_server(json_response: bool) -> FastMCP:
    server = FastMCP("sized", host="127.0.0.1", json_response=json_response)

    # Named as the stdio server's first tool; unstructured, so the message holds the text once.
    @server.tool(structured_output=False)
    def tool_1(size: int) -> str:
        """A text of `size` bytes."""
        return "x" * size

    return server


GZIPPED: dict[str, _Gzipped] = {}


@pytest.fixture(scope="module")
def servers(serve_on_loopback: Callable[..., Any]) -> Iterator[dict[str, dict[str, Any]]]:
    # Per transport: how to make its app (each served once), and the path of its endpoint.
    apps: dict[str, tuple[Callable[[], Any], str]] = {
        "sse": (lambda: _sized_server(False).sse_app(), "/sse"),
        "streamable-http": (lambda: _sized_server(False).streamable_http_app(), "/mcp"),
        "streamable-http, JSON answers": (lambda: _sized_server(True).streamable_http_app(), "/mcp"),
    }
    GZIPPED.update({transport: _Gzipped(make()) for transport, (make, _) in apps.items()})
    settings: dict[str, dict[str, Any]] = {
        "stdio": {"transport": "stdio", "command": sys.executable, "args": [paging_server.__file__, "1"]},
    }
    with contextlib.ExitStack() as stack:
        for transport, (make, path) in apps.items():
            kind = transport.split(",")[0]
            for name, app in ((transport, make()), (f"{transport}, gzip", GZIPPED[transport])):
                url = stack.enter_context(serve_on_loopback(app, lifespan="auto" if kind == "sse" else "on"))
                settings[name] = {"transport": kind, "url": url + path}
        yield settings


# An answer's text (bytes) under a message limit: read whole, or the call failed naming the limit.
ANSWERS = {
    "just under the limit": (MIB - 1000, MIB),
    "one byte past the limit": (MIB + 1, MIB),
    # 100x a large answer: read in linear time (the SDK's stdio reader took 43 s for 30 MiB), or refused having
    # read no more than the limit.
    "32 MiB under the default limit": (32 * MIB, message_size.MAX_MESSAGE_BYTES),
    "past the default limit": (64 * MIB + 1, message_size.MAX_MESSAGE_BYTES),
}


async def _langchain_call(settings: dict[str, Any], size: int) -> tuple[bool, str]:
    [tool] = await LangchainMCPClient({"sizer": settings}).get_tools()
    answer = await tool.ainvoke({"size": size})
    return isinstance(answer, ToolFailureText), answer


async def _langchain_sync_call(settings: dict[str, Any], size: int) -> tuple[bool, str]:
    # A sync host's tool node: a thread without a running loop, the call run to its end there.
    [tool] = await LangchainMCPClient({"sizer": settings}).get_tools()
    answer = await asyncio.to_thread(tool.invoke, {"size": size})
    return isinstance(answer, ToolFailureText), answer


async def _adk_call(settings: dict[str, Any], size: int) -> tuple[bool, str]:
    [tool] = await GoogleADKMCPClient({"sizer": settings}).get_tools()
    called = await tool.func(size=size)
    return "error" in called, called.get("error") or called["result"]


CALLS = {"langchain": _langchain_call, "langchain, from a thread": _langchain_sync_call, "adk": _adk_call}


def _answer_rows() -> Iterator[Any]:
    """Every call on every transport at the limit. Every call reads through one session, so a large answer's
    cost is its transport's: the large answers are read by one call on every transport, and by every call on
    one transport (what each call makes of a large answer)."""
    for case, (size, _) in ANSWERS.items():
        for transport in TRANSPORTS:
            for call in CALLS:
                if size <= MIB + 1 or call == "langchain" or (size < 64 * MIB and transport == "streamable-http"):
                    yield pytest.param(case, transport, call, id=f"{case}-{transport}-{call}")


@pytest.mark.parametrize(("case", "transport", "call"), list(_answer_rows()))
async def test_an_answer_is_read_up_to_the_message_limit_on_every_transport(case, transport, call, servers, monkeypatch):
    size, limit = ANSWERS[case]
    monkeypatch.setattr(message_size, "MAX_MESSAGE_BYTES", limit)
    started = time.monotonic()

    failed, answer = await CALLS[call](servers[transport], size)

    assert time.monotonic() - started < 10
    if size < limit:
        assert not failed and answer == "x" * size
    else:
        assert failed and f"MessageTooLargeError: MCP server sent a message of more than {limit} bytes" in answer


@pytest.mark.parametrize("transport", TRANSPORTS)
async def test_many_answers_together_past_the_limit_are_read_in_one_session(transport, servers, monkeypatch):
    monkeypatch.setattr(message_size, "MAX_MESSAGE_BYTES", MIB)
    async with create_session(MCPConfiguration.model_validate(servers[transport])) as session:
        await session.initialize()
        for _ in range(5):  # over SSE, one event stream carries them all
            result = await session.call_tool("tool_1", {"size": MIB // 2})
            assert result.content[0].text == "x" * (MIB // 2)  # type: ignore[union-attr]


class _Chunks(httpx.AsyncByteStream):
    def __init__(self, chunks: list[bytes]) -> None:
        self._chunks = chunks

    async def __aiter__(self) -> AsyncIterator[bytes]:
        for chunk in self._chunks:
            yield chunk


def _events(ending: bytes, count: int, data: int) -> bytes:
    return b"".join(b"data: " + b"x" * data + ending + ending for _ in range(count))


def _zlib(body: bytes, wbits: int) -> bytes:
    compressor = zlib.compressobj(wbits=wbits)
    return compressor.compress(body) + compressor.flush()


def _gzip(body: bytes) -> bytes:
    return _zlib(body, zlib.MAX_WBITS | 16)


TOO_LARGE = (MessageTooLargeError, "more than 100 bytes")
EVENTS = "text/event-stream"
JSON = "application/json"

X100 = b"x" * 100
EVENTS_OF_60 = _events(b"\n", 20, 60)

# Bodies of a 100-byte limit, counted decoded: (content type, content coding, body as sent, chunk size,
# the body read when it is read whole, else the failure and its text).
BODIES: dict[str, tuple[str, str, bytes, int, bytes | tuple[type[Exception], str]]] = {
    "events under the limit each, past it together": (EVENTS, "", EVENTS_OF_60, 7, EVENTS_OF_60),
    "the same, CR LF line ends": (EVENTS, "", _events(b"\r\n", 20, 60), 7, _events(b"\r\n", 20, 60)),
    "the same, CR line ends": (EVENTS, "", _events(b"\r", 20, 60), 7, _events(b"\r", 20, 60)),
    "blank lines split between chunks": (EVENTS, "", _events(b"\r\n", 20, 60), 1, _events(b"\r\n", 20, 60)),
    "one event of many lines past the limit": (EVENTS, "", b"data: x\n" * 20 + b"\n", 50, TOO_LARGE),
    "one event past the limit, its end in the chunk after": (EVENTS, "", _events(b"\n", 2, 101), 64, TOO_LARGE),
    "a JSON body past the limit": (JSON, "", b"[" + b"1," * 60 + b"1]", 10, TOO_LARGE),
    "a JSON body of the limit": (JSON, "", X100, 3, X100),
    "a gzip JSON body of the limit": (JSON, "gzip", _gzip(X100), 3, X100),
    "a gzip JSON body one past the limit, sent in fewer bytes": (JSON, "gzip", _gzip(b"x" * 101), 1000, TOO_LARGE),
    "gzip events under the limit each, past it together": (EVENTS, "gzip", _gzip(EVENTS_OF_60), 1000, EVENTS_OF_60),
    "the same, a byte at a time": (EVENTS, "gzip", _gzip(EVENTS_OF_60), 1, EVENTS_OF_60),
    "a gzip event one past the limit": (EVENTS, "gzip", _gzip(_events(b"\n", 2, 95)), 1000, TOO_LARGE),
    "two gzip members": (JSON, "gzip", _gzip(b"x" * 50) + _gzip(b"y" * 50), 7, b"x" * 50 + b"y" * 50),
    "x-gzip, gzip's other name": (JSON, "x-gzip", _gzip(X100), 1000, X100),
    "deflate with its zlib wrapper": (JSON, "deflate", _zlib(X100, zlib.MAX_WBITS), 5, X100),
    "deflate without it": (JSON, "deflate", _zlib(X100, -zlib.MAX_WBITS), 5, X100),
    "deflate without it, a byte at a time": (JSON, "deflate", _zlib(X100, -zlib.MAX_WBITS), 1, X100),
    "raw deflate one past the limit": (JSON, "deflate", _zlib(b"x" * 101, -zlib.MAX_WBITS), 1000, TOO_LARGE),
    "gzip over gzip": (JSON, "gzip, gzip", _gzip(_gzip(X100)), 1000, X100),
    "gzip over gzip, one past the limit": (JSON, "gzip, gzip", _gzip(_gzip(b"x" * 101)), 1000, TOO_LARGE),
    "identity": (JSON, "Identity", X100, 1000, X100),
    "a body that is not gzip": (JSON, "gzip", X100, 1000, (httpx.DecodingError, "could not be decoded")),
    "a coding not asked for": (JSON, "br", X100, 1000, (httpx.DecodingError, "'br' coding, not gzip, deflate")),
}


async def _read_through_hook(content_type: str, coding: str, body: bytes, size: int, told: list[Exception]) -> bytes:
    chunks = [body[at : at + size] for at in range(0, len(body), size)]
    headers = {"content-type": content_type, "content-length": str(len(body))}
    if coding:
        headers["content-encoding"] = coding
    response = httpx.Response(200, headers=headers, stream=_Chunks(chunks))
    await bounding_hook(told.append)(response)
    return await response.aread()


@pytest.mark.parametrize("case", list(BODIES))
async def test_a_response_is_bounded_per_event_or_per_body_as_decoded(case, monkeypatch):
    content_type, coding, body, size, read = BODIES[case]
    monkeypatch.setattr(message_size, "MAX_MESSAGE_BYTES", 100)
    told: list[Exception] = []

    if isinstance(read, bytes):
        assert await _read_through_hook(content_type, coding, body, size, told) == read and not told
        return
    failure, text = read
    with pytest.raises(failure, match=text) as caught:
        await _read_through_hook(content_type, coding, body, size, told)
    assert told == [caught.value]


@pytest.mark.parametrize("content_type", [EVENTS, JSON])
async def test_a_compressed_body_never_expands_past_the_limit(content_type, monkeypatch):
    # 64 MiB of text in about 64 KiB of gzip, received as one chunk: refused having decoded little more
    # than the limit (httpx's own decoder makes the whole 64 MiB of the chunk at once).
    monkeypatch.setattr(message_size, "MAX_MESSAGE_BYTES", MIB)
    compressor = zlib.compressobj(1, wbits=zlib.MAX_WBITS | 16)
    body = b"".join(compressor.compress(b"data: " + b"x" * MIB) for _ in range(64)) + compressor.flush()
    tracemalloc.start()
    try:
        with pytest.raises(MessageTooLargeError):
            await _read_through_hook(content_type, "gzip", body, len(body), [])
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 * MIB


@pytest.mark.parametrize(
    ("coding", "error"), [(b"br", "sent a body in the 'br' coding, not gzip, deflate"), (b"gzip", "could not be decoded")]
)
@pytest.mark.parametrize("transport", HTTP_TRANSPORTS)
async def test_a_body_in_another_coding_or_undecodable_fails_at_once_naming_why(transport, coding, error, servers):
    # Over SSE the server's first event fails too: the session must not wait for the endpoint it never reads.
    GZIPPED[transport].mislabel = coding
    try:
        started = time.monotonic()
        settings = {**servers[f"{transport}, gzip"], "read_timeout": 10}  # a hang fails the test, not the suite
        with pytest.raises(httpx.DecodingError, match=error):
            async with create_session(MCPConfiguration.model_validate(settings)) as session:
                await session.initialize()
        assert time.monotonic() - started < 5
    finally:
        GZIPPED[transport].mislabel = None


@pytest.mark.parametrize("transport", HTTP_TRANSPORTS)
async def test_sessions_ask_only_for_the_codings_they_decode(transport, servers):
    GZIPPED[transport].asked.clear()
    async with create_session(MCPConfiguration.model_validate(servers[f"{transport}, gzip"])) as session:
        await session.initialize()
        await session.list_tools()
    assert set(GZIPPED[transport].asked) == {"gzip, deflate"}
