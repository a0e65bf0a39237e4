"""What a run hands a served task (status metadata, a tool's answer, a file's data and metadata) reaches the client
over every way it reads the task, the task completing: what the server's writer cannot write goes as its text."""

from typing import Any

import pytest
from a2a.types import FilePart, FileWithBytes, Message, Task, TaskArtifactUpdateEvent, TaskStatusUpdateEvent

from qorv_agents.types import A2AStreamEventType as T


class Plain:
    """A host's object: JSON has no form for it."""

    def __repr__(self) -> str:
        return "Plain()"


def nest(depth: int) -> Any:
    value: Any = "leaf"
    for _ in range(depth):
        value = {"k": value}
    return value


def nested_text(depth: int) -> str:
    return '{"k": ' * depth + '"leaf"' + "}" * depth


def tool_result(metadata: dict[Any, Any], output: Any) -> dict[str, Any]:
    return {
        "event_type": T.TOOL_RESULT,
        "content": "looked up",
        "tool_info": {"name": "lookup", "output": output},
        "metadata": metadata,
    }


def made(**file: Any) -> dict[str, Any]:
    return {"event_type": T.STATUS_UPDATE, "content": "made", "artifacts": [{"name": "f.bin", **file}]}


FINAL = {"event_type": T.FINAL_RESPONSE, "content": "done"}

# What the run yields, and what the client reads in the task's metadata maps or as the file's bytes.
VALUES = [
    pytest.param(
        tool_result({"client": Plain()}, "answered"),
        {"client": "Plain()", "tool_info": {"name": "lookup", "output": "answered"}},
        id="host-object-in-status-metadata",
    ),
    pytest.param(
        tool_result({}, {"value": Plain(), "error": ValueError("bad"), "kind": Plain}),
        {"tool_info": {"name": "lookup", "output": {"value": "Plain()", "error": "bad", "kind": str(Plain)}}},
        id="tool-answer-holding-a-plain-object",
    ),
    pytest.param(
        tool_result({1: "a", None: "b"}, "answered"),
        {"1": "a", "null": "b", "tool_info": {"name": "lookup", "output": "answered"}},
        id="keys-not-text-at-the-top-of-status-metadata",
    ),
    pytest.param(made(data="eA==", metadata={1: "a", "1": "b"}), {"1#2": "a", "1": "b"},
                 id="keys-not-text-at-the-top-of-file-metadata"),
    pytest.param(made(data=bytearray(b"a,b\n1,2")), "YSxiCjEsMg==", id="file-data-bytearray"),
    pytest.param(made(data=memoryview(b"abc")), "YWJj", id="file-data-memoryview"),
    pytest.param(made(data=b"name,age\nbob,4\n"), "bmFtZSxhZ2UKYm9iLDQK", id="file-data-utf8-bytes-as-base64"),
    pytest.param(made(data=b"\x89PNG"), "iVBORw==", id="file-data-not-utf8-as-base64"),
    pytest.param(made(data="eA==", metadata=nest(300)), {"k": nested_text(299)}, id="file-metadata-300-deep"),
    pytest.param(made(data="eA==", metadata=nest(5000)), {"k": nested_text(4999)}, id="file-metadata-5000-deep"),
]


def written(items: list[Any]) -> list[Any]:
    """Every metadata map and every file's bytes in the task's messages, artifacts and their parts."""
    found: list[Any] = []
    for item in items:
        found.append(item.metadata)
        for part in item.parts or []:
            found.append(part.root.metadata)
            if isinstance(part.root, FilePart) and isinstance(part.root.file, FileWithBytes):
                found.append(part.root.file.bytes)
    return [value for value in found if value]


def in_task(task: Task) -> list[Any]:
    messages: list[Message] = [*(task.history or []), *([task.status.message] if task.status.message else [])]
    return written([*messages, *(task.artifacts or [])])


def in_events(events: list[Any]) -> list[Any]:
    items: list[Any] = [event.status.message for event in events if isinstance(event, TaskStatusUpdateEvent)]
    items += [event.artifact for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    return written([item for item in items if item is not None])


def held_by(record: dict[str, Any]) -> list[Any]:
    """The values a record holds, two levels down."""
    maps = [record.get("metadata") or {}, record.get("tool_info") or {}, *record.get("artifacts", [])]
    values = [value for held in maps for value in held.values()]
    return values + [value for held in values if isinstance(held, dict) for value in held.values()]


@pytest.mark.parametrize(("record", "read"), VALUES)
@pytest.mark.parametrize("server", ["graph_server", "adk_server"])
async def test_what_a_run_hands_the_task_reaches_the_client_as_the_server_writes_it(request, server, record, read):
    served = request.getfixturevalue(server)
    kept = held_by(record)

    sent = await served.send(served.script(record, FINAL))
    streamed = await served.stream(served.script(record, FINAL))

    assert isinstance(sent, Task) and sent.status.state.value == "completed"
    assert read in in_task(sent)
    assert (streamed[-1].status.state.value, read in in_events(streamed)) == ("completed", True)
    for task_id in (sent.id, streamed[0].task_id):
        task = await served.fetch(task_id)
        assert (task.status.state.value, read in in_task(task)) == ("completed", True)
    # The run's own record keeps what it had, its objects themselves.
    assert all(now is then for now, then in zip(held_by(record), kept, strict=True))
