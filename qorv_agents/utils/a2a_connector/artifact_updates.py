"""Artifact updates of a remote task turned into records, and the artifacts one call has reported."""

from __future__ import annotations

import hashlib
from typing import Any

from a2a.types import TaskArtifactUpdateEvent
from a2a.utils import get_text_parts

from qorv_agents.utils.a2a_connector.records import FINAL_RESPONSE_ARTIFACT, ArtifactInfo, public_metadata
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.metadata_helper import Status, create_metadata

# The package's one logger name, which hosts configure.
logger = LoggerManager().get_logger(__package__ or __name__)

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
