"""MCP clients: ADK function tools for ADK agents, LangChain tools for graph agents."""

from qorv_agents.mcp.client.google_adk.client import GoogleADKMCPClient
from qorv_agents.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["GoogleADKMCPClient", "LangchainMCPClient"]
