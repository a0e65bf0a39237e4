"""MCP client layer: server settings, sessions, and the client base with its conversion hooks."""

from qorv_tools.mcp.client.client import MCPClient, MCPServerError
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.resource import MCPResource
from qorv_tools.mcp.client.session import create_session
from qorv_tools.mcp.client.tool import MCPTool

__all__ = [
    "MCPClient",
    "MCPConfiguration",
    "MCPResource",
    "MCPServerError",
    "MCPTool",
    "create_session",
]
