"""Configuration for MCP servers."""

mcp_config_sse = {
    "weather_tools": {
        "url": "http://127.0.0.1:8000/sse",
        "transport": "sse",
    }
}

mcp_config_stdio = {
    "weather_tools": {
        "command": "python",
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
