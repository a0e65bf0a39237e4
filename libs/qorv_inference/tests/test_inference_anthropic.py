"""Anthropic messages through the SDK's own HTTP seam (a mock transport of its HTTP client)."""

import json
import traceback

import httpx2
import pytest
from langchain_core.tools import tool

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.exceptions import ProviderError
from qorv_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker, to_anthropic_messages
from qorv_inference.schema import ModelId, ModelProvider, PromptRole, ToolCall, ToolResult

PROMPT = [(PromptRole.SYSTEM, ["Be brief."]), (PromptRole.USER, ["Weather in Oslo?"])]


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


def _message(content, input_tokens=12, output_tokens=4, stop_reason="end_turn"):
    return {
        "id": "msg_1", "type": "message", "role": "assistant", "model": "claude-test",
        "content": content, "stop_reason": stop_reason, "stop_sequence": None,
        "usage": {"input_tokens": input_tokens, "output_tokens": output_tokens},
    }


def _sse(events):
    return "".join(f"event: {e['type']}\ndata: {json.dumps(e)}\n\n" for e in events).encode()


class Recorder:
    def __init__(self, *responses):
        self.responses = list(responses)
        self.requests = []

    def __call__(self, request: httpx2.Request) -> httpx2.Response:
        self.requests.append(request)
        status, body = self.responses.pop(0)
        if isinstance(body, bytes):
            return httpx2.Response(status, content=body, headers={"content-type": "text/event-stream"})
        return httpx2.Response(status, json=body)


def _invoker(recorder, **options):
    client = httpx2.AsyncClient(transport=httpx2.MockTransport(recorder))
    return AnthropicLMInvoker(
        ModelId.from_string("anthropic/claude-test"), credentials="sk-ant", http_client=client,
        **{"output_analytics": True, **options},
    )


async def test_answer_with_usage_and_system_prompt():
    recorder = Recorder((200, _message([{"type": "text", "text": "Sunny."}])))

    output = await _invoker(recorder, default_hyperparameters={"temperature": 0.1}).invoke(prompt=PROMPT)

    assert output.response == "Sunny." and output.tool_calls == []
    assert (output.token_usage.input_tokens, output.token_usage.output_tokens) == (12, 4)
    [request] = recorder.requests
    body = json.loads(request.content)
    assert body["system"] == "Be brief." and body["temperature"] == 0.1 and body["max_tokens"] == 4096
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "Weather in Oslo?"}]}]
    assert request.headers["authorization"] == "Bearer sk-ant"


async def test_tool_call_keeps_the_provider_id():
    recorder = Recorder((200, _message(
        [{"type": "text", "text": "Checking."},
         {"type": "tool_use", "id": "toolu_01", "name": "get_weather", "input": {"city": "Oslo"}}],
        stop_reason="tool_use",
    )))

    output = await _invoker(recorder, tools=[get_weather]).invoke(prompt=PROMPT)

    assert output.tool_calls == [ToolCall(id="toolu_01", name="get_weather", args={"city": "Oslo"})]
    [offered] = json.loads(recorder.requests[0].content)["tools"]
    assert offered["name"] == "get_weather" and offered["input_schema"]["required"] == ["city"]


async def test_streamed_answer_emits_each_text_delta():
    events = [
        {"type": "message_start", "message": _message([], input_tokens=9, output_tokens=1)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Clear "}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "skies."}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None}, "usage": {"output_tokens": 3}},
        {"type": "message_stop"},
    ]
    recorder = Recorder((200, _sse(events)))
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])

    output = await _invoker(recorder).invoke(prompt=PROMPT, event_emitter=emitter)
    await emitter.close()

    assert [json.loads(i)["value"] async for i in handler.stream()] == ["Clear ", "skies."]
    assert output.response == "Clear skies."
    assert (output.token_usage.input_tokens, output.token_usage.output_tokens) == (9, 3)


async def test_streamed_tool_calls_are_assembled_from_their_argument_pieces():
    events = [
        {"type": "message_start", "message": _message([], input_tokens=9, output_tokens=1, stop_reason=None)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Checking."}},
        {"type": "content_block_stop", "index": 0},
        *[event for index, city in ((1, "Oslo"), (2, "Bergen")) for event in (
            {"type": "content_block_start", "index": index,
             "content_block": {"type": "tool_use", "id": f"toolu_{index}", "name": "get_weather", "input": {}}},
            {"type": "content_block_delta", "index": index,
             "delta": {"type": "input_json_delta", "partial_json": '{"ci'}},
            {"type": "content_block_delta", "index": index,
             "delta": {"type": "input_json_delta", "partial_json": f'ty": "{city}"}}'}},
            {"type": "content_block_stop", "index": index},
        )],
        {"type": "message_delta", "delta": {"stop_reason": "tool_use", "stop_sequence": None},
         "usage": {"output_tokens": 30, "cache_read_input_tokens": 100}},
        {"type": "message_stop"},
    ]
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    model = _invoker(Recorder((200, _sse(events))), tools=[get_weather])
    output = await model.invoke(prompt=PROMPT, event_emitter=emitter)

    assert output.response == "Checking." and output.finish_reason == "tool_use"
    assert output.tool_calls == [ToolCall(id="toolu_1", name="get_weather", args={"city": "Oslo"}),
                                 ToolCall(id="toolu_2", name="get_weather", args={"city": "Bergen"})]
    # Counts given at the end replace the start's; the cached prompt counts in its size.
    assert (output.token_usage.input_tokens, output.token_usage.output_tokens) == (109, 30)


async def test_stream_dropped_mid_answer_is_an_error_not_an_answer():
    events = [
        {"type": "message_start", "message": _message([], stop_reason=None)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Clear "}},
    ]
    recorder = Recorder((200, _sse(events)), (200, _sse(events)))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    with pytest.raises(ProviderError, match="stream ended before the model finished"):
        await _invoker(recorder, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT, event_emitter=emitter)
    assert len(recorder.requests) == 1  # "Clear " already went out, so no retry repeats it


async def test_tool_call_cut_off_by_the_output_limit_is_an_error_not_a_call():
    events = [
        {"type": "message_start", "message": _message([], stop_reason=None)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "tool_use", "id": "t1", "name": "get_weather", "input": {}}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "input_json_delta", "partial_json": '{"city": "Os'}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": "max_tokens", "stop_sequence": None}, "usage": {"output_tokens": 3}},
        {"type": "message_stop"},
    ]
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    with pytest.raises(ProviderError, match=r"stopped \(max_tokens\) before finishing its tool calls: get_weather"):
        await _invoker(Recorder((200, _sse(events))), tools=[get_weather]).invoke(prompt=PROMPT, event_emitter=emitter)


def _sunny_stream(stop_reason, *, end):
    """A streamed "Sunny.": its stop reason as given, ended with the end event when `end`."""
    events = [
        {"type": "message_start", "message": _message([], stop_reason=None)},
        {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
        {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Sunny."}},
        {"type": "content_block_stop", "index": 0},
        {"type": "message_delta", "delta": {"stop_reason": stop_reason, "stop_sequence": None}, "usage": {"output_tokens": 3}},
    ]
    return events + [{"type": "message_stop"}] * end


@pytest.mark.parametrize(
    ("events", "expected"),
    [
        # a host that names no stop reason: its end event says the answer is whole, as the unstreamed one is
        (_sunny_stream(None, end=True), "Sunny."),
        (_sunny_stream("end_turn", end=False), "Sunny."),
        (_sunny_stream(None, end=False), "stream ended before the model finished"),
        ([{"type": "message_stop"}], "'anthropic/claude-test' call failed: Model response holds no answer"),
        ([], "stream ended before the model finished"),
    ],
    ids=["end event, no stop reason", "stop reason, no end event", "neither", "end event only", "nothing"],
)
async def test_a_stream_is_whole_when_it_ends_with_its_end_event_or_a_stop_reason(events, expected):
    recorder = Recorder(*[(200, _sse(events))] * 2)
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])
    model = _invoker(recorder, output_analytics=False, retry_config={"max_retries": 0, "timeout": 5.0})
    if expected == "Sunny.":
        assert await model.invoke(prompt=PROMPT, event_emitter=emitter) == expected
    else:
        with pytest.raises(ProviderError, match=expected):
            await model.invoke(prompt=PROMPT, event_emitter=emitter)


@pytest.mark.parametrize(
    ("stop_reason", "expected"), [("max_tokens", "max_tokens"), ("refusal", "Sunny."), ("end_turn", "Sunny."), (None, "Sunny.")]
)
async def test_cut_off_answer_keeps_its_stop_reason(stop_reason, expected):
    # A refusal is the model's answer; only a cut-off one comes back with its reason.
    recorder = Recorder((200, _message([{"type": "text", "text": "Sunny."}], stop_reason=stop_reason)))

    output = await _invoker(recorder, output_analytics=False).invoke(prompt=PROMPT)

    assert (output.finish_reason if stop_reason == "max_tokens" else output) == expected


async def test_refusal_carries_the_provider_message():
    recorder = Recorder((400, {"type": "error", "error": {"type": "invalid_request_error", "message": "max_tokens too large"}}))
    with pytest.raises(ProviderError, match="max_tokens too large"):
        await _invoker(recorder).invoke(prompt=PROMPT)


def test_tool_results_of_one_turn_share_one_user_message():
    system, messages = to_anthropic_messages([
        (PromptRole.SYSTEM, ["Be brief."]),
        (PromptRole.USER, ["Weather?"]),
        (PromptRole.ASSISTANT, [ToolCall(id="t1", name="a", args={}), ToolCall(id="t2", name="b", args={"x": 1})]),
        (PromptRole.USER, [ToolResult(id="t1", output="one")]),
        (PromptRole.USER, [ToolResult(id="t2", output=2)]),
    ])
    assert system == "Be brief."
    assert [m["role"] for m in messages] == ["user", "assistant", "user"]
    assert messages[2]["content"] == [
        {"type": "tool_result", "tool_use_id": "t1", "content": "one"},
        {"type": "tool_result", "tool_use_id": "t2", "content": "2"},
    ]


URL_KEY = "gw7Q2xLpRkT9vNc4"


@pytest.mark.parametrize(("base_url", "hyperparameters"), [
    (f"https://gw.test/v1?api-key={URL_KEY}", None),
    (f"https://bob:{URL_KEY}@gw.test/v1", None),
    ("https://gw.test/v1", {"extra_headers": {"X-Gateway-Key": URL_KEY}}),
], ids=["query", "password", "request field"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_a_key_in_the_base_url_or_a_request_field_echoed_by_the_provider_is_masked(base_url, hyperparameters, streamed):
    error = {"type": "error", "error": {"type": "authentication_error", "message": f"Invalid key: {URL_KEY}"}}
    recorder = Recorder((200, _sse([error])) if streamed else (401, error))
    client = httpx2.AsyncClient(transport=httpx2.MockTransport(recorder))
    invoker = AnthropicLMInvoker(ModelId(provider=ModelProvider.ANTHROPIC, name="claude-test", path=base_url), credentials="sk-ant",
                                 http_client=client, retry_config={"max_retries": 0, "timeout": 5.0},
                                 default_hyperparameters=hyperparameters)
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
    with pytest.raises(ProviderError) as info:
        await invoker.invoke(prompt=PROMPT, event_emitter=emitter)
    assert "Invalid key: ***" in str(info.value)
    assert URL_KEY not in "".join(traceback.format_exception(info.value))  # the chain included
