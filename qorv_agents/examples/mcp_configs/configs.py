"""Configuration for MCP servers."""

import sys
from pathlib import Path

# The stdio server script, found next to this package wherever the program is started from.
STDIO_SERVER_SCRIPT = Path(__file__).resolve().parent.parent / "mcp_servers" / "mcp_server_stdio.py"

# How long the programs wait for each of an MCP server's answers: a server that takes the connection and never answers
# ends the program within a minute, as a model that never answers does (the library's own default is 300 s).
MCP_WAIT_SECONDS = 60.0

mcp_config_sse = {
    "weather_tools": {
        "url": "http://127.0.0.1:8000/sse",
        "transport": "sse",
        "read_timeout": MCP_WAIT_SECONDS,
    }
}

mcp_config_stdio = {
    "weather_tools": {
        # The interpreter running this program, so the server finds the same installed packages.
        "command": sys.executable,
        "args": [str(STDIO_SERVER_SCRIPT)],
        "transport": "stdio",
        "read_timeout": MCP_WAIT_SECONDS,
    }
}

mcp_config_http = {
    "weather_tools": {
        "url": "http://127.0.0.1:8000/mcp/",
        "transport": "streamable-http",
        "read_timeout": MCP_WAIT_SECONDS,
    }
}
