"""A resource as an MCP server lists it."""

from mcp import types
from pydantic import AnyUrl, BaseModel


class MCPResource(BaseModel):
    """One listed resource; its content is read separately."""

    uri: AnyUrl
    name: str
    description: str | None = None
    mime_type: str | None = None
    annotations: types.Annotations | None = None

    @classmethod
    def from_mcp(cls, resource: types.Resource) -> "MCPResource":
        return cls(
            uri=resource.uri,
            name=resource.name,
            description=resource.description,
            mime_type=resource.mimeType,
            annotations=resource.annotations,
        )
