"""Configuration for MCP servers."""

import sys

mcp_config_sse = {
    "weather_tools": {
        "url": "http://127.0.0.1:8000/sse",
        "transport": "sse",
    }
}

mcp_config_stdio = {
    "weather_tools": {
        # The interpreter running this program, so the server finds the same installed packages.
        "command": sys.executable,
        "args": ["qorv_agents/examples/mcp_servers/mcp_server_stdio.py"],
        "transport": "stdio",
    }
}

mcp_config_http = {
    "weather_tools": {
        "url": "http://127.0.0.1:8000/mcp/",
        "transport": "streamable-http",
    }
}
