"""Gemini through the SDK's own HTTP seam (a mock transport on its httpx client)."""

import base64
import datetime
import json
from types import MappingProxyType

import httpx
import pytest
from langchain_core.tools import tool

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.exceptions import MissingCredentialError, ProviderError
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker, to_gemini_contents
from qorv_inference.schema import ModelId, PromptRole, ToolCall, ToolResult

PROMPT = [(PromptRole.SYSTEM, ["Be brief."]), (PromptRole.USER, ["Weather in Oslo?"])]


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


def _response(parts, prompt_tokens=8, candidate_tokens=3, finish_reason="STOP"):
    return {
        "candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": finish_reason, "index": 0}],
        "usageMetadata": {"promptTokenCount": prompt_tokens, "candidatesTokenCount": candidate_tokens},
    }


class Recorder:
    def __init__(self, *responses):
        self.responses = list(responses)
        self.requests = []

    def __call__(self, request: httpx.Request) -> httpx.Response:
        self.requests.append(request)
        status, body = self.responses.pop(0)
        if isinstance(body, list):  # streamed chunks
            sse = "".join(f"data: {json.dumps(chunk)}\r\n\r\n" for chunk in body).encode()
            return httpx.Response(status, content=sse, headers={"content-type": "text/event-stream"})
        return httpx.Response(status, json=body)


def _invoker(recorder, credentials="g-key", **options):
    client = httpx.AsyncClient(transport=httpx.MockTransport(recorder))
    return GoogleLMInvoker(
        ModelId.from_string("google/gemini-test"), credentials=credentials, http_client=client,
        **{"output_analytics": True, **options},
    )


async def test_answer_with_usage_system_instruction_and_settings():
    recorder = Recorder((200, _response([{"text": "Sunny."}])))

    output = await _invoker(recorder, default_hyperparameters={"temperature": 0.3, "max_tokens": 50}).invoke(prompt=PROMPT)

    assert output.response == "Sunny."
    assert (output.token_usage.input_tokens, output.token_usage.output_tokens) == (8, 3)
    [request] = recorder.requests
    assert request.url.path.endswith("/models/gemini-test:generateContent")
    assert request.headers["x-goog-api-key"] == "g-key"
    body = json.loads(request.content)
    assert body["systemInstruction"]["parts"] == [{"text": "Be brief."}]
    assert body["contents"] == [{"role": "user", "parts": [{"text": "Weather in Oslo?"}]}]
    assert body["generationConfig"] == {"temperature": 0.3, "maxOutputTokens": 50}


async def test_tool_call_round_trip_keeps_id_and_signature():
    signature = base64.b64encode(b"sig").decode()
    recorder = Recorder(
        (200, _response([{"functionCall": {"id": "fc_1", "name": "get_weather", "args": {"city": "Oslo"}},
                          "thoughtSignature": signature}])),
        (200, _response([{"text": "It is sunny."}])),
    )
    invoker = _invoker(recorder, tools=[get_weather])

    first = await invoker.invoke(prompt=PROMPT)
    [call] = first.tool_calls
    assert (call.id, call.name, call.args) == ("fc_1", "get_weather", {"city": "Oslo"})
    [declaration] = json.loads(recorder.requests[0].content)["tools"][0]["functionDeclarations"]
    assert declaration["name"] == "get_weather"

    # The follow-up turn sends the call back with its signature, and the result under the tool's name.
    await invoker.invoke(prompt=[*PROMPT, (PromptRole.ASSISTANT, [call]), (PromptRole.USER, [ToolResult(id="fc_1", output="sunny")])])
    contents = json.loads(recorder.requests[1].content)["contents"]
    assert contents[1] == {"role": "model", "parts": [
        {"functionCall": {"id": "fc_1", "name": "get_weather", "args": {"city": "Oslo"}}, "thoughtSignature": signature}
    ]}
    assert contents[2] == {"role": "user", "parts": [
        {"functionResponse": {"id": "fc_1", "name": "get_weather", "response": {"output": "sunny"}}}
    ]}


async def test_call_without_provider_id_gets_one():
    recorder = Recorder((200, _response([{"functionCall": {"name": "get_weather", "args": {"city": "Rome"}}}])))
    [call] = (await _invoker(recorder, tools=[get_weather]).invoke(prompt=PROMPT)).tool_calls
    assert call.id and call.name == "get_weather"


@pytest.mark.parametrize(
    ("part", "sent_back"),
    [
        ({"functionCall": {"id": "fc_1", "name": "get_weather", "args": {}}, "thoughtSignature": "U0lH"},
         {"functionCall": {"id": "fc_1", "name": "get_weather", "args": {}}, "thoughtSignature": "U0lH"}),
        # Without Gemini's own id, the call and its answer go back without one, as Gemini sent them.
        ({"functionCall": {"name": "get_weather", "args": {}}, "thoughtSignature": "U0lH"},
         {"functionCall": {"name": "get_weather", "args": {}}, "thoughtSignature": "U0lH"}),
        ({"functionCall": {"id": "fc_1", "name": "get_weather", "args": {}}},
         {"functionCall": {"id": "fc_1", "name": "get_weather", "args": {}}}),
    ],
    ids=["signed", "signed without id", "unsigned"],
)
async def test_a_call_carries_what_gemini_needs_back_to_any_invoker(part, sent_back):
    """The signature travels with the call's own record (stored as JSON here), not in the invoker that read it:
    another invoker, or the same one after any number of other conversations, sends it back."""
    first = await _invoker(Recorder((200, _response([part]))), tools=[get_weather]).invoke(prompt=PROMPT)
    [call] = [ToolCall.model_validate_json(call.model_dump_json()) for call in first.tool_calls]

    recorder = Recorder((200, _response([{"text": "It is sunny."}])))
    await _invoker(recorder, tools=[get_weather]).invoke(
        prompt=[*PROMPT, (PromptRole.ASSISTANT, [call]), (PromptRole.USER, [ToolResult(id=call.id, output="sunny")])]
    )

    contents = json.loads(recorder.requests[0].content)["contents"]
    assert contents[1] == {"role": "model", "parts": [sent_back]}
    response = {"name": "get_weather", "response": {"output": "sunny"}}
    if "id" in sent_back["functionCall"]:
        response = {"id": "fc_1", **response}
    assert contents[2] == {"role": "user", "parts": [{"functionResponse": response}]}


async def test_a_signature_that_is_not_base64_is_refused_naming_the_call():
    call = ToolCall(id="fc_1", name="get_weather", provider_data={"thought_signature": "not base64!"})
    with pytest.raises(ProviderError, match="'fc_1'.*not base64"):
        await _invoker(Recorder(), tools=[get_weather]).invoke(prompt=[*PROMPT, (PromptRole.ASSISTANT, [call])])


async def test_streamed_answer_emits_each_piece():
    recorder = Recorder((200, [
        _response([{"text": "Clear "}], candidate_tokens=1),
        _response([{"text": "skies."}], candidate_tokens=2),
    ]))
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])

    output = await _invoker(recorder).invoke(prompt=PROMPT, event_emitter=emitter)
    await emitter.close()

    assert [json.loads(i)["value"] async for i in handler.stream()] == ["Clear ", "skies."]
    assert output.response == "Clear skies." and output.token_usage.output_tokens == 2
    assert "streamGenerateContent" in recorder.requests[0].url.path


async def test_stream_dropped_mid_answer_is_an_error_not_an_answer():
    chunk = _response([{"text": "Clear "}])
    del chunk["candidates"][0]["finishReason"]
    recorder = Recorder((200, [chunk]))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    with pytest.raises(ProviderError, match="stream ended before the model finished"):
        await _invoker(recorder, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT, event_emitter=emitter)
    assert len(recorder.requests) == 1


async def test_blocked_prompt_is_an_error_not_an_empty_answer():
    recorder = Recorder((200, {"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}, "usageMetadata": {"promptTokenCount": 3}}))
    with pytest.raises(ProviderError, match=r"refused the prompt \(PROHIBITED_CONTENT\)"):
        await _invoker(recorder).invoke(prompt=PROMPT)


@pytest.mark.parametrize(("finish_reason", "expected"), [("MAX_TOKENS", "MAX_TOKENS"), ("SAFETY", "SAFETY"), ("STOP", "Sunny.")])
async def test_cut_off_answer_keeps_its_finish_reason(finish_reason, expected):
    recorder = Recorder((200, _response([{"text": "Sunny."}], finish_reason=finish_reason)))

    output = await _invoker(recorder, output_analytics=False).invoke(prompt=PROMPT)

    assert (output.finish_reason if finish_reason != "STOP" else output) == expected


async def test_bad_request_carries_the_provider_message():
    recorder = Recorder((400, {"error": {"code": 400, "message": "API key not valid.", "status": "INVALID_ARGUMENT"}}))
    with pytest.raises(ProviderError, match="API key not valid."):
        await _invoker(recorder).invoke(prompt=PROMPT)
    assert len(recorder.requests) == 1


async def test_missing_key_names_both_variables(monkeypatch):
    monkeypatch.delenv("GOOGLE_API_KEY", raising=False)
    monkeypatch.delenv("GEMINI_API_KEY", raising=False)
    with pytest.raises(MissingCredentialError, match="GOOGLE_API_KEY or GEMINI_API_KEY"):
        await _invoker(Recorder(), credentials=None).invoke(prompt=PROMPT)


def test_unknown_hyperparameter_fails_at_construction():
    with pytest.raises(ValueError, match="temprature"):
        GoogleLMInvoker(ModelId.from_string("google/gemini-test"), default_hyperparameters={"temprature": 1})


class _Holding(dict):
    """A map holding itself."""


_HOLDING = _Holding()
_HOLDING["self"] = _HOLDING
_DEEP: list = []
_inner = _DEEP
for _ in range(4999):  # 5000 lists deep, past what JSON's reader takes back under the default recursion limit
    _inner.append([])
    _inner = _inner[0]


def _lists(levels: int) -> list:
    value: list = []
    for _ in range(levels - 1):
        value = [value]
    return value


# A tool's result JSON cannot write as it is goes to Gemini by the rule the other invokers write it by, where
# JSON's own writer ended the run ("keys must be str", "Circular reference detected", an int past 4300 digits).
GEMINI_RESPONSES = {
    "a date as a key": ({datetime.date(2026, 1, 1): 1}, {"2026-01-01": 1}),
    "a read-only map": (MappingProxyType({"sky": "clear"}), {"sky": "clear"}),
    "a huge int": ({"id": "A-17", "n": 10**5000}, {"id": "A-17", "n": "<an int that cannot be shown>"}),
    "a map holding itself": (_HOLDING, {"output": "{'self': {...}}"}),
    "a text": ("sunny", {"output": "sunny"}),
    # The request's body is strict JSON, which has no word for these: each goes as its text.
    "NaN and infinities": ({"v": float("nan"), "w": [float("inf"), -float("inf")]},
                           {"v": "NaN", "w": ["Infinity", "-Infinity"]}),
    "nested past the recursion limit": ({"result": _DEEP}, {"output": '{"result": ' + "[" * 5000 + "]" * 5000 + "}"}),
    # The SDK converts the request by recursion: past 200 levels the result goes as its JSON text.
    "200 levels deep": ({"result": _lists(199)}, {"result": _lists(199)}),
    "1200 levels deep": ({"result": _lists(1199)}, {"output": '{"result": ' + "[" * 1199 + "]" * 1199 + "}"}),
}


@pytest.mark.parametrize(("output", "response"), GEMINI_RESPONSES.values(), ids=GEMINI_RESPONSES)
def test_a_tool_result_json_cannot_write_goes_to_gemini_as_to_the_other_models(output, response):
    _, contents = to_gemini_contents([(PromptRole.USER, [ToolResult(id="c1", output=output)])])
    [part] = contents[0].parts
    assert part.function_response.response == response


@pytest.mark.parametrize("levels", [1000, 1200, 1490])
async def test_a_deep_tool_result_reaches_gemini_through_its_sdk(levels):
    """Through the SDK's own request building (which recurses), beside a caller's own frames."""
    recorder = Recorder((200, _response([{"text": "Noted."}])))
    call = ToolCall(id="fc_1", name="get_weather", args={"city": "Oslo"})
    result = ToolResult(id="fc_1", output={"result": _lists(levels - 1)})

    output = await _invoker(recorder).invoke(prompt=[*PROMPT, (PromptRole.ASSISTANT, [call]), (PromptRole.USER, [result])])

    assert output.response == "Noted."
    [part] = json.loads(recorder.requests[0].content)["contents"][2]["parts"]
    assert part["functionResponse"]["response"] == {"output": '{"result": ' + "[" * (levels - 1) + "]" * (levels - 1) + "}"}
