"""What a caller reads when the remote's answer is no A2A answer: an HTTP server's refusal (a sign-in gateway's
401 with an OAuth error body, a proxy's 502 with a JSON error of its own, an HTML 503), or a stream event that
is not JSON or not an A2A event. Each reads as one failure naming the remote and what it sent, never as a
JSON-RPC error the remote did not send nor as a dump of validation errors; a true JSON-RPC error keeps its
code and message whatever the HTTP status.

One table: the answer x the card (streaming or not) x who reads it (the connector's three operations, a graph
agent's A2A tool, an ADK agent's A2A tool). The remote is a peer written without the A2A SDK.
"""

from __future__ import annotations

import asyncio
import json
import time
from collections.abc import Awaitable, Callable
from typing import Any

import pytest
from a2a.types import AgentCard
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent.google_adk_agent import A2ATool
from qorv_agents.utils.a2a_connector import A2AConnector, sending
from qorv_agents.utils.langgraph.tool_managers import A2AToolManager

from tests.agent_cards import text_agent_card
from tests.connector import refusal_host
from tests.connector.conftest import build_scripted_app
from tests.connector.early_exit_host import HOSTS, host_reports, run_hosts
from tests.connector.operations import awaited, blocking

BAD_EVENT = '{"kind":"status-update","taskId":"t","contextId":"c","status":{"state":"thinking"},"final":false}'

# answer: (what the reader must read, for a card that streams and one that does not)
ANSWERS = {
    "sign-in gateway 401": (["refused the request: HTTP 401 Unauthorized", '"error":"invalid_token"'],) * 2,
    "proxy 502 with its own JSON error": (["refused the request: HTTP 502 Bad Gateway", "upstream timeout"],) * 2,
    "HTML 503": (["refused the request: HTTP 503 Service Unavailable"],) * 2,
    # Braces past what the default bound allows an answer in JSON elements: the status is what is said.
    "HTML 502 with a large style sheet": (["refused the request: HTTP 502 Bad Gateway"],) * 2,
    "JSON 502 with too many elements": (["refused the request: HTTP 502 Bad Gateway"],) * 2,
    "text 502 nested past what the parser reads": (["refused the request: HTTP 502 Bad Gateway"],) * 2,
    # A failure status whatever the body says, a finished task's events included; what it says is kept.
    "event stream of a finished task with HTTP 401": (["refused the request: HTTP 401 Unauthorized", "data: {"],) * 2,
    # Only a 3xx with a target redirects: the others point nowhere.
    "event stream of a finished task with HTTP 302 and no target": (["refused the request: HTTP 302 Found", "data: {"],) * 2,
    "not modified 304": (["refused the request: HTTP 304 Not Modified"],) * 2,
    "multiple choices 300 with no target": (["refused the request: HTTP 300 Multiple Choices"],) * 2,
    "event stream of a gateway's text with HTTP 503": (
        ["refused the request: HTTP 503 Service Unavailable", "data: upstream unavailable"],
    ) * 2,
    "HTML 200 with a large style sheet": (["answered with text/html", "not JSON-RPC"],) * 2,
    "JSON-RPC error with HTTP 500": (["JSON-RPC error -32001: Task not found"],) * 2,
    "JSON-RPC error event with HTTP 500": (["JSON-RPC error -32001: Task not found"],) * 2,
    # Media types are read case-insensitively; a JSON-RPC error event under 200 is the remote's answer to a
    # call that did not ask for a stream too.
    "JSON-RPC error event as Text/Event-Stream": (["JSON-RPC error -32001: Task not found"],) * 2,
    "JSON-RPC error with HTTP 500 as text/plain": (["JSON-RPC error -32001: Task not found"],) * 2,
    # Read to its 400th character, inside one run no URL could end in: that run is left out.
    "JSON-RPC error with a long message": (["JSON-RPC error -32603: Store down:..."],) * 2,
    # A remote's text quoted on one line is masked with its lines as it sent them: a key opening its line, a
    # value on the lines under its key.
    **{
        f"JSON-RPC error whose message is YAML {what}": ([f"JSON-RPC error -32000: {start}"],) * 2
        for what, start in (("with a bearer under its key", "auth: bearer:"), ("listing keys", "api_keys:"),
                            ("with a password block", "password:"),
                            ("cut inside a URL's password where reading stops", "password: ***..."),
                            # Masked again as the record is made: the "..." is kept after the hidden value.
                            ("cut inside a quoted password", "{'password': '***'..."),
                            # A value hidden to its line's end: the "..." on a line of its own.
                            ("cut inside a Basic value", "header: Basic: ***\n..."))
    },
    "event stream of YAML with a bearer under its key with HTTP 503": (
        ["refused the request: HTTP 503 Service Unavailable: data: auth: bearer:"],
    ) * 2,
    "an event that is YAML with a bearer under its key": (
        ["sent something that is not an A2A answer: auth: bearer:"],
        ["answered with text/event-stream", "not JSON-RPC"],
    ),
    # A JSON body under a failure status is read whole: a long traceback or a late body keeps the error's code.
    "JSON-RPC error with a 20 KiB traceback and HTTP 500": (["JSON-RPC error -32603: Internal error"],) * 2,
    "JSON-RPC error sent after 0.8 s with HTTP 500": (["JSON-RPC error -32603: Internal error"],) * 2,
    "redirect 307": (["redirected the request: HTTP 307 Temporary Redirect to http://elsewhere.test/a2a"],) * 2,
    # Secrets no list of names catches: a session in the path's parameters, a sign-in code, a user part.
    "redirect 308 with secrets in its target": (
        ["redirected the request: HTTP 308 Permanent Redirect to http://elsewhere.test/app (the rest of its address"],
    ) * 2,
    # An '@' in the target's path after a port reads two ways (a host and port, or a password run to the '@'):
    # neither is named. After a host alone it reads one way, as the request would go.
    "redirect 307 to a path holding '@' after a port": (["redirected the request: HTTP 307 Temporary Redirect to http:// (the rest of its address not shown)"],) * 2,
    "redirect 307 to a path holding '@' after a host": (["redirected the request: HTTP 307 Temporary Redirect to http://elsewhere.test/users/@team;"],) * 2,
    # A target the HTTP client cannot read, its password holding '?' or '#' (read as the port's end) or its host
    # no IDNA name: refused as a redirect, never quoting the piece the client choked on.
    **{
        f"redirect 307 to a target {what}": (["redirected the request to an address that cannot be read as a URL"],) * 2
        for what in ("whose password holds '?'", "whose password holds '#'", "with no IDNA host")
    },
    # One '/' too many before its user part: no host reads it, all before its last '@' hidden.
    "redirect 307 to a target with a '/' too many": (["redirected the request: HTTP 307 Temporary Redirect to ***@10.0.0.9/x;"],) * 2,
    # A failure status is known from its status line: its body is read no further than a short start.
    "event stream of keep-alive comments with HTTP 401": (["refused the request: HTTP 401 Unauthorized"],) * 2,
    "HTML 503 that goes silent": (["refused the request: HTTP 503 Service Unavailable"],) * 2,
    # A stream is read no further than a JSON-RPC error, whether or not the call asked for one.
    "keep-alive comments after a JSON-RPC error event with HTTP 200": (["JSON-RPC error -32001: Task not found"],) * 2,
    "JSON 503 larger than the answer bound": (["refused the request: HTTP 503 Service Unavailable"],) * 2,
    "an event in an unknown state": (
        ["sent something that is not an A2A answer", '"state":"thinking"'],
        ["answered with text/event-stream", "not JSON-RPC"],
    ),
    "an event that is not JSON": (
        ["sent something that is not an A2A answer: hello"],
        ["answered with text/event-stream", "not JSON-RPC"],
    ),
}


YAML_SECRETS = {
    "with a bearer under its key": "auth:\n  bearer: s3cr3t-planted\n",
    "listing keys": "api_keys:\n  - s3cr3t-planted-1\n  - s3cr3t-planted-2\n",
    "with a password block": "password: |\n  s3cr3t-planted\n",
    # Read to its 400th character, before the "@" that shows the URL's password to be one.
    "cut inside a URL's password where reading stops": "password: " + "p" * 363 + " https://svc:s3cr3t-planted@db/x",
    "cut inside a Basic value": "header: Basic: s3cr3t-planted " + "y " * 300,
    "cut inside a quoted password": "{'password': 's3cr3t-planted " + " ".join(f"word{i}" for i in range(200)) + "'}",
}


async def keep_alive_comments() -> Any:
    for _ in range(600):
        yield ": ping\n\n"
        await asyncio.sleep(0.1)


async def jsonrpc_error_then_keep_alive_comments() -> Any:
    error = {"code": -32001, "message": "Task not found"}
    yield f"data: {json.dumps({'jsonrpc': '2.0', 'id': 'request', 'error': error})}\n\n"
    async for comment in keep_alive_comments():
        yield comment


async def silent_after_a_start() -> Any:
    yield "<html><body>Service"
    await asyncio.sleep(60)


async def past_the_answer_bound() -> Any:
    yield '{"error": "' + "x" * 1024
    for _ in range(40):  # 40 MiB against the default bound of 32
        yield "x" * (1024 * 1024)
    yield '"}'


async def late_jsonrpc_error(text: str, request_id: Any) -> Any:
    """A JSON-RPC error with a 20 KiB traceback, sent at once or its end after 0.8 s (when `text` says so)."""
    error = {"code": -32603, "message": "Internal error", "data": {"traceback": "x" * 20 * 1024}}
    body = json.dumps({"jsonrpc": "2.0", "id": request_id, "error": error})
    if "after" in text:
        yield body[:20]
        await asyncio.sleep(0.8)
        yield body[20:]
    else:
        yield body


async def silent_json() -> Any:
    yield '{"error": '
    await asyncio.sleep(60)


# Bodies that last longer than a call may wait for them: a failure's is read no further than a short start
# (a JSON one, than the call's bound on an answer), an event stream no further than its JSON-RPC error.
LINGERING = {
    "event stream of keep-alive comments with HTTP 401": keep_alive_comments,
    "keep-alive comments after a JSON-RPC error event with HTTP 200": jsonrpc_error_then_keep_alive_comments,
    "HTML 503 that goes silent": silent_after_a_start,
    "JSON 503 larger than the answer bound": past_the_answer_bound,
}
LINGERING_HEADS = {
    "event stream of keep-alive comments with HTTP 401": (401, None, "text/event-stream"),
    "keep-alive comments after a JSON-RPC error event with HTTP 200": (200, None, "text/event-stream"),
    "HTML 503 that goes silent": (503, None, "text/html"),
    "JSON 503 larger than the answer bound": (503, None, "application/json"),
}


async def endpoint(request: Request) -> Response:
    body = await request.json()
    answer = body["params"]["message"]["parts"][0]["text"]
    if answer == "sign-in gateway 401":
        return JSONResponse({"error": "invalid_token", "error_description": "expired"}, 401)
    if answer == "proxy 502 with its own JSON error":
        return JSONResponse({"error": {"message": "upstream timeout"}}, 502)
    if answer == "redirect 307":
        return Response(status_code=307, headers={"location": "http://elsewhere.test/a2a"})
    if answer == "redirect 308 with secrets in its target":
        target = "http://s3cr3t-planted@elsewhere.test/app;jsessionid=s3cr3t-planted?code=s3cr3t-planted&state=x#s3cr3t-planted"
        return Response(status_code=308, headers={"location": target})
    if answer.startswith("redirect 307 to a path holding '@'"):
        target = "http://127.0.0.1:1/users/@s3cr3t-planted" if answer.endswith("port") else "http://elsewhere.test/users/@team"
        return Response(status_code=307, headers={"location": target})
    if answer == "redirect 307 to a target with a '/' too many":
        return Response(status_code=307, headers={"location": "http:///u:s3cr3t-planted@10.0.0.9/x"})
    if answer.startswith("redirect 307 to a target"):
        target = {
            "?": "http://svc:s3cr3t-planted?z@127.0.0.1:1/next",
            "#": "http://svc:s3cr3t-planted#z@127.0.0.1:1/next",
            "IDNA": "http://xn--/s3cr3t-planted",
        }[next(mark for mark in ("?", "#", "IDNA") if mark in answer)]
        return Response(status_code=307, headers={"location": target})
    if answer.startswith("JSON-RPC error whose message is YAML"):
        message = next(text for what, text in YAML_SECRETS.items() if answer.endswith(what))
        return JSONResponse({"jsonrpc": "2.0", "id": body["id"], "error": {"code": -32000, "message": message}})
    if "YAML with a bearer under its key" in answer:
        event = "data: auth:\ndata:   bearer: s3cr3t-planted\n\n"
        return Response(event, 503 if answer.endswith("503") else 200, media_type="text/event-stream")
    if answer.startswith("HTML") and answer.endswith("with a large style sheet"):
        style = "".join(f".c{index}{{margin:0}}" for index in range(600_000))
        page = f"<html><head><style>{style}</style></head><body>Bad gateway</body></html>"
        return Response(page, int(answer.split()[1]), media_type="text/html")
    if answer == "JSON 502 with too many elements":
        return Response('{"error": [' + "[]," * 600_000 + "[]]}", 502, media_type="application/json")
    if answer == "text 502 nested past what the parser reads":
        return Response('{"x":' * 20_000 + "1" + "}" * 20_000, 502, media_type="text/plain")
    if answer.startswith("event stream of a finished task with HTTP"):
        results = [
            {"kind": "artifact-update", "taskId": "t", "contextId": "c", "lastChunk": True,
             "artifact": {"artifactId": "a", "parts": [{"kind": "text", "text": "the answer"}]}},
            {"kind": "status-update", "taskId": "t", "contextId": "c", "status": {"state": "completed"}, "final": True},
        ]  # fmt: skip
        stream = "".join(f"data: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'result': result})}\n\n" for result in results)
        return Response(stream, int(answer.partition("HTTP ")[2].split()[0]), media_type="text/event-stream")
    if answer == "event stream of a gateway's text with HTTP 503":
        text = "data: upstream unavailable; retry with password=s3cr3t-planted\n\n"
        return Response(text, 503, media_type="text/event-stream")
    if answer == "HTML 503":
        return Response("<html><body>Down for maintenance</body></html>", 503, media_type="text/html")
    if answer == "JSON-RPC error with a long message":
        error = {"code": -32603, "message": "Store down: " + "x" * 1_000_000}
        return JSONResponse({"jsonrpc": "2.0", "id": body["id"], "error": error})
    if answer == "JSON-RPC error with HTTP 500":
        error = {"code": -32001, "message": "Task not found"}
        return JSONResponse({"jsonrpc": "2.0", "id": body["id"], "error": error}, 500)
    if answer == "JSON-RPC error with HTTP 500 as text/plain":
        error = {"code": -32001, "message": "Task not found"}
        return Response(json.dumps({"jsonrpc": "2.0", "id": body["id"], "error": error}), 500, media_type="text/plain")
    if answer.startswith("JSON-RPC error event"):
        error = {"code": -32001, "message": "Task not found"}
        event = f"data: {json.dumps({'jsonrpc': '2.0', 'id': body['id'], 'error': error})}\n\n"
        return Response(event, 500 if answer.endswith("500") else 200, headers={"content-type": "Text/Event-Stream"})
    if answer.startswith("JSON-RPC error with a 20 KiB") or answer.startswith("JSON-RPC error sent after"):
        return StreamingResponse(late_jsonrpc_error(answer, body["id"]), 500, media_type="application/json")
    if answer in LINGERING:
        return StreamingResponse(LINGERING[answer](), *LINGERING_HEADS[answer])
    if answer == "JSON 503 that goes silent":
        return StreamingResponse(silent_json(), 503, media_type="application/json")
    if answer == "not modified 304":
        return Response(status_code=304)
    if answer == "multiple choices 300 with no target":
        return Response("<html>pick one</html>", 300, media_type="text/html")
    data = f'{{"jsonrpc":"2.0","id":"{body["id"]}","result":{BAD_EVENT}}}' if answer == "an event in an unknown state" else "hello"

    async def events() -> Any:
        yield f"data: {data}\n\n"

    return StreamingResponse(events(), media_type="text/event-stream")


@pytest.fixture(scope="module")
def peer_url(serve_on_loopback):
    with serve_on_loopback(Starlette(routes=[Route("/", endpoint, methods=["POST"])])) as base_url:
        yield base_url + "/"


async def stream_text(card: AgentCard, text: str) -> str:
    records = [record async for record in A2AConnector.astream_to_agent(card, text)]
    assert [record["status"] for record in records] == ["error"], records
    return str(records[0]["message"])


async def awaited_text(card: AgentCard, text: str) -> str:
    record = await awaited(card, text)
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    return str(record["content"])


async def blocking_text(card: AgentCard, text: str) -> str:
    record = await blocking(card, text)
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    return str(record["content"])


async def graph_tool_text(card: AgentCard, text: str) -> str:
    (tool,) = A2AToolManager().register_resources([card])
    answer = str(await tool.ainvoke({"query": text}))
    assert answer.startswith(f"A2A communication with '{card.name}' failed: "), answer
    return answer


async def adk_tool_text(card: AgentCard, text: str) -> str:
    record = await A2ATool(agent_card=card).ainvoke({"query": text})
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    return str(record["content"])


READERS: dict[str, Callable[[AgentCard, str], Awaitable[str]]] = {
    "astream_to_agent": stream_text,
    "asend_to_agent": awaited_text,
    "send_to_agent": blocking_text,
    "graph agent's A2A tool": graph_tool_text,
    "ADK agent's A2A tool": adk_tool_text,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
@pytest.mark.parametrize("answer", ANSWERS)
async def test_an_answer_that_is_no_a2a_answer_reads_as_one_clear_failure(peer_url, answer, streaming, reader):
    card = text_agent_card(peer_url, "remote", streaming=streaming)
    started = time.monotonic()
    text = await READERS[reader](card, answer)
    if answer in LINGERING:  # the call does not wait for the body (a minute and more of it)
        assert time.monotonic() - started < 3, text
        assert "time-out" not in text and "bytes" not in text and "ping" not in text, text
    expected = ANSWERS[answer][0 if streaming else 1]
    for part in expected:
        assert part in text, text
    if "JSON-RPC error" not in answer:
        assert f"'remote' at {peer_url}" in text, text
        assert "JSON-RPC error" not in text and "validation error" not in text, text
    assert text.count("error occurred") <= 1 and text.count("failed:") <= 1, text
    # A line, not whatever the remote sent: the text goes to logs and to models.
    assert len(text) < 1000, text[:1000]
    assert "s3cr3t-planted" not in text and "no content type" not in text, text


# A card's address holding a secret no list of names catches: a session in the path's parameters, a sign-in
# code, a fragment's token, a user part. Each call fails (a 404 for the path, a 503, no server at all) naming
# the remote by its address's scheme, host and path, as a redirect's target is named.
SECRET_ADDRESSES = {
    "path parameter": "{url};jsessionid=s3cr3t-planted",
    "sign-in code": "{url}?code=s3cr3t-planted",
    "fragment": "{url}#access_token=s3cr3t-planted",
    "user part": "http://s3cr3t-planted:pw@{host}/",
    "no server at the address": "http://127.0.0.1:{dead}/a2a;jsessionid=s3cr3t-planted?code=s3cr3t-planted",
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("address", SECRET_ADDRESSES)
async def test_a_failure_names_the_remote_without_the_secrets_of_its_cards_address(peer_url, free_port, address, reader):
    dead = free_port()
    url = SECRET_ADDRESSES[address].format(url=peer_url, host=peer_url.split("/")[2], dead=dead)
    text = await READERS[reader](text_agent_card(url, "remote"), "HTML 503")

    named = f"http://127.0.0.1:{dead}/a2a" if "dead" in SECRET_ADDRESSES[address] else peer_url
    assert f"'remote' at {named} (the rest of its address not shown)" in text, text
    assert "s3cr3t-planted" not in text, text


class FailureStatusInFront:
    """An ASGI layer in front of the SDK's server that answers with `status` while passing the server's own
    body on: a sign-in gateway or proxy that failed the request yet relayed the stream."""

    def __init__(self, app: Any, status: int) -> None:
        self.app, self.status = app, status

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        async def relay(message: Any) -> None:
            if message["type"] == "http.response.start":
                message = {**message, "status": self.status}
            await send(message)

        await self.app(scope, receive, relay)


@pytest.mark.parametrize("status", [401, 503])
@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
async def test_a_failure_status_over_the_sdk_servers_own_answer_fails_naming_it(serve_on_loopback, streaming, status):
    def build_app(url: str) -> FailureStatusInFront:
        return FailureStatusInFront(build_scripted_app(url, streaming), status)

    with serve_on_loopback(build_app=build_app, lifespan="off") as base_url:
        card = text_agent_card(base_url + "/", "remote", streaming=streaming)
        record = await awaited(card, "whole-task")  # the SDK's answer: a completed task
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    assert f"refused the request: HTTP {status} " in str(record["content"]), record
    assert "whole answer" in str(record["content"]), record  # what the body says, kept as detail


@pytest.fixture(scope="module")
def host_runs(peer_url):
    """Every host's process meeting the lingering refusals, run side by side: host -> (exit status, stdout, stderr)."""
    return run_hosts("tests.connector.refusal_host", peer_url)


@pytest.mark.parametrize("host", HOSTS)
def test_a_lingering_refusal_ends_the_call_at_once_however_the_host_runs_its_loops(host_runs, host):
    reports = host_reports(host_runs, host)
    expected = [(refusal, caller) for refusal in refusal_host.REFUSALS for caller in refusal_host.CALLERS]
    assert [(report["refusal"], report["caller"]) for report in reports] == expected
    for report in reports:
        assert report["seconds"] < 20, report  # the refusals' bodies last a minute (a loaded machine took 3.6 s)
        assert report.get("pending_tasks", 0) == 0, report
        if report["caller"] == "cancelled":  # a cancel during the detail's short wait still ends the caller
            assert report["read"] == "cancelled", report
        else:
            assert f"refused the request: HTTP {refusal_host.REFUSALS[report['refusal']]} " in report["read"], report


@pytest.mark.parametrize("answer", ["HTML 503 that goes silent", "JSON 503 that goes silent"])
@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
async def test_a_refusal_whose_body_goes_silent_past_the_read_time_out_names_its_status(peer_url, streaming, answer):
    card = text_agent_card(peer_url, "remote", streaming=streaming)
    record = await A2AConnector.asend_to_agent(card, answer, http_kwargs={"timeout": 0.2})
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    assert "refused the request: HTTP 503 Service Unavailable" in record["content"], record
    assert "time-out" not in record["content"] and "sent nothing" not in record["content"], record


@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
async def test_a_json_refusal_that_goes_silent_names_its_status_once_its_longer_wait_ends(peer_url, streaming, monkeypatch):
    # The wait made short for the test; the call's read time-out (the default) is far longer than it.
    monkeypatch.setattr(sending, "FAILURE_JSON_SECONDS", 1.0)
    card = text_agent_card(peer_url, "remote", streaming=streaming)
    started = time.monotonic()
    record = await A2AConnector.asend_to_agent(card, "JSON 503 that goes silent")
    assert 0.9 < time.monotonic() - started < 3, record
    assert (record["status"], record["task_state"]) == ("error", "failed"), record
    assert "refused the request: HTTP 503 Service Unavailable" in record["content"], record
    assert "time-out" not in record["content"] and "sent nothing" not in record["content"], record
