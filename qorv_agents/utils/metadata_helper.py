"""Response metadata for connector records, and step timing over one stream."""

from enum import StrEnum
from typing import Any

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

METADATA_STATUS_KEY = "status"
TIME_KEY = "time"
FINAL_RESPONSE_MESSAGE = "Agent execution finished"

_DELEGATION_PREFIX = "delegate_to"


class Kind(StrEnum):
    """What kind of output a response record is."""

    AGENT_STEP = "agent_step"
    FINAL_RESPONSE = "final_response"
    AGENT_DEFAULT = "agent_default"


class Status(StrEnum):
    """Progress status of a step or a run."""

    RUNNING = "running"
    FINISHED = "finished"
    STOPPED = "stopped"


# The keys of an event's metadata that tell about its own step alone: how it ended and how long it took.
STEP_METADATA_KEYS = ("status", "time")


def _kind_values_text() -> str:
    return "[" + ", ".join(f"'{member.value}'" for member in Kind) + "]"


def _tool_step_message(tool_calls: list[str]) -> str:
    # dict.fromkeys keeps each name at its first position
    names = list(dict.fromkeys(tool_calls))
    if any(name.startswith(_DELEGATION_PREFIX) for name in names):
        prefix = "Processing with sub-agents:"
    else:
        prefix = "Processing with tools:"
    return f"{prefix} {', '.join(names)}"


def detect_agent_step_content(
    content: str,
    default_kind: str,
    tool_calls: list[str] | None = None,
) -> str:
    """Return the kind of a record: an agent step when tools were called, else `default_kind`.

    `content` is accepted for callers' convenience and not examined.
    """
    try:
        Kind(default_kind)
    except ValueError as exc:
        values = _kind_values_text()
        logger.warning(
            f"Invalid default_kind '{default_kind}' provided. Must be one of: {values}"
        )
        raise ValueError(f"Invalid default_kind '{default_kind}'. Must be one of: {values}") from exc
    if tool_calls:
        return Kind.AGENT_STEP
    return default_kind


def create_metadata(
    content: str = "",
    kind: str = Kind.AGENT_DEFAULT,
    status: str = Status.RUNNING,
    tool_calls: list[str] | None = None,
    is_final: bool = False,
    time: float | None = None,
    existing_metadata: dict[str, Any] | None = None,
) -> dict[str, Any]:
    """Build one response metadata record; entries of `existing_metadata` win."""
    record_status = status
    if is_final:
        record_kind: str = Kind.FINAL_RESPONSE
        message = FINAL_RESPONSE_MESSAGE
        if status == Status.RUNNING:
            record_status = Status.FINISHED
    else:
        record_kind = detect_agent_step_content(content, kind, tool_calls)
        message = content

    if tool_calls and "completed" in message.lower():
        message = _tool_step_message(tool_calls)

    record: dict[str, Any] = {
        "kind": record_kind,
        "message": {"en": message},
        "status": record_status,
        "time": 0.0 if time is None else time,
    }
    if existing_metadata:
        return {**record, **existing_metadata}
    return record


class MetadataTimeTracker:
    """Sums the time of finished agent steps and writes it into the final response."""

    def __init__(self) -> None:
        self._total_agent_step_time: float = 0.0

    def update_response_metadata(self, response: dict[str, Any] | None) -> dict[str, Any] | None:
        """Account for `response` and return it, updated in place when it is the final one."""
        try:
            if response is None or "metadata" not in response:
                return response
            metadata = response["metadata"]
            self._accumulate_agent_step_time(metadata)
            if response.get("final", False) and metadata.get("kind") == Kind.FINAL_RESPONSE:
                metadata["time"] = self._get_total_time()
            return response
        except Exception as exc:
            logger.warning(f"Failed to update response metadata with time tracking: {exc}")
            return response

    def _accumulate_agent_step_time(self, metadata: dict[str, Any]) -> None:
        if metadata.get("kind") == Kind.AGENT_STEP and metadata.get("status") == Status.FINISHED:
            step_time = metadata.get("time", 0.0)
            # a non-numeric time fails here, before the total changes
            self._total_agent_step_time = self._total_agent_step_time + step_time
            logger.debug(
                f"Accumulated agent step time: {step_time}s, total: {self._total_agent_step_time}s"
            )

    def _get_total_time(self) -> float:
        return self._total_agent_step_time
