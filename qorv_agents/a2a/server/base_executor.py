"""Common base of the A2A server executors.

One executor serves every request of an application. A concrete executor provides `execute`;
the two shipped ones pass their stream mapping to `_run_request`, the shared request flow: check
the message, run the mapping as a task registered under the A2A task id, turn every stream record
into task updates (status messages, the streamed text artifact, agent artifacts, the terminal
state). Cancel requests are answered here. Per-task state lives in four maps keyed by the A2A task
id and is dropped when the task's run ends.

Agents are recognised by the module and name of their class, never by importing the agent
modules: the agent package loads the executors, so the executors must not load it.
"""

import asyncio
import base64
import json
import sys
import uuid
from abc import ABC, abstractmethod
from collections.abc import AsyncGenerator, Coroutine, Mapping
from typing import Any, Protocol, TypeVar

from a2a.server.agent_execution import AgentExecutor as A2ASDKExecutor
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater
from a2a.types import (
    Artifact,
    FilePart,
    FileWithBytes,
    FileWithUri,
    InvalidParamsError,
    Message,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TaskState,
    TextPart,
)
from a2a.utils import get_text_parts, new_agent_text_message, new_artifact, new_text_artifact
from a2a.utils.errors import ServerError
from pydantic import BaseModel
from qorv_core.json_text import json_text

from qorv_agents.exceptions import error_text
# `without_request_settings` is imported from here too, where executors written before it moved found it.
from qorv_agents.tools.tool_config_injector import TOOL_CONFIGS_KEY, without_request_settings  # noqa: F401
from qorv_agents.types import A2AEvent, A2AStreamEventType
from qorv_agents.types.a2a_events import NO_ANSWER_KEY
from qorv_agents.utils.artifact_helpers import file_identity, served_value, writable_file
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.message_content import content_text
from qorv_agents.utils.reference_helper import serialize_references_for_metadata
from qorv_agents.utils.token_usage_helper import STEP_USAGE_KEY, TOTAL_USAGE_KEY

logger = LoggerManager().get_logger(__name__)

# How long a cancel request waits for the cancelled run to wind down.
CANCEL_WAIT_TIMEOUT_SECONDS = 5.0

STREAMING_ARTIFACT_NAME = "streaming_response"
FINAL_RESPONSE_ARTIFACT_NAME = "final_response"
STREAMING_ARTIFACT_DESCRIPTION = "Streaming response from the agent."

# Stream records that carry a "status" but no "event_type" (the ADK agent's records, a graph
# agent's failure record) stand for these event kinds.
_STATUS_EVENT_TYPES = {
    "working": A2AStreamEventType.STATUS_UPDATE,
    "completed": A2AStreamEventType.FINAL_RESPONSE,
    "failed": A2AStreamEventType.ERROR,
}


def status_record_to_event(record: Any) -> Any:
    """Give a status record the event type its status stands for; anything else comes back as it is.

    A record that already has an "event_type", or whose status is none of "working", "completed"
    and "failed", is returned unchanged. The record itself is never modified.
    """
    if not isinstance(record, Mapping) or "event_type" in record:
        return record
    status = record.get("status")
    event_type = _STATUS_EVENT_TYPES.get(status) if isinstance(status, str) else None
    if event_type is None:
        return record
    return {**record, "event_type": event_type}


def _request_ids(context: RequestContext) -> tuple[str, str]:
    """The task and context ids, which the SDK's request handler assigns before it calls the executor."""
    if context.task_id is None or context.context_id is None:
        raise ValueError("The request context has no task id or no context id")
    return context.task_id, context.context_id


def _refuse_a_follow_up_without_text(message: Message | None, task_id: str) -> None:
    """Refuse a message without text that continues the task `task_id`, leaving the task as it was.

    The task waits for the user (a sign-in, more input) and keeps what came before: failing it for
    one bad message would lose that work and refuse the proper follow-up. Refused as invalid
    parameters, before anything is reported for the task, as a wrong context id is refused. A new task
    without text fails as its own run instead.
    """
    if message is not None and message.parts and "\n".join(get_text_parts(message.parts)) != "":
        return
    what = "holds no text (empty text, or no text part)" if message is not None and message.parts else "holds no parts"
    raise ServerError(
        error=InvalidParamsError(
            message=f"The message continuing task {task_id} {what}: the task is left as it was; "
            "send a message with text to continue it"
        )
    )


# The entries of the SDK's parts, messages, artifacts and events that hold a host's values.
_HOST_VALUE_FIELDS = frozenset({"metadata", "data"})

_Model = TypeVar("_Model", bound=BaseModel)


def served(model: _Model) -> _Model:
    """A message, an artifact or an event as the task holds it: the model itself where the A2A SDK's writer takes all
    of it, else a copy whose metadata (and a data part's data), at every level of its parts, messages and artifacts,
    hold each key as a text (`_text_keyed`) and what `served_value` gives for each entry. A task whose values that
    writer refuses could be neither sent, streamed nor read back. Every message, artifact and event the executors hand
    a task from a run passes here."""
    changes: dict[str, Any] = {}
    for name in type(model).model_fields:
        value = getattr(model, name)
        if name in _HOST_VALUE_FIELDS and isinstance(value, dict):
            written: Any = _served_map(value)
        elif isinstance(value, BaseModel):
            written = served(value)
        elif isinstance(value, list) and any(isinstance(item, BaseModel) for item in value):
            items = [served(item) if isinstance(item, BaseModel) else item for item in value]
            written = value if all(new is old for new, old in zip(items, value, strict=True)) else items
        else:
            continue
        if written is not value:
            changes[name] = written
    return model.model_copy(update=changes) if changes else model


def _served_map(values: dict[Any, Any]) -> dict[str, Any]:
    keyed = _text_keyed(values)
    written = {key: served_value(value) for key, value in keyed.items()}
    unchanged = keyed is values and all(written[key] is value for key, value in values.items())
    return values if unchanged else written


def _text_keyed(values: dict[Any, Any]) -> dict[str, Any]:
    """`values` with each key a text, as JSON writes a key (1 as "1", None as "null", any other as its text), two
    keys written as one text both kept ("1#2"): the A2A SDK's messages, parts and artifacts refuse any other key at
    the top of their metadata. The map itself where every key is text, else a new map; the values are its own."""
    if all(isinstance(key, str) for key in values):
        return values
    keys = json.loads(json_text(dict.fromkeys(values)))
    return dict(zip(keys, values.values(), strict=True))


def _file_bytes(data: Any) -> Any:
    """A file's "data" as the file part's Base64 text: given as bytes, the file's contents, as their Base64 (sent
    as they are, a peer's Base64 read of them fails or gives other bytes); else as given."""
    return base64.b64encode(data).decode("ascii") if isinstance(data, bytes) else data


def _file_link(payload: dict[str, Any]) -> str | None:
    """The payload's "uri" when it is a link (a text that is not blank), else None."""
    link = payload.get("uri")
    return link if isinstance(link, str) and link.strip() else None


def is_instance_of_loaded_class(obj: Any, module_name: str, class_name: str) -> bool:
    """Whether `obj` is an instance of the class `class_name` of the module `module_name`.

    The module is looked up, not imported: an instance of one of its classes cannot exist before
    the module has been loaded.
    """
    cls = getattr(sys.modules.get(module_name), class_name, None)
    return isinstance(cls, type) and isinstance(obj, cls)


_TERMINAL_STATES = frozenset({TaskState.completed, TaskState.canceled, TaskState.failed, TaskState.rejected})


class TrackingTaskUpdater(TaskUpdater):
    """A task updater that remembers the terminal state it sent, so the run sends no second one."""

    def __init__(self, event_queue: EventQueue, task_id: str, context_id: str) -> None:
        super().__init__(event_queue, task_id, context_id)
        self.final_state: TaskState | None = None

    @property
    def has_ended(self) -> bool:
        """Whether a terminal (or final) state has been sent for the task through this updater."""
        return self.final_state is not None

    async def update_status(
        self,
        state: TaskState,
        message: Message | None = None,
        final: bool = False,
        timestamp: str | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        # Recorded before sending: once the SDK has taken a terminal state it refuses any other.
        if self.final_state is None and (final or state in _TERMINAL_STATES):
            self.final_state = state
        await super().update_status(state, message=message, final=final, timestamp=timestamp, metadata=metadata)


def has_task_ended(updater: TaskUpdater) -> bool:
    """Whether a terminal state was already sent through `updater`, which then refuses another.

    Our own updater tracks it (final states included); the SDK's updater, as a subclass may build
    it, keeps only its own record of terminal states.
    """
    if isinstance(updater, TrackingTaskUpdater):
        return updater.has_ended
    return bool(getattr(updater, "_terminal_state_reached", False))


class A2AStreamingAgent(Protocol):
    """What an executor needs of the agent it serves: its A2A stream, closed by the executor when it stops reading."""

    name: str

    def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[Any, None]: ...


class StreamMapping(Protocol):
    """An executor's run for one request: runs the agent and turns its stream into task updates."""

    def __call__(
        self,
        *,
        query: str,
        updater: TrackingTaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None,
    ) -> Coroutine[Any, Any, None]: ...


class BaseA2AExecutor(A2ASDKExecutor, ABC):
    """Runs one agent stream per A2A request and keeps the per-task state, keyed by A2A task id."""

    def __init__(self) -> None:
        """Start with no task in progress."""
        self._active_tasks: dict[str, asyncio.Task] = {}
        self._processed_artifacts: dict[str, set[str]] = {}
        self._streaming_artifacts: dict[str, bool] = {}
        self._streaming_artifact_ids: dict[str, str] = {}
        # The text each task has streamed so far, which its closing chunk repeats whole.
        self._streamed_texts: dict[str, list[str]] = {}

    # Run lifecycle

    def _remove_active_task(self, task_id: str) -> None:
        """Forget everything kept for the task."""
        self._active_tasks.pop(task_id, None)
        self._processed_artifacts.pop(task_id, None)
        self._streaming_artifacts.pop(task_id, None)
        self._streaming_artifact_ids.pop(task_id, None)
        self._streamed_texts.pop(task_id, None)

    async def _handle_initial_execute_checks(
        self, context: RequestContext, event_queue: EventQueue
    ) -> tuple[TrackingTaskUpdater | None, str | None, dict[str, Any] | None]:
        """Check the request, report the task's first states, and return updater, query and metadata."""
        task_id, context_id = _request_ids(context)
        message = context.message
        if context.current_task is not None:
            # A new task without text fails as its own run below; a task it continues is left alone.
            _refuse_a_follow_up_without_text(message, task_id)
        if message is None or not message.parts:
            updater = TrackingTaskUpdater(event_queue, task_id, context_id)
            await updater.failed(message=new_agent_text_message("No message content provided."))
            return None, None, None

        query = "\n".join(get_text_parts(message.parts))
        if query == "":
            updater = TrackingTaskUpdater(event_queue, task_id, context_id)
            await updater.failed(message=new_agent_text_message("Extracted query is empty."))
            return None, None, None

        metadata = self._extract_metadata(context)
        updater = TrackingTaskUpdater(event_queue, task_id, context_id)
        if context.current_task is None:
            await updater.submit()
        await updater.start_work()
        return updater, query, metadata

    def _extract_metadata(self, context: RequestContext) -> dict[str, Any]:
        """A new map with the entries of the request's send-parameter metadata."""
        metadata: dict[str, Any] = {}
        # The SDK's public accessor folds "none" into "empty"; the send parameters keep them apart.
        params = getattr(context, "_params", None)
        if params is not None and params.metadata:
            metadata.update(params.metadata)
        # Values can hold credentials (per-tool settings): log the keys only.
        logger.debug(f"Final extracted metadata keys: {sorted(metadata, key=str)}")
        return metadata

    async def _execute_agent_processing(
        self, agent_processing_coro: Coroutine[Any, Any, None], updater: TaskUpdater, task_id: str
    ) -> None:
        """Run the request's stream mapping as a task registered under the task id, and end the run."""
        task = asyncio.create_task(agent_processing_coro)
        self._active_tasks[task_id] = task
        try:
            await task
        except asyncio.CancelledError:
            self._remove_active_task(task_id)
            current = asyncio.current_task()
            if current is not None and current.cancelling():
                # The run itself was cancelled, not by a client's cancel (which cancels only the stream
                # mapping): the request reading its events failed (its store could not be reached, say) or
                # the server stops. Nobody reads the queue any more, and closing it gracefully would wait
                # for that for good, holding the request and the server's shutdown.
                await updater.event_queue.close(immediate=True)
                raise
            logger.info(f"Agent processing task {task_id} was cancelled by client request.")
            if has_task_ended(updater):
                # The stream already ended the task; a second terminal state would be refused.
                return
            await updater.update_status(
                TaskState.canceled, message=new_agent_text_message("Task was cancelled by client.")
            )
        except Exception as e:
            self._remove_active_task(task_id)
            logger.error(f"Error during agent execution for task {task_id}: {e}", exc_info=True)
            if has_task_ended(updater):
                # The stream mapping has reported the failure itself.
                return
            await updater.failed(message=new_agent_text_message(f"Error during execution: {error_text(e)}"))
        finally:
            self._remove_active_task(task_id)

    # Artifacts

    async def _handle_artifact_event(
        self, payload: dict[str, Any], updater: TaskUpdater, task_id: str | None = None
    ) -> bool:
        """Deliver one artifact payload, at most once per task; never stops the stream.

        Read as `writable_file(payload)`: a task whose parts JSON cannot write could be neither sent nor read back,
        and a link given as a URL object is its text.
        """
        try:
            payload = writable_file(payload)
            if not payload.get("data") and _file_link(payload) is None:
                logger.warning("Artifact payload has neither 'data' nor a 'uri' link")
                return False
            if task_id and self._is_duplicate_artifact(payload, task_id):
                return False
            artifact = self._create_a2a_artifact(payload)
            if artifact is None:
                return False
            return await self._send_artifact_to_client(artifact, updater)
        except Exception as e:
            logger.error(f"Failed to process artifact payload: {e}", exc_info=True)
            return False

    def _is_duplicate_artifact(self, payload: dict[str, Any], task_id: str) -> bool:
        """True when an equal artifact was already taken up for the task; otherwise record it."""
        artifact_hash = file_identity(payload)
        seen = self._processed_artifacts.setdefault(task_id, set())
        name = payload.get("name", "unnamed")
        if artifact_hash in seen:
            logger.warning(f"Skipping duplicate artifact: {name} (hash: {artifact_hash[:8]}...)")
            return True
        # Recorded before building and sending: an artifact is offered once and never retried.
        seen.add(artifact_hash)
        logger.info(f"Processing new artifact: {name} (hash: {artifact_hash[:8]}...)")
        return False

    def _create_a2a_artifact(self, payload: dict[str, Any]) -> Artifact | None:
        """The A2A artifact for a payload JSON can write, or None when it cannot be built."""
        try:
            part = self._create_artifact_part(payload)
            if part is None:
                return None
            return new_artifact(
                parts=[Part(root=part)],
                name=payload.get("name", "Generated Artifact"),
                description=payload.get("description", ""),
            )
        except Exception as e:
            logger.error(f"Failed to create artifact: {e}")
            return None

    def _create_artifact_part(self, payload: dict[str, Any]) -> TextPart | FilePart | None:
        """A text part for a payload with "text", a file part for Base64 "data" or a "uri" link, or None
        when it cannot be built.

        "data" always travels as a file with its name and MIME type, text types included: a client
        can only decode and save Base64 it knows to be a file.
        """
        try:
            metadata = payload.get("metadata")
            metadata = _text_keyed(metadata) if isinstance(metadata, dict) else metadata
            if "text" in payload:
                return TextPart(kind="text", text=payload["text"], metadata=metadata)
            link = _file_link(payload)
            if link is not None and not payload.get("data"):
                file_link = FileWithUri(uri=link, name=payload.get("name"), mime_type=payload.get("mime_type"))
                return FilePart(kind="file", file=file_link, metadata=metadata)
            if "data" in payload:
                file = FileWithBytes(
                    bytes=_file_bytes(payload["data"]),
                    name=payload.get("name", "artifact"),
                    mime_type=payload.get("mime_type", "application/octet-stream"),
                )
                return FilePart(kind="file", file=file, metadata=metadata)
            text = str(payload["content"]) if "content" in payload else ""
            return TextPart(kind="text", text=text, metadata=metadata)
        except Exception as e:
            logger.error(f"Failed to create artifact part: {e}")
            return None

    async def _send_artifact_to_client(self, artifact: Artifact, updater: TaskUpdater) -> bool:
        """Hand the artifact to the task's updater; failures are logged, never raised."""
        try:
            artifact = served(artifact)
            await updater.add_artifact(parts=artifact.parts, artifact_id=artifact.artifact_id, name=artifact.name)
            logger.info(f"Successfully sent artifact '{artifact.name}' to client")
        except Exception as e:
            logger.error(f"Failed to send artifact to client: {e}")
        return False

    async def _send_content_as_artifact(
        self,
        content: str,
        event_queue: EventQueue,
        task_id: str,
        context_id: str,
        append: bool = True,
        last_chunk: bool = False,
        artifact_name: str = STREAMING_ARTIFACT_NAME,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Put one chunk of the task's text artifact on the queue; all chunks of a task share one id.

        The last chunk's artifact carries the chunk's metadata (the run's usage, references and the
        request's entries) as its own: the task store keeps an artifact's own metadata but not the
        update's, so `tasks/get` and a blocking `message/send` read with the answer what the stream said.
        """
        try:
            artifact = new_text_artifact(
                name=artifact_name, description=STREAMING_ARTIFACT_DESCRIPTION, text=content
            )
            if last_chunk and metadata:
                artifact.metadata = dict(metadata)
            if task_id not in self._streaming_artifact_ids:
                self._streaming_artifact_ids[task_id] = artifact.artifact_id
            else:
                artifact.artifact_id = self._streaming_artifact_ids[task_id]
            event = TaskArtifactUpdateEvent(
                append=append,
                context_id=context_id,
                task_id=task_id,
                last_chunk=last_chunk,
                artifact=artifact,
                metadata=metadata,
            )
            await event_queue.enqueue_event(served(event))
            logger.debug(f"Sent content as artifact: {artifact_name} (append={append}, lastChunk={last_chunk})")
        except Exception as e:
            logger.error(f"Failed to send content as artifact: {e}", exc_info=True)

    # Stream events

    async def _handle_stream_event(
        self,
        chunk: A2AEvent,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None = None,
    ) -> bool:
        """Turn one stream record into task updates; True when the task has ended and reading stops."""
        event_type = chunk.get("event_type")
        await self._process_event_artifacts(chunk, updater, task_id)

        # The event metadata is built only where it is sent: the tool handlers build their own,
        # status updates and errors carry none.
        if event_type == A2AStreamEventType.TOOL_CALL:
            return await self._handle_tool_call_event(chunk, updater, task_id, context_id, metadata)
        if event_type == A2AStreamEventType.TOOL_RESULT:
            return await self._handle_tool_result_event(chunk, updater, task_id, context_id, metadata)
        if event_type == A2AStreamEventType.CONTENT_CHUNK:
            final_metadata = self._prepare_event_metadata(chunk, metadata)
            return await self._handle_content_chunk_event(chunk, event_queue, task_id, context_id, final_metadata)
        if event_type == A2AStreamEventType.FINAL_RESPONSE:
            final_metadata = self._prepare_event_metadata(chunk, metadata)
            return await self._handle_final_response_event(
                chunk, updater, event_queue, task_id, context_id, final_metadata
            )
        if event_type == A2AStreamEventType.STATUS_UPDATE:
            return await self._handle_status_update_event(chunk, updater, task_id, context_id)
        if event_type == A2AStreamEventType.ERROR:
            if chunk.get("is_final") is False:
                # A step that failed while the run goes on (a sub-agent's failure, which the model
                # reads as its tool's answer): the client hears of it, with the record's metadata
                # that marks the failure, and the run's own end decides.
                await self._send_tool_status(
                    content_text(chunk["content"]), chunk, updater, task_id, context_id, metadata
                )
                return False
            return await self._handle_error_event(chunk, updater, task_id, context_id)
        logger.warning(f"Unknown event type: {event_type}")
        return False

    def _prepare_event_metadata(self, chunk: A2AEvent, metadata: dict[str, Any] | None) -> dict[str, Any]:
        """A new map: the caller's metadata, the record's metadata, then its tool, reference and usage data; each key
        a text (`_text_keyed`), as the message or artifact it goes on takes it."""
        event_metadata: dict[Any, Any] = {}
        if metadata:
            event_metadata.update(metadata)
        chunk_metadata = chunk.get("metadata")
        # Metadata that is not a map was already reported by the executor; it must not fail the task.
        if chunk_metadata and isinstance(chunk_metadata, Mapping):
            event_metadata.update(chunk_metadata)
        # Per-tool settings may hold credentials: they stay with the agent's tools.
        event_metadata.pop(TOOL_CONFIGS_KEY, None)
        tool_info = chunk.get("tool_info")
        if tool_info:
            event_metadata["tool_info"] = tool_info
        references = chunk.get("references")
        if references:
            event_metadata["references"] = serialize_references_for_metadata(references)
        step_usage = chunk.get(STEP_USAGE_KEY)
        if step_usage:
            event_metadata[STEP_USAGE_KEY] = step_usage
        total_usage = chunk.get(TOTAL_USAGE_KEY)
        if total_usage:
            event_metadata[TOTAL_USAGE_KEY] = total_usage
        return _text_keyed(event_metadata)

    async def _process_event_artifacts(self, chunk: A2AEvent, updater: TaskUpdater, task_id: str) -> None:
        """Deliver the record's attached artifacts, in order."""
        if "artifacts" in chunk and chunk["artifacts"]:
            for payload in chunk["artifacts"]:
                await self._handle_artifact_event(payload, updater, task_id)

    async def _handle_tool_call_event(
        self,
        chunk: A2AEvent,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        metadata: dict[str, Any] | None = None,
    ) -> bool:
        """A working status announcing the tools being called."""
        await self._send_tool_status(content_text(chunk["content"]), chunk, updater, task_id, context_id, metadata)
        return False

    async def _handle_tool_result_event(
        self,
        chunk: A2AEvent,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        metadata: dict[str, Any] | None = None,
    ) -> bool:
        """A working status saying which tool has finished."""
        status_text = self._extract_tool_result_status_message(chunk)
        await self._send_tool_status(status_text, chunk, updater, task_id, context_id, metadata)
        return False

    async def _send_tool_status(
        self,
        status_text: str,
        chunk: A2AEvent,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        metadata: dict[str, Any] | None,
    ) -> None:
        event_metadata = self._prepare_event_metadata(chunk, metadata)
        message = Message(
            role=Role.agent,
            parts=[Part(root=TextPart(text=status_text))],
            message_id=str(uuid.uuid4()),
            task_id=task_id,
            context_id=context_id,
            metadata=event_metadata,
        )
        await updater.update_status(TaskState.working, message=served(message))

    async def _handle_content_chunk_event(
        self,
        chunk: A2AEvent,
        event_queue: EventQueue,
        task_id: str,
        context_id: str,
        final_metadata: dict[str, Any],
    ) -> bool:
        """One more chunk of the streamed text artifact; the first one opens it."""
        first_chunk = task_id not in self._streaming_artifacts
        text = content_text(chunk["content"])
        self._streamed_texts.setdefault(task_id, []).append(text)
        await self._send_content_as_artifact(
            content=text,
            event_queue=event_queue,
            task_id=task_id,
            context_id=context_id,
            append=not first_chunk,
            last_chunk=False,
            metadata=final_metadata,
        )
        self._streaming_artifacts[task_id] = True
        return False

    async def _handle_final_response_event(
        self,
        chunk: A2AEvent,
        updater: TaskUpdater,
        event_queue: EventQueue,
        task_id: str,
        context_id: str,
        final_metadata: dict[str, Any],
    ) -> bool:
        """Close the streamed text (or send the whole answer) and complete the task."""
        await self._send_final_answer(chunk, event_queue, task_id, context_id, final_metadata)
        await self._complete_task(updater, task_id, context_id)
        return True

    async def _send_final_answer(
        self,
        chunk: A2AEvent,
        event_queue: EventQueue,
        task_id: str,
        context_id: str,
        final_metadata: dict[str, Any],
    ) -> None:
        """Close the streamed text, or send the whole answer.

        The closing chunk of a streamed text replaces the pieces with the whole answer: a client
        that applies the append rule reads the answer once, one that reads the last chunk reads it
        whole. A final response without an answer of its own (a run's closing record) closes the
        text with what was streamed. Such a record says so by its flag (`NO_ANSWER_KEY`), never by
        its text: a model may answer in the very words an agent closes an answerless run with.
        """
        content = "" if chunk.get(NO_ANSWER_KEY) else content_text(chunk["content"])
        has_streamed = task_id in self._streaming_artifacts
        if has_streamed:
            streamed = "".join(self._streamed_texts.get(task_id, ()))
            await self._send_content_as_artifact(
                content=content or streamed,
                event_queue=event_queue,
                task_id=task_id,
                context_id=context_id,
                append=False,
                last_chunk=True,
                artifact_name=STREAMING_ARTIFACT_NAME,
                metadata=final_metadata,
            )
        elif content:
            # A closing record without an answer adds no artifact: the model wrote nothing.
            await self._send_content_as_artifact(
                content=content,
                event_queue=event_queue,
                task_id=task_id,
                context_id=context_id,
                append=False,
                last_chunk=True,
                artifact_name=FINAL_RESPONSE_ARTIFACT_NAME,
                metadata=final_metadata,
            )

    async def _complete_task(self, updater: TaskUpdater, task_id: str, context_id: str) -> None:
        """The task's completed state."""
        await updater.complete(
            message=new_agent_text_message("Task completed successfully.", context_id=context_id, task_id=task_id)
        )

    async def _handle_status_update_event(
        self, chunk: A2AEvent, updater: TaskUpdater, task_id: str, context_id: str
    ) -> bool:
        """A working status with the record's text."""
        await updater.update_status(
            TaskState.working,
            message=new_agent_text_message(content_text(chunk["content"]), context_id=context_id, task_id=task_id),
        )
        return False

    async def _handle_error_event(self, chunk: A2AEvent, updater: TaskUpdater, task_id: str, context_id: str) -> bool:
        """Fail the task with the record's text."""
        await updater.failed(
            message=new_agent_text_message(content_text(chunk["content"]), context_id=context_id, task_id=task_id)
        )
        return True

    def _extract_tool_result_status_message(self, chunk: A2AEvent) -> str:
        """"Completed " and the tool's name when the record names it, else the record's content."""
        tool_info = chunk.get("tool_info")
        if tool_info and tool_info.get("name"):
            return f"Completed {tool_info['name']}"
        return content_text(chunk["content"])

    # Requests

    @abstractmethod
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request for the served agent; returns when its run has ended.

        The shipped executors pass their stream mapping to `_run_request`.
        """
        raise NotImplementedError("Concrete A2A executors must implement the 'execute' method.")

    async def _run_request(
        self, context: RequestContext, event_queue: EventQueue, process_stream: StreamMapping
    ) -> None:
        """The shared request flow: intake, then `process_stream` as the run registered under the task id."""
        updater, query, metadata = await self._handle_initial_execute_checks(context, event_queue)
        if updater is None or query is None:
            return
        task_id, context_id = _request_ids(context)
        agent_processing_coro = process_stream(
            query=query,
            updater=updater,
            task_id=task_id,
            context_id=context_id,
            event_queue=event_queue,
            metadata=metadata,
        )
        await self._execute_agent_processing(
            agent_processing_coro=agent_processing_coro, updater=updater, task_id=task_id
        )

    async def _close_unfinished_task(
        self,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None,
    ) -> None:
        """Complete a task whose agent stream ended without a final answer or an error.

        A run that has finished must not leave its task working for ever.
        """
        if has_task_ended(updater):
            return
        await self._handle_stream_event(
            chunk={"event_type": A2AStreamEventType.FINAL_RESPONSE, "content": "", "metadata": {}, "is_final": True},
            updater=updater,
            task_id=task_id,
            context_id=context_id,
            event_queue=event_queue,
            metadata=metadata,
        )

    async def _report_stream_failure(
        self, error: Exception, updater: TaskUpdater, task_id: str, context_id: str
    ) -> None:
        """Fail the task with the stream's error, unless it has already reached a final state."""
        if not has_task_ended(updater):
            await updater.failed(
                message=new_agent_text_message(
                    f"Error during streaming: {error_text(error)}", context_id=context_id, task_id=task_id
                )
            )

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Cancel the task's run, wait a bounded time for it, and report the task canceled."""
        task_id, context_id = _request_ids(context)
        run = self._active_tasks.get(task_id)
        updater = TaskUpdater(event_queue, task_id, context_id)
        cancelled_by_client = False

        if run is not None and not run.done():
            logger.info(f"Attempting to cancel task {task_id} due to client request.")
            run.cancel()
            cancelled_by_client = True
            try:
                # The shield keeps the wait, on time-out or when cancelled itself, from cancelling the run again.
                await asyncio.wait_for(asyncio.shield(run), timeout=CANCEL_WAIT_TIMEOUT_SECONDS)
                logger.info(f"Task {task_id} completed its execution or cleanup after cancellation request.")
            except asyncio.CancelledError:
                logger.info(
                    f"Task {task_id} was externally cancelled and finished its cancellation logic or timed out."
                )
            except TimeoutError:
                logger.warning(
                    f"Timeout waiting for task {task_id} to complete after cancellation request. "
                    "It might still be running cleanup in the background or may not have handled "
                    "cancellation properly."
                )
            except Exception as e:
                logger.error(
                    f"Error encountered while waiting for cancelled task {task_id} to finish: {e}", exc_info=True
                )
                await updater.update_status(
                    TaskState.canceled,
                    message=new_agent_text_message(
                        f"Task cancelled, but an error occurred during its cleanup: {error_text(e)}"
                    ),
                )
                self._remove_active_task(task_id)
                return

        self._remove_active_task(task_id)

        if cancelled_by_client:
            text = "Task cancelled successfully by client request."
        elif run is not None and run.cancelled():
            text = "Task was found to be already cancelled."
        elif run is not None:
            logger.info(f"Task {task_id} was already done (completed/failed) when cancel was processed.")
            current_task = context.current_task
            if current_task is None or current_task.status.state in (
                TaskState.completed,
                TaskState.failed,
                TaskState.canceled,
            ):
                return
            text = "Task was already done but marked as cancelled per request."
        else:
            text = "Task cancellation processed; task was not actively running or already handled."
        await updater.update_status(TaskState.canceled, message=new_agent_text_message(text))
