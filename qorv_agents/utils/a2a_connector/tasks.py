"""Whole tasks and plain messages of a remote agent turned into records; one protocol event into its record."""

from __future__ import annotations

from typing import Any

from a2a.types import Message, Task, TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent
from a2a.utils import get_text_parts

from qorv_agents.exceptions import remote_task_failure_record
from qorv_agents.utils.a2a_connector.artifact_updates import artifact_info, artifact_update_record, file_artifact_fields
from qorv_agents.utils.a2a_connector.records import (
    FAILED_TASK_STATES,
    TERMINAL_TASK_STATES,
    WAITING_TASK_STATES,
    ArtifactInfo,
)
from qorv_agents.utils.a2a_connector.status_updates import failure_content, status_update_record
from qorv_agents.utils.metadata_helper import create_metadata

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
    return state in TERMINAL_TASK_STATES


def task_record(
    res_data: Task, content: str, all_artifacts: list[dict[str, Any]], is_final: bool
) -> dict[str, Any]:
    """The record of a whole task: an error when it failed, was canceled or rejected."""
    state = res_data.status.state
    if state in FAILED_TASK_STATES:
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
    failed = state in FAILED_TASK_STATES
    texts = _status_texts(res_data) if failed or state in WAITING_TASK_STATES else []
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
