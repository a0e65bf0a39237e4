"""Helpers shared by agents, tool managers, the A2A connector and the A2A executors."""

from qorv_core import text_masking as _text_masking

from qorv_agents import _native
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

# The libraries below the package (model invokers, MCP tools) mask what they show as the package's log lines are:
# personal data and secrets, by the core's masker. Here rather than in the root package, which loads nothing:
# every part of the package that builds an invoker or a tool loads the utilities first.
_text_masking.use_text_masker(_native.mask_text)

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
