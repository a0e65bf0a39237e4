"""Token-usage key names, the running-total reducer, extractors for each output shape and the test of the record a
tool returns."""

from collections.abc import Mapping
from typing import Any, Final, cast

from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.messages.ai import UsageMetadata
from langgraph.types import Command

# Final: also the names of event-record keys, which a type checker needs as literals.
USAGE_METADATA_KEY: Final = "usage_metadata"
TOTAL_USAGE_KEY: Final = "total_usage"
STEP_USAGE_KEY: Final = "step_usage"

_COUNTER_KEYS = ("input_tokens", "output_tokens", "total_tokens")
_DETAIL_KEYS = ("input_token_details", "output_token_details")

# Keys of the record a tool returns: its text for the model, its files (`create_artifact_response`, or one file as
# `ArtifactHandler.create_artifact` gives it), its token usage.
TOOL_RECORD_KEYS: Final = frozenset({"result", "artifacts", "artifact", USAGE_METADATA_KEY})


def _is_count(value: Any) -> bool:
    """Whether a value is a token count: a non-negative int, or null."""
    return value is None or (isinstance(value, int) and not isinstance(value, bool) and value >= 0)


def is_token_usage(value: Any) -> bool:
    """Whether a value is token usage: a map of token counts, its detail maps' values counts too (a count may be
    null). Anything else would fail or skew the run's sum."""
    if not isinstance(value, Mapping):
        return False
    counts = [value[key] for key in _COUNTER_KEYS if key in value]
    if not counts or not all(map(_is_count, counts)):
        return False
    for key in _DETAIL_KEYS:
        details = value.get(key) or {}
        if not isinstance(details, Mapping) or not all(map(_is_count, details.values())):
            return False
    return True


def is_file_payload(value: Any) -> bool:
    """Whether a value is a file as the package writes it (`ArtifactHandler.create_artifact`)."""
    return isinstance(value, Mapping) and "artifact_type" in value and "data" in value


def is_tool_record(value: Mapping[Any, Any]) -> bool:
    """Whether a map a tool answered is the package's record, whose "result" the model reads and whose files and
    usage the run keeps: a map of only the record's keys (with no "result", any files in it the package's and any
    usage token counts), or one carrying the package's files under "artifacts" or "artifact", or token usage beside
    a "result", whatever else it holds but a file that is no map (a link). Any other map is a body passed on (a
    peer's answer, a listing of its own "artifacts"): the model reads it whole and nothing in it is counted."""
    files = value.get("artifacts")
    if not TOOL_RECORD_KEYS.isdisjoint(value) and all(key in TOOL_RECORD_KEYS for key in value):
        # Beside a "result", files are maps of any shape (the host's own) and a text there (a link the model would
        # lose) makes a peer's body; with no "result", record keys holding anything but the package's files or
        # token counts are a peer's body.
        file, usage = value.get("artifact"), value.get(USAGE_METADATA_KEY)
        is_file = (lambda item: isinstance(item, Mapping)) if value.get("result") is not None else is_file_payload
        if (
            (file is None or is_file(file))
            and (files is None or (isinstance(files, list) and all(map(is_file, files))))
            and (value.get("result") is not None or usage is None or is_token_usage(usage))
        ):
            return True
    if is_file_payload(value.get("artifact")) or (isinstance(files, list) and any(map(is_file_payload, files))):
        return True
    # Usage beside a "result": the record whatever else it holds, unless a file there is no map (a link the model
    # would lose): a peer's body, read whole.
    file = value.get("artifact")
    links = (file is not None and not isinstance(file, Mapping)) or (
        files is not None and not (isinstance(files, list | tuple) and all(isinstance(item, Mapping) for item in files))
    )
    return "result" in value and not links and is_token_usage(value.get(USAGE_METADATA_KEY))


def _merge_token_details(current: dict[str, int], new: dict[str, int]) -> dict[str, int]:
    """Sum two token-detail maps key by key; a missing or null count counts as 0."""
    return {key: (current.get(key) or 0) + (new.get(key) or 0) for key in current.keys() | new.keys()}


def add_usage_metadata(
    cur_accumulated_token_usage: UsageMetadata | None,
    new_token_usage: UsageMetadata | None,
) -> UsageMetadata | None:
    """Merge rule of the "total_usage" state key: sum counters and merge detail maps."""
    if cur_accumulated_token_usage is None:
        return new_token_usage
    if new_token_usage is None:
        return cur_accumulated_token_usage

    # Read by key name: a record from a provider may lack any of them or give null for one.
    current: Mapping[str, Any] = cur_accumulated_token_usage
    new: Mapping[str, Any] = new_token_usage
    merged: dict[str, Any] = {key: (current.get(key) or 0) + (new.get(key) or 0) for key in _COUNTER_KEYS}
    for key in _DETAIL_KEYS:
        current_details = current.get(key) or {}
        new_details = new.get(key) or {}
        if current_details or new_details:
            merged[key] = _merge_token_details(current_details, new_details)
    return cast(UsageMetadata, merged)


def extract_and_update_token_usage_from_ai_message(ai_message: AIMessage) -> dict[str, Any]:
    """Graph-state update that adds a model reply's usage to the run total."""
    update: dict[str, Any] = {}
    usage = getattr(ai_message, USAGE_METADATA_KEY, None)
    if usage:
        update[TOTAL_USAGE_KEY] = usage
    return update


def extract_token_usage_from_command(command: Command) -> UsageMetadata | None:
    """Usage carried by a command update, directly or summed over its messages."""
    update = getattr(command, "update", None) or {}
    if USAGE_METADATA_KEY in update:
        usage = update[USAGE_METADATA_KEY]
        return cast(UsageMetadata, usage) if is_token_usage(usage) else None
    messages = update.get("messages", [])
    if not messages:
        return None
    total: UsageMetadata | None = None
    for message in messages:
        # A message given as a dict (the graph's reducer takes those too) or anything else carries none.
        metadata = message.response_metadata if isinstance(message, BaseMessage) else None
        usage = metadata.get(USAGE_METADATA_KEY) if isinstance(metadata, Mapping) else None
        if is_token_usage(usage):
            total = add_usage_metadata(total, usage)
    return total


def extract_token_usage_from_tool_output(tool_output: Any) -> UsageMetadata | None:
    """Usage in a tool's output: its record's (`is_tool_record`, as token counts), a command update or a message
    attribute. A map that is no record (a peer's body passed on) carries none the run counts."""
    if isinstance(tool_output, Mapping):
        usage = tool_output.get(USAGE_METADATA_KEY)
        return cast(UsageMetadata, usage) if is_tool_record(tool_output) and is_token_usage(usage) else None
    if isinstance(tool_output, Command):
        return extract_token_usage_from_command(tool_output)
    try:
        usage = getattr(tool_output, USAGE_METADATA_KEY, None)
    except Exception:  # a property or __getattr__ failing as it is read: no usage, and the run goes on
        return None
    return cast(UsageMetadata, usage) if is_token_usage(usage) else None


def extract_token_usage_from_agent_response(agent_response: Any) -> UsageMetadata | None:
    """The accumulated usage in a delegated sub-agent's final state, if any."""
    if not isinstance(agent_response, dict):
        return None
    final_state = agent_response.get("full_final_state", {})
    if not isinstance(final_state, dict):
        return None
    return final_state.get(TOTAL_USAGE_KEY)
