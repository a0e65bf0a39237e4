"""Open an MCP client session over the transport a server's settings name."""

from collections.abc import AsyncIterator
from contextlib import AbstractAsyncContextManager, asynccontextmanager
from typing import Any

from mcp import ClientSession, StdioServerParameters
from mcp.client.sse import sse_client
from mcp.client.stdio import stdio_client
from mcp.client.streamable_http import streamable_http_client
from mcp.shared._httpx_utils import create_mcp_http_client

from qorv_tools.mcp.client.config import MCPConfiguration


def _single_cause(error: BaseExceptionGroup) -> BaseException:
    """The one real failure inside nested task-group wrappers, or the group itself."""
    while isinstance(error, BaseExceptionGroup) and len(error.exceptions) == 1:
        error = error.exceptions[0]
    return error


@asynccontextmanager
async def _streamable_http_streams(config: MCPConfiguration) -> AsyncIterator[tuple[Any, Any]]:
    async with create_mcp_http_client(headers=config.headers) as http_client:
        async with streamable_http_client(config.url or "", http_client=http_client) as (read, write, _):
            yield read, write


def _transport_streams(config: MCPConfiguration) -> AbstractAsyncContextManager[tuple[Any, ...]]:
    if config.transport == "stdio":
        return stdio_client(StdioServerParameters(command=config.command or "", args=list(config.args)))
    if config.transport == "sse":
        return sse_client(config.url or "", headers=config.headers)
    return _streamable_http_streams(config)


@asynccontextmanager
async def create_session(config: MCPConfiguration) -> AsyncIterator[ClientSession]:
    """Yield a ClientSession that the caller still has to `initialize`.

    Leaving the context closes the session and its transport (a stdio server
    process ends). Failures surface as themselves rather than wrapped in the
    transports' task-group exception groups.
    """
    try:
        async with _transport_streams(config) as streams:
            read_stream, write_stream = streams[0], streams[1]
            async with ClientSession(read_stream, write_stream) as session:
                yield session
    except BaseExceptionGroup as group:
        cause = _single_cause(group)
        if cause is group:
            raise
        raise cause from None
