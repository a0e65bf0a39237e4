"""A small MCP server for the client tests; runs over stdio when started as a program."""

import json

from mcp.server.fastmcp import FastMCP
from mcp.types import CallToolResult, ImageContent, TextContent


def build_server() -> FastMCP:
    server = FastMCP("Fixture")

    @server.tool(description="Echo the arguments it received as JSON.")
    def echo(city: str, count: int = 1) -> str:
        return json.dumps({"city": city, "count": count})

    @server.tool()
    def picture() -> CallToolResult:
        return CallToolResult(
            content=[
                TextContent(type="text", text="a red dot"),
                ImageContent(type="image", data="iVBORw0KGgo=", mimeType="image/png"),
            ]
        )

    @server.tool()
    def broken() -> CallToolResult:
        return CallToolResult(isError=True, content=[TextContent(type="text", text="disk full")])

    @server.resource("note://greeting", name="greeting", mime_type="text/plain")
    def greeting() -> str:
        return "hello"

    return server


if __name__ == "__main__":
    build_server().run(transport="stdio")
