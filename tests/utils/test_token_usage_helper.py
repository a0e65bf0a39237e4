import pytest
from langchain_core.messages import AIMessage, ToolMessage
from langgraph.types import Command

from qorv_agents.utils import token_usage_helper
from qorv_agents.utils.token_usage_helper import (
    add_usage_metadata,
    extract_and_update_token_usage_from_ai_message,
    extract_token_usage_from_agent_response,
    extract_token_usage_from_command,
    extract_token_usage_from_tool_output,
)


def usage(i=0, o=0, t=0, **details):
    return {"input_tokens": i, "output_tokens": o, "total_tokens": t, **details}


def test_null_sides_return_the_other_record_itself():
    record = usage(1, 2, 3)
    assert add_usage_metadata(None, None) is None
    assert add_usage_metadata(None, record) is record
    assert add_usage_metadata(record, None) is record


@pytest.mark.parametrize(
    ("current", "new", "expected"),
    [
        ({}, {}, usage()),
        ({"input_tokens": 3}, {"output_tokens": 4}, usage(3, 4, 0)),
        (usage(1, 2, 3, extra=7), usage(10, 20, 30), usage(11, 22, 33)),
        (
            usage(input_token_details={"cache_read": 1}),
            usage(input_token_details={"cache_read": 2, "audio": 5}),
            usage(input_token_details={"cache_read": 3, "audio": 5}),
        ),
        (usage(output_token_details={}), usage(output_token_details=None), usage()),
        ({}, usage(1, 1, 2, output_token_details={"reasoning": 4}),
         usage(1, 1, 2, output_token_details={"reasoning": 4})),
        ({"input_tokens": None}, {"input_tokens": 2, "output_tokens": None}, usage(2, 0, 0)),
        (usage(input_token_details={"cache_read": None}), usage(input_token_details={"cache_read": 2}),
         usage(input_token_details={"cache_read": 2})),
    ],
)
def test_add_usage_metadata_sums(current, new, expected):
    assert add_usage_metadata(current, new) == expected


def test_add_usage_metadata_copies_details_and_leaves_inputs_alone():
    details = {"reasoning": 4}
    new = usage(1, 1, 2, output_token_details=details)
    result = add_usage_metadata({}, new)
    assert result["output_token_details"] is not details
    assert new == usage(1, 1, 2, output_token_details={"reasoning": 4})


@pytest.mark.parametrize(
    ("current", "new", "error"),
    [
        ([1], usage(), AttributeError),
        (usage(), {"input_tokens": "3"}, TypeError),
        (usage(input_token_details=[("a", 1)]), usage(), AttributeError),
    ],
)
def test_add_usage_metadata_errors_reach_the_caller(current, new, error):
    with pytest.raises(error):
        add_usage_metadata(current, new)


@pytest.mark.parametrize("value", [None, {}])
def test_ai_message_without_usage_gives_empty_update(value):
    message = AIMessage(content="hi")
    message.usage_metadata = value
    assert extract_and_update_token_usage_from_ai_message(message) == {}


def test_ai_message_usage_goes_under_total_usage():
    message = AIMessage(content="hi", usage_metadata=usage(1, 2, 3))
    update = extract_and_update_token_usage_from_ai_message(message)
    assert list(update) == ["total_usage"]
    assert update["total_usage"] is message.usage_metadata


def test_key_constants():
    assert (
        token_usage_helper.USAGE_METADATA_KEY,
        token_usage_helper.TOTAL_USAGE_KEY,
        token_usage_helper.STEP_USAGE_KEY,
    ) == ("usage_metadata", "total_usage", "step_usage")


def tool_message(record=None):
    metadata = {"usage_metadata": record} if record is not None else {}
    return ToolMessage(content="x", tool_call_id="1", response_metadata=metadata)


def test_command_usage_key_wins_over_messages():
    command = Command(update={"usage_metadata": None, "messages": [tool_message(usage(1, 1, 2))]})
    assert extract_token_usage_from_command(command) is None


def test_command_sums_message_usage():
    first, second = usage(1, 1, 2), usage(2, 3, 5)
    assert extract_token_usage_from_command(
        Command(update={"messages": [tool_message(first), tool_message(), tool_message(second)]})
    ) == usage(3, 4, 7)
    assert extract_token_usage_from_command(Command(update={"messages": [tool_message(first)]})) is first
    assert extract_token_usage_from_command(Command(update={"messages": [tool_message()]})) is None
    assert extract_token_usage_from_command(Command(update={"result": "x"})) is None
    assert extract_token_usage_from_command(Command()) is None


@pytest.mark.parametrize(
    "message", ["not a message", {"role": "tool", "content": "m", "tool_call_id": "c1", "usage_metadata": None}]
)
def test_command_message_not_a_message_carries_no_usage(message):
    # Dict messages are accepted by the graph's message reducer: the run goes on, counting nothing for them.
    counted = usage(1, 1, 2)
    assert extract_token_usage_from_command(Command(update={"messages": [message]})) is None
    assert extract_token_usage_from_command(Command(update={"messages": [message, tool_message(counted)]})) is counted


def test_tool_output_shapes():
    record = usage(1, 2, 3)
    assert extract_token_usage_from_tool_output({"usage_metadata": record}) is record
    assert extract_token_usage_from_tool_output({"usage_metadata": None}) is None
    assert extract_token_usage_from_tool_output({"result": "x"}) is None
    # Only the package's record is read, and only token counts are usage.
    assert extract_token_usage_from_tool_output({"status": "ok", "usage_metadata": record}) is None
    assert extract_token_usage_from_tool_output({"result": "x", "usage_metadata": "n/a"}) is None
    assert extract_token_usage_from_tool_output(Command(update={"usage_metadata": "n/a"})) is None
    assert extract_token_usage_from_tool_output(Command(update={"usage_metadata": record})) is record
    assert extract_token_usage_from_tool_output(Command(update={"result": "x"})) is None
    assert extract_token_usage_from_tool_output(AIMessage(content="", usage_metadata=record)) == record
    detailed = usage(1, 2, 3, input_token_details={"cache_read": 1, "audio": None})
    assert extract_token_usage_from_tool_output(_Answer(detailed)) is detailed
    assert extract_token_usage_from_tool_output("text") is None


class _Answer:
    """A tool's answer object with a usage attribute."""

    def __init__(self, usage_metadata):
        self.usage_metadata = usage_metadata


class _MeterOffline:
    """A tool's answer object whose usage property fails as it is read."""

    @property
    def usage_metadata(self):
        raise RuntimeError("meter offline")


class _NoAttributes:
    """A tool's answer object whose attribute reads (beyond Python's own) raise KeyError."""

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise KeyError(name)


@pytest.mark.parametrize(
    "output",
    [
        {"result": "x", "usage_metadata": usage(1, 2, 3, input_token_details={"cache_read": "n/a"})},
        {"result": "x", "usage_metadata": usage(1, 2, 3, output_token_details={"reasoning": [1]})},
        {"result": "x", "usage_metadata": {"input_tokens": 1.0, "total_tokens": 1.0}},
        {"result": "x", "usage_metadata": usage(-50, 0, -50)},
        {"result": "x", "usage_metadata": usage(1, 2, 3, input_token_details={"cache_read": -1})},
        Command(update={"usage_metadata": usage(1, 2, 3, input_token_details={"cache_read": "n/a"})}),
        _Answer("n/a"),
        _Answer({"input_tokens": 1.0}),
        _MeterOffline(),
        _NoAttributes(),
        Command(update={"messages": [{"role": "tool", "content": "m", "tool_call_id": "c1"}]}),
    ],
)
def test_tool_output_usage_not_counts_is_not_counted(output):
    assert extract_token_usage_from_tool_output(output) is None


@pytest.mark.parametrize(
    ("response", "expected"),
    [
        ({"full_final_state": {"total_usage": {"input_tokens": 1}}}, {"input_tokens": 1}),
        ({"full_final_state": {"total_usage": None}}, None),
        ({"output": "x"}, None),
        ({"full_final_state": None}, None),
        ({"full_final_state": ["total_usage"]}, None),
        ("not a map", None),
    ],
)
def test_agent_response(response, expected):
    assert extract_token_usage_from_agent_response(response) == expected
