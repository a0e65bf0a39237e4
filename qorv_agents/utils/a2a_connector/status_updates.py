"""Status updates of a remote task turned into records: progress, tool steps, a failure, an answer in the status."""

from __future__ import annotations

from typing import Any

from a2a.types import TaskState, TaskStatusUpdateEvent
from a2a.utils import get_text_parts

from qorv_agents.exceptions import remote_task_failure_record
from qorv_agents.utils.a2a_connector.records import (
    FAILED_TASK_STATES,
    GENERIC_COMPLETION_TEXTS,
    public_metadata,
)
from qorv_agents.utils.metadata_helper import Status, create_metadata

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
        # A step the remote marked stopped (its tool failed) stays stopped; any other ended step finished.
        status = Status.STOPPED if metadata.get("status") == Status.STOPPED else Status.FINISHED
        return tool_processing_result([tool_name], message_text or f"Completed {tool_name}", {**metadata, "status": status})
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
    return not texts or "\n".join(texts).strip() in GENERIC_COMPLETION_TEXTS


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
    if event.status.state in FAILED_TASK_STATES:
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
