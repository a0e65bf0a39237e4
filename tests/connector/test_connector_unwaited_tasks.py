"""A card without streaming: the remote answers `message/send` with its task, which it may do before the task
ends. The caller is told how the task ended all the same: the connector asks the remote to wait
(`configuration.blocking`), and follows a task answered early with `tasks/get` until it ends or waits for the
user, within the call's read time-out when it stays as it was.

One table: the peer (one that waits only when asked, one that never waits) x how the task ends x who reads it.
The peers are written without the A2A SDK.
"""

from __future__ import annotations

import asyncio
import json
import re
import time
import uuid
from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from a2a.types import AgentCard
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.utils.a2a_connector import A2AConnector, sending
from qorv_agents.utils.langgraph.tool_managers import A2AToolManager

from tests.agent_cards import text_agent_card

# How each task ends: the task's last form, and the (status, state, content) a reader gets.
ENDS: dict[str, tuple[dict[str, Any], tuple[str, str, str]]] = {
    "completed": (
        {"status": {"state": "completed"}, "artifacts": [{"artifactId": "a-1", "name": "answer", "parts": [{"kind": "text", "text": "Sunny."}]}]},
        ("success", "completed", "Sunny."),
    ),
    "failed": ({"status": {"state": "failed", "message": "disk full"}}, ("error", "failed", "disk full")),
    "input-required": (
        {"status": {"state": "input-required", "message": "Which city?"}},
        ("success", "input-required", "Which city?"),
    ),
}
# Peers: "waits when asked" answers at the task's end only when the request asks it to wait; "never waits"
# answers at once, and its task ends on the second `tasks/get`. "stays working" never ends its task.
PEERS = ["waits when asked", "never waits"]
GETS_BEFORE_THE_END = 2


class Peer:
    def __init__(self) -> None:
        self.tasks: dict[str, dict[str, Any]] = {}
        self.gets: dict[str, int] = {}

    def task(self, task_id: str, context_id: str, peer: str, end: str, gets: int) -> dict[str, Any]:
        task = {"kind": "task", "id": task_id, "contextId": context_id, "status": {"state": "submitted"}}
        if peer == "stays working" or gets == 1:
            return {**task, "status": {"state": "working", "message": self.message("Thinking")}}
        if gets < GETS_BEFORE_THE_END:
            return task
        last = dict(ENDS[end][0])
        if "message" in last["status"]:
            last["status"] = {**last["status"], "message": self.message(last["status"]["message"])}
        return {**task, **last}

    @staticmethod
    def message(text: str) -> dict[str, Any]:
        return {"kind": "message", "role": "agent", "messageId": uuid.uuid4().hex, "parts": [{"kind": "text", "text": text}]}

    async def endpoint(self, request: Request) -> Response:
        body = await request.json()
        if body["method"] == "tasks/get":
            task_id = body["params"]["id"]
            self.gets[task_id] += 1
            peer, end, context_id = self.tasks[task_id].values()
            if peer in FOLLOW_FAILURES:
                return follow_failure(peer, body["id"])
            return self.answer(body, self.task(task_id, context_id, peer, end, self.gets[task_id]))
        assert body["method"] == "message/send", body
        peer, _, end = body["params"]["message"]["parts"][0]["text"].partition(":")
        task_id, context_id = uuid.uuid4().hex, uuid.uuid4().hex
        self.tasks[task_id] = {"peer": peer, "end": end, "context_id": context_id}
        self.gets[task_id] = 0
        asked_to_wait = (body["params"].get("configuration") or {}).get("blocking") is True
        gets = GETS_BEFORE_THE_END if peer == "waits when asked" and asked_to_wait else 0
        return self.answer(body, self.task(task_id, context_id, peer, end, gets))

    @staticmethod
    def answer(body: dict[str, Any], result: dict[str, Any]) -> Response:
        return JSONResponse({"jsonrpc": "2.0", "id": body["id"], "result": result})


async def keep_alive_comments() -> Any:
    """A sign-in gateway's refusal that lasts: an event stream of keep-alive comments for a minute."""
    for _ in range(600):
        yield ": ping\n\n"
        await asyncio.sleep(0.1)


# How long a failure status's JSON body is waited for, made short for the tests (5 s in use).
FAILURE_JSON_SECONDS = 1.5
# The bound on one answer in these calls: the task answered first fits it, the large refusal does not.
ANSWER_BOUND = 64 * 1024
# What `tasks/get` answers while the task is followed: peer -> (what the reader reads, what it must not).
# Every answer passes through the reader of the first answer: a JSON-RPC error keeps its code whatever the
# status, a long or late one too; a failure body past the bound or silent past the wait is its status alone.
FOLLOW_FAILURES = {
    "refused while followed": ("refused the request: HTTP 401 Unauthorized", "ping"),
    "a long JSON-RPC error under 500 while followed": ("JSON-RPC error -32603: Internal error", "refused"),
    "a late JSON-RPC error under 500 while followed": ("JSON-RPC error -32603: Internal error", "refused"),
    "a JSON-RPC error event under 200 while followed": ("JSON-RPC error -32001: Task not found", "not JSON-RPC"),
    "a JSON 503 past the answer bound while followed": ("refused the request: HTTP 503 Service Unavailable", "xxx"),
    "a JSON 503 that goes silent while followed": ("refused the request: HTTP 503 Service Unavailable", "{\"error\""),
}


def jsonrpc_error(request_id: Any, code: int, message: str, **data: Any) -> str:
    error = {"code": code, "message": message, **({"data": data} if data else {})}
    return json.dumps({"jsonrpc": "2.0", "id": request_id, "error": error})


def follow_failure(peer: str, request_id: Any) -> Response:
    """The answer of `tasks/get` for a peer of `FOLLOW_FAILURES`."""
    if peer == "refused while followed":
        return StreamingResponse(keep_alive_comments(), 401, media_type="text/event-stream")
    if peer == "a JSON-RPC error event under 200 while followed":
        event = f"data: {jsonrpc_error(request_id, -32001, 'Task not found')}\n\n"
        return Response(event, 200, media_type="text/event-stream")
    if peer == "a JSON 503 past the answer bound while followed":
        return Response(json.dumps({"error": "x" * 2 * ANSWER_BOUND}), 503, media_type="application/json")
    body = jsonrpc_error(request_id, -32603, "Internal error", traceback="x" * 20 * 1024)

    async def sent() -> Any:
        if "silent" in peer:
            yield '{"error": '
            await asyncio.sleep(60)
        elif "late" in peer:  # past the wait for any other failure body, within the wait for a JSON one
            yield body[:20]
            await asyncio.sleep(0.8)
            yield body[20:]
        else:
            yield body

    return StreamingResponse(sent(), 503 if "503" in peer else 500, media_type="application/json")


@pytest.fixture(scope="module")
def peer_url(serve_on_loopback):
    peer = Peer()
    with serve_on_loopback(Starlette(routes=[Route("/", peer.endpoint, methods=["POST"])])) as base_url:
        yield base_url + "/"


async def streamed(card: AgentCard, text: str, **options: Any) -> dict[str, Any]:
    records = [record async for record in A2AConnector.astream_to_agent(card, text, **options)]
    assert sum(1 for record in records if record.get("final")) <= 1 and records, records
    last = records[-1]
    return {**last, "content": last.get("content") or last.get("message")}


async def awaited(card: AgentCard, text: str, **options: Any) -> dict[str, Any]:
    return await A2AConnector.asend_to_agent(card, text, **options)


async def blocking(card: AgentCard, text: str, **options: Any) -> dict[str, Any]:
    return await asyncio.to_thread(A2AConnector.send_to_agent, card, text, **options)


async def graph_tool(card: AgentCard, text: str, **options: Any) -> dict[str, Any]:
    """The graph agent's A2A tool: its text, as a record's content; a failure's status read from its words."""
    (tool,) = A2AToolManager().register_resources([card], **options)
    answer = str(await tool.ainvoke({"query": text}))
    failure = f"A2A communication with '{card.name}' failed: "
    if answer.startswith(failure):
        named = re.search(r" \(remote task ([\w-]+), context ([\w-]+)\)$", answer)
        assert named is not None, answer  # the task it gave up on, to look up rather than run again
        content = answer.removeprefix(failure).removesuffix(named[0])
        return {"status": "error", "content": content, "task_id": named[1], "context_id": named[2]}
    return {"status": "success", "content": answer}


READERS: dict[str, Callable[..., Awaitable[dict[str, Any]]]] = {
    "astream_to_agent": streamed,
    "asend_to_agent": awaited,
    "send_to_agent": blocking,
    "graph agent's A2A tool": graph_tool,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("end", ENDS)
@pytest.mark.parametrize("peer", PEERS)
async def test_a_task_answered_before_it_ended_is_read_at_its_end(peer_url, peer, end, reader):
    card = text_agent_card(peer_url, "remote", streaming=False)
    record = await READERS[reader](card, f"{peer}:{end}")
    status, state, content = ENDS[end][1]
    assert (record["status"], record["content"]) == (status, content), record
    if "task_state" in record:
        assert record["task_state"] == state, record


@pytest.mark.parametrize("reader", READERS)
async def test_a_task_that_stays_as_it_was_fails_within_the_read_time_out(peer_url, reader):
    card = text_agent_card(peer_url, "remote", streaming=False)
    options = {"http_kwargs": {"timeout": 0.5}}
    started = time.monotonic()
    record = await READERS[reader](card, "stays working:completed", **options)
    assert time.monotonic() - started < 10  # half a second of sameness, polls two seconds apart at most
    assert record["status"] == "error", record
    assert "The remote agent 'remote' at " in record["content"], record
    assert "reported its task working and nothing new for 0.5 s; to wait longer" in record["content"], record


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("peer", FOLLOW_FAILURES)
async def test_a_failure_while_the_task_is_followed_is_read_as_the_first_answer_and_names_the_task(
    peer_url, peer, reader, monkeypatch
):
    monkeypatch.setattr(sending, "FAILURE_JSON_SECONDS", FAILURE_JSON_SECONDS)
    card = text_agent_card(peer_url, "remote", streaming=False)
    started = time.monotonic()
    record = await READERS[reader](card, f"{peer}:completed", max_answer_bytes=ANSWER_BOUND)
    # A refusal's lasting body is not waited for (keep-alive comments, a JSON body past its wait).
    assert time.monotonic() - started < FAILURE_JSON_SECONDS + 1.5, record
    expected, unexpected = FOLLOW_FAILURES[peer]
    assert record["status"] == "error", record
    assert expected in record["content"] and unexpected not in record["content"], record
    assert record["task_id"] and record["context_id"], record
