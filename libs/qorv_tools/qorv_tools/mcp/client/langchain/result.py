"""Turn an MCP tool-call result into the content and artifact of a LangChain tool."""

from mcp import types
from langchain_core.tools import ToolException

from qorv_tools.mcp.client.client import tool_error_result_text
from qorv_tools.mcp.client.config import MCPConfiguration

NO_TEXT_RESULT = "Tool executed successfully"


def convert_call_tool_result(
    result: types.CallToolResult, config: MCPConfiguration | None = None
) -> tuple[str, list[types.ContentBlock]]:
    """Return (text for the model, non-text contents); an error result raises ToolException, its text masked
    (the credentials `config` sends by their value).

    Texts are joined by line breaks; images, audio and resources are kept, unchanged,
    as the artifact so the model never receives raw base64 data.
    """
    texts = [item.text for item in result.content if isinstance(item, types.TextContent)]
    others: list[types.ContentBlock] = [item for item in result.content if not isinstance(item, types.TextContent)]
    if result.isError:
        raise ToolException(tool_error_result_text(result, config))
    return ("\n".join(texts) if texts else NO_TEXT_RESULT), others
