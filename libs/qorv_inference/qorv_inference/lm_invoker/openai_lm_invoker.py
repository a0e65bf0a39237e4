"""Chat completions through the `openai` SDK: OpenAI itself, Azure OpenAI and OpenAI-compatible hosts."""

from __future__ import annotations

import json
import os
import re
import uuid
from collections.abc import AsyncIterator, Collection, Mapping, Sequence
from typing import Any, ClassVar

import openai
import pydantic
from openai.types.chat import ChatCompletion, ChatCompletionChunk

from qorv_inference.credential_vars import openai_compatible_key_var
from qorv_inference.lm_invoker.lm_invoker import (
    BaseLMInvoker,
    IncompleteStreamError,
    NoAnswerError,
    StreamedAttempt,
    base_url_and_query,
    error_field_text,
    error_sent_as_success,
    query_without,
    query_http_client,
    is_transient_status,
    list_fault,
    object_fault,
)
from qorv_inference.lm_invoker.prompt_parts import ImagePart, TextPart, iter_parts, tool_output_text
from qorv_inference.schema import (
    LMOutput,
    ModelId,
    MultimodalPrompt,
    PromptRole,
    TokenUsage,
    ToolCall,
    ToolResult,
)
from qorv_inference.tool_schema import FunctionSchema

DEFAULT_AZURE_API_VERSION = "2024-10-21"
# Handed to the SDK, which wants some key, when a host takes none; the request leaves its header out.
_UNSENT_KEY = "unsent"

# Request fields the invoker sets itself; hyperparameters may not override them.
_RESERVED_FIELDS = frozenset({"model", "messages", "tools", "stream", "stream_options"})


def _user_content(parts: Sequence[TextPart | ImagePart]) -> str | list[dict[str, Any]]:
    texts = [p.text for p in parts if isinstance(p, TextPart)]
    if len(texts) == len(parts):
        return "".join(texts)
    return [
        {"type": "text", "text": p.text} if isinstance(p, TextPart) else {"type": "image_url", "image_url": {"url": p.url}}
        for p in parts
    ]


def to_openai_messages(prompt: MultimodalPrompt) -> list[dict[str, Any]]:
    """Prompt entries to chat-completions messages. Tool results become "tool" messages of their own."""
    messages: list[dict[str, Any]] = []
    for role, contents in prompt:
        parts = list(iter_parts(contents))
        content = [p for p in parts if isinstance(p, (TextPart, ImagePart))]
        calls = [p for p in parts if isinstance(p, ToolCall)]
        results = [p for p in parts if isinstance(p, ToolResult)]
        for result in results:
            messages.append({"role": "tool", "tool_call_id": result.id, "content": tool_output_text(result.output)})
        if role is PromptRole.ASSISTANT:
            if not calls and not content and results:
                continue
            message: dict[str, Any] = {"role": "assistant", "content": "".join(p.text for p in content if isinstance(p, TextPart)) or None}
            if calls:
                message["tool_calls"] = [
                    {
                        "id": call.id,
                        "type": "function",
                        "function": {"name": call.name, "arguments": _arguments_text(call)},
                    }
                    for call in calls
                ]
            elif message["content"] is None:
                message["content"] = ""
            messages.append(message)
        elif role is PromptRole.SYSTEM:
            if content:
                messages.append({"role": "system", "content": "".join(p.text for p in content if isinstance(p, TextPart))})
        elif content or not results:
            messages.append({"role": "user", "content": _user_content(content)})
    return messages


def _arguments_text(call: ToolCall) -> str:
    """A call's arguments as sent back to the provider: unreadable ones as the model wrote them."""
    if call.unreadable_args is not None:
        return call.unreadable_args
    return json.dumps(call.args, ensure_ascii=False, default=str)


def to_openai_tools(schemas: Sequence[FunctionSchema]) -> list[dict[str, Any]]:
    return [
        {"type": "function", "function": {"name": s.name, "description": s.description, "parameters": s.parameters}}
        for s in schemas
    ]


def tool_call_from_text(call_id: str | None, name: str, arguments: str | None) -> ToolCall:
    """A call as the model sent it; arguments that are not a JSON object are kept as text, to be refused."""
    if not arguments or not arguments.strip():
        return ToolCall(id=tool_call_id(call_id), name=name)
    try:
        args = json.loads(arguments)
    except json.JSONDecodeError:
        args = None
    if not isinstance(args, dict):
        # Cut off or malformed: the call must not run, and the model hears what it sent.
        return ToolCall(id=tool_call_id(call_id), name=name, unreadable_args=arguments)
    return ToolCall(id=tool_call_id(call_id), name=name, args=args)


def tool_call_id(provider_id: str | None) -> str:
    """The call's id as the model sent it, or one made up for it: some hosts leave it out; the agent needs one to pair the result with the call."""
    return provider_id or f"call_{uuid.uuid4().hex[:24]}"


def _usage(usage: Any) -> TokenUsage | None:
    if usage is None:
        return None
    return TokenUsage(input_tokens=usage.prompt_tokens or 0, output_tokens=usage.completion_tokens or 0)


def _reply_fault(reply: Any, part: str) -> str | None:
    """What makes a chat completion (`part` "message") or a streamed chunk (`part` "delta") unreadable, naming the
    field; None when the fields read here have the types the API gives them. The SDK builds its objects from a host's
    JSON without checking it, so a number where text belongs ("content": 5) would otherwise fail deep inside."""
    choices = getattr(reply, "choices", None)
    if fault := list_fault(choices, "choices"):
        return fault
    for i, choice in enumerate(choices or []):
        where = f"choices[{i}]"
        body = getattr(choice, part, None)
        calls = getattr(body, "tool_calls", None)
        fault = (
            object_fault(choice, where, texts=("finish_reason",), required=True)
            or object_fault(body, f"{where}.{part}", texts=("content", "refusal"))
            or list_fault(calls, f"{where}.{part}.tool_calls")
        )
        for j, call in enumerate(calls or []):
            at = f"{where}.{part}.tool_calls[{j}]"
            fault = (
                fault
                or object_fault(call, at, texts=("id",), numbers=("index",) if part == "delta" else (), required=True)
                or object_fault(getattr(call, "function", None), f"{at}.function", texts=("name", "arguments"))
            )
        if fault:
            return fault
    return None


def parse_openai_completion(completion: Any) -> LMOutput:
    """A non-streamed chat completion to an output record."""
    if not isinstance(completion, ChatCompletion):  # the SDK hands over a body that is not JSON as its text
        raise ValueError(f"Model response is not a chat completion: {str(completion)[:200]!r}")
    if (error := error_sent_as_success(completion)) is not None:
        raise NoAnswerError(f"an error sent as a success: {error}")
    if (fault := _reply_fault(completion, "message")) is not None:
        raise ValueError(f"Model response is not a chat completion: {fault}")
    if not completion.choices or completion.choices[0].message is None:
        raise NoAnswerError("no choice with a message")
    choice = completion.choices[0]
    message = choice.message
    calls = [
        tool_call_from_text(call.id, function.name, function.arguments)
        for call in (message.tool_calls or [])
        if (function := getattr(call, "function", None)) is not None
    ]
    return LMOutput(
        # A refusal comes in a field of its own, with no content; it is the model's answer all the same.
        response=message.content or getattr(message, "refusal", None) or "",
        tool_calls=calls,
        token_usage=_usage(completion.usage),
        finish_reason=choice.finish_reason,
    )


class OpenAIStreamAccumulator:
    """Collects a streamed chat completion: text pieces, tool calls assembled from their pieces, final usage."""

    def __init__(self, tool_names: Collection[str] = ()) -> None:
        self._tool_names = frozenset(tool_names)  # the tools offered: which reading of a call's name pieces is meant
        self._text: list[str] = []
        self._calls: list[dict[str, Any]] = []  # in the order they began
        self._by_index: dict[int, dict[str, Any]] = {}  # the latest call begun at each index
        self._last: dict[str, Any] | None = None  # the call the latest piece went to
        self._usage: TokenUsage | None = None
        self._finish_reason: str | None = None
        self._answered = False  # a chunk with a choice came

    def add(self, chunk: Any) -> str:
        """Take one chunk; returns its text piece ("" when it has none)."""
        if getattr(chunk, "usage", None) is not None:
            self._usage = _usage(chunk.usage)
        if not chunk.choices:
            return ""
        self._answered = True
        choice = chunk.choices[0]
        if choice.finish_reason:
            self._finish_reason = choice.finish_reason
        delta = choice.delta
        for call in delta.tool_calls or []:
            # Pieces are joined once, in `result`: adding each to the text so far copied it every time.
            slot = self._slot(call)
            if call.id and not slot["id"]:  # a call's id is its first piece's: some hosts send one per piece
                slot["id"] = call.id
            if call.function is not None:
                if call.function.name:
                    slot["name"].append(call.function.name)
                    # Every piece so far the same name: the whole name repeated (some hosts), or a name in like parts.
                    slot["repeated"] = slot["repeated"] and call.function.name == slot["name"][0]
                if call.function.arguments:
                    slot["arguments"].append(call.function.arguments)
        piece = delta.content or getattr(delta, "refusal", None) or ""
        if piece:
            self._text.append(piece)
        return piece

    def _slot(self, call: Any) -> dict[str, Any]:
        """The call a streamed piece belongs to, begun here when it is a new one. A piece with an index goes on the
        call at that index unless it names another id and a function (a call's first piece names both; some hosts
        send a new id on every piece). Some hosts send no index, each call whole in one piece: a piece without one
        goes on the call the last piece went to unless it names another id, or brings a name where that call has one
        already."""
        index, call_id = getattr(call, "index", None), call.id
        function = getattr(call, "function", None)
        named = function is not None and bool(function.name)
        slot = self._last if index is None else self._by_index.get(index)
        other_id = bool(call_id and slot is not None and slot["id"] and call_id != slot["id"])
        if slot is None or (other_id and (index is None or named)) or (
            index is None and not call_id and slot["name"] and named
        ):
            slot = {"id": None, "name": [], "arguments": [], "repeated": True}
            self._calls.append(slot)
            if index is not None:
                self._by_index[index] = slot
        self._last = slot
        return slot

    def _name(self, slot: dict[str, Any]) -> str:
        """A call's name from its pieces: joined, unless every piece was the same name and that name, not the joined
        one, is among the tools offered (a host repeating the whole name on every piece)."""
        joined = "".join(slot["name"])
        first = slot["name"][0] if slot["name"] else ""
        if len(slot["name"]) > 1 and slot["repeated"] and first in self._tool_names and joined not in self._tool_names:
            return first
        return joined

    def result(self, *, ended: bool = False) -> LMOutput:
        """The answer. `ended`: the host ended the stream with its end event, so a missing finish reason is read as
        the unstreamed answer's is (none given); without both the stream was dropped and the answer may be cut."""
        if self._finish_reason is None and not ended:
            raise IncompleteStreamError("the stream ended before the model finished its answer")
        if not self._answered:
            # Ended, but with no choice at all (only "data: [DONE]", or usage alone): nothing the model said.
            raise NoAnswerError("the stream ended with no choice")
        calls = [
            tool_call_from_text(slot["id"], self._name(slot), "".join(slot["arguments"])) for slot in self._calls
        ]
        return LMOutput(
            response="".join(self._text), tool_calls=calls, token_usage=self._usage, finish_reason=self._finish_reason
        )


# The event a host ends a streamed chat completion with; the SDK stops at it without handing it on.
_STREAM_END = re.compile(rb"[\r\n]data: ?\[DONE\]")


class _StreamEndWatch:
    """Whether the body of a streamed answer carried its end event ("data: [DONE]"): read from the decoded bytes
    the SDK reads, as they pass."""

    def __init__(self, response: Any) -> None:
        self.seen = False
        self._tail = b"\n"  # the body's start is a line's start
        read = response.aiter_bytes

        async def watched(*args: Any, **kwargs: Any) -> Any:
            async for chunk in read(*args, **kwargs):
                if not self.seen:
                    window = self._tail + chunk
                    self.seen = _STREAM_END.search(window) is not None
                    self._tail = window[-16:]  # an event split between two chunks
                yield chunk

        response.aiter_bytes = watched


async def read_chunks(stream: openai.AsyncStream[ChatCompletionChunk]) -> AsyncIterator[ChatCompletionChunk]:
    """The chunks of a streamed chat completion, up to its end event.

    Read from the stream's events rather than through the SDK's iteration, whose error check fails a chunk with any
    "error" field that is not empty as JSON ({"message": null} beside the answer, as some hosts send with every
    chunk): here that field is read by the rule of a whole reply's (`error_field_text`), and only an error holding
    something ends the stream, as the SDK's `APIError` with the host's error as its body. A host's error event ends it
    whatever its data holds (the SDK's iteration reads it as a chunk), and a chunk that cannot be read ends it naming
    what was wrong."""
    # Two private calls of the SDK, for want of public ones: its public iteration has the check above built in
    # (`create` takes no option that turns it off), and its raw streamed response would need an event decoder and
    # the SDK's mapping of read failures to its time-out and connection errors written again here. Its tests fail
    # first, by name, on an SDK without them.
    async for event in stream._iter_events():
        if event.data.startswith("[DONE]"):
            return
        if event.event == "error":
            # The host says the stream failed, whatever its data holds ({"error": ...}, {"message": ...}, a text):
            # the text read so far is a cut-off answer, never a finished one.
            body = _event_data(event.data)
            if isinstance(body, Mapping) and "error" in body:
                body = body["error"]
            message = error_field_text(body) or "the host ended the stream with an error event"
            raise openai.APIError(message, stream.response.request, body=body)
        data = event.json()  # a chunk that is no JSON fails naming its text (`BaseLMInvoker._as_invoker_error`)
        if isinstance(data, Mapping) and (error := error_field_text(data.get("error"))) is not None:
            raise openai.APIError(error, stream.response.request, body=data["error"])
        if not isinstance(data, Mapping):
            raise ValueError(f"Model stream chunk is not a chat completion chunk: {event.data[:200]!r}")
        chunk = stream._client._process_response_data(data=data, cast_to=ChatCompletionChunk, response=stream.response)
        if (fault := _reply_fault(chunk, "delta")) is not None:
            raise ValueError(f"Model stream chunk is not a chat completion chunk: {fault}: {event.data[:200]!r}")
        yield chunk


def _event_data(text: str) -> Any:
    """A streamed event's data as JSON, or the text as it is when it holds none."""
    try:
        return json.loads(text)
    except ValueError:
        return text


def provider_message(exc: Exception) -> str:
    """The provider's own error text, without the SDK's wrapping."""
    body = getattr(exc, "body", None)
    if isinstance(body, dict):
        error = body.get("error", body)
        message = error.get("message") if isinstance(error, dict) else error
        if isinstance(message, str):
            # The host's text whole; a blank one gives way to the error's type or code, read as an error field is.
            if text := message if message.strip() else error_field_text(error):
                return text
    return getattr(exc, "message", None) or str(exc)


class OpenAILMInvoker(BaseLMInvoker):
    """OpenAI chat completions. Also serves OpenAI-compatible hosts (the identifier's base URL)."""

    credential_env_vars: ClassVar[tuple[str, ...]] = ("OPENAI_API_KEY",)
    base_url_env_var: ClassVar[str | None] = "OPENAI_BASE_URL"
    reserved_hyperparameters: ClassVar[frozenset[str]] = _RESERVED_FIELDS

    def __init__(self, model_id: ModelId, *, http_client: Any = None, **kwargs: Any) -> None:
        super().__init__(model_id, **kwargs)
        self._http_client = http_client

    def _new_client(self, api_key: str) -> tuple[openai.AsyncOpenAI, bool]:
        """The SDK client of one call, and whether the call closes it (a caller's own client stays open)."""
        # Retries and time-outs are ours (retry_config), so the SDK's own are switched off.
        base_url, query = base_url_and_query(self._base_url())
        http_client = query_http_client(openai.DefaultAsyncHttpxClient, query, self._http_client)
        client = openai.AsyncOpenAI(
            api_key=api_key or _UNSENT_KEY,
            base_url=base_url,
            max_retries=0,
            timeout=self.retry_config.timeout,
            http_client=http_client,
        )
        return client, http_client is not self._http_client or http_client is None

    def _request(self, prompt: MultimodalPrompt) -> dict[str, Any]:
        request: dict[str, Any] = {"model": self.model_name, "messages": to_openai_messages(prompt)}
        if self._tool_schemas:
            request["tools"] = to_openai_tools(self._tool_schemas)
        if self.default_hyperparameters:
            request["extra_body"] = dict(self.default_hyperparameters)
        return request

    async def _invoke_once(self, prompt: MultimodalPrompt, stream: StreamedAttempt | None) -> LMOutput:
        request = self._request(prompt)
        api_key = self._api_key()
        if not api_key:
            # A host that takes no key: no Authorization header at all, rather than an empty one.
            request["extra_headers"] = {"Authorization": openai.omit}
        # A client per call: its connections belong to the running loop, and hosts may run each
        # call under a loop of its own. A client given by the caller is the caller's to close.
        client, owned = self._new_client(api_key)
        try:
            if stream is None:
                return parse_openai_completion(await client.chat.completions.create(**request))
            accumulator = OpenAIStreamAccumulator([schema.name for schema in self._tool_schemas])
            chunks = await client.chat.completions.create(
                **request, stream=True, stream_options={"include_usage": True}
            )
            async with chunks:
                end = _StreamEndWatch(chunks.response)
                async for chunk in stream.read(read_chunks(chunks), chunks.response):
                    await stream.text(accumulator.add(chunk))
            return accumulator.result(ended=end.seen)
        finally:
            if owned:
                await client.close()

    def _is_transient(self, exc: Exception) -> bool:
        if super()._is_transient(exc) or isinstance(exc, openai.APIConnectionError):  # includes time-outs
            return True
        if isinstance(exc, openai.APIStatusError):
            return is_transient_status(exc.status_code)
        return False

    def _error_message(self, exc: Exception) -> str:
        if isinstance(exc, openai.OpenAIError):
            return provider_message(exc)
        return str(exc)


class OpenAICompatibleLMInvoker(OpenAILMInvoker):
    """A host that speaks OpenAI chat completions at its own base URL (the identifier's path)."""

    credential_env_vars: ClassVar[tuple[str, ...]] = ("OPENAI_COMPATIBLE_API_KEY",)

    def __init__(self, model_id: ModelId, **kwargs: Any) -> None:
        if not model_id.path:
            raise ValueError(f"Model '{model_id}' needs the host's base URL as its path")
        super().__init__(model_id, **kwargs)
        # This host's own variable only: a key set for another host is never sent in its place.
        self._key_var = openai_compatible_key_var(model_id.path)

    def _api_key(self) -> str:
        """The given credentials, else this host's own variable; empty for a host that takes no key."""
        return self._credentials or os.environ.get(self._key_var, "")

    def _error_message(self, exc: Exception) -> str:
        message = super()._error_message(exc)
        # A key in the base URL or a request field is a key sent: the hint would send the caller to the wrong fault.
        if (
            self._status_code(exc) == 401
            and not self._api_key()
            and not self._sends_authentication_besides_the_key()
        ):
            message += f" (no API key was sent: set the environment variable {self._key_var}, or pass credentials)"
        return message


class AzureOpenAILMInvoker(OpenAILMInvoker):
    """An Azure OpenAI deployment: path is the resource endpoint, name the deployment."""

    credential_env_vars: ClassVar[tuple[str, ...]] = ("AZURE_OPENAI_API_KEY",)

    def __init__(self, model_id: ModelId, **kwargs: Any) -> None:
        if not model_id.path:
            raise ValueError(f"Model '{model_id}' needs the Azure endpoint URL as its path")
        super().__init__(model_id, **kwargs)

    def _new_client(self, api_key: str) -> tuple[openai.AsyncOpenAI, bool]:
        endpoint, query = base_url_and_query(self._base_url())
        assert endpoint is not None  # checked at construction
        # The SDK sends its `api_version` with every request: one the base URL holds goes there, once.
        query, url_api_version = query_without(query, "api-version")
        api_version = (
            url_api_version
            or os.environ.get("AZURE_OPENAI_API_VERSION")
            or os.environ.get("OPENAI_API_VERSION")
            or DEFAULT_AZURE_API_VERSION
        )
        http_client = query_http_client(openai.DefaultAsyncHttpxClient, query, self._http_client)
        client = openai.AsyncAzureOpenAI(
            api_key=api_key,
            azure_endpoint=endpoint,
            api_version=api_version,
            max_retries=0,
            timeout=self.retry_config.timeout,
            http_client=http_client,
        )
        return client, http_client is not self._http_client or http_client is None


__all__ = [
    "AzureOpenAILMInvoker",
    "OpenAICompatibleLMInvoker",
    "OpenAILMInvoker",
    "OpenAIStreamAccumulator",
    "parse_openai_completion",
    "to_openai_messages",
    "to_openai_tools",
]
