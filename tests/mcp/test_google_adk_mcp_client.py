import asyncio

import pytest
from google.adk.tools import FunctionTool
from mcp import types

from qorv_agents.exceptions import MCPToolExecutionError
from qorv_agents.mcp.client import GoogleADKMCPClient
from qorv_agents.mcp.client.google_adk import client as client_module
from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.resource import MCPResource
from qorv_tools.mcp.client.tool import MCPTool

TEXT_A = types.TextContent(type="text", text="first")
TEXT_B = types.TextContent(type="text", text="second")
IMAGE = types.ImageContent(type="image", data="iVBORw0KGgo=", mimeType="image/png")
AUDIO = types.AudioContent(type="audio", data="AAAA", mimeType="audio/wav")
EMBEDDED_TEXT = types.EmbeddedResource(
    type="resource", resource=types.TextResourceContents(uri="note://a", text="note a")
)
EMBEDDED_BLOB = types.EmbeddedResource(
    type="resource", resource=types.BlobResourceContents(uri="data://b", blob="AAEC")
)
IMAGE_RECORD = {"type": "image", "data": "iVBORw0KGgo=", "mime_type": "image/png"}


def convert(content, is_error=False):
    client = GoogleADKMCPClient({})
    return client._convert_call_tool_result(types.CallToolResult(content=content, isError=is_error))


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        ([], {"status": "success", "result": "Tool executed successfully"}),
        ([TEXT_A], {"status": "success", "result": "first"}),
        ([TEXT_A, TEXT_B], {"status": "success", "result": ["first", "second"]}),
        ([TEXT_A, IMAGE], {"status": "success", "result": "first", "artifacts": [IMAGE_RECORD]}),
        (
            [EMBEDDED_BLOB, TEXT_A, EMBEDDED_TEXT],
            {
                "status": "success",
                "result": "first",
                "artifacts": [
                    {"type": "resource", "uri": "data://b", "text": None},
                    {"type": "resource", "uri": "note://a", "text": "note a"},
                ],
            },
        ),
        ([AUDIO], {"status": "success", "result": "Tool executed successfully"}),
    ],
)
def test_call_result_record(content, expected):
    record = convert(content)
    assert record == expected
    assert list(record) == list(expected)


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ([TEXT_A, IMAGE, TEXT_B], "MCP tool execution failed: first second"),
        ([], "MCP tool execution failed: "),
    ],
)
def test_error_result_raises(content, message):
    with pytest.raises(RuntimeError) as error:
        convert(content, is_error=True)
    assert str(error.value) == message
    # The error's kind lives with the package's other errors and is still imported from the client.
    assert type(error.value) is MCPToolExecutionError is client_module.MCPToolExecutionError


@pytest.mark.parametrize(
    ("description", "expected"),
    [("Adds two numbers.", "Adds two numbers."), ("", "MCP tool: add numbers"), (None, "MCP tool: add numbers")],
)
def test_function_tool_keeps_the_mcp_name_and_describes_it(description, expected):
    client = GoogleADKMCPClient({})
    config = MCPConfiguration(transport="sse", url="http://127.0.0.1:9/sse")
    tool = client._process_tool(MCPTool(name="add numbers", description=description), config)

    assert isinstance(tool, FunctionTool)
    assert (tool.name, tool.description) == ("add numbers", expected)
    assert tool._get_declaration().parameters_json_schema == {"type": "object", "properties": {}}


async def tools_by_name(config):
    return {tool.name: tool for tool in await GoogleADKMCPClient(config).get_tools()}


async def test_images_and_embedded_resources_become_artifacts(content_config):
    mixed = (await tools_by_name(content_config))["mixed"]

    first, second = await asyncio.gather(mixed.func(), mixed.func())

    assert first == second == {
        "status": "success",
        "result": "here you are",
        "artifacts": [
            IMAGE_RECORD,
            {"type": "resource", "uri": "note://readme", "text": "read me"},
            {"type": "resource", "uri": "data://blob", "text": None},
        ],
    }


async def test_tool_error_comes_back_as_the_tools_answer(content_config):
    broken = (await tools_by_name(content_config))["broken"]
    assert await broken.func() == {"status": "error", "error": "MCP tool execution failed: disk full try later"}


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("http://127.0.0.1:9/mcp", "http://127.0.0.1:9/mcp"),
        ("http://alice:s3cret@127.0.0.1:9/mcp?api_key=s3cret&v=2", "http://***@127.0.0.1:9/mcp?api_key=***&v=2"),
    ],
    ids=["plain url", "url with secrets"],
)
async def test_call_to_a_server_that_is_gone_comes_back_as_the_tools_answer(url, shown):
    client = GoogleADKMCPClient({})
    tool = client._process_tool(MCPTool(name="anything"), MCPConfiguration(transport="streamable-http", url=url))
    assert await tool.func(day="monday") == {
        "status": "error",
        "error": f"MCP tool 'anything' (streamable-http at {shown}) failed: ConnectError: All connection attempts failed",
    }


async def test_resources_are_described_and_read(content_config):
    client = GoogleADKMCPClient(content_config)
    records = {record["name"]: record for record in await client.get_resources()}
    greeting, pixel = records["greeting"], records["pixel"]

    assert {key: value for key, value in greeting.items() if key != "read_content"} == {
        "uri": "note://greeting",
        "name": "greeting",
        "description": "A greeting",
        "mime_type": "text/plain",
        "metadata": {"uri": greeting["metadata"]["uri"], "annotations": None},
    }
    assert not isinstance(greeting["metadata"]["uri"], str)
    assert str(greeting["metadata"]["uri"]) == "note://greeting"

    assert (await greeting["read_content"]()).text == "hello"
    pixel_part = await pixel["read_content"]()
    assert pixel_part.inline_data.data == b"\x89PNG\r\n\x1a\n"
    assert pixel_part.inline_data.mime_type == "image/png"


async def test_blob_is_typed_with_the_listed_mime_type(content_config):
    client = GoogleADKMCPClient(content_config)
    listed = MCPResource(uri="data://pixel", name="pixel", mime_type="image/x-listed")
    record = await client._process_resource(listed, client.configurations["content"])

    part = await record["read_content"]()

    assert part.inline_data.mime_type == "image/x-listed"
