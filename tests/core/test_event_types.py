from typing import get_type_hints

import pytest

from qorv_agents.types import A2AEvent, A2AStreamEventType, AgentProtocol, ChatMessage, ToolCallInfo, ToolResultInfo


def test_event_type_members_in_order():
    assert [(m.name, m.value) for m in A2AStreamEventType] == [
        ("STATUS_UPDATE", "status_update"),
        ("CONTENT_CHUNK", "content_chunk"),
        ("FINAL_RESPONSE", "final_response"),
        ("TOOL_CALL", "tool_call"),
        ("TOOL_RESULT", "tool_result"),
        ("ERROR", "error"),
    ]


def test_event_type_is_not_a_string():
    assert A2AStreamEventType.TOOL_CALL != "tool_call"
    assert "tool_call" not in {A2AStreamEventType.TOOL_CALL}
    assert {A2AStreamEventType.TOOL_CALL: 1}.get("tool_call") is None


def test_event_type_value_lookup():
    assert A2AStreamEventType("tool_call") is A2AStreamEventType.TOOL_CALL


@pytest.mark.parametrize("text", ["TOOL_CALL", "", "tool call"])
def test_event_type_value_lookup_refuses_other_text(text):
    with pytest.raises(ValueError):
        A2AStreamEventType(text)


@pytest.mark.parametrize(
    ("record", "keys", "required"),
    [
        (
            A2AEvent,
            [
                "event_type",
                "content",
                "metadata",
                "tool_info",
                "is_final",
                "artifacts",
                "references",
                "step_usage",
                "total_usage",
                "no_answer",
            ],
            # Producers may leave out the other six: a reader typed against the record must not assume them.
            ["event_type", "content", "metadata", "is_final"],
        ),
        (ToolCallInfo, ["tool_calls", "status"], ["tool_calls", "status"]),
        (ToolResultInfo, ["name", "args", "output", "execution_time"], ["name", "args", "output", "execution_time"]),
    ],
)
def test_records_declare_their_keys_in_order(record, keys, required):
    assert list(get_type_hints(record)) == keys
    assert record.__required_keys__ == frozenset(required)


def test_records_are_plain_maps():
    info = ToolResultInfo(name="add", args={"a": 1}, output="2", execution_time=None)
    event = A2AEvent(
        event_type=A2AStreamEventType.TOOL_RESULT, content="done", metadata={}, is_final=False, tool_info=info
    )
    assert type(event) is dict and event["tool_info"]["execution_time"] is None


def test_chat_message_fields():
    message = ChatMessage(role="user", content="hi")
    assert (message.role, message.content) == ("user", "hi")
    with pytest.raises(ValueError, match="content"):
        ChatMessage(role="user")


class _TextAgent:
    name = "echo"
    description = "Echoes the query."

    async def arun(self, query, event_emitter=None, **kwargs):
        return f"echo: {query}"


class _NoArun:
    name = "x"
    description = "y"


class _NoDescription:
    name = "x"

    async def arun(self, query, event_emitter=None, **kwargs):
        return ""


@pytest.mark.parametrize(("agent", "conforms"), [(_TextAgent(), True), (_NoArun(), False), (_NoDescription(), False)])
def test_agent_protocol_conformance(agent, conforms):
    assert isinstance(agent, AgentProtocol) is conforms

