"""Every wait of a call is bounded by default, and the error names the remote that made it wait.

Remotes: one that refuses the connection, one whose connection never opens (its queue of pending
connections is full), one that accepts and never answers, one that goes silent mid-stream. Each is
called by every connector operation and through both agent kinds' A2A tools, which pass no options
of their own and so inherit the connector's defaults (shortened here so the tests stay fast). A
call, and an agent for its A2A tools, may set their own.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import socket
import time
from collections.abc import AsyncIterator, Callable, Iterator
from typing import Any

import pytest
from a2a.types import AgentCard
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent.google_adk_agent import A2ATool, GoogleADKAgent
from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent
from qorv_agents.utils import a2a_connector
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager

from tests.agent_cards import text_agent_card

SILENCE = 0.5
CONNECT = 0.5
# The remote's own silence: far past every limit in these tests.
REMOTE_SILENCE = 60


@pytest.fixture(autouse=True)
def short_defaults(monkeypatch):
    monkeypatch.setattr(a2a_connector.http_clients, "SILENCE_SECONDS", SILENCE)
    monkeypatch.setattr(a2a_connector.http_clients, "CONNECT_SECONDS", CONNECT)


async def silent_endpoint(request: Request) -> Response:
    body = await request.json()
    if body["params"]["message"]["parts"][0]["text"] == "never":
        # Silent until the caller gives up: the request ends with the caller's connection (with the body
        # read, the next message is the disconnect), so the test's end does not wait on it.
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(request.receive(), REMOTE_SILENCE)

    async def events() -> AsyncIterator[str]:
        working = {"kind": "task", "id": "t-1", "contextId": "c-1", "status": {"state": "working"}}
        yield f"data: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'result': working})}\n\n"
        await asyncio.sleep(REMOTE_SILENCE)

    return StreamingResponse(events(), media_type="text/event-stream")


@pytest.fixture(scope="module")
def silent_url(serve_on_loopback) -> Iterator[str]:
    app = Starlette(routes=[Route("/", silent_endpoint, methods=["POST"])])
    with serve_on_loopback(app, timeout_graceful_shutdown=0) as base_url:
        yield base_url + "/"


@pytest.fixture(scope="module")
def unopened_url() -> Iterator[str]:
    """An address whose connections never open: it listens, accepts nothing, and its queue is full."""
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/"
        fillers = []
        for _ in range(8):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(listener.getsockname())
            fillers.append(filler)
        try:
            yield url
        finally:
            for filler in fillers:
                filler.close()


async def streamed(card: AgentCard, message: str) -> str:
    records = [record async for record in A2AConnector.astream_to_agent(card, message)]
    assert records[-1]["status"] == "error", records
    return str(records[-1]["message"])


async def awaited(card: AgentCard, message: str) -> str:
    result = await A2AConnector.asend_to_agent(card, message)
    assert (result["status"], result["task_state"]) == ("error", "failed"), result
    return str(result["content"])


async def blocking(card: AgentCard, message: str) -> str:
    result = await asyncio.to_thread(A2AConnector.send_to_agent, card, message)
    assert result["status"] == "error", result
    return str(result["content"])


async def graph_tool(card: AgentCard, message: str) -> str:
    [tool] = A2AToolManager(agent_name="caller").register_resources([card])
    return str(await tool.ainvoke({"query": message}))


async def graph_tool_blocking(card: AgentCard, message: str) -> str:
    [tool] = A2AToolManager(agent_name="caller").register_resources([card])
    return str(await asyncio.to_thread(tool.invoke, {"query": message}))


async def adk_tool(card: AgentCard, message: str) -> str:
    result = await A2ATool(agent_card=card, agent_name="caller")._arun(message)
    assert result["status"] == "error", result
    return str(result["content"])


async def adk_tool_blocking(card: AgentCard, message: str) -> str:
    result = await asyncio.to_thread(A2ATool(agent_card=card, agent_name="caller")._run, message)
    assert result["status"] == "error", result
    return str(result["content"])


CALLS: list[Callable[[AgentCard, str], Any]] = [
    streamed, awaited, blocking, graph_tool, graph_tool_blocking, adk_tool, adk_tool_blocking
]

# remote: (how to reach it, the message, streaming card, what the error says beyond naming the remote)
REMOTES = {
    "never-answers": ("silent", "never", True, f"sent nothing for {SILENCE} s"),
    "never-answers-send": ("silent", "never", False, f"sent nothing for {SILENCE} s"),
    "silent-mid-stream": ("silent", "then-silent", True, f"sent nothing for {SILENCE} s"),
    "connection-never-opens": ("unopened", "hello", True, f"Could not connect to the remote agent 'remote' at {{url}} within {CONNECT} s"),
    "refuses": ("dead", "hello", True, "Could not connect to the remote agent 'remote' at {url}: All connection attempts failed"),
}


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize(("where", "message", "streaming", "says"), REMOTES.values(), ids=REMOTES)
async def test_every_default_wait_ends_naming_the_remote(
    request, call, where, message, streaming, says
):
    url = {
        "silent": lambda: request.getfixturevalue("silent_url"),
        "unopened": lambda: request.getfixturevalue("unopened_url"),
        "dead": lambda: f"http://127.0.0.1:{request.getfixturevalue('free_port')()}/",
    }[where]()
    card = text_agent_card(url, "remote", streaming=streaming)
    started = time.monotonic()
    text = await call(card, message)
    assert time.monotonic() - started < 10
    assert f"'remote' at {url}" in text and says.format(url=url) in text, text


async def test_a_call_may_wait_longer_or_shorter_than_the_default(silent_url):
    card = text_agent_card(silent_url, "remote")
    started = time.monotonic()
    result = await A2AConnector.asend_to_agent(card, "never", http_kwargs={"timeout": 1.0})  # twice the default
    assert time.monotonic() - started >= 1.0 and "sent nothing for 1.0 s" in result["content"]
    result = await A2AConnector.asend_to_agent(card, "never", http_kwargs={"timeout": 0.1})
    assert "sent nothing for 0.1 s" in result["content"]


@pytest.mark.parametrize("kind", ["graph", "adk"])
async def test_an_agent_sets_the_waits_of_its_a2a_tools(silent_url, kind):
    card = text_agent_card(silent_url, "remote")
    if kind == "graph":
        graph_agent = LangGraphReactAgent(name="caller", instruction="Asks.")
        graph_agent.register_a2a_agents([card], http_kwargs={"timeout": 1.0})
        [tool] = graph_agent.a2a_tool_manager.get_tools()
        text = str(await tool.ainvoke({"query": "never"}))
    else:
        adk_agent = GoogleADKAgent(name="caller", instruction="Asks.", model="gemini-2.0-flash")
        adk_agent.register_a2a_agents([card], http_kwargs={"timeout": 1.0, "headers": {"authorization": "Bearer S3CRET"}})
        a2a_tool = adk_agent.tools[-1]
        assert "S3CRET" not in repr(a2a_tool.func.__self__)
        text = str((await a2a_tool.func(query="never"))["content"])
    assert "'remote' at" in text and "sent nothing for 1.0 s" in text, text


async def streamed_record(card: AgentCard, message: str) -> dict:
    return [record async for record in A2AConnector.astream_to_agent(card, message)][-1]


async def blocking_record(card: AgentCard, message: str) -> dict:
    return await asyncio.to_thread(A2AConnector.send_to_agent, card, message)


@pytest.mark.parametrize(
    "call", [streamed_record, A2AConnector.asend_to_agent, blocking_record], ids=["stream", "asend", "send"]
)
async def test_a_remote_silent_after_opening_its_task_fails_with_the_task_ids(silent_url, call):
    # The task exists on the remote: its ids let the caller look it up later, as when a stream just ends.
    record = await call(text_agent_card(silent_url, "remote"), "then-silent")
    assert record["status"] == "error" and "sent nothing for" in str(record.get("message") or record["content"])
    assert (record["task_id"], record["context_id"]) == ("t-1", "c-1"), record
