"""Artifact streams read by the protocol's rules, from a peer written without the A2A SDK and from our own agents.

The peer is a bare Starlette app that speaks A2A 0.3 JSON-RPC: `message/stream` as server-sent
events, `message/send` as one task. Its scenarios, named by the user's text:

- "append": one artifact in two pieces, "Sunny in " then "Tokyo" with `append` and `lastChunk`.
- "two-artifacts": a file artifact, then a text artifact, each closed by its own `lastChunk`.
- "failure": a working status, then a failed one.
- "failure-after-text": a text piece that never gets its `lastChunk`, then a failed status.
- "input-required": a text artifact, then a status that asks the user a question.
- "answer-then-done": the answer as a text artifact, then a completed status saying "Done.".
- "lines": one piece of two text parts (two lines), then a piece appended to it.
- "error-after-task": the task, then a JSON-RPC error in place of its next event.

Streams that go on after the task's final event (`PAST_THE_FINAL_EVENT`): the answer artifact whole and a
completed status, or a question, or a failure, then a working status "Cleaning up" and more
("answer-then-more", "question-then-more", "failure-then-more"), or then a message naming no task, "Cleaning up"
("answer-then-message", "failure-then-message"); the answer and its completed status, then a JSON-RPC error
("answer-then-error") or a connection cut mid-body ("answer-then-cut").

Streams that end without a closing status (`ENDS_WITHOUT_A_CLOSING_STATUS`):

- "answer-whole-then-end": a text artifact, then the answer artifact whole in its last piece.
- "answer-pieces-then-end": the answer artifact in two pieces, the second its last.
- "answer-then-working": the answer artifact whole, then a working status.
- "answer-tail-then-end": the answer artifact's last piece, appended to pieces never sent.
- "pieces-without-last-chunk": the answer artifact in two pieces, neither its last.
- "pieces-then-error": an answer piece, then a JSON-RPC error in place of its next event.
- "working-task-holding-answer": the task again, still working, its answer artifact holding "Sunny in ".
- "answer-then-large-notes": the answer artifact whole, then a 64 KB text artifact, then a completed status.
- "large-answer-pieces": the answer artifact in 8 KB pieces, none its last, then a completed status.
"""

from __future__ import annotations

import asyncio
import base64
import json
import uuid
from collections.abc import AsyncIterator
from typing import Any

import pytest
from a2a.types import AgentCard
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.a2a_connector import A2AConnector

from tests.agent_cards import text_agent_card
from tests.connector.conftest import make_card
from tests.connector.operations import OPERATIONS, Operation, awaited, blocking

REPORT_BYTES = base64.b64encode(b"%PDF-1.7 report").decode()


def _text_part(text: str) -> dict[str, Any]:
    return {"kind": "text", "text": text}


def _status(task: dict, state: str, text: str | None = None, final: bool = False) -> dict[str, Any]:
    status: dict[str, Any] = {"state": state}
    if text is not None:
        status["message"] = {
            "kind": "message",
            "role": "agent",
            "messageId": uuid.uuid4().hex,
            "parts": [_text_part(text)],
        }
    return {"kind": "status-update", "taskId": task["id"], "contextId": task["contextId"], "status": status, "final": final}


def _artifact(task: dict, artifact: dict, append: bool = False, last_chunk: bool = False) -> dict[str, Any]:
    return {
        "kind": "artifact-update",
        "taskId": task["id"],
        "contextId": task["contextId"],
        "artifact": artifact,
        "append": append,
        "lastChunk": last_chunk,
    }


REPORT = {
    "artifactId": "report-1",
    "name": "report",
    "parts": [{"kind": "file", "file": {"bytes": REPORT_BYTES, "mimeType": "application/pdf", "name": "report.pdf"}}],
}
SUMMARY = {"artifactId": "summary-1", "name": "summary", "parts": [_text_part("The report is attached.")]}
WHOLE_ANSWER = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("Sunny in Tokyo")]}


def scenario_events(scenario: str, task: dict) -> list[dict[str, Any]]:
    """The events the peer streams for one scenario, after the submitted task."""
    if scenario == "append":
        first = {"artifactId": "answer-1", "name": "answer", "parts": [_text_part("Sunny in ")]}
        rest = {"artifactId": "answer-1", "name": "answer", "parts": [_text_part("Tokyo")]}
        return [
            _status(task, "working"),
            _artifact(task, first),
            _artifact(task, rest, append=True, last_chunk=True),
            _status(task, "completed", final=True),
        ]
    if scenario == "two-artifacts":
        return [
            _status(task, "working"),
            _artifact(task, REPORT, last_chunk=True),
            _artifact(task, SUMMARY, last_chunk=True),
            _status(task, "completed", final=True),
        ]
    if scenario == "failure":
        return [_status(task, "working", "Looking it up"), _status(task, "failed", "upstream down", final=True)]
    if scenario == "failure-after-text":
        draft = {"artifactId": "draft-1", "name": "answer", "parts": [_text_part("Sunny in ")]}
        return [_status(task, "working"), _artifact(task, draft), _status(task, "failed", "upstream down", final=True)]
    if scenario == "answer-then-done":
        forecast = {"artifactId": "forecast-1", "name": "forecast", "parts": [_text_part("Sunny in Tokyo")]}
        return [_artifact(task, forecast, last_chunk=True), _status(task, "completed", "Done.", final=True)]
    if scenario == "input-required":
        found = {"artifactId": "found-1", "name": "cities", "parts": [_text_part("Two cities match.")]}
        return [
            _status(task, "working"),
            _artifact(task, found, last_chunk=True),
            _status(task, "input-required", "Which Tokyo?", final=True),
        ]
    if scenario.endswith(("-then-more", "-then-message")):
        tidied = {"artifactId": "notes-1", "name": "notes", "parts": [_text_part("Cleaned up.")]}
        start, _, past_kind = scenario.rpartition("-then-")
        ending = {
            "answer": [_artifact(task, WHOLE_ANSWER, last_chunk=True), _status(task, "completed", final=True)],
            "question": [_status(task, "input-required", "Which Tokyo?", final=True)],
            "failure": [_status(task, "failed", "upstream down", final=True)],
        }[start]
        if past_kind == "message":
            closing_word = {
                "kind": "message", "role": "agent", "messageId": "m-late", "parts": [_text_part("Cleaning up")]
            }
            return [_status(task, "working"), _artifact(task, REPORT, last_chunk=True), *ending, closing_word]
        past = [_status(task, "working", "Cleaning up"), _artifact(task, tidied, last_chunk=True)]
        return [_status(task, "working"), *ending, *past, _status(task, "completed", "Done.", final=True)]
    if scenario in ("answer-then-error", "answer-then-cut"):
        return [_artifact(task, WHOLE_ANSWER, last_chunk=True), _status(task, "completed", final=True)]
    answer_start = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("Sunny in ")]}
    answer_rest = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("Tokyo")]}
    whole_answer = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("Sunny in Tokyo")]}
    if scenario == "answer-whole-then-end":
        return [_artifact(task, SUMMARY, last_chunk=True), _artifact(task, whole_answer, last_chunk=True)]
    if scenario == "answer-pieces-then-end":
        return [_artifact(task, answer_start), _artifact(task, answer_rest, append=True, last_chunk=True)]
    if scenario == "answer-tail-then-end":
        return [_artifact(task, answer_rest, append=True, last_chunk=True)]
    if scenario == "answer-then-working":
        return [_artifact(task, whole_answer, last_chunk=True), _status(task, "working", "Tidying up")]
    if scenario == "pieces-without-last-chunk":
        return [_artifact(task, answer_start), _artifact(task, answer_rest, append=True)]
    if scenario == "answer-then-large-notes":
        notes = {"artifactId": "notes-1", "name": "notes", "parts": [_text_part("n" * 64 * 1024)]}
        return [
            _artifact(task, whole_answer, last_chunk=True),
            _artifact(task, notes, last_chunk=True),
            _status(task, "completed", final=True),
        ]
    if scenario == "large-answer-pieces":
        piece = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("s" * 8 * 1024)]}
        return [_artifact(task, piece, append=n > 0) for n in range(6)] + [_status(task, "completed", final=True)]
    if scenario == "working-task-holding-answer":
        return [{**task, "status": {"state": "working"}, "artifacts": [answer_start]}]
    if scenario == "lines":
        lines = {"artifactId": "lines-1", "name": "answer", "parts": [_text_part("line1"), _text_part("line2")]}
        more = {"artifactId": "lines-1", "name": "answer", "parts": [_text_part(" and more")]}
        return [_artifact(task, lines), _artifact(task, more, append=True, last_chunk=True), _status(task, "completed", final=True)]
    raise ValueError(scenario)


def whole_task(scenario: str, task: dict) -> dict[str, Any]:
    """The task as the peer keeps it once the scenario has run: artifacts assembled, last status."""
    artifacts: dict[str, dict] = {}
    for event in scenario_events(scenario, task):
        if event["kind"] == "task":
            task, artifacts = event, {artifact["artifactId"]: artifact for artifact in event["artifacts"]}
            continue
        if event["kind"] == "status-update":
            task = {**task, "status": event["status"]}
            continue
        if event["kind"] == "message":
            continue
        artifact = event["artifact"]
        known = artifacts.get(artifact["artifactId"])
        if event["append"] and known is not None:
            artifacts[artifact["artifactId"]] = {**known, "parts": known["parts"] + artifact["parts"]}
        else:
            artifacts[artifact["artifactId"]] = artifact
    return {**task, "artifacts": list(artifacts.values())}


async def peer_endpoint(request: Request) -> Response:
    body = await request.json()
    message = body["params"]["message"]
    scenario = message["parts"][0]["text"]
    task = {
        "kind": "task",
        "id": uuid.uuid4().hex,
        "contextId": uuid.uuid4().hex,
        "status": {"state": "submitted"},
        "history": [message],
    }

    def answer(result: dict) -> dict:
        return {"jsonrpc": "2.0", "id": body["id"], "result": result}

    if body["method"] == "message/send":
        return JSONResponse(answer(whole_task(scenario, task)))

    async def events() -> AsyncIterator[str]:
        if scenario in ("error-after-task", "pieces-then-error"):
            yield f"data: {json.dumps(answer(task))}\n\n"
            if scenario == "pieces-then-error":
                piece = {"artifactId": "final-1", "name": "final_response", "parts": [_text_part("Sunny in ")]}
                yield f"data: {json.dumps(answer(_artifact(task, piece)))}\n\n"
            error = {"jsonrpc": "2.0", "id": body["id"], "error": {"code": -32603, "message": "store down"}}
            yield f"data: {json.dumps(error)}\n\n"
            return
        for result in [task, *scenario_events(scenario, task)]:
            yield f"data: {json.dumps(answer(result))}\n\n"
            await asyncio.sleep(0)
        if scenario == "answer-then-error":
            late = {"jsonrpc": "2.0", "id": body["id"], "error": {"code": -32603, "message": "late"}}
            yield f"data: {json.dumps(late)}\n\n"
        if scenario == "answer-then-cut":
            raise ConnectionAbortedError("the peer's connection is cut mid-body")

    return StreamingResponse(events(), media_type="text/event-stream")


def card(url: str, name: str = "peer", streaming: bool = True) -> AgentCard:
    return text_agent_card(url, name, "A2A peer for connector tests", streaming)


@pytest.fixture(scope="module")
def peer_url(serve_on_loopback):
    app = Starlette(routes=[Route("/", peer_endpoint, methods=["POST"])])
    with serve_on_loopback(app) as base_url:
        yield base_url + "/"


# -- the three operations -------------------------------------------------------------


def outcome(record: dict[str, Any]) -> tuple:
    return (
        record["status"],
        record["task_state"],
        record["content"],
        [artifact["artifact_id"] for artifact in record.get("artifacts") or []],
    )


SCENARIOS = [
    ("append", ("success", "completed", "Sunny in Tokyo", ["answer-1"])),
    ("two-artifacts", ("success", "completed", "The report is attached.", ["report-1", "summary-1"])),
    ("answer-then-done", ("success", "completed", "Sunny in Tokyo", ["forecast-1"])),
    ("failure", ("error", "failed", "upstream down", [])),
    # The failure's reason, not the text made before it, and what it made.
    ("failure-after-text", ("error", "failed", "upstream down", ["draft-1"])),
]


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(("scenario", "expected"), SCENARIOS)
async def test_a_peer_without_the_sdk_reads_whole(peer_url, operation: Operation, scenario, expected):
    assert outcome(await operation(card(peer_url), scenario)) == expected


# A whole task keeps an appended artifact as the parts of one artifact: they read as the streamed pieces do.
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(("scenario", "expected"), SCENARIOS)
async def test_a_peer_that_does_not_stream_reads_whole(peer_url, operation: Operation, scenario, expected):
    assert outcome(await operation(card(peer_url, streaming=False), scenario)) == expected


@pytest.mark.parametrize("operation", [awaited, blocking])
@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "whole-task"])
async def test_a_task_that_asks_the_user_reads_as_its_question(peer_url, operation: Operation, streaming):
    result = await operation(card(peer_url, streaming=streaming), "input-required")
    assert (result["status"], result["task_state"], result["content"]) == ("success", "input-required", "Which Tokyo?")


async def test_streaming_callers_get_each_piece_as_it_arrives(peer_url):
    records = [record async for record in A2AConnector.astream_to_agent(card(peer_url), "two-artifacts")]
    assert [(record["task_state"], record["content"], record["final"]) for record in records] == [
        ("working", "File artifact: report.pdf (20 bytes base64 data)", False),
        ("working", "The report is attached.", False),
        ("completed", "The report is attached.", True),
    ]
    report = records[-1]["artifacts"][0]
    assert (report["file_name"], report["mime_type"], report["file_data"]) == ("report.pdf", "application/pdf", REPORT_BYTES)

    pieces = [record async for record in A2AConnector.astream_to_agent(card(peer_url), "append")]
    assert [(record["content"], record["final"]) for record in pieces] == [
        ("Sunny in ", False),
        ("Tokyo", False),
        ("Sunny in Tokyo", True),
    ]


@pytest.mark.parametrize("peer", ["without the SDK", "SDK"])
async def test_the_text_parts_of_one_piece_are_lines_and_appended_pieces_join_as_sent(request, peer_url, peer):
    remote = card(peer_url) if peer == "without the SDK" else request.getfixturevalue("agent_card")
    pieces = [record async for record in A2AConnector.astream_to_agent(remote, "lines")]
    assert [(record["content"], record["final"]) for record in pieces] == [
        ("line1\nline2", False),
        (" and more", False),
        ("line1\nline2 and more", True),
    ]
    for operation in OPERATIONS:
        assert (await operation(remote, "lines"))["content"] == "line1\nline2 and more"


@pytest.mark.parametrize("operation", [awaited, blocking])
async def test_a_jsonrpc_error_after_the_task_is_known_keeps_its_ids(peer_url, operation: Operation):
    (record,) = [record async for record in A2AConnector.astream_to_agent(card(peer_url), "error-after-task")]
    assert record["status"] == "error" and record["task_id"] and record["context_id"], record
    result = await operation(card(peer_url), "error-after-task")
    assert (result["status"], result["task_state"]) == ("error", "failed"), result
    assert "JSON-RPC error -32603: store down" in result["content"], result
    assert result["task_id"] and result["context_id"], result


async def streamed_to_its_end(agent_card: AgentCard, text: str) -> dict[str, Any]:
    """The stream's last record: its one final record when it has one, else the error that ends it."""
    records = [record async for record in A2AConnector.astream_to_agent(agent_card, text)]
    assert [record for record in records if record.get("final")] in ([], [records[-1]]), records
    return records[-1]


INCOMPLETE = "The remote agent's stream ended before its task finished (last state: submitted)"
WORKING_INCOMPLETE = INCOMPLETE.replace("submitted", "working")
WITHOUT_ITS_START = "The remote agent's answer came without its start (its first piece adds to pieces not received)"
# scenario -> (status, task state or error type, the answer or the error's text, artifact ids,
# the text kept beside an error)
ENDS_WITHOUT_A_CLOSING_STATUS = {
    "answer-whole-then-end": ("success", "completed", "Sunny in Tokyo", ["summary-1"], None),
    "answer-pieces-then-end": ("success", "completed", "Sunny in Tokyo", [], None),
    "answer-then-working": ("success", "completed", "Sunny in Tokyo", [], None),
    # An answer whose first piece adds to pieces never sent is only its tail.
    "answer-tail-then-end": ("error", "incomplete_stream", WITHOUT_ITS_START, [], "Tokyo"),
    "pieces-without-last-chunk": ("error", "incomplete_stream", INCOMPLETE, [], "Sunny in Tokyo"),
    "pieces-then-error": ("error", "remote_jsonrpc_error", "store down", [], "Sunny in "),
    # A whole task cannot say its answer artifact is finished: one still working holds only the answer's start.
    "working-task-holding-answer": ("error", "incomplete_stream", WORKING_INCOMPLETE, [], "Sunny in "),
}


def ending(record: dict[str, Any]) -> tuple:
    """What ends a call: a stream's error record and an awaited send's failure read alike."""
    if record["status"] == "error":
        assert record.get("task_state") in (None, "failed") and record["task_id"], record
        said = str(record["message"] if "message" in record else record["content"])
        state = record.get("error_type")
    else:
        said, state = record["content"], record["task_state"]
    text = said if state != "remote_jsonrpc_error" else said.rpartition(": ")[2]
    artifacts = [artifact["artifact_id"] for artifact in record.get("artifacts") or []]
    return (record["status"], state, text, artifacts, record.get("partial_content"))


# A remote's whole answer (its answer artifact's last piece) is its answer whether or not a closing status
# follows; a stream cut off before it ends in an error that keeps the text received so far.
@pytest.mark.parametrize("operation", [streamed_to_its_end, awaited, blocking])
@pytest.mark.parametrize(
    ("scenario", "expected"), ENDS_WITHOUT_A_CLOSING_STATUS.items(), ids=list(ENDS_WITHOUT_A_CLOSING_STATUS)
)
async def test_a_stream_that_ends_without_a_closing_status(peer_url, operation: Operation, scenario, expected):
    assert ending(await operation(card(peer_url), scenario)) == expected


PAST_THE_FINAL_EVENT: dict[str, tuple] = {
    "answer-then-more": ("success", "completed", "Sunny in Tokyo", []),
    "question-then-more": ("success", "input-required", "Which Tokyo?", []),
    "failure-then-more": ("error", "failed", "upstream down", []),
    # A message naming no task after the task's end is its closing word: it gives nothing and keeps the file made.
    "answer-then-message": ("success", "completed", "Sunny in Tokyo", ["report-1"]),
    "failure-then-message": ("error", "failed", "upstream down", ["report-1"]),
    "answer-then-error": ("success", "completed", "Sunny in Tokyo", []),
    "answer-then-cut": ("success", "completed", "Sunny in Tokyo", []),
}


# The final record is the call's last: what a remote sends after it (events, an error, a cut) neither follows
# it in the stream nor replaces the awaited answer.
@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize(("scenario", "expected"), PAST_THE_FINAL_EVENT.items(), ids=list(PAST_THE_FINAL_EVENT))
async def test_what_a_peer_sends_after_the_final_event_is_dropped(peer_url, operation: Operation, scenario, expected):
    assert outcome(await operation(card(peer_url), scenario)) == expected


async def streamed_quickly(agent_card: AgentCard, text: str) -> dict[str, Any]:
    records = [record async for record in A2AConnector.astream_to_agent(agent_card, text, http_kwargs={"timeout": 1.0})]
    assert [record for record in records if record.get("final")] in ([], [records[-1]]), records
    return records[-1]


async def awaited_quickly(agent_card: AgentCard, text: str) -> dict[str, Any]:
    return await A2AConnector.asend_to_agent(agent_card, text, http_kwargs={"timeout": 1.0})


QUIET = "reported its task working and nothing new for 1 s"
TIMED_OUT = "sent nothing for 1.0 s"
# (scenario, card) -> (status, task state or error type, what the answer or error says, the text kept beside an
# error). Only the answer artifact's last piece says the answer is whole; a polled task, whole each time, never
# does, so one that stays working and goes quiet is an error whatever its answer artifact holds.
LEFT_WORKING = {
    ("answer-without-complete", "streamed"): ("success", "completed", "left without completing", None),
    ("answer-without-complete", "polled"): ("error", "client_side_exception", QUIET, "left without completing"),
    ("answer-start-then-pause", "streamed"): ("error", "client_side_exception", TIMED_OUT, "The total is "),
    ("answer-start-then-pause", "polled"): ("error", "client_side_exception", QUIET, "The total is "),
}


@pytest.mark.parametrize("operation", [streamed_quickly, awaited_quickly])
@pytest.mark.parametrize(("case", "expected"), LEFT_WORKING.items(), ids=["-".join(case) for case in LEFT_WORKING])
async def test_an_sdk_agent_that_leaves_its_task_working(request, operation: Operation, case, expected):
    scenario, reading = case
    remote = (
        request.getfixturevalue("agent_card")
        if reading == "streamed"
        else make_card(request.getfixturevalue("non_streaming_server_url"), streaming=False)
    )
    status, state, said, _, partial = ending(await operation(remote, scenario))
    assert (status, state, partial) == (expected[0], expected[1], expected[3]), said
    assert expected[2] in said


@pytest.mark.parametrize("call", ["stream", "send"])
@pytest.mark.parametrize(
    ("scenario", "kept"),
    [
        # The answer came whole before the notes passed the call's limit: the limit's error keeps it.
        ("answer-then-large-notes", "Sunny in Tokyo"),
        # The answer itself passed it: the bound's worth of its text is not handed on (to a model's next call).
        ("large-answer-pieces", None),
    ],
)
async def test_an_answer_past_its_size_limit_keeps_only_a_whole_answer_received(peer_url, call, scenario, kept):
    remote = card(peer_url)
    options: dict[str, Any] = {"max_answer_bytes": 16 * 1024}
    if call == "stream":
        stream = A2AConnector.astream_to_agent(remote, scenario, **options)
        refused = [record async for record in stream][-1]
    else:
        refused = await A2AConnector.asend_to_agent(remote, scenario, **options)
    said = str(refused.get("message") or refused["content"])
    assert (refused["status"], refused.get("partial_content")) == ("error", kept), refused
    assert "max_answer_bytes" in said and "16384" in said, said


# -- our own served agents, the control -------------------------------------------------

ANSWER = "Sunny in Tokyo."


class ChunkedGraphAgent(LangGraphReactAgent):
    """Streams its answer in two pieces, then gives the whole answer, as a graph agent's run does."""

    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncIterator[dict[str, Any]]:
        for kind, content in [
            (A2AStreamEventType.CONTENT_CHUNK, "Sunny in "),
            (A2AStreamEventType.CONTENT_CHUNK, "Tokyo."),
            (A2AStreamEventType.FINAL_RESPONSE, ANSWER),
        ]:
            yield {"event_type": kind, "content": content, "metadata": {}}


class StatusADKAgent(GoogleADKAgent):
    """Reports one working step, then the answer, as the ADK agent's status stream does."""

    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncIterator[dict[str, Any]]:
        yield {"status": "working", "content": "Looking outside"}
        yield {"status": "completed", "content": ANSWER}


def graph_agent() -> LangGraphReactAgent:
    return ChunkedGraphAgent(name="weather", instruction="Forecasts.")


def adk_agent() -> GoogleADKAgent:
    return StatusADKAgent(name="weather", instruction="Forecasts.", model="gemini-2.0-flash")


@pytest.fixture(scope="module", params=[graph_agent, adk_agent], ids=["graph", "adk"])
def served_card(request, serve_on_loopback):
    agent = request.param()
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card(url + "/", "weather"))) as base_url:
        yield card(base_url + "/", "weather")


@pytest.mark.parametrize("operation", OPERATIONS)
async def test_our_served_agents_give_the_answer_once(served_card, operation: Operation):
    status, state, content, _ = outcome(await operation(served_card, "Weather in Tokyo?"))
    assert (status, state, content) == ("success", "completed", ANSWER)
