"""Protocol event -> response record conversions, without a server."""

from __future__ import annotations

import copy
import gc
import pickle
import uuid
from concurrent.futures import ThreadPoolExecutor
from typing import TypedDict

import pytest
from a2a.types import (
    Artifact,
    DataPart,
    FilePart,
    FileWithBytes,
    FileWithUri,
    Message,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatus,
    TaskStatusUpdateEvent,
    TextPart,
)

from qorv_agents.utils import a2a_connector
from qorv_agents.utils.a2a_connector import A2AConnector, call_state


def text(value: str) -> Part:
    return Part(root=TextPart(text=value))


def status_event(
    state: TaskState, texts: list[str] | None = None, metadata: dict | None = None, final: bool = False
) -> TaskStatusUpdateEvent:
    message = None
    if texts is not None or metadata is not None:
        message = Message(
            role=Role.agent, parts=[text(t) for t in texts or []], message_id="m1", metadata=metadata
        )
    return TaskStatusUpdateEvent(
        task_id="t1", context_id="c1", final=final, status=TaskStatus(state=state, message=message)
    )


def artifact_event(
    parts: list[Part],
    artifact_id: str = "a1",
    name: str | None = "report",
    last_chunk: bool | None = None,
    metadata: dict | None = None,
) -> TaskArtifactUpdateEvent:
    return TaskArtifactUpdateEvent(
        task_id="t1",
        context_id="c1",
        artifact=Artifact(artifact_id=artifact_id, name=name, parts=parts),
        last_chunk=last_chunk,
        metadata=metadata,
    )


def file_part(**file_fields) -> Part:
    file_type = FileWithUri if "uri" in file_fields else FileWithBytes
    return Part(root=FilePart(file=file_type(**file_fields)))


@pytest.fixture
def tracker() -> dict:
    return A2AConnector._create_artifact_tracker()


# -- request ------------------------------------------------------------------


def test_payload_for_plain_text_has_one_text_part_and_fresh_message_id():
    payload = A2AConnector._create_message_payload("hello")
    message = payload["message"]
    assert list(message) == ["role", "parts", "messageId"]
    assert message["role"] == "user"
    assert message["parts"] == [{"type": "text", "text": "hello"}]
    assert uuid.UUID(message["messageId"]).version == 4


@pytest.mark.parametrize(
    ("message", "sent_text"),
    [
        ({"query": "x", "n": 2}, '{"query": "x", "n": 2}'),
        ({"city": "Zürich"}, '{"city": "Z\\u00fcrich"}'),
        ([1, 2.5], "[1, 2.5]"),
        (None, "null"),
        ("", ""),
    ],
)
def test_payload_json_encodes_everything_but_text(message, sent_text):
    assert A2AConnector._create_message_payload(message)["message"]["parts"][0]["text"] == sent_text


@pytest.mark.parametrize(
    ("task_id", "context_id", "extra"),
    [
        ("", None, {}),
        ("t1", None, {"taskId": "t1"}),
        (None, "c1", {"contextId": "c1"}),
        ("t1", "c1", {"taskId": "t1", "contextId": "c1"}),
    ],
)
def test_payload_carries_only_non_empty_ids(task_id, context_id, extra):
    message = A2AConnector._create_message_payload("q", task_id, context_id)["message"]
    assert list(message)[3:] == list(extra)
    assert {key: message[key] for key in extra} == extra


@pytest.mark.parametrize(
    ("options", "metadata"),
    [({}, {}), ({"metadata": None}, None), ({"metadata": {"tool_configs": {"x": 1}}}, {"tool_configs": {"x": 1}})],
)
def test_streaming_request_metadata(options, metadata):
    request = A2AConnector._create_streaming_request("q", options)
    assert request.params.metadata == metadata
    assert request.params.message.parts[0].root.text == "q"


def test_streaming_requests_draw_distinct_ids():
    first = A2AConnector._create_streaming_request("q", {})
    second = A2AConnector._create_streaming_request("q", {})
    ids = {first.id, second.id, first.params.message.message_id, second.params.message.message_id}
    assert len(ids) == 4


async def test_unencodable_message_ends_stream_with_one_error_record(dead_agent_card):
    records = [r async for r in A2AConnector.astream_to_agent(dead_agent_card, {"x": object()})]
    assert len(records) == 1
    assert records[0]["status"] == "error"
    assert records[0]["error_type"] == "client_side_exception"
    assert records[0]["message"].startswith("An unexpected error occurred: ")
    assert "not JSON serializable" in records[0]["message"]


# -- status updates -----------------------------------------------------------


def test_working_status_text_becomes_status_record():
    record = A2AConnector._handle_task_state_update(status_event(TaskState.working, ["Thinking"]))
    assert record == {
        "status": "success",
        "task_state": "working",
        "content": "Thinking",
        "task_id": "t1",
        "context_id": "c1",
        "final": False,
        "metadata": {"kind": "agent_default", "message": {"en": "Thinking"}, "status": "running", "time": 0.0},
    }
    assert list(record["metadata"]) == ["kind", "message", "status", "time"]


@pytest.mark.parametrize(
    ("state", "texts", "final", "expected"),
    [
        (TaskState.completed, ["Task completed successfully."], True, None),
        (TaskState.completed, ["  Task completed successfully.  "], True, None),
        (TaskState.completed, ["Task completed successfully"], True, None),
        (TaskState.completed, [], True, None),
        (TaskState.working, [], False, None),
        (TaskState.completed, ["Task completed successfully."], False, ("Task completed successfully.", False)),
        (TaskState.working, ["Task completed successfully."], True, ("Task completed successfully.", False)),
        # a completion whose message holds the answer is the final record
        (TaskState.completed, ["Task completed", "successfully."], True, ("Task completed\nsuccessfully.", True)),
        (TaskState.completed, ["The answer is 42."], True, ("The answer is 42.", True)),
        (TaskState.completed, [""], True, ("", True)),
        (TaskState.input_required, ["Which city?"], True, ("Which city?", False)),
    ],
)
def test_completion_filter_and_status_text(state, texts, final, expected):
    record = A2AConnector._handle_task_state_update(status_event(state, texts, final=final))
    if expected is None:
        assert record is None
    else:
        assert (record["content"], record["final"]) == expected
        assert record["task_state"] == state.value
        assert record["status"] == "success"


def test_final_completion_in_the_status_carries_the_collected_artifacts():
    collected = [{"artifact_id": "a1", "name": "table"}]
    event = status_event(TaskState.completed, ["Here it is"], {"source": "remote", "tool_configs": {"k": 1}}, final=True)
    record = a2a_connector.status_update_record(event, collected)
    assert record["artifacts"] == collected and record["artifacts"] is not collected
    assert (record["metadata"]["kind"], record["metadata"]["status"], record["metadata"]["source"]) == (
        "final_response",
        "finished",
        "remote",
    )
    assert "tool_configs" not in record["metadata"]


def test_tool_call_status_becomes_tool_progress_record():
    tool_info = {"tool_calls": [{"name": "a"}, {"name": "b"}, {}]}
    event = status_event(TaskState.working, [], {"tool_info": tool_info, "request": "r1"})
    record = A2AConnector._handle_task_state_update(event)
    assert record["content"] == "Processing with tools: a, b, unknown"
    assert record["task_state"] == "working"
    assert record["metadata"]["kind"] == "agent_step"
    assert record["metadata"]["status"] == "running"
    assert record["metadata"]["tool_info"] == tool_info
    assert record["metadata"]["request"] == "r1"


@pytest.mark.parametrize(
    ("tool_name", "display"),
    [("get_weather", "Processing with tools: get_weather"), ("delegate_to_math", "Processing with sub-agents: delegate_to_math")],
)
def test_tool_result_status_is_a_finished_step(tool_name, display):
    event = status_event(
        TaskState.working, [f"Completed {tool_name}"], {"tool_info": {"name": tool_name, "output": "ok"}}
    )
    record = A2AConnector._handle_task_state_update(event)
    assert record["content"] == f"Completed {tool_name}"
    assert record["metadata"]["message"] == {"en": display}
    assert record["metadata"]["status"] == "finished"


@pytest.mark.parametrize(
    ("tool_info", "content", "kind"),
    [
        ({"tool_calls": [{"name": "a"}], "output": "x", "name": "b"}, "Processing with tools: a", "agent_step"),
        ({"tool_calls": []}, "Processing with tools: ", "agent_default"),
    ],
)
def test_tool_call_form_wins_and_empty_lists(tool_info, content, kind):
    record = A2AConnector._handle_task_state_update(status_event(TaskState.working, [], {"tool_info": tool_info}))
    assert record["content"] == content
    assert record["metadata"]["kind"] == kind


def data(value: dict) -> Part:
    return Part(root=DataPart(data=value))


@pytest.mark.parametrize(
    ("parts", "tool_info", "content", "names"),
    [
        ([data({"k": 1}), text("Looking")], {"tool_calls": [{"name": "a"}]}, "Looking", ["a"]),
        ([data({"k": 1})], {"tool_calls": [{"name": "a"}]}, "Processing with tools: a", ["a"]),
        ([], {"name": None, "output": "x"}, "Completed unknown", ["unknown"]),
        ([], {"output": "x"}, "Completed unknown", ["unknown"]),
        ([], {"tool_calls": ["x", {"name": 7}]}, "Processing with tools: unknown, 7", ["unknown", "7"]),
        ([], {"tool_calls": None}, "Processing with tools: ", []),
    ],
    ids=["data-part-first", "data-part-only", "result-name-none", "result-without-name", "odd-calls", "calls-none"],
)
def test_unusual_tool_progress_is_read_not_fatal(parts, tool_info, content, names):
    message = Message(role=Role.agent, parts=parts, message_id="m1", metadata={"tool_info": tool_info})
    event = TaskStatusUpdateEvent(
        task_id="t1", context_id="c1", final=False, status=TaskStatus(state=TaskState.working, message=message)
    )
    detection = A2AConnector._detect_tool_processing_in_status(event)
    assert (detection["status_message"], detection["tool_names"]) == (content, names)
    assert A2AConnector._handle_task_state_update(event)["content"] == content


def test_conversions_leave_the_incoming_event_unchanged():
    metadata = {"tool_info": {"name": "x", "output": "ok"}, "tool_configs": {"x": {"api_key": "k"}}}
    event = status_event(TaskState.working, ["Completed x"], metadata)
    before = event.model_dump()
    record = A2AConnector._handle_task_state_update(event)
    assert event.model_dump() == before
    assert record["metadata"]["status"] == "finished"


@pytest.mark.parametrize(
    "convert",
    [
        lambda meta: A2AConnector._handle_task_state_update(status_event(TaskState.working, ["Thinking"], meta)),
        lambda meta: A2AConnector._handle_task_state_update(
            status_event(TaskState.working, [], {**meta, "tool_info": {"tool_calls": [{"name": "a"}]}})
        ),
        lambda meta: A2AConnector._handle_task_state_update(status_event(TaskState.failed, ["boom"], meta, final=True)),
        lambda meta: A2AConnector._handle_artifact_update_event(
            artifact_event([text("done")], name="final_response", last_chunk=True, metadata=meta),
            A2AConnector._create_artifact_tracker(),
        ),
    ],
    ids=["status", "tool-progress", "failed", "final-artifact"],
)
def test_request_settings_stay_out_of_records(convert):
    record = convert({"tool_configs": {"get_weather": {"api_key": "SECRET"}}, "request_id": "r1"})
    assert "tool_configs" not in record["metadata"]
    assert record["metadata"]["request_id"] == "r1"


def test_empty_tool_info_is_no_tool_information():
    assert A2AConnector._handle_task_state_update(status_event(TaskState.working, [], {"tool_info": {}})) is None


@pytest.mark.parametrize(
    ("state", "texts", "metadata", "content"),
    [
        (TaskState.failed, ["disk full"], None, "disk full"),
        (TaskState.failed, None, None, "Remote task failed"),
        (TaskState.failed, [" "], None, "Remote task failed"),
        (TaskState.canceled, None, None, "Remote task canceled"),
        (TaskState.rejected, ["not allowed"], None, "not allowed"),
        (TaskState.failed, ["Task completed successfully."], None, "Task completed successfully."),
        (TaskState.failed, ["tool blew up"], {"tool_info": {"name": "x", "output": "boom"}}, "tool blew up"),
    ],
)
@pytest.mark.parametrize("final", [True, False], ids=["final", "not-final"])
def test_failed_status_gives_final_error_record_whatever_its_final_flag(state, texts, metadata, content, final):
    record = A2AConnector._handle_task_state_update(status_event(state, texts, metadata, final=final))
    assert record["status"] == "error"
    assert record["task_state"] == state.value
    assert record["content"] == content
    assert record["final"] is True
    assert record["metadata"]["kind"] == "final_response"
    assert record["metadata"]["status"] == "stopped"


# -- artifact updates ---------------------------------------------------------


def test_repeated_chunks_report_first_and_last(tracker, caplog):
    first = A2AConnector._handle_artifact_update_event(artifact_event([text("one")]), tracker)
    with caplog.at_level("DEBUG", logger="qorv_agents.utils.a2a_connector"):
        second = A2AConnector._handle_artifact_update_event(artifact_event([text("two")]), tracker)
    last = A2AConnector._handle_artifact_update_event(
        artifact_event([text("three")], last_chunk=True, metadata={"status": "custom", "extra": 1}), tracker
    )
    assert first["final"] is False and first["content"] == "one"
    assert first["artifacts"] == tracker["collected_artifacts"]
    assert second is None
    assert "Skipping duplicate artifact: report" in caplog.text
    assert last["task_state"] == "working" and last["final"] is True and last["content"] == "three"
    assert last["artifacts"] == [tracker["collected_artifacts"][0]]
    assert last["metadata"]["kind"] == "final_response"
    assert last["metadata"]["status"] == "custom"
    assert last["metadata"]["extra"] == 1
    assert len(tracker["collected_artifacts"]) == 1


def test_non_final_record_ignores_event_metadata(tracker):
    record = A2AConnector._handle_artifact_update_event(
        artifact_event([text("x")], metadata={"status": "custom"}), tracker
    )
    assert record["metadata"]["status"] == "running"


def test_final_response_collects_nothing_and_last_chunk_lists_everything(tracker):
    a = A2AConnector._handle_artifact_update_event(artifact_event([text("a")], artifact_id="A", name="a"), tracker)
    chunk = A2AConnector._handle_artifact_update_event(
        artifact_event([text("partial")], artifact_id="F", name="final_response"), tracker
    )
    again = A2AConnector._handle_artifact_update_event(
        artifact_event([text("partial")], artifact_id="F", name="final_response"), tracker
    )
    b = A2AConnector._handle_artifact_update_event(artifact_event([text("b")], artifact_id="B", name="b"), tracker)
    done = A2AConnector._handle_artifact_update_event(
        artifact_event([text("answer")], artifact_id="F", name="final_response", last_chunk=True), tracker
    )
    assert (chunk["task_state"], chunk["artifacts"], chunk["final"]) == ("working", [], False)
    assert again is not None
    assert done["task_state"] == "completed" and done["final"] is True and done["content"] == "answer"
    assert done["artifacts"] == a["artifacts"] + b["artifacts"]
    assert [entry["artifact_id"] for entry in done["artifacts"]] == ["A", "B"]
    assert len(tracker["seen_artifact_hashes"]) == 2


def test_same_name_different_ids_each_record_lists_its_own_artifact(tracker):
    first = A2AConnector._handle_artifact_update_event(
        artifact_event([file_part(bytes="YWJj", mime_type="text/csv", name="one.csv")], artifact_id="T1", name="table"),
        tracker,
    )
    second = A2AConnector._handle_artifact_update_event(
        artifact_event([file_part(bytes="eHl6", mime_type="text/csv", name="two.csv")], artifact_id="T2", name="table"),
        tracker,
    )
    assert first["artifacts"][0]["file_data"] == "YWJj"
    assert [(e["artifact_id"], e["file_data"]) for e in second["artifacts"]] == [("T2", "eHl6")]


def test_new_id_with_same_content_is_a_new_artifact(tracker):
    A2AConnector._handle_artifact_update_event(artifact_event([text("same")], artifact_id="x1"), tracker)
    record = A2AConnector._handle_artifact_update_event(artifact_event([text("same")], artifact_id="x2"), tracker)
    assert record["artifacts"][0]["artifact_id"] == "x2"
    assert len(tracker["collected_artifacts"]) == 2


@pytest.mark.parametrize(
    ("part", "content", "entry"),
    [
        (
            file_part(bytes="YSxiLGMK", mime_type="text/csv", name="t.csv"),
            "File artifact: t.csv (8 bytes base64 data)",
            {"mime_type": "text/csv", "file_name": "t.csv", "has_file_data": True, "file_data": "YSxiLGMK"},
        ),
        (
            file_part(uri="http://files.invalid/c.png", mime_type="image/png", name="c.png"),
            "File artifact: c.png (URI: http://files.invalid/c.png)",
            {"has_file_uri": True, "file_uri": "http://files.invalid/c.png", "has_file_data": False},
        ),
        (
            file_part(bytes="", name="e.bin"),
            "File artifact: e.bin (no content available)",
            {"has_file_data": False, "has_file_uri": False, "file_data": None, "file_uri": None},
        ),
        (
            file_part(bytes="YQ=="),
            "File artifact: None (4 bytes base64 data)",
            {"mime_type": None, "file_name": None},
        ),
    ],
)
def test_file_artifacts(tracker, part, content, entry):
    record = A2AConnector._handle_artifact_update_event(artifact_event([part, file_part(bytes="Zg==", name="2nd")]), tracker)
    assert record["content"] == content
    collected = tracker["collected_artifacts"][0]
    assert collected["content_type"] == "file"
    assert {key: collected[key] for key in entry} == entry


def test_text_parts_win_over_file_parts(tracker):
    record = A2AConnector._handle_artifact_update_event(
        artifact_event([text("l1"), file_part(bytes="YQ==", name="f"), text("l2")]), tracker
    )
    assert record["content"] == "l1\nl2"
    entry = tracker["collected_artifacts"][0]
    assert entry["content_type"] == "text"
    assert entry["file_name"] is None and entry["has_file_data"] is False


@pytest.mark.parametrize(
    "event",
    [
        artifact_event([]),
        artifact_event([Part(root=DataPart(data={"k": 1}))]),
        TaskArtifactUpdateEvent(task_id="t1", context_id="c1", artifact=Artifact(artifact_id="a", parts=[])),
    ],
)
def test_artifact_without_text_or_file_yields_nothing(tracker, event):
    assert A2AConnector._handle_artifact_update_event(event, tracker) is None
    assert tracker == {"collected_artifacts": [], "seen_artifact_hashes": set()}


def test_artifact_hash_depends_on_identity_only():
    base = {"artifact_id": "a", "artifact_name": "n", "content_type": "text", "mime_type": None, "content": "x"}
    digest = A2AConnector._create_artifact_hash(base)
    assert len(digest) == 64 and digest == digest.lower()
    assert A2AConnector._create_artifact_hash({**base, "content": "other", "last_chunk": True}) == digest
    assert A2AConnector._create_artifact_hash({**base, "mime_type": "text/plain"}) != digest


# -- whole tasks and messages -------------------------------------------------


def make_task(state: TaskState, artifacts: list[Artifact] | None = None, status_text: str | None = None) -> Task:
    message = Message(role=Role.agent, parts=[text(status_text)], message_id="m") if status_text else None
    return Task(id="t1", context_id="c1", status=TaskStatus(state=state, message=message), artifacts=artifacts)


def test_completed_task_merges_collected_and_own_artifacts():
    collected = [{"artifact_id": "c0", "name": "earlier"}]
    task = make_task(TaskState.completed, [Artifact(artifact_id="a1", name="answer", parts=[text("done")])])
    record = A2AConnector._process_task_object(task, collected)
    # The final record of a completed task has one shape, however the task arrived.
    assert list(record) == ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
    assert (record["status"], record["task_state"], record["content"], record["final"]) == (
        "success",
        "completed",
        "done",
        True,
    )
    assert record["artifacts"][0] is collected[0]
    assert record["artifacts"][1]["artifact_id"] == "a1" and record["artifacts"][1]["parts"] == 1
    assert record["metadata"] == {
        "kind": "final_response",
        "message": {"en": "Agent execution finished"},
        "status": "finished",
        "time": 0.0,
    }


@pytest.mark.parametrize(
    ("task", "content", "final"),
    [
        (make_task(TaskState.working, status_text="on it"), "on it", False),
        (make_task(TaskState.completed, [Artifact(artifact_id="a", parts=[text("art")])], "status"), "art", True),
        (make_task(TaskState.completed, [Artifact(artifact_id="a", parts=[Part(root=DataPart(data={}))])], "st"), "st", True),
        (
            make_task(
                TaskState.completed,
                [Artifact(artifact_id="a", parts=[text("1"), text("2")]), Artifact(artifact_id="b", parts=[text("3")])],
            ),
            "12\n3",  # the text parts of one artifact are one text, as appended pieces are
            True,
        ),
        (make_task(TaskState.completed), None, None),
    ],
)
def test_task_text_and_finality(task, content, final):
    record = A2AConnector._process_task_object(task, [])
    if content is None:
        assert record is None
    else:
        assert (record["content"], record["final"]) == (content, final)


@pytest.mark.parametrize(
    ("state", "status_text", "content"),
    [(TaskState.failed, None, "Remote task failed"), (TaskState.canceled, "stopped by user", "stopped by user")],
)
def test_task_that_ended_without_answer_is_a_final_error(state, status_text, content):
    record = A2AConnector._process_task_object(make_task(state, status_text=status_text), [])
    assert (record["status"], record["task_state"], record["content"], record["final"]) == (
        "error",
        state.value,
        content,
        True,
    )


def test_completed_task_with_files_only_is_described_by_them():
    csv = file_part(bytes="YSxiLGMK", mime_type="text/csv", name="t.csv")
    task = make_task(TaskState.completed, [Artifact(artifact_id="f1", name="table", parts=[csv])])
    record = A2AConnector._process_task_object(task, [])
    assert (record["content"], record["final"], record["task_state"]) == (
        "File artifact: t.csv (8 bytes base64 data)",
        True,
        "completed",
    )
    [entry] = record["artifacts"]
    assert (entry["artifact_id"], entry["name"], entry["file_name"], entry["file_data"], entry["parts"]) == (
        "f1",
        "table",
        "t.csv",
        "YSxiLGMK",
        1,
    )
    assert A2AConnector._process_task_object(make_task(TaskState.working, [Artifact(artifact_id="f", parts=[csv])]), []) is None


def test_task_artifacts_deduplicated_by_id():
    collected = [{"artifact_id": "a1", "name": "kept"}]
    task = make_task(
        TaskState.completed,
        [
            Artifact(artifact_id="a1", name="dup", parts=[text("x")]),
            Artifact(artifact_id="a2", name="first", parts=[text("y")]),
            Artifact(artifact_id="a2", name="second", parts=[text("z")]),
        ],
    )
    merged = A2AConnector._convert_and_merge_task_artifacts(task, collected)
    # A later artifact under the same id replaces the earlier, as a piece sent without `append` does.
    assert [(e["artifact_id"], e["name"]) for e in merged] == [("a1", "kept"), ("a2", "second")]


def test_message_record():
    message = Message(role=Role.agent, parts=[text("a"), text("b")], message_id="m", context_id="c1")
    record = A2AConnector._process_message_object(message)
    assert record["content"] == "a\nb"
    assert (record["task_state"], record["final"], record["task_id"], record["context_id"]) == ("working", False, None, "c1")
    assert "artifacts" not in record
    no_text = Message(role=Role.agent, parts=[Part(root=DataPart(data={}))], message_id="m")
    assert A2AConnector._process_message_object(no_text) is None


ANSWER_WHOLE = [
    Task(id="t1", context_id="c1", status=TaskStatus(state=TaskState.submitted)),
    artifact_event([text("THE ANSWER")], artifact_id="F", name="final_response", last_chunk=True),
    status_event(TaskState.completed, ["Task completed successfully."], final=True),
]
ANSWER_IN_PIECES = [
    artifact_event([text("THE ")], artifact_id="F", name="final_response"),
    TaskArtifactUpdateEvent(
        task_id="t1",
        context_id="c1",
        artifact=Artifact(artifact_id="F", name="final_response", parts=[text("ANSWER")]),
        append=True,
        last_chunk=True,
    ),
    status_event(TaskState.completed, final=True),
]


# Events read one by one with the call's tracker read as the call's stream does: the completed status gives
# the answer, not its generic text.
@pytest.mark.parametrize("events", [ANSWER_WHOLE, ANSWER_IN_PIECES], ids=["whole", "pieces"])
def test_events_read_one_by_one_end_with_the_answer(tracker, events):
    records = [A2AConnector._process_stream_chunk(event, tracker) for event in events]
    last = records[-1]
    assert last is not None, records
    assert (last["status"], last["task_state"], last["content"], last["final"]) == (
        "success", "completed", "THE ANSWER", True
    ), records
    assert not any(record and record.get("final") for record in records[:-1]), records


def completed_task(task_id: str, answer: str) -> Task:
    answer_artifact = Artifact(artifact_id="F", name="final_response", parts=[text(answer)])
    return Task(id=task_id, context_id="c1", status=TaskStatus(state=TaskState.completed), artifacts=[answer_artifact])


QUESTION = [
    Task(id="t1", context_id="c1", status=TaskStatus(state=TaskState.working)),
    status_event(TaskState.input_required, ["Which city?"], final=True),
]
PAST_THE_FINAL = [
    status_event(TaskState.working, ["Cleaning up"]),
    artifact_event([text("notes")], last_chunk=True),
    status_event(TaskState.completed, ["Done."], final=True),
]
ANSWER_STARTED = [Task(id="t1", context_id="c1", status=TaskStatus(state=TaskState.working)), ANSWER_IN_PIECES[0]]
FAILURE = [status_event(TaskState.failed, ["upstream down"], final=True)]
SECOND_ANSWER = [Message(role=Role.agent, parts=[text("SECOND ANSWER")], message_id="m2")]
# A task that makes a file and its answer, then ends (completed or failed): its closing word is a message naming no
# task, from a remote written without the protocol's SDK.
FILE_THEN_ANSWER = [
    Task(id="t1", context_id="c1", status=TaskStatus(state=TaskState.working)),
    artifact_event(
        [file_part(uri="http://x/r.pdf", name="r.pdf")], artifact_id="f", name="report.pdf", last_chunk=True
    ),
    ANSWER_WHOLE[1],
]
CLEANING_UP = [Message(role=Role.agent, parts=[text("Cleaning up")], message_id="m3")]


def same(tracker: dict) -> dict:
    return tracker


def through_a_checkpoint(tracker: dict) -> dict:
    """The tracker as a graph's checkpointer gives it back to the graph's next run."""
    from langchain_core.runnables import RunnableConfig
    from langgraph.checkpoint.memory import InMemorySaver
    from langgraph.graph import END, START, StateGraph

    class Kept(TypedDict):
        tracker: dict

    graph = StateGraph(Kept)
    graph.add_node("keep", lambda state: {})
    graph.add_edge(START, "keep")
    graph.add_edge("keep", END)
    app = graph.compile(checkpointer=InMemorySaver())
    thread: RunnableConfig = {"configurable": {"thread_id": "reading"}}
    app.invoke({"tracker": tracker}, thread)
    return app.get_state(thread).values["tracker"]


# first call's events, what carries the tracker to the second, second call's events -> the second's records:
# (task state, content, final), or for an error cutting the call short (its type, the text kept, False)
TRACKER_USED_AGAIN = {
    "another-task": (ANSWER_WHOLE, same, [completed_task("t2", "ANSWER TWO")], [("completed", "ANSWER TWO", True)]),
    "the-question-answered": (QUESTION, same, ANSWER_WHOLE[1:], [("completed", "THE ANSWER", True)]),
    "past-the-final-record": (ANSWER_WHOLE, same, PAST_THE_FINAL, []),
    "a-message-after-a-message-answer": (
        [Message(role=Role.agent, parts=[text("FIRST ANSWER")], message_id="m1")],
        same,
        SECOND_ANSWER,
        [("working", "SECOND ANSWER", False)],
    ),
    # After a call that had a task, a message naming no task is ambiguous by its events alone: a trailing word of
    # that call or a later call on the same tracker. A tracker serves one call, so it is read as the trailing word.
    "a-message-after-an-answer": (ANSWER_WHOLE, same, SECOND_ANSWER, []),
    "a-message-after-a-failure": (FAILURE, same, SECOND_ANSWER, []),
    "a-closing-word-after-a-completed-task": ([*FILE_THEN_ANSWER, ANSWER_WHOLE[2]], same, CLEANING_UP, []),
    "a-closing-word-after-a-failed-task": ([*FILE_THEN_ANSWER, *FAILURE], same, CLEANING_UP, []),
    "a-closing-word-after-a-question": ([*FILE_THEN_ANSWER[:2], QUESTION[1]], same, CLEANING_UP, []),
    # A copy read on mid-answer has only the answer's tail: it says so rather than give the tail as the answer.
    **{
        f"copied-mid-answer-{how}": (
            ANSWER_STARTED,
            carry,
            ANSWER_IN_PIECES[1:],
            [("working", "ANSWER", False), ("incomplete_stream", "ANSWER", False)],
        )
        for how, carry in [
            ("deepcopy", copy.deepcopy),
            ("pickle", lambda tracker: pickle.loads(pickle.dumps(tracker))),
            ("checkpoint", through_a_checkpoint),
        ]
    },
}


def summary(record: dict) -> tuple:
    if record["status"] == "error" and "task_state" not in record:
        return (record["error_type"], record.get("partial_content"), False)
    return (record["task_state"], record["content"], record["final"])


# A tracker used again reads each call as its own: a later call (another task, the task a question left
# waiting, or, after a call answered by a message, one answered by a message naming no task) gives its answer, and
# what a remote sends after its call's final record gives nothing and leaves the call's listing as it was. A tracker
# copied mid-answer does not pass the answer's tail for the answer.
@pytest.mark.parametrize(
    ("first", "carry", "second", "expected"), TRACKER_USED_AGAIN.values(), ids=list(TRACKER_USED_AGAIN)
)
def test_a_tracker_used_again_reads_each_call_as_its_own(tracker, first, carry, second, expected):
    for event in first:
        A2AConnector._process_stream_chunk(event, tracker)
    tracker = carry(tracker)
    listing = copy.deepcopy(tracker["collected_artifacts"])
    records = [A2AConnector._process_stream_chunk(event, tracker) for event in second]
    assert [summary(record) for record in records if record] == expected, records
    if not expected:
        assert tracker["collected_artifacts"] == listing


# A host keeps a tracker among its own data (a graph's state, a checkpoint): it holds plain values only.
def test_a_tracker_read_one_by_one_stays_plain_data(tracker):
    from langgraph.checkpoint.serde.jsonplus import JsonPlusSerializer

    for event in [artifact_event([text("notes")], last_chunk=True), *ANSWER_IN_PIECES[:2]]:
        A2AConnector._process_stream_chunk(event, tracker)
    serde = JsonPlusSerializer()
    for kept in (serde.loads_typed(serde.dumps_typed(tracker)), pickle.loads(pickle.dumps(tracker))):
        assert kept == tracker and set(kept) == {"collected_artifacts", "seen_artifact_hashes"}, kept
        assert type(kept["collected_artifacts"]) is list and kept["collected_artifacts"][0]["artifact_id"] == "a1"
    answer = A2AConnector._process_stream_chunk(ANSWER_IN_PIECES[-1], tracker)
    assert answer is not None and answer["content"] == "THE ANSWER", answer


# The state of a call read one by one lives as long as its tracker: many trackers at once, from several
# threads, each read as its own call, and nothing of them is kept once they are gone.
@pytest.mark.parametrize("threads", [1, 8])
def test_calls_read_one_by_one_keep_their_state_only_while_their_trackers_live(threads):
    def many_calls(count: int) -> None:
        trackers = [A2AConnector._create_artifact_tracker() for _ in range(count)]
        for event in ANSWER_WHOLE:
            records = [A2AConnector._process_stream_chunk(event, tracker) for tracker in trackers]
        assert all(record and record["content"] == "THE ANSWER" for record in records), records

    gc.collect()  # trackers an earlier test left in garbage cycles (a graph's channels) are not counted as kept
    kept_before = len(call_state._tracker_states)
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(many_calls, [300] * threads))
    gc.collect()
    assert len(call_state._tracker_states) == kept_before


def test_unknown_stream_result_yields_nothing(tracker):
    assert A2AConnector._process_stream_chunk({"kind": "unknown"}, tracker) is None
