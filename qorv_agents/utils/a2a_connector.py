"""Client of remote agents over the Agent-to-Agent (A2A) protocol.

`A2AConnector` sends one user message to a remote agent and turns the remote task's protocol
events into plain response records. The conversions (one protocol event in, one new record or
nothing out) are module functions that never change their inputs; `_CallState` keeps what one
call has seen (artifacts, the task's state), and only `_stream_and_process_messages` talks to the
network, over an HTTP client shared per event loop and client configuration (`_HttpClients`).
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import math
import ssl
import threading
import uuid
from collections import OrderedDict
from collections.abc import AsyncGenerator, AsyncIterator, Callable, Mapping
from contextlib import aclosing, asynccontextmanager
from typing import Any, NamedTuple, cast

import httpx
from a2a.client import A2AClient
from a2a.types import (
    AgentCard,
    JSONRPCErrorResponse,
    Message,
    MessageSendParams,
    SendMessageRequest,
    SendMessageResponse,
    SendStreamingMessageRequest,
    SendStreamingMessageResponse,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatusUpdateEvent,
)
from a2a.utils import get_text_parts
from httpx_sse import EventSource
from pydantic import BaseModel
from qorv_inference.schema import mask_url_secrets

from qorv_agents.exceptions import (
    BlockingSendInRunningLoopError,
    RemoteAgentError,
    StreamErrorRecord,
    remote_task_failure_record,
    send_failure_record,
    stream_error_record,
)
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.metadata_helper import MetadataTimeTracker, Status, create_metadata

logger = LoggerManager().get_logger(__name__)

FINAL_RESPONSE_ARTIFACT = "final_response"
# The artifact a served agent streams its answer into, piece by piece.
STREAMED_ANSWER_ARTIFACT = "streaming_response"
NO_RESPONSE_TEXT = "No response received"
_GENERIC_COMPLETION_TEXTS = ("Task completed successfully.", "Task completed successfully")

# States in which a remote task ends without an answer.
_FAILED_TASK_STATES = frozenset({TaskState.failed, TaskState.canceled, TaskState.rejected})
# States in which a remote task waits for the user; the call ends there without an error.
_WAITING_TASK_STATES = frozenset({TaskState.input_required, TaskState.auth_required})
_TERMINAL_TASK_STATES = _FAILED_TASK_STATES | {TaskState.completed}

# Request settings (per-request credentials among them) that a caller sent: never handed back.
_REQUEST_SETTINGS_KEYS = frozenset({"tool_configs"})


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


# -- request --------------------------------------------------------------------------------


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


def error_record(error_type: str, message: object) -> StreamErrorRecord:
    """The record that ends a stream that failed on the client's side."""
    # The error texts of the HTTP library name the remote's URL, user part and query included.
    return stream_error_record(error_type, mask_url_secrets(f"An unexpected error occurred: {message}"))


def jsonrpc_error_record(error: Any) -> StreamErrorRecord:
    """The record for a JSON-RPC error answered by the remote agent: its code and message kept."""
    code = getattr(error, "code", None)
    message = getattr(error, "message", None) or "Unknown error"
    return stream_error_record(
        "remote_jsonrpc_error", f"Remote agent returned JSON-RPC error {code}: {message}", code=code
    )


def public_metadata(metadata: Any) -> dict[str, Any] | None:
    """A copy of a remote event's metadata without the request settings the caller sent."""
    if not isinstance(metadata, dict):
        return None
    return {key: value for key, value in metadata.items() if key not in _REQUEST_SETTINGS_KEYS}


# -- status updates -------------------------------------------------------------------------


def status_message_texts(event: TaskStatusUpdateEvent) -> list[str]:
    """Texts of the status message's text parts; other kinds of part are skipped."""
    if not event.status or not event.status.message:
        return []
    return get_text_parts(event.status.message.parts or [])


def _tool_names(tool_calls: Any) -> list[str]:
    if not isinstance(tool_calls, list):
        return []
    names = []
    for call in tool_calls:
        name = call.get("name") if isinstance(call, dict) else None
        names.append(str(name) if name else "unknown")
    return names


def tool_processing_result(tool_names: list[str], status_message: str, metadata: dict[str, Any]) -> dict[str, Any]:
    """A positive tool-processing detection."""
    return {
        "is_tool_processing": True,
        "tool_names": tool_names,
        "status_message": status_message,
        "original_metadata": metadata,
    }


def detect_tool_processing(event: TaskStatusUpdateEvent) -> dict[str, Any]:
    """Whether the status message announces tool calls or a tool result, and for which tools.

    The detection carries a new metadata map (the message's own, less request settings, with the
    step's "status"); the event is left as it came.
    """
    if not event.status or not event.status.message:
        return {"is_tool_processing": False}
    message = event.status.message
    metadata = public_metadata(message.metadata) or {}
    tool_info = metadata.get("tool_info")
    if not tool_info or not isinstance(tool_info, dict):
        return {"is_tool_processing": False}
    message_text = "\n".join(get_text_parts(message.parts or []))

    if "tool_calls" in tool_info:
        tool_names = _tool_names(tool_info["tool_calls"])
        default_text = "Processing with tools: " + ", ".join(tool_names)
        return tool_processing_result(
            tool_names, message_text or default_text, {**metadata, "status": Status.RUNNING}
        )
    if "output" in tool_info:
        tool_name = str(tool_info.get("name") or "unknown")
        return tool_processing_result(
            [tool_name], message_text or f"Completed {tool_name}", {**metadata, "status": Status.FINISHED}
        )
    return {"is_tool_processing": False}


def tool_processing_record(event: TaskStatusUpdateEvent, detection: dict[str, Any]) -> dict[str, Any]:
    """The working record of a status update that announces tool calls or a tool result."""
    content = str(detection.get("status_message") or "")
    metadata = create_metadata(
        content=content,
        tool_calls=detection.get("tool_names"),
        is_final=False,
        status=Status.RUNNING,
        existing_metadata=detection.get("original_metadata"),
    )
    return {
        "status": "success",
        "task_state": "working",
        "content": content,
        "task_id": event.task_id,
        "context_id": event.context_id,
        "final": False,
        "metadata": metadata,
    }


def is_generic_completion(event: TaskStatusUpdateEvent, texts: list[str]) -> bool:
    """A final completion, failure or cancellation status whose text says nothing of its own."""
    if event.status.state not in (TaskState.completed, TaskState.failed, TaskState.canceled):
        return False
    if not event.final:
        return False
    return not texts or "\n".join(texts).strip() in _GENERIC_COMPLETION_TEXTS


def status_metadata(event: TaskStatusUpdateEvent) -> dict[str, Any] | None:
    """The status message's metadata (less request settings), or none when it has no map."""
    message = getattr(getattr(event, "status", None), "message", None)
    return public_metadata(getattr(message, "metadata", None))


def status_record(event: TaskStatusUpdateEvent, texts: list[str]) -> dict[str, Any]:
    """The non-final record of a status update with text."""
    content = "\n".join(texts)
    return {
        "status": "success",
        "task_state": event.status.state.value,
        "content": content,
        "task_id": event.task_id,
        "context_id": event.context_id,
        "final": False,
        "metadata": create_metadata(
            content=content, is_final=False, status=Status.RUNNING, existing_metadata=status_metadata(event)
        ),
    }


def failed_status_record(
    event: TaskStatusUpdateEvent, texts: list[str], artifacts: list[dict[str, Any]] | None = None
) -> dict[str, Any]:
    """The final error record of a remote task that failed, was canceled or rejected.

    `artifacts`, when given, are what the task made before it ended: the record lists them.
    """
    state = event.status.state.value
    return dict(
        remote_task_failure_record(
            state,
            failure_content(state, texts),
            event.task_id,
            event.context_id,
            artifacts=artifacts,
            metadata=status_metadata(event),
        )
    )


def failure_content(state: str, texts: list[str]) -> str:
    """The text of a remote task's failure: its status message's, else the state it ended in."""
    content = "\n".join(texts)
    return content if content.strip() else f"Remote task {state}"


def completed_record(
    task_id: str | None,
    context_id: str | None,
    content: str,
    artifacts: list[dict[str, Any]],
    event_metadata: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """The final record of a completed remote task whose answer came outside the answer artifact."""
    return {
        "status": "success",
        "task_state": TaskState.completed.value,
        "content": content,
        "task_id": task_id,
        "context_id": context_id,
        "final": True,
        "artifacts": artifacts,
        "metadata": create_metadata(
            content=content, is_final=True, status=Status.FINISHED, existing_metadata=event_metadata
        ),
    }


def status_update_record(
    event: TaskStatusUpdateEvent, collected_artifacts: list[dict[str, Any]] | None = None
) -> dict[str, Any] | None:
    """The record of one status update, or none when it carries nothing for the caller.

    A failed, canceled or rejected state is a final error whatever the event's `final` flag; a
    final completion whose message holds the answer is the final record, with `collected_artifacts`.
    """
    if not event.status:
        return None
    texts = status_message_texts(event)
    if event.status.state in _FAILED_TASK_STATES:
        artifacts = None if collected_artifacts is None else list(collected_artifacts)
        return failed_status_record(event, texts, artifacts)
    detection = detect_tool_processing(event)
    if detection["is_tool_processing"]:
        return tool_processing_record(event, detection)
    if is_generic_completion(event, texts):
        return None
    if not texts:
        return None
    if event.status.state == TaskState.completed and event.final:
        return completed_record(
            event.task_id, event.context_id, "\n".join(texts), list(collected_artifacts or []), status_metadata(event)
        )
    return status_record(event, texts)


# -- artifact updates -----------------------------------------------------------------------


def base_artifact_fields(event: TaskArtifactUpdateEvent) -> dict[str, Any]:
    """The fields every artifact record takes from its event."""
    return {
        "type": "artifact",
        "status": "success",
        "task_id": event.task_id,
        "context_id": event.context_id,
        "artifact_id": event.artifact.artifact_id,
        "artifact_name": event.artifact.name,
        "append": event.append,
        "last_chunk": event.last_chunk,
    }


def text_artifact_fields(fields: dict[str, Any], texts: list[str]) -> dict[str, Any]:
    """`fields` with the text form of an artifact added."""
    return {**fields, "content_type": "text", "content": "\n".join(texts)}


def file_content_fields(file_info: Any, file_name: Any) -> dict[str, Any]:
    """The file's data or URI, and the text that describes the file."""
    file_bytes = getattr(file_info, "bytes", None)
    file_uri = getattr(file_info, "uri", None)
    if file_bytes:
        return {
            "file_data": file_bytes,
            "content": f"File artifact: {file_name} ({len(file_bytes)} bytes base64 data)",
        }
    if file_uri:
        return {"file_uri": file_uri, "content": f"File artifact: {file_name} (URI: {file_uri})"}
    return {"content": f"File artifact: {file_name} (no content available)"}


def file_artifact_fields(parts: list[Any], fields: dict[str, Any]) -> dict[str, Any] | None:
    """`fields` with the file form of the first part that carries a file, or none without one."""
    for part in parts:
        root = getattr(part, "root", None)
        if root is None or not hasattr(root, "file"):
            continue
        file_info = root.file
        file_name = getattr(file_info, "name", fields.get("artifact_name"))
        with_file = {
            **fields,
            "content_type": "file",
            "mime_type": getattr(file_info, "mime_type", "application/octet-stream"),
            "file_name": file_name,
        }
        return {**with_file, **file_content_fields(file_info, file_name)}
    return None


def artifact_update_fields(event: TaskArtifactUpdateEvent) -> dict[str, Any] | None:
    """The intermediate artifact record of one update: text parts win over files."""
    if not event.artifact or not event.artifact.parts:
        return None
    fields = base_artifact_fields(event)
    texts = get_text_parts(event.artifact.parts)
    if texts:
        return text_artifact_fields(fields, texts)
    return file_artifact_fields(event.artifact.parts, fields)


def artifact_hash(fields: dict[str, Any]) -> str:
    """Digest of an artifact's identity: id, name, content type and MIME type."""
    identity = {
        "id": fields.get("artifact_id"),
        "name": fields.get("artifact_name"),
        "content_type": fields.get("content_type"),
        "mime_type": fields.get("mime_type"),
    }
    return hashlib.sha256(str(sorted(identity.items())).encode("utf-8")).hexdigest()


def artifact_info(fields: dict[str, Any], artifact_name: str | None) -> ArtifactInfo:
    """The artifact entry of an intermediate artifact record."""
    return ArtifactInfo(
        artifact_id=fields.get("artifact_id"),
        name=artifact_name,
        content_type=fields.get("content_type"),
        mime_type=fields.get("mime_type"),
        file_name=fields.get("file_name"),
        has_file_data="file_data" in fields,
        has_file_uri="file_uri" in fields,
        file_data=fields.get("file_data"),
        file_uri=fields.get("file_uri"),
    )


def collect_artifact(fields: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool) -> bool:
    """Add an artifact seen for the first time to the call's tracker; false for a repeated, non-last chunk."""
    artifact_name = fields.get("artifact_name")
    if artifact_name == FINAL_RESPONSE_ARTIFACT:
        return True
    digest = artifact_hash(fields)
    if digest not in artifact_tracker["seen_artifact_hashes"]:
        artifact_tracker["seen_artifact_hashes"].add(digest)
        artifact_tracker["collected_artifacts"].append(artifact_info(fields, artifact_name).model_dump())
        return True
    logger.debug(f"Skipping duplicate artifact: {artifact_name}")
    return is_final_response


def artifact_response_content(
    fields: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool
) -> tuple[str, str, list[dict[str, Any]]]:
    """Content, task state and artifact list of the record made from one artifact update."""
    artifact_name = fields.get("artifact_name")
    content = str(fields.get("content") or "")
    if is_final_response and artifact_name == FINAL_RESPONSE_ARTIFACT:
        return content, "completed", list(artifact_tracker["collected_artifacts"])
    if artifact_name == FINAL_RESPONSE_ARTIFACT:
        return content, "working", []
    # Match on the whole identity, not the name: two artifacts may share a name.
    identity = (fields.get("artifact_id"), artifact_name, fields.get("content_type"), fields.get("mime_type"))
    for entry in artifact_tracker["collected_artifacts"]:
        if (entry.get("artifact_id"), entry.get("name"), entry.get("content_type"), entry.get("mime_type")) == identity:
            return content, "working", [entry]
    return content, "working", []


def artifact_metadata(event: TaskArtifactUpdateEvent, content: str, is_final_response: bool) -> dict[str, Any]:
    """A final record's metadata takes the event's own entries (less request settings)."""
    base_metadata = create_metadata(
        content=content,
        is_final=is_final_response,
        status=Status.FINISHED if is_final_response else Status.RUNNING,
    )
    event_metadata = public_metadata(event.metadata)
    if is_final_response and event_metadata:
        return {**base_metadata, **event_metadata}
    return base_metadata


def artifact_record(
    event: TaskArtifactUpdateEvent,
    content: str,
    task_state: str,
    response_artifacts: list[dict[str, Any]],
    is_final_response: bool,
) -> dict[str, Any]:
    """The response record of one artifact update."""
    return {
        "status": "success",
        "task_state": task_state,
        "content": content,
        "artifacts": response_artifacts,
        "final": is_final_response,
        "task_id": event.task_id,
        "context_id": event.context_id,
        "metadata": artifact_metadata(event, content, is_final_response),
    }


def artifact_update_record(
    event: TaskArtifactUpdateEvent, artifact_tracker: dict[str, Any]
) -> dict[str, Any] | None:
    """The record of one artifact update, collecting the artifact into the call's tracker."""
    return artifact_fields_record(event, artifact_update_fields(event), artifact_tracker)


def artifact_fields_record(
    event: TaskArtifactUpdateEvent, fields: dict[str, Any] | None, artifact_tracker: dict[str, Any]
) -> dict[str, Any] | None:
    """`artifact_update_record` for an update whose intermediate record is already made."""
    if fields is None:
        return None
    is_final_response = event.last_chunk is True
    if not collect_artifact(fields, artifact_tracker, is_final_response):
        return None
    content, task_state, response_artifacts = artifact_response_content(fields, artifact_tracker, is_final_response)
    return artifact_record(event, content, task_state, response_artifacts, is_final_response)


# -- whole tasks and messages ---------------------------------------------------------------


def text_content(res_data: Task | Message) -> list[str]:
    """A task's artifact texts (its status message's when they hold none), or a message's texts."""
    texts: list[str] = []
    if isinstance(res_data, Task):
        for artifact in res_data.artifacts or []:
            texts.extend(get_text_parts(artifact.parts or []))
        status = res_data.status
        if not texts and status and status.message and status.message.parts:
            texts.extend(get_text_parts(status.message.parts))
    elif res_data.parts:
        texts.extend(get_text_parts(res_data.parts))
    return texts


def _task_artifact_entry(artifact: Any) -> dict[str, Any]:
    entry = ArtifactInfo(
        artifact_id=artifact.artifact_id,
        name=artifact.name,
        description=artifact.description,
        parts=len(artifact.parts or []),
    ).model_dump()
    parts = artifact.parts or []
    if not get_text_parts(parts):
        file_fields = file_artifact_fields(parts, {"artifact_name": artifact.name})
        if file_fields is not None:
            described = artifact_info(file_fields, artifact.name).model_dump(exclude={"artifact_id", "name"})
            entry.update({key: value for key, value in described.items() if key not in ("description", "parts")})
    return entry


def merge_task_artifacts(res_data: Task, collected_artifacts: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The artifacts collected so far, then the task's own artifacts not among them (by id)."""
    all_artifacts = list(collected_artifacts)
    for artifact in res_data.artifacts or []:
        entry = _task_artifact_entry(artifact)
        if not any(known.get("artifact_id") == entry.get("artifact_id") for known in all_artifacts):
            all_artifacts.append(entry)
    return all_artifacts


def is_terminal_state(state: TaskState) -> bool:
    """True for a state in which the remote task has ended."""
    return state in _TERMINAL_TASK_STATES


def task_record(
    res_data: Task, content: str, all_artifacts: list[dict[str, Any]], is_final: bool
) -> dict[str, Any]:
    """The record of a whole task: an error when it failed, was canceled or rejected."""
    state = res_data.status.state
    if state in _FAILED_TASK_STATES:
        return dict(
            remote_task_failure_record(state.value, content, res_data.id, res_data.context_id, artifacts=all_artifacts)
        )
    return {
        "status": "success",
        "task_state": state.value,
        "content": content,
        "task_id": res_data.id,
        "context_id": res_data.context_id,
        "artifacts": all_artifacts,
        "final": is_final,
        "metadata": create_metadata(content=content, is_final=is_final),
    }


def _file_descriptions(artifacts: list[Any]) -> list[str]:
    descriptions = []
    for artifact in artifacts:
        fields = file_artifact_fields(artifact.parts or [], {"artifact_name": artifact.name})
        if fields is not None:
            descriptions.append(fields["content"])
    return descriptions


def _status_texts(res_data: Task) -> list[str]:
    message = res_data.status.message if res_data.status else None
    return get_text_parts(message.parts or []) if message else []


def task_object_record(res_data: Task, collected_artifacts: list[dict[str, Any]]) -> dict[str, Any] | None:
    """The record of a whole task, or none when it says nothing.

    A completed task whose answer is files only is described by them. A task that failed, or that
    waits for the user, reads as its status message (the failure's reason, the question asked), as
    its status update does in a stream, whatever text its artifacts hold; a failed one without
    that message is named by its state.
    """
    state = res_data.status.state if res_data.status else None
    failed = state in _FAILED_TASK_STATES
    texts = _status_texts(res_data) if failed or state in _WAITING_TASK_STATES else []
    if not texts and not failed:
        texts = text_content(res_data)
    if not texts and state == TaskState.completed:
        texts = _file_descriptions(res_data.artifacts or [])
    if not texts and not failed:
        return None
    all_artifacts = merge_task_artifacts(res_data, collected_artifacts)
    content = failure_content(res_data.status.state.value, texts) if failed else "\n".join(texts)
    return task_record(res_data, content, all_artifacts, is_terminal_state(res_data.status.state))


def message_record(res_data: Message) -> dict[str, Any] | None:
    """The working record of a plain message, or none without text."""
    if not res_data.parts:
        return None
    texts = get_text_parts(res_data.parts)
    if not texts:
        return None
    content = "\n".join(texts)
    return {
        "status": "success",
        "task_state": "working",
        "content": content,
        "task_id": res_data.task_id,
        "context_id": res_data.context_id,
        "final": False,
        "metadata": create_metadata(content=content, is_final=False),
    }


def new_artifact_tracker() -> dict[str, Any]:
    """The artifacts one call has reported, and the identities it has seen."""
    return {"collected_artifacts": [], "seen_artifact_hashes": set()}


def stream_chunk_record(res_data: Any, artifact_tracker: dict[str, Any]) -> dict[str, Any] | None:
    """The record of one protocol event, without the call's state."""
    if isinstance(res_data, TaskArtifactUpdateEvent):
        return artifact_update_record(res_data, artifact_tracker)
    if isinstance(res_data, TaskStatusUpdateEvent):
        return status_update_record(res_data, artifact_tracker["collected_artifacts"])
    if isinstance(res_data, Task):
        return task_object_record(res_data, artifact_tracker["collected_artifacts"])
    if isinstance(res_data, Message):
        return message_record(res_data)
    return None


class _ArtifactText(NamedTuple):
    """One artifact's text so far (a file's description for a file), as the append rule builds it."""

    name: str | None
    content_type: str | None
    text: str


def assembled_artifact(previous: _ArtifactText | None, event: TaskArtifactUpdateEvent, fields: dict[str, Any]) -> _ArtifactText:
    """The artifact after one update: `append` adds to the same artifact's text, anything else replaces it."""
    text = str(fields.get("content") or "")
    content_type = fields.get("content_type")
    if event.append and previous is not None and previous.content_type == content_type == "text":
        text = previous.text + text
    return _ArtifactText(fields.get("artifact_name"), content_type, text)


def answer_content(artifacts: Mapping[Any, _ArtifactText], status_text: str) -> str:
    """The whole answer of a completed task, from the first of these that has any text.

    The answer artifact; the streamed answer artifact; every text artifact; the completion
    message's own text; every file artifact's description. Artifacts are the task's output, as a
    whole task is read: a closing word such as "Done." does not stand in for the answer.
    """

    def joined(keep: Callable[[_ArtifactText], bool]) -> str:
        return "\n".join(artifact.text for artifact in artifacts.values() if keep(artifact) and artifact.text)

    return (
        joined(lambda artifact: artifact.name == FINAL_RESPONSE_ARTIFACT)
        or joined(lambda artifact: artifact.name == STREAMED_ANSWER_ARTIFACT)
        or joined(lambda artifact: artifact.content_type == "text")
        or status_text
        or joined(lambda artifact: artifact.content_type == "file")
    )


def own_status_text(event: TaskStatusUpdateEvent) -> str:
    """The status message's text, or the empty text when it says nothing of its own."""
    text = "\n".join(status_message_texts(event))
    return "" if text.strip() in _GENERIC_COMPLETION_TEXTS else text


# -- one call's state -------------------------------------------------------------------------


class _CallState:
    """What one call has seen: its artifacts, the remote task's ids and state, and whether it ended.

    `feed` turns each protocol event into its record; `closing_record` says, once the events
    stop, whether the call ended before the remote task did. Artifact updates are read by the
    protocol's rules: each piece is reported as it arrives, `append` adds to the artifact with
    the same id and anything else replaces it, `lastChunk` ends that artifact only; the task's
    completion gives the one final record, with the whole answer and every artifact. An answer
    artifact sent whole in one last piece is not reported twice: the final record gives it.
    """

    def __init__(self, artifact_tracker: dict[str, Any]) -> None:
        self.artifact_tracker = artifact_tracker
        self.task_id: str | None = None
        self.context_id: str | None = None
        self.last_state: str | None = None
        self.events = 0
        self.ended = False
        self.answered = False
        # Each artifact's text so far by id, in order of first arrival.
        self.artifacts: dict[Any, _ArtifactText] = {}
        # Metadata the remote sent with its answer artifact; the final record carries it.
        self.answer_metadata: dict[str, Any] = {}

    def feed(self, res_data: Any) -> dict[str, Any] | None:
        self.events += 1
        self._note_ids_and_state(res_data)
        if isinstance(res_data, TaskArtifactUpdateEvent):
            record = self._artifact_piece(res_data)
        elif self._completes(res_data):
            record = None if self.answered else self._final_record(res_data)
        elif isinstance(res_data, Task) and self.answered:
            record = None  # one final record per call
        else:
            record = stream_chunk_record(res_data, self.artifact_tracker)
        if record is not None and record.get("final"):
            self.answered = True
        if isinstance(res_data, Message) or (record is not None and record.get("status") == "error"):
            self.ended = True
        return record

    def closing_record(self) -> StreamErrorRecord | None:
        if self.answered:
            return None
        if self.last_state == TaskState.completed.value:
            # Otherwise the last progress text would pass for the answer.
            return stream_error_record(
                "no_answer",
                "The remote agent completed its task without an answer",
                task_id=self.task_id,
                context_id=self.context_id,
            )
        if self.ended:
            return None
        if self.events == 0:
            return stream_error_record("no_response", NO_RESPONSE_TEXT)
        return stream_error_record(
            "incomplete_stream",
            f"The remote agent's stream ended before its task finished (last state: {self.last_state or 'unknown'})",
            task_id=self.task_id,
            context_id=self.context_id,
        )

    def _note_ids_and_state(self, res_data: Any) -> None:
        state = None
        if isinstance(res_data, Task):
            self.task_id, self.context_id = res_data.id, res_data.context_id
            state = res_data.status.state if res_data.status else None
        elif isinstance(res_data, TaskStatusUpdateEvent | TaskArtifactUpdateEvent):
            self.task_id, self.context_id = res_data.task_id, res_data.context_id
            if isinstance(res_data, TaskStatusUpdateEvent) and res_data.status:
                state = res_data.status.state
        if state is not None:
            self.last_state = state.value
            if state in _TERMINAL_TASK_STATES or state in _WAITING_TASK_STATES:
                self.ended = True

    def _artifact_piece(self, event: TaskArtifactUpdateEvent) -> dict[str, Any] | None:
        """The working record of one artifact piece (a repeated middle piece gives none)."""
        fields = artifact_update_fields(event)
        if fields is None:
            return None
        key = fields.get("artifact_id")
        self.artifacts[key] = assembled_artifact(self.artifacts.get(key), event, fields)
        is_answer = fields.get("artifact_name") in (FINAL_RESPONSE_ARTIFACT, STREAMED_ANSWER_ARTIFACT)
        if is_answer:
            self.answer_metadata.update(public_metadata(event.metadata) or {})
        first_seen = collect_artifact(fields, self.artifact_tracker, event.last_chunk is True)
        if not first_seen and not event.append:
            return None  # the same artifact sent again; a piece appended to it is news
        if is_answer and event.last_chunk and not event.append:
            return None  # the whole answer in one piece: the final record gives it once, at the task's end
        content, _, artifacts = artifact_response_content(fields, self.artifact_tracker, False)
        return artifact_record(event, content, TaskState.working.value, artifacts, False)

    @staticmethod
    def _completes(res_data: Any) -> bool:
        return (
            isinstance(res_data, TaskStatusUpdateEvent)
            and res_data.status is not None
            and res_data.status.state == TaskState.completed
        )

    def _final_record(self, event: TaskStatusUpdateEvent) -> dict[str, Any] | None:
        content = answer_content(self.artifacts, own_status_text(event))
        if not content:
            return None
        metadata = {**self.answer_metadata, **(status_metadata(event) or {})}
        collected = list(self.artifact_tracker["collected_artifacts"])
        return completed_record(event.task_id, event.context_id, content, collected, metadata or None)


# -- HTTP clients -----------------------------------------------------------------------------

# Configurations whose clients one event loop keeps; the least recently used beyond this is closed.
MAX_CLIENTS_PER_LOOP = 16
# How long a send waits for a free connection when the caller's options cap them (ours do not)
# and set no wait of their own.
POOL_WAIT_SECONDS = 60.0
# No cap on connections in flight: a call waiting for another's connection could wait for good when
# that other call waits on it (an agent calling an agent served by the same loop).
_UNCAPPED = httpx.Limits(max_connections=None, max_keepalive_connections=20)
# The attribute under which an event loop carries its clients, so that they live and die with it.
_LOOP_ATTRIBUTE = "_qorv_agents_a2a_http_clients"


def _http_client_options(http_kwargs: Any) -> dict[str, Any]:
    """Keyword options of the HTTP client for one configuration.

    A send has no time limit beyond the options of the call: httpx would otherwise cut a quiet
    stream off after its 5-second default. Connections are not capped; options that cap them wait
    for a free one as long as their time-out says, and `POOL_WAIT_SECONDS` at most when it sets no
    limit on that wait. Building an SSL context costs tens of milliseconds (even for http://
    addresses), so clients share one unless the options choose their own.
    """
    options = {"timeout": None, "limits": _UNCAPPED, **http_kwargs}
    options["timeout"] = _bounded_pool_wait(options["timeout"])
    if not {"verify", "cert", "trust_env"} & options.keys():
        options["verify"] = _shared_ssl_context()
    return options


def _bounded_pool_wait(timeout: Any) -> httpx.Timeout:
    """The time-out `timeout` (any form httpx takes) with a limit on the wait for a free connection.

    Without one, a call waiting for a connection that another call holds open waits for good.
    """
    timeout = httpx.Timeout(timeout)
    if timeout.pool is not None and timeout.pool != math.inf:
        return timeout
    return httpx.Timeout(connect=timeout.connect, read=timeout.read, write=timeout.write, pool=POOL_WAIT_SECONDS)


_ssl_context_lock = threading.Lock()
_ssl_context: ssl.SSLContext | None = None


def _shared_ssl_context() -> ssl.SSLContext:
    global _ssl_context
    with _ssl_context_lock:
        if _ssl_context is None:
            _ssl_context = httpx.create_ssl_context()
        return _ssl_context


def _configuration_key(value: Any) -> Any:
    """A hashable stand-in for client options made of plain data; TypeError for anything else."""
    if isinstance(value, Mapping):
        return tuple(sorted((str(key), _configuration_key(item)) for key, item in value.items()))
    if isinstance(value, list | tuple):
        return tuple(_configuration_key(item) for item in value)
    if isinstance(value, httpx.Timeout):
        return ("httpx.Timeout", tuple(sorted(value.as_dict().items())))
    if isinstance(value, httpx.Limits):
        return ("httpx.Limits", value.max_connections, value.max_keepalive_connections, value.keepalive_expiry)
    if value is None or isinstance(value, str | int | float | bool):
        return value
    raise TypeError(f"not plain data: {type(value).__name__}")


class _SharedClient:
    """A cached client, the calls using it, and whether it left the cache (closed by its last user)."""

    __slots__ = ("client", "retired", "users")

    def __init__(self, client: httpx.AsyncClient) -> None:
        self.client = client
        self.users = 0
        self.retired = False


class _LoopClients:
    """The clients one event loop keeps, least recently used first.

    The loop carries this object as an attribute, and this object carries the loop-shutdown hook
    (an asynchronous generator, bound to its loop): neither keeps a loop alive that nothing else
    holds, and a loop dropped without the shutdown drops its clients, and so their sockets, with it.
    """

    def __init__(self) -> None:
        self.clients: OrderedDict[Any, _SharedClient] = OrderedDict()
        self.shutdown_hook: AsyncGenerator[None, None] | None = None
        self.closed = False

    async def aclose(self) -> None:
        self.closed = True
        shared = list(self.clients.values())
        self.clients.clear()
        for entry in shared:
            await entry.client.aclose()


async def _close_at_loop_shutdown(clients: _LoopClients) -> AsyncGenerator[None, None]:
    # The loop finalises its asynchronous generators when it shuts down (`asyncio.run` and
    # `asyncio.Runner` do before closing it): that closes the loop's clients.
    try:
        yield
    finally:
        loop = asyncio.get_running_loop()
        if getattr(loop, _LOOP_ATTRIBUTE, None) is clients:
            delattr(loop, _LOOP_ATTRIBUTE)
        await clients.aclose()


class _HttpClients:
    """One HTTP client per event loop and client configuration, so calls reuse their connections.

    A loop keeps the clients of its `MAX_CLIENTS_PER_LOOP` most recently used configurations; a
    client that leaves is closed once no call uses it. A loop's clients are closed when the loop
    shuts down its asynchronous generators, or by `aclose_running_loop`. Options that are not plain
    data (a transport, an auth object), and loops that take no attributes, get a client per call,
    which the call closes.
    """

    @asynccontextmanager
    async def lease(self, http_kwargs: Any) -> AsyncIterator[httpx.AsyncClient]:
        """The client for these options on the running loop, for the length of one call."""
        options = _http_client_options(http_kwargs)
        try:
            key = _configuration_key(http_kwargs)
        except TypeError:
            key = None
        clients = await self._loop_clients() if key is not None else None
        if clients is None:
            async with httpx.AsyncClient(**options) as client:
                yield client
            return
        shared = await self._checkout(clients, key, options)
        try:
            yield shared.client
        finally:
            shared.users -= 1
            if shared.retired and shared.users == 0:
                await shared.client.aclose()

    async def _loop_clients(self) -> _LoopClients | None:
        loop = asyncio.get_running_loop()
        clients = getattr(loop, _LOOP_ATTRIBUTE, None)
        if clients is not None and not clients.closed:
            return cast(_LoopClients, clients)
        clients = _LoopClients()
        try:
            setattr(loop, _LOOP_ATTRIBUTE, clients)
        except AttributeError:
            return None
        clients.shutdown_hook = _close_at_loop_shutdown(clients)
        await anext(clients.shutdown_hook)  # now the loop tracks it and finalises it at shutdown
        return clients

    @staticmethod
    async def _checkout(clients: _LoopClients, key: Any, options: dict[str, Any]) -> _SharedClient:
        shared = clients.clients.get(key)
        if shared is not None and not shared.client.is_closed:
            clients.clients.move_to_end(key)
        else:
            shared = clients.clients[key] = _SharedClient(httpx.AsyncClient(**options))
        shared.users += 1
        while len(clients.clients) > MAX_CLIENTS_PER_LOOP:
            _, evicted = clients.clients.popitem(last=False)
            evicted.retired = True
            if evicted.users == 0:
                await evicted.client.aclose()
        return shared

    async def aclose_running_loop(self) -> None:
        """Close the running loop's clients now."""
        loop = asyncio.get_running_loop()
        clients = getattr(loop, _LOOP_ATTRIBUTE, None)
        if clients is None:
            return
        if clients.shutdown_hook is not None:
            await clients.shutdown_hook.aclose()
        else:
            await clients.aclose()


_http_clients = _HttpClients()


async def aclose_http_clients() -> None:
    """Close the HTTP clients the connector keeps for the running event loop."""
    await _http_clients.aclose_running_loop()


# -- sending ------------------------------------------------------------------------------------


def _timeout_text(exc: httpx.TimeoutException) -> str:
    if isinstance(exc, httpx.PoolTimeout):
        return "No connection to the remote agent came free in time: the HTTP client's connection limit is reached"
    return f"Request to the remote agent timed out ({type(exc).__name__})"


async def _read_events(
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


class A2AConnector:
    """Handles the A2A protocol communication between agents.

    The static operations named after conversions hand over to this module's functions.
    """

    @staticmethod
    def _create_message_payload(
        message: str | dict[str, Any], task_id: str | None = None, context_id: str | None = None
    ) -> dict[str, Any]:
        return message_payload(message, task_id, context_id)

    @staticmethod
    def _create_a2a_client(
        agent_card: AgentCard, http_kwargs: dict[str, Any] | None = None
    ) -> tuple[httpx.AsyncClient, A2AClient]:
        http_client = httpx.AsyncClient(**_http_client_options(http_kwargs or {}))
        return http_client, A2AClient(httpx_client=http_client, agent_card=agent_card)

    @staticmethod
    def _extract_task_info(res_data: Task | Message) -> dict[str, Any]:
        if isinstance(res_data, Task):
            return {"task_id": res_data.id, "task_state": str(res_data.status.state), "context_id": res_data.context_id}
        return {"context_id": res_data.context_id, "task_id": res_data.task_id}

    @staticmethod
    def _extract_text_content(res_data: Task | Message) -> list[str]:
        return text_content(res_data)

    @staticmethod
    def _handle_task_state_update(event: TaskStatusUpdateEvent) -> dict[str, Any] | None:
        return status_update_record(event)

    @staticmethod
    def _create_tool_processing_response(event: TaskStatusUpdateEvent, tool_detection: dict[str, Any]) -> dict[str, Any]:
        return tool_processing_record(event, tool_detection)

    @staticmethod
    def _extract_status_message_texts(event: TaskStatusUpdateEvent) -> list[str]:
        return status_message_texts(event)

    @staticmethod
    def _should_filter_completion_message(event: TaskStatusUpdateEvent, extracted_texts: list[str]) -> bool:
        return is_generic_completion(event, extracted_texts)

    @staticmethod
    def _create_status_response(event: TaskStatusUpdateEvent, extracted_texts: list[str]) -> dict[str, Any]:
        return status_record(event, extracted_texts)

    @staticmethod
    def _detect_tool_processing_in_status(event: TaskStatusUpdateEvent) -> dict[str, Any]:
        return detect_tool_processing(event)

    @staticmethod
    def _create_tool_processing_result(
        tool_names: list[str], status_message: str, metadata: dict[str, Any]
    ) -> dict[str, Any]:
        return tool_processing_result(tool_names, status_message, metadata)

    @staticmethod
    def _extract_custom_metadata_from_status_message(event: TaskStatusUpdateEvent) -> dict[str, Any] | None:
        return status_metadata(event)

    @staticmethod
    def _handle_artifact_update_event(
        event: TaskArtifactUpdateEvent, artifact_tracker: dict[str, Any]
    ) -> dict[str, Any] | None:
        return artifact_update_record(event, artifact_tracker)

    @staticmethod
    def _process_artifact_collection(
        artifact_dict: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool
    ) -> bool:
        return collect_artifact(artifact_dict, artifact_tracker, is_final_response)

    @staticmethod
    def _create_artifact_info(artifact_dict: dict[str, Any], artifact_name: str | None) -> ArtifactInfo:
        return artifact_info(artifact_dict, artifact_name)

    @staticmethod
    def _determine_artifact_response_content(
        artifact_dict: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool
    ) -> tuple[str, str, list[dict[str, Any]]]:
        return artifact_response_content(artifact_dict, artifact_tracker, is_final_response)

    @staticmethod
    def _create_artifact_response(
        event: TaskArtifactUpdateEvent,
        content: str,
        task_state: str,
        response_artifacts: list[dict[str, Any]],
        is_final_response: bool,
    ) -> dict[str, Any]:
        return artifact_record(event, content, task_state, response_artifacts, is_final_response)

    @staticmethod
    def _extract_artifact_metadata(
        event: TaskArtifactUpdateEvent, content: str, is_final_response: bool
    ) -> dict[str, Any]:
        return artifact_metadata(event, content, is_final_response)

    @staticmethod
    def _process_task_object(res_data: Task, collected_artifacts: list[dict[str, Any]]) -> dict[str, Any] | None:
        return task_object_record(res_data, collected_artifacts)

    @staticmethod
    def _convert_and_merge_task_artifacts(
        res_data: Task, collected_artifacts: list[dict[str, Any]]
    ) -> list[dict[str, Any]]:
        return merge_task_artifacts(res_data, collected_artifacts)

    @staticmethod
    def _is_task_final_state(state: TaskState) -> bool:
        return is_terminal_state(state)

    @staticmethod
    def _create_task_response(
        res_data: Task, content: str, all_artifacts: list[dict[str, Any]], is_final: bool
    ) -> dict[str, Any]:
        return task_record(res_data, content, all_artifacts, is_final)

    @staticmethod
    def _process_message_object(res_data: Message) -> dict[str, Any] | None:
        return message_record(res_data)

    @staticmethod
    def _handle_artifact_update(event: TaskArtifactUpdateEvent) -> dict[str, Any] | None:
        return artifact_update_fields(event)

    @staticmethod
    def _create_base_artifact_response(event: TaskArtifactUpdateEvent) -> dict[str, Any]:
        return base_artifact_fields(event)

    @staticmethod
    def _create_text_artifact_response(artifact_response: dict[str, Any], texts: list[str]) -> dict[str, Any]:
        return text_artifact_fields(artifact_response, texts)

    @staticmethod
    def _create_file_artifact_response(
        event: TaskArtifactUpdateEvent, artifact_response: dict[str, Any]
    ) -> dict[str, Any] | None:
        return file_artifact_fields(event.artifact.parts, artifact_response)

    @staticmethod
    def _extract_file_content(file_info: Any, artifact_response: dict[str, Any]) -> None:
        # Documented to fill the given record in place; the conversion itself returns new fields.
        artifact_response.update(file_content_fields(file_info, artifact_response.get("file_name")))

    # -- sending and receiving ----------------------------------------------------------------

    @staticmethod
    def send_to_agent(agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Send `message` to the remote agent and wait for its aggregated answer.

        The send runs on an event loop of its own. Called from a thread whose event loop is running,
        it refuses at once: waiting there would stall that loop for the whole call, and deadlock it
        for good when the remote agent is served by the same loop. Code on an event loop awaits
        `asend_to_agent` instead, or calls this from a worker thread.
        """
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            logger.info("No running loop, safe to use asyncio.run()")
            return asyncio.run(A2AConnector.asend_to_agent(agent_card, message, **kwargs))
        logger.info(f"Running loop: {loop}")
        raise BlockingSendInRunningLoopError(
            f"send_to_agent to '{agent_card.name}' was called inside a running event loop, which it would block; "
            "await asend_to_agent there instead, or call send_to_agent from a worker thread"
        )

    @staticmethod
    async def asend_to_agent(
        agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> dict[str, Any]:
        """Send `message` to the remote agent and return one record aggregated from its stream."""
        result: dict[str, Any] = dict(send_failure_record(NO_RESPONSE_TEXT))
        try:
            async with aclosing(A2AConnector.astream_to_agent(agent_card, message, **kwargs)) as stream:
                async for record in stream:
                    is_error = record.get("status") == "error"
                    if is_error and "task_state" not in record:
                        return dict(
                            send_failure_record(
                                record.get("message") or "Unknown error",
                                record.get("task_id", ""),
                                record.get("context_id", ""),
                            )
                        )
                    result["status"] = record.get("status", "success")
                    result["task_state"] = record.get("task_state", "working")
                    result["content"] = record.get("content", "")
                    result["task_id"] = record.get("task_id", "")
                    result["context_id"] = record.get("context_id", "")
                    result["final"] = record.get("final", False)
                    if record.get("final"):
                        result["artifacts"] = record.get("artifacts", [])
                    if record.get("metadata"):
                        result["metadata"] = record["metadata"]
                    if is_error:
                        # A remote task that failed, was canceled or rejected ends the answer.
                        return result
        except Exception as exc:
            logger.error(f"Error in asend_to_agent: {exc}", exc_info=True)
            return dict(send_failure_record(mask_url_secrets(f"Error during message sending: {exc}")))
        return result

    @staticmethod
    async def astream_to_agent(
        agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Send `message` to the remote agent and yield one record per event worth reporting.

        The last record is an error record when the call failed, or when the stream ended before
        the remote task did.
        """
        try:
            request = A2AConnector._create_streaming_request(message, kwargs)
            artifact_tracker = A2AConnector._create_artifact_tracker()
            metadata_time_tracker = MetadataTimeTracker()
            records = A2AConnector._stream_and_process_messages(
                agent_card, request, artifact_tracker, metadata_time_tracker, kwargs
            )
            async with aclosing(records):
                async for record in records:
                    yield record
        except httpx.TimeoutException as exc:
            yield dict(error_record("client_side_exception", _timeout_text(exc)))
        except Exception as exc:
            yield dict(error_record("client_side_exception", str(exc)))

    @staticmethod
    def _create_streaming_request(message: str | dict[str, Any], kwargs: dict[str, Any]) -> SendStreamingMessageRequest:
        return streaming_request(message, kwargs)

    @staticmethod
    def _create_artifact_tracker() -> dict[str, Any]:
        return new_artifact_tracker()

    @staticmethod
    async def _stream_and_process_messages(
        agent_card: AgentCard,
        request: SendStreamingMessageRequest,
        artifact_tracker: dict[str, Any],
        metadata_time_tracker: MetadataTimeTracker,
        kwargs: dict[str, Any],
    ) -> AsyncGenerator[dict[str, Any], None]:
        state = _CallState(artifact_tracker)
        async with (
            _http_clients.lease(kwargs.get("http_kwargs", {})) as http_client,
            aclosing(_read_events(http_client, agent_card, request)) as events,
        ):
            async for event in events:
                if isinstance(event, JSONRPCErrorResponse):
                    yield dict(jsonrpc_error_record(event.error))
                    return
                record = state.feed(event)
                if record:
                    metadata_time_tracker.update_response_metadata(record)
                    yield record
        closing = state.closing_record()
        if closing is not None:
            yield dict(closing)

    @staticmethod
    def _process_stream_chunk(res_data: Any, artifact_tracker: dict[str, Any]) -> dict[str, Any] | None:
        return stream_chunk_record(res_data, artifact_tracker)

    @staticmethod
    def _create_error_response(error_type: str, message: str) -> dict[str, Any]:
        return dict(error_record(error_type, message))

    @staticmethod
    def _create_artifact_hash(artifact_response: dict[str, Any]) -> str:
        return artifact_hash(artifact_response)

    @staticmethod
    async def aclose_http_clients() -> None:
        """Close the HTTP clients the connector keeps for the running event loop."""
        await aclose_http_clients()


def send_for_agent(
    agent_name: str | None, agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
) -> dict[str, Any]:
    """`A2AConnector.send_to_agent` on behalf of the agent named `agent_name` (none: no agent).

    Its refusal inside a running event loop names that agent first, as "Agent '<name>': ...".
    """
    try:
        return A2AConnector.send_to_agent(agent_card, message, **kwargs)
    except BlockingSendInRunningLoopError as exc:
        if agent_name is None:
            raise
        raise BlockingSendInRunningLoopError(f"Agent '{agent_name}': {exc}") from exc
