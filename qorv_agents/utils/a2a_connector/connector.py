"""`A2AConnector`: send one user message to a remote agent and hand back its answer as plain records."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncGenerator
from contextlib import aclosing
from typing import Any

import httpx
from a2a.client import A2AClient
from a2a.types import (
    AgentCard,
    JSONRPCErrorResponse,
    Message,
    SendStreamingMessageRequest,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatusUpdateEvent,
)

from qorv_agents.exceptions import BlockingSendInRunningLoopError, send_failure_record
from qorv_agents.utils.a2a_connector.artifact_updates import (
    artifact_hash,
    artifact_info,
    artifact_metadata,
    artifact_record,
    artifact_response_content,
    artifact_update_fields,
    artifact_update_record,
    base_artifact_fields,
    collect_artifact,
    file_artifact_fields,
    file_content_fields,
    text_artifact_fields,
)
from qorv_agents.utils.a2a_connector.call_state import CallState, stream_chunk_record, task_object_record
from qorv_agents.utils.a2a_connector.http_clients import aclose_http_clients, http_client_options, new_http_client
from qorv_agents.utils.a2a_connector.records import NO_RESPONSE_TEXT, ArtifactInfo, error_record, jsonrpc_error_record
from qorv_agents.utils.a2a_connector.request import message_payload, streaming_request
from qorv_agents.utils.a2a_connector.sending import (
    AnswerTooLargeError,
    RemoteEvents,
    check_max_answer_bytes,
    kept_too_large,
    timeout_text,
    transport_error_text,
)
from qorv_agents.utils.a2a_connector.status_updates import (
    detect_tool_processing,
    is_generic_completion,
    status_message_texts,
    status_metadata,
    status_record,
    status_update_record,
    tool_processing_record,
    tool_processing_result,
)
from qorv_agents.utils.a2a_connector.tasks import (
    is_terminal_state,
    merge_task_artifacts,
    message_record,
    new_artifact_tracker,
    task_record,
    text_content,
)
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.metadata_helper import MetadataTimeTracker

logger = LoggerManager().get_logger(__package__ or __name__)

async def call_records(
    agent_card: AgentCard,
    options: dict[str, Any],
    *,
    message: str | dict[str, Any] | None = None,
    request: SendStreamingMessageRequest | None = None,
    artifact_tracker: dict[str, Any] | None = None,
    time_tracker: MetadataTimeTracker | None = None,
) -> AsyncGenerator[dict[str, Any], None]:
    """The records of one call, in order; the call's only asynchronous generator.

    One generator, not a chain of them: a loop shutting down closes every generator it knows at
    once, and a chain closed that way fails ("asynchronous generator is already running").
    """
    http_kwargs = options.get("http_kwargs", {})
    state = CallState(artifact_tracker)
    try:
        if request is None:
            request = streaming_request(message if message is not None else "", options)
        time_tracker = time_tracker or MetadataTimeTracker()
        max_answer_bytes = check_max_answer_bytes(options.get("max_answer_bytes"))
        async with RemoteEvents(agent_card, request, http_kwargs, max_answer_bytes) as events:
            while (event := await events.next()) is not None:
                if isinstance(event, JSONRPCErrorResponse):
                    yield state.with_partial_content(jsonrpc_error_record(event.error, state.task_id, state.context_id))
                    return
                record = state.feed(event)
                if state.assembly.held > max_answer_bytes:
                    assembly = state.assembly
                    raise kept_too_large(agent_card, max_answer_bytes, assembly.held, assembly.kept_parts())
                if record:
                    time_tracker.update_response_metadata(record)
                    yield record
                # Dropped before the next event is asked for: one parsed event (and its record) alive at a time.
                del event, record
                if state.answered:
                    await read_past_final(events, state)
                    break
        closing = state.closing_record()
        if closing is not None:
            yield time_tracker.update_response_metadata(closing) or closing
    # A remote task already opened keeps its ids in the failure, so the caller can still look it up; a
    # call cut off (time-out, lost connection, a polled task gone quiet, the answer's size limit) keeps the
    # answer's text received so far.
    except httpx.TimeoutException as exc:
        text = timeout_text(exc, agent_card, http_kwargs)
        yield state.with_partial_content(error_record("client_side_exception", text, state.task_id, state.context_id))
    except httpx.TransportError as exc:
        text = transport_error_text(exc, agent_card)
        yield state.with_partial_content(error_record("client_side_exception", text, state.task_id, state.context_id))
    except Exception as exc:
        failure = error_record("client_side_exception", str(exc), state.task_id, state.context_id)
        # An answer refused for its size is not handed on in part (the bound's worth of text, to a model's next
        # call); one that came whole before other content passed the bound is.
        cut_for_its_size = isinstance(exc, AnswerTooLargeError) and not state.answer_whole
        yield dict(failure) if cut_for_its_size else state.with_partial_content(failure)
    finally:
        state.assembly.settle()  # the caller's tracker lists every artifact exactly once the call ends


async def read_past_final(events: RemoteEvents, state: CallState) -> None:
    """Read a remote's stream to its end after the call's final record: what it sends there gives no record.

    The remote ends its stream as it would for any caller. A failure on the way (a JSON-RPC error, a lost
    connection, a time-out) ends the call as the final record did, where it would have replaced the answer.
    """
    failure = ""
    try:
        while (event := await events.next()) is not None:
            state.feed(event)
            del event
    except Exception as exc:
        failure = f"; its stream then failed ({type(exc).__name__})"
    if state.past_final or failure:
        dropped = f"{state.past_final} event{'' if state.past_final == 1 else 's'}"
        logger.debug(f"Dropped {dropped} a remote agent sent after its final record{failure}")


class A2AConnector:
    """Handles the A2A protocol communication between agents.

    The static operations named after conversions hand over to the package's conversion functions.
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
        http_client = new_http_client(http_client_options(http_kwargs or {}))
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
        result: dict[str, Any] = dict(send_failure_record(NO_RESPONSE_TEXT, error_type="no_response"))
        try:
            async with aclosing(A2AConnector.astream_to_agent(agent_card, message, **kwargs)) as stream:
                async for record in stream:
                    is_error = record.get("status") == "error"
                    if is_error and "task_state" not in record:
                        failure = send_failure_record(
                            record.get("message") or "Unknown error",
                            record.get("task_id", ""),
                            record.get("context_id", ""),
                            error_type=record.get("error_type") or "client_side_exception",
                        )
                        if record.get("partial_content"):
                            failure["partial_content"] = record["partial_content"]
                        return dict(failure)
                    result.pop("error_type", None)  # the remote answered: its record decides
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
            return dict(send_failure_record(f"Error during message sending: {exc}", error_type="client_side_exception"))
        return result

    @staticmethod
    def astream_to_agent(
        agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Send `message` to the remote agent and yield one record per event worth reporting.

        The last record is the final one (the task completed, or waits for the user), or an error
        record when the call failed, the remote task failed, or the stream ended before the task did. What the
        remote sends after the final record (more events, an error, a cut) gives no record.
        The option `max_answer_bytes` bounds what one answer may cost the call (each event of a stream and
        what the call keeps of the task from them together, or one whole body; 32 MiB unless set), and
        the JSON elements it may hold, weighed by what each costs once parsed (one per 8 bytes of that
        bound, an object or array counting 8, a string 4, a number or other entry 1: many small parts
        cannot parse to many times their size, and a list of numbers is read up to the bound in bytes);
        an answer past either ends the call with an error record
        naming the remote.
        Leaving the loop early is safe: the response is closed on the caller's event loop (by
        `asyncio.run`, `asyncio.Runner`, uvloop's `run`, or a loop that keeps running). A loop run by
        hand and closed without `loop.shutdown_asyncgens()` runs nothing after its last call, not even
        the closing of a generator the caller dropped: there, close the stream you leave
        (`contextlib.aclosing`).
        """
        return call_records(agent_card, kwargs, message=message)

    @staticmethod
    def _create_streaming_request(message: str | dict[str, Any], kwargs: dict[str, Any]) -> SendStreamingMessageRequest:
        return streaming_request(message, kwargs)

    @staticmethod
    def _create_artifact_tracker() -> dict[str, Any]:
        return new_artifact_tracker()

    @staticmethod
    def _stream_and_process_messages(
        agent_card: AgentCard,
        request: SendStreamingMessageRequest,
        artifact_tracker: dict[str, Any],
        metadata_time_tracker: MetadataTimeTracker,
        kwargs: dict[str, Any],
    ) -> AsyncGenerator[dict[str, Any], None]:
        return call_records(
            agent_card, kwargs, request=request, artifact_tracker=artifact_tracker, time_tracker=metadata_time_tracker
        )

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


def send_options(http_kwargs: dict[str, Any] | None, max_answer_bytes: int | None) -> dict[str, Any]:
    """The options an agent's A2A tool sends with each call: those it was given (none: the connector's)."""
    options: dict[str, Any] = {}
    if http_kwargs is not None:
        options["http_kwargs"] = http_kwargs
    if max_answer_bytes is not None:
        options["max_answer_bytes"] = check_max_answer_bytes(max_answer_bytes)
    return options
