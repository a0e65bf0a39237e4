"""What the connector's records share: the names and states they read, the artifact entry, error records."""

from __future__ import annotations

from typing import Any

from a2a.types import TaskState
from pydantic import BaseModel

from qorv_agents.exceptions import StreamErrorRecord, stream_error_record
from qorv_core.text_masking import quoted_start

FINAL_RESPONSE_ARTIFACT = "final_response"
# The artifact a served agent streams its answer into, piece by piece.
STREAMED_ANSWER_ARTIFACT = "streaming_response"
NO_RESPONSE_TEXT = "No response received"
GENERIC_COMPLETION_TEXTS = ("Task completed successfully.", "Task completed successfully")

# States in which a remote task ends without an answer.
FAILED_TASK_STATES = frozenset({TaskState.failed, TaskState.canceled, TaskState.rejected})
# States in which a remote task waits for the user; the call ends there without an error.
WAITING_TASK_STATES = frozenset({TaskState.input_required, TaskState.auth_required})
TERMINAL_TASK_STATES = FAILED_TASK_STATES | {TaskState.completed}

# States (their text) of a remote task that gave no answer a caller could use.
UNANSWERED_TASK_STATES = frozenset({"failed", "canceled", "rejected", "auth-required"})

# Request settings (per-request credentials among them) that a caller sent: never handed back.
REQUEST_SETTINGS_KEYS = frozenset({"tool_configs"})


class ArtifactInfo(BaseModel):
    """Structured information on one artifact exchanged through the A2A protocol."""

    artifact_id: str | None = None
    name: str | None = None
    content_type: str | None = None
    mime_type: str | None = None
    file_name: str | None = None
    has_file_data: bool = False
    has_file_uri: bool = False
    file_data: str | None = None
    file_uri: str | None = None
    description: str | None = None
    parts: int | None = None


# How much of a remote's text an error text quotes: a remote may send megabytes where a line is expected,
# and the text goes to logs and to models.
QUOTED_CHARACTERS = 200


def quoted(text: str | bytes | bytearray) -> str:
    """The start of `text`, masked, its runs of white space made one space (only the start is read)."""
    head = text[: QUOTED_CHARACTERS * 2]
    said = head.decode(errors="replace") if isinstance(head, bytes | bytearray) else head
    return quoted_start(said, QUOTED_CHARACTERS, whole=len(head) == len(text))


def error_record(
    error_type: str, message: object, task_id: str | None = None, context_id: str | None = None
) -> StreamErrorRecord:
    """The record that ends a stream that failed on the client's side; the remote task's ids when it has one."""
    # Masked by the record itself, as every error text the package shows: the HTTP library's texts name the
    # remote's URL (user part and query included), an exception's text may quote the user's message.
    return stream_error_record(
        error_type, f"An unexpected error occurred: {message}", task_id=task_id, context_id=context_id
    )


def jsonrpc_error_record(error: Any, task_id: str | None = None, context_id: str | None = None) -> StreamErrorRecord:
    """The record for a JSON-RPC error answered by the remote agent: its code and the start of its message
    (as much as an error text quotes of a remote's answer), and the remote task's ids when the call
    already knows its task."""
    code = getattr(error, "code", None)
    message = quoted(str(getattr(error, "message", None) or "")) or "Unknown error"
    return stream_error_record(
        "remote_jsonrpc_error",
        f"Remote agent returned JSON-RPC error {code}: {message}",
        task_id=task_id,
        context_id=context_id,
        code=code,
    )


def unanswered_reason(response: Any) -> str | None:
    """Why a response record of `send_to_agent` holds no answer, or None when it holds one.

    An error record, or a remote task that failed, was canceled or rejected or waits for a sign-in. The
    reason names the remote task when the call knew it: a caller (a model) that tries again can tell the
    task may still run, and look it up or resume it instead of running the work twice.
    """
    if not isinstance(response, dict):
        return None
    state = response.get("task_state")
    if response.get("status") != "error" and state not in UNANSWERED_TASK_STATES:
        return None
    reason = str(response.get("content") or f"remote task {state}")
    task_id, context_id = response.get("task_id"), response.get("context_id")
    if task_id:
        reason += f" (remote task {task_id}, context {context_id or 'unknown'})"
    return reason


def public_metadata(metadata: Any) -> dict[str, Any] | None:
    """A copy of a remote event's metadata without the request settings the caller sent."""
    if not isinstance(metadata, dict):
        return None
    return {key: value for key, value in metadata.items() if key not in REQUEST_SETTINGS_KEYS}
