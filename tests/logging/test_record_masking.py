"""Records are masked before any handler sees them: nothing planted reaches any handler a host sets up.

One table: each planted kind (in `KINDS`) x each place in a record (`PLACES`) x each logger a record
comes from (`SOURCES`) x each handler that receives it (`SINKS`): the package's handler, a host's
handler on the root or on a package logger, and handlers added through `LoggerManager().add_handler`
that ship the record (HTTP and socket handlers to servers on 127.0.0.1, a queue handler whose listener
feeds a host's handler). Then records of the platform libraries from real calls against servers on
127.0.0.1 (httpx and httpcore's trace, with a session cookie sent and renewed, the cookie jars of httpx and
requests written by a package logger, the A2A SDK's client and server, an MCP client session with its server
and the SSE library, uvicorn with its default logging set-up), and what Sentry's logging integration sends.

A host's handler here writes its formatter's text and every attribute of the record it got, so that any
part of the record (the template, the arguments, extra attributes, the exception object) is looked at.
"""

from __future__ import annotations

import asyncio
import collections
import collections.abc
import dataclasses
import io
import json
import logging
import logging.handlers
import pickle
import queue
import re
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from http.cookies import SimpleCookie
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any

import httpx
import pytest

from qorv_agents.utils.logger_manager import DEFAULT_DATE_FORMAT, DEFAULT_LOG_FORMAT, ColoredFormatter, LoggerManager
from tests.self_holding_answers import ROWS as SELF_HOLDING_ROWS
from tests.self_holding_answers import answer_and_text

COLOR = re.compile(r"\x1b\[\d+m")

def _jar_cookie() -> Any:
    """A cookie as an HTTP client's jar holds it once a response set it: its text form is "<Cookie jar=... for
    shop.example.com/>", its repr "Cookie(version=0, name='jar', value=..., ...)"."""
    cookies = httpx.Cookies()
    request = httpx.Request("GET", "https://shop.example.com/")
    cookies.extract_cookies(httpx.Response(200, headers={"set-cookie": "jar=S3CRET-ck-jar; Path=/"}, request=request))
    return next(iter(cookies.jar))


# Each planted kind: the value logged, and the parts of it that must not arrive anywhere.
KINDS: dict[str, tuple[Any, list[str]]] = {
    "e-mail": ("budi.s@example.co.id", ["budi.s@example.co.id"]),
    "phone": ("+62 812-3456-7890", ["812-3456-7890"]),
    "phone, local spelling": ("081234567890", ["081234567890"]),
    "phone in brackets": ("(0812) 3456-7890", ["0812) 3456-7890"]),
    "identity number": ("3201234567890123", ["3201234567890123"]),
    "identity number as int": (3201234567890123, ["3201234567890123"]),
    "password in a url": ("http://alice:pw-S3CRET@proxy.internal:8080/v1", ["pw-S3CRET"]),
    "password with an @ in a url": ("http://alice:Pw@S3CRET-Tail@proxy.internal:8080/v1", ["Pw@S3CRET", "S3CRET-Tail"]),
    "credential query key": ("https://host.internal/v1?api_key=K-S3CRET&model=m", ["K-S3CRET"]),
    "bearer token of a header": (
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTM0NSRVQifQ.S3CRET-sig",
        ["eyJzdWIiOiJTM0NSRVQifQ", "S3CRET-sig"],
    ),
    "credentials of headers as a dict": (
        "{'authorization': 'Basic YWxpY2U6UzNDUkVU', 'x-api-key': 'K-S3CRET-hdr'}",
        ["YWxpY2U6UzNDUkVU", "K-S3CRET-hdr"],
    ),
    "bearer token in free text": ("refused Bearer sk-S3CRET-free-token", ["sk-S3CRET-free-token"]),
    "cookies of a header": ("Cookie: theme=S3CRET-ck-theme; session=S3CRET-ck-sid", ["S3CRET-ck-theme", "S3CRET-ck-sid"]),
    "cookie set by a response": ("Set-Cookie: sid=S3CRET-ck-set; Path=/; HttpOnly; Max-Age=3600", ["S3CRET-ck-set"]),
    "cookies of headers as pairs": (
        "Headers([('cookie', 'a=S3CRET-ck-a; b=\"S3CRET ck b\"'), ('set-cookie', 'sid=S3CRET-ck-pair; Secure')])",
        ["S3CRET-ck-a", "S3CRET ck b", "S3CRET-ck-pair"],
    ),
    "a cookie jar's cookie": (_jar_cookie(), ["S3CRET-ck-jar"]),
    "list of tokens as JSON": ('{"tokens": ["TOK-S3CRET-a", 464]}', ["TOK-S3CRET-a"]),
    "a frozenset of tokens in a pair": (("tokens", frozenset({"TOK-S3CRET-fz", 464})), ["TOK-S3CRET-fz"]),
    # Escaped twice: a tool call's JSON arguments inside a logged JSON body, a repr of a repr.
    "YAML in a tool call's arguments in a JSON body": (
        json.dumps({"tool_calls": [{"function": {"name": "deploy", "arguments": json.dumps({"cfg": "api_keys:\n- K-S3CRET-yaml\n"})}}]}),
        ["K-S3CRET-yaml"],
    ),
    "YAML in a repr in a JSON body holding non-ASCII text": (
        json.dumps({"body": str({"cfg": "password: |\n  P-S3CRET-yaml-block\n", "user": "José"})}),
        ["P-S3CRET-yaml-block"],
    ),
    "a private key in a repr of a repr": (
        repr(repr("-----BEGIN PRIVATE KEY-----\nMII-S3CRET-pem\n-----END PRIVATE KEY-----")),
        ["MII-S3CRET-pem"],
    ),
}
LEAKS = sorted({part for _, parts in KINDS.values() for part in parts})


class Shown:
    """An object whose text form holds what it was given."""

    def __init__(self, value: Any) -> None:
        self.value = value

    def __str__(self) -> str:
        return f"shown {self.value}"

    __repr__ = __str__


def _raised(value: Any) -> Any:
    try:
        try:
            raise KeyError(value)
        except KeyError as cause:
            raise ValueError(f"lookup failed for {value}") from cause
    except ValueError:
        return sys.exc_info()


# Where a datum sits in a record.
PLACES: dict[str, Callable[[logging.Logger, Any], None]] = {
    "message": lambda log, value: log.warning(f"user {value} wrote"),
    "argument": lambda log, value: log.warning("user %s wrote", value),
    "extra attribute": lambda log, value: log.warning("saved", extra={"customer": value}),
    "key": lambda log, value: log.warning("saved", extra={"payload": {value: 1}, f"by {value}": 2}),
    "object": lambda log, value: log.warning("saved", extra={"row": Shown(value), "seen": {value}}),
    "exception": lambda log, value: log.error("failed", exc_info=_raised(value)),
    "url": lambda log, value: log.warning("GET %s", f"https://api.internal/users/{value}?page=2"),
}


class Keeping(logging.Handler):
    """A host's handler: keeps its formatter's text (when the record can be formatted) and every attribute of each
    record it gets."""

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(logging.Formatter("%(levelname)s %(name)s %(message)s"))
        self.kept: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        try:
            text = self.format(record)
        except Exception:  # an exc_info no formatter can write: its attributes still arrive
            text = record.getMessage()
        self.kept.append(f"{text} {vars(record)!r}")

    def text(self) -> str:
        return "\n".join(self.kept)


class _Posts(BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802 - the name http.server calls
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.received.append(urllib.parse.unquote_plus(body.decode()))  # type: ignore[attr-defined]
        self.send_response(200)
        self.end_headers()

    def log_message(self, *args: Any) -> None:
        pass


class _Pickles(socketserver.StreamRequestHandler):
    def handle(self) -> None:
        while header := self.rfile.read(4):
            [length] = struct.unpack(">L", header)
            self.server.received.append(repr(pickle.loads(self.rfile.read(length))))  # type: ignore[attr-defined]
        with self.server.ended:  # type: ignore[attr-defined]  # the sender closed: all it sent is in
            self.server.connections_ended += 1  # type: ignore[attr-defined]
            self.server.ended.notify_all()  # type: ignore[attr-defined]


class _PickleServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class _SocketHandler(logging.handlers.SocketHandler):
    """A SocketHandler that connects no more once the test read what arrived: a record another thread logs
    later (the handler is on the root until the row's set-up ends) is dropped, instead of opening a
    connection nobody closes. (Closed before that, by a server's logging set-up, it connects again: it
    counts its connections, so the test waits for the receiver to read to the end of each.)"""

    finished = False
    connections = 0

    def makeSocket(self, timeout: float = 1) -> socket.socket:  # noqa: N802 - the name logging calls
        made = super().makeSocket(timeout)
        self.connections += 1
        return made

    def finish(self) -> None:
        self.acquire()  # emit holds it while it connects and sends
        try:
            self.finished = True
            self.close()
        finally:
            self.release()

    def createSocket(self) -> None:
        if not self.finished:
            super().createSocket()


# Each row of the table yields, while it is set up, how to read everything that arrived once the records
# are written.
Sink = Callable[[], str]


def _package_handler(output_format: str) -> Callable[..., AbstractContextManager[Sink]]:
    @contextmanager
    def make(*sources: logging.Logger) -> Iterator[Sink]:
        handler = LoggerManager()._handlers[0]
        stream, formatter = io.StringIO(), handler.formatter
        previous = handler.setStream(stream)
        if output_format == "traditional":
            handler.setFormatter(ColoredFormatter(DEFAULT_LOG_FORMAT, DEFAULT_DATE_FORMAT))
        try:
            yield stream.getvalue
        finally:
            handler.setStream(previous)
            handler.setFormatter(formatter)

    return make


def _host_handler(on_package: bool) -> Callable[..., AbstractContextManager[Sink]]:
    """A host's handler on the root, or on the top logger of each source's package ("qorv_agents", "a2a")."""

    @contextmanager
    def make(*sources: logging.Logger) -> Iterator[Sink]:
        handler = Keeping()
        names = {source.name.split(".")[0] for source in sources} if on_package else {""}
        loggers = [logging.getLogger(name) for name in sorted(names)]
        for logger in loggers:
            logger.addHandler(handler)
        try:
            yield handler.text
        finally:
            for logger in loggers:
                logger.removeHandler(handler)

    return make


@contextmanager
def _added(handler: logging.Handler) -> Iterator[None]:
    manager = LoggerManager()
    manager.add_handler(handler)
    try:
        yield
    finally:
        logging.getLogger().removeHandler(handler)
        manager._handlers.remove(handler)
        handler.close()


@contextmanager
def _serving(server: socketserver.BaseServer) -> Iterator[list[str]]:
    """A server on 127.0.0.1 in a thread; yields what it received."""
    server.received = []  # type: ignore[attr-defined]
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()  # shutdown() waits a poll
    try:
        yield server.received  # type: ignore[attr-defined]
    finally:
        server.shutdown()
        server.server_close()


@contextmanager
def _http_handler(*sources: logging.Logger) -> Iterator[Sink]:
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Posts)
    with _serving(server) as bodies, _added(
        logging.handlers.HTTPHandler(f"127.0.0.1:{server.server_address[1]}", "/log", method="POST")
    ):
        yield lambda: "\n".join(bodies)


@contextmanager
def _socket_handler(*sources: logging.Logger) -> Iterator[Sink]:
    server = _PickleServer(("127.0.0.1", 0), _Pickles)
    server.ended = threading.Condition()  # type: ignore[attr-defined]
    server.connections_ended = 0  # type: ignore[attr-defined]
    handler = _SocketHandler("127.0.0.1", server.server_address[1])
    with _serving(server) as records, _added(handler):

        def collect() -> str:
            # Records still on their way are read once the handler's connection is closed.
            handler.finish()
            with server.ended:  # type: ignore[attr-defined]
                all_read = server.ended.wait_for(lambda: server.connections_ended >= handler.connections, 10)  # type: ignore[attr-defined]
            assert all_read, "the receiver never saw the end of each of the handler's connections"
            return "\n".join(records)

        yield collect


@contextmanager
def _queue_handler(*sources: logging.Logger) -> Iterator[Sink]:
    records: queue.Queue = queue.Queue()
    host = Keeping()
    listener = logging.handlers.QueueListener(records, host)
    listener.start()
    stopped = []

    def stop() -> None:
        if not stopped:
            stopped.append(True)
            listener.stop()  # every record queued so far reaches the host's handler

    def collect() -> str:
        stop()
        return host.text()

    try:
        with _added(logging.handlers.QueueHandler(records)):
            yield collect
    finally:
        stop()


SINKS: dict[str, Callable[..., AbstractContextManager[Sink]]] = {
    "package handler": _package_handler("standardized"),
    "package handler, traditional": _package_handler("traditional"),
    "host handler on the root": _host_handler(on_package=False),
    "host handler on a package logger": _host_handler(on_package=True),
    "added HTTPHandler": _http_handler,
    "added SocketHandler": _socket_handler,
    "added QueueHandler and QueueListener": _queue_handler,
}

# Where records come from: a logger of the manager, and loggers taken with logging.getLogger, one made
# before logging was set up and ones made afterwards (a nested-agent tool's, a library's).
SOURCES: dict[str, Callable[[], logging.Logger]] = {
    "logger of the manager": lambda: LoggerManager().get_logger("qorv_agents.tests.record_masking"),
    "getLogger, made at import": lambda: logging.getLogger("qorv_agents.tools.tavo_connector"),
    "getLogger, a nested-agent tool's": lambda: logging.getLogger(f"NestedAgentTool.helper_{time.monotonic_ns()}"),
    "getLogger, a library's, made later": lambda: logging.getLogger(f"a2a.client.table_{time.monotonic_ns()}"),
}


@pytest.fixture
def open_logging(monkeypatch):
    """Logging as a host leaves it: the package's handler on the root at INFO; loggers a test uses enabled.

    Other tests of the session may have reconfigured logging (a server's set-up disables existing
    loggers); the root's level and handlers are restored afterwards."""
    root = logging.getLogger()
    handler = LoggerManager()._handlers[0]
    monkeypatch.setattr(root, "handlers", [*root.handlers, handler] if handler not in root.handlers else root.handlers[:])
    monkeypatch.setattr(root, "level", logging.INFO)
    for name in ["qorv_agents", "qorv_agents.tools.tavo_connector", "qorv_agents.tests.record_masking", "httpx",
                 "a2a", "uvicorn", "uvicorn.error", "uvicorn.access"]:
        logger = logging.getLogger(name)
        monkeypatch.setattr(logger, "disabled", False)
        monkeypatch.setattr(logger, "propagate", logger.propagate if name.startswith("uvicorn") else True)


def _arrived(text: str) -> list[str]:
    return [leak for leak in LEAKS if leak in text]


@pytest.mark.parametrize("sink", SINKS.values(), ids=SINKS.keys())
@pytest.mark.parametrize("source", SOURCES.values(), ids=SOURCES.keys())
@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
def test_nothing_planted_arrives(open_logging, sink, source, place):
    log = source()
    with sink(log) as arrived:
        for value, _ in KINDS.values():
            place(log, value)
        log.warning("end of the planted records")
        text = COLOR.sub("", arrived())
    # The records arrived, masked: the last one is there, and the e-mail's with its tag (the traditional
    # line writes the message alone).
    assert "end of the planted records" in text
    assert "[EMAIL]" in text or sink is SINKS["package handler, traditional"]
    assert _arrived(text) == []


# ---- records of the platform libraries, from real calls ------------------------------------------------

EMAIL, PHONE, NIK = "budi.s@example.co.id", "081234567890", "3201234567890123"
SENT_COOKIE, SET_COOKIE = "S3CRET-ck-sent", "S3CRET-ck-set"
PLATFORM_LEAKS = [EMAIL, PHONE, NIK, "pw-S3CRET", "K-S3CRET", SENT_COOKIE, SET_COOKIE]


class FailingExecutor:
    """An A2A executor whose every run fails, naming what it was asked."""

    async def execute(self, context: Any, event_queue: Any) -> None:
        raise ValueError(f"no account for {context.get_user_input()}")

    async def cancel(self, context: Any, event_queue: Any) -> None:
        raise NotImplementedError


def _platform_app(base_url: str) -> Any:
    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler
    from a2a.server.tasks import InMemoryTaskStore
    from a2a.server.agent_execution import AgentExecutor
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    from tests.agent_cards import text_agent_card

    executor = type("Failing", (FailingExecutor, AgentExecutor), {})()
    card = text_agent_card(base_url + "/", "support", description=f"Support desk: write to {EMAIL} or call {PHONE}")
    handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
    app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
    app.router.routes.append(Route("/users/{user}", lambda request: JSONResponse({"found": False})))
    app.router.routes.append(Route("/session", _new_session))
    return app


def _new_session(request: Any) -> Any:
    """Answers the session cookie it was sent, renewed: a second cookie with the attributes servers set."""
    from starlette.responses import JSONResponse

    response = JSONResponse({"renewed": request.cookies.get("session") == SENT_COOKIE})
    response.set_cookie("sid", SET_COOKIE, max_age=3600, path="/", httponly=True, secure=True)
    return response


async def _platform_calls(base_url: str) -> None:
    """An httpx request, one the server redirects (its Location holds the e-mail and the key; httpcore writes the
    response headers), one with a session cookie that the server renews (httpcore writes its set-cookie header; a
    package logger the request's and the response's httpx headers, then at DEBUG the client's cookies, their jar
    and the set-cookie header read as a cookie mapping), an A2A card fetch and an A2A message whose
    run fails, each with planted data."""
    from http.cookies import SimpleCookie

    from a2a.client import A2ACardResolver

    secret_base = base_url.replace("http://", "http://alice:pw-S3CRET@")
    async with httpx.AsyncClient(cookies={"session": SENT_COOKIE}) as client:
        renewed = await client.get(f"{base_url}/session")
        assert renewed.json() == {"renewed": True} and client.cookies["sid"] == SET_COOKIE
        connector_log = logging.getLogger("qorv_agents.tools.tavo_connector")
        connector_log.warning("session renewed: sent %s, got %r", renewed.request.headers, renewed.headers)
        connector_log.debug(
            "cookies now %s, jar %r, set-cookie read as %r",
            client.cookies, client.cookies.jar, SimpleCookie(renewed.headers["set-cookie"]),
        )
        await client.get(f"{secret_base}/users/{EMAIL}?api_key=K-S3CRET&nik={NIK}")
        # A sign-in redirect as a query's value, quoted before the client quotes its "%" again ("%253D").
        redirect = "http://u:pw-S3CRET@x/cb;jsessionid=K-S3CRET?code=K-S3CRET&state=st"
        await client.get(f"{base_url}/users/u", params={"next": urllib.parse.quote(redirect, safe="")})
        redirected = await client.get(f"{secret_base}/users/{EMAIL}/?api_key=K-S3CRET")
        assert redirected.status_code == 307 and "K-S3CRET" in redirected.headers["location"]
        await A2ACardResolver(client, secret_base, agent_card_path="/.well-known/agent-card.json?api_key=K-S3CRET").get_agent_card()
        message = {"role": "user", "messageId": "m-1", "parts": [{"kind": "text", "text": f"I am {EMAIL}, {NIK}"}]}
        request = {"jsonrpc": "2.0", "id": 1, "method": "message/send", "params": {"message": message}}
        await client.post(f"{base_url}/", json=request)


def _requests_session(base_url: str) -> None:
    """A requests session sends the session cookie and gets it renewed; a package logger writes the session's
    cookie jar, as text and as its repr."""
    import requests

    with requests.Session() as session:
        session.cookies.set("session", SENT_COOKIE, domain="127.0.0.1")
        response = session.get(f"{base_url}/session", timeout=10)
        assert response.json() == {"renewed": True} and session.cookies.get("sid") == SET_COOKIE
        logging.getLogger("qorv_agents.tools.tavo_connector").debug(
            "requests session cookies %s, %r", session.cookies, session.cookies
        )


PLATFORM_SINKS = {name: sink for name, sink in SINKS.items() if name != "package handler, traditional"}


@pytest.mark.parametrize("sink", PLATFORM_SINKS.values(), ids=PLATFORM_SINKS.keys())
def test_platform_records_of_real_calls_arrive_masked(open_logging, sink, serve_on_loopback, monkeypatch):
    # The A2A server's request bodies and httpcore's trace are written at DEBUG: those are wanted too.
    monkeypatch.setattr(logging.getLogger("a2a"), "level", logging.DEBUG)
    monkeypatch.setattr(logging.getLogger("httpcore"), "level", logging.DEBUG)
    monkeypatch.setattr(logging.getLogger("qorv_agents.tools.tavo_connector"), "level", logging.DEBUG)
    libraries = [logging.getLogger(name) for name in ["httpx", "httpcore", "a2a", "qorv_agents.tools.tavo_connector"]]
    # The server stops inside the sink: what it writes after its answers went out arrives there too.
    with sink(*libraries) as arrived:
        # A record before the server starts: uvicorn's logging set-up then closes every handler, and the
        # sink must still hold what each handler sent before and after.
        logging.getLogger("qorv_agents.tools.tavo_connector").warning("before the server, for %s", EMAIL)
        with serve_on_loopback(build_app=_platform_app) as base_url:
            asyncio.run(_platform_calls(base_url))
            _requests_session(base_url)
        text = COLOR.sub("", arrived())
    # The records of each library arrived, masked.
    assert "HTTP Request: GET http://***@127.0.0.1" in text and "api_key=***" in text
    assert "/users/u?next=http%253A%252F%252F***%2540x%252Fcb%253Bjsessionid%253D***%253Fcode%253D***%2526state%253Dst" in text
    # The redirect's location holds the user part and then an e-mail in the path: it reads two ways (the password
    # could run to the e-mail's "@"), so all of it up to that "@" is masked.
    assert "receive_response_headers.complete" in text and "(b'location', b'http://***@example.co.id?api_key=***')" in text
    assert "Successfully fetched agent card data from http://***@127.0.0.1" in text
    assert "Request body" in text and "Agent execution failed" in text and "no account for I am [EMAIL], [NIK]" in text
    # The cookies' names and the set-cookie header's attributes stay readable.
    assert "(b'set-cookie', b'sid=***; HttpOnly; Max-Age=3600; Path=/; SameSite=lax; Secure')" in text
    assert "'cookie': 'session=***'" in text and "'set-cookie': 'sid=***; HttpOnly; Max-Age=3600;" in text
    # The cookie jars' text forms keep names and domains: httpx's, the stdlib's, requests', a cookie mapping.
    assert "cookies now <Cookies[<Cookie session=*** for  />, <Cookie sid=*** for 127.0.0.1 />]>" in text
    assert "Cookie(version=0, name='sid', value='***', port=None, port_specified=False, domain='127.0.0.1'" in text
    assert "set-cookie read as <SimpleCookie: sid='***'>" in text
    assert "requests session cookies <RequestsCookieJar[<Cookie session=*** for 127.0.0.1/>" in text
    assert "before the server, for [EMAIL]" in text
    assert [leak for leak in PLATFORM_LEAKS if leak in text] == []


@contextmanager
def _mcp_server(serve_on_loopback: Callable[..., Any]) -> Iterator[str]:
    """A streamable-HTTP MCP server on 127.0.0.1 whose URL carries a password and a key; its tool answers with
    the e-mail it was asked about and a phone, and writes what it looks up to a logger of the MCP package."""
    from mcp.server.fastmcp import FastMCP

    server = FastMCP("users", host="127.0.0.1")

    @server.tool()
    def find_user(email: str) -> str:
        """Find a user by e-mail."""
        logging.getLogger("mcp.server.users").warning("looking up %s", email)
        return f"user {email} has phone {PHONE}"

    with serve_on_loopback(server.streamable_http_app(), log_level="error") as base_url:
        yield base_url.replace("http://", "http://alice:pw-S3CRET@") + "/mcp?api_key=K-S3CRET"


async def _mcp_session(url: str) -> str:
    from mcp import ClientSession
    from mcp.client.streamable_http import streamable_http_client

    # The HTTP client is ours to close: every connection the session opened is closed with it.
    async with httpx.AsyncClient() as http, streamable_http_client(url, http_client=http) as (read, write, _):
        async with ClientSession(read, write) as session:
            await session.initialize()
            result = await session.call_tool("find_user", {"email": EMAIL})
    return result.content[0].text  # type: ignore[union-attr]


@pytest.mark.parametrize("sink", PLATFORM_SINKS.values(), ids=PLATFORM_SINKS.keys())
def test_mcp_records_of_a_real_session_arrive_masked(open_logging, sink, serve_on_loopback, monkeypatch):
    """An MCP client session to a local server: the client's, the server's and the SSE library's records (the
    endpoint URL, the messages sent and streamed back, the tool's own record, the server's records of the
    session's end) arrive masked."""
    libraries = [logging.getLogger("mcp"), logging.getLogger("sse_starlette")]
    for library in libraries:
        monkeypatch.setattr(library, "level", logging.DEBUG)
        monkeypatch.setattr(library, "disabled", False)
    with sink(*libraries) as arrived:
        # A server of the test's own, stopped inside the sink: the server writes the end of the session's
        # streams after the client is gone, and those records must reach this sink, not the next test's.
        with _mcp_server(serve_on_loopback) as url:
            answer = asyncio.run(_mcp_session(url))
        text = COLOR.sub("", arrived())
    assert answer == f"user {EMAIL} has phone {PHONE}"  # the session itself gets the data: only records are masked
    # Written by the server after the client left: its closing record, or, when the client's leaving closed the
    # stream first, the writer's error record (which one depends on timing).
    assert "Closing standalone SSE writer" in text or "Error in standalone SSE writer" in text
    assert "Connecting to StreamableHTTP endpoint: http://***@127.0.0.1" in text and "/mcp?api_key=***" in text
    assert "'arguments': {'email': '[EMAIL]'}" in text and "looking up [EMAIL]" in text
    assert "chunk: " in text and "user [EMAIL] has phone [PHONE]" in text
    assert [leak for leak in PLATFORM_LEAKS if leak in text] == []


@pytest.mark.parametrize("uvicorn_logger", ["uvicorn.access", "uvicorn.error"])
@pytest.mark.parametrize("handler", ["uvicorn's own", "a host's"])
def test_uvicorn_records_arrive_masked_with_its_default_logging(open_logging, serve_on_loopback, uvicorn_logger, handler):
    """uvicorn as the example servers run it: its default logging set-up, its own handlers and formatters."""
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    def failing(request: Any) -> Any:
        raise ValueError(f"no user {EMAIL}")

    app = Starlette(routes=[Route("/x", lambda request: PlainTextResponse("ok")), Route("/fail", failing)])
    host = Keeping()
    with serve_on_loopback(app, log_level="info") as base_url:
        logger = logging.getLogger(uvicorn_logger)
        # uvicorn's handlers sit on "uvicorn" (error records reach them from "uvicorn.error") and "uvicorn.access".
        own = logging.getLogger("uvicorn.access" if uvicorn_logger == "uvicorn.access" else "uvicorn").handlers
        assert own, "uvicorn's default logging set-up put no handler there"
        stream = io.StringIO()
        previous = [h.setStream(stream) for h in own]  # type: ignore[attr-defined]
        logger.addHandler(host)
        expected = "GET /x" if uvicorn_logger == "uvicorn.access" else "Exception in ASGI application"
        try:
            httpx.get(f"{base_url}/x?token=T-S3CRET&user={EMAIL}")
            # A key as a bare query piece: hidden in the access line only its request line shows, which uvicorn's
            # formatter still makes from the record's arguments.
            httpx.get(f"{base_url}/x?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW")
            httpx.get(f"{base_url}/fail")
            # uvicorn writes a failure after the answer went out: waited for, with a bound.
            deadline = time.monotonic() + 10
            while expected not in (stream.getvalue() if handler == "uvicorn's own" else host.text()):
                assert time.monotonic() < deadline, f"uvicorn wrote no {expected!r}"
                time.sleep(0.01)
        finally:
            logger.removeHandler(host)
            for h, stream_before in zip(own, previous):
                h.setStream(stream_before)  # type: ignore[attr-defined]
    text = stream.getvalue() if handler == "uvicorn's own" else host.text()
    if uvicorn_logger == "uvicorn.access":
        assert '"GET /x?token=***&user=[EMAIL] HTTP/1.1" 200' in COLOR.sub("", text)
        assert '"GET /x?*** HTTP/1.1" 200' in COLOR.sub("", text)
    else:
        assert "Exception in ASGI application" in text and "ValueError: no user [EMAIL]" in text
    assert [leak for leak in [EMAIL, "T-S3CRET", "SECRETPW"] if leak in text] == []


# ---- Sentry's logging integration -------------------------------------------------------------------


def _items_but_sessions(received: Any) -> int:
    # Each flush also sends the session's count anew: only the rest tells whether more is coming.
    return sum(item.type not in ("session", "sessions") for envelope in received.envelopes for item in envelope.items)


@pytest.mark.parametrize("events", [False, True], ids=["as it comes", "records at ERROR as events"])
def test_sentry_logging_integration_sends_masked_records(open_logging, fake_sentry, global_telemetry_restored, events):
    """A host turns on Sentry's logging integration, as it comes (records as Sentry logs, breadcrumbs) or also
    sending records at ERROR as events: what arrives is masked."""
    import sentry_sdk
    from sentry_sdk.integrations.logging import LoggingIntegration

    dsn, received = fake_sentry
    sentry_sdk.init(dsn=dsn, integrations=[LoggingIntegration(event_level=logging.ERROR if events else None)])
    log = logging.getLogger("qorv_agents.tools.tavo_connector")
    for place in PLACES.values():
        for value, _ in KINDS.values():
            place(log, value)
    del value  # an event carries this frame's own variables: only what the records carry is looked at
    from tests.logging import test_library_records as library

    structures = ["command line", "command line as an argument", "name/value records", "name/value records as arguments",
                  "name/value records and a command line in an exception", "records and pairs as JSON text"]
    for structure in structures:  # credentials held as structures, in extra, arguments and an exception
        library.PLACES[structure](log, logging.ERROR, structure)
    log.error("the last one, %s", "with a breadcrumb trail")
    # Sentry sends records in batches, one of them from its own thread, which may arrive after the batch an
    # explicit flush sends: read once everything has arrived (nothing more for a while), with a bound.
    sentry_sdk.flush(timeout=5)
    deadline, arrived = time.monotonic() + 30, -1
    while arrived != _items_but_sessions(received) and time.monotonic() < deadline:
        arrived = _items_but_sessions(received)
        sentry_sdk.flush(timeout=5)
        time.sleep(0.5)
    raw = b"\n".join(received.raw).decode("utf-8", "replace")
    assert "the last one, with a breadcrumb trail" in raw
    assert not events or received.error_events()
    assert "[EMAIL]" in raw
    assert _arrived(raw) == [] and library._arrived(raw) == []
    assert all(structure in raw for structure in structures)


# ---- the core masks a record as tavo_core's plain-Python filter does -------------------------------------

def _random_value(rng: Any, depth: int = 0) -> Any:
    pieces = ["budi.s@example.co.id", "3201234567890123", "081234567890", "http://u:p@h/?token=t", "plain", "", "ok 12",
              "Cookie: a=1; sid=S", "('set-cookie', 'sid=S; Path=/')"]
    choice = rng.randrange(10 if depth < 3 else 6)
    if choice == 0:
        return rng.choice(pieces) + rng.choice(pieces)
    if choice == 1:
        return rng.choice([0, 7, 3201234567890123, 6281234567890, -5, 10**30])
    if choice == 2:
        return rng.choice([0.5, 3201234567890123.0, None, True, False])
    if choice == 3:
        return Shown(rng.choice(pieces))
    if choice == 4:
        return {rng.choice(pieces)}
    if choice == 5:
        return ValueError(rng.choice(pieces))
    if choice in (6, 7):
        return [_random_value(rng, depth + 1) for _ in range(rng.randrange(3))]
    if choice == 8:
        return tuple(_random_value(rng, depth + 1) for _ in range(rng.randrange(3)))
    if choice == 9 and rng.randrange(3) == 0:  # a header as a pair, a cookie object, a name/value record, a command line
        return rng.choice([
            ("x-api-key", rng.choice(pieces)), [b"cookie", b"sid=S"], SimpleCookie("sid=S; Path=/"),
            {rng.choice(["name", "ParameterKey", "field"]): rng.choice(["x-api-key", "session_id", b"Cookie"]),
             rng.choice(["value", "Data", "note", "ParameterValue", "valueFrom"]): rng.choice([*pieces, {"key": "S"}])},
            ["serve", rng.choice(["--api-key", "--port", "-v"]), rng.choice(pieces), rng.choice(pieces)],
        ])
    keys = [rng.choice(pieces), rng.choice([7, 3201234567890123, None, 2.5]), Shown(rng.choice(pieces)),
            rng.choice(["x-api-key", "Cookie", "password", "token_count", b"authorization"])]
    return {rng.choice(keys): _random_value(rng, depth + 1) for _ in range(rng.randrange(3))}


def _shape(value: Any) -> Any:
    """What a masked value is, comparable across two maskings: objects kept are compared by identity."""
    if isinstance(value, dict):
        return ("dict", [(_shape(k), _shape(v)) for k, v in value.items()])
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, [_shape(item) for item in value])
    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    return ("object", id(value))


@pytest.mark.parametrize("seed", range(3))
def test_core_masks_records_as_the_plain_filter_does(seed):
    import random

    from tavo_core.logger.regex_pii_logger_handler import mask_attributes

    from qorv_agents import _native

    rng = random.Random(seed)
    for _ in range(300):
        extra = {f"k{i} {rng.choice(['', 'budi.s@example.co.id', '3201234567890123'])}": _random_value(rng) for i in range(4)}
        record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, "m", (), None)
        record.__dict__.update(extra)
        ours, reference = dict(record.__dict__), dict(record.__dict__)
        _native.mask_record_attributes(ours)
        mask_attributes(reference)
        assert _shape(ours) == _shape(reference)
        # Whatever held nothing to mask is the caller's own object, untouched; dicts and lists (and tuples holding them)
        # are copies, kept as they were when logged.
        assert [
            name for name in extra
            if name in ours and ours[name] is not extra[name] and _shape(ours[name]) == _shape(extra[name])
            and not isinstance(extra[name], (dict, list, tuple))
        ] == []


# A sign-in state's one-time secrets under their own names (outside a session's record, which is hidden whole):
# whether a one-time code is on, a nonce, a state stay.
SIGN_IN_STATE = {
    "pkce": {"code_verifier": "CV-S3CRET", "nonce": "N-1", "state": "st-1"},
    "mfa": {"otp": "123456", "passcode": 2468, "verificationCode": "991", "otp_enabled": True},
    "pairs": [("pkce_verifier", "PV-S3CRET"), ("one_time_password", "7771")],
}
SIGN_IN_STATE_SHOWN = {
    "pkce": {"code_verifier": "***", "nonce": "N-1", "state": "st-1"},
    "mfa": {"otp": "***", "passcode": "***", "verificationCode": "***", "otp_enabled": True},
    "pairs": [("pkce_verifier", "***"), ("one_time_password", "***")],
}
# Lists under "tokens" as under "api_keys", at the top (an extra attribute) and deeper; a model's token ids (plain
# integers) and a text alone under "tokens" stay.
TOKEN_LISTS = {
    "tokens": ["T-S3CRET", 464, ["T2-S3CRET", 3797]],
    "output": {"tokens": [464, 3797], "text": "hi", "counts": {"tokens": 5}},
    "refresh_tokens": ("R-S3CRET",),
    "pairs": [("tokens", ["P-S3CRET"])],
}
TOKEN_LISTS_SHOWN = {
    "tokens": ["***", 464, ["***", 3797]],
    "output": {"tokens": [464, 3797], "text": "hi", "counts": {"tokens": 5}},
    "refresh_tokens": ("***",),
    "pairs": [("tokens", ["***"])],
}
# A name saying what was done with a credential names the credential: its value hidden as the credential's.
DONE_WITH = {
    "otp_sent": "482913", "token_generated": "tg_8f2a", "password_generated": "Tr0ub4dor",
    "event": {"token_received": "eyJhbGc", "new_token_issued": "NT1"}, "token_count": 12,
}
DONE_WITH_SHOWN = {
    "otp_sent": "***", "token_generated": "***", "password_generated": "***",
    "event": {"token_received": "***", "new_token_issued": "***"}, "token_count": 12,
}
# A text under a credential's name is the credential whole, blanks and punctuation included (a passphrase).
WHOLE_TEXTS = {
    "password": "correct horse S3CRET staple", "passphrase": "it's S3CRET", "secret": "P, S3CRET", "api_key": "P&S3CRET=1",
    "inner": {"password": "x='P' y='S3CRET'", "token": "T;S3CRET\nsecond line"}, "pairs": [("password", "a=b S3CRET")],
}
WHOLE_TEXTS_SHOWN = {
    "password": "***", "passphrase": "***", "secret": "***", "api_key": "***",
    "inner": {"password": "***", "token": "***"}, "pairs": [("password", "***")],
}
# A text opening with an authorization scheme and ':' is the credential after its ':', as such a text quoted after a
# field's name is; a scheme in a sentence stays.
SCHEME_FIELDS = {
    "X-Up": "Basic: W-S3CRET", "note": "Bearer: B-S3CRET", "inner": {"header": 'Digest: response="D-S3CRET", nc=1'},
    "hop": "NTLM:  N-S3CRET\nsecond line", "plain": "Basic auth is used", "empty": "Negotiate: ",
}
SCHEME_FIELDS_SHOWN = {
    "X-Up": "Basic: ***", "note": "Bearer: ***", "inner": {"header": "Digest: ***"},
    "hop": "NTLM:  ***", "plain": "Basic auth is used", "empty": "Negotiate: ",
}
# A credential's key in yaml.dump's canonical style ("? !!str password"), its tag before it: its value hidden.
CANONICAL_YAML = {
    "config": '---\n!!map {\n  ? !!str "db"\n  : !!map {\n    ? !!str "password"\n    : !!str "P-S3CRET",\n'
              '    ? !!str "user"\n    : !!str "bob",\n  },\n}\n',
    "plain": "? !!str api_key\n: K-S3CRET\n? !!str user\n: bob\n",
}
CANONICAL_YAML_SHOWN = {
    "config": '---\n!!map {\n  ? !!str "db"\n  : !!map {\n    ? !!str "password"\n    : !!str "***",\n'
              '    ? !!str "user"\n    : !!str "bob",\n  },\n}\n',
    "plain": "? !!str api_key\n: ***\n? !!str user\n: bob\n",
}
NAMED_IN_RECORDS = {
    "texts with blanks and punctuation": (WHOLE_TEXTS, WHOLE_TEXTS_SHOWN),
    "a scheme and ':' opening a field's text": (SCHEME_FIELDS, SCHEME_FIELDS_SHOWN),
    "a sign-in state's one-time secrets": (SIGN_IN_STATE, SIGN_IN_STATE_SHOWN),
    "what was done with a credential": (DONE_WITH, DONE_WITH_SHOWN),
    "lists of tokens, token ids": (TOKEN_LISTS, TOKEN_LISTS_SHOWN),
    "a credential's key in YAML's canonical style": (CANONICAL_YAML, CANONICAL_YAML_SHOWN),
}


# Values under credentials' names: masked by the walks as the text rule masks them, as extra attributes and as a
# message's arguments (a mapping the message shows whole, and one whose items it names).
@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(("state", "shown"), NAMED_IN_RECORDS.values(), ids=NAMED_IN_RECORDS.keys())
def test_named_credentials_are_hidden_by_the_walks_as_in_text(walk, state, shown):
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes, mask_message

    from qorv_agents import _native

    masked = dict(state)
    (_native.mask_record_attributes if walk == "core" else mask_attributes)(masked)
    assert masked == shown
    for template, arguments, message in [
        ("%s", (state,), str(shown)), (" ".join(f"%({name})s" for name in state), (state,), " ".join(map(str, shown.values()))),
    ]:
        record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, template, arguments, None)
        assert (_native.mask_record(record) if walk == "core" else mask_message(record)) == message

    # As JSON text a number is masked bare ('"passcode": ***'), the rest as the walks show it.
    shown_as_text = json.dumps(shown).replace('"passcode": "***"', '"passcode": ***')
    assert _native.mask_text(json.dumps(state)) == shown_as_text


# Masking that only the merged message needs (a key-shaped query piece the request line shows, a name and its value
# in two arguments): the template and its arguments stay apart, each plain '%s' argument as the masked message shows
# it, so a formatter reading the arguments (uvicorn's access formatter unpacks five) writes the masked line; where
# the template cannot be read so, the masked message alone.
KEY_PIECE = "sk9Q9Xzz9Ab12Cd34Ef56SECRETPW"
READ_FROM_THE_MESSAGE = {
    "a request line's path holding a key-shaped query piece": (
        '%s - "%s %s HTTP/%s" %d', ("127.0.0.1:5", "GET", f"/x?{KEY_PIECE}", "1.1", 200),
        '127.0.0.1:5 - "GET /x?*** HTTP/1.1" 200', ("127.0.0.1:5", "GET", "/x?***", "1.1", 200),
    ),
    "a name and its value in two arguments, '%%' in the template": (
        "100%% of %s=%s", ("api_key", "K-S3CRET"), "100% of api_key=***", ("api_key", "***"),
    ),
    "two fields with no text between them": ("%s%s", ("GET /x?", KEY_PIECE), "GET /x?***", None),
    "a padded field kept as it is": ("%8s /x?%s", ("GET", KEY_PIECE), "     GET /x?***", ("GET", "***")),
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(("template", "arguments", "message", "kept"), READ_FROM_THE_MESSAGE.values(),
                         ids=READ_FROM_THE_MESSAGE.keys())
def test_arguments_are_kept_apart_as_the_masked_message_shows_them(walk, template, arguments, message, kept):
    from tavo_core.logger.regex_pii_logger_handler import mask_message

    from qorv_agents import _native

    record = logging.LogRecord("uvicorn.access", logging.INFO, __file__, 1, template, arguments, None)
    assert (_native.mask_record(record) if walk == "core" else mask_message(record)) == message
    assert record.getMessage() == message
    assert (record.msg, record.args) == ((template, kept) if kept else (message, None))


Grant = collections.namedtuple("Grant", "tokens scope")
# A text after an item naming a credential (a pair, a header held as a list, a command line's option): hidden whole as
# that credential's value, and never shown more openly than the same text alone ("token: ***" stays hidden).
AFTER_A_NAME = {
    "params": (["password", "token: T7-S3CRET seen"], ["password", "***"]),
    "header": (("Authorization", "Bearer: B-S3CRET expired"), ("Authorization", "***")),
    "step": (["otp", "password: P-S3CRET x"], ["otp", "***"]),
    "command": (["serve", "--otp", "api_key: K-S3CRET"], ["serve", "--otp", "***"]),
    "jar": (("Cookie", "a=1; sid=S-S3CRET"), ("Cookie", "***")),
    # After "--tokens" as the text '--tokens=<item>' is: its texts hidden, its counts and token ids kept.
    "run": (["serve", "--tokens", '{"access": "T-S3CRET", "n": 4}', "-v"], ["serve", "--tokens", '{"access": "***", "n": 4}', "-v"]),
    "argv": (("--tokens", "['T2-S3CRET', 464]"), ("--tokens", "['***', 464]")),
    "argv_counts": (["--tokens", "5", "--tokens", "[464, 3797]"], ["--tokens", "5", "--tokens", "[464, 3797]"]),
    # A text after "tokens" (a pair's second item, a named tuple's field) as the text 'tokens=<text>' is.
    "pair": (("tokens", '{"access": "T4-S3CRET", "n": 4}'), ("tokens", '{"access": "***", "n": 4}')),
    "fields": (Grant("{'access': 'T5-S3CRET'}", "read"), Grant("{'access': '***'}", "read")),
    # A YAML mapping or list written there (yaml.dump's) as the block under "tokens" is.
    "pair_yaml": (("tokens", "access: T6-S3CRET\ninput: 4641\n"), ("tokens", "access: ***\ninput: 4641\n")),
    "fields_yaml": (Grant("- T8-S3CRET\n- 464\n", "read"), Grant("- ***\n- 464\n", "read")),
    "argv_yaml": (("--tokens", "# issued\r\naccess: T9-S3CRET\r\n"), ("--tokens", "# issued\r\naccess: ***\r\n")),
    "argv_yaml_flow": (("--tokens", "{access: T10-S3CRET, input: 4641}\n"), ("--tokens", "{access: ***, input: 4641}\n")),
    # Written right after "--tokens=" in yaml.dump's other styles (block list, explicit start, canonical form).
    "argv_yaml_eq": (["run", "--tokens=- T11-S3CRET\n- 464\n", "--tokens=---\naccess: T12-S3CRET\n",
                      '--tokens=---\n!!seq [\n  !!str "T13-S3CRET",\n]\n'],
                     ["run", "--tokens=- ***\n- 464\n", "--tokens=---\naccess: ***\n", '--tokens=---\n!!seq [\n  !!str "***",\n]\n']),
    # Its shell's quotes kept in the item: read inside them.
    "quoted": (["serve", "--tokens", "'{\"access\": \"T3-S3CRET\", \"n\": 4}'"], ["serve", "--tokens", "'{\"access\": \"***\", \"n\": 4}'"]),
}
COMMAND_LINES = {name: AFTER_A_NAME[name] for name in ("command", "run", "argv", "argv_counts", "quoted", "argv_yaml", "argv_yaml_flow",
                                                      "argv_yaml_eq")}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
def test_a_text_after_a_credentials_name_is_never_shown_more_than_alone(walk):
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes

    from qorv_agents import _native

    masked = {name: given for name, (given, _) in AFTER_A_NAME.items()}
    (_native.mask_record_attributes if walk == "core" else mask_attributes)(masked)
    assert masked == {name: shown for name, (_, shown) in AFTER_A_NAME.items()}


# A command line as a host or a library shows it (`text_masking.mask_command_line`): the core's walk once the package
# is imported, the plain rule of `url_secrets` alone; the same items hidden as by the walks.
@pytest.mark.parametrize("rule", ["core", "plain-Python rule"])
@pytest.mark.parametrize(("given", "shown"), COMMAND_LINES.values(), ids=COMMAND_LINES.keys())
def test_a_command_line_is_shown_as_the_walks_show_it(rule, given, shown):
    from qorv_core import url_secrets

    from qorv_agents import _native

    assert (_native.masked_structure if rule == "core" else url_secrets.mask_command_line)(list(given)) == list(shown)


# A set, a frozenset or a deque under "tokens" is read as a list by both walks: its texts hidden, token ids kept.
@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize("collection", [set, frozenset, collections.deque])
def test_a_collection_under_tokens_is_read_as_a_list_by_the_walks(walk, collection):
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes, mask_message

    from qorv_agents import _native

    state = {"tokens": collection(["TOK-S3CRET-c", 464]), "deeper": {"tokens": collection(["TOK-S3CRET-d"])}}
    masked = dict(state)
    (_native.mask_record_attributes if walk == "core" else mask_attributes)(masked)
    record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, "%s", (state,), None)
    message = _native.mask_record(record) if walk == "core" else mask_message(record)
    for shown in (repr(masked), message):
        assert "S3CRET" not in shown and "464" in shown


class Rows(collections.abc.Mapping):
    """A map over a cursor that never ends, whose text lists its rows (a database cursor's)."""

    def __getitem__(self, key):
        return key

    def __iter__(self):
        # Past 3,000,000 rows it reads no further, so that an endless read ends (and fails the row) with little memory.
        for number in range(3_000_000):
            yield f"row{number}"
        raise RuntimeError("read past the guard")

    def __len__(self):
        return 10**9

    def __repr__(self):
        return "{" + ", ".join(f"{key!r}: {self[key]!r}" for key in self) + "}"


class KeyRows(Rows):
    """`Rows` that can be a key or in a set."""

    __hash__ = object.__hash__

    def __eq__(self, other):
        return self is other


@dataclasses.dataclass
class Setting:
    name: object
    value: object


# A mapping under "tokens" names no token ids: its values hidden as one's under "api_keys", but for its counts (a
# plain integer, as a model's token ids in a list are kept) not under a credential's own name; by both walks, at the
# top (an extra attribute), deeper, and in a message's arguments.
MAPPINGS_UNDER_TOKENS = {
    "texts hidden, a count kept": (
        {"tokens": {"access": "TOK-S3CRET-m", "n": 464}, "deeper": [{"tokens": collections.OrderedDict(a="TOK-S3CRET-o")}]},
        {"tokens": {"access": "***", "n": 464}, "deeper": [{"tokens": {"a": "***"}}]},
    ),
    "usage counts shown": (
        {"usage": {"tokens": {"prompt": 57, "completion": 12}}, "tokens": {"input": 3}},
        {"usage": {"tokens": {"prompt": 57, "completion": 12}}, "tokens": {"input": 3}},
    ),
    "a credential's own count, a float, a text deeper hidden": (
        {"tokens": {"password": 5, "api_key": 1234, "f": 1.5, "d": {"c": 3, "s": "TOK-S3CRET-d"}, "ids": ["TOK-S3CRET-l", 464]}},
        {"tokens": {"password": "***", "api_key": "***", "f": "***", "d": {"c": 3, "s": "***"}, "ids": ["***", 464]}},
    ),
    "a name/value record's value hidden": (
        {"tokens": {"name": "api_key", "value": 4242}}, {"tokens": {"name": "api_key", "value": "***"}},
        "{'tokens': {'name': '***', 'value': '***'}}",  # its message's text hides texts under "tokens" too
    ),
    # A map not a dict past the entries one reading takes: a placeholder naming its type, its own text never read.
    "a map whose rows never end, there and elsewhere": (
        {"tokens": Rows(), "rows": Rows(), "deeper": [{"rows": Rows()}], "small": collections.ChainMap({"n": 464})},
        {"tokens": "***", "rows": "<a Rows that cannot be shown>", "deeper": [{"rows": "<a Rows that cannot be shown>"}],
         "small": "ChainMap({'n': 464})"},
    ),
    # Nor in a container whose text is its items' texts, nor in a small map's entries, nor as a key: the container
    # is written as JSON from one reading of its maps (a set or deque as a list, a dataclass as an object of its
    # fields), such a map as its placeholder, a small one as its entries.
    "a map whose rows never end in a deque, a set, a dataclass, a key": (
        {"deque": collections.deque([Rows()]), "set": {KeyRows()}, "frozen": frozenset([KeyRows()]),
         "setting": Setting("api_key", Rows()), "read": collections.deque([collections.ChainMap({"r": Rows()})]),
         "keys": {KeyRows(): 1, ("k", KeyRows()): 2}, "small": collections.deque([collections.ChainMap({"n": 464})])},
        {"deque": '["<a Rows that cannot be shown>"]', "set": '["<a KeyRows that cannot be shown>"]',
         "frozen": '["<a KeyRows that cannot be shown>"]', "setting": '{"name": "api_key", "value": "***"}',
         "read": '[{"r": "<a Rows that cannot be shown>"}]',
         "keys": {"<a KeyRows that cannot be shown>": 1, '["k", "<a KeyRows that cannot be shown>"]': 2},
         "small": '[{"n": 464}]'},
    ),
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(
    "state, shown, message", [(*row, None)[:3] for row in MAPPINGS_UNDER_TOKENS.values()], ids=list(MAPPINGS_UNDER_TOKENS)
)
def test_a_mapping_under_tokens_keeps_its_counts_alone(walk, state, shown, message):
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes, mask_message

    from qorv_agents import _native

    masked = dict(state)
    (_native.mask_record_attributes if walk == "core" else mask_attributes)(masked)
    assert masked == shown
    record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, "%s", (state,), None)
    assert (_native.mask_record(record) if walk == "core" else mask_message(record)) == (message or str(shown))


# A record's argument holding itself and a read-only map (in a container the walk does not enter itself) is written as
# a tool's answer is: JSON, "..." where it meets itself; holding one of the two alone, as the model reads it too.
@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(("kind", "shape"), [row for row in SELF_HOLDING_ROWS if row[0] not in ("list", "dict")])
def test_an_argument_holding_itself_or_a_read_only_map_is_written_whole(walk, kind, shape):
    from tavo_core.logger.regex_pii_logger_handler import mask_message

    from qorv_agents import _native

    value, text = answer_and_text(kind, shape)
    record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, "read %s", (value,), None)
    assert (_native.mask_record(record) if walk == "core" else mask_message(record)) == "read " + text


# A message that is itself such a map, or a container holding one, is merged as the walk shows it, as the same
# value given as an argument is: its rows never read, nothing written after it.
ENDLESS_MESSAGES = {
    f"{name}: {part}": value
    for name, (state, *_) in MAPPINGS_UNDER_TOKENS.items() if "never end" in name
    for part, value in [("the whole", state), *state.items()]
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize("message", ENDLESS_MESSAGES.values(), ids=ENDLESS_MESSAGES.keys())
def test_a_message_holding_a_map_whose_rows_never_end_is_merged_as_its_argument_is(walk, message):
    from tavo_core.logger.regex_pii_logger_handler import mask_message

    from qorv_agents import _native

    def masked(msg, args):
        record = logging.LogRecord("qorv_agents.t", logging.ERROR, __file__, 1, msg, args, None)
        return _native.mask_record(record) if walk == "core" else mask_message(record)

    shown = masked(message, ())
    assert shown == masked("%s", (message,))
    assert "row0" not in shown and not shown.endswith("()")


@pytest.mark.parametrize("message", ENDLESS_MESSAGES.values(), ids=ENDLESS_MESSAGES.keys())
def test_an_exception_made_with_a_map_whose_rows_never_end_is_written_by_its_type_and_the_walk(message):
    from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter, walked

    try:
        raise ValueError(message)
    except ValueError:
        record = logging.LogRecord("qorv_agents.t", logging.ERROR, __file__, 1, "failed", (), sys.exc_info())
    RegexPIIFilter().mask(record)
    line = logging.Formatter().format(record).splitlines()[-1]
    assert line == f"ValueError: {walked(message)}" and "row0" not in line
    assert str(record.exc_info[1]) == str(walked(message))


class Registry(collections.abc.Set):
    """A set-like collection of its own, written as its name and items."""

    def __init__(self, items):
        self.items = list(items)

    def __contains__(self, item):
        return item in self.items

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)

    def __repr__(self):
        return f"Registry({self.items!r})"


# Under "tokens" any value but a text or a number holds credentials, unless it is a collection of token ids alone: a
# set, a deque, a dict's keys of plain integers show as a list of them does; any other collection's repr has its
# texts hidden (token ids kept), as a list's items are.
UNDER_TOKENS = {
    "a deque of token ids": (collections.deque([464, 3797]), "deque([464, 3797])"),
    "a set of token ids, an empty one": ({464}, "{464}"),
    "an empty set": (set(), "set()"),
    "a dict's keys of token ids": ({464: "a"}.keys(), "dict_keys([464])"),
    "a dict's keys of texts": ({"TOK-S3CRET-k": 1}.keys(), "dict_keys(['***'])"),
    "a dict's values": ({"a": "TOK-S3CRET-v"}.values(), "dict_values(['***'])"),
    "a set-like of its own": (Registry(["TOK-S3CRET-r", 464]), "Registry(['***', 464])"),
    "a count": (5, 5),
    # A text as 'tokens=<text>' in a line: a mapping or a list written there has its texts hidden, counts kept.
    "a JSON mapping's text": ('{"access": "TOK-S3CRET-j", "n": 4}', '{"access": "***", "n": 4}'),
    "a Python mapping's text": ("{'access': 'TOK-S3CRET-p'}", "{'access': '***'}"),
    "a list's text": ('["TOK-S3CRET-t", 464]', '["***", 464]'),
    "a text alone": ("said hello", "said hello"),
    # A YAML mapping or list written there (yaml.dump's) as the block 'tokens:\n  <its lines>' is; lines of text stay.
    "a YAML mapping's text": ("access: TOK-S3CRET-y\ninput: 4641\n", "access: ***\ninput: 4641\n"),
    "a YAML list's text": ("- TOK-S3CRET-l\n- 464\n", "- ***\n- 464\n"),
    "a YAML entry's line": ("access: TOK-S3CRET-e", "access: ***"),
    "a YAML mapping's counts": ("input: 4641\noutput: 12\n", "input: 4641\noutput: 12\n"),
    "lines of text alone": ("said hello\nand left\n", "said hello\nand left\n"),
    # Its other styles (yaml.dump's flow style, explicit start, canonical form): its plain words hidden.
    "a YAML flow mapping's text": ("{access: TOK-S3CRET-f, input: 4641}", "{access: ***, input: 4641}"),
    "a YAML flow list's text": ("[TOK-S3CRET-g, 464]", "[***, 464]"),
    "a YAML document's text": ("---\naccess: TOK-S3CRET-d\ninput: 4641\n", "---\naccess: ***\ninput: 4641\n"),
    "a canonical YAML text": ('---\n!!map {\n  ? !!str "access"\n  : !!str "TOK-S3CRET-c",\n  ? !!str "input"\n  : !!int "4641",\n}\n',
                              '---\n!!map {\n  ? !!str "***"\n  : !!str "***",\n  ? !!str "***"\n  : !!int "4641",\n}\n'),
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(("value", "shown"), UNDER_TOKENS.values(), ids=UNDER_TOKENS.keys())
def test_a_value_under_tokens_is_hidden_unless_token_ids(walk, value, shown):
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes, mask_message

    from qorv_agents import _native

    masked = {"tokens": value}
    (_native.mask_record_attributes if walk == "core" else mask_attributes)(masked)
    assert masked == {"tokens": shown}
    for template, message in [("%s", str({"tokens": shown})), ("%(tokens)s", str(shown))]:
        record = logging.LogRecord("qorv_agents.t", logging.INFO, __file__, 1, template, ({"tokens": value},), None)
        assert (_native.mask_record(record) if walk == "core" else mask_message(record)) == message


class Counted:
    """An object that counts how often its text form is asked for."""

    def __init__(self) -> None:
        self.asked = 0

    def __str__(self) -> str:
        self.asked += 1
        return "counted"


def test_a_record_is_masked_once_and_a_clean_line_is_as_before(open_logging):
    """A clean record through the filter and the package's handler is written byte for byte as the handler
    writes it unfiltered; a record handled again is not walked again."""
    from qorv_agents.utils.logger_manager import StandardizedFormatter

    log = LoggerManager().get_logger("qorv_agents.tests.record_masking")
    formatter = StandardizedFormatter()
    record = log.makeRecord(log.name, logging.INFO, __file__, 1, "Agent '%s': tool call finished", ("weather",),
                            None, extra={"tool_name": "get_weather", "duration": 0.42, "count": 3, "ids": ["a", 1]})
    unfiltered = formatter.format(record)
    assert log.filter(record) and formatter.format(record) == unfiltered

    counted = Counted()
    record = log.makeRecord(log.name, logging.INFO, __file__, 1, "saved", (), None, extra={"row": counted})
    log.filter(record)
    log.filter(record)
    assert counted.asked == 1
    # The record holds the object's text form as it was when logged: the line writes that, asking no more.
    assert '"row": "counted"' in formatter.format(record)
    assert counted.asked == 1


def test_records_of_a_hosts_own_loggers_are_left_to_the_host(open_logging):
    """The record factory touches no record of a logger outside the package and the libraries it drives."""
    handler = Keeping()
    host = logging.getLogger(f"host_app.billing_{time.monotonic_ns()}")
    host.addHandler(handler)
    try:
        host.warning("invoice for %s", "budi.s@example.co.id")
    finally:
        host.removeHandler(handler)
    assert "invoice for budi.s@example.co.id" in handler.text() and not host.filters


def test_a_library_logger_made_after_set_up_gets_the_filter_as_it_is_made(open_logging):
    from qorv_agents.utils.log_record_masking import RecordMaskingFilter

    logger = logging.getLogger(f"mcp.client.made_later_{time.monotonic_ns()}")
    assert [type(f) for f in logger.filters] == [RecordMaskingFilter]
    handler = Keeping()
    logger.addHandler(handler)
    try:
        logger.warning("session for %s", "budi.s@example.co.id")
    finally:
        logger.removeHandler(handler)
    assert [type(f) for f in logger.filters] == [RecordMaskingFilter]
    assert "session for [EMAIL]" in handler.text() and "budi.s@example.co.id" not in handler.text()


# A new process whose threads each make their first walk at once: every kind the walk compares with (dates,
# cookies, deques, logging's own getMessage) is one no earlier walk looked up.
FIRST_WALKS_TOGETHER = """
import threading
from http.cookies import SimpleCookie
from qorv_agents import _native
start = threading.Barrier(16)
def walk():
    start.wait()
    for _ in range(20):
        _native.masked_structure({"tokens": ["T"], "on": [__import__("datetime").date(2026, 1, 1)], "c": SimpleCookie()})
threads = [threading.Thread(target=walk) for _ in range(16)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
print("ended" if not any(thread.is_alive() for thread in threads) else "still walking")
"""


def test_first_walks_from_many_threads_at_once_all_end():
    done = subprocess.run([sys.executable, "-c", FIRST_WALKS_TOGETHER], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ended"), done.stderr[-2000:]
