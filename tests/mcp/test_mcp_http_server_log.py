"""The streamable-HTTP example server's log when a client ends its session as clients do: no error record,
no stack trace (the MCP server library reports the session's closed stream as an error)."""

from __future__ import annotations

import logging
import subprocess
import sys
import tempfile

import anyio
import pytest
from mcp import ClientSession
from mcp.client.streamable_http import streamable_http_client

from qorv_agents.examples.mcp_servers.mcp_server_http import CLOSED_SESSION_STREAM_RECORD, ClosedSessionStreamFilter
from tests.child_servers import ChildServer


def record(message: str, error: BaseException) -> logging.LogRecord:
    return logging.LogRecord(
        "mcp.server.streamable_http", logging.ERROR, __file__, 1, message, None, (type(error), error, None)
    )


@pytest.mark.parametrize(
    ("message", "error", "kept"),
    [
        pytest.param(CLOSED_SESSION_STREAM_RECORD, anyio.ClosedResourceError(), False, id="closed-session-stream"),
        pytest.param(CLOSED_SESSION_STREAM_RECORD, RuntimeError("cannot encode"), True, id="other-writer-failure"),
        pytest.param("Error handling POST request", anyio.ClosedResourceError(), True, id="other-record"),
    ],
)
def test_only_the_closed_session_record_is_dropped(message, error, kept):
    assert ClosedSessionStreamFilter().filter(record(message, error)) is kept


async def test_a_client_ending_its_session_leaves_no_error_in_the_servers_log():
    with tempfile.TemporaryFile() as log:
        module = "qorv_agents.examples.mcp_servers.mcp_server_http"
        server = ChildServer(lambda port: ["-m", module], log, stdout=log, stderr=subprocess.STDOUT)
        try:
            url = f"http://127.0.0.1:{server.wait(20)}/mcp/"
            async with streamable_http_client(url) as (reader, writer, _):
                async with ClientSession(reader, writer) as session:
                    await session.initialize()
                    result = await session.call_tool("get_weather_forecast", {"day": "monday"})
                    assert "Sunny" in result.content[0].text
        finally:
            server.stop()  # the session's end is handled before the server reads its stop signal
        log.seek(0)
        text = log.read().decode(errors="replace")

    assert "Terminating session" in text, text  # the client ended its session
    assert "Traceback" not in text and '"ERROR"' not in text and "ERROR:" not in text, text
