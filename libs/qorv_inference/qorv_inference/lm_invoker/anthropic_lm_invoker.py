"""Messages through the `anthropic` SDK."""

from __future__ import annotations

import base64
import json
from collections.abc import Sequence
from typing import Any, ClassVar

import anthropic

from qorv_inference.lm_invoker.lm_invoker import (
    BaseLMInvoker,
    IncompleteStreamError,
    NoAnswerError,
    StreamedAttempt,
    base_url_and_query,
    error_sent_as_success,
    query_http_client,
    is_transient_status,
    object_fault,
    value_kind,
)
from qorv_inference.lm_invoker.openai_lm_invoker import provider_message, tool_call_from_text, tool_call_id
from qorv_inference.lm_invoker.prompt_parts import ImagePart, TextPart, iter_parts, parse_data_url, tool_output_text
from qorv_inference.schema import LMOutput, ModelId, MultimodalPrompt, PromptRole, TokenUsage, ToolCall, ToolResult
from qorv_inference.tool_schema import FunctionSchema

# The API requires an output limit on every call.
DEFAULT_MAX_TOKENS = 4096

_RESERVED_FIELDS = frozenset({"model", "messages", "tools", "stream", "system"})


def _image_block(part: ImagePart) -> dict[str, Any]:
    if decoded := parse_data_url(part.url):
        mime_type, data = decoded
        return {
            "type": "image",
            "source": {"type": "base64", "media_type": mime_type, "data": base64.b64encode(data).decode()},
        }
    return {"type": "image", "source": {"type": "url", "url": part.url}}


def to_anthropic_messages(prompt: MultimodalPrompt) -> tuple[str | None, list[dict[str, Any]]]:
    """(system text, messages). Same-role neighbours are merged, since tool results for one
    assistant turn must all arrive in the single user message that follows it."""
    system: list[str] = []
    messages: list[dict[str, Any]] = []
    for role, contents in prompt:
        blocks: list[dict[str, Any]] = []
        for part in iter_parts(contents):
            if isinstance(part, TextPart):
                if part.text:  # the API refuses empty text blocks
                    blocks.append({"type": "text", "text": part.text})
            elif isinstance(part, ImagePart):
                blocks.append(_image_block(part))
            elif isinstance(part, ToolCall):
                blocks.append({"type": "tool_use", "id": part.id, "name": part.name, "input": part.args})
            elif isinstance(part, ToolResult):
                blocks.append({"type": "tool_result", "tool_use_id": part.id, "content": tool_output_text(part.output)})
        if role is PromptRole.SYSTEM:
            system.extend(b["text"] for b in blocks if b["type"] == "text")
            continue
        if not blocks:
            continue
        api_role = "assistant" if role is PromptRole.ASSISTANT else "user"
        if messages and messages[-1]["role"] == api_role:
            messages[-1]["content"].extend(blocks)
        else:
            messages.append({"role": api_role, "content": blocks})
    for message in messages:
        if message["role"] == "user":
            # Tool results lead the user message that answers a tool-using turn.
            message["content"].sort(key=lambda b: b["type"] != "tool_result")
    return ("\n\n".join(system) or None), messages


def to_anthropic_tools(schemas: Sequence[FunctionSchema]) -> list[dict[str, Any]]:
    return [{"name": s.name, "description": s.description, "input_schema": s.parameters} for s in schemas]


# The token counts of a usage record; the cached prompt's are counted apart by the API.
_USAGE_FIELDS = ("input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens")


def _usage(usage: Any) -> TokenUsage | None:
    if usage is None:
        return None
    counts = {name: int(getattr(usage, name, None) or 0) for name in _USAGE_FIELDS}
    return _token_usage(counts)


def _token_usage(counts: dict[str, int]) -> TokenUsage:
    # The prompt's size is the sum of its uncached and cached parts.
    input_tokens = counts.get("input_tokens", 0) + counts.get("cache_creation_input_tokens", 0)
    return TokenUsage(input_tokens=input_tokens + counts.get("cache_read_input_tokens", 0),
                      output_tokens=counts.get("output_tokens", 0))


def _usage_fault(usage: Any, where: str) -> str | None:
    return object_fault(usage, where, numbers=_USAGE_FIELDS)


def _block_fault(block: Any, where: str) -> str | None:
    """What makes a content block unreadable (a text that is no text, a tool call's name or input of the wrong
    kind), naming the field; None when it reads."""
    kind = getattr(block, "type", None)
    texts = {"text": ("text",), "tool_use": ("id", "name")}.get(kind, ()) if isinstance(kind, str) else ()
    if fault := object_fault(block, where, texts=texts, required=True):
        return fault
    # A call without an id gets one made up (`tool_call_id`), as from the other providers.
    if missing := [name for name in texts if name != "id" and getattr(block, name, None) is None]:
        return f"{where}.{missing[0]} is null, not text"
    if kind == "tool_use" and not isinstance(arguments := getattr(block, "input", None), dict | None):
        return f"{where}.input is {value_kind(arguments)}, not an object"
    return None


def _event_fault(event: Any) -> str | None:
    """What makes a streamed event unreadable, naming the field; None when it reads (an event of a kind this
    reader does not know is left alone)."""
    if fault := object_fault(event, "the event", required=True):
        return fault
    kind = getattr(event, "type", None)
    if kind == "message_start":
        message = getattr(event, "message", None)
        usage = getattr(message, "usage", None)
        return object_fault(message, "message", required=True) or _usage_fault(usage, "message.usage")
    if kind in ("content_block_start", "content_block_delta"):
        # Blocks are kept by their index, which the sort of the tool calls compares.
        index = getattr(event, "index", None)
        if isinstance(index, bool) or not isinstance(index, int):
            return f"index is {value_kind(index)}, not a number"
    if kind == "content_block_start":
        return _block_fault(getattr(event, "content_block", None), "content_block")
    delta = getattr(event, "delta", None)
    if kind == "content_block_delta":
        field = {"text_delta": "text", "input_json_delta": "partial_json"}.get(getattr(delta, "type", None) or "")
        fault = object_fault(delta, "delta", texts=(field,) if field else (), required=True)
        if fault is None and field and getattr(delta, field, None) is None:
            fault = f"delta.{field} is null, not text"
        return fault
    if kind == "message_delta":
        return (
            object_fault(delta, "delta", texts=("stop_reason",), required=True)
            or _usage_fault(getattr(event, "usage", None), "usage")
        )
    return None


class AnthropicStreamAccumulator:
    """Collects a streamed message from its events: text pieces, tool calls by block index, usage, stop reason.

    Read here rather than through the SDK's message stream, which builds its message from each event before
    handing it on: a malformed one failed inside it ("can only concatenate str"), where this names the field."""

    def __init__(self) -> None:
        self.started = False  # the message's start event came
        self.ended = False  # its end event came
        self._text: list[str] = []
        self._calls: dict[int, dict[str, Any]] = {}
        self._usage: dict[str, int] = {}
        self._stop_reason: str | None = None

    def add(self, event: Any) -> str:
        """Take one event; returns its text piece ("" when it has none)."""
        if (fault := _event_fault(event)) is not None:
            raise ValueError(f"Model stream chunk is not a message event: {fault}")
        kind = event.type
        if kind == "message_start":
            self.started = True
            self._take_usage(event.message.usage)
        elif kind == "content_block_start":
            block = event.content_block
            if block.type == "text":
                return self._piece(block.text)
            if block.type == "tool_use":
                self._calls[event.index] = {"id": block.id, "name": block.name, "input": block.input, "json": []}
        elif kind == "content_block_delta":
            if event.delta.type == "text_delta":
                return self._piece(event.delta.text)
            if event.delta.type == "input_json_delta" and (call := self._calls.get(event.index)) is not None:
                call["json"].append(event.delta.partial_json)
        elif kind == "message_delta":
            self._stop_reason = event.delta.stop_reason
            self._take_usage(event.usage)  # running totals: each count given replaces the one before
        elif kind == "message_stop":
            self.ended = True
        return ""

    def _piece(self, text: str) -> str:
        if text:
            self._text.append(text)
        return text

    def _take_usage(self, usage: Any) -> None:
        for name in _USAGE_FIELDS:
            if (value := getattr(usage, name, None)) is not None:
                self._usage[name] = int(value)

    def result(self) -> LMOutput:
        """The answer. A complete stream ends with its end event, or at least says why the model stopped; a host may
        name no reason (as unstreamed), but without both the stream was dropped and the answer may be cut short."""
        if not self.ended and self._stop_reason is None:
            raise IncompleteStreamError("the stream ended before the model finished its answer")
        if not self.started:
            raise NoAnswerError("the stream ended with no message")
        calls = [
            # Arguments cut short or malformed are kept as text, as the other providers' are: such a call must not run.
            tool_call_from_text(call["id"], call["name"], "".join(call["json"]) or json.dumps(call["input"] or {}))
            for _, call in sorted(self._calls.items())
        ]
        return LMOutput(
            response="".join(self._text), tool_calls=calls, token_usage=_token_usage(self._usage),
            finish_reason=self._stop_reason,
        )


def parse_anthropic_message(message: Any) -> LMOutput:
    if not isinstance(message, anthropic.types.Message):  # a body that is no JSON object
        raise ValueError(f"Model response is not a message: {str(message)[:200]!r}")
    if (error := error_sent_as_success(message)) is not None:
        raise NoAnswerError(f"an error sent as a success: {error}")
    content = message.content or []
    fault = (
        f"content is {value_kind(content)}, not a list" if not isinstance(content, list)
        else next(filter(None, (_block_fault(block, f"content[{i}]") for i, block in enumerate(content))), None)
        or _usage_fault(getattr(message, "usage", None), "usage")
    )
    if fault is not None:
        raise ValueError(f"Model response is not a message: {fault}")
    text: list[str] = []
    calls: list[ToolCall] = []
    for block in message.content or []:
        if block.type == "text":
            text.append(block.text)
        elif block.type == "tool_use":
            calls.append(ToolCall(id=tool_call_id(block.id), name=block.name, args=dict(block.input or {})))
    return LMOutput(
        response="".join(text),
        tool_calls=calls,
        token_usage=_usage(message.usage),
        finish_reason=getattr(message, "stop_reason", None),
    )


class AnthropicLMInvoker(BaseLMInvoker):
    credential_env_vars: ClassVar[tuple[str, ...]] = ("ANTHROPIC_API_KEY",)
    base_url_env_var: ClassVar[str | None] = "ANTHROPIC_BASE_URL"
    reserved_hyperparameters: ClassVar[frozenset[str]] = _RESERVED_FIELDS

    def __init__(self, model_id: ModelId, *, http_client: Any = None, **kwargs: Any) -> None:
        super().__init__(model_id, **kwargs)
        self._http_client = http_client

    def _new_client(self, api_key: str) -> tuple[anthropic.AsyncAnthropic, bool]:
        """The SDK client of one call, and whether the call closes it (a caller's own client stays open)."""
        # Retries and time-outs are ours (retry_config), so the SDK's own are switched off.
        base_url, query = base_url_and_query(self._base_url())
        http_client = query_http_client(anthropic.DefaultAsyncHttpxClient, query, self._http_client)
        client = anthropic.AsyncAnthropic(
            api_key=api_key,
            base_url=base_url,
            max_retries=0,
            timeout=self.retry_config.timeout,
            http_client=http_client,
        )
        return client, http_client is not self._http_client or http_client is None

    def _request(self, prompt: MultimodalPrompt) -> dict[str, Any]:
        system, messages = to_anthropic_messages(prompt)
        extra = dict(self.default_hyperparameters)
        request: dict[str, Any] = {
            "model": self.model_name,
            "messages": messages,
            "max_tokens": int(extra.pop("max_tokens", DEFAULT_MAX_TOKENS)),
        }
        if system:
            request["system"] = system
        if self._tool_schemas:
            request["tools"] = to_anthropic_tools(self._tool_schemas)
        if extra:
            request["extra_body"] = extra
        return request

    async def _invoke_once(self, prompt: MultimodalPrompt, stream: StreamedAttempt | None) -> LMOutput:
        request = self._request(prompt)
        # A client per call, as for the OpenAI invoker: connections belong to the running loop.
        client, owned = self._new_client(self._api_key())
        try:
            if stream is None:
                return parse_anthropic_message(await client.messages.create(**request))
            accumulator = AnthropicStreamAccumulator()
            events = await client.messages.create(**request, stream=True)
            async with events:
                async for event in stream.read(events, events.response):
                    await stream.text(accumulator.add(event))
            return accumulator.result()
        finally:
            if owned:
                await client.close()

    def _is_transient(self, exc: Exception) -> bool:
        if super()._is_transient(exc) or isinstance(exc, anthropic.APIConnectionError):
            return True
        if isinstance(exc, anthropic.APIStatusError):
            return is_transient_status(exc.status_code)
        return False

    def _error_message(self, exc: Exception) -> str:
        if isinstance(exc, anthropic.AnthropicError):
            return provider_message(exc)
        return str(exc)
