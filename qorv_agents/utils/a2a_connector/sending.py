"""Sending the request to a remote agent and reading its answer as protocol events (the connector's only I/O)."""

from __future__ import annotations

import asyncio
import uuid
from collections.abc import AsyncGenerator
from contextlib import aclosing
from types import TracebackType
from typing import Any

import httpx
from a2a.types import (
    AgentCard,
    GetTaskRequest,
    GetTaskResponse,
    JSONRPCErrorResponse,
    MessageSendConfiguration,
    SendMessageRequest,
    SendMessageResponse,
    SendStreamingMessageRequest,
    SendStreamingMessageResponse,
    Task,
    TaskQueryParams,
)
from httpx_sse import EventSource
from pydantic import ValidationError
from qorv_inference.schema import mask_url_secrets

from qorv_agents.exceptions import RemoteAgentError
from qorv_agents.utils.a2a_connector.http_clients import http_client_options, shared_http_clients
from qorv_agents.utils.a2a_connector.records import TERMINAL_TASK_STATES, WAITING_TASK_STATES

# A task a card without streaming answered with before it ended is asked for again after these pauses,
# doubling from the first to the last.
FIRST_POLL_SECONDS = 0.1
LAST_POLL_SECONDS = 2.0
SETTLED_TASK_STATES = TERMINAL_TASK_STATES | WAITING_TASK_STATES

# How a caller lets a slow remote take longer, said where a wait for it ran out.
LONGER_WAIT_HINT = (
    'to wait longer, give the call a longer read time-out: http_kwargs={"timeout": httpx.Timeout(60.0, read=<seconds>)} '
    "(register_a2a_agents takes the same http_kwargs for an agent's A2A tools)"
)


def remote_name(agent_card: AgentCard) -> str:
    """The remote agent as error texts name it: its name and its address."""
    return f"'{agent_card.name}' at {agent_card.url}"


def timeout_text(exc: httpx.TimeoutException, agent_card: AgentCard, http_kwargs: Any) -> str:
    """What timed out, naming the remote agent and the limit that ran out."""
    timeout = http_client_options(http_kwargs)["timeout"]
    if isinstance(exc, httpx.PoolTimeout):
        return "No connection to the remote agent came free in time: the HTTP client's connection limit is reached"
    if isinstance(exc, httpx.ConnectTimeout):
        return f"Could not connect to the remote agent {remote_name(agent_card)} within {timeout.connect} s (ConnectTimeout)"
    if isinstance(exc, httpx.WriteTimeout):
        return f"The remote agent {remote_name(agent_card)} took nothing of the request for {timeout.write} s (WriteTimeout)"
    return (
        f"Request to the remote agent timed out: {remote_name(agent_card)} sent nothing for {timeout.read} s "
        f"({type(exc).__name__}); {LONGER_WAIT_HINT}"
    )


def transport_error_text(exc: httpx.TransportError, agent_card: AgentCard) -> str:
    """A failure to reach or read the remote agent, naming it (the HTTP library's own text does not)."""
    if isinstance(exc, httpx.ConnectError):
        return f"Could not connect to the remote agent {remote_name(agent_card)}: {exc}"
    return f"Lost the connection to the remote agent {remote_name(agent_card)}: {exc or type(exc).__name__}"


class _End:
    """The reader's last word: it ended normally (`error` none) or failed."""

    def __init__(self, error: BaseException | None) -> None:
        self.error = error


class RemoteEvents:
    """The protocol events of one call, read by a task of their own on the caller's event loop.

    The reader keeps at most one event ahead of the caller. A caller that leaves early (breaks out,
    raises, is cancelled, or drops its stream) only has to stop that task: the task closes the HTTP
    response itself, on the loop, and `asyncio.run` waits for it before closing the loop. Had the
    response been closed inside the caller's generator instead, a generator dropped without being
    closed would have been closed after its loop, with a traceback on stderr.
    """

    def __init__(self, agent_card: AgentCard, request: SendStreamingMessageRequest, http_kwargs: Any) -> None:
        self._agent_card = agent_card
        self._request = request
        self._http_kwargs = http_kwargs
        self._items: asyncio.Queue[Any] = asyncio.Queue()
        self._room = asyncio.Semaphore(1)
        self._reader: asyncio.Task[None] | None = None

    async def __aenter__(self) -> RemoteEvents:
        self._reader = asyncio.create_task(self._read(), name=f"a2a-read:{self._agent_card.name}")
        self._reader.add_done_callback(self._ended)
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        reader = self._reader
        if reader is not None and not reader.done():
            reader.cancel()
            await asyncio.wait([reader])

    async def next(self) -> Any:
        """The next event, or None once the remote's answer is over; the reader's failure is raised here."""
        item = await self._items.get()
        if isinstance(item, _End):
            self._items.put_nowait(item)  # asked again, it says the same
            if item.error is not None:
                raise item.error
            return None
        self._room.release()
        return item

    async def _read(self) -> None:
        async with (
            shared_http_clients.lease(self._http_kwargs) as http_client,
            aclosing(read_events(http_client, self._agent_card, self._request)) as events,
        ):
            async for event in events:
                await self._room.acquire()
                self._items.put_nowait(event)

    def _ended(self, reader: asyncio.Task[None]) -> None:
        if reader.cancelled():
            error: BaseException | None = RemoteAgentError(f"Reading the remote agent {remote_name(self._agent_card)} was cancelled")
        else:
            error = reader.exception()
        self._items.put_nowait(_End(error))


async def read_events(
    http_client: httpx.AsyncClient, agent_card: AgentCard, request: SendStreamingMessageRequest
) -> AsyncGenerator[Any, None]:
    """Send the request and yield the remote's protocol events, or one JSON-RPC error response.

    A card that says it does not stream is sent `message/send` with the same parameters, asking the
    remote to answer at once with its task (not to wait for its end), which is then followed by
    `tasks/get`: the caller learns the task's ids before the long wait, so a wait cut short still
    names the task, to be looked up or resumed instead of run again. A remote that waits anyway
    answers with the whole task.
    """
    streams = agent_card.capabilities is None or agent_card.capabilities.streaming is not False
    if not streams:
        configuration = request.params.configuration or MessageSendConfiguration()
        params = request.params.model_copy(update={"configuration": configuration.model_copy(update={"blocking": False})})
        body = SendMessageRequest(id=request.id, params=params).model_dump(mode="json", exclude_none=True)
        response = await http_client.post(agent_card.url, json=body)
        answer = plain_json_answer(response, SendMessageResponse, agent_card)
        yield answer
        if isinstance(answer, Task):
            async for later in followed_task(http_client, agent_card, answer):
                yield later
        return

    body = request.model_dump(mode="json", exclude_none=True)
    headers = {"Accept": "text/event-stream", "Cache-Control": "no-store"}
    async with http_client.stream("POST", agent_card.url, json=body, headers=headers) as response:
        content_type = response.headers.get("content-type", "").partition(";")[0].strip()
        if content_type != "text/event-stream":
            # An error before the stream began comes as one plain JSON-RPC body.
            await response.aread()
            yield plain_json_answer(response, SendStreamingMessageResponse, agent_card)
            return
        async for sse in EventSource(response).aiter_sse():
            if not sse.data:
                continue
            item = protocol_answer(sse.data, SendStreamingMessageResponse, agent_card)
            yield item
            if isinstance(item, JSONRPCErrorResponse):
                return


async def followed_task(http_client: httpx.AsyncClient, agent_card: AgentCard, task: Task) -> AsyncGenerator[Any, None]:
    """The task as `tasks/get` gives it, each time it changed, until it ends or waits for the user.

    A peer need not wait for its task before it answers `message/send` (the caller may not have asked
    it to, or it stops waiting). A task that stays as it was for longer than the client's read time-out
    fails the call, as a stream that stays silent does.
    """
    silence = http_client.timeout.read
    unchanged_since = asyncio.get_running_loop().time()
    pause = FIRST_POLL_SECONDS
    seen = _news(task)
    while task.status.state not in SETTLED_TASK_STATES:
        await asyncio.sleep(pause)
        pause = min(pause * 2, LAST_POLL_SECONDS)
        request = GetTaskRequest(id=str(uuid.uuid4()), params=TaskQueryParams(id=task.id))
        response = await http_client.post(agent_card.url, json=request.model_dump(mode="json", exclude_none=True))
        answer = plain_json_answer(response, GetTaskResponse, agent_card)
        if not isinstance(answer, Task):
            yield answer  # a JSON-RPC error
            return
        now = asyncio.get_running_loop().time()
        news = _news(answer)
        if news != seen:
            task, seen, unchanged_since = answer, news, now
            yield task
        elif silence is not None and now - unchanged_since > silence:
            raise RemoteAgentError(
                f"The remote agent {remote_name(agent_card)} reported its task {task.status.state.value} "
                f"and nothing new for {silence:g} s; {LONGER_WAIT_HINT}"
            )


def _news(task: Task) -> tuple[Any, ...]:
    """What a caller reads of a task: its state, its status message's parts and its artifacts (not the ids or
    times a peer may give afresh each time it is asked)."""
    message = task.status.message
    parts = [part.model_dump(mode="json") for part in message.parts] if message is not None else []
    return task.status.state, parts, [artifact.model_dump(mode="json") for artifact in task.artifacts or []]


# How much of a remote's answer an error text quotes.
QUOTED_CHARACTERS = 200


def _quoted(text: str | bytes) -> str:
    """The start of `text`, its runs of white space made one space (only the start is read)."""
    head = text[: QUOTED_CHARACTERS * 2]
    quoted = " ".join((head.decode(errors="replace") if isinstance(head, bytes) else head).split())
    return quoted if len(quoted) <= QUOTED_CHARACTERS and len(head) == len(text) else quoted[:QUOTED_CHARACTERS] + "..."


def _jsonrpc_error(data: Any) -> JSONRPCErrorResponse | None:
    """`data` as a JSON-RPC error response, or none when it is not one (an HTTP server's own error body)."""
    error = data.get("error") if isinstance(data, dict) else None
    if not isinstance(error, dict) or not isinstance(error.get("code"), int):
        return None
    try:
        return JSONRPCErrorResponse.model_validate(data)
    except ValidationError:
        return None


def protocol_answer(data: str | bytes, response_type: Any, agent_card: AgentCard) -> Any:
    """The result, or the JSON-RPC error response, of one answer or stream event of the remote agent.

    Anything else (not JSON, or not an A2A answer) is refused with a `RemoteAgentError` that names the
    remote agent and quotes the start of what it sent.
    """
    try:
        answer = response_type.model_validate_json(data).root
    except ValidationError:
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} sent something that is not an A2A answer: {_quoted(data)}"
        ) from None
    return answer if isinstance(answer, JSONRPCErrorResponse) else answer.result


def plain_json_answer(response: httpx.Response, response_type: Any, agent_card: AgentCard) -> Any:
    """The result, or the JSON-RPC error response, of an answer that is not a stream.

    A JSON-RPC error is the remote's answer whatever the HTTP status; any other failure status is the
    HTTP server's refusal (a gateway's, a sign-in's), said with its status and the start of its body.
    """
    try:
        data = response.json()
    except ValueError:
        data = None
    error = _jsonrpc_error(data)
    if error is not None:
        return error
    if response.is_redirect:
        # Not followed: the request would go, body and credentials with it, to an address no card named.
        target = response.headers.get("location") or "no address"
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} redirected the request: HTTP {response.status_code} "
            f"{response.reason_phrase} to {mask_url_secrets(target)}; give its card the address it redirects to"
        )
    if response.is_error:
        body = f": {_quoted(response.content)}" if data is not None else ""
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} refused the request: HTTP {response.status_code} "
            f"{response.reason_phrase}{body}"
        )
    if data is None:
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} answered with "
            f"{response.headers.get('content-type') or 'no content type'}, not JSON-RPC"
        )
    return protocol_answer(response.content, response_type, agent_card)
