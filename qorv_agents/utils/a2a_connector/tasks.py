"""Whole tasks and plain messages of a remote agent: their texts, artifact entries and records."""

from __future__ import annotations

from typing import Any

from a2a.types import Message, Task, TaskState
from a2a.utils import get_text_parts

from qorv_agents.exceptions import remote_task_failure_record
from qorv_agents.utils.a2a_connector.assembly import TaskAssembly
from qorv_agents.utils.a2a_connector.records import FAILED_TASK_STATES, TERMINAL_TASK_STATES
from qorv_agents.utils.metadata_helper import create_metadata

def text_content(res_data: Task | Message) -> list[str]:
    """A task's artifact texts (its status message's when they hold none), or a message's texts."""
    texts: list[str] = []
    if isinstance(res_data, Task):
        # The text parts of one artifact are one text, as pieces appended to it are.
        texts = [text for artifact in res_data.artifacts or [] if (text := "".join(get_text_parts(artifact.parts or [])))]
        status = res_data.status
        if not texts and status and status.message and status.message.parts:
            texts.extend(get_text_parts(status.message.parts))
    elif res_data.parts:
        texts.extend(get_text_parts(res_data.parts))
    return texts


def merge_task_artifacts(res_data: Task, collected_artifacts: list[dict[str, Any]]) -> list[dict[str, Any]]:
    """The artifacts collected so far, then the task's own (assembled) not among them (by id)."""
    assembly = TaskAssembly()
    assembly.add_task_artifacts(res_data.artifacts)
    known_ids = {known.get("artifact_id") for known in collected_artifacts}
    return [*collected_artifacts, *(entry for entry in assembly.entries() if entry["artifact_id"] not in known_ids)]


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
