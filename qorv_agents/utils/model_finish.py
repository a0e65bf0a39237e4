"""Whether a model finished its turn, read from what each provider reports.

One rule for every path that reads a model turn (the graph agents' model node, runs and event
stream, the model-invoker converter, the ADK agent, the multi-action executor): a turn that the
provider says was cut off (output limit) or filtered (content filter, safety stop) is no answer,
with text or without, and its tool calls are never run. A turn whose provider names no reason
counts as finished, and a refusal is the model's answer; a refusal with no text at all is none.

The spellings of a finished turn live in `qorv_inference.schema.NORMAL_FINISH_REASONS`, which the
model invokers read too; LangChain's own normalised reason is read first when a chat model sets it.
"""

from collections.abc import Mapping, Sequence
from enum import Enum
from typing import Any

from langchain_core.messages import AIMessage, BaseMessage
from qorv_inference.schema import is_unfinished

from qorv_agents.utils.message_content import content_text

# Where LangChain chat models of the various providers put the provider's own reason.
_REASON_KEYS = ("finish_reason", "stop_reason", "done_reason", "stopReason")
# LangChain's normalised reasons ("normalized_finish_reason"), where a chat model sets one.
_NORMALISED_FINISHED = frozenset({"stop", "tool_call", "refusal"})
_NORMALISED_UNFINISHED = frozenset({"length", "content_filter", "error"})
# The reason given for a refusal that carries no text (LangChain's OpenAI model drops the refusal's
# text when it streams): the model finished, but there is no answer to give.
REFUSAL = "refusal"


def _reason_text(reason: Any) -> str | None:
    if isinstance(reason, Enum):
        reason = reason.value if isinstance(reason.value, str) else reason.name
    return reason if isinstance(reason, str) and reason else None


def metadata_finish_reason(response_metadata: Any) -> str | None:
    """Why a model turn ended, as its provider spells it, from a chat message's response metadata."""
    if not isinstance(response_metadata, Mapping):
        return None
    if response_metadata.get("status") == "incomplete":
        # OpenAI's Responses API: the reason is in the details.
        details = response_metadata.get("incomplete_details")
        detail = details.get("reason") if isinstance(details, Mapping) else None
        return _reason_text(detail) or "incomplete"
    for key in _REASON_KEYS:
        if reason := _reason_text(response_metadata.get(key)):
            return reason
    return None


def unfinished_reason(turn: Any) -> str | None:
    """The provider's reason when a model turn was cut off or filtered, else None.

    `turn` is a LangChain chat message, a model invoker's output, an ADK event, or anything else
    with a `finish_reason`.
    """
    if isinstance(turn, BaseMessage):
        metadata = turn.response_metadata
        normalised = metadata.get("normalized_finish_reason")
        reason = metadata_finish_reason(metadata)
        if REFUSAL in (normalised, reason and reason.lower()):
            return REFUSAL if _says_nothing(turn) else None
        if normalised in _NORMALISED_FINISHED:
            return None
        if normalised in _NORMALISED_UNFINISHED:
            return reason if is_unfinished(reason) else normalised
    else:
        reason = _reason_text(getattr(turn, "finish_reason", None))
        if reason is not None and reason.lower() == REFUSAL:
            return REFUSAL if getattr(turn, "is_empty_refusal", False) else None
    return reason if is_unfinished(reason) else None


def _says_nothing(message: BaseMessage) -> bool:
    """Whether a chat message holds no text, no refusal text and no tool call."""
    # The text of its blocks, refusal blocks included (the Responses API sends a refusal as one).
    if content_text(message.content).strip() or refusal_text(message):
        return False
    return not (getattr(message, "tool_calls", None) or getattr(message, "invalid_tool_calls", None))


def is_finished_answer(message: AIMessage) -> bool:
    """Whether the provider said the model finished this answer (a missing reason says nothing)."""
    metadata = message.response_metadata
    said_something = metadata.get("normalized_finish_reason") or metadata_finish_reason(metadata)
    return bool(said_something) and unfinished_reason(message) is None


def refusal_text(message: Any) -> str | None:
    """The refusal a chat model keeps beside its content, else None.

    LangChain's OpenAI model keeps it there on chat completions and in the Responses API's older message form
    (`output_version="v0"`), beside an empty content or beside the text the model gave before refusing; the
    Responses API's current form has it in the content, as a "refusal" block.
    """
    if not isinstance(message, AIMessage) or message.tool_calls:
        return None
    refusal = message.additional_kwargs.get("refusal")
    if not (isinstance(refusal, str) and refusal):
        return None
    if isinstance(message.content, list) and any(
        isinstance(block, dict) and block.get("type") == "refusal" for block in message.content
    ):
        return None
    return refusal


def with_refusal_in_content(message: Any) -> Any:
    """The model turn with a refusal kept beside its content moved into it, after its text: the turn's answer is
    then its content's text (`message_content.content_text`) on every form of message. Any other turn comes back
    as it is."""
    refusal = refusal_text(message)
    if refusal is None:
        return message
    content = message.content
    moved: Any = content + refusal if isinstance(content, str) else [*content, {"type": "refusal", "refusal": refusal}]
    kept = {key: value for key, value in message.additional_kwargs.items() if key != "refusal"}
    return message.model_copy(update={"content": moved, "additional_kwargs": kept})


def called_tool_names(message: AIMessage) -> list[str]:
    """The tools a model turn asked for, those whose arguments could not be read included."""
    names = [call["name"] for call in message.tool_calls]
    names += [call.get("name") or "<unnamed>" for call in message.invalid_tool_calls]
    return names


def describe_unfinished_turn(reason: str, tool_names: Sequence[str] = ()) -> str:
    """The failure text of a turn the model did not finish, naming the provider's reason."""
    if reason == REFUSAL:
        return f"the model refused to answer and gave no text (finish reason '{reason}')"
    if tool_names:
        return (
            f"the model's tool calls were cut off before they finished (finish reason '{reason}'); "
            f"no tool was run: {', '.join(tool_names)}"
        )
    return f"the model's answer was cut off before it finished (finish reason '{reason}')"


def unfinished_run(state: Any) -> str | None:
    """The failure text of a graph run whose last model turn did not finish, else None."""
    messages = state.get("messages") if isinstance(state, Mapping) else None
    if not messages:
        return None
    last = messages[-1]
    if not isinstance(last, AIMessage):
        return None
    reason = unfinished_reason(last)
    if reason is None:
        return None
    return describe_unfinished_turn(reason, called_tool_names(last))
