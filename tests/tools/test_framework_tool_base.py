import logging
from typing import Annotated, Any

import pytest
from langchain_core.messages import ToolCall, ToolMessage
from langchain_core.tools import InjectedToolCallId
from pydantic import BaseModel, ValidationError

from qorv_agents.tools.base import BaseTool


class RecordingTool(BaseTool):
    name: str = "recorder"

    async def _arun(self, *args: Any, **kwargs: Any) -> Any:
        return args, kwargs


class QueryOnlyTool(BaseTool):
    name: str = "query_only"

    async def _arun(self, query: str) -> str:
        return query.upper()


class SyncOnlyTool(BaseTool):
    name: str = "sync_only"

    def _run(self, *args: Any, **kwargs: Any) -> Any:
        return "sync"


@pytest.mark.parametrize(
    ("tool_input", "expected"),
    [
        ({"query": "q"}, ((), {"query": "q"})),
        ("text", (("text",), {})),
        (["a", "b"], ((["a", "b"],), {})),
        ({}, ((), {})),
        (None, ((None,), {})),
    ],
)
async def test_arun_dispatches_input_to_arun_hook(tool_input, expected):
    assert await RecordingTool().arun(tool_input) == expected


async def test_extra_keywords_are_ignored_but_the_event_emitter_travels_on():
    emitter = object()
    tool = RecordingTool()
    assert await tool.arun({"query": "q"}, verbose=True, color="green", callbacks=[]) == ((), {"query": "q"})
    assert await tool.arun({"query": "q"}, verbose=True, event_emitter=emitter) == (
        (),
        {"event_emitter": emitter, "query": "q"},
    )
    assert await tool.arun("text", event_emitter=None, llm_prefix="x") == (("text",), {"event_emitter": None})


async def test_model_input_cannot_replace_the_executors_emitter():
    executors = object()
    _, kwargs = await RecordingTool().arun({"query": "q", "event_emitter": "from the model"}, event_emitter=executors)
    assert kwargs["event_emitter"] is executors


async def test_tools_without_an_emitter_parameter_still_run():
    assert await QueryOnlyTool().arun({"query": "q"}, event_emitter=object()) == "Q"


async def test_calling_the_tool_object_awaits_arun():
    tool = RecordingTool()
    pending = tool("text")
    assert await pending == await tool.arun("text")


async def test_argument_errors_reach_the_caller():
    with pytest.raises(TypeError):
        await QueryOnlyTool().arun({"question": "q"})


@pytest.mark.parametrize(
    ("call", "warning", "error"),
    [
        (
            lambda t: t.run("x"),
            "BaseTool 'sync_only' synchronous 'run' method was called but is not implemented. Use 'arun' instead.",
            "Tool sync_only does not support sync execution. Please use the 'arun' method.",
        ),
        (
            lambda t: BaseTool._run(t),
            "BaseTool sync_only _run called, but not implemented.",
            "Tool sync_only does not support sync execution.",
        ),
    ],
)
def test_synchronous_use_warns_and_refuses(caplog, call, warning, error):
    with caplog.at_level(logging.WARNING), pytest.raises(NotImplementedError) as caught:
        call(SyncOnlyTool())
    assert str(caught.value) == error
    assert (caplog.records[-1].name, caplog.records[-1].getMessage()) == ("root", warning)


async def test_arun_never_reaches_a_subclass_run(caplog):
    with caplog.at_level(logging.WARNING), pytest.raises(NotImplementedError) as caught:
        await SyncOnlyTool().arun("x")
    assert str(caught.value) == "Tool sync_only does not support async execution."
    assert caplog.records[-1].getMessage() == "BaseTool sync_only _arun called, but not implemented."


def test_unnamed_tool_messages_keep_both_blanks():
    with pytest.raises(NotImplementedError, match="^Tool  does not support sync execution.$"):
        BaseTool._run(RecordingTool(name=""))


class MoveArguments(BaseModel):
    amount: int
    tool_call_id: Annotated[str, InjectedToolCallId]


class MoveBySchema(BaseTool):
    name: str = "move"
    args_schema: type[BaseModel] = MoveArguments

    async def _arun(self, amount: int, tool_call_id: str | None = None) -> str:
        return f"moved {amount} under {tool_call_id}"


class MoveByParameter(BaseTool):
    name: str = "move"

    async def _arun(self, amount: int, tool_call_id: Annotated[str, InjectedToolCallId]) -> str:
        return f"moved {amount} under {tool_call_id}"


class MoveWithoutTheId(BaseTool):
    """Its schema takes the call's id; its `_arun` was written before it was given."""

    name: str = "move"
    args_schema: type[BaseModel] = MoveArguments

    async def _arun(self, amount: int) -> str:
        return f"moved {amount}"


def move_call(args: dict[str, Any]) -> ToolCall:
    return ToolCall(name="move", args=args, id="call-1", type="tool_call")


@pytest.mark.parametrize(
    ("tool", "args", "content"),
    [
        pytest.param(MoveBySchema(), {"amount": 5}, "moved 5 under call-1", id="schema-field"),
        pytest.param(MoveByParameter(), {"amount": 5}, "moved 5 under call-1", id="arun-parameter"),
        pytest.param(
            MoveBySchema(), {"amount": 5, "tool_call_id": "forged"}, "moved 5 under call-1", id="model-sent-id"
        ),
        pytest.param(MoveWithoutTheId(), {"amount": 5}, "moved 5", id="arun-without-the-id"),
    ],
)
async def test_invoked_with_a_tool_call_the_tool_reads_the_call_s_id(tool, args, content):
    message = await tool.ainvoke(move_call(args))

    assert isinstance(message, ToolMessage)
    assert (message.content, message.tool_call_id, message.status) == (content, "call-1", "success")


async def test_a_tool_call_missing_an_argument_names_that_argument_alone():
    with pytest.raises(ValidationError) as caught:
        await MoveBySchema().ainvoke(move_call({}))
    assert [error["loc"] for error in caught.value.errors()] == [("amount",)]


async def test_run_with_its_arguments_alone_a_tool_reading_the_call_s_id_still_runs():
    # As the multi-action executor runs tools: no call, so no id.
    answer = await MoveBySchema().arun({"amount": 5}, verbose=False, color="green", callbacks=None)
    assert answer == "moved 5 under None"
