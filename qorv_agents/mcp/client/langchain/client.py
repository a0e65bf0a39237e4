"""The LangChain MCP client, under this package's path."""

from qorv_tools.mcp.client.langchain.client import LangchainMCPClient

__all__ = ["LangchainMCPClient"]
