"""Serving the ADK agent: its status records as task updates, and credential requests."""

import logging

import pytest
from a2a.types import TaskArtifactUpdateEvent, TaskState

DONE = ("status", "completed", "Task completed successfully.")
AUTH = "auth-required"


def working(text):
    return {"status": "working", "content": text}


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        pytest.param(
            [
                working("Processing with tools: get_weather"),
                working("Checking Oslo"),
                {"status": "completed", "content": "Sunny."},
            ],
            [
                ("status", "working", "Processing with tools: get_weather"),
                ("status", "working", "Checking Oslo"),
                ("artifact", "final_response", "Sunny.", False, True),
                DONE,
            ],
            id="progress-then-answer",
        ),
        pytest.param(
            [
                {"status": "failed", "content": "Error in A2A streaming: quota"},
                {"status": "completed", "content": "never"},
            ],
            [("status", "failed", "Error in A2A streaming: quota")],
            id="failed-record",
        ),
        pytest.param(
            [working("Thinking")],
            [("status", "working", "Thinking"), DONE],
            id="progress-without-closing-record-completes",
        ),
        pytest.param([], [DONE], id="no-records-completes"),
        pytest.param(
            [{"status": "AUTH_REQUIRED", "content": {"message": "m", "auth_url": "u"}}],
            [DONE],
            id="other-spelling-is-no-credential-request",
        ),
        pytest.param(
            [working("Thinking"), RuntimeError("runner died")],
            [("status", "working", "Thinking"), ("status", "failed", "Error during streaming: runner died")],
            id="stream-raises",
        ),
    ],
)
async def test_status_records(adk_server, records, expected):
    events = await adk_server.stream(adk_server.script(*records))

    assert adk_server.after_intake(events) == expected
    task = await adk_server.get(events[0].task_id)
    assert task.status.state.value == expected[-1][1]
    assert adk_server.kept_state() == {}


@pytest.mark.parametrize(
    ("content", "text"),
    [
        pytest.param(
            {"message": "Authentication required to proceed.", "auth_url": "https://idp.example/auth?x=1"},
            "Authentication required to proceed. Visit https://idp.example/auth?x=1",
            id="message-and-url",
        ),
        pytest.param({"message": "Sign in."}, "Sign in. Visit {default}", id="default-url"),
        pytest.param(
            {"auth_url": "https://idp.example/a"},
            "Authorization is required. Visit https://idp.example/a",
            id="default-message",
        ),
        pytest.param("please sign in", "Authorization is required. Visit {default}", id="content-not-a-map"),
        pytest.param(None, "Authorization is required. Visit {default}", id="no-content"),
    ],
)
async def test_a_credential_request_ends_the_request_in_auth_required(adk_server, content, text):
    record = {"status": "auth_required"} if content is None else {"status": "auth_required", "content": content}
    query = adk_server.script(working("Calling calendar"), record, RuntimeError("must not be pulled"))

    events = await adk_server.stream(query)

    expected_text = text.format(default=adk_server.default_auth_url)
    assert adk_server.after_intake(events) == [
        ("status", "working", "Calling calendar"),
        ("status", AUTH, expected_text),
    ]
    assert events[-1].final is True
    assert events[-1].status.message.task_id == events[0].task_id
    assert (await adk_server.get(events[0].task_id)).status.state == TaskState.auth_required


async def test_the_agent_gets_the_task_as_session_and_no_request_metadata(adk_server):
    request_metadata = {"tool_configs": {"calendar": {"api_key": "SECRET"}}, "user_tag": "u1"}
    query = adk_server.script({"status": "completed", "content": "Booked."})

    events = await adk_server.stream(query, metadata=request_metadata)

    task_id, context_id = events[0].task_id, events[0].context_id
    assert adk_server.call_for(query) == {
        "query": query,
        "configurable": {"thread_id": task_id, "context_id": context_id},
    }
    [answer] = [event for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    # Per-tool settings stay on the server; other request keys travel with the answer.
    assert answer.metadata == {"user_tag": "u1"}


async def test_a_failing_stream_gives_a_blocking_send_the_failed_task(adk_server, caplog):
    query = adk_server.script(RuntimeError("runner died"))

    with caplog.at_level(logging.ERROR):
        task = await adk_server.send(query)

    assert task.status.state == TaskState.failed
    assert adk_server.text_of(task.status.message) == "Error during streaming: runner died"
    logged = [(record.name.rsplit(".", 1)[-1], record.getMessage()) for record in caplog.records]
    assert [entry for entry in logged if entry[0].endswith("executor")] == [
        ("google_adk_executor", f"Error during ADK agent streaming for task {task.id}: runner died"),
        ("base_executor", f"Error during agent execution for task {task.id}: runner died"),
    ]
