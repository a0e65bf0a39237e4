"""The connector's public import path: every name callers import from it stays bound there."""

from __future__ import annotations

import importlib

import pytest

from qorv_agents.utils import a2a_connector

# What callers and hosts import from `qorv_agents.utils.a2a_connector`, the class's operations aside.
PUBLIC_NAMES = [
    "A2AConnector", "ArtifactInfo", "FINAL_RESPONSE_ARTIFACT", "MAX_CLIENTS_PER_LOOP", "NO_RESPONSE_TEXT",
    "POOL_WAIT_SECONDS", "STREAMED_ANSWER_ARTIFACT", "aclose_http_clients", "logger", "send_for_agent",
    "message_payload", "streaming_request", "error_record", "jsonrpc_error_record", "public_metadata",
    "status_update_record", "stream_chunk_record", "task_object_record", "message_record", "new_artifact_tracker",
    "artifact_update_record", "artifact_update_fields", "artifact_hash", "artifact_info", "merge_task_artifacts",
]


@pytest.mark.parametrize("name", PUBLIC_NAMES)
def test_public_names_stay_on_the_import_path(name):
    assert name in a2a_connector.__all__
    assert getattr(a2a_connector, name) is not None


def test_every_exported_name_is_bound_and_the_logger_keeps_its_name():
    assert all(hasattr(a2a_connector, name) for name in a2a_connector.__all__)
    assert a2a_connector.logger.name == "qorv_agents.utils.a2a_connector"
    artifact_updates = importlib.import_module("qorv_agents.utils.a2a_connector.artifact_updates")
    assert artifact_updates.logger is a2a_connector.logger

