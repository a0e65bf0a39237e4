"""One remote task reads the same whichever way it arrives, from a peer written without the A2A SDK and from an SDK server.

Each scenario is a list of steps (artifact pieces, then the task's last status). Both peers play it in
each delivery, chosen by the user's text "<scenario>@<delivery>":

- "status-end": a stream whose last event is the closing status update;
- "task-end": a stream whose last event is the whole task, its artifacts repeated;
- "bare-task-end": the same, the closing task repeating no artifacts;
- "message/send": the whole task, to a card that says it does not stream;
- "tasks/get": the task fetched once the streamed call ended, read with the connector's whole-task reading.

Every cell must give the scenario's one final record, on every connector operation.
"""

from __future__ import annotations

import asyncio
import base64
import json
import uuid
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import Task
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.utils.a2a_connector import A2AConnector, task_object_record

from tests.agent_cards import text_agent_card
from tests.connector.operations import OPERATIONS

ONE = base64.b64encode(b"one").decode()
TWO = base64.b64encode(b"second").decode()
REPORT = base64.b64encode(b"%PDF-1.7").decode()


def text(value: str) -> dict[str, Any]:
    return {"kind": "text", "text": value}


def file(name: str, data: str, mime: str = "text/plain") -> dict[str, Any]:
    return {"kind": "file", "file": {"bytes": data, "mimeType": mime, "name": name}}


@dataclass(frozen=True)
class Piece:
    artifact_id: str
    name: str
    parts: list[dict[str, Any]]
    append: bool = False
    last_chunk: bool = False


@dataclass(frozen=True)
class End:
    state: str
    text: str | None = None


# Each scenario: its steps, and the final record it must read as (status, state, content, artifact entries).
def text_entry(artifact_id: str, name: str, parts: int) -> dict[str, Any]:
    return entry(artifact_id, name, content_type="text", parts=parts)


def file_entry(artifact_id: str, name: str, file_name: str, data: str, parts: int, mime: str = "text/plain") -> dict[str, Any]:
    return entry(
        artifact_id, name, content_type="file", mime_type=mime, file_name=file_name, has_file_data=True,
        file_data=data, parts=parts,
    )


def entry(artifact_id: str, name: str, **fields: Any) -> dict[str, Any]:
    base = {
        "artifact_id": artifact_id, "name": name, "content_type": None, "mime_type": None, "file_name": None,
        "has_file_data": False, "has_file_uri": False, "file_data": None, "file_uri": None, "description": None,
        "parts": None,
    }
    return {**base, **fields}


SCENARIOS: dict[str, tuple[list[Piece | End], tuple[str, str, str, list[dict[str, Any]]]]] = {
    "append": (
        [
            Piece("w-1", "answer", [text("The weather ")]),
            Piece("w-1", "answer", [text("is sunny")], append=True),
            Piece("w-1", "answer", [text(".")], append=True, last_chunk=True),
            End("completed"),
        ],
        ("success", "completed", "The weather is sunny.", [text_entry("w-1", "answer", 3)]),
    ),
    "replace": (
        [
            Piece("w-1", "answer", [text("The")]),
            Piece("w-1", "answer", [text("The weather")]),
            Piece("w-1", "answer", [text("The weather is sunny.")], last_chunk=True),
            End("completed", "Task completed successfully."),
        ],
        ("success", "completed", "The weather is sunny.", [text_entry("w-1", "answer", 1)]),
    ),
    "several-ids": (
        [
            Piece("a-1", "today", [text("Sunny")], last_chunk=True),
            Piece("a-2", "tomorrow", [text("Rain")], last_chunk=True),
            End("completed", "Done."),
        ],
        ("success", "completed", "Sunny\nRain", [text_entry("a-1", "today", 1), text_entry("a-2", "tomorrow", 1)]),
    ),
    "files-appended": (
        [
            Piece("f-1", "files", [file("one.txt", ONE)]),
            Piece("f-1", "files", [file("two.txt", TWO)], append=True, last_chunk=True),
            End("completed"),
        ],
        (
            "success",
            "completed",
            "File artifact: one.txt (4 bytes base64 data)\nFile artifact: two.txt (8 bytes base64 data)",
            [file_entry("f-1", "files", "one.txt", ONE, 2), file_entry("f-1", "files", "two.txt", TWO, 2)],
        ),
    ),
    "file-then-text": (
        [
            Piece("r-1", "report", [file("report.pdf", REPORT, "application/pdf")]),
            Piece("r-1", "report", [text("The report is attached.")], append=True, last_chunk=True),
            End("completed"),
        ],
        (
            "success",
            "completed",
            "The report is attached.",
            [file_entry("r-1", "report", "report.pdf", REPORT, 2, "application/pdf"), text_entry("r-1", "report", 2)],
        ),
    ),
    "failed": (
        [Piece("d-1", "answer", [text("Sunny in ")]), End("failed", "upstream down")],
        ("error", "failed", "upstream down", [text_entry("d-1", "answer", 1)]),
    ),
    "question": (
        [Piece("c-1", "cities", [text("Two cities match.")], last_chunk=True), End("input-required", "Which Tokyo?")],
        ("success", "input-required", "Which Tokyo?", [text_entry("c-1", "cities", 1)]),
    ),
    "no-question": (
        [End("input-required")],
        ("success", "input-required", "Remote task input-required", []),
    ),
    "sign-in": (
        [End("auth-required")],
        ("success", "auth-required", "Remote task auth-required", []),
    ),
}

STREAMED_DELIVERIES = ["status-end", "task-end", "bare-task-end"]
DELIVERIES = [*STREAMED_DELIVERIES, "message/send", "tasks/get"]


# -- the scenario as events ---------------------------------------------------------------


def status_event(task: dict, end: End) -> dict[str, Any]:
    status: dict[str, Any] = {"state": end.state}
    if end.text is not None:
        status["message"] = {"kind": "message", "role": "agent", "messageId": uuid.uuid4().hex, "parts": [text(end.text)]}
    return {"kind": "status-update", "taskId": task["id"], "contextId": task["contextId"], "status": status, "final": True}


def piece_event(task: dict, piece: Piece) -> dict[str, Any]:
    return {
        "kind": "artifact-update",
        "taskId": task["id"],
        "contextId": task["contextId"],
        "artifact": {"artifactId": piece.artifact_id, "name": piece.name, "parts": piece.parts},
        "append": piece.append,
        "lastChunk": piece.last_chunk,
    }


def whole_task(steps: list[Piece | End], task: dict) -> dict[str, Any]:
    """The task as a peer keeps it once the steps have run: artifacts assembled, last status."""
    artifacts: dict[str, dict] = {}
    for step in steps:
        if isinstance(step, End):
            task = {**task, "status": status_event(task, step)["status"]}
            continue
        known = artifacts.get(step.artifact_id)
        if step.append and known is not None:
            artifacts[step.artifact_id] = {**known, "parts": known["parts"] + step.parts}
        else:
            artifacts[step.artifact_id] = {"artifactId": step.artifact_id, "name": step.name, "parts": step.parts}
    return {**task, "artifacts": list(artifacts.values())} if artifacts else task


def stream_results(steps: list[Piece | End], task: dict, delivery: str) -> list[dict[str, Any]]:
    """The results a stream carries after the submitted task, in the given delivery."""
    events = [piece_event(task, step) for step in steps if isinstance(step, Piece)]
    closing = whole_task(steps, task)
    end = steps[-1]
    assert isinstance(end, End)
    if delivery == "status-end":
        return [*events, status_event(task, end)]
    if delivery == "bare-task-end":
        closing = {key: value for key, value in closing.items() if key != "artifacts"}
    return [*events, closing]


def parse(text_: str) -> tuple[str, str]:
    scenario, _, delivery = text_.partition("@")
    return scenario, delivery or "status-end"


# -- a peer written without the SDK -----------------------------------------------------------

RAW_TASKS: dict[str, dict[str, Any]] = {}


async def raw_endpoint(request: Request) -> Response:
    body = await request.json()

    def answer(result: dict) -> dict:
        return {"jsonrpc": "2.0", "id": body["id"], "result": result}

    if body["method"] == "tasks/get":
        return JSONResponse(answer(RAW_TASKS[body["params"]["id"]]))
    message = body["params"]["message"]
    scenario, delivery = parse(message["parts"][0]["text"])
    steps = SCENARIOS[scenario][0]
    task = {"kind": "task", "id": uuid.uuid4().hex, "contextId": uuid.uuid4().hex, "status": {"state": "submitted"}}
    RAW_TASKS[task["id"]] = whole_task(steps, task)
    if body["method"] == "message/send":
        return JSONResponse(answer(RAW_TASKS[task["id"]]))

    async def events() -> AsyncIterator[str]:
        for result in [task, *stream_results(steps, task, delivery)]:
            yield f"data: {json.dumps(answer(result))}\n\n"
            await asyncio.sleep(0)

    return StreamingResponse(events(), media_type="text/event-stream")


# -- the same scenarios from an SDK server ------------------------------------------------------

class ScenarioExecutor(AgentExecutor):
    """Enqueues the scenario's events, as built for the raw peer, as the SDK's own types."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        from a2a.types import TaskArtifactUpdateEvent, TaskStatusUpdateEvent

        scenario, delivery = parse(context.get_user_input())
        steps = SCENARIOS[scenario][0]
        task = {"kind": "task", "id": context.task_id, "contextId": context.context_id, "status": {"state": "submitted"}}
        await event_queue.enqueue_event(Task.model_validate(task))
        kinds = {"artifact-update": TaskArtifactUpdateEvent, "status-update": TaskStatusUpdateEvent, "task": Task}
        for result in stream_results(steps, task, delivery):
            await event_queue.enqueue_event(kinds[result["kind"]].model_validate(result))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


def sdk_app(url: str) -> Starlette:
    handler = DefaultRequestHandler(agent_executor=ScenarioExecutor(), task_store=InMemoryTaskStore())
    return A2AStarletteApplication(agent_card=text_agent_card(url, "sdk-peer"), http_handler=handler).build()


@pytest.fixture(scope="module", params=["raw", "sdk"])
def peer(request, serve_on_loopback):
    if request.param == "raw":
        app = Starlette(routes=[Route("/", raw_endpoint, methods=["POST"])])
        with serve_on_loopback(app) as base_url:
            yield base_url + "/"
    else:
        with serve_on_loopback(build_app=lambda url: sdk_app(url + "/"), lifespan="off") as base_url:
            yield base_url + "/"


async def fetched_task(url: str, task_id: str) -> Task:
    body = {"jsonrpc": "2.0", "id": "1", "method": "tasks/get", "params": {"id": task_id}}
    async with httpx.AsyncClient() as client:
        response = await client.post(url, json=body)
    return Task.model_validate(response.json()["result"])


def outcome(record: dict[str, Any]) -> tuple:
    return (record["status"], record["task_state"], record["content"], record.get("artifacts") or [])


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("delivery", DELIVERIES)
@pytest.mark.parametrize("scenario", SCENARIOS)
async def test_one_task_reads_the_same_every_way(peer, scenario, delivery, operation):
    message = f"{scenario}@{delivery}"
    card = text_agent_card(peer, "peer", streaming=delivery != "message/send")
    record = await operation(card, message)
    assert record["task_id"] and record["context_id"], record
    if delivery == "tasks/get":
        task = await fetched_task(peer, record["task_id"])
        fetched = task_object_record(task, [])
        assert fetched is not None
        assert (fetched["task_id"], fetched["context_id"]) == (record["task_id"], record["context_id"])
        record = fetched
    assert outcome(record) == SCENARIOS[scenario][1]
    assert record["final"] is True


@pytest.mark.parametrize("delivery", STREAMED_DELIVERIES)
async def test_streaming_callers_see_every_piece(peer, delivery):
    pieces = {
        "append": ["The weather ", "is sunny", "."],
        "replace": ["The", "The weather", "The weather is sunny."],
        "files-appended": ["File artifact: one.txt (4 bytes base64 data)", "File artifact: two.txt (8 bytes base64 data)"],
    }
    for scenario, expected in pieces.items():
        records = [record async for record in A2AConnector.astream_to_agent(text_agent_card(peer, "peer"), f"{scenario}@{delivery}")]
        working = [record for record in records if not record["final"]]
        assert [record["content"] for record in working] == expected, scenario
        if scenario == "files-appended":
            assert [[entry["file_name"] for entry in record["artifacts"]] for record in working] == [["one.txt"], ["two.txt"]]
