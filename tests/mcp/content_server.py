"""An MCP server whose tools answer with images, embedded resources and errors."""

from mcp.server.fastmcp import FastMCP
from mcp.types import (
    AudioContent,
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    TextContent,
    TextResourceContents,
)

PNG_BASE64 = "iVBORw0KGgo="
PIXEL_BYTES = b"\x89PNG\r\n\x1a\n"


def build_server() -> FastMCP:
    server = FastMCP("Content")

    @server.tool()
    def mixed() -> CallToolResult:
        return CallToolResult(
            content=[
                TextContent(type="text", text="here you are"),
                ImageContent(type="image", data=PNG_BASE64, mimeType="image/png"),
                AudioContent(type="audio", data="AAAA", mimeType="audio/wav"),
                EmbeddedResource(
                    type="resource",
                    resource=TextResourceContents(uri="note://readme", text="read me", mimeType="text/plain"),
                ),
                EmbeddedResource(
                    type="resource",
                    resource=BlobResourceContents(uri="data://blob", blob="AAEC", mimeType="application/octet-stream"),
                ),
            ]
        )

    @server.tool()
    def broken() -> CallToolResult:
        return CallToolResult(
            isError=True,
            content=[TextContent(type="text", text="disk full"), TextContent(type="text", text="try later")],
        )

    @server.resource("note://greeting", name="greeting", description="A greeting", mime_type="text/plain")
    def greeting() -> str:
        return "hello"

    @server.resource("data://pixel", name="pixel", mime_type="image/png")
    def pixel() -> bytes:
        return PIXEL_BYTES

    return server
