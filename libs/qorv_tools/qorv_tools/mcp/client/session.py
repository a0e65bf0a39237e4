"""Open an MCP client session over the transport a server's settings name."""

import asyncio
import dataclasses
import re
from collections.abc import AsyncIterator, Iterator
from contextlib import AbstractAsyncContextManager, asynccontextmanager, contextmanager
from datetime import timedelta
from typing import Any
from urllib.parse import urljoin, urlparse

import anyio
import anyio.lowlevel
import httpx
from mcp import ClientSession
from mcp.client.sse import sse_client
from mcp.client.streamable_http import RequestContext, StreamableHTTPTransport
from mcp.shared._httpx_utils import MCP_DEFAULT_TIMEOUT, create_mcp_http_client, next_request_within_origin
from mcp.shared.exceptions import McpError
from mcp.shared.message import SessionMessage
from mcp.types import (
    CONNECTION_CLOSED,
    INTERNAL_ERROR,
    ErrorData,
    JSONRPCError,
    JSONRPCMessage,
    JSONRPCRequest,
    JSONRPCResponse,
)
from qorv_core.text_masking import quoted_start

from qorv_tools.mcp.client.config import MCPConfiguration
from qorv_tools.mcp.client.message_size import ACCEPT_ENCODING, bounding_hook
from qorv_tools.mcp.client.stdio import stdio_streams

NO_ANSWER_MESSAGE = "MCP server ended the response stream without answering the request"
# The longest wait for the end-of-session request: the call has its answer (or its failure) already.
SESSION_END_TIMEOUT = 5.0
# How much longer than `read_timeout` an HTTP read may wait: the session's own time-out fires
# first, with its clearer error, and a long tool call is never cut by the HTTP layer before it.
HTTP_READ_MARGIN = 5.0


# What did not happen in time, per httpx time-out; the phase names the limit in the request's settings.
_TIMEOUT_WHATS: dict[type[httpx.TimeoutException], tuple[str, str]] = {
    httpx.ConnectTimeout: ("connect", "no connection to {where}"),
    httpx.ReadTimeout: ("read", "no answer to {method} {where}"),
    httpx.WriteTimeout: ("write", "{method} {where} not sent"),
    httpx.PoolTimeout: ("pool", "no free connection for {method} {where}"),
}


def _described_timeout(error: httpx.TimeoutException) -> httpx.TimeoutException:
    """The same time-out, saying what timed out: httpx's own text is often empty ("... failed: ").

    Only the scheme, host, port and path of the request are named: its user part and query may
    hold secrets.
    """
    if str(error) or type(error) not in _TIMEOUT_WHATS:
        return error
    try:
        request = error.request
    except RuntimeError:  # raised without a request
        return error
    phase, what = _TIMEOUT_WHATS[type(error)]
    text = what.format(method=request.method, where=_where(request))
    seconds = request.extensions.get("timeout", {}).get(phase)
    if isinstance(seconds, int | float):
        text += f" within {seconds:g} s"
    return type(error)(text, request=request)


def _single_cause(error: BaseExceptionGroup) -> BaseException:
    """The one real failure inside nested task-group wrappers, or the group itself.

    A group holding a cancellation is that cancellation: whatever else failed as the session was
    torn down (a stream closed under a reader) failed because the call was cancelled.
    """
    cancelled, _ = error.split(asyncio.CancelledError)
    if cancelled is not None:
        return _single_cause(cancelled)
    cause: BaseException = error
    while isinstance(cause, BaseExceptionGroup) and len(cause.exceptions) == 1:
        cause = cause.exceptions[0]
    return cause


class _AnswerWatcher:
    """Passes messages on to the session and notes whether one of them answered `request_id`."""

    def __init__(self, writer: Any, request_id: Any) -> None:
        self._writer = writer
        self._request_id = request_id
        self.answered = False
        self.failure: Exception | None = None

    async def send(self, item: SessionMessage | Exception) -> None:
        if isinstance(item, Exception):
            self.failure = item
        elif isinstance(item.message.root, JSONRPCResponse | JSONRPCError) and item.message.root.id == self._request_id:
            self.answered = True
        await self._writer.send(item)


def _refusal_text(response: httpx.Response) -> str:
    return f"MCP server answered {response.status_code} {response.reason_phrase} to POST {_where(response.request)}"


class _TransportEnd:
    """Why an HTTP transport stopped, where the SDK's transport logs it and closes its streams: a notification
    the server refused (the transport sends nothing more), or a message past the size a session reads or
    in a coding it cannot decode."""

    def __init__(self) -> None:
        self.error: Exception | None = None
        self.stopped = anyio.Event()

    def refused(self, response: httpx.Response) -> None:
        self.unread(McpError(ErrorData(code=INTERNAL_ERROR, message=_refusal_text(response))))

    def unread(self, error: Exception) -> None:
        self.error = error
        self.stopped.set()

    def http_client(
        self, headers: dict[str, str] | None = None, timeout: httpx.Timeout | None = None, auth: httpx.Auth | None = None
    ) -> httpx.AsyncClient:
        """The SDK's HTTP client, each message it reads decoded and bounded in size."""
        client = create_mcp_http_client(headers=headers, timeout=timeout, auth=auth)
        if not any(name.lower() == "accept-encoding" for name in headers or {}):
            client.headers["Accept-Encoding"] = ACCEPT_ENCODING  # the codings a session decodes within its bound
        client.event_hooks["response"].append(bounding_hook(self.unread))
        return client


@contextmanager
def _named_end(end: _TransportEnd) -> Iterator[None]:
    """The session's failure on the streams a stopped transport closed names why it stopped instead."""
    try:
        yield
    except BaseException as error:
        cause = _single_cause(error) if isinstance(error, BaseExceptionGroup) else error
        closed = isinstance(cause, anyio.ClosedResourceError | anyio.BrokenResourceError) or (
            isinstance(cause, McpError) and cause.error.code == CONNECTION_CLOSED
        )
        if end.error is None or not closed:
            raise
        raise end.error from error


class _AnsweringTransport(StreamableHTTPTransport):
    """Streamable HTTP whose requests always get an answer, and whose end-of-session request is bounded.

    The SDK's transport gives up silently when a request's response stream ends without a
    response (the server died mid-call), which leaves the request pending forever. Here such
    a request is answered with a connection-closed error instead.
    """

    def __init__(self, url: str, *, end_timeout: float) -> None:
        super().__init__(url)
        self._end_timeout = end_timeout
        self.end = _TransportEnd()

    async def terminate_session(self, client: httpx.AsyncClient) -> None:
        # The SDK waits for the answer to its DELETE as long as its client reads (300 s): a server
        # that stopped answering would hold a call that has already timed out that long again.
        # Shielded: when a call failed (an HTTP error status, say), the session's task group is being
        # cancelled, and the request ending the session would be cancelled before it was sent,
        # leaving the session open on the server.
        with anyio.move_on_after(self._end_timeout, shield=True):
            await super().terminate_session(client)

    async def _handle_post_request(self, ctx: RequestContext) -> None:
        request = ctx.session_message.message.root
        if not isinstance(request, JSONRPCRequest):
            try:
                await super()._handle_post_request(ctx)
            except httpx.HTTPStatusError as refused:
                self.end.refused(refused.response)
                raise
            return
        watcher = _AnswerWatcher(ctx.read_stream_writer, request.id)
        # The transport only calls send() on the writer, which the watcher passes on.
        await super()._handle_post_request(dataclasses.replace(ctx, read_stream_writer=watcher))  # type: ignore[arg-type]
        if watcher.answered:
            return
        message = NO_ANSWER_MESSAGE
        if watcher.failure is not None:
            message += f" ({type(watcher.failure).__name__}: {watcher.failure})"
        error = JSONRPCError(jsonrpc="2.0", id=request.id, error=ErrorData(code=CONNECTION_CLOSED, message=message))
        try:
            await ctx.read_stream_writer.send(SessionMessage(JSONRPCMessage(error)))
        except (anyio.ClosedResourceError, anyio.BrokenResourceError):
            pass  # the session is closing (after a time-out, say): nobody waits for the answer any more


@asynccontextmanager
async def _streamable_http_streams(config: MCPConfiguration) -> AsyncIterator[tuple[Any, Any]]:
    # The SDK's `streamable_http_client`, with the answering transport in place of its own.
    read_stream_writer, read_stream = anyio.create_memory_object_stream[SessionMessage | Exception](0)
    write_stream, write_stream_reader = anyio.create_memory_object_stream[SessionMessage](0)
    transport = _AnsweringTransport(config.url or "", end_timeout=min(SESSION_END_TIMEOUT, config.read_timeout))
    async with transport.end.http_client(headers=config.headers, timeout=_http_timeout(config)) as client:
        async with anyio.create_task_group() as task_group:
            try:

                def start_get_stream() -> None:
                    task_group.start_soon(transport.handle_get_stream, client, read_stream_writer)

                task_group.start_soon(
                    transport.post_writer,
                    client,
                    write_stream_reader,
                    read_stream_writer,
                    write_stream,
                    start_get_stream,
                    task_group,
                )
                try:
                    with _named_end(transport.end):
                        yield read_stream, write_stream
                finally:
                    if transport.session_id:
                        await transport.terminate_session(client)
                    task_group.cancel_scope.cancel()
            finally:
                await read_stream_writer.aclose()
                await write_stream.aclose()


_SSE_LINE_END = re.compile(rb"\r\n|\r|\n")


class _OpeningWatch(httpx.AsyncByteStream):
    """An SSE server's event stream, watched until the server names its message endpoint.

    The SDK's reader hands a message sent before the endpoint (parsed or not) and an endpoint on another
    origin to a stream nobody reads until the endpoint is known, and waits there for good. Here the first
    such event tells `end`, naming the server, which ends the opening at once. After the endpoint the body
    passes as it comes.
    """

    def __init__(self, stream: httpx.AsyncByteStream, url: str, end: "_TransportEnd") -> None:
        self._stream = stream
        self._url = url
        self._end = end

    async def __aiter__(self) -> AsyncIterator[bytes]:
        watching, line, event, data = True, bytearray(), b"", bytearray()
        after_cr = False  # the last chunk ended with "\r": a "\n" first in this one ends no line
        async for chunk in self._stream:
            start = 1 if after_cr and chunk.startswith(b"\n") else 0
            after_cr = False
            for found in _SSE_LINE_END.finditer(chunk, start) if watching else ():
                line += chunk[start : found.start()]
                start = found.end()
                after_cr = found.group() == b"\r" and start == len(chunk)
                if line:
                    field, _, value = bytes(line).partition(b":")
                    line.clear()
                    value = value[1:] if value.startswith(b" ") else value
                    event = value if field == b"event" else event
                    if field == b"data":
                        data += value + b"\n"
                    continue
                error = self._opening_error(event.decode(errors="replace") or "message", bytes(data[:-1]))
                if error is not None:
                    self._end.unread(error)
                    raise error
                watching = event != b"endpoint"
                event, data = b"", bytearray()
                if not watching:
                    break
            if watching:
                line += chunk[start:]
            yield chunk

    def _opening_error(self, event: str, data: bytes) -> Exception | None:
        """What ends the opening at this event, if anything: a message before the endpoint, or an endpoint elsewhere."""
        where = _where_url(httpx.URL(self._url))
        if event == "message" and data:
            try:
                JSONRPCMessage.model_validate_json(data)
            except ValueError:
                text = f"MCP server at {where} sent a first message that is not JSON-RPC: {_quoted(data)}"
            else:
                text = f"MCP server at {where} sent a message before naming its message endpoint"
            return McpError(ErrorData(code=INTERNAL_ERROR, message=text))
        if event == "endpoint":
            # The SDK's own reading of "another origin" (the text of scheme and host:port, after joining), so that no
            # endpoint it refuses gets past here: its refusal goes to a stream nobody reads yet.
            endpoint = urljoin(self._url, data.decode(errors="replace"))
            named, given = urlparse(endpoint), urlparse(self._url)
            if (named.scheme, named.netloc) != (given.scheme, given.netloc):
                text = f"MCP server at {where} named a message endpoint on another origin: {_where_url(httpx.URL(endpoint))}"
                return McpError(ErrorData(code=INTERNAL_ERROR, message=text))
        return None

    async def aclose(self) -> None:
        await self._stream.aclose()


def _quoted(data: bytes) -> str:
    return quoted_start(data[:200].decode(errors="replace"), 200, whole=len(data) <= 200)


def _where(request: httpx.Request) -> str:
    """The request's scheme, host, port and path: its user part and query may hold secrets."""
    return _where_url(request.url)


def _where_url(url: httpx.URL) -> str:
    return f"{url.scheme}://{url.netloc.decode('ascii')}{url.path}"


@asynccontextmanager
async def _sse_streams(config: MCPConfiguration) -> AsyncIterator[tuple[Any, Any]]:
    """The SDK's SSE client, where a message the server refuses with an HTTP error fails its request at once.

    The SDK's client logs such a status and stops sending, and the request waits for an answer that never
    comes until `read_timeout` (300 s by default) has passed. Here a hook on the HTTP client answers the
    refused request with an error naming the status, as streamable HTTP fails it.
    """
    answers_writer, answers = anyio.create_memory_object_stream[SessionMessage | Exception](0)

    # Redirects the transport followed per request id: past the client's budget it follows no more.
    redirects: dict[Any, int] = {}
    end = _TransportEnd()

    async def answer_refused_request(response: httpx.Response, max_redirects: int) -> None:
        body = _posted_body(response.request)
        if body is None:
            return
        try:
            message = JSONRPCMessage.model_validate_json(body)
        except ValueError:
            return
        if not isinstance(message.root, JSONRPCRequest):
            if not response.is_success and not response.is_redirect:
                end.refused(response)  # the transport sends nothing more
            return  # nobody waits for a notification's answer
        request_id = message.root.id
        if response.is_success:
            redirects.pop(request_id, None)
            return
        # Hooks see each redirect too; the transport then sends the request on to its target.
        if _followed_redirect(response) and redirects.get(request_id, 0) < max_redirects:
            redirects[request_id] = redirects.get(request_id, 0) + 1
            return
        redirects.pop(request_id, None)
        text = _refusal_text(response)
        error = JSONRPCError(jsonrpc="2.0", id=request_id, error=ErrorData(code=INTERNAL_ERROR, message=text))
        # The session may be closing, or the server's stream have ended: nobody reads any more.
        with anyio.move_on_after(SESSION_END_TIMEOUT):
            try:
                await answers_writer.send(SessionMessage(JSONRPCMessage(error)))
            except (anyio.ClosedResourceError, anyio.BrokenResourceError):
                pass

    def client_with_hook(
        headers: dict[str, str] | None = None, timeout: httpx.Timeout | None = None, auth: httpx.Auth | None = None
    ) -> httpx.AsyncClient:
        client = end.http_client(headers=headers, timeout=timeout, auth=auth)

        async def hook(response: httpx.Response) -> None:
            if response.request.method == "GET" and response.headers.get("content-type", "").startswith("text/event-stream"):
                stream = response.stream
                assert isinstance(stream, httpx.AsyncByteStream)  # an async client's response
                # The setting's URL as written, which the SDK's reader compares the endpoint with.
                response.stream = _OpeningWatch(stream, config.url or "", end)
            await answer_refused_request(response, client.max_redirects)

        client.event_hooks["response"].append(hook)
        return client

    opening = anyio.CancelScope()

    async def end_opening_when_stopped() -> None:
        # Until the server names its message endpoint, the SDK's reader hands its failure (an event past the
        # size limit, a body it cannot decode) to a stream nobody reads yet, and waits there for good.
        with opening:
            await end.stopped.wait()
            guard.cancel_scope.cancel()

    try:
        async with anyio.create_task_group() as guard:
            guard.start_soon(end_opening_when_stopped)
            # The event stream carries every answer: it may stay silent as long as a request may wait.
            # Opening it waits on it as well (for the server's message endpoint).
            async with sse_client(
                config.url or "",
                headers=config.headers,
                sse_read_timeout=config.read_timeout + HTTP_READ_MARGIN,
                httpx_client_factory=client_with_hook,
            ) as (read_stream, write_stream):
                opening.cancel()
                async with anyio.create_task_group() as task_group:

                    async def pass_on_server_messages() -> None:
                        # The end of the server's stream ends the session's: its waiting requests fail at once.
                        async with answers_writer:
                            async for item in read_stream:
                                await answers_writer.send(item)

                    task_group.start_soon(pass_on_server_messages)
                    try:
                        with _named_end(end):
                            yield answers, write_stream
                    finally:
                        task_group.cancel_scope.cancel()
        if guard.cancel_scope.cancelled_caught and end.error is not None:
            raise end.error
    finally:
        # Also when connecting failed, before the streams were handed on.
        await answers_writer.aclose()
        await answers.aclose()


def _posted_body(request: httpx.Request) -> bytes | None:
    """The body of a POST the transport sent, or None when it is no POST or cannot be read without consuming it.

    A request that followed a redirect carries the first request's body as an unread stream (httpx raises
    `RequestNotRead` for its `content`); the transport's bodies are bytes held in memory, read again safely.
    """
    if request.method != "POST":
        return None
    try:
        return request.content
    except httpx.RequestNotRead:
        if isinstance(request.stream, httpx.ByteStream):
            return b"".join(request.stream)
        return None


def _followed_redirect(response: httpx.Response) -> bool:
    """Whether the SDK's transport follows this redirect of a POST (307 or 308 within the server's origin).

    A hook sees the response before httpx has built the next request: it is built here as httpx would,
    and judged by the transport's own rule.
    """
    if not response.has_redirect_location:
        return False
    method = response.request.method if response.status_code in (307, 308) else "GET"
    probe = httpx.Response(response.status_code, headers=response.headers, request=response.request)
    probe.next_request = httpx.Request(method, response.request.url.join(response.headers["Location"]))
    return next_request_within_origin(probe) is not None


def _http_timeout(config: MCPConfiguration) -> httpx.Timeout:
    """Every HTTP wait of a session bounded by the server's `read_timeout` (the SDK reads for 300 s)."""
    return httpx.Timeout(min(MCP_DEFAULT_TIMEOUT, config.read_timeout), read=config.read_timeout + HTTP_READ_MARGIN)


def _transport_streams(config: MCPConfiguration) -> AbstractAsyncContextManager[tuple[Any, ...]]:
    if config.transport == "stdio":
        # A server that stops answering is ended when the session closes: stdin closed, then
        # terminated, then killed, a few seconds at most.
        return stdio_streams(config.command or "", list(config.args))
    if config.transport == "sse":
        return _sse_streams(config)
    return _streamable_http_streams(config)


@asynccontextmanager
async def create_session(config: MCPConfiguration) -> AsyncIterator[ClientSession]:
    """Yield a ClientSession that the caller still has to `initialize`.

    Every request of the session waits at most `config.read_timeout` seconds for its answer;
    the end-of-session request (streamable HTTP) at most a few seconds more.
    Leaving the context closes the session and its transport (a stdio server process ends).
    Failures surface as themselves rather than wrapped in the transports' task-group
    exception groups; an HTTP time-out says what timed out.
    """
    try:
        async with _transport_streams(config) as streams:
            read_stream, write_stream = streams[0], streams[1]
            read_timeout = timedelta(seconds=config.read_timeout)
            async with ClientSession(read_stream, write_stream, read_timeout_seconds=read_timeout) as session:
                yield session
    except BaseExceptionGroup as group:
        await _raise_pending_cancellation()
        cause = _single_cause(group)
        if cause is group:
            raise
        if isinstance(cause, httpx.TimeoutException):
            cause = _described_timeout(cause)
        raise cause from None
    except httpx.TimeoutException as error:
        await _raise_pending_cancellation()
        described = _described_timeout(error)
        if described is error:
            raise
        raise described from error
    except Exception:
        await _raise_pending_cancellation()
        raise


async def _raise_pending_cancellation() -> None:
    """Raise the cancellation of the calling task if one is under way.

    Cancelled while the server was sending, the session's transport fails as it is torn down (a stream
    closed under its reader), and its task group raises that failure in place of the cancellation: a
    caller would take a cancelled call (`task.cancel()`, `asyncio.timeout`) for a failed one, and answer
    it, instead of stopping.
    """
    try:
        task = asyncio.current_task()
    except RuntimeError:  # not on an asyncio loop
        return
    if task is None or not task.cancelling():
        return
    # An anyio cancel scope delivers its cancellation again, as its own; a task's cancel() was
    # delivered once already, and is raised anew (asyncio.timeout makes it its TimeoutError).
    await anyio.lowlevel.checkpoint()
    raise asyncio.CancelledError()
