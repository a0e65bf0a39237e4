"""Messages through the `anthropic` SDK."""

from __future__ import annotations

import base64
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
)
from qorv_inference.lm_invoker.openai_lm_invoker import provider_message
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


def _usage(usage: Any) -> TokenUsage | None:
    if usage is None:
        return None
    # Cached prompt tokens are counted apart by the API; the prompt's size is their sum.
    input_tokens = (
        (usage.input_tokens or 0)
        + (getattr(usage, "cache_creation_input_tokens", None) or 0)
        + (getattr(usage, "cache_read_input_tokens", None) or 0)
    )
    return TokenUsage(input_tokens=input_tokens, output_tokens=usage.output_tokens or 0)


def parse_anthropic_message(message: Any) -> LMOutput:
    if not isinstance(message, anthropic.types.Message):  # a body that is no JSON object
        raise ValueError(f"Model response is not a message: {str(message)[:200]!r}")
    if (error := error_sent_as_success(message)) is not None:
        raise NoAnswerError(f"an error sent as a success: {error}")
    text: list[str] = []
    calls: list[ToolCall] = []
    for block in message.content or []:
        if block.type == "text":
            text.append(block.text)
        elif block.type == "tool_use":
            calls.append(ToolCall(id=block.id, name=block.name, args=dict(block.input or {})))
    return LMOutput(
        response="".join(text),
        tool_calls=calls,
        token_usage=_usage(message.usage),
        finish_reason=getattr(message, "stop_reason", None),
    )


class AnthropicLMInvoker(BaseLMInvoker):
    credential_env_vars: ClassVar[tuple[str, ...]] = ("ANTHROPIC_API_KEY",)
    reserved_hyperparameters: ClassVar[frozenset[str]] = _RESERVED_FIELDS

    def __init__(self, model_id: ModelId, *, http_client: Any = None, **kwargs: Any) -> None:
        super().__init__(model_id, **kwargs)
        self._http_client = http_client

    def _new_client(self, api_key: str) -> tuple[anthropic.AsyncAnthropic, bool]:
        """The SDK client of one call, and whether the call closes it (a caller's own client stays open)."""
        # Retries and time-outs are ours (retry_config), so the SDK's own are switched off.
        base_url, query = base_url_and_query(self.model_id.path)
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
            started = ended = False
            async with client.messages.stream(**request) as events:
                async for event in stream.read(events):
                    if event.type == "message_start":
                        started = True
                    elif event.type == "message_stop":
                        ended = True
                    elif event.type == "content_block_delta" and event.delta.type == "text_delta" and event.delta.text:
                        await stream.text(event.delta.text)
                message = await events.get_final_message() if started else None
            # A complete stream ends with its end event, or at least says why the model stopped; a host may name
            # no reason (as unstreamed), but without both the stream was dropped and the answer may be cut short.
            if not ended and (message is None or message.stop_reason is None):
                raise IncompleteStreamError("the stream ended before the model finished its answer")
            if message is None:
                raise NoAnswerError("the stream ended with no message")
            return parse_anthropic_message(message)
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
