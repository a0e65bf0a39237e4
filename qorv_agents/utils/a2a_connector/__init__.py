"""Client of remote agents over the Agent-to-Agent (A2A) protocol.

`A2AConnector` sends one user message to a remote agent and turns the remote task's protocol
events into plain response records. The package keeps its parts apart, each in its own module:

- `request`: the message sent (`message/stream`, or `message/send` to a card that does not stream);
- `records`: what every record shares (names, states, the artifact entry, error records);
- `status_updates`, `artifact_updates`, `tasks`: one protocol event in, one new record or nothing
  out, never changing their inputs;
- `assembly`: one remote task's artifacts and answer, by the same rules however the task arrives;
- `call_state`: what one call has seen (the task's assembly, ids and state), the records in turn;
- `http_clients`: the HTTP clients shared per event loop and client configuration;
- `sending`: the only module that talks to the network;
- `connector`: the public class and `send_for_agent`.

Everything callers import from `qorv_agents.utils.a2a_connector` is bound here.
"""

from __future__ import annotations

from qorv_agents.utils.a2a_connector.artifact_updates import (
    artifact_fields_record,
    logger,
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
from qorv_agents.utils.a2a_connector.call_state import stream_chunk_record, task_object_record
from qorv_agents.utils.a2a_connector.connector import A2AConnector, send_for_agent, send_options
from qorv_agents.utils.a2a_connector.http_clients import MAX_CLIENTS_PER_LOOP, POOL_WAIT_SECONDS, aclose_http_clients
from qorv_agents.utils.a2a_connector.records import (
    FINAL_RESPONSE_ARTIFACT,
    NO_RESPONSE_TEXT,
    STREAMED_ANSWER_ARTIFACT,
    ArtifactInfo,
    error_record,
    jsonrpc_error_record,
    public_metadata,
    unanswered_reason,
)
from qorv_agents.utils.a2a_connector.request import message_payload, streaming_request
from qorv_agents.utils.a2a_connector.sending import check_max_answer_bytes
from qorv_agents.utils.a2a_connector.status_updates import (
    completed_record,
    detect_tool_processing,
    failed_status_record,
    failure_content,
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
__all__ = [
    "FINAL_RESPONSE_ARTIFACT",
    "MAX_CLIENTS_PER_LOOP",
    "NO_RESPONSE_TEXT",
    "POOL_WAIT_SECONDS",
    "STREAMED_ANSWER_ARTIFACT",
    "A2AConnector",
    "ArtifactInfo",
    "aclose_http_clients",
    "artifact_fields_record",
    "artifact_hash",
    "artifact_info",
    "check_max_answer_bytes",
    "artifact_metadata",
    "artifact_record",
    "artifact_response_content",
    "artifact_update_fields",
    "artifact_update_record",
    "base_artifact_fields",
    "collect_artifact",
    "completed_record",
    "detect_tool_processing",
    "error_record",
    "failed_status_record",
    "failure_content",
    "file_artifact_fields",
    "file_content_fields",
    "is_generic_completion",
    "is_terminal_state",
    "jsonrpc_error_record",
    "logger",
    "merge_task_artifacts",
    "message_payload",
    "message_record",
    "new_artifact_tracker",
    "public_metadata",
    "send_for_agent",
    "send_options",
    "status_message_texts",
    "status_metadata",
    "status_record",
    "status_update_record",
    "stream_chunk_record",
    "streaming_request",
    "task_object_record",
    "task_record",
    "text_artifact_fields",
    "text_content",
    "tool_processing_record",
    "tool_processing_result",
    "unanswered_reason",
]
