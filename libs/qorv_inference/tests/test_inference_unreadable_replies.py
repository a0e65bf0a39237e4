"""A reply an invoker cannot read fails naming what was wrong with it (not JSON, a field of the wrong kind), streamed
or whole, with every provider; a host's error event ends a stream as a failure, never as the text cut short."""

import json

import httpx
import httpx2
import pytest

from qorv_inference.exceptions import ProviderError
from qorv_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from qorv_inference.schema import ModelId, PromptRole

PROMPT = [(PromptRole.USER, ["Weather in Oslo?"])]

# provider -> (invoker class, the HTTP module of its SDK's client, model id)
PROVIDERS = {
    "openai": (OpenAILMInvoker, httpx2, "openai/gpt-test"),
    "anthropic": (AnthropicLMInvoker, httpx2, "anthropic/claude-test"),
    "google": (GoogleLMInvoker, httpx, "google/gemini-test"),
}


class Emitter:
    def __init__(self):
        self.pieces = []

    async def emit(self, *, event_type, event_level, value):
        self.pieces.append(value)


async def _call(provider, body, streamed, emitter=None, **options):
    invoker_class, http, model = PROVIDERS[provider]

    def reply(request):
        kind = "text/event-stream" if streamed else "application/json"
        return http.Response(200, content=body.encode(), headers={"content-type": kind})

    invoker = invoker_class(
        ModelId.from_string(model), credentials="test-key", retry_config={"max_retries": 1},
        http_client=http.AsyncClient(transport=http.MockTransport(reply)), **options,
    )
    return await invoker.invoke(PROMPT, event_emitter=(emitter or Emitter()) if streamed else None)


def _openai_chunk(delta, finish_reason=None):
    return {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}


def _openai_stream(bad_event):
    """"po", the event under test, then "ng" and the end of the answer."""
    return (f"data: {json.dumps(_openai_chunk({'role': 'assistant', 'content': 'po'}))}\n\n{bad_event}\n\n"
            f"data: {json.dumps(_openai_chunk({'content': 'ng'}, 'stop'))}\n\ndata: [DONE]\n\n")


def _openai_whole(message):
    return json.dumps({"id": "c", "object": "chat.completion", "created": 1, "model": "m",
                       "choices": [{"index": 0, "message": {"role": "assistant", **message}, "finish_reason": "stop"}]})


def _anthropic_event(kind, **fields):
    return f"event: {kind}\ndata: {json.dumps({'type': kind, **fields})}\n\n"


def _anthropic_stream(bad_event):
    start = _anthropic_event("message_start", message={
        "id": "m1", "type": "message", "role": "assistant", "model": "c", "content": [], "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 0}})
    return (start + _anthropic_event("content_block_start", index=0, content_block={"type": "text", "text": ""})
            + _anthropic_event("content_block_delta", index=0, delta={"type": "text_delta", "text": "po"})
            + bad_event
            + _anthropic_event("message_delta", delta={"stop_reason": "end_turn"}, usage={"output_tokens": 2})
            + _anthropic_event("message_stop"))


def _anthropic_whole(content, usage=None):
    return json.dumps({"id": "m1", "type": "message", "role": "assistant", "model": "c", "content": content,
                       "stop_reason": "end_turn", "usage": usage or {"input_tokens": 1, "output_tokens": 1}})


def _gemini(parts, finish_reason="STOP"):
    return {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": finish_reason, "index": 0}]}


def _gemini_stream(bad_chunk):
    return f"data: {json.dumps(_gemini([{'text': 'po'}], None))}\r\n\r\n{bad_chunk}\r\n\r\n"


CHUNK = "Model stream chunk"
# name -> (provider, the body, whether streamed, what the error says after "call failed: ")
UNREADABLE = {
    "openai stream, not JSON": ("openai", _openai_stream("data: {oops"), True, f"{CHUNK} is not JSON: '{{oops'"),
    "openai stream, a list": ("openai", _openai_stream("data: [1]"), True,
                              rf"{CHUNK} is not a chat completion chunk: '\[1\]'$"),
    "openai stream, null": ("openai", _openai_stream("data: null"), True,
                            f"{CHUNK} is not a chat completion chunk: 'null'$"),
    "openai stream, content a number": (
        "openai", _openai_stream(f"data: {json.dumps(_openai_chunk({'content': 5}))}"), True,
        rf"{CHUNK} is not a chat completion chunk: choices\[0\]\.delta\.content is int, not text: "),
    "openai stream, choices a text": (
        "openai", _openai_stream('data: {"id": "c", "choices": "x"}'), True,
        f"{CHUNK} is not a chat completion chunk: choices is str, not a list: "),
    "openai stream, call arguments a mapping": (
        "openai", _openai_stream("data: " + json.dumps(_openai_chunk({"tool_calls": [
            {"index": 0, "id": "t1", "function": {"name": "f", "arguments": {"city": "Oslo"}}}]}))), True,
        rf"{CHUNK} is not a chat completion chunk: choices\[0\]\.delta\.tool_calls\[0\]\.function\.arguments is dict, "
        "not text: "),
    "openai stream, call index a text": (
        "openai", _openai_stream("data: " + json.dumps(_openai_chunk({"tool_calls": [{"index": "first", "id": "t1"}]}))),
        True,
        rf"{CHUNK} is not a chat completion chunk: choices\[0\]\.delta\.tool_calls\[0\]\.index is str, not a number: "),
    "openai whole, not JSON": ("openai", "{oops", False, "Model response is not JSON: '{oops'"),
    "openai whole, content a number": (
        "openai", _openai_whole({"content": 5}), False,
        r"Model response is not a chat completion: choices\[0\]\.message\.content is int, not text$"),
    "anthropic stream, not JSON": (
        "anthropic", _anthropic_stream("event: content_block_delta\ndata: {oops\n\n"), True,
        f"{CHUNK} is not JSON: '{{oops'"),
    "anthropic stream, text a number": (
        "anthropic", _anthropic_stream(_anthropic_event(
            "content_block_delta", index=0, delta={"type": "text_delta", "text": 5})), True,
        f"{CHUNK} is not a message event: delta.text is int, not text$"),
    "anthropic stream, usage a text": (
        "anthropic", _anthropic_stream(_anthropic_event(
            "message_delta", delta={"stop_reason": None}, usage={"output_tokens": "many"})), True,
        f"{CHUNK} is not a message event: usage.output_tokens is str, not a number$"),
    "anthropic whole, text a number": (
        "anthropic", _anthropic_whole([{"type": "text", "text": 5}]), False,
        r"Model response is not a message: content\[0\]\.text is int, not text$"),
    "google stream, text a number": (
        "google", _gemini_stream(f"data: {json.dumps(_gemini([{'text': 5}]))}"), True,
        f"{CHUNK} is malformed: candidates.0.content.parts.0.text: Input should be a valid string, got 5$"),
    "google whole, parts a text": (
        "google", json.dumps(_gemini("x")), False,
        "Model response is malformed: candidates.0.content.parts: Input should be a valid list, got 'x'$"),
}


@pytest.mark.parametrize("case", list(UNREADABLE))
async def test_a_reply_that_cannot_be_read_fails_naming_what_was_wrong(case):
    provider, body, streamed, says = UNREADABLE[case]
    emitter = Emitter()

    with pytest.raises(ProviderError, match=f"^Model '{PROVIDERS[provider][2]}' call failed: {says}") as caught:
        await _call(provider, body, streamed, emitter)

    assert "\n" not in str(caught.value)  # one line, no validation report
    assert emitter.pieces == (["po"] if streamed else [])


# The error event of a host, after the first words of the answer; what each provider's error says.
ERROR_EVENTS = {
    "a message, no error key": ('{"message": "upstream model crashed", "code": 502}', "upstream model crashed"),
    "an error object": ('{"error": {"type": "overloaded_error", "message": "Overloaded"}}', "Overloaded"),
    "a text": ("upstream model crashed", "upstream model crashed"),
    "an empty object": ("{}", ""),
}


@pytest.mark.parametrize("event", list(ERROR_EVENTS))
@pytest.mark.parametrize("provider", ["openai", "anthropic"])
async def test_a_stream_the_host_ends_with_an_error_event_fails_rather_than_answering_cut_short(provider, event):
    data, says = ERROR_EVENTS[event]
    body = (_openai_stream if provider == "openai" else _anthropic_stream)(f"event: error\ndata: {data}\n\n")
    emitter = Emitter()

    with pytest.raises(ProviderError, match=f"^Model '{PROVIDERS[provider][2]}' call failed: .*{says}") as caught:
        await _call(provider, body, True, emitter)

    assert caught.value.attempts == 1 and emitter.pieces == ["po"]


def _anthropic_reply(streamed, block, usage):
    """A message of one content block, whole or streamed (the block's start, then its text or arguments)."""
    if not streamed:
        return _anthropic_whole([block], usage)
    start = {**block, "text": ""} if block["type"] == "text" else {**block, "input": {}}
    delta = ({"type": "text_delta", "text": block["text"]} if block["type"] == "text"
             else {"type": "input_json_delta", "partial_json": json.dumps(block["input"])})
    return (_anthropic_event("message_start", message={
                "id": "m1", "type": "message", "role": "assistant", "model": "c", "content": [], "stop_reason": None,
                "stop_sequence": None, "usage": usage})
            + _anthropic_event("content_block_start", index=0, content_block=start)
            + _anthropic_event("content_block_delta", index=0, delta=delta)
            + _anthropic_event("message_delta", delta={"stop_reason": "end_turn"}, usage={"output_tokens": 1})
            + _anthropic_event("message_stop"))


CALL = {"type": "tool_use", "name": "weather", "input": {"city": "Oslo"}}
# name -> (the content block, the usage): readable though not as the API writes them
ODD_BUT_READABLE = {
    "a count written 1.0": ({"type": "text", "text": "Sunny."}, {"input_tokens": 1.0, "output_tokens": 1}),
    "a call without an id": (CALL, {"input_tokens": 1, "output_tokens": 1}),
    "a call whose id is null": ({**CALL, "id": None}, {"input_tokens": 1, "output_tokens": 1}),
}


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("case", list(ODD_BUT_READABLE))
async def test_an_anthropic_reply_with_a_whole_float_count_or_no_call_id_is_read(case, streamed):
    block, usage = ODD_BUT_READABLE[case]

    output = await _call("anthropic", _anthropic_reply(streamed, block, usage), streamed, output_analytics=True)

    assert output.token_usage.input_tokens == 1 and isinstance(output.token_usage.input_tokens, int)
    if block["type"] == "tool_use":
        # An id is made up, as for the other providers: the agent pairs the tool's result with the call by it.
        [call] = output.tool_calls
        assert (call.name, call.args, call.id.startswith("call_")) == ("weather", {"city": "Oslo"}, True)
    else:
        assert output.response == "Sunny."


async def test_an_anthropic_count_with_a_fraction_is_still_refused():
    with pytest.raises(ProviderError, match=r"usage\.input_tokens is float, not a number$"):
        await _call("anthropic", _anthropic_whole([{"type": "text", "text": "Sunny."}],
                                                  {"input_tokens": 1.5, "output_tokens": 1}), False)
