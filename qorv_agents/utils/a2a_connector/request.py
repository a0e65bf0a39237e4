"""The request sent to a remote agent: one user message, as `message/stream` or `message/send` parameters."""

from __future__ import annotations

import json
import uuid
from collections.abc import Mapping
from typing import Any

from a2a.types import MessageSendParams, SendStreamingMessageRequest

def message_payload(
    message: str | dict[str, Any], task_id: str | None = None, context_id: str | None = None
) -> dict[str, Any]:
    """The user message to send: a string as it is, anything else as JSON text."""
    text = message if isinstance(message, str) else json.dumps(message)
    message_map: dict[str, Any] = {
        "role": "user",
        "parts": [{"type": "text", "text": text}],
        "messageId": str(uuid.uuid4()),
    }
    if task_id:
        message_map["taskId"] = task_id
    if context_id:
        message_map["contextId"] = context_id
    return {"message": message_map}


def _send_params(message: str | dict[str, Any], options: Mapping[str, Any]) -> MessageSendParams:
    payload = message_payload(message, options.get("task_id"), options.get("context_id"))
    metadata = options["metadata"] if "metadata" in options else {}
    return MessageSendParams(**payload, metadata=metadata)


def streaming_request(message: str | dict[str, Any], options: Mapping[str, Any]) -> SendStreamingMessageRequest:
    """The `message/stream` request for `message` and the send's keyword options."""
    params = _send_params(message, options)
    return SendStreamingMessageRequest(id=str(uuid.uuid4()), params=params)
