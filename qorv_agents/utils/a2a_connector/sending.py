"""Sending the request to a remote agent and reading its answer as protocol events (the connector's only I/O)."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncGenerator
from contextlib import aclosing
from types import TracebackType
from typing import Any

import httpx
from a2a.types import (
    AgentCard,
    JSONRPCErrorResponse,
    SendMessageRequest,
    SendMessageResponse,
    SendStreamingMessageRequest,
    SendStreamingMessageResponse,
)
from httpx_sse import EventSource

from qorv_agents.exceptions import RemoteAgentError
from qorv_agents.utils.a2a_connector.http_clients import http_client_options, shared_http_clients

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
        f"({type(exc).__name__})"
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

    A card that says it does not stream is sent `message/send` with the same parameters.
    """
    streams = agent_card.capabilities is None or agent_card.capabilities.streaming is not False
    if not streams:
        send = SendMessageRequest(id=request.id, params=request.params)
        body = send.model_dump(mode="json", exclude_none=True)
        response = await http_client.post(agent_card.url, json=body)
        yield _plain_json_result(response, SendMessageResponse)
        return

    body = request.model_dump(mode="json", exclude_none=True)
    headers = {"Accept": "text/event-stream", "Cache-Control": "no-store"}
    async with http_client.stream("POST", agent_card.url, json=body, headers=headers) as response:
        content_type = response.headers.get("content-type", "").partition(";")[0].strip()
        if content_type != "text/event-stream":
            # An error before the stream began comes as one plain JSON-RPC body.
            await response.aread()
            yield _plain_json_result(response, SendStreamingMessageResponse)
            return
        async for sse in EventSource(response).aiter_sse():
            if not sse.data:
                continue
            item = SendStreamingMessageResponse.model_validate_json(sse.data).root
            if isinstance(item, JSONRPCErrorResponse):
                yield item
                return
            yield item.result


def _plain_json_result(response: httpx.Response, response_type: Any) -> Any:
    """The result, or the JSON-RPC error response, of a plain JSON answer."""
    try:
        data = response.json()
    except ValueError:
        response.raise_for_status()
        raise RemoteAgentError(
            f"Remote agent answered with {response.headers.get('content-type') or 'no content type'}, not JSON-RPC"
        ) from None
    if isinstance(data, dict) and "error" in data:
        return JSONRPCErrorResponse.model_validate(data)
    response.raise_for_status()
    return response_type.model_validate(data).root.result
