"""Client of remote agents over the Agent-to-Agent (A2A) protocol.

`A2AConnector` sends one user message to a remote agent and turns the remote task's
stream of protocol events into plain response records. The conversions (one protocol
event in, one record or nothing out) are pure static operations; only
`_stream_and_process_messages` talks to the network.
"""

from __future__ import annotations

import asyncio
import hashlib
import json
import uuid
from collections.abc import AsyncIterator
from concurrent.futures import ThreadPoolExecutor
from contextlib import aclosing
from typing import Any

import httpx
from a2a.client import A2AClient
from a2a.client.errors import A2AClientJSONRPCError
from a2a.types import (
    AgentCard,
    JSONRPCErrorResponse,
    Message,
    MessageSendParams,
    SendStreamingMessageRequest,
    SendStreamingMessageSuccessResponse,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatusUpdateEvent,
)
from a2a.utils import get_text_parts
from pydantic import BaseModel

from qorv_agents.exceptions import (
    StreamErrorRecord,
    remote_task_failure_record,
    send_failure_record,
    stream_error_record,
)
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.metadata_helper import MetadataTimeTracker, Status, create_metadata

logger = LoggerManager().get_logger(__name__)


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


# States in which a remote task ends without an answer.
_FAILED_TASK_STATES = frozenset({TaskState.failed, TaskState.canceled, TaskState.rejected})


def _http_client_options(http_kwargs: Any) -> dict[str, Any]:
    """Keyword options of the HTTP client for one send.

    A send has no time limit beyond the options of the call: httpx would otherwise
    cut a quiet stream off after its 5-second default.
    """
    return {"timeout": None, **http_kwargs}


def _create_jsonrpc_error_response(error: Any) -> StreamErrorRecord:
    """Error record for a JSON-RPC error returned by the remote agent."""
    code = getattr(error, "code", None)
    message = getattr(error, "message", None) or "Unknown error"
    return stream_error_record(
        "remote_jsonrpc_error", f"Remote agent returned JSON-RPC error {code}: {message}", code=code
    )


class A2AConnector:
    """Handles the A2A protocol communication between agents."""

    @staticmethod
    def _create_message_payload(
        message: str | dict[str, Any],
        task_id: str | None = None,
        context_id: str | None = None,
    ) -> dict[str, Any]:
        text = message if isinstance(message, str) else json.dumps(message)
        message_map: dict[str, Any] = {
            "role": "user",
            "parts": [{"type": "text", "text": text}],
            "messageId": str(uuid.uuid4()),
        }
        payload = {"message": message_map}
        if task_id:
            message_map["taskId"] = task_id
        if context_id:
            message_map["contextId"] = context_id
        return payload

    @staticmethod
    def _create_a2a_client(
        agent_card: AgentCard, http_kwargs: dict[str, Any] | None = None
    ) -> tuple[httpx.AsyncClient, A2AClient]:
        http_client = httpx.AsyncClient(**_http_client_options(http_kwargs or {}))
        a2a_client = A2AClient(httpx_client=http_client, agent_card=agent_card)
        return http_client, a2a_client

    @staticmethod
    def _extract_task_info(res_data: Task | Message) -> dict[str, Any]:
        if isinstance(res_data, Task):
            return {
                "task_id": res_data.id,
                "task_state": str(res_data.status.state),
                "context_id": res_data.context_id,
            }
        return {"context_id": res_data.context_id, "task_id": res_data.task_id}

    @staticmethod
    def _extract_text_content(res_data: Task | Message) -> list[str]:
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

    # -- status updates -------------------------------------------------------

    @staticmethod
    def _handle_task_state_update(event: TaskStatusUpdateEvent) -> dict[str, Any] | None:
        if not event.status:
            return None
        extracted_texts = A2AConnector._extract_status_message_texts(event)
        # A task that ended without an answer must reach the caller as a final error,
        # even when its status carries no text or tool information.
        if event.final and event.status.state in _FAILED_TASK_STATES:
            return A2AConnector._create_failed_status_response(event, extracted_texts)
        detection = A2AConnector._detect_tool_processing_in_status(event)
        if detection["is_tool_processing"]:
            return A2AConnector._create_tool_processing_response(event, detection)
        if A2AConnector._should_filter_completion_message(event, extracted_texts):
            return None
        if not extracted_texts:
            return None
        return A2AConnector._create_status_response(event, extracted_texts)

    @staticmethod
    def _create_tool_processing_response(
        event: TaskStatusUpdateEvent, tool_detection: dict[str, Any]
    ) -> dict[str, Any]:
        content = tool_detection.get("status_message")
        metadata = create_metadata(
            content=content,
            tool_calls=tool_detection.get("tool_names"),
            is_final=False,
            status=Status.RUNNING,
            existing_metadata=tool_detection.get("original_metadata"),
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

    @staticmethod
    def _extract_status_message_texts(event: TaskStatusUpdateEvent) -> list[str]:
        if not event.status.message:
            return []
        return get_text_parts(event.status.message.parts)

    @staticmethod
    def _should_filter_completion_message(
        event: TaskStatusUpdateEvent, extracted_texts: list[str]
    ) -> bool:
        if event.status.state not in (TaskState.completed, TaskState.failed, TaskState.canceled):
            return False
        if not event.final:
            return False
        if not extracted_texts:
            return True
        joined = "\n".join(extracted_texts).strip()
        return joined in ("Task completed successfully.", "Task completed successfully")

    @staticmethod
    def _create_status_response(
        event: TaskStatusUpdateEvent, extracted_texts: list[str]
    ) -> dict[str, Any]:
        content = "\n".join(extracted_texts)
        custom = A2AConnector._extract_custom_metadata_from_status_message(event)
        return {
            "status": "success",
            "task_state": event.status.state.value,
            "content": content,
            "task_id": event.task_id,
            "context_id": event.context_id,
            "final": False,
            "metadata": create_metadata(
                content=content, is_final=False, status=Status.RUNNING, existing_metadata=custom
            ),
        }

    @staticmethod
    def _create_failed_status_response(
        event: TaskStatusUpdateEvent, extracted_texts: list[str]
    ) -> dict[str, Any]:
        """Final error record for a remote task that ended failed, canceled or rejected."""
        state = event.status.state.value
        content = "\n".join(extracted_texts)
        if not content.strip():
            content = f"Remote task {state}"
        custom = A2AConnector._extract_custom_metadata_from_status_message(event)
        return dict(remote_task_failure_record(state, content, event.task_id, event.context_id, metadata=custom))

    @staticmethod
    def _detect_tool_processing_in_status(event: TaskStatusUpdateEvent) -> dict[str, Any]:
        if not event.status or not event.status.message:
            return {"is_tool_processing": False}
        message = event.status.message
        metadata = message.metadata or {}
        tool_info = metadata.get("tool_info", {})
        if not tool_info:
            return {"is_tool_processing": False}
        message_text = message.parts[0].root.text if message.parts else None

        if "tool_calls" in tool_info:
            tool_names = [call.get("name", "unknown") for call in tool_info["tool_calls"]]
            default_text = "Processing with tools: " + ", ".join(tool_names)
            metadata["status"] = Status.RUNNING
            return A2AConnector._create_tool_processing_result(
                tool_names, message_text or default_text, metadata
            )
        if "output" in tool_info:
            tool_name = tool_info["name"]
            default_text = f"Completed {tool_name}"
            metadata["status"] = Status.FINISHED
            return A2AConnector._create_tool_processing_result(
                [tool_name], message_text or default_text, metadata
            )
        return {"is_tool_processing": False}

    @staticmethod
    def _create_tool_processing_result(
        tool_names: list[str], status_message: str, metadata: dict[str, Any]
    ) -> dict[str, Any]:
        return {
            "is_tool_processing": True,
            "tool_names": tool_names,
            "status_message": status_message,
            "original_metadata": metadata,
        }

    @staticmethod
    def _extract_custom_metadata_from_status_message(
        event: TaskStatusUpdateEvent,
    ) -> dict[str, Any] | None:
        status = getattr(event, "status", None)
        message = getattr(status, "message", None)
        metadata = getattr(message, "metadata", None)
        return metadata if isinstance(metadata, dict) else None

    # -- artifact updates -----------------------------------------------------

    @staticmethod
    def _handle_artifact_update_event(
        event: TaskArtifactUpdateEvent, artifact_tracker: dict[str, Any]
    ) -> dict[str, Any] | None:
        artifact_dict = A2AConnector._handle_artifact_update(event)
        if artifact_dict is None:
            return None
        is_final_response = event.last_chunk is True
        if not A2AConnector._process_artifact_collection(
            artifact_dict, artifact_tracker, is_final_response
        ):
            return None
        content, task_state, response_artifacts = A2AConnector._determine_artifact_response_content(
            artifact_dict, artifact_tracker, is_final_response
        )
        return A2AConnector._create_artifact_response(
            event, content, task_state, response_artifacts, is_final_response
        )

    @staticmethod
    def _process_artifact_collection(
        artifact_dict: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool
    ) -> bool:
        artifact_name = artifact_dict.get("artifact_name")
        if artifact_name == "final_response":
            return True
        artifact_hash = A2AConnector._create_artifact_hash(artifact_dict)
        if artifact_hash not in artifact_tracker["seen_artifact_hashes"]:
            artifact_tracker["seen_artifact_hashes"].add(artifact_hash)
            info = A2AConnector._create_artifact_info(artifact_dict, artifact_name)
            artifact_tracker["collected_artifacts"].append(info.model_dump())
            return True
        logger.debug(f"Skipping duplicate artifact: {artifact_name}")
        return is_final_response

    @staticmethod
    def _create_artifact_info(artifact_dict: dict[str, Any], artifact_name: str | None) -> ArtifactInfo:
        return ArtifactInfo(
            artifact_id=artifact_dict.get("artifact_id"),
            name=artifact_name,
            content_type=artifact_dict.get("content_type"),
            mime_type=artifact_dict.get("mime_type"),
            file_name=artifact_dict.get("file_name"),
            has_file_data="file_data" in artifact_dict,
            has_file_uri="file_uri" in artifact_dict,
            file_data=artifact_dict.get("file_data"),
            file_uri=artifact_dict.get("file_uri"),
        )

    @staticmethod
    def _determine_artifact_response_content(
        artifact_dict: dict[str, Any], artifact_tracker: dict[str, Any], is_final_response: bool
    ) -> tuple[str, str, list[dict[str, Any]]]:
        artifact_name = artifact_dict.get("artifact_name")
        content = artifact_dict.get("content")
        if is_final_response and artifact_name == "final_response":
            return content, "completed", list(artifact_tracker["collected_artifacts"])
        response_artifacts: list[dict[str, Any]] = []
        if artifact_name != "final_response":
            # Match on the whole identity, not the name: two artifacts may share a name.
            identity = (
                artifact_dict.get("artifact_id"),
                artifact_name,
                artifact_dict.get("content_type"),
                artifact_dict.get("mime_type"),
            )
            for entry in artifact_tracker["collected_artifacts"]:
                entry_identity = (
                    entry.get("artifact_id"),
                    entry.get("name"),
                    entry.get("content_type"),
                    entry.get("mime_type"),
                )
                if entry_identity == identity:
                    response_artifacts = [entry]
                    break
        return content, "working", response_artifacts

    @staticmethod
    def _create_artifact_response(
        event: TaskArtifactUpdateEvent,
        content: str,
        task_state: str,
        response_artifacts: list[dict[str, Any]],
        is_final_response: bool,
    ) -> dict[str, Any]:
        metadata = A2AConnector._extract_artifact_metadata(event, content, is_final_response)
        return {
            "status": "success",
            "task_state": task_state,
            "content": content,
            "artifacts": response_artifacts,
            "final": is_final_response,
            "task_id": event.task_id,
            "context_id": event.context_id,
            "metadata": metadata,
        }

    @staticmethod
    def _extract_artifact_metadata(
        event: TaskArtifactUpdateEvent, content: str, is_final_response: bool
    ) -> dict[str, Any]:
        base_metadata = create_metadata(
            content=content,
            is_final=is_final_response,
            status=Status.FINISHED if is_final_response else Status.RUNNING,
        )
        if is_final_response and isinstance(event.metadata, dict) and event.metadata:
            return {**base_metadata, **event.metadata}
        return base_metadata

    # -- whole tasks and messages ----------------------------------------------

    @staticmethod
    def _process_task_object(
        res_data: Task, collected_artifacts: list[dict[str, Any]]
    ) -> dict[str, Any] | None:
        texts = A2AConnector._extract_text_content(res_data)
        failed = res_data.status is not None and res_data.status.state in _FAILED_TASK_STATES
        if not texts and not failed:
            return None
        all_artifacts = A2AConnector._convert_and_merge_task_artifacts(res_data, collected_artifacts)
        # A task that ended without an answer still reaches the caller, named by its state.
        content = "\n".join(texts) or f"Remote task {res_data.status.state.value}"
        is_final = A2AConnector._is_task_final_state(res_data.status.state)
        return A2AConnector._create_task_response(res_data, content, all_artifacts, is_final)

    @staticmethod
    def _convert_and_merge_task_artifacts(
        res_data: Task, collected_artifacts: list[dict[str, Any]]
    ) -> list[dict[str, Any]]:
        task_artifacts = [
            ArtifactInfo(
                artifact_id=artifact.artifact_id,
                name=artifact.name,
                description=artifact.description,
                parts=len(artifact.parts or []),
            ).model_dump()
            for artifact in res_data.artifacts or []
        ]
        all_artifacts = list(collected_artifacts)
        for entry in task_artifacts:
            if not any(known.get("artifact_id") == entry.get("artifact_id") for known in all_artifacts):
                all_artifacts.append(entry)
        return all_artifacts

    @staticmethod
    def _is_task_final_state(state: TaskState) -> bool:
        return state in (TaskState.completed, TaskState.failed, TaskState.canceled, TaskState.rejected)

    @staticmethod
    def _create_task_response(
        res_data: Task, content: str, all_artifacts: list[dict[str, Any]], is_final: bool
    ) -> dict[str, Any]:
        failed = res_data.status.state in _FAILED_TASK_STATES
        if failed:
            metadata = create_metadata(content=content, is_final=True, status=Status.STOPPED)
        else:
            metadata = create_metadata(content=content, is_final=is_final)
        return {
            "status": "error" if failed else "success",
            "task_state": res_data.status.state.value,
            "content": content,
            "task_id": res_data.id,
            "context_id": res_data.context_id,
            "artifacts": all_artifacts,
            "final": is_final,
            "metadata": metadata,
        }

    @staticmethod
    def _process_message_object(res_data: Message) -> dict[str, Any] | None:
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

    # -- artifact record building ----------------------------------------------

    @staticmethod
    def _handle_artifact_update(event: TaskArtifactUpdateEvent) -> dict[str, Any] | None:
        if not event.artifact or not event.artifact.parts:
            return None
        artifact_response = A2AConnector._create_base_artifact_response(event)
        texts = get_text_parts(event.artifact.parts)
        if texts:
            return A2AConnector._create_text_artifact_response(artifact_response, texts)
        return A2AConnector._create_file_artifact_response(event, artifact_response)

    @staticmethod
    def _create_base_artifact_response(event: TaskArtifactUpdateEvent) -> dict[str, Any]:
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

    @staticmethod
    def _create_text_artifact_response(
        artifact_response: dict[str, Any], texts: list[str]
    ) -> dict[str, Any]:
        artifact_response["content_type"] = "text"
        artifact_response["content"] = "\n".join(texts)
        return artifact_response

    @staticmethod
    def _create_file_artifact_response(
        event: TaskArtifactUpdateEvent, artifact_response: dict[str, Any]
    ) -> dict[str, Any] | None:
        for part in event.artifact.parts:
            root = getattr(part, "root", None)
            if root is None or not hasattr(root, "file"):
                continue
            file_info = root.file
            artifact_response["content_type"] = "file"
            artifact_response["mime_type"] = getattr(file_info, "mime_type", "application/octet-stream")
            artifact_response["file_name"] = getattr(
                file_info, "name", artifact_response.get("artifact_name")
            )
            A2AConnector._extract_file_content(file_info, artifact_response)
            return artifact_response
        return None

    @staticmethod
    def _extract_file_content(file_info: Any, artifact_response: dict[str, Any]) -> None:
        file_name = artifact_response.get("file_name")
        file_bytes = getattr(file_info, "bytes", None)
        file_uri = getattr(file_info, "uri", None)
        if file_bytes:
            artifact_response["file_data"] = file_bytes
            artifact_response["content"] = (
                f"File artifact: {file_name} ({len(file_bytes)} bytes base64 data)"
            )
        elif file_uri:
            artifact_response["file_uri"] = file_uri
            artifact_response["content"] = f"File artifact: {file_name} (URI: {file_uri})"
        else:
            artifact_response["content"] = f"File artifact: {file_name} (no content available)"

    # -- sending ---------------------------------------------------------------

    @staticmethod
    def send_to_agent(agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Send `message` to the remote agent and wait for its aggregated answer."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            logger.info("No running loop, safe to use asyncio.run()")
            return asyncio.run(A2AConnector.asend_to_agent(agent_card, message, **kwargs))

        logger.info(f"Running loop: {loop}")
        logger.info("There's a running loop, need to handle differently")
        # The send gets a loop of its own on a worker thread; the caller's loop waits.
        coroutine = A2AConnector.asend_to_agent(agent_card, message, **kwargs)
        with ThreadPoolExecutor() as pool:
            future = pool.submit(asyncio.run, coroutine)
            return future.result()

    @staticmethod
    async def asend_to_agent(
        agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> dict[str, Any]:
        """Send `message` to the remote agent and return one record aggregated from its stream."""
        result: dict[str, Any] = dict(send_failure_record("No response received"))
        try:
            async with aclosing(A2AConnector.astream_to_agent(agent_card, message, **kwargs)) as stream:
                async for record in stream:
                    is_error = record.get("status") == "error"
                    if is_error and "task_state" not in record:
                        return send_failure_record(
                            record.get("message") or "Unknown error",
                            record.get("task_id", ""),
                            record.get("context_id", ""),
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
            return send_failure_record(f"Error during message sending: {exc}", "", "")
        return result

    @staticmethod
    async def astream_to_agent(
        agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> AsyncIterator[dict[str, Any]]:
        """Send `message` to the remote agent and yield one record per event worth reporting."""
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
        except A2AClientJSONRPCError as exc:
            yield _create_jsonrpc_error_response(exc.error)
        except Exception as exc:
            yield A2AConnector._create_error_response("client_side_exception", str(exc))

    @staticmethod
    def _create_streaming_request(
        message: str | dict[str, Any], kwargs: dict[str, Any]
    ) -> SendStreamingMessageRequest:
        payload = A2AConnector._create_message_payload(
            message, kwargs.get("task_id"), kwargs.get("context_id")
        )
        metadata = kwargs["metadata"] if "metadata" in kwargs else {}
        request_id = str(uuid.uuid4())
        return SendStreamingMessageRequest(
            id=request_id, params=MessageSendParams(**payload, metadata=metadata)
        )

    @staticmethod
    def _create_artifact_tracker() -> dict[str, Any]:
        return {"collected_artifacts": [], "seen_artifact_hashes": set()}

    @staticmethod
    async def _stream_and_process_messages(
        agent_card: AgentCard,
        request: SendStreamingMessageRequest,
        artifact_tracker: dict[str, Any],
        metadata_time_tracker: MetadataTimeTracker,
        kwargs: dict[str, Any],
    ) -> AsyncIterator[dict[str, Any]]:
        http_kwargs = kwargs.get("http_kwargs", {})
        async with httpx.AsyncClient(**_http_client_options(http_kwargs)) as http_client:
            client = A2AClient(httpx_client=http_client, agent_card=agent_card)
            async with aclosing(client.send_message_streaming(request)) as items:
                async for item in items:
                    if isinstance(item.root, JSONRPCErrorResponse):
                        raise A2AClientJSONRPCError(item.root)
                    if not isinstance(item.root, SendStreamingMessageSuccessResponse):
                        continue
                    response = A2AConnector._process_stream_chunk(item.root.result, artifact_tracker)
                    if not response:
                        continue
                    yield metadata_time_tracker.update_response_metadata(response)

    @staticmethod
    def _process_stream_chunk(res_data: Any, artifact_tracker: dict[str, Any]) -> dict[str, Any] | None:
        if isinstance(res_data, TaskArtifactUpdateEvent):
            return A2AConnector._handle_artifact_update_event(res_data, artifact_tracker)
        if isinstance(res_data, TaskStatusUpdateEvent):
            return A2AConnector._handle_task_state_update(res_data)
        if isinstance(res_data, Task):
            return A2AConnector._process_task_object(res_data, artifact_tracker["collected_artifacts"])
        if isinstance(res_data, Message):
            return A2AConnector._process_message_object(res_data)
        return None

    @staticmethod
    def _create_error_response(error_type: str, message: str) -> dict[str, Any]:
        return dict(stream_error_record(error_type, f"An unexpected error occurred: {message}"))

    @staticmethod
    def _create_artifact_hash(artifact_response: dict[str, Any]) -> str:
        identity = {
            "id": artifact_response.get("artifact_id"),
            "name": artifact_response.get("artifact_name"),
            "content_type": artifact_response.get("content_type"),
            "mime_type": artifact_response.get("mime_type"),
        }
        return hashlib.sha256(str(sorted(identity.items())).encode("utf-8")).hexdigest()
