"""MCP client whose tools are LangChain tools."""

from typing import Any

from langchain_core.tools import BaseTool, StructuredTool, ToolException

from qorv_tools.mcp.client.client import MCPClient, tool_call_failure_text
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.langchain.result import convert_call_tool_result
from qorv_tools.mcp.client.session import create_session
from qorv_tools.mcp.client.tool import MCPTool
from qorv_tools.tool_failure import ToolFailureText


class LangchainMCPClient(MCPClient):
    """`get_tools` returns one LangChain tool per server tool.

    A tool's arguments are described by the server's input schema. Each call opens
    its own session, calls the tool under the name the server listed (agents may
    rename the LangChain tool afterwards), and closes the session. The tool answers
    with the call's text; non-text contents travel as the tool message's artifact.
    A call that fails, or that the server answers with an error result, raises `ToolException` with a
    masked text the model may read; the tool handles it itself (`handle_tool_error`), so that in any
    host's tool node (LangGraph's prebuilt agent on its defaults among them) the model gets that text
    as a failed call's answer and the run goes on. Invoked with its arguments alone the tool answers
    with a `ToolFailureText`.
    """

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> BaseTool:
        server_tool_name = tool.name

        async def call_mcp_tool(**arguments: Any) -> tuple[str, list[Any]]:
            try:
                async with create_session(config) as session:
                    await session.initialize()
                    result = await session.call_tool(server_tool_name, arguments)
            except Exception as error:
                # Whatever handles a tool's error (an agent's tool node, a host's) shows its text to the
                # model: the cause's text, which may quote the server's URL with its secrets, stays out.
                raise ToolException(tool_call_failure_text(server_tool_name, config, error)) from None
            return convert_call_tool_result(result)

        return StructuredTool(
            name=tool.name,
            description=tool.description or f"MCP tool: {tool.name}",
            args_schema=tool.input_schema,
            coroutine=call_mcp_tool,
            response_format="content_and_artifact",
            handle_tool_error=_failure_answer,
        )


def _failure_answer(error: ToolException) -> str:
    # The text was masked where the exception was made: masking it again could join a tag to what follows.
    return ToolFailureText(str(error))
