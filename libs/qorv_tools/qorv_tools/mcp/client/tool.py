"""A tool as an MCP server lists it."""

from typing import Any

from mcp import types
from pydantic import BaseModel, Field


def _empty_object_schema() -> dict[str, Any]:
    return {"type": "object", "properties": {}}


class MCPTool(BaseModel):
    """Name, description and JSON input schema of one server tool."""

    name: str
    description: str | None = None
    input_schema: dict[str, Any] = Field(default_factory=_empty_object_schema)

    @classmethod
    def from_mcp(cls, tool: types.Tool) -> "MCPTool":
        return cls(
            name=tool.name,
            description=tool.description,
            input_schema=tool.inputSchema or _empty_object_schema(),
        )
