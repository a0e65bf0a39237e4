"""Helpers shared by agents, tool managers, the A2A connector and the A2A executors."""

# First: the libraries below the package (model invokers, MCP tools) mask what they show with the core's masker.
# Every part of the package that builds an invoker or a tool loads the utilities first.
import qorv_agents._library_masker  # noqa: F401
from qorv_agents.utils.artifact_helpers import (
    create_artifact_command,
    create_artifact_response,
    create_error_response,
    create_multiple_artifacts_command,
    create_text_artifact_response,
)
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.reference_helper import (
    add_references_chunks,
    serialize_references_for_metadata,
    validate_references,
)

__all__ = [
    "LoggerManager",
    "create_artifact_response",
    "create_error_response",
    "create_artifact_command",
    "create_multiple_artifacts_command",
    "create_text_artifact_response",
    "validate_references",
    "serialize_references_for_metadata",
    "add_references_chunks",
]
