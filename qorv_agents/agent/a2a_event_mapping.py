"""How a graph agent's run becomes `A2AEvent` records: state snapshots and chat messages in, events out.

Plain functions and one small state object, `A2AEventMapping`, that keeps what a run's mapping
must remember between snapshots (artifacts not yet delivered, artifacts already seen, how many
messages were handled, whether a final answer went out). No I/O: the agent's streaming loop
reads the graph and feeds each snapshot in.

Only this run's messages become events: messages the state held before the run (a thread
restored by a checkpointer, history passed in) are known by their ids, and the token usage and
references of earlier runs of the thread are taken out of every snapshot first.
"""

import copy
import uuid
from collections.abc import Iterable, Mapping, Set
from dataclasses import dataclass, field
from typing import Any, cast

from langchain_core.messages import AIMessage, BaseMessage, ToolMessage, convert_to_messages

from qorv_agents.exceptions import RunFailureRecord, error_text, run_failure_record
from qorv_agents.types import A2AEvent, A2AStreamEventType
from qorv_agents.types.a2a_events import COMPLETION_CONTENT, NO_ANSWER_KEY
from qorv_agents.utils import validate_references
from qorv_agents.utils.artifact_helpers import file_identity, writable_file
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.message_content import answer_content, content_text
from qorv_agents.utils.metadata_helper import Status
from qorv_agents.utils.model_finish import called_tool_names, is_finished_answer, unfinished_reason, unfinished_run
from qorv_agents.utils.token_usage_helper import STEP_USAGE_KEY, TOTAL_USAGE_KEY, USAGE_METADATA_KEY

logger = LoggerManager().get_logger(__name__)


_YIELDED_KINDS = (
    A2AStreamEventType.TOOL_CALL,
    A2AStreamEventType.TOOL_RESULT,
    A2AStreamEventType.CONTENT_CHUNK,
    A2AStreamEventType.FINAL_RESPONSE,
    A2AStreamEventType.ERROR,
)


# Messages to events


def tool_processing_content(tool_names: list[str]) -> str:
    """Progress text over tool names, each named once; sub-agents when a delegation tool is among them."""
    unique_names = list(dict.fromkeys(tool_names))
    if any(name.startswith("delegate_to") for name in unique_names):
        prefix = "Processing with sub-agents:"
    else:
        prefix = "Processing with tools:"
    return f"{prefix} {', '.join(unique_names)}"


def message_to_event(message: BaseMessage) -> tuple[A2AEvent | None, bool]:
    """One graph message to at most one event, and whether it is the final answer.

    A model turn that was cut off is never final, and its tool calls are not announced: they
    will not run. Its text, when it has any, is passed on as a progress note
    (`unfinished_turn_event`), never as a chunk of the answer.
    """
    if isinstance(message, AIMessage) and unfinished_reason(message) is not None:
        return unfinished_turn_event(message), False
    if isinstance(message, AIMessage) and (message.tool_calls or message.invalid_tool_calls):
        return tool_call_event(message), False
    if isinstance(message, ToolMessage):
        return tool_result_event(message), False
    if isinstance(message, AIMessage) and message.content:
        return ai_message_event(message)
    return None, False


def tool_call_event(message: AIMessage) -> A2AEvent:
    """Tool-call event of a model turn that asked for tools."""
    tool_names = called_tool_names(message)
    # Calls whose arguments could not be read are named too, with no arguments.
    tool_calls_details = [{"name": call["name"], "args": call["args"]} for call in message.tool_calls] + [
        {"name": name, "args": {}} for name in tool_names[len(message.tool_calls) :]
    ]
    return {
        "event_type": A2AStreamEventType.TOOL_CALL,
        "content": tool_processing_content(tool_names),
        "tool_info": {"tool_calls": tool_calls_details, "status": "running"},
        "metadata": {"status": Status.RUNNING},
        "is_final": False,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: message.usage_metadata,
    }


def tool_result_event(message: ToolMessage) -> A2AEvent:
    """Tool-result event of a tool message, from the tool-call record the tool node stored on it.

    A message with the "error" status (a tool that failed, a delegation whose sub-agent failed)
    marks the step stopped instead of finished.
    """
    tool_call_info = getattr(message, "tool_calls", {})
    step_status = Status.STOPPED if message.status == "error" else Status.FINISHED
    tool_name = tool_call_info.get("name", "unknown")
    execution_time = tool_call_info.get("time")
    output = tool_call_info.get("output", message.content)
    if message.status == "error" and isinstance(output, str):
        # A failed call's text, as a host's tool node wrote it: it may quote a server's URL.
        output = error_text(output)
    return {
        "event_type": A2AStreamEventType.TOOL_RESULT,
        "content": tool_processing_content([tool_name]),
        "tool_info": {
            "name": tool_name,
            "args": tool_call_info.get("args", {}),
            "output": output,
            "execution_time": execution_time,
        },
        "metadata": {"status": step_status, "time": execution_time},
        "is_final": False,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: message.response_metadata.get(USAGE_METADATA_KEY),
    }


def ai_message_event(message: AIMessage) -> tuple[A2AEvent, bool]:
    """Final-response event when the provider said the model finished its answer, else a content chunk."""
    is_final = is_finished_answer(message)
    event: A2AEvent = {
        "event_type": A2AStreamEventType.FINAL_RESPONSE if is_final else A2AStreamEventType.CONTENT_CHUNK,
        # The answer as run and arun give it: in text blocks (the Responses API's form), its text.
        "content": answer_content(message.content) if is_final else message.content,
        "tool_info": None,
        "metadata": {},
        "is_final": is_final,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: message.usage_metadata,
    }
    return event, is_final


def unfinished_turn_event(message: AIMessage) -> A2AEvent | None:
    """The text of a turn the model did not finish (cut off, filtered) as a status update; None without text.

    The caller reads what the model wrote ahead of the run's failure, but not as a chunk of the answer: a
    served task would keep chunks as its answer's artifact, and this text is not the answer.
    """
    text = content_text(message.content)
    if not text.strip():
        return None
    return {
        "event_type": A2AStreamEventType.STATUS_UPDATE,
        "content": text,
        "tool_info": None,
        "metadata": {},
        "is_final": False,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: message.usage_metadata,
    }


def should_yield_event(event: Any) -> bool:
    """Drop status updates without content; let every other record through."""
    event_type = event.get("event_type")
    if event_type in _YIELDED_KINDS:
        return True
    if event_type == A2AStreamEventType.STATUS_UPDATE:
        content = event.get("content", "")
        return bool(str(content if content is not None else "").strip())
    return True


# Enrichment of events with what the snapshot holds


def merge_event_metadata(event: A2AEvent, snapshot: dict[str, Any]) -> None:
    """The state's metadata first, the event's own entries over it."""
    state_metadata = snapshot.get("metadata", {})
    event_metadata = event.get("metadata", {})
    if isinstance(state_metadata, dict) and isinstance(event_metadata, dict):
        event["metadata"] = {**state_metadata, **event_metadata}
    else:
        event["metadata"] = state_metadata if state_metadata else event_metadata


def attach_pending_artifacts(event: A2AEvent, pending_artifacts: list[dict[str, Any]]) -> None:
    """Hand every pending artifact to this event, once."""
    if pending_artifacts:
        event["artifacts"] = list(pending_artifacts)
        pending_artifacts.clear()


def attach_references(event: A2AEvent, references: list[Any]) -> None:
    """Put the state's references on a final event, as they stand."""
    event["references"] = references


def enhance_event(
    event: A2AEvent,
    snapshot: dict[str, Any],
    pending_artifacts: list[dict[str, Any]],
    references: list[Any],
    is_final: bool,
) -> None:
    """Add the state's metadata, the pending artifacts and, on final events, references and usage."""
    merge_event_metadata(event, snapshot)
    attach_pending_artifacts(event, pending_artifacts)
    if is_final and references:
        attach_references(event, references)
    if is_final and snapshot.get(TOTAL_USAGE_KEY):
        event[TOTAL_USAGE_KEY] = snapshot[TOTAL_USAGE_KEY]


def collect_new_artifacts(
    snapshot: dict[str, Any],
    pending_artifacts: list[dict[str, Any]],
    seen_artifact_hashes: set[str],
    agent_name: str,
) -> None:
    """Move the artifacts of a snapshot not seen before in this run to the pending list.

    An artifact is known by its contents (`file_identity`: a file given by link alone by its link);
    the state's list is cumulative, so each one is let through once. Each goes on as `writable_file` gives it: the
    events reach peers and stores, while the state keeps the file as the tool gave it.
    """
    artifacts = snapshot.get("artifacts")
    if not artifacts:
        return
    logger.info(f"Agent '{agent_name}': Artifacts: {len(artifacts)}")
    for artifact in artifacts:
        artifact_hash = file_identity(artifact)
        if artifact_hash not in seen_artifact_hashes:
            pending_artifacts.append(writable_file(artifact))
            seen_artifact_hashes.add(artifact_hash)


def snapshot_events(
    snapshot: dict[str, Any],
    pending_artifacts: list[dict[str, Any]],
    seen_artifact_hashes: set[str],
    processed_message_count: int,
    agent_name: str,
    earlier_message_ids: Set[str] = frozenset(),
) -> tuple[list[A2AEvent], bool, int]:
    """The enriched events of a snapshot's new messages, whether one was final, and the new count.

    Messages the state held before this run (`earlier_message_ids`) are not this run's news.
    """
    collect_new_artifacts(snapshot, pending_artifacts, seen_artifact_hashes, agent_name)
    references = snapshot.get("references", [])
    messages = snapshot.get("messages")
    if not messages:
        return [], False, processed_message_count

    new_messages = [
        message
        for message in messages[processed_message_count:]
        if getattr(message, "id", None) not in earlier_message_ids
    ]
    events: list[A2AEvent] = []
    final_seen = False
    for message in new_messages:
        event, is_final = message_to_event(message)
        if event and should_yield_event(event):
            enhance_event(event, snapshot, pending_artifacts, references, is_final)
            events.append(event)
        if is_final:
            final_seen = True
    return events, final_seen, len(messages)


# Closing records


def completion_event(pending_artifacts: list[dict[str, Any]], final_state: dict[str, Any]) -> A2AEvent:
    """Closing final response of a run that gave no final answer, flagged as holding none."""
    event: A2AEvent = {
        "event_type": A2AStreamEventType.FINAL_RESPONSE,
        "content": COMPLETION_CONTENT,
        "tool_info": None,
        "metadata": {},
        "is_final": True,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: None,
        TOTAL_USAGE_KEY: None,
        NO_ANSWER_KEY: True,
    }
    if pending_artifacts:
        event["artifacts"] = pending_artifacts
    if final_state and final_state.get("references"):
        validated_references = validate_references(final_state["references"])
        if validated_references:
            event["references"] = validated_references
    if final_state and final_state.get(TOTAL_USAGE_KEY):
        event[TOTAL_USAGE_KEY] = final_state[TOTAL_USAGE_KEY]
    return event


def trailing_artifacts_event(pending_artifacts: list[dict[str, Any]], last_snapshot: dict[str, Any]) -> A2AEvent:
    """A status record that carries the artifacts found after the final answer, once."""
    event: A2AEvent = {
        "event_type": A2AStreamEventType.STATUS_UPDATE,
        "content": "",
        "tool_info": None,
        "metadata": {},
        "is_final": False,
        "artifacts": None,
        "references": None,
        STEP_USAGE_KEY: None,
    }
    merge_event_metadata(event, last_snapshot)
    attach_pending_artifacts(event, pending_artifacts)
    return event


def copy_state_snapshot(snapshot: Any) -> Any:
    """Deep-copy a graph state, sharing the entries that cannot be copied (a live event emitter)."""
    if not isinstance(snapshot, dict):
        return copy.deepcopy(snapshot)
    copied: dict[str, Any] = {}
    for key, value in snapshot.items():
        try:
            copied[key] = copy.deepcopy(value)
        except Exception:
            copied[key] = value
    return copied


# What the state held before the run


@dataclass(frozen=True)
class EarlierState:
    """What a run's graph state holds before the run starts."""

    message_ids: frozenset[str] = frozenset()
    total_usage: dict[str, Any] | None = None
    reference_count: int = 0


def earlier_state(graph_input: Any, saved_values: dict[str, Any] | None) -> EarlierState:
    """The earlier state of a run: the input's messages and what the thread's checkpoint holds."""
    input_messages = graph_input.get("messages") if isinstance(graph_input, dict) else None
    message_ids: set[str | None] = {
        message.id for message in input_messages or [] if isinstance(message, BaseMessage)
    }
    if saved_values:
        message_ids.update(getattr(message, "id", None) for message in saved_values.get("messages") or [])
    else:
        saved_values = {}
    saved_references = saved_values.get("references")
    return EarlierState(
        message_ids=frozenset(message_id for message_id in message_ids if message_id is not None),
        total_usage=saved_values.get(TOTAL_USAGE_KEY),
        reference_count=len(saved_references) if isinstance(saved_references, list) else 0,
    )


def with_message_ids(graph_input: Any) -> Any:
    """The graph input with an id on every input message, so its messages are known as not new.

    Messages without an id are copied with one; the caller's messages are not changed.
    """
    if not isinstance(graph_input, dict) or not isinstance(graph_input.get("messages"), list):
        return graph_input
    try:
        messages = convert_to_messages(graph_input["messages"])
    except Exception:
        # Not messages LangChain knows: the graph will report that itself.
        return graph_input
    with_ids = [
        message if message.id else message.model_copy(update={"id": str(uuid.uuid4())}) for message in messages
    ]
    return {**graph_input, "messages": with_ids}


def usage_since(total_usage: Any, earlier_usage: Any) -> Any:
    """The token usage added since `earlier_usage`: counters and detail maps subtracted key by key."""
    if not earlier_usage or not isinstance(total_usage, dict) or not isinstance(earlier_usage, dict):
        return total_usage
    share: dict[str, Any] = {}
    for key, value in total_usage.items():
        earlier_value = earlier_usage.get(key)
        if isinstance(value, dict):
            earlier_details = earlier_value if isinstance(earlier_value, dict) else {}
            details = {name: count - earlier_details.get(name, 0) for name, count in value.items()}
            details = {name: count for name, count in details.items() if count}
            if details:
                share[key] = details
        elif isinstance(value, int | float) and isinstance(earlier_value, int | float):
            share[key] = value - earlier_value
        else:
            share[key] = value
    return share if any(share.get(key) for key in ("input_tokens", "output_tokens", "total_tokens")) else None


def this_runs_share(snapshot: Any, earlier: EarlierState) -> Any:
    """The snapshot with the token usage and references of earlier runs of the thread taken out."""
    if not isinstance(snapshot, dict) or (not earlier.total_usage and not earlier.reference_count):
        return snapshot
    share = dict(snapshot)
    if TOTAL_USAGE_KEY in share:
        share[TOTAL_USAGE_KEY] = usage_since(share[TOTAL_USAGE_KEY], earlier.total_usage)
    references = share.get("references")
    if isinstance(references, list):
        share["references"] = references[earlier.reference_count :]
    return share


# One run's mapping


@dataclass
class A2AEventMapping:
    """What one run's event mapping remembers between snapshots.

    `feed` takes each values snapshot of the graph and returns the events to yield; `finish`
    returns the closing records once the graph has ended; `failure_record` the record of a
    run that failed.
    """

    agent_name: str
    earlier: EarlierState = field(default_factory=EarlierState)
    pending_artifacts: list[dict[str, Any]] = field(default_factory=list)
    seen_artifact_hashes: set[str] = field(default_factory=set)
    processed_message_count: int = 0
    final_event_yielded: bool = False
    last_snapshot: Any = field(default_factory=dict)

    def feed(self, snapshot: dict[str, Any]) -> list[A2AEvent]:
        """The events of one values snapshot's new messages."""
        # Only the last snapshot is ever read again (by `finish`): it is copied once, then.
        self.last_snapshot = this_runs_share(snapshot, self.earlier)
        events, final_seen, self.processed_message_count = snapshot_events(
            self.last_snapshot,
            self.pending_artifacts,
            self.seen_artifact_hashes,
            self.processed_message_count,
            self.agent_name,
            self.earlier.message_ids,
        )
        if final_seen:
            self.final_event_yielded = True
        return events

    def tool_record_out(self, record: Any) -> None:
        """Note the files of a record a tool wrote into the run's stream (a delegation's forwarded step): they went
        out with it, so the copy that the tool's state update brings is not handed on again."""
        artifacts = record.get("artifacts") if isinstance(record, Mapping) else None
        if isinstance(artifacts, (list, tuple)):
            self.seen_artifact_hashes.update(file_identity(item) for item in artifacts if isinstance(item, Mapping))

    def finish(self) -> list[A2AEvent]:
        """The closing records: a completion without a final answer, or artifacts found after it."""
        if not self.final_event_yielded:
            unfinished = unfinished_run(self.last_snapshot)
            if unfinished is not None:
                # A part of an answer must not pass for the whole of it.
                text = f"Agent '{self.agent_name}': {unfinished}"
                return [cast(A2AEvent, run_failure_record(text, self.pending_artifacts))]
            return [completion_event(self.pending_artifacts, copy_state_snapshot(self.last_snapshot))]
        if self.pending_artifacts:
            # Found after the answer: without a record of their own they would never arrive.
            return [trailing_artifacts_event(self.pending_artifacts, self.last_snapshot)]
        return []

    def failure_record(self, error: BaseException, secrets: Iterable[str] = ()) -> RunFailureRecord:
        """The last record of a failed run, with the artifacts still pending; `secrets` hidden by their values."""
        return run_failure_record(f"Error: {error_text(error, secrets)}", self.pending_artifacts)
