"""MCP client whose tools are LangChain tools."""

import asyncio
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar

from langchain_core.tools import BaseTool, StructuredTool, ToolException

from qorv_tools.mcp.client.client import MCPClient, tool_call_failure_text
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.langchain.result import convert_call_tool_result
from qorv_tools.mcp.client.session import create_session
from qorv_tools.mcp.client.tool import MCPTool
from qorv_tools.tool_failure import ToolFailureText


_Result = TypeVar("_Result")

# What runs a tool's call for a caller without a running event loop (a sync host's tool node); the agent
# package hands its loop of blocking calls when its MCP clients are loaded.
_run_blocking: Callable[[Coroutine[Any, Any, Any]], Any] = asyncio.run


def use_blocking_runner(runner: Callable[[Coroutine[Any, Any, _Result]], _Result]) -> None:
    """Run the tools' sync calls with `runner` from now on: it runs a coroutine to its end and returns its result."""
    global _run_blocking
    _run_blocking = runner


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
    with a `ToolFailureText`. Called synchronously (a sync host's tool node, on a thread without a running
    event loop) the call runs to its end on the blocking runner; from a thread whose loop is running it is
    refused, naming `ainvoke`: waiting there would stall that loop.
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
            return convert_call_tool_result(result, config)

        def call_mcp_tool_blocking(**arguments: Any) -> tuple[str, list[Any]]:
            try:
                asyncio.get_running_loop()
            except RuntimeError:
                return _run_blocking(call_mcp_tool(**arguments))
            raise RuntimeError(
                f"MCP tool {tool.name!r} was called synchronously from a thread whose event loop is running, "
                "which the call would stall: await its `ainvoke` instead"
            )

        return StructuredTool(
            name=tool.name,
            description=tool.description or f"MCP tool: {tool.name}",
            args_schema=tool.input_schema,
            func=call_mcp_tool_blocking,
            coroutine=call_mcp_tool,
            response_format="content_and_artifact",
            handle_tool_error=_failure_answer,
        )


def _failure_answer(error: ToolException) -> str:
    # The text was masked where the exception was made: masking it again could join a tag to what follows.
    return ToolFailureText(str(error))
