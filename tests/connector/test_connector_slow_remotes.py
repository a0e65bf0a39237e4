"""A remote slower than the caller's read limit: the call that gives up still names the remote task, which
the caller can then look up (the task ran once and finished), and its text says how to wait longer.

Remotes: the A2A SDK's server and a peer written without the SDK, each under a card that streams and one
that does not (answers come whole from `message/send`, asked not to wait for the task's end). Each works
for `WORK_SECONDS`; callers wait `SHORT_READ` (gives up first) or `LONG_READ` (gets the answer).
"""

from __future__ import annotations

import asyncio
import json
import re
import time
import uuid
from collections.abc import AsyncIterator, Iterator
from typing import Any

import httpx
import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.langgraph.tool_managers import A2AToolManager

from tests.connector.conftest import build_scripted_app, make_card

WORK_SECONDS = 1.0  # the SDK peer's "slow" scenario works as long
SHORT_READ = 0.3
LONG_READ = 3.0


class BarePeer:
    """A2A 0.3 over JSON-RPC without the SDK; its tasks finish `WORK_SECONDS` after they start.

    `honours_blocking`: whether `message/send` with `blocking` false answers at once (else it waits
    for the task's end, as a peer that ignores the setting does).
    """

    def __init__(self, honours_blocking: bool = True) -> None:
        self.honours_blocking = honours_blocking
        self.started: dict[str, float] = {}
        self.runs = 0

    def task(self, task_id: str) -> dict[str, Any]:
        done = time.monotonic() - self.started[task_id] >= WORK_SECONDS
        task: dict[str, Any] = {"kind": "task", "id": task_id, "contextId": f"ctx-{task_id}"}
        if not done:
            return {**task, "status": {"state": "working"}}
        answer = {"artifactId": "a-1", "name": "final_response", "parts": [{"kind": "text", "text": "late"}]}
        return {**task, "status": {"state": "completed"}, "artifacts": [answer]}

    async def endpoint(self, request: Request) -> Response:
        body = await request.json()

        def answer(result: dict[str, Any]) -> dict[str, Any]:
            return {"jsonrpc": "2.0", "id": body["id"], "result": result}

        if body["method"] == "tasks/get":
            return JSONResponse(answer(self.task(body["params"]["id"])))
        self.runs += 1
        task_id = uuid.uuid4().hex
        self.started[task_id] = time.monotonic()
        if body["method"] == "message/send":
            blocking = body["params"].get("configuration", {}).get("blocking", True)
            if blocking or not self.honours_blocking:
                await asyncio.sleep(WORK_SECONDS)
            return JSONResponse(answer(self.task(task_id)))

        async def events() -> AsyncIterator[str]:
            yield f"data: {json.dumps(answer(self.task(task_id)))}\n\n"
            await asyncio.sleep(WORK_SECONDS)
            self.started[task_id] -= WORK_SECONDS  # done, whatever the clock's grain
            task = self.task(task_id)
            update = {"kind": "status-update", "taskId": task_id, "contextId": task["contextId"], "final": True}
            artifact = {"kind": "artifact-update", "taskId": task_id, "contextId": task["contextId"]}
            yield f"data: {json.dumps(answer({**artifact, 'artifact': task['artifacts'][0], 'lastChunk': True}))}\n\n"
            yield f"data: {json.dumps(answer({**update, 'status': task['status']}))}\n\n"

        return StreamingResponse(events(), media_type="text/event-stream")


@pytest.fixture(scope="module")
def peers(serve_on_loopback) -> Iterator[dict[str, tuple[str, BarePeer | None]]]:
    bare, ignoring = BarePeer(), BarePeer(honours_blocking=False)
    with (
        serve_on_loopback(build_app=build_scripted_app, lifespan="off") as sdk_url,
        serve_on_loopback(Starlette(routes=[Route("/", bare.endpoint, methods=["POST"])])) as bare_url,
        serve_on_loopback(Starlette(routes=[Route("/", ignoring.endpoint, methods=["POST"])])) as ignoring_url,
    ):
        yield {
            "sdk": (sdk_url + "/", None),
            "bare": (bare_url + "/", bare),
            "bare-ignoring-blocking": (ignoring_url + "/", ignoring),
        }


async def task_by_id(url: str, task_id: str) -> dict[str, Any]:
    """The task as the remote's `tasks/get` gives it once it has settled."""
    async with httpx.AsyncClient() as client:
        deadline = time.monotonic() + 10
        while True:
            body = {"jsonrpc": "2.0", "id": "1", "method": "tasks/get", "params": {"id": task_id}}
            task = (await client.post(url, json=body)).json()["result"]
            if task["status"]["state"] not in ("submitted", "working") or time.monotonic() > deadline:
                return task
            await asyncio.sleep(0.1)


async def send(card: Any, read: float) -> dict[str, Any]:
    return await A2AConnector.asend_to_agent(card, "slow", http_kwargs={"timeout": httpx.Timeout(5.0, read=read)})


async def send_blocking(card: Any, read: float) -> dict[str, Any]:
    return await asyncio.to_thread(
        A2AConnector.send_to_agent, card, "slow", http_kwargs={"timeout": httpx.Timeout(5.0, read=read)}
    )


async def streamed_last(card: Any, read: float) -> dict[str, Any]:
    options = {"http_kwargs": {"timeout": httpx.Timeout(5.0, read=read)}}
    records = [record async for record in A2AConnector.astream_to_agent(card, "slow", **options)]
    last = records[-1]
    return {**last, "content": last.get("content") or last.get("message")}


async def graph_tool(card: Any, read: float) -> dict[str, Any]:
    """A graph agent's A2A tool: its text for the model names the task it gave up on."""
    (tool,) = A2AToolManager().register_resources([card], http_kwargs={"timeout": httpx.Timeout(5.0, read=read)})
    text = str(await tool.ainvoke({"query": "slow"}))
    assert text.startswith(f"A2A communication with '{card.name}' failed: "), text
    named = re.search(r"\(remote task (\S+), context (\S+)\)$", text)
    assert named is not None, text
    return {"status": "error", "content": text, "task_id": named[1], "context_id": named[2]}


CALLS = {
    "asend_to_agent": send,
    "send_to_agent": send_blocking,
    "astream_to_agent": streamed_last,
    "graph agent's A2A tool": graph_tool,
}
PEERS = [("sdk", True), ("sdk", False), ("bare", True), ("bare", False)]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize(("peer", "streaming"), PEERS, ids=[f"{p}-{'stream' if s else 'send'}" for p, s in PEERS])
async def test_a_call_that_gives_up_on_a_slow_remote_still_names_its_task(peers, peer, streaming, call):
    url, bare = peers[peer]
    runs_before = bare.runs if bare else 0
    result = await CALLS[call](make_card(url, streaming=streaming), SHORT_READ)
    # It gave up at its read's time-out, not at the work's end (which answers "completed"): said by its error, not by
    # a clock a loaded machine can stall past the work's second.
    assert result["status"] == "error", result
    assert f"for {SHORT_READ:g} s" in result["content"] and 'http_kwargs={"timeout"' in result["content"], result
    assert result["task_id"] and result["context_id"], result
    # The task the caller gave up on goes on, once, and can be looked up: nothing needs running again.
    task = await task_by_id(url, result["task_id"])
    assert (task["status"]["state"], task["artifacts"][0]["parts"][0]["text"]) == ("completed", "late")
    if bare:
        assert bare.runs == runs_before + 1


@pytest.mark.parametrize(("peer", "streaming"), PEERS, ids=[f"{p}-{'stream' if s else 'send'}" for p, s in PEERS])
async def test_a_caller_that_allows_longer_gets_the_answer(peers, peer, streaming):
    url, _ = peers[peer]
    result = await send(make_card(url, streaming=streaming), LONG_READ)
    assert (result["status"], result["task_state"], result["content"]) == ("success", "completed", "late"), result
    assert result["task_id"] and result["context_id"], result


async def test_a_remote_that_waits_for_its_task_anyway_says_how_to_wait_longer(peers):
    url, _ = peers["bare-ignoring-blocking"]
    result = await send(make_card(url, streaming=False), SHORT_READ)
    assert result["status"] == "error" and "sent nothing for 0.3 s (ReadTimeout)" in result["content"], result
    assert 'http_kwargs={"timeout": httpx.Timeout(60.0, read=<seconds>)}' in result["content"], result
