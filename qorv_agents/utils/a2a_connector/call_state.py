"""What one call has seen of a remote task, and the records its events give in turn."""

from __future__ import annotations

from collections.abc import Callable, Mapping
from typing import Any, NamedTuple

from a2a.types import Message, Task, TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent

from qorv_agents.exceptions import StreamErrorRecord, stream_error_record
from qorv_agents.utils.a2a_connector.artifact_updates import (
    artifact_record,
    artifact_response_content,
    artifact_update_fields,
    collect_artifact,
)
from qorv_agents.utils.a2a_connector.records import (
    FINAL_RESPONSE_ARTIFACT,
    GENERIC_COMPLETION_TEXTS,
    NO_RESPONSE_TEXT,
    STREAMED_ANSWER_ARTIFACT,
    TERMINAL_TASK_STATES,
    WAITING_TASK_STATES,
    public_metadata,
)
from qorv_agents.utils.a2a_connector.status_updates import completed_record, status_message_texts, status_metadata
from qorv_agents.utils.a2a_connector.tasks import stream_chunk_record

class ArtifactText(NamedTuple):
    """One artifact's text so far (a file's description for a file), as the append rule builds it."""

    name: str | None
    content_type: str | None
    text: str


def assembled_artifact(previous: ArtifactText | None, event: TaskArtifactUpdateEvent, fields: dict[str, Any]) -> ArtifactText:
    """The artifact after one update: `append` adds to the same artifact's text, anything else replaces it."""
    text = str(fields.get("content") or "")
    content_type = fields.get("content_type")
    if event.append and previous is not None and previous.content_type == content_type == "text":
        text = previous.text + text
    return ArtifactText(fields.get("artifact_name"), content_type, text)


def answer_content(artifacts: Mapping[Any, ArtifactText], status_text: str) -> str:
    """The whole answer of a completed task, from the first of these that has any text.

    The answer artifact; the streamed answer artifact; every text artifact; the completion
    message's own text; every file artifact's description. Artifacts are the task's output, as a
    whole task is read: a closing word such as "Done." does not stand in for the answer.
    """

    def joined(keep: Callable[[ArtifactText], bool]) -> str:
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
    return "" if text.strip() in GENERIC_COMPLETION_TEXTS else text


# -- one call's state -------------------------------------------------------------------------


class CallState:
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
        self.artifacts: dict[Any, ArtifactText] = {}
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
            if state in TERMINAL_TASK_STATES or state in WAITING_TASK_STATES:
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
