"""Weather Forecast MCP Tool by Streamable HTTP."""

from qorv_agents.examples.stopping import run_until_stopped, stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take a second: a Ctrl-C meanwhile is the one line "Stopped."

import logging

import anyio
from mcp.server.fastmcp import FastMCP

from qorv_agents.examples.tools.weather_forecast_tool import get_weather_forecast

mcp = FastMCP("Weather_Forecast")
mcp.add_tool(get_weather_forecast)

# The MCP server library's record, with its stack trace, for a client that ends its session (the usual end of a
# client's run): the session's stream for server-sent messages is closed under its writer.
CLOSED_SESSION_STREAM_RECORD = "Error in standalone SSE writer"


class ClosedSessionStreamFilter(logging.Filter):
    """Drops that one expected record; the same writer's other failures are kept."""

    def filter(self, record: logging.LogRecord) -> bool:
        error = record.exc_info[1] if record.exc_info else None
        return not (record.msg == CLOSED_SESSION_STREAM_RECORD and isinstance(error, anyio.ClosedResourceError))


def quiet_closed_sessions() -> None:
    """Keeps a client's normal disconnect off the server's log (once, however often called)."""
    library_logger = logging.getLogger("mcp.server.streamable_http")
    if not any(isinstance(kept, ClosedSessionStreamFilter) for kept in library_logger.filters):
        library_logger.addFilter(ClosedSessionStreamFilter())


if __name__ == "__main__":
    quiet_closed_sessions()
    run_until_stopped(lambda: mcp.run(transport="streamable-http"))
