"""How the ADK agent reads its model's turns: whether one was cut off, and calls whose arguments could not be read.

The rule is the graph agents' (`qorv_agents.utils.model_finish`): a turn the provider cut off or
filtered is no answer, with text or without, and its calls are never run. ADK reports the reason
as the event's finish reason, and, for a turn that came without content, as its error code.

ADK's model classes for OpenAI-style providers leave a call whose arguments are not a JSON object
out of the turn and report the turn as a malformed function call, naming the calls left out. The
agent answers each such call with an error reply, as the graph agents do: the model hears that its
call failed and may call again, and the tool never runs. The call is put back into the turn
without arguments, under an id of its own (`answer_unreadable_calls`, run after each model call),
and the tool's run is replaced by the error reply (`refuse_unreadable_calls`, run before each tool).
"""

import uuid
from enum import Enum
from typing import Any

from google.adk.models.llm_response import LlmResponse
from google.genai import types
from qorv_inference.schema import is_unfinished

from qorv_agents.exceptions import tool_error_record
from qorv_agents.utils.model_finish import unfinished_reason
from qorv_agents.utils.model_tool_calls import unreadable_call_answer

MALFORMED_CALL = types.FinishReason.MALFORMED_FUNCTION_CALL.value
# The finish reasons ADK knows; an error code that is one of them is why a turn without content ended.
_FINISH_REASONS = frozenset(reason.value for reason in types.FinishReason)
# How ADK's model classes list the calls they left out: "... were not a valid JSON object: name, name".
_LEFT_OUT_CALLS_INTRO = "were not a valid JSON object: "
# The id of a call put back for its error reply; the model's own calls never carry it.
UNREADABLE_CALL_ID_PREFIX = "unreadable-call-"


def _reason_text(value: Any) -> str | None:
    if isinstance(value, Enum):
        value = value.value
    return value if isinstance(value, str) and value else None


def cut_off_reason(event: Any) -> str | None:
    """The provider's reason when the model turn of an ADK event was cut off or filtered, else None.

    A malformed function call is not a cut-off: its calls are answered (see `answer_unreadable_calls`).
    """
    code = _reason_text(getattr(event, "error_code", None))
    if MALFORMED_CALL in (code, _reason_text(getattr(event, "finish_reason", None))):
        return None
    if (reason := unfinished_reason(event)) is not None:
        return reason
    # Other error codes (a failing tool or model) are failures of their own, not finish reasons.
    if code in _FINISH_REASONS and is_unfinished(code):
        return code
    return None


def left_out_call_names(response: Any) -> list[str]:
    """The names of the calls an ADK model class left out of a finished turn because their arguments are
    not a JSON object; none when the turn reports no such call or does not name them."""
    if _reason_text(getattr(response, "error_code", None)) != MALFORMED_CALL:
        return []
    _, intro, listed = (getattr(response, "error_message", None) or "").rpartition(_LEFT_OUT_CALLS_INTRO)
    if not intro:
        return []
    return [name.strip() for name in listed.split(",") if name.strip()]


def answer_unreadable_calls(callback_context: Any, llm_response: LlmResponse) -> LlmResponse | None:
    """After a model call: the turn with each call left out for unreadable arguments put back, without
    arguments and under an id that `refuse_unreadable_calls` answers; None keeps the turn as it is."""
    names = left_out_call_names(llm_response)
    if not names or llm_response.partial:
        return None
    content = llm_response.content
    parts = list(content.parts or []) if content is not None else []
    for name in names:
        call_id = f"{UNREADABLE_CALL_ID_PREFIX}{uuid.uuid4().hex}"
        parts.append(types.Part(function_call=types.FunctionCall(id=call_id, name=name, args={})))
    return llm_response.model_copy(
        update={
            "content": types.Content(role="model", parts=parts),
            "error_code": None,
            "error_message": None,
            "finish_reason": types.FinishReason.STOP,
        }
    )


def refuse_unreadable_calls(tool: Any, args: dict[str, Any], tool_context: Any) -> dict[str, Any] | None:
    """Before a tool runs: the error reply to a call put back by `answer_unreadable_calls` (the tool does not
    run); None lets every other call run."""
    call_id = getattr(tool_context, "function_call_id", None)
    if not (isinstance(call_id, str) and call_id.startswith(UNREADABLE_CALL_ID_PREFIX)):
        return None
    return dict(tool_error_record(unreadable_call_answer(getattr(tool, "name", "unknown"))))
