"""A cookie a remote agent sets stays with the call that got it.

The calls of one event loop share an HTTP client and its connections: a session cookie kept in that
client's jar would go with every later call on the loop, another caller's included, and to every other
remote agent on the same host (a cookie is not bound to a port). Within one call it is sent back, as a
load balancer's affinity cookie must be when the call asks for its task again.

The peers are written without the SDK, two of them on one host: each sets a cookie on every answer and
says in its answer which cookies it got.
"""

from __future__ import annotations

import asyncio
import json
import threading
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, RedirectResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.a2a_connector.http_clients import shared_http_clients
from tests.agent_cards import text_agent_card


def _answer(body: dict, result: dict) -> dict:
    return {"jsonrpc": "2.0", "id": body["id"], "result": result}


def _request(text: str) -> dict:
    return {"jsonrpc": "2.0", "id": "1", "method": "message/send", "params": {"message": _message(text)}}


def _message(text: str) -> dict:
    return {"kind": "message", "role": "agent", "messageId": f"m-{text}", "parts": [{"kind": "text", "text": text}]}


async def cookie_peer(request: Request) -> Response:
    """Answers "<query> got <cookies>" (the query "your port": the caller's port) and sets "session=<query>".

    A query "poll <name>" under `message/send` answers with a working task and sets "affinity=<name>";
    `tasks/get` of that task answers it completed, saying which cookies the poll carried."""
    body = await request.json()
    got = request.headers.get("cookie", "no cookie")
    if body["method"] == "tasks/get":
        name = body["params"]["id"].removeprefix("t-")
        status = {"state": "completed", "message": _message(f"{name} polled with {got}")}
        return JSONResponse(_answer(body, {"kind": "task", "id": f"t-{name}", "contextId": "c", "status": status}))
    query = body["params"]["message"]["parts"][0]["text"]
    if query.startswith("poll "):
        name = query.removeprefix("poll ")
        task = {"kind": "task", "id": f"t-{name}", "contextId": "c", "status": {"state": "working"}}
        response: Response = JSONResponse(_answer(body, task))
        response.set_cookie("affinity", name)
        return response
    said = str(request.client.port) if query == "your port" and request.client else f"{query} got {got}"
    answer = _answer(body, _message(said))
    if body["method"] == "message/stream":
        response = StreamingResponse(iter([f"data: {json.dumps(answer)}\n\n"]), media_type="text/event-stream")
    else:
        response = JSONResponse(answer)
    response.set_cookie("session", query)
    return response


async def moved(request: Request) -> Response:
    """Sends the request on to the peer, setting the cookie "moved=yes"."""
    response = RedirectResponse("/", status_code=307)
    response.set_cookie("moved", "yes")
    return response


@pytest.fixture(scope="module")
def peer_urls(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[tuple[str, str]]:
    """Two cookie peers on 127.0.0.1, on ports of their own."""
    app = Starlette(routes=[Route("/", cookie_peer, methods=["POST"]), Route("/moved", moved, methods=["POST"])])
    with serve_on_loopback(app, lifespan="off") as first, serve_on_loopback(app, lifespan="off") as second:
        yield first + "/", second + "/"


async def _asend(cards, index: int, query: str) -> str:
    return (await A2AConnector.asend_to_agent(cards[index], query))["content"]


async def _astream(cards, index: int, query: str) -> str:
    records = [record async for record in A2AConnector.astream_to_agent(cards[index], query)]
    return records[-1]["content"]


async def _graph_tool(cards, index: int, query: str) -> str:
    agent = LangGraphReactAgent(name="caller", instruction="Asks.")
    agent.register_a2a_agents(cards)
    return str(await agent.a2a_tool_manager.get_tools()[index].ainvoke({"query": query}))


async def _adk_tool(cards, index: int, query: str) -> str:
    agent = GoogleADKAgent(name="caller", instruction="Asks.", model="gemini-2.0-flash")
    agent.register_a2a_agents(cards)
    a2a_tools = agent.tools[-len(cards) :]
    return str((await a2a_tools[index].func(query=query))["content"])


ENTRIES = {"asend": _asend, "astream": _astream, "graph agent's tool": _graph_tool, "ADK agent's tool": _adk_tool}


def _uvloop_run(call):
    uvloop = pytest.importorskip("uvloop")
    return uvloop.run(call)


def _on_a_loop_that_runs_for_good(call):
    """Run `call` on a loop another thread runs for good, as a notebook's or a server's."""
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        return asyncio.run_coroutine_threadsafe(call, loop).result(30)
    finally:
        asyncio.run_coroutine_threadsafe(A2AConnector.aclose_http_clients(), loop).result(30)
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


LOOPS = {"asyncio.run": asyncio.run, "uvloop": _uvloop_run, "a loop run for good": _on_a_loop_that_runs_for_good}


@pytest.mark.parametrize("run", LOOPS.values(), ids=LOOPS.keys())
@pytest.mark.parametrize("entry", ENTRIES.values(), ids=ENTRIES.keys())
@pytest.mark.parametrize(("streaming", "second"), [(True, 0), (True, 1), (False, 0), (False, 1)],
                         ids=["same remote", "another port of the host", "same remote whole", "another port whole"])
def test_a_cookie_one_call_got_goes_with_no_later_call(peer_urls, run, entry, streaming, second):
    cards = [text_agent_card(url, name, streaming=streaming) for url, name in zip(peer_urls, ("a", "b"), strict=True)]

    async def two_calls_on_one_loop() -> list[str]:
        return [await entry(cards, 0, "alice"), await entry(cards, second, "bob")]

    assert run(two_calls_on_one_loop()) == ["alice got no cookie", "bob got no cookie"]


async def test_concurrent_calls_each_send_back_their_own_cookie_alone(peer_urls):
    card = text_agent_card(peer_urls[0], "a", streaming=False)
    names = [f"user{index}" for index in range(12)]
    results = await asyncio.gather(*(A2AConnector.asend_to_agent(card, f"poll {name}") for name in names))
    after = await A2AConnector.asend_to_agent(card, "later")

    assert [result["content"] for result in results] == [f"{name} polled with affinity={name}" for name in names]
    assert after["content"] == "later got no cookie"


async def test_a_cookie_given_in_the_options_goes_with_every_call_and_nothing_the_remote_set(peer_urls):
    card = text_agent_card(peer_urls[0], "a")
    options = {"cookies": {"team": "blue"}}
    answers = [(await A2AConnector.asend_to_agent(card, name, http_kwargs=options))["content"] for name in ("alice", "bob")]

    assert answers == ["alice got team=blue", "bob got team=blue"]


async def test_calls_of_one_loop_still_share_their_connection(peer_urls):
    card = text_agent_card(peer_urls[0], "a")
    ports = {(await A2AConnector.asend_to_agent(card, "your port"))["content"] for _ in range(3)}

    assert len(ports) == 1, ports


async def test_a_cookie_set_by_a_redirect_goes_on_within_the_call_that_follows_it(peer_urls):
    options = {"follow_redirects": True}
    moved = text_agent_card(peer_urls[0] + "moved", "a")
    first = await A2AConnector.asend_to_agent(moved, "alice", http_kwargs=options)
    later = await A2AConnector.asend_to_agent(text_agent_card(peer_urls[0], "a"), "bob", http_kwargs=options)

    assert (first["content"], later["content"]) == ("alice got moved=yes", "bob got no cookie")


async def test_a_call_whose_shared_client_was_closed_sends_nothing_more(peer_urls):
    async with shared_http_clients.lease({}) as client:
        assert (await client.post(peer_urls[0], json=_request("before"))).status_code == 200
        await A2AConnector.aclose_http_clients()
        with pytest.raises(RuntimeError, match="the client has been closed"):
            await client.post(peer_urls[0], json=_request("after"))
