"""How a graph agent's stream records become A2A task updates, seen by a real A2A client."""

import logging
import uuid

import pytest
from a2a.types import TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent
from pydantic import BaseModel

from qorv_agents.types import A2AStreamEventType as T
from qorv_agents.types.a2a_events import NO_ANSWER_KEY

BASE_LOGGER = "qorv_agents.a2a.server.base_executor"
GRAPH_LOGGER = "qorv_agents.a2a.server.langgraph_executor"

DONE = ("status", "completed", "Task completed successfully.")


def tool_call(content="Processing with tools: get_weather", **extra):
    return {"event_type": T.TOOL_CALL, "content": content, **extra}


def tool_result(name="get_weather", content="sunny", **extra):
    tool_info = {"name": name, "args": {"city": "Oslo"}, "output": content} if name is not None else None
    return {"event_type": T.TOOL_RESULT, "content": content, "tool_info": tool_info, **extra}


def chunk(text, **extra):
    return {"event_type": T.CONTENT_CHUNK, "content": text, **extra}


def final(text, **extra):
    return {"event_type": T.FINAL_RESPONSE, "content": text, **extra}


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        pytest.param(
            [tool_call(), tool_result(), final("It is sunny.")],
            [
                ("status", "working", "Processing with tools: get_weather"),
                ("status", "working", "Completed get_weather"),
                ("artifact", "final_response", "It is sunny.", False, True),
                DONE,
            ],
            id="tools-then-answer",
        ),
        pytest.param(
            [tool_result(name=None, content="raw output"), tool_result(name="", content="other"), final("")],
            [("status", "working", "raw output"), ("status", "working", "other"), DONE],
            id="tool-result-without-name",
        ),
        pytest.param(
            [chunk("Hel"), chunk("lo"), final("Hello")],
            [
                ("artifact", "streaming_response", "Hel", False, False),
                ("artifact", "streaming_response", "lo", True, False),
                ("artifact", "streaming_response", "Hello", False, True),
                DONE,
            ],
            id="streamed-then-closing-chunk",
        ),
        pytest.param(
            [chunk("Hel"), final("")],
            [
                ("artifact", "streaming_response", "Hel", False, False),
                ("artifact", "streaming_response", "Hel", False, True),
                DONE,
            ],
            id="streamed-then-empty-answer",
        ),
        pytest.param(
            [chunk("The answer "), chunk("is 42."), final("Stream finished.", **{NO_ANSWER_KEY: True})],
            [
                ("artifact", "streaming_response", "The answer ", False, False),
                ("artifact", "streaming_response", "is 42.", True, False),
                ("artifact", "streaming_response", "The answer is 42.", False, True),
                DONE,
            ],
            id="streamed-then-the-runs-closing-record",
        ),
        pytest.param([final("")], [DONE], id="empty-answer"),
        pytest.param(
            [{"event_type": T.STATUS_UPDATE, "content": "Thinking"}, final("ok")],
            [("status", "working", "Thinking"), ("artifact", "final_response", "ok", False, True), DONE],
            id="status-update",
        ),
        pytest.param(
            [chunk("partial"), {"event_type": T.ERROR, "content": "Tool exploded"}, final("never read")],
            [
                ("artifact", "streaming_response", "partial", False, False),
                ("status", "failed", "Tool exploded"),
            ],
            id="error-event-ends-task",
        ),
        pytest.param(
            [final("first"), final("second"), RuntimeError("after the answer")],
            [("artifact", "final_response", "first", False, True), DONE],
            id="the-first-answer-stands",
        ),
        pytest.param(
            [{"content": "no type"}, {"event_type": "final_response", "content": "a text type"}, final("ok")],
            [("artifact", "final_response", "ok", False, True), DONE],
            id="unknown-types-send-nothing",
        ),
        pytest.param(
            [tool_call(), {"status": "failed", "content": "Error: model unreachable"}, final("never read")],
            [
                ("status", "working", "Processing with tools: get_weather"),
                ("status", "failed", "Error: model unreachable"),
            ],
            id="agent-failure-record-fails-task",
        ),
        pytest.param(
            [chunk("a"), {"event_type": T.CONTENT_CHUNK}],
            [
                ("artifact", "streaming_response", "a", False, False),
                ("status", "failed", "Error during streaming: 'content'"),
            ],
            id="record-without-content",
        ),
        pytest.param(
            [tool_call(), RuntimeError("boom")],
            [
                ("status", "working", "Processing with tools: get_weather"),
                ("status", "failed", "Error during streaming: boom"),
            ],
            id="agent-raises",
        ),
        pytest.param(
            [tool_call()],
            [("status", "working", "Processing with tools: get_weather"), DONE],
            id="stream-ends-without-answer-completes",
        ),
        pytest.param([], [DONE], id="no-records-completes"),
    ],
)
async def test_event_sequences(graph_server, records, expected):
    query = graph_server.script(*records)

    events = await graph_server.stream(query)

    assert graph_server.after_intake(events) == expected
    task = await graph_server.get(events[0].task_id)
    assert task.status.state.value == expected[-1][1]
    assert graph_server.kept_state() == {}


async def test_chunks_of_one_task_share_one_artifact_and_state_is_dropped(graph_server):
    query = graph_server.script(chunk("a"), chunk("b"), final("ab"))

    events = await graph_server.stream(query)

    artifact_ids = {event.artifact.artifact_id for event in events if isinstance(event, TaskArtifactUpdateEvent)}
    assert len(artifact_ids) == 1
    task_id = events[0].task_id
    executor = graph_server.executor
    tables = (
        executor._active_tasks,
        executor._streaming_artifacts,
        executor._streaming_artifact_ids,
        executor._streamed_texts,
    )
    for table in tables:
        assert task_id not in table
    # The closing chunk replaced the pieces: the stored artifact reads the answer once.
    [stored] = (await graph_server.get(task_id)).artifacts
    assert [part.root.text for part in stored.parts] == ["ab"]


async def test_unknown_event_types_are_logged(graph_server, caplog):
    query = graph_server.script(
        {"status": "thinking", "content": "x"}, {"event_type": "final_response", "content": "y"}, final("")
    )

    with caplog.at_level(logging.WARNING, logger=BASE_LOGGER):
        await graph_server.stream(query)

    assert "Unknown event type: None" in caplog.messages
    assert "Unknown event type: final_response" in caplog.messages


async def test_a_failing_run_is_reported_once_and_a_blocking_send_gets_the_failed_task(graph_server, caplog):
    query = graph_server.script(tool_call(), RuntimeError("boom"))

    with caplog.at_level(logging.INFO):
        task = await graph_server.send(query)

    assert task.status.state == TaskState.failed
    assert graph_server.text_of(task.status.message) == "Error during streaming: boom"
    assert f"Error during LangChain agent streaming for task {task.id}: boom" in caplog.messages
    assert f"Error during agent execution for task {task.id}: boom" in caplog.messages
    assert not [record for record in caplog.records if "already in a terminal state" in record.getMessage()]


# Metadata


class Source(BaseModel):
    title: str
    url: str


async def test_event_metadata_accumulates_and_carries_tool_data(graph_server):
    request_metadata = {"tool_configs": {"get_weather": {"api_key": "SECRET"}}, "shared": "from request"}
    usage = {"input_tokens": 3, "output_tokens": 4, "total_tokens": 7}
    query = graph_server.script(
        tool_call(metadata={"shared": "from record", "first": 1}),
        tool_result(
            metadata={"second": 2},
            references=[Source(title="Met", url="https://met.example")],
            step_usage=usage,
            total_usage=usage,
        ),
        final("done", metadata={"first": "again"}),
    )

    events = await graph_server.stream(query, metadata=request_metadata)

    call_message, result_message = [
        event.status.message for event in events if isinstance(event, TaskStatusUpdateEvent) and event.status.message
    ][:2]
    assert list(call_message.metadata.items()) == [("shared", "from record"), ("first", 1)]
    assert result_message.metadata == {
        "shared": "from record",
        "first": 1,
        "second": 2,
        "tool_info": {"name": "get_weather", "args": {"city": "Oslo"}, "output": "sunny"},
        "references": [{"title": "Met", "url": "https://met.example"}],
        "step_usage": usage,
        "total_usage": usage,
    }
    [answer] = [event for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    assert answer.metadata == {
        "shared": "from record",
        "first": "again",
        "second": 2,
    }
    call = graph_server.call_for(query)
    assert call["metadata"] == request_metadata
    assert call["configurable"] == {"thread_id": events[0].task_id}
    assert uuid.UUID(call_message.message_id) != uuid.UUID(result_message.message_id)


@pytest.mark.parametrize("request_metadata", [None, {}])
async def test_without_request_metadata_the_agent_gets_none_and_messages_carry_only_record_data(
    graph_server, request_metadata
):
    query = graph_server.script(tool_call(tool_info={}, references=[], step_usage={}), final("ok"))

    events = await graph_server.stream(query, metadata=request_metadata)

    message = next(
        event.status.message for event in events if isinstance(event, TaskStatusUpdateEvent) and event.status.message
    )
    assert message.metadata == {}
    assert graph_server.call_for(query) == {"query": query, "configurable": {"thread_id": events[0].task_id}}


async def test_metadata_that_is_not_a_map_is_skipped_with_a_warning(graph_server, caplog):
    query = graph_server.script(tool_call(metadata="not a map"), tool_call(content="next", metadata=None), final("ok"))

    with caplog.at_level(logging.WARNING, logger=GRAPH_LOGGER):
        events = await graph_server.stream(query)

    assert graph_server.after_intake(events)[:2] == [
        ("status", "working", "Processing with tools: get_weather"),
        ("status", "working", "next"),
    ]
    [warning] = [message for message in caplog.messages if message.startswith("Invalid metadata payload from chunk: ")]
    assert warning.startswith("Invalid metadata payload from chunk: not a map, error: ")
