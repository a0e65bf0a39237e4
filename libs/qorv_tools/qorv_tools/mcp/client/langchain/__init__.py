"""MCP tools as LangChain tools."""

from qorv_tools.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["LangchainMCPClient"]
