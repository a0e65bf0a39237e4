"""MCP client whose tools are LangChain tools."""

from typing import Any

from langchain_core.tools import BaseTool, StructuredTool

from qorv_tools.mcp.client.client import MCPClient
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.langchain.result import convert_call_tool_result
from qorv_tools.mcp.client.session import create_session
from qorv_tools.mcp.client.tool import MCPTool


class LangchainMCPClient(MCPClient):
    """`get_tools` returns one LangChain tool per server tool.

    A tool's arguments are described by the server's input schema. Each call opens
    its own session, calls the tool under the name the server listed (agents may
    rename the LangChain tool afterwards), and closes the session. The tool answers
    with the call's text; non-text contents travel as the tool message's artifact.
    """

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> BaseTool:
        server_tool_name = tool.name

        async def call_mcp_tool(**arguments: Any) -> tuple[str, list[Any]]:
            async with create_session(config) as session:
                await session.initialize()
                result = await session.call_tool(server_tool_name, arguments)
            return convert_call_tool_result(result)

        return StructuredTool(
            name=tool.name,
            description=tool.description or f"MCP tool: {tool.name}",
            args_schema=tool.input_schema,
            coroutine=call_mcp_tool,
            response_format="content_and_artifact",
        )
