"""Conversions between LangChain chat messages and the model invoker's prompt and output records.

Pure functions: records in, records out. The ReAct agent's model node calls them on every
model turn that goes through a model invoker.
"""

from collections.abc import Sequence
from typing import Any

from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.messages import ToolCall as LangChainToolCall
from langchain_core.messages.ai import UsageMetadata
from langchain_core.messages.tool import InvalidToolCall
from qorv_inference.schema import LMOutput, MultimodalOutput, MultimodalPrompt, PromptRole, ToolResult
from qorv_inference.schema import ToolCall as QorvToolCall

from qorv_agents.utils.model_tool_calls import unreadable_arguments_error

__all__ = [
    "convert_qorv_tool_call_to_langchain_tool_call",
    "convert_langchain_tool_call_to_qorv_tool_call",
    "convert_lm_output_to_langchain_message",
    "convert_langchain_messages_to_multimodal_prompt",
]

# An answer without tool calls is a finished one unless the model's output names another reason
# (output limit, content filter); the graph agents read this (`qorv_agents.utils.model_finish`).
_FINISH_REASON_KEY = "finish_reason"
_FINISH_REASON_STOP = "stop"
# What a provider needs back with each call in later turns (`ToolCall.provider_data`), by call id: kept in
# the message itself so it goes wherever the conversation goes (the graph's state, a checkpointer, a store).
_PROVIDER_DATA_KEY = "tool_call_provider_data"


def _provider_data(message: AIMessage, call_id: str | None) -> dict[str, Any] | None:
    """The provider data a message carries for one call (none from a message this module did not make)."""
    data = message.additional_kwargs.get(_PROVIDER_DATA_KEY)
    value = data.get(call_id or "") if isinstance(data, dict) else None
    return value if isinstance(value, dict) else None


def convert_langchain_tool_call_to_qorv_tool_call(
    lc_tool_call: LangChainToolCall, provider_data: dict[str, Any] | None = None
) -> QorvToolCall:
    """One LangChain tool-call record as the invoker's tool call; values pass unchanged."""
    return QorvToolCall(
        id=lc_tool_call["id"], name=lc_tool_call["name"], args=lc_tool_call["args"], provider_data=provider_data
    )


def _unreadable_call_to_qorv_tool_call(call: InvalidToolCall, provider_data: dict[str, Any] | None) -> QorvToolCall:
    """A call whose arguments could not be read, sent back to the model as it wrote them."""
    raw = call.get("args")
    name = call.get("name") or "unknown"
    return QorvToolCall(id=call.get("id"), name=name, unreadable_args=raw or "", provider_data=provider_data)


def _invalid_tool_call(call: QorvToolCall) -> InvalidToolCall:
    """An invoker call with unreadable arguments as LangChain's record of a call that must not run."""
    return InvalidToolCall(
        type="invalid_tool_call",
        id=call.id,
        name=call.name,
        args=call.unreadable_args,
        error=unreadable_arguments_error(call.name, call.unreadable_args or ""),
    )


def tool_calls_of(message: AIMessage) -> list[QorvToolCall]:
    """The invoker's calls an AI message holds, each with what its provider needs back; calls that could not be
    read come last, with their arguments as the model wrote them (they go back too: their error answers follow)."""
    calls = [
        convert_langchain_tool_call_to_qorv_tool_call(call, _provider_data(message, call["id"]))
        for call in message.tool_calls
    ]
    calls += [
        _unreadable_call_to_qorv_tool_call(call, _provider_data(message, call.get("id")))
        for call in message.invalid_tool_calls
    ]
    return calls


def convert_qorv_tool_call_to_langchain_tool_call(qorv_tool_call: QorvToolCall) -> LangChainToolCall:
    """One invoker tool call as a LangChain tool-call record with exactly "id", "name" and "args"."""
    return LangChainToolCall(id=qorv_tool_call.id, name=qorv_tool_call.name, args=qorv_tool_call.args)


def convert_langchain_messages_to_multimodal_prompt(
    messages: Sequence[BaseMessage], instruction: str | None
) -> MultimodalPrompt:
    """The invoker prompt for a conversation: the instruction first, then each message in order.

    A system message equal to the instruction is not repeated. An AI message with tool calls
    becomes its tool calls alone; a tool message becomes a user entry holding one tool result.
    Messages of other kinds have no place in the prompt and are left out.
    """
    prompt: MultimodalPrompt = []
    if instruction:
        prompt.append((PromptRole.SYSTEM, [instruction]))
    for message in messages:
        if isinstance(message, SystemMessage):
            if not instruction or message.content != instruction:
                prompt.append((PromptRole.SYSTEM, [message.content]))
        elif isinstance(message, HumanMessage):
            prompt.append((PromptRole.USER, [message.content]))
        elif isinstance(message, AIMessage):
            if message.tool_calls or message.invalid_tool_calls:
                prompt.append((PromptRole.ASSISTANT, list(tool_calls_of(message))))
            else:
                prompt.append((PromptRole.ASSISTANT, [message.content]))
        elif isinstance(message, ToolMessage):
            prompt.append((PromptRole.USER, [ToolResult(id=message.tool_call_id, output=message.content)]))
    return prompt


def convert_lm_output_to_langchain_message(response: MultimodalOutput) -> AIMessage:
    """One invoker result as an AI message with its tool calls, usage and finish reason."""
    if not isinstance(response, LMOutput):
        return AIMessage(content=str(response), response_metadata={_FINISH_REASON_KEY: _FINISH_REASON_STOP})

    calls = response.tool_calls or []
    tool_calls = [convert_qorv_tool_call_to_langchain_tool_call(call) for call in calls if call.unreadable_args is None]
    invalid_tool_calls = [_invalid_tool_call(call) for call in calls if call.unreadable_args is not None]

    usage: UsageMetadata | None = None
    if response.token_usage:
        input_tokens = response.token_usage.input_tokens
        output_tokens = response.token_usage.output_tokens
        # The total is always recomputed so the three counters agree.
        usage = UsageMetadata(
            input_tokens=input_tokens, output_tokens=output_tokens, total_tokens=input_tokens + output_tokens
        )

    response_metadata: dict[str, Any] = {}
    if response.is_cut_off or response.is_empty_refusal:
        # Tool calls included: the graph must neither run them nor take the text for an answer.
        response_metadata[_FINISH_REASON_KEY] = response.finish_reason
    elif not calls:
        response_metadata[_FINISH_REASON_KEY] = _FINISH_REASON_STOP

    provider_data = {call.id: call.provider_data for call in calls if call.id and call.provider_data}
    return AIMessage(
        content=str(response.response),
        additional_kwargs={_PROVIDER_DATA_KEY: provider_data} if provider_data else {},
        tool_calls=tool_calls,
        invalid_tool_calls=invalid_tool_calls,
        usage_metadata=usage,
        response_metadata=response_metadata,
    )
