"""What one call has seen of a remote task, and the records its events give in turn."""

from __future__ import annotations

import weakref
from typing import Any

from a2a.types import Message, Task, TaskArtifactUpdateEvent, TaskState, TaskStatusUpdateEvent
from a2a.utils import get_text_parts

from qorv_agents.exceptions import StreamErrorRecord, remote_task_failure_record, stream_error_record
from qorv_agents.utils.a2a_connector.assembly import Piece, TaskAssembly
from qorv_agents.utils.a2a_connector.records import (
    FAILED_TASK_STATES,
    FINAL_RESPONSE_ARTIFACT,
    GENERIC_COMPLETION_TEXTS,
    NO_RESPONSE_TEXT,
    TERMINAL_TASK_STATES,
    WAITING_TASK_STATES,
    public_metadata,
)
from qorv_agents.utils.a2a_connector.status_updates import completed_record, failure_content, status_update_record
from qorv_agents.utils.a2a_connector.tasks import merge_task_artifacts, message_record
from qorv_agents.utils.metadata_helper import Status, create_metadata


def own_status_text(message: Message | None) -> str:
    """A status message's text, or the empty text when it says nothing of its own."""
    text = "\n".join(get_text_parts(message.parts or [])) if message is not None else ""
    return "" if text.strip() in GENERIC_COMPLETION_TEXTS else text


def waiting_record(
    task_id: str | None,
    context_id: str | None,
    state: TaskState,
    question: str,
    artifacts: list[dict[str, Any]],
    metadata: dict[str, Any] | None,
) -> dict[str, Any]:
    """The record of a remote task that waits for the user: its question (or its state) and its ids.

    It ends the call (the remote task waits), so it is final; the caller resumes the task with its ids.
    """
    content = question or f"Remote task {state.value}"
    return {
        "status": "success",
        "task_state": state.value,
        "content": content,
        "task_id": task_id,
        "context_id": context_id,
        "final": True,
        "artifacts": artifacts,
        "metadata": create_metadata(content=content, is_final=False, status=Status.RUNNING, existing_metadata=metadata),
    }


def piece_record(event: TaskArtifactUpdateEvent, piece: Piece) -> dict[str, Any]:
    """The working record of one streamed artifact piece."""
    return {
        "status": "success",
        "task_state": TaskState.working.value,
        "content": piece.content,
        "artifacts": piece.entries,
        "final": False,
        "task_id": event.task_id,
        "context_id": event.context_id,
        "metadata": create_metadata(content=piece.content, is_final=False, status=Status.RUNNING),
    }


class CallState:
    """What one call has seen: the remote task's artifacts, its ids and state, and whether it ended.

    `feed` turns each protocol event into its record; `closing_record` says, once the events stop,
    whether the call ended before the remote task did. Every delivery of a task goes through one
    `TaskAssembly`: streamed pieces as they come (each reported to the caller as it arrives), a whole
    `Task` (a stream's closing event, the answer of `message/send`) by its artifacts. The task's end
    gives the one final record: the whole answer and every artifact when it completed; its question
    when it waits for the user; its reason and what it made when it failed. An answer artifact sent
    whole in one last piece is not reported twice: the final record gives it. A remote that sent its
    whole answer (the answer artifact's last piece) and ended its stream without a closing status is
    answered all the same: the stream's end gives the final record then. A whole task cannot say its
    answer artifact is finished, so one still working that holds the answer's start ends in the
    stream's error, with that text kept beside it. An answer whose start never reached this state (its first
    piece an append: a tracker copied mid-answer reads the rest) is not given as the whole answer: its end is the
    error of a cut stream, keeping the text received. The final record is the call's last: the events a remote
    sends after it give none (`past_final` counts them).

    With `artifact_tracker`, the tracker's "collected_artifacts" is the assembly's listing from here on; the
    state keeps no reference to the tracker.
    """

    def __init__(self, artifact_tracker: dict[str, Any] | None = None) -> None:
        self.assembly = TaskAssembly(listing=artifact_tracker is not None)
        if artifact_tracker is not None:
            # The assembly keeps this list up to date as artifacts arrive (not made again each event).
            artifact_tracker["collected_artifacts"] = self.assembly.listed
        self.task_id: str | None = None
        self.context_id: str | None = None
        self.last_state: str | None = None
        self.events = 0
        self.ended = False
        self.answered = False
        # The answer artifact's last piece arrived: only that says the answer is whole.
        self.answer_whole = False
        self.past_final = 0

    def feed(self, res_data: Any) -> dict[str, Any] | None:
        if self.answered:
            # Otherwise a status sent after it ("Cleaning up") would read as the answer of a caller taking the last.
            self.past_final += 1
            return None
        self.events += 1
        self._note_ids_and_state(res_data)
        if isinstance(res_data, TaskArtifactUpdateEvent):
            record = self._artifact_piece(res_data)
        elif isinstance(res_data, Task):
            self.assembly.add_task_artifacts(res_data.artifacts)
            record = self._status_record(res_data.id, res_data.context_id, res_data.status, None)
        elif isinstance(res_data, TaskStatusUpdateEvent):
            record = self._status_record(res_data.task_id, res_data.context_id, res_data.status, res_data)
        elif isinstance(res_data, Message):
            record = message_record(res_data)
        else:
            record = None
        if record is not None and record.get("final"):
            self.answered = True
        if isinstance(res_data, Message) or (record is not None and record.get("status") == "error"):
            self.ended = True
        return record

    def _answer_record(
        self, task_id: str | None, context_id: str | None, content: str, whole: bool, metadata: dict[str, Any] | None
    ) -> dict[str, Any]:
        """The completed task's final record; the error of a cut stream for an answer without its start."""
        if whole:
            return completed_record(task_id, context_id, content, self.assembly.entries(), metadata)
        self.answered = True  # the call's last record all the same
        record = stream_error_record(
            "incomplete_stream",
            "The remote agent's answer came without its start (its first piece adds to pieces not received)",
            task_id=task_id,
            context_id=context_id,
        )
        return {**record, "partial_content": content}

    def follows(self, res_data: Any) -> bool:
        """Whether `res_data` belongs to the call this state follows, not to a later call on the same tracker.

        A later call names another task, resumes the task this call left waiting for the user, or, once a call
        answered by a message (no task) finished, is answered by a message naming no task. After a call that had a
        task, such a message is the remote's trailing word (its events alone cannot tell it from a later call), so
        it belongs to this call and, past the final record (a question's too), gives none.
        """
        if (
            isinstance(res_data, Message)
            and res_data.task_id is None
            and self.task_id is None
            and (self.answered or self.ended)
        ):
            return False
        task_id = res_data.id if isinstance(res_data, Task) else getattr(res_data, "task_id", None)
        if task_id is not None and self.task_id is not None and task_id != self.task_id:
            return False
        if isinstance(res_data, Message) and task_id is None and self.task_id is not None:
            return True  # the trailing word, after a question too: a reply resuming the task names it
        return not (self.answered and self.last_state in WAITING_STATE_VALUES)

    def closing_record(self) -> dict[str, Any] | None:
        """The record that ends a call whose events stopped without one: none when one did.

        A whole answer is the final record, as a completed status would have given it; a stream cut off
        while the answer came is an error that keeps the text received so far (`partial_content`).
        """
        if self.answered:
            return None
        if self.last_state == TaskState.completed.value:
            # Otherwise the last progress text would pass for the answer.
            return dict(
                stream_error_record(
                    "no_answer",
                    "The remote agent completed its task without an answer",
                    task_id=self.task_id,
                    context_id=self.context_id,
                )
            )
        if self.ended:
            return None
        if self.answer_whole:
            answer, whole = self.assembly.answer_and_start("")
            if answer:
                metadata = self.assembly.answer_metadata() or None
                return self._answer_record(self.task_id, self.context_id, answer, whole, metadata)
        if self.events == 0:
            return dict(stream_error_record("no_response", NO_RESPONSE_TEXT))
        last_state = self.last_state or "unknown"
        return self.with_partial_content(
            stream_error_record(
                "incomplete_stream",
                f"The remote agent's stream ended before its task finished (last state: {last_state})",
                task_id=self.task_id,
                context_id=self.context_id,
            )
        )

    def with_partial_content(self, record: StreamErrorRecord) -> dict[str, Any]:
        """An error record that cuts the call short, with the answer's text received so far (if any)."""
        partial = self.assembly.answer("") if not self.answered else ""
        return {**record, "partial_content": partial} if partial else dict(record)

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
        """The working record of one artifact piece (none for a piece that repeats its artifact)."""
        if event.artifact is None:
            return None
        piece = self.assembly.add_piece(event.artifact, event.append, public_metadata(event.metadata))
        if piece is None or piece.repeated:
            return None
        if self.assembly.artifacts[event.artifact.artifact_id].name == FINAL_RESPONSE_ARTIFACT:
            self.answer_whole = bool(event.last_chunk)
        if piece.is_answer and event.last_chunk and not event.append:
            return None  # the whole answer in one piece: the final record gives it once, at the task's end
        return piece_record(event, piece)

    def _status_record(
        self,
        task_id: str | None,
        context_id: str | None,
        status: Any,
        event: TaskStatusUpdateEvent | None,
    ) -> dict[str, Any] | None:
        """The record of the task's status, as a status update or a whole task brings it."""
        if status is None:
            return None
        state = status.state
        metadata = public_metadata(getattr(status.message, "metadata", None))
        if self.answered and (state == TaskState.completed or state in WAITING_TASK_STATES):
            return None  # one final record per call
        if state in FAILED_TASK_STATES:
            texts = get_text_parts(status.message.parts or []) if status.message else []
            return dict(
                remote_task_failure_record(
                    state.value,
                    failure_content(state.value, texts),
                    task_id,
                    context_id,
                    artifacts=self.assembly.entries(),
                    metadata=metadata,
                )
            )
        if state == TaskState.completed:
            content, whole = self.assembly.answer_and_start(own_status_text(status.message))
            if not content:
                return None
            answer_metadata = {**self.assembly.answer_metadata(), **(metadata or {})}
            return self._answer_record(task_id, context_id, content, whole, answer_metadata or None)
        if state in WAITING_TASK_STATES:
            question = "\n".join(get_text_parts(status.message.parts or [])) if status.message else ""
            return waiting_record(task_id, context_id, state, question, self.assembly.entries(), metadata)
        if event is not None:
            return status_update_record(event)
        # A whole task still at work (the first event of a stream, or a peer's interim answer).
        text = own_status_text(status.message)
        if not text:
            return None
        return {
            "status": "success",
            "task_state": state.value,
            "content": text,
            "task_id": task_id,
            "context_id": context_id,
            "final": False,
            "metadata": create_metadata(content=text, is_final=False, existing_metadata=metadata),
        }


def task_object_record(res_data: Task, collected_artifacts: list[dict[str, Any]]) -> dict[str, Any] | None:
    """The record of a whole task (the answer of `message/send` or `tasks/get`), or none when it says nothing.

    It reads as the same task streamed would end: assembled by the same rules, with the artifacts
    collected earlier (`collected_artifacts`) first and the task's own not among them (by id).
    """
    record = CallState().feed(res_data)
    if record is not None and collected_artifacts:
        record["artifacts"] = merge_task_artifacts(res_data, collected_artifacts)
    return record


WAITING_STATE_VALUES = frozenset(state.value for state in WAITING_TASK_STATES)

# The state of the call whose events a caller reads one by one with a tracker, kept beside the tracker: a host
# keeps a tracker among its own plain data (a graph's state, a checkpoint), so it holds no object of ours. The
# entry goes with the tracker's set of seen identities (a plain value, and one a weak reference can follow), its
# key that set's id; the state holds neither the tracker nor the set.
_tracker_states: dict[int, tuple[weakref.ref[set[Any]], CallState]] = {}


def _forget_tracker_state(key: int, anchor: weakref.ref[set[Any]]) -> None:
    entry = _tracker_states.get(key)
    if entry is not None and entry[0] is anchor:
        del _tracker_states[key]


def tracker_call_state(res_data: Any, artifact_tracker: dict[str, Any]) -> CallState:
    """The state of the call `res_data` belongs to, read one by one with `artifact_tracker`: a new one for a new call.

    A new call is one whose events name another task, resume the task left waiting for the user or, after a call
    answered by a message, are a message naming no task (`CallState.follows`), or one whose tracker no longer lists
    the state's artifacts (its caller replaced them) or is a deep copy (a checkpoint read back).
    """
    anchor = artifact_tracker.get("seen_artifact_hashes")
    if not isinstance(anchor, set):
        anchor = artifact_tracker["seen_artifact_hashes"] = set()
    entry = _tracker_states.get(id(anchor))
    if entry is not None and entry[0]() is anchor:
        state = entry[1]
        if artifact_tracker.get("collected_artifacts") is state.assembly.listed and state.follows(res_data):
            return state
    state = CallState(artifact_tracker)
    key = id(anchor)
    _tracker_states[key] = (weakref.ref(anchor, lambda ref: _forget_tracker_state(key, ref)), state)
    return state


def stream_chunk_record(res_data: Any, artifact_tracker: dict[str, Any]) -> dict[str, Any] | None:
    """The record of one protocol event of a call, its events read one by one with the same tracker.

    The call's state is kept between them (beside the tracker, see `tracker_call_state`), so each event reads as
    it would in the call's stream: an answer artifact sent whole is given by the completed status that follows
    it, and the events after the final record give none. A tracker used again for a later call starts afresh.
    """
    return tracker_call_state(res_data, artifact_tracker).feed(res_data)
