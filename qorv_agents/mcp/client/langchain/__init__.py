"""MCP client for graph agents."""

from qorv_agents.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["LangchainMCPClient"]
