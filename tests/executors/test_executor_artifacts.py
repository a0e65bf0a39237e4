"""Agent artifacts and the streamed text artifact, as the A2A client receives them."""

import base64
import logging
import threading

import pytest
from a2a.server.events import EventQueue
from a2a.types import TaskArtifactUpdateEvent
from pydantic import AnyUrl

from qorv_agents.types import A2AStreamEventType as T

BASE_LOGGER = "qorv_agents.a2a.server.base_executor"
PNG = base64.b64encode(b"\x89PNG fake").decode()
CSV = base64.b64encode(b"a,b\n1,2").decode()
DONE = ("status", "completed", "Task completed successfully.")


def status(text, artifacts):
    return {"event_type": T.STATUS_UPDATE, "content": text, "artifacts": artifacts}


def final(text):
    return {"event_type": T.FINAL_RESPONSE, "content": text}


@pytest.mark.parametrize(
    ("payload", "delivered"),
    [
        pytest.param(
            {
                "artifact_type": "file",
                "data": PNG,
                "name": "chart.png",
                "description": "A chart",
                "mime_type": "image/png",
                "metadata": None,
            },
            ("artifact", "chart.png", ("file", "chart.png", "image/png", PNG), None, None),
            id="file",
        ),
        pytest.param(
            {"data": CSV, "name": "table.csv", "mime_type": "text/csv"},
            ("artifact", "table.csv", ("file", "table.csv", "text/csv", CSV), None, None),
            id="text-mime-data-is-a-file",
        ),
        pytest.param(
            {"data": CSV, "name": "notes.txt", "mime_type": "text/plain", "content": "ignored"},
            ("artifact", "notes.txt", ("file", "notes.txt", "text/plain", CSV), None, None),
            id="plain-text-data-is-a-file",
        ),
        pytest.param(
            {"data": PNG, "text": "a caption", "name": "pic", "mime_type": "image/png"},
            ("artifact", "pic", "a caption", None, None),
            id="text-key-wins",
        ),
        pytest.param(
            {"data": PNG},
            ("artifact", "Generated Artifact", ("file", "artifact", "application/octet-stream", PNG), None, None),
            id="defaults",
        ),
        pytest.param(
            {"uri": "https://files.test/r.pdf", "name": "r.pdf", "mime_type": "application/pdf"},
            ("artifact", "r.pdf", ("link", "r.pdf", "application/pdf", "https://files.test/r.pdf"), None, None),
            id="link-is-a-file-by-uri",
        ),
        pytest.param(
            {"uri": AnyUrl("https://files.test/r.pdf"), "name": "r.pdf"},
            ("artifact", "r.pdf", ("link", "r.pdf", None, "https://files.test/r.pdf"), None, None),
            id="link-as-a-url-object",
        ),
        pytest.param({"text": "no data", "name": "note"}, None, id="missing-data-dropped"),
        pytest.param({"uri": " ", "name": "blank"}, None, id="blank-link-dropped"),
        pytest.param({"data": "", "name": "empty"}, None, id="empty-data-dropped"),
        pytest.param({"data": {"not": "base64"}, "name": "bad"}, None, id="unbuildable-part-dropped"),
    ],
)
async def test_artifact_payloads(graph_server, payload, delivered):
    query = graph_server.script(status("Made something", [payload]), final(""))

    events = graph_server.after_intake(await graph_server.stream(query))

    expected = [("status", "working", "Made something"), DONE]
    if delivered is not None:
        expected.insert(0, delivered)
    assert events == expected


async def test_each_artifact_is_delivered_once_per_task(graph_server, caplog):
    chart = {"data": PNG, "name": "chart.png", "mime_type": "image/png", "description": "first"}
    same_chart = {**chart, "description": "second", "metadata": {"v": 2}}
    other = {"data": CSV, "name": "table.csv", "mime_type": "text/csv"}
    query = graph_server.script(status("one", [chart]), status("two", [same_chart, other]), final(""))

    with caplog.at_level(logging.INFO, logger=BASE_LOGGER):
        first_task = await graph_server.stream(query)
        graph_server.agent.scripts[query] = [status("again", [chart]), final("")]
        second_task = await graph_server.stream(query)

    def names(events):
        return [event.artifact.name for event in events if isinstance(event, TaskArtifactUpdateEvent)]

    assert names(first_task) == ["chart.png", "table.csv"]
    assert names(second_task) == ["chart.png"]
    assert graph_server.kept_state() == {}
    skipped = [message for message in caplog.messages if message.startswith("Skipping duplicate artifact: ")]
    assert len(skipped) == 1 and skipped[0].startswith("Skipping duplicate artifact: chart.png (hash: ")


@pytest.mark.parametrize("server", ["graph_server", "adk_server"])
async def test_each_distinct_file_reaches_the_client_once(request, server):
    served = request.getfixturevalue(server)
    link_a, link_b = {"uri": "https://files.test/a.pdf"}, {"uri": "https://files.test/b.pdf"}
    named = {"uri": "https://files.test/a.pdf", "name": "a.pdf", "mime_type": "application/pdf"}
    chart = {"data": PNG, "name": "chart.png", "mime_type": "image/png"}
    query = served.script(
        status("two links", [link_a, link_b]), status("again", [link_a, named, chart, dict(chart)]), final("")
    )

    events = served.after_intake(await served.stream(query))

    assert [event[2] for event in events if event[0] == "artifact" and isinstance(event[2], tuple)] == [
        ("link", None, None, "https://files.test/a.pdf"),
        ("link", None, None, "https://files.test/b.pdf"),
        ("link", "a.pdf", "application/pdf", "https://files.test/a.pdf"),
        ("file", "chart.png", "image/png", PNG),
    ]


class HostClient:
    """A host's client: an object JSON has no form for."""


@pytest.mark.parametrize("held", [pytest.param(threading.Lock(), id="lock"), pytest.param(HostClient(), id="client")])
@pytest.mark.parametrize("server", ["graph_server", "adk_server"])
async def test_a_files_host_objects_reach_the_client_as_their_text(request, server, held):
    served = request.getfixturevalue(server)
    made = {"data": CSV, "name": "r.txt", "mime_type": "text/plain", "metadata": {"client": held, "n": [1]}}
    written = {"client": str(held), "n": [1]}

    sent = await served.send(served.script(status("made", [made]), final("")))
    streamed = await served.stream(served.script(status("made", [made]), final("")))

    assert sent.status.state.value == "completed"
    assert [artifact.parts[0].root.metadata for artifact in sent.artifacts or []] == [written]
    artifact_events = [event for event in streamed if isinstance(event, TaskArtifactUpdateEvent)]
    assert [event.artifact.parts[0].root.metadata for event in artifact_events] == [written]
    for task_id in (sent.id, streamed[0].task_id):
        task = await served.fetch(task_id)
        assert (task.status.state.value, [a.parts[0].root.metadata for a in task.artifacts or []]) == (
            "completed",
            [written],
        )
    assert made["metadata"]["client"] is held


async def test_an_artifact_that_failed_is_not_retried(graph_server, caplog):
    broken = {"data": {"not": "base64"}, "name": "bad"}
    query = graph_server.script(status("one", [broken]), status("two", [broken]), final(""))

    with caplog.at_level(logging.INFO, logger=BASE_LOGGER):
        events = await graph_server.stream(query)

    assert not [event for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    assert len([m for m in caplog.messages if m.startswith("Failed to create artifact part: ")]) == 1
    assert len([m for m in caplog.messages if m.startswith("Skipping duplicate artifact: bad (hash: ")]) == 1


async def test_a_bad_element_does_not_stop_the_others(graph_server, caplog):
    query = graph_server.script(status("mixed", ["not a payload", {"data": PNG, "name": "ok.png"}]), final(""))

    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER):
        events = graph_server.after_intake(await graph_server.stream(query))

    assert [event[1] for event in events if event[0] == "artifact"] == ["ok.png"]
    assert any(message.startswith("Failed to process artifact payload: ") for message in caplog.messages)


@pytest.mark.parametrize(
    "record",
    [
        pytest.param({"content": "no event type"}, id="unknown-type"),
        pytest.param({"event_type": T.ERROR, "content": "failed after making it"}, id="error"),
    ],
)
async def test_artifacts_go_out_before_whatever_the_record_does(graph_server, record):
    query = graph_server.script({**record, "artifacts": [{"data": PNG, "name": "kept.png"}]}, final(""))

    events = graph_server.after_intake(await graph_server.stream(query))

    assert events[0][:2] == ("artifact", "kept.png")
    assert events[-1][1] in ("completed", "failed")


# The streamed text artifact on its own


class FailingQueue(EventQueue):
    async def enqueue_event(self, event):
        raise RuntimeError("queue gone")


async def test_text_chunks_keep_the_tasks_artifact_id_even_after_a_failed_send(graph_server, caplog):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    executor = LangGraphA2AExecutor(graph_server.agent)
    queue = EventQueue()

    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER):
        await executor._send_content_as_artifact(
            "first", FailingQueue(), "t1", "c1", append=False, artifact_name="final_response"
        )
    await executor._send_content_as_artifact("second", queue, "t1", "c1", metadata={"k": "v"})
    await executor._send_content_as_artifact("other task", queue, "t2", "c1")

    [failure] = caplog.records
    assert failure.getMessage() == "Failed to send content as artifact: queue gone" and failure.exc_info
    second = await queue.dequeue_event(no_wait=True)
    other = await queue.dequeue_event(no_wait=True)
    assert second.artifact.artifact_id == executor._streaming_artifact_ids["t1"]
    assert other.artifact.artifact_id != second.artifact.artifact_id
    assert (second.append, second.last_chunk, second.metadata) == (True, False, {"k": "v"})
    assert second.artifact.description == "Streaming response from the agent."

    executor._remove_active_task("t1")
    await executor._send_content_as_artifact("after the run", queue, "t1", "c1")
    fresh = await queue.dequeue_event(no_wait=True)
    assert fresh.artifact.artifact_id != second.artifact.artifact_id
