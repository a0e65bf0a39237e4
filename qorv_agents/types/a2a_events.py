"""Events an agent run streams to the code that serves it over A2A."""

from collections.abc import Mapping
from enum import Enum
from typing import Any, Final

from typing_extensions import NotRequired, TypedDict

# Content of the final response that closes a run which gave no final answer of its own: the
# answer, if any, came as content chunks before it.
COMPLETION_CONTENT = "Stream finished."

# Key set to True on a final response that carries no answer of the model's (a run's closing
# record, whose content is only the agent's closing words). Readers take the flag, never the
# text: a model may answer in exactly those words. A missing key reads as False.
NO_ANSWER_KEY: Final = "no_answer"


class A2AStreamEventType(Enum):
    """Kind of a streaming event.

    A plain enumeration on purpose: members never equal their value text, so code that
    may receive the text (events forwarded from another agent) turns it into a member by
    value lookup first.
    """

    STATUS_UPDATE = "status_update"
    CONTENT_CHUNK = "content_chunk"
    FINAL_RESPONSE = "final_response"
    TOOL_CALL = "tool_call"
    TOOL_RESULT = "tool_result"
    ERROR = "error"


class A2AEvent(TypedDict):
    """One streaming event.

    `event_type`, `content`, `metadata` and `is_final` are always present. The other keys
    may be left out by producers; readers treat a missing key like None.
    """

    event_type: A2AStreamEventType
    # A model turn's content unchanged: text, or a list of content blocks.
    content: str | list[str | dict[str, Any]]
    metadata: dict[str, Any]
    tool_info: NotRequired[dict[str, Any] | None]
    is_final: bool
    artifacts: NotRequired[list[dict[str, Any]] | None]
    references: NotRequired[list[Any] | None]
    step_usage: NotRequired[Mapping[str, Any] | None]
    total_usage: NotRequired[Mapping[str, Any] | None]
    # True on a final response that holds no answer (see NO_ANSWER_KEY).
    no_answer: NotRequired[bool]


class ToolCallInfo(TypedDict):
    """`tool_info` of a TOOL_CALL event; each call is a map with "name" and "args"."""

    tool_calls: list[dict[str, Any]]
    status: str


class ToolResultInfo(TypedDict):
    """`tool_info` of a TOOL_RESULT event; `execution_time` is in seconds, None if not timed."""

    name: str
    args: dict[str, Any]
    output: str
    execution_time: float | None
