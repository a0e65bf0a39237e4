"""What a remote sends at 10x and 100x its usual size: time linear in it, and the caller's loop kept serving.

The peer, written without the SDK, streams one answer artifact in N appended pieces of 1 KiB, or ends a task
with one long text: its answer, or the reason it failed.
"""

from __future__ import annotations

import json
import time
import uuid
from collections.abc import AsyncIterator

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import StreamingResponse
from starlette.routing import Route

from qorv_agents.utils.a2a_connector import A2AConnector

from tests.agent_cards import text_agent_card

PIECE = "x" * 1023 + "\n"
USUAL_PIECES = 200


async def pieces_endpoint(request: Request) -> StreamingResponse:
    body = await request.json()
    count = int(body["params"]["message"]["parts"][0]["text"])
    ids = {"taskId": uuid.uuid4().hex, "contextId": uuid.uuid4().hex}

    def event(result: dict) -> str:
        return f"data: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'result': result})}\n\n"

    async def events() -> AsyncIterator[str]:
        yield event({"kind": "task", "id": ids["taskId"], "contextId": ids["contextId"], "status": {"state": "working"}})
        for index in range(count):
            artifact = {"artifactId": "answer-1", "name": "answer", "parts": [{"kind": "text", "text": PIECE}]}
            yield event({"kind": "artifact-update", **ids, "artifact": artifact, "append": index > 0, "lastChunk": index == count - 1})
        yield event({"kind": "status-update", **ids, "status": {"state": "completed"}, "final": True})

    return StreamingResponse(events(), media_type="text/event-stream")


# Prose of the kind an error text holds, naming headers as such texts do.
LONG_TEXT_LINE = "The call failed: the Authorization header was refused, and the set-cookie header had expired. "


async def long_text_endpoint(request: Request) -> StreamingResponse:
    """Streams a task that ends with a long text: "answer N" as its answer, "fail N" as the reason it failed."""
    body = await request.json()
    ending, size = body["params"]["message"]["parts"][0]["text"].split()
    text = (LONG_TEXT_LINE * (int(size) // len(LONG_TEXT_LINE) + 1))[: int(size)]
    ids = {"taskId": uuid.uuid4().hex, "contextId": uuid.uuid4().hex}

    def event(result: dict) -> str:
        return f"data: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'result': result})}\n\n"

    async def events() -> AsyncIterator[str]:
        yield event({"kind": "task", "id": ids["taskId"], "contextId": ids["contextId"], "status": {"state": "working"}})
        parts = [{"kind": "text", "text": text}]
        if ending == "answer":
            artifact = {"artifactId": "answer-1", "name": "answer", "parts": parts}
            yield event({"kind": "artifact-update", **ids, "artifact": artifact, "lastChunk": True})
            yield event({"kind": "status-update", **ids, "status": {"state": "completed"}, "final": True})
        else:
            reason = {"kind": "message", "role": "agent", "messageId": uuid.uuid4().hex, "parts": parts}
            yield event({"kind": "status-update", **ids, "status": {"state": "failed", "message": reason}, "final": True})

    return StreamingResponse(events(), media_type="text/event-stream")


@pytest.fixture(scope="module")
def pieces_card(serve_on_loopback):
    routes = [Route("/", pieces_endpoint, methods=["POST"]), Route("/long", long_text_endpoint, methods=["POST"])]
    with serve_on_loopback(Starlette(routes=routes)) as base_url:
        yield text_agent_card(base_url + "/", "pieces")


async def timed_answer(card, count: int, measure_loop_stall) -> tuple[float, float, float]:
    """(CPU seconds, clock seconds, longest loop stall) of one call. The CPU time is this process's (the
    caller and the peer's thread): other processes' load on the machine does not stretch it as it does the
    clock's."""
    async with measure_loop_stall() as meter:
        started, clock_started = time.process_time(), time.monotonic()
        result = await A2AConnector.asend_to_agent(card, str(count))
        seconds, clock_seconds = time.process_time() - started, time.monotonic() - clock_started
    assert (result["status"], len(result["content"])) == ("success", count * len(PIECE))
    return seconds, clock_seconds, meter.longest


async def test_appended_pieces_cost_linear_time_and_never_stall_the_loop(pieces_card, measure_loop_stall):
    await timed_answer(pieces_card, USUAL_PIECES, measure_loop_stall)  # warm up
    ten, _, _ = await timed_answer(pieces_card, 10 * USUAL_PIECES, measure_loop_stall)
    hundred, call_seconds, stall = await timed_answer(pieces_card, 100 * USUAL_PIECES, measure_loop_stall)
    assert hundred / ten < 25, (ten, hundred)  # 10 for linear time; squares would give 100
    # The pieces are handled as they come: a caller that read or joined the answer in one go would hold the
    # loop for most of the call. A share of the call's own time, so a loaded machine stretches both alike.
    assert stall < call_seconds / 4, (stall, call_seconds)


async def test_a_stream_of_many_pieces_reaches_the_caller_piece_by_piece(pieces_card):
    count = 10 * USUAL_PIECES
    records = [record async for record in A2AConnector.astream_to_agent(pieces_card, str(count))]
    assert [record["final"] for record in records] == [False] * count + [True]
    assert records[-1]["content"] == PIECE * count


async def test_a_long_failure_reason_costs_about_what_a_long_answer_does(pieces_card):
    # The reason a remote gives for its failure is masked (it may name a URL or a header's credential) before
    # the caller sees it; the masking is a scan in one go on the caller's loop, so it must cost about what
    # reading the same text as an answer costs, not a step per word that could start a header.
    card = pieces_card.model_copy(update={"url": pieces_card.url + "long"})
    size = 1_000_000

    async def cpu_seconds(ending: str) -> float:
        best = float("inf")
        for _ in range(2):
            started = time.process_time()
            result = await A2AConnector.asend_to_agent(card, f"{ending} {size}")
            best = min(best, time.process_time() - started)
        assert len(result["content"]) == size, result.get("status")
        return best

    answer, failure = await cpu_seconds("answer"), await cpu_seconds("fail")
    assert failure < 8 * answer, (answer, failure)
