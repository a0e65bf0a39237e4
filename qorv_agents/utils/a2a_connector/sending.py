"""Sending the request to a remote agent and reading its answer as protocol events (the connector's only I/O)."""

from __future__ import annotations

from collections.abc import AsyncGenerator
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

def timeout_text(exc: httpx.TimeoutException) -> str:
    if isinstance(exc, httpx.PoolTimeout):
        return "No connection to the remote agent came free in time: the HTTP client's connection limit is reached"
    return f"Request to the remote agent timed out ({type(exc).__name__})"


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
