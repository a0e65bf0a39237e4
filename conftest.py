"""Loopback servers, a fake OpenAI-style provider (and a chat-completions endpoint answered by a test's own
handler), an event-loop stall meter and real-telemetry helpers for the whole suite (tests/ and libs/*/tests/),
shared as fixtures."""

from __future__ import annotations

import asyncio
import json
import socket
import sys
import threading
import time
import types
import uuid
from collections.abc import Awaitable, Callable, Iterator
from contextlib import AbstractAsyncContextManager, AbstractContextManager, asynccontextmanager, contextmanager, suppress
from dataclasses import dataclass, field
from typing import Any

import pytest
import uvicorn
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route
from starlette.types import ASGIApp

START_DEADLINE_SECONDS = 10
# How long a test's end waits for the requests it left a loopback server answering, and for the rest of the
# work it left there (see `_wait_for_servers`).
QUIET_DEADLINE_SECONDS = 5
AFTERWORK_SECONDS = 0.5


class _LoopbackServer(uvicorn.Server):
    """A uvicorn server that keeps hold of its event loop, so that a test can wait for its work there."""

    loop: asyncio.AbstractEventLoop | None = None

    async def serve(self, sockets: list[socket.socket] | None = None) -> None:
        self.loop = asyncio.get_running_loop()
        self._stopping = asyncio.Event()
        await super().serve(sockets=sockets)

    def stop(self) -> None:
        """Ask the server to stop, from any thread; it starts to at once (uvicorn looks every tenth of a second)."""
        self.should_exit = True
        if self.loop is not None:
            with suppress(RuntimeError):  # its loop has closed: it has stopped
                self.loop.call_soon_threadsafe(self._stopping.set)

    async def main_loop(self) -> None:
        counter = 0
        while not await self.on_tick(counter):
            counter = (counter + 1) % 864000
            with suppress(TimeoutError):
                await asyncio.wait_for(self._stopping.wait(), 0.1)

    async def shutdown(self, sockets: list[socket.socket] | None = None) -> None:
        """uvicorn's shutdown, its fixed waits (a tenth of a second each) turned into looks as often as the
        loop gets to them: a test's server stops in milliseconds."""
        for server in self.servers:
            server.close()
        for sock in sockets or []:
            sock.close()
        for connection in list(self.server_state.connections):
            connection.shutdown()
        try:
            async with asyncio.timeout(self.config.timeout_graceful_shutdown):
                while self.server_state.connections or self.server_state.tasks:
                    await asyncio.sleep(0.005)
                for server in self.servers:
                    await server.wait_closed()
        except TimeoutError:
            for task in self.server_state.tasks:
                task.cancel(msg="Task cancelled, timeout graceful shutdown exceeded")
        if not self.force_exit:
            await self.lifespan.shutdown()


# The loopback servers running now, each with the tasks on its loop that the running test is not
# waited for: the server's own, and work an earlier test left past its wait.
_running_servers: dict[_LoopbackServer, set[asyncio.Task[Any]]] = {}


def _on_server_loop(server: _LoopbackServer, work: Callable[[], Any]) -> Any:
    """Run the coroutine `work()` makes on the server's loop; None when that loop no longer runs it in time."""
    loop = server.loop
    if loop is None or loop.is_closed():
        return None
    try:
        return asyncio.run_coroutine_threadsafe(work(), loop).result(QUIET_DEADLINE_SECONDS + 1)
    except (TimeoutError, RuntimeError, asyncio.CancelledError):
        return None


def _tasks_of(server: _LoopbackServer) -> set[asyncio.Task[Any]]:
    async def others() -> set[asyncio.Task[Any]]:
        return asyncio.all_tasks() - {asyncio.current_task()}  # type: ignore[operator]

    return _on_server_loop(server, others) or set()


def _wait_for_servers() -> None:
    """Wait until the tasks the test started on each running loopback server have ended (a request still being
    answered, the end of a client's session, work a handler left to finish in the background), each server a
    bounded time. What they log then lands in the test that caused it, not between tests where nothing
    captures it."""
    for server, known in list(_running_servers.items()):

        async def settle(
            known: set[asyncio.Task[Any]] = known, requests: set[asyncio.Task[Any]] = server.server_state.tasks
        ) -> set[asyncio.Task[Any]]:
            loop = asyncio.get_running_loop()
            started = loop.time()
            while True:
                # A task that ends may start others (a request's clean-up): look again as each ends.
                work = asyncio.all_tasks() - known - {asyncio.current_task()}  # type: ignore[operator]
                # A request is waited for until it is answered; other work (a client's session the
                # server keeps open, say) only briefly.
                remaining = started + (QUIET_DEADLINE_SECONDS if work & requests else AFTERWORK_SECONDS) - loop.time()
                if not work or remaining <= 0:
                    return work
                await asyncio.wait(work, timeout=remaining, return_when=asyncio.FIRST_COMPLETED)

        left = _on_server_loop(server, settle)
        if left:
            known |= left  # waited for once: the tests after this one are not held by it


def pytest_configure(config: pytest.Config) -> None:
    # Registered here rather than in pyproject.toml, whose every change rebuilds the C++ core on the next set-up.
    config.addinivalue_line(
        "markers",
        "python_heavy: its time goes to pure Python, and its calls into the C++ core repeat those of tests the"
        " sanitizer step keeps; that step leaves it out (./dev sanitize)",
    )
    # SQLite's asyncio driver warns when a connection it opened is collected unclosed. The store and saver tests
    # cancel, fail and strand database calls mid-use on purpose (a locked file, a loop ended under a call), and
    # SQLAlchemy's asyncio pool drops such a connection without closing it (it cannot wait for the driver
    # there); the warning then comes whenever the collector runs, inside whichever test is running, and failed
    # that test at random. The package itself opens no driver connection.
    config.addinivalue_line(
        "filterwarnings",
        r"ignore:<aiosqlite\.core\.Connection object .* was deleted before being closed:ResourceWarning",
    )


# `./dev test` gives each test process whole modules, the next one in order as it finishes one. A module that
# takes long as a whole (marked `long_module`) goes first, so the run never ends waiting on one that started
# last; the order is otherwise as collected (shuffled under pytest-randomly, whose sort runs before this one).
@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    items.sort(key=lambda item: item.get_closest_marker("long_module") is None)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item: pytest.Item) -> Any:
    for server in _running_servers:
        _running_servers[server] = _tasks_of(server)
    return (yield)


# Last of the wrappers, so inside the capture's: what a server logs while the test waits is the test's.
@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_call(item: pytest.Item) -> Any:
    try:
        return (yield)
    finally:
        _wait_for_servers()


@pytest.hookimpl(wrapper=True, trylast=True)
def pytest_runtest_teardown(item: pytest.Item) -> Any:
    try:
        return (yield)
    finally:
        _wait_for_servers()


@contextmanager
def _serve_on_loopback(
    app: ASGIApp | None = None, *, build_app: Callable[[str], ASGIApp] | None = None, **config_overrides: Any
) -> Iterator[str]:
    """Serve an ASGI app with uvicorn on a free 127.0.0.1 port in a thread; yield its base URL (no trailing slash).

    Pass `build_app` instead of `app` when the app must know its own URL (an A2A agent card does): it is
    called with the base URL before the server starts. `config_overrides` go to `uvicorn.Config`.
    Until it stops, the work each test starts on the server is waited for before the test ends.
    """
    if (app is None) == (build_app is None):
        raise TypeError("serve_on_loopback needs exactly one of app and build_app")
    # Binding here, before the server starts, gives the port without a race for it.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        base_url = f"http://127.0.0.1:{sock.getsockname()[1]}"
        if build_app is not None:
            app = build_app(base_url)
        config = {"log_level": "warning", "timeout_graceful_shutdown": 2, **config_overrides}
        server = _LoopbackServer(uvicorn.Config(app, **config))
        thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
        thread.start()
        try:
            deadline = time.monotonic() + START_DEADLINE_SECONDS
            while not server.started:
                if not thread.is_alive():
                    raise RuntimeError(f"test server for {base_url} stopped before it started (see its log)")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"test server for {base_url} did not start in {START_DEADLINE_SECONDS} s")
                time.sleep(0.01)
            _running_servers[server] = _tasks_of(server)
            yield base_url
        finally:
            _running_servers.pop(server, None)
            server.stop()
            thread.join(timeout=10)
            # A server left running would go on logging into the tests that come after.
            if thread.is_alive():
                raise RuntimeError(f"test server for {base_url} did not stop in 10 s")


@pytest.fixture(scope="session")
def serve_on_loopback() -> Callable[..., AbstractContextManager[str]]:
    """`with serve_on_loopback(app, **uvicorn_config_overrides) as base_url:` serves the app for the block."""
    return _serve_on_loopback


class HeldPorts:
    """Loopback ports where nothing answers: each is bound, and not listening, until `close()`. A connection
    there is refused, and no other program can listen there meanwhile (a port merely found free could be
    taken by another test's server, and the test would talk to that)."""

    def __init__(self) -> None:
        self._sockets: list[socket.socket] = []

    def __call__(self) -> int:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sockets.append(sock)
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]

    def close(self) -> None:
        for sock in self._sockets:
            sock.close()


@pytest.fixture(scope="session")
def free_port() -> Iterator[Callable[[], int]]:
    """A function giving a loopback port where nothing answers until the session ends."""
    ports = HeldPorts()
    yield ports
    ports.close()


class LoopStallMeter:
    """The longest time the running event loop went without serving a ticker that wakes every `interval` seconds."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.longest = 0.0
        self._last = asyncio.get_running_loop().time()

    def _reading(self) -> None:
        now = asyncio.get_running_loop().time()
        self.longest = max(self.longest, now - self._last - self.interval)
        self._last = now

    async def _tick(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            self._reading()


@asynccontextmanager
async def _measure_loop_stall(interval: float = 0.005) -> Any:
    meter = LoopStallMeter(interval)
    ticker = asyncio.create_task(meter._tick())
    await asyncio.sleep(0)  # let the ticker take its first reading before the measured code runs
    try:
        yield meter
    finally:
        meter._reading()  # a stall that lasts to the end of the block counts too
        ticker.cancel()
        try:
            await ticker
        except asyncio.CancelledError:
            pass


@pytest.fixture(scope="session")
def measure_loop_stall() -> Callable[..., AbstractAsyncContextManager[LoopStallMeter]]:
    """`async with measure_loop_stall() as meter: ...` then `meter.longest` is the longest stall in seconds."""
    return _measure_loop_stall


# A chat-completions endpoint answered by a test's own handler

ChatAnswer = Callable[[Request], Awaitable[Response]]


@contextmanager
def _serve_chat_completions(answer: ChatAnswer) -> Iterator[str]:
    app = Starlette(routes=[Route("/{base:path}/chat/completions", answer, methods=["POST"])])
    with _serve_on_loopback(app, log_level="error", lifespan="off") as root_url:
        yield root_url


@pytest.fixture(scope="session")
def serve_chat_completions() -> Callable[[ChatAnswer], AbstractContextManager[str]]:
    """`with serve_chat_completions(answer) as root_url:` serves `answer(request)` on 127.0.0.1 as the
    OpenAI-style chat-completions endpoint of every base path under `root_url` (`f"{root_url}/v1"` is one), for
    a test whose provider must fail, echo or record in its own way (`fake_openai` plays scripts)."""
    return _serve_chat_completions


# A fake OpenAI-style provider

Reply = dict[str, Any] | Callable[[dict[str, Any]], dict[str, Any]]


# The finish reasons of the scripts, as Gemini and Anthropic spell them.
GEMINI_FINISH_REASONS = {"stop": "STOP", "tool_calls": "STOP", "length": "MAX_TOKENS", "content_filter": "SAFETY"}
ANTHROPIC_STOP_REASONS = {"stop": "end_turn", "tool_calls": "tool_use", "length": "max_tokens", "content_filter": "refusal"}


@dataclass
class FakeOpenAI:
    """Chat completions (and Gemini `generateContent`, Anthropic `messages`) from scripts chosen by the request's
    API key; keeps every request body per key.

    A reply is {"text": ...}, {"refusal": ...}, {"tool": name, "args": {...}} (or "raw_args": the arguments'
    text as sent, which may be cut short), {"calls": [{"tool": ..., "args": ...}, ...]} (several calls in one
    turn, chat completions only), {"status": HTTP status} (a failing provider), or a function of the
    request body that returns one of those; "finish" sets the finish reason ("stop" or "tool_calls"
    by default), for answers the output limit or a content filter cut off.
    """

    scripts: dict[str, list[Reply]] = field(default_factory=dict)
    requests: dict[str, list[dict[str, Any]]] = field(default_factory=dict)
    base_url: str = ""  # of the OpenAI API
    root_url: str = ""  # of the server: the Gemini API's base, and "/" answers 404
    keep_alive_keys: set[str] = field(default_factory=set)
    _lock: threading.Lock = field(default_factory=threading.Lock)

    def script(self, *replies: Reply, keep_alive: bool = False) -> str:
        """A fresh API key whose requests are answered with these replies, in order.

        Each answer closes its connection unless `keep_alive`: a client's pooled connection belongs to
        the event loop that opened it, and a test's loop is gone before the client is collected (its
        socket then goes unclosed, warned about in whatever test runs at that moment).
        """
        key = f"sk-test-{uuid.uuid4().hex[:12]}"
        with self._lock:
            self.scripts[key] = list(replies)
            self.requests[key] = []
            if keep_alive:
                self.keep_alive_keys.add(key)
        return key

    def _next_reply(self, key: str, body: dict[str, Any]) -> dict[str, Any]:
        with self._lock:
            self.requests.setdefault(key, []).append(body)
            replies = self.scripts.get(key)
            if not replies:
                return {"status": 500, "message": "no reply left in the script for this key"}
            reply = replies.pop(0)
        return reply(body) if callable(reply) else reply

    def _closing(self, key: str, response: Response) -> Response:
        """Every answer, a failure too, closes its connection unless the key keeps it alive (see `script`)."""
        if key not in self.keep_alive_keys:
            response.headers["connection"] = "close"
        return response

    async def gemini_generate_content(self, request: Request) -> Response:
        key = request.headers.get("x-goog-api-key", "")
        return self._closing(key, await self._gemini_answer(key, await request.json()))

    async def _gemini_answer(self, key: str, body: dict[str, Any]) -> Response:
        if _unanswered_function_calls(body.get("contents") or []):
            # The provider's own rule, checked before any reply is spent.
            with self._lock:
                self.requests.setdefault(key, []).append(body)
            message = (
                "Please ensure that the number of function response parts is equal to the number of function "
                "call parts of the function call turn."
            )
            return JSONResponse({"error": {"code": 400, "message": message, "status": "INVALID_ARGUMENT"}}, 400)
        reply = self._next_reply(key, body)
        if "status" in reply:
            error = {"code": reply["status"], "message": reply.get("message", "provider failure"), "status": "INTERNAL"}
            return JSONResponse({"error": error}, status_code=reply["status"])
        if "tool" in reply:
            parts: list[dict[str, Any]] = [{"functionCall": {"name": reply["tool"], "args": reply["args"]}}]
        else:
            parts = [{"text": reply["text"]}] if reply.get("text") else []
        finish = GEMINI_FINISH_REASONS.get(reply.get("finish", "stop"), reply.get("finish"))
        candidate: dict[str, Any] = {"finishReason": finish, "index": 0}
        if parts:
            # Gemini leaves out the content of a turn that has none.
            candidate["content"] = {"role": "model", "parts": parts}
        usage = {"promptTokenCount": 1, "candidatesTokenCount": 1, "totalTokenCount": 2}
        return JSONResponse({"candidates": [candidate], "usageMetadata": usage})

    async def anthropic_messages(self, request: Request) -> Response:
        # Clients send the key as "x-api-key", or as a bearer token.
        key = request.headers.get("x-api-key") or request.headers.get("authorization", "").removeprefix("Bearer ")
        return self._closing(key, await self._anthropic_answer(key, await request.json()))

    async def _anthropic_answer(self, key: str, body: dict[str, Any]) -> Response:
        if unanswered := _unanswered_tool_uses(body.get("messages") or []):
            # The provider's own rule, checked before any reply is spent.
            with self._lock:
                self.requests.setdefault(key, []).append(body)
            message = (
                f"`tool_use` ids were found without `tool_result` blocks immediately after: {', '.join(unanswered)}. "
                "Each `tool_use` block must have a corresponding `tool_result` block in the next message."
            )
            return JSONResponse({"type": "error", "error": {"type": "invalid_request_error", "message": message}}, 400)
        reply = self._next_reply(key, body)
        if "status" in reply:
            error = {"type": "api_error", "message": reply.get("message", "provider failure")}
            return JSONResponse({"type": "error", "error": error}, status_code=reply["status"])
        content: list[dict[str, Any]] = [{"type": "text", "text": reply["text"]}] if reply.get("text") else []
        stop = "end_turn"
        if "tool" in reply:
            call_id = f"toolu_{uuid.uuid4().hex[:12]}"
            content.append({"type": "tool_use", "id": call_id, "name": reply["tool"], "input": reply["args"]})
            stop = "tool_use"
        stop = ANTHROPIC_STOP_REASONS.get(reply.get("finish", ""), stop)
        usage = {"input_tokens": 1, "output_tokens": 1}
        answer = {
            "id": "msg_fake",
            "type": "message",
            "role": "assistant",
            "model": body["model"],
            "content": content,
            "stop_reason": stop,
            "stop_sequence": None,
            "usage": usage,
        }
        return JSONResponse(answer)

    async def chat_completions(self, request: Request) -> Response:
        key = request.headers.get("authorization", "").removeprefix("Bearer ")
        return self._closing(key, await self._chat_completion(key, await request.json()))

    async def _chat_completion(self, key: str, body: dict[str, Any]) -> Response:
        if unanswered := _unanswered_tool_calls(body.get("messages") or []):
            # The provider's own rule, checked before any reply is spent.
            with self._lock:
                self.requests.setdefault(key, []).append(body)
            message = (
                "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                f"'tool_call_id'. The following tool_call_ids did not have response messages: {', '.join(unanswered)}"
            )
            error = {"error": {"message": message, "type": "invalid_request_error", "param": "messages"}}
            return JSONResponse(error, status_code=400, headers={"x-should-retry": "false"})
        reply = self._next_reply(key, body)
        if "status" in reply:
            error = {"error": {"message": reply.get("message", "provider failure"), "type": "server_error"}}
            # No retry from the SDK: the failure is the program's to report.
            return JSONResponse(error, status_code=reply["status"], headers={"x-should-retry": "false"})
        message: dict[str, Any] = {"role": "assistant", "content": reply.get("text")}
        if "refusal" in reply:
            message = {"role": "assistant", "content": None, "refusal": reply["refusal"]}
        finish = "stop"
        if "tool" in reply or "calls" in reply:
            calls = [
                {
                    "id": f"call_{uuid.uuid4().hex[:8]}",
                    "type": "function",
                    "function": {"name": wanted["tool"], "arguments": wanted.get("raw_args") or json.dumps(wanted["args"])},
                }
                for wanted in reply.get("calls") or [reply]
            ]
            message = {"role": "assistant", "content": None, "tool_calls": calls}
            finish = "tool_calls"
        finish = reply.get("finish", finish)
        if body.get("stream"):
            return StreamingResponse(_stream(body["model"], message, finish), media_type="text/event-stream")
        return JSONResponse(
            {
                "id": "chatcmpl-fake",
                "object": "chat.completion",
                "created": 0,
                "model": body["model"],
                "choices": [{"index": 0, "message": message, "finish_reason": finish}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
            }
        )


def _unanswered_tool_calls(messages: list[dict[str, Any]]) -> list[str]:
    """Ids of assistant tool calls that the tool messages right after their assistant message do not answer."""
    unanswered: list[str] = []
    for position, message in enumerate(messages):
        if message.get("role") != "assistant" or not message.get("tool_calls"):
            continue
        answered = set()
        for later in messages[position + 1 :]:
            if later.get("role") != "tool":
                break
            answered.add(later.get("tool_call_id"))
        unanswered += [call.get("id") for call in message["tool_calls"] if call.get("id") not in answered]
    return unanswered


def _unanswered_tool_uses(messages: list[dict[str, Any]]) -> list[str]:
    """Ids of an Anthropic assistant turn's tool uses that the next message does not answer with tool results."""
    unanswered: list[str] = []
    for position, message in enumerate(messages):
        blocks = message.get("content") if isinstance(message.get("content"), list) else []
        uses = [block["id"] for block in blocks if block.get("type") == "tool_use"]
        if message.get("role") != "assistant" or not uses:
            continue
        following = messages[position + 1].get("content") if position + 1 < len(messages) else []
        if not isinstance(following, list):
            following = []
        answered = {block.get("tool_use_id") for block in following if isinstance(block, dict)}
        unanswered += [use for use in uses if use not in answered]
    return unanswered


def _unanswered_function_calls(contents: list[dict[str, Any]]) -> bool:
    """Whether a Gemini model turn with function calls is not followed by a turn answering each of them."""
    for position, content in enumerate(contents):
        calls = [part for part in content.get("parts") or [] if "functionCall" in part]
        if content.get("role") != "model" or not calls:
            continue
        following = contents[position + 1]["parts"] if position + 1 < len(contents) else []
        if len([part for part in following or [] if "functionResponse" in part]) != len(calls):
            return True
    return False


def _stream(model: str, message: dict[str, Any], finish: str) -> Iterator[str]:
    def chunk(delta: dict[str, Any], finish_reason: str | None) -> str:
        payload = {
            "id": "chatcmpl-fake",
            "object": "chat.completion.chunk",
            "created": 0,
            "model": model,
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
        }
        return f"data: {json.dumps(payload)}\n\n"

    if message.get("tool_calls"):
        for index, call in enumerate(message["tool_calls"]):
            # The arguments come in pieces, as providers send them.
            arguments = call["function"]["arguments"]
            half = len(arguments) // 2
            opening = {**call, "function": {**call["function"], "arguments": arguments[:half]}}
            yield chunk({"role": "assistant", "tool_calls": [{"index": index, **opening}]}, None)
            yield chunk({"tool_calls": [{"index": index, "function": {"arguments": arguments[half:]}}]}, None)
    elif message.get("refusal"):
        yield chunk({"role": "assistant", "refusal": message["refusal"]}, None)
    else:
        for word in (message["content"] or "").split(" "):
            yield chunk({"role": "assistant", "content": word + " "}, None)
    yield chunk({}, finish)
    yield "data: [DONE]\n\n"


@pytest.fixture(scope="module")
def fake_openai(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[FakeOpenAI]:
    """A fake OpenAI chat-completions server on 127.0.0.1; `fake_openai.base_url` ends in "/v1".

    It also answers Gemini's `generateContent` at `fake_openai.root_url` (a `GOOGLE_GEMINI_BASE_URL`), and
    Anthropic's `messages` there (an Anthropic client's `base_url`).
    """
    fake = FakeOpenAI()
    routes = [
        Route("/v1/chat/completions", fake.chat_completions, methods=["POST"]),
        Route("/v1beta/models/{model}:generateContent", fake.gemini_generate_content, methods=["POST"]),
        Route("/v1/messages", fake.anthropic_messages, methods=["POST"]),
    ]
    with serve_on_loopback(Starlette(routes=routes)) as base_url:
        fake.root_url = base_url
        fake.base_url = f"{base_url}/v1"
        yield fake



# Telemetry: the SDKs are imported only by the tests that use these fixtures.

FAKE_SENTRY_KEY = "0123456789abcdef0123456789abcdef"
FAKE_SENTRY_PROJECT = "42"


def _sentry_code(value: Any) -> bool:
    import sentry_sdk

    if isinstance(value, (staticmethod, classmethod)):
        value = value.__func__
    return isinstance(value, types.FunctionType) and value.__code__.co_filename.startswith(sentry_sdk.__path__[0])


def _sentry_patch_points() -> list[Any]:
    """The modules and classes Sentry's integrations may patch: those their modules import, with the modules'
    own classes and submodules (fastapi.routing), each integration `sentry_sdk.init` sets up by default
    imported here as init would import it."""
    import sentry_sdk.integrations

    for _ in sentry_sdk.integrations.iter_default_integrations(True):
        pass
    points: dict[int, Any] = {}

    def add_module(module: types.ModuleType, submodules: bool) -> None:
        points[id(module)] = module
        for inner in list(vars(module).values()):
            if isinstance(inner, type) and vars(inner).get("__module__") == module.__name__:
                points[id(inner)] = inner
            elif submodules and isinstance(inner, types.ModuleType) and inner.__name__.startswith(module.__name__ + "."):
                add_module(inner, submodules=False)

    for name, module in list(sys.modules.items()):
        if not name.startswith("sentry_sdk.integrations"):
            continue
        for value in list(vars(module).values()):
            if isinstance(value, types.ModuleType) and not value.__name__.startswith("sentry_sdk"):
                add_module(value, submodules=True)
            elif isinstance(value, type) and not value.__module__.startswith("sentry_sdk"):
                points[id(value)] = value
    return list(points.values())


@contextmanager
def _sentry_patches_undone() -> Iterator[None]:
    """Undoes what `sentry_sdk.init` patched in other libraries for the rest of the process (logging's
    `Logger.callHandlers`, `sys.excepthook`, threads' start, httpx's and the model SDKs' calls, ...): a later
    test would otherwise run inside Sentry's wrappers, in whatever process the scheduler put it. The next
    init patches them again."""
    import sentry_sdk.integrations as integrations
    from sentry_sdk.scope import global_event_processors

    saved = [(point, dict(vars(point))) for point in _sentry_patch_points()]
    installed, processed = set(integrations._installed_integrations), set(integrations._processed_integrations)
    # Set up again, an integration adds its event processors again (two de-duplicators drop every error event).
    processors = list(global_event_processors)
    try:
        yield
    finally:
        for point, before in saved:
            for name, value in list(vars(point).items()):
                if before.get(name) is not value and _sentry_code(value):
                    if name in before:
                        setattr(point, name, before[name])
                    else:
                        delattr(point, name)
        integrations._installed_integrations.intersection_update(installed)
        integrations._processed_integrations.intersection_update(processed)
        global_event_processors[:] = processors


@contextmanager
def _fresh_sentry_scopes() -> Iterator[None]:
    """The test runs in Sentry scopes as a new process has them, and the process's own are put back after: the
    breadcrumbs a host's records left on the isolation scope, the trace and attributes an earlier client set on
    the global one would otherwise go with a later test's events and trace headers."""
    import sentry_sdk.scope as scopes
    from sentry_sdk.scope import Scope, ScopeType

    saved = Scope.get_global_scope(), scopes._isolation_scope.get(), scopes._current_scope.get()
    scopes._global_scope = Scope(ty=ScopeType.GLOBAL)
    scopes._global_scope.set_client(saved[0].client)
    scopes._isolation_scope.set(Scope(ty=ScopeType.ISOLATION))
    scopes._current_scope.set(Scope(ty=ScopeType.CURRENT))
    try:
        yield
    finally:
        scopes._global_scope = saved[0]
        scopes._isolation_scope.set(saved[1])
        scopes._current_scope.set(saved[2])


def _unbind_library_tracers() -> None:
    """ADK's module-level tracer is bound to the tracer provider installed when it was first used (or imported),
    for good: a fresh proxy follows the provider installed now."""
    from opentelemetry.trace import ProxyTracer

    tracing = sys.modules.get("google.adk.telemetry.tracing")
    if tracing is not None:
        tracing.tracer = ProxyTracer("gcp.vertex.agent")


@pytest.fixture
def global_telemetry_restored() -> Iterator[None]:
    """Puts back Sentry's scopes and client and what its integrations and the set-up patched, the global tracer
    provider, traced functions and the LangChain hook."""
    import sentry_sdk
    from opentelemetry import trace
    from opentelemetry.sdk.trace import TracerProvider
    from opentelemetry.util._once import Once
    from sentry_sdk.scope import remove_external_propagation_context
    from sentry_sdk.tracing_utils import Baggage
    from tavo_core.telemetry.opentelemetry.instrument.functions import TAVOFunctionsInstrumentor
    from tavo_core.telemetry.opentelemetry.langchain import uninstrument_langchain

    previous_client = sentry_sdk.get_global_scope().client
    # The set-up wraps the ways a trace's sampling context leaves the SDK.
    saved_baggage = dict(vars(Baggage))
    saved_provider = (trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE)
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = None, Once()
    _unbind_library_tracers()
    with _sentry_patches_undone(), _fresh_sentry_scopes():
        yield
        client = sentry_sdk.get_global_scope().client
        if client is not previous_client:
            client.close(timeout=2)
    _unbind_library_tracers()
    TAVOFunctionsInstrumentor().uninstrument()
    uninstrument_langchain()
    remove_external_propagation_context()
    for name, value in list(vars(Baggage).items()):
        if name not in saved_baggage:
            delattr(Baggage, name)
        elif saved_baggage[name] is not value:
            setattr(Baggage, name, saved_baggage[name])
    if isinstance(trace._TRACER_PROVIDER, TracerProvider):
        trace._TRACER_PROVIDER.shutdown()
    trace._TRACER_PROVIDER, trace._TRACER_PROVIDER_SET_ONCE = saved_provider


class ReceivedBySentry:
    """What the Sentry stand-in was sent: envelopes, OTLP trace posts (headers, body) and every raw body."""

    def __init__(self) -> None:
        self.envelopes: list[Any] = []
        self.otlp: list[tuple[dict[str, str], dict[str, Any]]] = []
        self.raw: list[bytes] = []

    def events(self) -> list[dict[str, Any]]:
        return [item.get_event() for envelope in self.envelopes for item in envelope.items if item.get_event()]

    def error_events(self) -> list[dict[str, Any]]:
        return [event for event in self.events() if event.get("exception")]


@pytest.fixture
def fake_sentry(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[tuple[str, ReceivedBySentry]]:
    """A Sentry ingestion stand-in under uvicorn on 127.0.0.1; yields (DSN, ReceivedBySentry)."""
    import gzip
    import json

    from sentry_sdk.envelope import Envelope
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import Response
    from starlette.routing import Route

    received = ReceivedBySentry()

    async def envelope(request: Request) -> Response:
        body = await request.body()
        if request.headers.get("content-encoding") == "gzip":
            body = gzip.decompress(body)
        received.raw.append(body)
        received.envelopes.append(Envelope.deserialize(body))
        return Response('{"id": "1"}', media_type="application/json")

    async def otlp(request: Request) -> Response:
        body = await request.body()
        received.raw.append(body)
        received.otlp.append((dict(request.headers), json.loads(body)))
        return Response("{}", media_type="application/json")

    app = Starlette(
        routes=[
            Route(f"/api/{FAKE_SENTRY_PROJECT}/envelope/", envelope, methods=["POST"]),
            Route(f"/api/{FAKE_SENTRY_PROJECT}/integration/otlp/v1/traces/", otlp, methods=["POST"]),
        ]
    )
    with serve_on_loopback(app) as base_url:
        yield f"{base_url.replace('http://', f'http://{FAKE_SENTRY_KEY}@')}/{FAKE_SENTRY_PROJECT}", received
