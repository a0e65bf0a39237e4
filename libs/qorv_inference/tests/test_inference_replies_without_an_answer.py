"""A whole (unstreamed) reply that holds no answer fails naming the model and what was missing, with every provider;
an empty error field beside an answer is no error, whole or streamed;
a reply whose text is empty but that says why the model stopped, or that calls a tool, is an answer."""

import json

import httpx
import httpx2
import pytest

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.exceptions import ProviderError
from qorv_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from qorv_inference.schema import LMOutput, ModelId, PromptRole

PROMPT = [(PromptRole.USER, ["Weather in Oslo?"])]

# provider -> (invoker class, the HTTP module its SDK's client comes from, model id)
PROVIDERS = {
    "anthropic": (AnthropicLMInvoker, httpx2, "anthropic/claude-test"),
    "google": (GoogleLMInvoker, httpx, "google/gemini-test"),
    "openai": (OpenAILMInvoker, httpx2, "openai/gpt-test"),
}

# What each provider says for: an empty text with a stop reason, and a tool call with an empty text.
ANSWERS = {
    "anthropic": (
        {"type": "message", "role": "assistant", "content": [], "stop_reason": "end_turn"},
        {"type": "message", "role": "assistant", "stop_reason": "tool_use",
         "content": [{"type": "tool_use", "id": "t1", "name": "get_weather", "input": {"city": "Oslo"}}]},
    ),
    "google": (
        {"candidates": [{"content": {"role": "model", "parts": []}, "finishReason": "STOP"}]},
        {"candidates": [{"content": {"role": "model", "parts": [
            {"functionCall": {"id": "t1", "name": "get_weather", "args": {"city": "Oslo"}}}]}, "finishReason": "STOP"}]},
    ),
    "openai": (
        {"choices": [{"index": 0, "message": {"role": "assistant", "content": ""}, "finish_reason": "stop"}]},
        {"choices": [{"index": 0, "finish_reason": "tool_calls", "message": {"role": "assistant", "content": None,
         "tool_calls": [{"id": "t1", "type": "function",
                         "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}}]}}]},
    ),
}

EMPTY = "holds no answer"
# Shapes of a body holding no answer, each sent with status 200, and what the error names per provider.
NO_ANSWER = {
    "empty-object": ("{}", {}),
    "usage-alone": (
        json.dumps({"usage": {"input_tokens": 3, "output_tokens": 0, "prompt_tokens": 3, "completion_tokens": 0},
                    "usageMetadata": {"promptTokenCount": 3}}),
        {},
    ),
    "no-candidates": (json.dumps({"candidates": [], "choices": [], "content": None}), {}),
    "error-body": (
        json.dumps({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded now"}}),
        {"anthropic": "an error sent as a success: Overloaded now", "openai": "an error sent as a success: Overloaded now"},
    ),
    "not-an-object": ("[]", {"anthropic": "not a message: '\\[\\]'", "openai": "not a chat completion: '\\[\\]'"}),
}


def _invoker(provider, body, status=200):
    invoker_class, http, model = PROVIDERS[provider]
    content = body.encode() if isinstance(body, str) else json.dumps(body).encode()

    def reply(request):
        return http.Response(status, content=content, headers={"content-type": "application/json"})

    return invoker_class(
        ModelId.from_string(model), credentials="test-key", retry_config={"max_retries": 0},
        http_client=http.AsyncClient(transport=http.MockTransport(reply)),
    )


@pytest.mark.parametrize("shape", list(NO_ANSWER))
@pytest.mark.parametrize("provider", list(PROVIDERS))
async def test_a_whole_reply_holding_no_answer_is_an_error_not_an_empty_answer(provider, shape):
    body, named = NO_ANSWER[shape]
    model = PROVIDERS[provider][2]
    with pytest.raises(ProviderError, match=f"Model '{model}' call failed: .*{named.get(provider, EMPTY)}") as caught:
        await _invoker(provider, body).invoke(PROMPT)
    assert caught.value.attempts == 1


@pytest.mark.parametrize("provider", list(PROVIDERS))
async def test_an_empty_text_with_a_stop_reason_or_a_tool_call_is_an_answer(provider):
    said_nothing, called = ANSWERS[provider]

    assert await _invoker(provider, said_nothing).invoke(PROMPT) == ""

    output = await _invoker(provider, called).invoke(PROMPT)
    assert isinstance(output, LMOutput)
    assert (output.response, [(c.name, c.args) for c in output.tool_calls]) == ("", [("get_weather", {"city": "Oslo"})])


# A whole answer per provider that reads "pong", to send beside an empty error field.
PONG = {
    "anthropic": {"type": "message", "role": "assistant", "content": [{"type": "text", "text": "pong"}],
                  "stop_reason": "end_turn"},
    "openai": {"choices": [{"index": 0, "message": {"role": "assistant", "content": "pong"}, "finish_reason": "stop"}]},
}


@pytest.mark.parametrize("error", [None, "", " \n", {}, {"message": None}, {"message": " ", "type": ""}, [], False, 0],
                         ids=repr)
@pytest.mark.parametrize("provider", list(PONG))
async def test_an_empty_error_field_beside_an_answer_is_no_error(provider, error):
    assert await _invoker(provider, {**PONG[provider], "error": error}).invoke(PROMPT) == "pong"


@pytest.mark.parametrize("provider", list(PONG))
async def test_an_error_holding_a_code_alone_still_fails(provider):
    model = PROVIDERS[provider][2]
    with pytest.raises(ProviderError, match=f"Model '{model}' call failed: .*an error sent as a success: .*503"):
        await _invoker(provider, {"error": {"code": 503}}).invoke(PROMPT)


# A refusal whose message is blank, per provider, and what names it instead.
BLANK_MESSAGE_ERRORS = {
    "anthropic": ({"type": "error", "error": {"type": "overloaded_error", "message": " "}}, "overloaded_error"),
    "google": ({"error": {"code": 400, "message": " ", "status": "FAILED_PRECONDITION"}}, "FAILED_PRECONDITION"),
    "openai": ({"error": {"message": "  ", "type": "server_error", "code": None}}, "server_error"),
}


@pytest.mark.parametrize("provider", list(PROVIDERS))
async def test_a_refusal_with_a_blank_message_is_named_by_its_type(provider):
    body, named = BLANK_MESSAGE_ERRORS[provider]
    with pytest.raises(ProviderError) as caught:
        await _invoker(provider, body, status=400).invoke(PROMPT)
    assert str(caught.value) == f"Model '{PROVIDERS[provider][2]}' call failed: {named}"


def _openai_chunk(delta, finish_reason=None, **fields):
    return {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}], **fields}


def _streamed_openai(*chunks):
    body = "".join(f"data: {json.dumps(chunk)}\n\n" for chunk in chunks) + "data: [DONE]\n\n"

    def reply(request):
        return httpx2.Response(200, content=body.encode(), headers={"content-type": "text/event-stream"})

    invoker = OpenAILMInvoker(
        ModelId.from_string("openai/gpt-test"), credentials="test-key", retry_config={"max_retries": 0},
        http_client=httpx2.AsyncClient(transport=httpx2.MockTransport(reply)),
    )
    return invoker.invoke(PROMPT, event_emitter=EventEmitter(handlers=[StreamEventHandler(name="h")]))


@pytest.mark.parametrize(
    "error", [None, "", " ", {}, {"message": None}, {"message": None, "type": None}, {"message": "  "}, [], False, 0],
    ids=repr,
)
async def test_an_empty_error_field_in_a_streamed_answer_is_no_error_as_in_a_whole_one(error):
    """The rule of the whole reply above, on each chunk of a stream."""
    output = await _streamed_openai(
        _openai_chunk({"role": "assistant", "content": "po"}, error=error), _openai_chunk({"content": "ng"}, "stop", error=error)
    )
    assert output == "pong"


@pytest.mark.parametrize(
    ("error", "named"),
    [
        ({"message": "Overloaded now", "type": "server_error"}, "Overloaded now"),
        ({"code": 503}, "503"),
        ("busy", "busy"),
        # A blank message: the reason is what else the field holds, never a blank.
        ({"message": " ", "type": "server_error"}, "server_error$"),
        ({"message": " ", "code": 503}, "{'code': 503}$"),
    ],
)
async def test_an_error_holding_something_in_a_stream_still_fails_naming_it(error, named):
    with pytest.raises(ProviderError, match=f"Model 'openai/gpt-test' call failed: .*{named}"):
        await _streamed_openai(_openai_chunk({"content": "half"}), {"error": error})
