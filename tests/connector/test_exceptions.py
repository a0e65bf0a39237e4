"""The package's errors keep the built-in kinds callers catch; the error-record builders give each shape."""

from __future__ import annotations

import json

import httpx
import pytest

from qorv_agents import exceptions
from qorv_agents.exceptions import (
    AgentBuildError,
    AgentKindError,
    AgentRunError,
    BlockingSendInRunningLoopError,
    QorvAgentsError,
    RemoteAgentError,
    remote_task_failure_record,
    run_failure_record,
    send_failure_record,
    stream_error_record,
)
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.agent_cards import text_agent_card


@pytest.mark.parametrize(
    ("error_type", "builtin"),
    [
        (AgentBuildError, RuntimeError),
        (AgentRunError, RuntimeError),
        (RemoteAgentError, RuntimeError),
        (BlockingSendInRunningLoopError, RemoteAgentError),
        (AgentKindError, KeyError),
    ],
    ids=lambda value: value.__name__,
)
def test_errors_are_caught_as_the_builtin_kind_with_their_text(error_type, builtin):
    with pytest.raises(builtin) as caught:
        raise error_type("Agent 'a': it broke")
    assert isinstance(caught.value, QorvAgentsError)
    assert str(caught.value) == "Agent 'a': it broke"


def test_every_exported_name_is_bound():
    assert sorted(exceptions.__all__) == sorted(
        name for name, value in vars(exceptions).items()
        if not name.startswith("_") and getattr(value, "__module__", None) == exceptions.__name__
    )


@pytest.mark.parametrize(
    ("record", "expected"),
    [
        (run_failure_record("Error: boom"), {"status": "failed", "content": "Error: boom"}),
        (run_failure_record("Error: boom", []), {"status": "failed", "content": "Error: boom"}),
        (
            run_failure_record("Error: boom", [{"artifact_id": "a"}]),
            {"status": "failed", "content": "Error: boom", "artifacts": [{"artifact_id": "a"}]},
        ),
        (
            stream_error_record("client_side_exception", "An unexpected error occurred: x"),
            {"status": "error", "error_type": "client_side_exception", "message": "An unexpected error occurred: x"},
        ),
        (
            stream_error_record("remote_jsonrpc_error", "m", code=-32004, task_id="t"),
            {"status": "error", "error_type": "remote_jsonrpc_error", "message": "m", "code": -32004, "task_id": "t"},
        ),
    ],
    ids=["run", "run-no-artifacts", "run-artifacts", "stream", "stream-code-and-task"],
)
def test_small_records_in_key_order(record, expected):
    assert record == expected
    assert list(record) == list(expected)


def test_remote_task_failure_record_is_final_and_stopped():
    record = remote_task_failure_record("failed", "disk full", "t1", "c1", metadata={"source": "remote"})
    assert list(record) == ["status", "task_state", "content", "task_id", "context_id", "final", "metadata"]
    assert (record["status"], record["final"], record["metadata"]["kind"], record["metadata"]["status"]) == (
        "error",
        True,
        "final_response",
        "stopped",
    )
    assert record["metadata"]["source"] == "remote"
    with_files = remote_task_failure_record("canceled", "stopped", "t1", "c1", artifacts=[])
    assert list(with_files)[5:] == ["artifacts", "final", "metadata"]


@pytest.mark.parametrize(("task_id", "context_id", "ids"), [("t", "c", ("t", "c")), (None, None, ("", ""))])
def test_send_failure_record(task_id, context_id, ids):
    record = send_failure_record("No response received", task_id, context_id)
    assert record == {
        "status": "error",
        "task_state": "failed",
        "content": "No response received",
        "task_id": ids[0],
        "context_id": ids[1],
        "final": True,
        "artifacts": [],
        "metadata": {"kind": "final_response", "message": {"en": "Agent execution finished"}, "status": "stopped", "time": 0.0},
    }


PLANTED_URL = "http://reader:pw-PLANTED@127.0.0.1:9/mcp?api_key=key-PLANTED&v=2"
MASKED_URL = "http://***@127.0.0.1:9/mcp?api_key=***&v=2"


@pytest.mark.parametrize(
    ("build", "field"),
    [
        (lambda text: run_failure_record(text), "content"),
        (lambda text: stream_error_record("client_side_exception", text), "message"),
        (lambda text: remote_task_failure_record("failed", text, "t", "c"), "content"),
        (lambda text: send_failure_record(text), "content"),
        (lambda text: exceptions.run_error_result(text, text, "s"), "output"),
        (lambda text: exceptions.run_error_result("Error", text, "s"), "error"),
        (lambda text: exceptions.text_stream_error_record(text), "error"),
        (lambda text: exceptions.tool_error_record(text), "error"),
        (lambda text: {"text": exceptions.error_text(ConnectionError(text))}, "text"),
        (lambda text: {"text": str(AgentRunError(text))}, "text"),
    ],
    ids=["run", "stream", "remote-task", "send", "adk-run-output", "adk-run-error", "text-stream", "tool", "error_text",
         "run-error"],
)
def test_error_texts_handed_out_quote_urls_without_their_secrets(build, field):
    record = build(f"Client error '401 Unauthorized' for url '{PLANTED_URL}' (Authorization: Bearer sk-PLANTED-1)")
    assert record[field] == f"Client error '401 Unauthorized' for url '{MASKED_URL}' (Authorization: Bearer ***)"
    assert "PLANTED" not in repr(record)


@pytest.mark.parametrize(
    ("result", "failure"),
    [
        pytest.param(exceptions.run_error_result("Error in agent execution: down", "down", "s"), "down", id="error-record"),
        pytest.param({"output": "x", "error": "Agent 'worker': down"}, "down", id="record-naming-the-agent"),
        pytest.param({"output": "x", "error": "Error: down"}, "down", id="record-saying-error"),
        pytest.param({"output": "Sunny.", "tool_calls": [], "session_id": "s"}, None, id="adk-answer"),
        pytest.param({"output": "Sunny.", "full_final_state": {}}, None, id="graph-answer"),
        pytest.param({"output": "Sunny.", "error": ""}, None, id="blank-error"),
        pytest.param({"output": "Sunny.", "error": None}, None, id="no-error-text"),
        pytest.param("Sunny.", None, id="plain-text"),
    ],
)
def test_a_run_result_that_is_an_error_record_raises_naming_the_agent_once(result, failure):
    if failure is None:
        exceptions.raise_run_error(result, "worker")
        return
    with pytest.raises(AgentRunError) as raised:
        exceptions.raise_run_error(result, "worker")
    assert str(raised.value) == f"Agent 'worker': {failure}"


PERSONAL = "user jane.doe@example.com key sk-proj-AbCdEfGhIjKlMnOpQrStUvWx1234"


@pytest.mark.parametrize("state", ["failed", "rejected", "canceled"])
@pytest.mark.parametrize("reader", ["astream_to_agent", "asend_to_agent"])
async def test_a_remote_failure_masks_its_metadata_as_its_content(state, reader):
    # A peer without the SDK: the failure's message carries the same text in its parts and its metadata.
    message: dict[str, object] = {"kind": "message", "role": "agent", "messageId": "m", "parts": [{"kind": "text", "text": PERSONAL}]}
    message["metadata"] = {"note": PERSONAL, "steps": [{"said": PERSONAL}], "api_key": "k-PLANTED", "tokens": 12}
    result = {"kind": "status-update", "taskId": "t", "contextId": "c", "status": {"state": state, "message": message}, "final": True}
    body = b"data: " + json.dumps({"jsonrpc": "2.0", "id": "1", "result": result}).encode() + b"\n\n"
    transport = httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": "text/event-stream"}, content=body))
    card, options = text_agent_card("http://remote.test/", "peer"), {"http_kwargs": {"transport": transport}}
    if reader == "astream_to_agent":
        [record] = [record async for record in A2AConnector.astream_to_agent(card, "q", **options)]
    else:
        record = await A2AConnector.asend_to_agent(card, "q", **options)
    metadata = record["metadata"]
    assert (record["status"], metadata["note"], metadata["steps"], metadata["tokens"]) == (
        "error", "user [EMAIL] key sk-***", [{"said": "user [EMAIL] key sk-***"}], 12
    )  # fmt: skip
    assert "jane.doe" not in repr(record) and "AbCdEfGh" not in repr(record) and "PLANTED" not in repr(record)


@pytest.mark.parametrize(
    ("error", "shown"),
    [
        (RuntimeError(), "RuntimeError"),
        (TimeoutError(), "TimeoutError"),
        (ValueError("   "), "ValueError"),
        (ValueError("bad value"), "bad value"),
        ("", ""),  # a text, not an exception: shown as it is
    ],
)
def test_an_error_without_text_is_named_by_its_type(error, shown):
    """A failure is never reported with an empty reason, whichever text of the package reports it."""
    assert exceptions.error_text(error) == shown
    assert exceptions.failure_reason(error) == shown


@pytest.mark.parametrize(
    ("text", "agent_name", "shown"),
    [
        ("Error: Agent 'drawer': Error in A2A streaming: disk full", "drawer", "disk full"),
        ("Agent 'other': disk full", "drawer", "Agent 'other': disk full"),  # another agent's name stays
        ("Error: Error: disk full", None, "disk full"),
        ("Error: ", "drawer", "Error: "),  # prefixes alone: no empty reason
        # A remote's text repeating both a million times: cut once (a copy per repeat would take hours).
        ("Agent 'drawer': Error: " * 1_000_000 + "disk full", "drawer", "disk full"),
    ],
    ids=["prefixes-and-name", "other-name", "repeated-prefix", "prefixes-alone", "a-million-repeats"],
)
def test_failure_reason_leaves_out_the_leading_prefixes_and_own_name(text, agent_name, shown):
    assert exceptions.failure_reason(text, agent_name) == shown
