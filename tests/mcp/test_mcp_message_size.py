"""One limit on the size of a message a server sends, on every transport: a message up to it is read whole,
one past it fails the session naming the limit, and many messages together past it are read as they come."""

import asyncio
import sys
import time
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
TRANSPORTS = ["stdio", "sse", "streamable-http", "streamable-http, JSON answers"]


def _sized_server(json_response: bool) -> FastMCP:
    server = FastMCP("sized", host="127.0.0.1", json_response=json_response)

    # Named as the stdio server's first tool; unstructured, so the message holds the text once.
    @server.tool(structured_output=False)
    def tool_1(size: int) -> str:
        """A text of `size` bytes."""
        return "x" * size

    return server


@pytest.fixture(scope="module")
def servers(serve_on_loopback: Callable[..., Any]) -> Iterator[dict[str, dict[str, Any]]]:
    with (
        serve_on_loopback(_sized_server(False).sse_app()) as sse,
        serve_on_loopback(_sized_server(False).streamable_http_app(), lifespan="on") as events,
        serve_on_loopback(_sized_server(True).streamable_http_app(), lifespan="on") as json_answers,
    ):
        yield {
            "stdio": {"transport": "stdio", "command": sys.executable, "args": [paging_server.__file__, "1"]},
            "sse": {"transport": "sse", "url": sse + "/sse"},
            "streamable-http": {"transport": "streamable-http", "url": events + "/mcp"},
            "streamable-http, JSON answers": {"transport": "streamable-http", "url": json_answers + "/mcp"},
        }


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


@pytest.mark.parametrize("call", list(CALLS))
@pytest.mark.parametrize("transport", TRANSPORTS)
@pytest.mark.parametrize("case", list(ANSWERS))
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


# Bodies of a 100-byte limit: (content type, body, chunk size, whether it is read whole).
BODIES = {
    "events under the limit each, past it together": ("text/event-stream", _events(b"\n", 20, 60), 7, True),
    "the same, CR LF line ends": ("text/event-stream", _events(b"\r\n", 20, 60), 7, True),
    "the same, CR line ends": ("text/event-stream", _events(b"\r", 20, 60), 7, True),
    "blank lines split between chunks": ("text/event-stream", _events(b"\r\n", 20, 60), 1, True),
    "one event of many lines past the limit": ("text/event-stream", b"data: x\n" * 20 + b"\n", 50, False),
    "one event past the limit, its end in the chunk after": ("text/event-stream", _events(b"\n", 2, 101), 64, False),
    "a JSON body past the limit": ("application/json", b"[" + b"1," * 60 + b"1]", 10, False),
    "a JSON body of the limit": ("application/json", b"x" * 100, 3, True),
}


@pytest.mark.parametrize("case", list(BODIES))
async def test_a_response_is_bounded_per_event_or_per_body(case, monkeypatch):
    content_type, body, size, whole = BODIES[case]
    monkeypatch.setattr(message_size, "MAX_MESSAGE_BYTES", 100)
    told: list[MessageTooLargeError] = []
    chunks = [body[at : at + size] for at in range(0, len(body), size)]
    response = httpx.Response(200, headers={"content-type": content_type}, stream=_Chunks(chunks))
    await bounding_hook(told.append)(response)

    if whole:
        assert await response.aread() == body and not told
        return
    with pytest.raises(MessageTooLargeError, match="more than 100 bytes") as caught:
        await response.aread()
    assert told == [caught.value]
