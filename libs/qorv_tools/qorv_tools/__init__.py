"""qorv_tools layer: the MCP client layer (server settings, sessions, client base, LangChain MCP client)."""
