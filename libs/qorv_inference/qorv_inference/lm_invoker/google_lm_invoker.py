"""Gemini through the `google-genai` SDK."""

from __future__ import annotations

import base64
import json
import mimetypes
import uuid
from collections.abc import Mapping, Sequence
from typing import Any, ClassVar

import httpx
from google import genai
from google.genai import errors as genai_errors
from google.genai import types

from qorv_core.json_text import json_text, shown_text

from qorv_inference.lm_invoker.lm_invoker import (
    BaseLMInvoker,
    IncompleteStreamError,
    StreamedAttempt,
    base_url_and_query,
    is_transient_status,
    query_http_client,
)
from qorv_inference.lm_invoker.prompt_parts import ImagePart, TextPart, iter_parts, parse_data_url
from qorv_inference.schema import (
    LMOutput,
    ModelId,
    MultimodalPrompt,
    PromptRole,
    TokenUsage,
    ToolCall,
    ToolResult,
    printable_model,
)
from qorv_inference.tool_schema import FunctionSchema

# Common names of other providers, mapped to Gemini's generation settings.
_HYPERPARAMETER_ALIASES = {"max_tokens": "max_output_tokens", "stop": "stop_sequences"}
_RESERVED_FIELDS = frozenset({"system_instruction", "tools", "automatic_function_calling", "http_options"})

# Keys of a call's `provider_data`: what Gemini needs back with a function call in later turns.
_SIGNATURE = "thought_signature"  # base64 text of the part's signature
_PROVIDER_ID = "provider_id"  # the id Gemini gave the call; None when it gave none and the call's id is ours


def call_provider_data(provider_id: str | None, call_id: str, signature: bytes | None) -> dict[str, Any] | None:
    """What a function call carries for later turns: its signature, and that its id is ours when Gemini gave none."""
    data: dict[str, Any] = {}
    if signature:
        data[_SIGNATURE] = base64.b64encode(signature).decode("ascii")
    if provider_id != call_id:
        data[_PROVIDER_ID] = provider_id
    return data or None


def _sent_call(call: ToolCall) -> tuple[str | None, bytes | None]:
    """(the call's id as Gemini knows it, its thought signature) from the call's own record."""
    data = call.provider_data or {}
    provider_id = data[_PROVIDER_ID] if _PROVIDER_ID in data else call.id
    encoded = data.get(_SIGNATURE)
    try:
        signature = base64.b64decode(encoded, validate=True) if isinstance(encoded, str) and encoded else None
    except ValueError:
        raise ValueError(f"Tool call {call.id!r}: its Gemini thought signature is not base64 text") from None
    return (provider_id if isinstance(provider_id, str) else None), signature


def generation_settings(hyperparameters: Mapping[str, Any]) -> dict[str, Any]:
    """Hyperparameters as `GenerateContentConfig` fields; unknown names fail with the name."""
    settings = {_HYPERPARAMETER_ALIASES.get(k, k): v for k, v in hyperparameters.items()}
    if clash := _RESERVED_FIELDS & set(settings):
        raise ValueError(f"default_hyperparameters may not set {', '.join(sorted(clash))}")
    unknown = set(settings) - set(types.GenerateContentConfig.model_fields)
    if unknown:
        raise ValueError(f"Unknown Gemini hyperparameters: {', '.join(sorted(unknown))}")
    if isinstance(settings.get("stop_sequences"), str):
        settings["stop_sequences"] = [settings["stop_sequences"]]
    types.GenerateContentConfig(**settings)  # validates values now rather than at the first call
    return settings


def _jsonable(value: Any) -> Any:
    """A value as its JSON text reads back, written by the rule every invoker writes a tool's result by (a key JSON
    cannot write, a map not a dict, a huge int); a value holding itself is its Python text, and one nested deeper
    than JSON's reader takes back is its JSON text, as the other invokers send it. A number JSON has no word for
    (NaN, Infinity) is its text: the request's body is strict JSON, which has none."""
    try:
        text = json_text(value)
    except ValueError:
        return shown_text(value)
    try:
        loaded = json.loads(text, parse_constant=str)
    except RecursionError:
        return text
    return text if _deeper_than(loaded, _DEEPEST_SENT) else loaded


# How many levels of lists and maps a value goes to Gemini as: its SDK converts the request by recursion (a level
# costs it two frames or more, beside the caller's own); deeper, its JSON text goes.
_DEEPEST_SENT = 200


def _deeper_than(value: Any, levels: int) -> bool:
    """Whether lists and maps in `value` (as JSON reads back) nest more than `levels` deep; walked without recursion."""
    stack = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        if isinstance(item, dict | list):
            if depth > levels:
                return True
            stack.extend((inner, depth + 1) for inner in (item.values() if isinstance(item, dict) else item))
    return False


def _image_part(part: ImagePart) -> types.Part:
    if decoded := parse_data_url(part.url):
        mime_type, data = decoded
        return types.Part.from_bytes(data=data, mime_type=mime_type)
    mime_type = mimetypes.guess_type(part.url)[0] or "image/jpeg"
    return types.Part.from_uri(file_uri=part.url, mime_type=mime_type)


def to_gemini_contents(prompt: MultimodalPrompt) -> tuple[str | None, list[types.Content]]:
    """(system instruction, contents). Function responses are matched to their call by id for the name.

    A function call goes back with what its own record carries for Gemini (`ToolCall.provider_data`), so a
    conversation keeps its signatures however many other calls the invoker served meanwhile."""
    system: list[str] = []
    contents: list[types.Content] = []
    names_by_id: dict[str | None, str] = {}
    provider_ids: dict[str | None, str | None] = {}
    for role, entry in prompt:
        parts: list[types.Part] = []
        for part in iter_parts(entry):
            if isinstance(part, TextPart):
                if part.text:
                    parts.append(types.Part(text=part.text))
            elif isinstance(part, ImagePart):
                parts.append(_image_part(part))
            elif isinstance(part, ToolCall):
                names_by_id[part.id] = part.name
                call_id, signature = _sent_call(part)
                provider_ids[part.id] = call_id
                parts.append(
                    types.Part(
                        function_call=types.FunctionCall(id=call_id, name=part.name, args=_jsonable(part.args)),
                        thought_signature=signature,
                    )
                )
            elif isinstance(part, ToolResult):
                output = _jsonable(part.output)
                parts.append(
                    types.Part(
                        function_response=types.FunctionResponse(
                            id=provider_ids.get(part.id, part.id),
                            name=names_by_id.get(part.id, part.id or "tool"),
                            response=output if isinstance(output, dict) else {"output": output},
                        )
                    )
                )
        if role is PromptRole.SYSTEM:
            system.extend(p.text for p in parts if p.text)
            continue
        if not parts:
            continue
        api_role = "model" if role is PromptRole.ASSISTANT else "user"
        previous = contents[-1] if contents else None
        if previous is not None and previous.role == api_role and previous.parts is not None:
            previous.parts.extend(parts)
        else:
            contents.append(types.Content(role=api_role, parts=parts))
    return ("\n\n".join(system) or None), contents


def to_gemini_tools(schemas: Sequence[FunctionSchema]) -> types.ToolListUnion:
    if not schemas:
        return []
    declarations = [
        types.FunctionDeclaration(name=s.name, description=s.description, parameters_json_schema=s.parameters)
        for s in schemas
    ]
    return [types.Tool(function_declarations=declarations)]


def _usage(metadata: Any) -> TokenUsage | None:
    if metadata is None:
        return None
    # Thinking tokens are billed as output.
    output_tokens = (metadata.candidates_token_count or 0) + (metadata.thoughts_token_count or 0)
    return TokenUsage(input_tokens=metadata.prompt_token_count or 0, output_tokens=output_tokens)


class GeminiResponseReader:
    """Reads whole responses or stream chunks into text, tool calls (with what Gemini needs back) and usage."""

    def __init__(self) -> None:
        self.text: list[str] = []
        self.calls: list[ToolCall] = []
        self.usage: TokenUsage | None = None
        self.finish_reason: str | None = None

    def add(self, response: Any) -> str:
        """Take one response or chunk; returns its new text."""
        if response.usage_metadata is not None:
            self.usage = _usage(response.usage_metadata)
        piece: list[str] = []
        candidates = response.candidates or []
        feedback = response.prompt_feedback
        if not candidates and feedback is not None and feedback.block_reason is not None:
            reason = str(getattr(feedback.block_reason, "value", feedback.block_reason))
            detail = f": {feedback.block_reason_message}" if feedback.block_reason_message else ""
            raise ValueError(f"Model refused the prompt ({reason}){detail}")
        content = candidates[0].content if candidates else None
        if candidates and candidates[0].finish_reason is not None:
            reason = str(getattr(candidates[0].finish_reason, "value", candidates[0].finish_reason))
            if reason != "FINISH_REASON_UNSPECIFIED":
                self.finish_reason = reason
        for part in (content.parts if content is not None else None) or []:
            if part.function_call is not None:
                call = part.function_call
                # Gemini may leave the id out; the agent needs one to pair the result with the call.
                call_id = call.id or f"call_{uuid.uuid4().hex[:24]}"
                provider_data = call_provider_data(call.id, call_id, part.thought_signature)
                self.calls.append(
                    ToolCall(id=call_id, name=call.name or "", args=dict(call.args or {}), provider_data=provider_data)
                )
            elif part.text and not part.thought:
                piece.append(part.text)
        text = "".join(piece)
        if text:
            self.text.append(text)
        return text

    def result(self) -> LMOutput:
        return LMOutput(
            response="".join(self.text), tool_calls=list(self.calls), token_usage=self.usage, finish_reason=self.finish_reason
        )


class GoogleLMInvoker(BaseLMInvoker):
    credential_env_vars: ClassVar[tuple[str, ...]] = ("GOOGLE_API_KEY", "GEMINI_API_KEY")
    base_url_env_var: ClassVar[str | None] = "GOOGLE_GEMINI_BASE_URL"
    empty_base_url_env_var_is_unset: ClassVar[bool] = True

    def __init__(self, model_id: ModelId, *, http_client: httpx.AsyncClient | None = None, **kwargs: Any) -> None:
        super().__init__(model_id, **kwargs)
        try:
            self._settings = generation_settings(self.default_hyperparameters)
        except ValueError as exc:
            raise ValueError(f"Model '{printable_model(model_id)}': {exc}") from exc
        self._http_client = http_client

    def _new_client(self, api_key: str, *, streamed: bool = False) -> tuple[genai.Client, httpx.AsyncClient | None]:
        """The SDK client of one call, and the HTTP client the call closes (None: nothing of ours)."""
        # The SDK also asks the server to end the request at its time limit: a streamed answer's limit is the
        # silence between its chunks (`StreamedAttempt`), which a deadline on the whole answer would undo.
        timeout = None if streamed else self.retry_config.timeout
        # The SDK would keep a query in the base URL and glue a streamed call's own ("?alt=sse") after it.
        base_url, query = base_url_and_query(self._base_url())
        http_client = query_http_client(httpx.AsyncClient, query, self._http_client)
        options = types.HttpOptions(
            base_url=base_url,
            timeout=int(timeout * 1000) if timeout else None,  # milliseconds
            httpx_async_client=http_client,
        )
        client = genai.Client(api_key=api_key, vertexai=False, http_options=options)
        return client, (http_client if http_client is not self._http_client else None)

    def _request(self, prompt: MultimodalPrompt) -> dict[str, Any]:
        system, contents = to_gemini_contents(prompt)
        config = types.GenerateContentConfig(
            system_instruction=system,
            tools=to_gemini_tools(self._tool_schemas) or None,
            automatic_function_calling=types.AutomaticFunctionCallingConfig(disable=True) if self._tool_schemas else None,
            **self._settings,
        )
        return {"model": self.model_name, "contents": contents, "config": config}

    async def _invoke_once(self, prompt: MultimodalPrompt, stream: StreamedAttempt | None) -> LMOutput:
        request = self._request(prompt)
        # A client per call, as for the other invokers: connections belong to the running loop.
        client, own_http_client = self._new_client(self._api_key(), streamed=stream is not None)
        reader = GeminiResponseReader()
        try:
            if stream is None:
                reader.add(await client.aio.models.generate_content(**request))
            else:
                async for chunk in stream.read(await client.aio.models.generate_content_stream(**request)):
                    await stream.text(reader.add(chunk))
                if reader.finish_reason is None:
                    # The last chunk of every complete stream says why the model stopped.
                    raise IncompleteStreamError("the stream ended before the model finished its answer")
        finally:
            # The SDK leaves a caller's own client open, and the one adding the base URL's query is ours.
            await client.aio.aclose()
            client.close()
            if own_http_client is not None:
                await own_http_client.aclose()
        return reader.result()

    def _is_transient(self, exc: Exception) -> bool:
        if isinstance(exc, genai_errors.APIError):
            return is_transient_status(exc.code)
        return super()._is_transient(exc) or isinstance(exc, httpx.TransportError)

    def _status_code(self, exc: Exception) -> int | None:
        if isinstance(exc, genai_errors.APIError):
            return exc.code
        return None

    def _error_message(self, exc: Exception) -> str:
        if isinstance(exc, genai_errors.APIError):
            # A blank message gives way to the status, as a blank error field's does to its type.
            return exc.message if exc.message and exc.message.strip() else exc.status or str(exc)
        return str(exc)
