"""Chat messages to model-invoker prompts and back: pure conversions, no agent involved."""

import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage, messages_from_dict, messages_to_dict
from langgraph.checkpoint.serde.jsonplus import JsonPlusSerializer
from qorv_inference.schema import LMOutput, PromptRole, TokenUsage, ToolCall, ToolResult

import qorv_agents.utils.langgraph as langgraph_utils
from qorv_agents.utils.langgraph import (
    convert_langchain_messages_to_multimodal_prompt,
    convert_langchain_tool_call_to_qorv_tool_call,
    convert_lm_output_to_langchain_message,
    convert_qorv_tool_call_to_langchain_tool_call,
)

SYSTEM, USER, ASSISTANT = PromptRole.SYSTEM, PromptRole.USER, PromptRole.ASSISTANT


def test_package_exports_the_four_functions_in_order():
    assert langgraph_utils.__all__ == [
        "convert_qorv_tool_call_to_langchain_tool_call",
        "convert_langchain_tool_call_to_qorv_tool_call",
        "convert_lm_output_to_langchain_message",
        "convert_langchain_messages_to_multimodal_prompt",
    ]


@pytest.mark.parametrize(
    ("messages", "instruction", "expected"),
    [
        ([], "Be brief.", [(SYSTEM, ["Be brief."])]),
        ([], "", []),
        ([], None, []),
        # The instruction is not repeated; other system messages keep their place after it.
        (
            [SystemMessage("Be brief."), HumanMessage("hi"), SystemMessage("Other.")],
            "Be brief.",
            [(SYSTEM, ["Be brief."]), (USER, ["hi"]), (SYSTEM, ["Other."])],
        ),
        (
            [SystemMessage("Be brief."), HumanMessage("hi")],
            "",
            [(SYSTEM, ["Be brief."]), (USER, ["hi"])],
        ),
        ([AIMessage(content="")], None, [(ASSISTANT, [""])]),
        ([AIMessage(content="sunny")], None, [(ASSISTANT, ["sunny"])]),
    ],
)
def test_messages_to_prompt(messages, instruction, expected):
    assert convert_langchain_messages_to_multimodal_prompt(messages, instruction) == expected


def test_tool_turn_becomes_calls_and_results_in_conversation_order():
    args = {"city": "Oslo"}
    messages = [
        HumanMessage("weather?"),
        AIMessage(
            content="let me look",
            tool_calls=[
                {"id": "c1", "name": "get_weather", "args": args},
                {"id": "c2", "name": "get_time", "args": {}},
            ],
        ),
        ToolMessage(content="rain", tool_call_id="c1"),
        ToolMessage(content=[{"type": "text", "text": "noon"}], tool_call_id="c2"),
    ]

    prompt = convert_langchain_messages_to_multimodal_prompt(messages, "sys")

    assert prompt == [
        (SYSTEM, ["sys"]),
        (USER, ["weather?"]),
        # The text of a tool-calling turn is not part of the prompt.
        (ASSISTANT, [ToolCall(id="c1", name="get_weather", args=args), ToolCall(id="c2", name="get_time", args={})]),
        (USER, [ToolResult(id="c1", output="rain")]),
        (USER, [ToolResult(id="c2", output=[{"type": "text", "text": "noon"}])]),
    ]


def test_plain_text_output_is_a_finished_answer():
    message = convert_lm_output_to_langchain_message("It is sunny.")
    assert message.content == "It is sunny."
    assert message.tool_calls == []
    assert message.usage_metadata is None
    assert message.response_metadata == {"finish_reason": "stop"}


@pytest.mark.parametrize(
    ("output", "tool_calls", "usage", "response_metadata"),
    [
        (
            LMOutput(response="done", token_usage=TokenUsage(input_tokens=10, output_tokens=5)),
            [],
            {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15},
            {"finish_reason": "stop"},
        ),
        (LMOutput(response="Sunny", finish_reason="end_turn"), [], None, {"finish_reason": "stop"}),
        (LMOutput(response="The answer is", finish_reason="length"), [], None, {"finish_reason": "length"}),
        (LMOutput(response="", finish_reason="SAFETY"), [], None, {"finish_reason": "SAFETY"}),
        (
            LMOutput(response="", tool_calls=[ToolCall(id="c1", name="get_weather", args={"city": "Oslo"})]),
            [{"id": "c1", "name": "get_weather", "args": {"city": "Oslo"}, "type": "tool_call"}],
            None,
            {},
        ),
    ],
)
def test_structured_output_to_ai_message(output, tool_calls, usage, response_metadata):
    message = convert_lm_output_to_langchain_message(output)
    assert message.content == output.response
    assert message.tool_calls == tool_calls
    assert message.usage_metadata == usage
    assert message.response_metadata == response_metadata


def test_tool_call_round_trip_keeps_id_name_and_args():
    args = {"q": "rain", "n": 2}
    record = convert_qorv_tool_call_to_langchain_tool_call(ToolCall(id="x1", name="search", args=args))
    assert record == {"id": "x1", "name": "search", "args": args}

    back = convert_langchain_tool_call_to_qorv_tool_call(record)
    assert (back.id, back.name) == ("x1", "search")
    assert back.args is args


def test_tool_call_record_without_args_fails():
    with pytest.raises(KeyError):
        convert_langchain_tool_call_to_qorv_tool_call({"id": "x", "name": "search"})


def test_a_call_with_unreadable_arguments_is_an_invalid_call_and_goes_back_as_sent():
    raw = '{"city": "Os'
    output = LMOutput(
        response="",
        tool_calls=[ToolCall(id="c1", name="get_weather", unreadable_args=raw), ToolCall(id="c2", name="get_time")],
        finish_reason="tool_calls",
    )

    message = convert_lm_output_to_langchain_message(output)

    assert [call["id"] for call in message.tool_calls] == ["c2"]
    [invalid] = message.invalid_tool_calls
    assert (invalid["id"], invalid["name"], invalid["args"]) == ("c1", "get_weather", raw)
    # The next prompt holds both calls, so the answers that follow them pair up.
    prompt = convert_langchain_messages_to_multimodal_prompt([message], None)
    assert prompt == [
        (ASSISTANT, [ToolCall(id="c2", name="get_time"), ToolCall(id="c1", name="get_weather", unreadable_args=raw)])
    ]


def _through_checkpointer(message: AIMessage) -> AIMessage:
    """The message as a host's checkpointer stores and reads it back."""
    serde = JsonPlusSerializer()
    return serde.loads_typed(serde.dumps_typed(message))


@pytest.mark.parametrize("keep", [lambda m: m, _through_checkpointer, lambda m: messages_from_dict(messages_to_dict([m]))[0]],
                         ids=["in memory", "checkpointer", "message dicts"])
def test_what_a_provider_needs_back_with_a_call_goes_with_the_message(keep):
    signed = {"thought_signature": "U0lH", "provider_id": None}
    output = LMOutput(
        tool_calls=[
            ToolCall(id="c1", name="get_weather", args={"city": "Oslo"}, provider_data=signed),
            ToolCall(id="c2", name="get_time"),
            ToolCall(id="c3", name="get_weather", unreadable_args="[5]", provider_data={"thought_signature": "QQ=="}),
        ]
    )

    message = keep(convert_lm_output_to_langchain_message(output))

    [(role, calls)] = convert_langchain_messages_to_multimodal_prompt([message], None)
    assert [(call.id, call.provider_data) for call in calls] == [
        ("c1", signed), ("c2", None), ("c3", {"thought_signature": "QQ=="})
    ]


@pytest.mark.parametrize("kept", [None, "text", {"c1": "text"}, {"c1": [1]}, {"other": {"a": 1}}])
def test_a_message_carrying_no_readable_provider_data_sends_calls_without_it(kept):
    message = AIMessage(content="", tool_calls=[{"id": "c1", "name": "get_time", "args": {}}])
    message.additional_kwargs["tool_call_provider_data"] = kept
    [(role, [call])] = convert_langchain_messages_to_multimodal_prompt([message], None)
    assert (call.id, call.provider_data) == ("c1", None)
