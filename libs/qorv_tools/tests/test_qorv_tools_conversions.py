from types import SimpleNamespace

import anyio
import pytest
from langchain_core.tools import ToolException
from mcp import types

from qorv_tools.mcp.client.client import _collect_pages, _StepDeadline
from qorv_tools.mcp.client.langchain.result import convert_call_tool_result

TEXT_A = types.TextContent(type="text", text="first")
TEXT_B = types.TextContent(type="text", text="second")
IMAGE = types.ImageContent(type="image", data="aGk=", mimeType="image/png")


@pytest.mark.parametrize(
    ("content", "expected_text", "expected_artifact"),
    [
        ([], "Tool executed successfully", []),
        ([TEXT_A], "first", []),
        ([TEXT_A, IMAGE, TEXT_B], "first\nsecond", [IMAGE]),
        ([IMAGE], "Tool executed successfully", [IMAGE]),
    ],
)
def test_result_text_and_artifact(content, expected_text, expected_artifact):
    result = types.CallToolResult(content=content)
    assert convert_call_tool_result(result) == (expected_text, expected_artifact)


@pytest.mark.parametrize(
    ("content", "message"),
    [
        ([TEXT_A, IMAGE, TEXT_B], "MCP tool execution failed: first second"),
        ([], "MCP tool execution failed: "),
    ],
)
def test_error_result_raises_tool_exception(content, message):
    with pytest.raises(ToolException) as error:
        convert_call_tool_result(types.CallToolResult(content=content, isError=True))
    assert str(error.value) == message


async def test_pagination_follows_cursors_and_stops_on_a_repeated_one():
    pages = {None: (["a"], "c1"), "c1": (["b"], "c2"), "c2": (["c"], "c1")}
    asked: list[str | None] = []

    async def fetch(params):
        cursor = params.cursor if params else None
        asked.append(cursor)
        items, next_cursor = pages[cursor]
        return SimpleNamespace(items=items, nextCursor=next_cursor)

    with anyio.CancelScope() as scope:
        deadline = _StepDeadline(scope, 10)
        collected = await _collect_pages(fetch, lambda page: page.items, what="items", max_pages=10, deadline=deadline)
    assert collected == ["a", "b", "c"]
    assert asked == [None, "c1", "c2"]
