"""MCP client for Google ADK agents."""

from qorv_agents.mcp.client.google_adk.client import GoogleADKMCPClient

__all__ = ["GoogleADKMCPClient"]
