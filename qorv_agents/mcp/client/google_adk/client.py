"""MCP tools and resources for Google ADK agents."""

import base64
import copy
from collections.abc import Awaitable, Callable
from typing import Any, TypeAlias

from qorv_tools.mcp.client.client import TOOL_ERROR_PREFIX, MCPClient, tool_call_failure_text, tool_error_result_text
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.resource import MCPResource
from qorv_tools.mcp.client.session import create_session
from qorv_tools.mcp.client.tool import MCPTool

# MCPToolExecutionError is also imported from here, where it used to live.
from qorv_agents.exceptions import MCPToolExecutionError, tool_error_record
from qorv_agents.utils.logger_manager import LoggerManager
from mcp.types import (
    BlobResourceContents,
    CallToolResult,
    EmbeddedResource,
    ImageContent,
    TextContent,
    TextResourceContents,
)

try:
    from google.adk.tools import FunctionTool
    from google.genai.types import FunctionDeclaration, Part
except ImportError as error:
    raise ImportError(
        "Google ADK is required to use GoogleADKMCPClient. Install with: pip install google-adk"
    ) from error

logger = LoggerManager().get_logger(__name__)

NonTextContent: TypeAlias = ImageContent | EmbeddedResource

NO_TEXT_RESULT = "Tool executed successfully"
ERROR_PREFIX = TOOL_ERROR_PREFIX


class MCPFunctionTool(FunctionTool):
    """A FunctionTool whose parameters are the MCP tool's input schema.

    The wrapped function takes any keyword arguments, from which ADK derives no
    parameters at all: the model would be offered none, and whatever it sent
    would be filtered out before the call. So the declaration comes from the
    schema and the model's arguments go to the function as they are; the server
    checks them.
    """

    def __init__(self, func: Callable[..., Awaitable[dict[str, Any]]], input_schema: dict[str, Any]):
        super().__init__(func=func)
        self.input_schema = input_schema

    def _get_declaration(self) -> FunctionDeclaration:
        # `name` is read now, not at creation: agents rename tools in place.
        return FunctionDeclaration(
            name=self.name,
            description=self.description,
            parameters_json_schema=copy.deepcopy(self.input_schema),
        )

    def _get_mandatory_args(self) -> list[str]:
        required = self.input_schema.get("required")
        if not isinstance(required, list):
            return []
        return [name for name in required if isinstance(name, str)]

    def _preprocess_args_with_validation(
        self, args: dict[str, Any]
    ) -> tuple[dict[str, Any], list[str]]:
        return dict(args), []

    def _prepare_invocation_args(self, args: dict[str, Any], tool_context: Any) -> dict[str, Any]:
        return dict(args)


class GoogleADKMCPClient(MCPClient):
    """MCP client whose tools are ADK function tools and whose resources carry a content reader.

    Every tool call and every resource read opens its own session, initialises it,
    makes one request and closes it before the answer is converted.
    """

    RESOURCE_FETCH_TIMEOUT = 10

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> FunctionTool:
        client = self

        async def mcp_tool_function(**arguments: Any) -> dict[str, Any]:
            try:
                async with create_session(config) as session:
                    await session.initialize()
                    result = await session.call_tool(tool.name, arguments)
                return client._convert_call_tool_result(result, config)
            except Exception as error:
                # A raised error would end the agent's whole run; as the tool's answer the model
                # learns of the failure and can carry on.
                message = client._format_call_failure(tool.name, config, error)
                logger.warning(message)
                return dict(tool_error_record(message))

        mcp_tool_function.__name__ = tool.name
        mcp_tool_function.__qualname__ = tool.name
        mcp_tool_function.__doc__ = tool.description or f"MCP tool: {tool.name}"
        return MCPFunctionTool(func=mcp_tool_function, input_schema=tool.input_schema)

    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> dict[str, Any]:
        async def read_resource_content() -> Part:
            async with create_session(config) as session:
                await session.initialize()
                result = await session.read_resource(resource.uri)
            content = result.contents[0]
            if isinstance(content, TextResourceContents):
                return Part.from_text(text=content.text)
            if isinstance(content, BlobResourceContents):
                # A blob of no declared type is plain bytes to the model.
                mime_type = resource.mime_type or content.mimeType or "application/octet-stream"
                return Part.from_bytes(data=base64.b64decode(content.blob), mime_type=mime_type)
            raise ValueError(f"Unsupported content type for URI {resource.uri}")

        return {
            "uri": str(resource.uri),
            "name": resource.name,
            "description": resource.description,
            "mime_type": resource.mime_type,
            "read_content": read_resource_content,
            "metadata": {
                "uri": resource.uri,
                "annotations": resource.annotations.model_dump() if resource.annotations else None,
            },
        }

    def _convert_call_tool_result(
        self, call_tool_result: CallToolResult, config: MCPConfiguration | None = None
    ) -> dict[str, Any]:
        text_contents, other_contents = self._separate_contents(call_tool_result.content)
        if call_tool_result.isError:
            # Masked, the credentials `config` sends by their value.
            raise MCPToolExecutionError(tool_error_result_text(call_tool_result, config))

        record: dict[str, Any] = {"status": "success"}
        if not text_contents:
            record["result"] = NO_TEXT_RESULT
        elif len(text_contents) == 1:
            record["result"] = text_contents[0].text
        else:
            record["result"] = [content.text for content in text_contents]

        artifacts = [
            artifact
            for artifact in (self._format_artifact(content) for content in other_contents)
            if artifact is not None
        ]
        if artifacts:
            record["artifacts"] = artifacts
        return record

    @staticmethod
    def _format_call_failure(tool_name: str, config: MCPConfiguration, error: Exception) -> str:
        if isinstance(error, MCPToolExecutionError):
            return str(error)
        return tool_call_failure_text(tool_name, config, error)

    @staticmethod
    def _separate_contents(contents: list[Any]) -> tuple[list[TextContent], list[Any]]:
        text_contents = [content for content in contents if isinstance(content, TextContent)]
        other_contents = [content for content in contents if not isinstance(content, TextContent)]
        return text_contents, other_contents

    @staticmethod
    def _format_artifact(content: NonTextContent) -> dict[str, Any] | None:
        if isinstance(content, ImageContent):
            return {"type": "image", "data": content.data, "mime_type": content.mimeType}
        if isinstance(content, EmbeddedResource):
            return {
                "type": "resource",
                "uri": str(content.resource.uri),
                "text": getattr(content.resource, "text", None),
            }
        return None
