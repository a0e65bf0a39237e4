"""MCP client adapters for the agent kinds."""

__all__: list[str] = []
