"""The OpenAI-style path over real HTTP: the `openai` SDK against a local fake chat-completions server."""

import asyncio
import base64
import dataclasses
import datetime
import enum
import inspect
import json
import sys
import time
import traceback
from collections import ChainMap, deque
from collections.abc import Iterator, Mapping
from types import MappingProxyType
from typing import Any, NoReturn, cast

import httpx2
import openai
import pydantic
import pytest
from langchain_core.tools import tool
from openai.types.chat import ChatCompletionChunk
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.builder import build_lm_invoker
from qorv_inference.exceptions import MissingCredentialError, ProviderError
from qorv_inference.lm_invoker.anthropic_lm_invoker import to_anthropic_messages
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker, named_credentials, retry_after_seconds
from qorv_inference.lm_invoker.openai_lm_invoker import OpenAIStreamAccumulator, to_openai_messages
from qorv_inference.schema import LMOutput, PromptRole, ToolCall, ToolResult


# The last item of a streamed reply whose body stops without the end event, as a dropped stream does.
DROPPED = object()


class FakeChatServer:
    """Answers each POST /v1/chat/completions with the next queued reply and records the request."""

    def __init__(self) -> None:
        self.replies: list[tuple[int, object]] = []
        self.requests: list[dict] = []
        self.auth_headers: list[str | None] = []
        self.queries: list[dict[str, str]] = []

    async def completions(self, request: Request) -> Response:
        self.requests.append(await request.json())
        self.queries.append(dict(request.query_params))
        self.auth_headers.append(request.headers.get("authorization"))
        status, body, *delay = self.replies.pop(0)
        if delay:
            await asyncio.sleep(delay[0])
        if isinstance(body, list):  # streamed chunks, ended with the end event unless the last is DROPPED
            async def events():
                for chunk in body:
                    if chunk is DROPPED:
                        return
                    yield f"data: {json.dumps(chunk)}\n\n"
                yield "data: [DONE]\n\n"

            return StreamingResponse(events(), media_type="text/event-stream")
        if isinstance(body, str):  # a page that is not JSON at all
            return Response(body, status_code=status, media_type="text/html")
        return JSONResponse(body, status_code=status, headers=delay[1] if len(delay) > 1 else None)


@pytest.fixture(scope="module")
def server(serve_chat_completions):
    fake = FakeChatServer()
    with serve_chat_completions(fake.completions) as root_url:
        fake.base_url = f"{root_url}/v1"
        fake.address = httpx2.URL(root_url)
        yield fake


@pytest.fixture
def fake(server, monkeypatch):
    server.replies.clear()
    server.requests.clear()
    server.auth_headers.clear()
    server.queries.clear()
    monkeypatch.setattr(BaseLMInvoker, "retry_backoff_base", 0.001)
    return server


def _model(fake, **config):
    config.setdefault("output_analytics", True)
    return build_lm_invoker(
        model_id=f"openai-compatible/{fake.base_url}:test-model", credentials="sk-test", config=config
    )


def _completion(content=None, tool_calls=None, prompt_tokens=11, completion_tokens=7, finish_reason=None):
    message = {"role": "assistant", "content": content}
    if tool_calls:
        message["tool_calls"] = tool_calls
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion",
        "created": 0,
        "model": "test-model",
        "choices": [{"index": 0, "message": message, "finish_reason": finish_reason or ("tool_calls" if tool_calls else "stop")}],
        "usage": {"prompt_tokens": prompt_tokens, "completion_tokens": completion_tokens, "total_tokens": 0},
    }


def _chunk(delta=None, usage=None, finish_reason=None):
    return {
        "id": "chatcmpl-1",
        "object": "chat.completion.chunk",
        "created": 0,
        "model": "test-model",
        "choices": [] if delta is None else [{"index": 0, "delta": delta, "finish_reason": finish_reason}],
        "usage": usage,
    }


PROMPT = [(PromptRole.SYSTEM, ["Be brief."]), (PromptRole.USER, ["Hello?"])]


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


async def test_plain_answer_with_token_usage(fake):
    fake.replies.append((200, _completion("Hi there.")))

    output = await _model(fake, default_hyperparameters={"temperature": 0.2}).invoke(prompt=PROMPT)

    assert output == LMOutput(response="Hi there.", token_usage={"input_tokens": 11, "output_tokens": 7}, duration=output.duration, finish_reason="stop")
    [request] = fake.requests
    assert request["model"] == "test-model" and request["temperature"] == 0.2
    assert request["messages"] == [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hello?"}]
    assert fake.auth_headers == ["Bearer sk-test"]


async def test_without_analytics_a_plain_answer_is_its_text(fake):
    fake.replies.append((200, _completion("Just text.")))
    assert await _model(fake, output_analytics=False).invoke(prompt=PROMPT) == "Just text."


async def test_streamed_answer_emits_each_piece_as_it_arrives(fake):
    fake.replies.append(
        (200, [_chunk({"role": "assistant", "content": ""}), _chunk({"content": "Hel"}), _chunk({"content": "lo!"}), _chunk({}, finish_reason="stop"),
               _chunk(usage={"prompt_tokens": 5, "completion_tokens": 2, "total_tokens": 7})])
    )
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])

    output = await _model(fake).invoke(prompt=PROMPT, event_emitter=emitter)
    await emitter.close()

    assert [json.loads(item)["value"] async for item in handler.stream()] == ["Hel", "lo!"]
    assert output.response == "Hello!"
    assert (output.token_usage.input_tokens, output.token_usage.output_tokens) == (5, 2)
    assert fake.requests[0]["stream"] is True


async def test_tool_call_with_arguments_keeps_the_provider_call_id(fake):
    fake.replies.append((200, _completion(tool_calls=[
        {"id": "call_abc", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Oslo"}'}}
    ])))

    output = await _model(fake, tools=[get_weather]).invoke(prompt=PROMPT)

    assert output.tool_calls == [ToolCall(id="call_abc", name="get_weather", args={"city": "Oslo"})]
    [offered] = fake.requests[0]["tools"]
    assert offered["function"]["name"] == "get_weather"
    assert offered["function"]["parameters"]["properties"] == {"city": {"type": "string"}}


async def test_streamed_tool_call_is_assembled_from_its_pieces(fake):
    fake.replies.append((200, [
        _chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ""}}]}),
        _chunk({"tool_calls": [{"index": 0, "function": {"arguments": '{"city": '}}]}),
        _chunk({"tool_calls": [{"index": 0, "function": {"arguments": '"Rome"}'}}]}),
        _chunk({}, finish_reason="tool_calls"),
    ]))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    output = await _model(fake, tools=[get_weather]).invoke(prompt=PROMPT, event_emitter=emitter)

    assert output.tool_calls == [ToolCall(id="call_1", name="get_weather", args={"city": "Rome"})]


@pytest.mark.parametrize("reason", ["length", "content_filter"])
async def test_cut_off_answer_is_not_passed_off_as_finished(fake, reason):
    fake.replies.append((200, _completion("The answer is", finish_reason=reason)))

    output = await _model(fake, output_analytics=False).invoke(prompt=PROMPT)

    assert isinstance(output, LMOutput)
    assert (output.response, output.finish_reason, output.is_cut_off) == ("The answer is", reason, True)


async def test_streamed_finish_reason_is_kept(fake):
    fake.replies.append((200, [_chunk({"content": "The answer"}), _chunk({}, finish_reason="length")]))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    output = await _model(fake, output_analytics=False).invoke(prompt=PROMPT, event_emitter=emitter)

    assert (output.response, output.finish_reason) == ("The answer", "length")


async def test_stream_dropped_before_any_piece_is_retried(fake):
    fake.replies += [(200, [_chunk({"role": "assistant", "content": ""}), DROPPED]),
                     (200, [_chunk({"content": "Whole."}), _chunk({}, finish_reason="stop")])]
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    output = await _model(fake, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT, event_emitter=emitter)

    assert output.response == "Whole." and len(fake.requests) == 2


async def test_stream_dropped_mid_answer_is_an_error_not_an_answer(fake):
    fake.replies += [(200, [_chunk({"content": "The answer is"}), DROPPED]), (200, _completion("never"))]
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])

    with pytest.raises(ProviderError, match="stream ended before the model finished"):
        await _model(fake, retry_config={"max_retries": 2, "timeout": 5.0}).invoke(prompt=PROMPT, event_emitter=emitter)
    assert len(fake.requests) == 1  # pieces already went out, so no retry repeats them


def test_the_sdk_still_has_the_private_calls_the_stream_reader_makes():
    """A streamed answer is read through two private calls of the SDK (`read_chunks` says why): an SDK that drops
    or reshapes them fails here, by name, rather than as every streamed call failing on an attribute."""
    iter_events = getattr(openai.AsyncStream, "_iter_events", None)
    assert inspect.isasyncgenfunction(iter_events) and list(inspect.signature(iter_events).parameters) == ["self"], (
        "the SDK no longer has AsyncStream._iter_events(self), the stream's events as they arrive"
    )
    process = getattr(openai.AsyncOpenAI, "_process_response_data", None)
    keywords = {name for name, parameter in inspect.signature(process).parameters.items()
                if parameter.kind is parameter.KEYWORD_ONLY} if callable(process) else set()
    assert {"data", "cast_to", "response"} <= keywords, (
        "the SDK no longer has AsyncOpenAI._process_response_data(*, data, cast_to, response), an event's chunk"
    )


@pytest.mark.parametrize("reader", ["invoker", "ChatOpenAI"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_an_answer_the_host_ends_without_a_finish_reason_reads_the_same_every_way(fake, reader, streamed):
    """Some hosts name no finish reason: a stream they end with its end event is their whole answer, as it is
    unstreamed, through our invoker as through LangChain's chat model."""
    if streamed:
        fake.replies.append((200, [_chunk({"role": "assistant", "content": "Sun"}), _chunk({"content": "ny."})]))
    else:
        whole = _completion("Sunny.")
        fake.replies.append((200, {**whole, "choices": [{**whole["choices"][0], "finish_reason": None}]}))

    if reader == "ChatOpenAI":
        chat_openai = pytest.importorskip("langchain_openai").ChatOpenAI
        async with httpx2.AsyncClient() as client:  # closed here: the model's own would be left to the collector
            model = chat_openai(model="m", base_url=fake.base_url, api_key="sk-test", streaming=streamed,
                                max_retries=0, http_async_client=client)
            message = await model.ainvoke("Weather?")
        answer, reason = message.content, message.response_metadata.get("finish_reason")
    else:
        emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
        output = await _model(fake, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(
            prompt=PROMPT, event_emitter=emitter
        )
        answer, reason = output.response, output.finish_reason

    assert (answer, reason, len(fake.requests)) == ("Sunny.", None, 1)


@pytest.mark.parametrize(
    ("body", "message"),
    [
        ({**_completion("x"), "choices": []}, "holds no answer"),
        ({"unexpected": "shape"}, "holds no answer"),
        ({**_completion("x"), "choices": [{"index": 0, "message": None, "finish_reason": "stop"}]}, "holds no answer"),
        ("<html>gateway page</html>", "not a chat completion: '<html>gateway page</html>'"),
        # streamed (a list of chunks, then the end event); the end event alone: below, beside LangChain's reading
        ([_chunk(usage={"prompt_tokens": 1, "completion_tokens": 0, "total_tokens": 1})],
         "'openai-compatible/.*' call failed: Model response holds no answer"),
    ],
    ids=["no-choices", "not-a-completion", "null-message", "html-page", "stream-usage-only"],
)
async def test_body_without_an_answer_is_an_error_not_an_empty_answer(fake, body, message):
    fake.replies.append((200, body))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if isinstance(body, list) else None
    with pytest.raises(ProviderError, match=message):
        await _model(fake, output_analytics=False).invoke(prompt=PROMPT, event_emitter=emitter)


@pytest.mark.parametrize(
    ("reader", "error", "message"),
    [
        ("invoker", ProviderError, "'openai-compatible/.*' call failed: Model response holds no answer"),
        ("ChatOpenAI", ValueError, "No generations found in stream"),
    ],
)
async def test_a_stream_of_the_end_event_alone_fails_every_way(fake, reader, error, message):
    fake.replies.append((200, []))
    with pytest.raises(error, match=message):
        if reader == "ChatOpenAI":
            chat_openai = pytest.importorskip("langchain_openai").ChatOpenAI
            async with httpx2.AsyncClient() as client:
                await chat_openai(model="m", base_url=fake.base_url, api_key="sk-test", streaming=True, max_retries=0,
                                  http_async_client=client).ainvoke("Weather?")
        else:
            await _model(fake).invoke(prompt=PROMPT, event_emitter=EventEmitter(handlers=[StreamEventHandler(name="h")]))


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_refusal_is_the_answer_not_an_empty_text(fake, streamed):
    if streamed:
        fake.replies.append((200, [_chunk({"refusal": "I can't "}), _chunk({"refusal": "help."}), _chunk({}, finish_reason="stop")]))
    else:
        body = _completion()
        body["choices"][0]["message"]["refusal"] = "I can't help."
        fake.replies.append((200, body))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None

    output = await _model(fake).invoke(prompt=PROMPT, event_emitter=emitter)

    assert output.response == "I can't help."


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_tool_calls_without_provider_ids_get_distinct_ids(fake, streamed):
    calls = [{"index": i, "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Oslo"}'}} for i in (0, 1)]
    if streamed:
        fake.replies.append((200, [_chunk({"tool_calls": calls}), _chunk({}, finish_reason="tool_calls")]))
    else:
        fake.replies.append((200, _completion(tool_calls=calls)))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None

    output = await _model(fake, tools=[get_weather]).invoke(prompt=PROMPT, event_emitter=emitter)

    ids = [call.id for call in output.tool_calls]
    assert len(ids) == 2 and all(ids) and ids[0] != ids[1]


def _piece(call_id=None, name=None, arguments=None, index=None):
    """One streamed tool-call piece, with only the fields given."""
    function = {key: value for key, value in [("name", name), ("arguments", arguments)] if value is not None}
    piece = {key: value for key, value in [("index", index), ("id", call_id)] if value is not None}
    return {**piece, **({"type": "function"} if call_id else {}), "function": function}


_WEATHER: tuple[str, str, dict] = ("c0", "get_weather", {"city": "Oslo"})
_TIME: tuple[str, str, dict] = ("c1", "get_time", {})


def _tool_call_stream(*chunks):
    return [_chunk({"role": "assistant", "tool_calls": pieces}) for pieces in chunks] + [
        _chunk({}, finish_reason="tool_calls")
    ]


# Two calls as hosts send them, each read as the same two calls. The last flag: whether LangChain's chat model
# reads the row so too (it takes each piece with no index for a call of its own).
TOOL_CALL_WIRES = {
    "each call whole in one piece, no index": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city": "Oslo"}')], [_piece("c1", "get_time", "{}")]),
        [_WEATHER, _TIME], True,
    ),
    "both calls in one chunk, no index": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city": "Oslo"}'), _piece("c1", "get_time", "{}")]),
        [_WEATHER, _TIME], True,
    ),
    "no index and no id": (
        _tool_call_stream([_piece(None, "get_weather", '{"city": "Oslo"}')], [_piece(None, "get_time", "{}")]),
        [(None, "get_weather", {"city": "Oslo"}), (None, "get_time", {})], True,
    ),
    "pieces by index": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city"', index=0)], [_piece(arguments=': "Oslo"}', index=0)],
                          [_piece("c1", "get_time", "{}", index=1)]),
        [_WEATHER, _TIME], True,
    ),
    "an index on the second call only": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city": "Oslo"}')], [_piece("c1", "get_time", "{}", index=1)]),
        [_WEATHER, _TIME], True,
    ),
    "an index on the first call only": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city": "Oslo"}', index=0)], [_piece("c1", "get_time", "{}")]),
        [_WEATHER, _TIME], True,
    ),
    "one index, two ids": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city": "Oslo"}', index=0)],
                          [_piece("c1", "get_time", "{}", index=0)]),
        [_WEATHER, _TIME], True,
    ),
    "no index, pieces after the first with the call's id or none": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city"')], [_piece("c0", arguments=': "Oslo"}')],
                          [_piece("c1", "get_time", "{")], [_piece(arguments="}")]),
        [_WEATHER, _TIME], False,
    ),
    "a new id on every piece at one index": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city"', index=0)], [_piece("c9", arguments=': "Oslo"}', index=0)],
                          [_piece("c1", "get_time", "{}", index=1)]),
        [_WEATHER, _TIME], False,
    ),
    "the name repeated on every piece": (
        _tool_call_stream([_piece("c0", "get_weather", '{"city"', index=0)],
                          [_piece("c0", "get_weather", ': "Oslo"}', index=0)], [_piece("c1", "get_time", "{}", index=1)]),
        [_WEATHER, _TIME], False,
    ),
    "a name in two like parts": (
        _tool_call_stream([_piece("c0", "echo_", "{", index=0)], [_piece(None, "echo_", "}", index=0)]),
        [("c0", "echo_echo_", {})], True,
    ),
    "a whole answer, no index": (
        _completion(tool_calls=[_piece("c0", "get_weather", '{"city": "Oslo"}'), _piece("c1", "get_time", "{}")]),
        [_WEATHER, _TIME], True,
    ),
}


@pytest.mark.parametrize(
    ("reader", "body", "expected"),
    [
        pytest.param(reader, body, expected, id=f"{reader}: {name}")
        for name, (body, expected, langchain_reads_it) in TOOL_CALL_WIRES.items()
        for reader in ["invoker", "ChatOpenAI"][: 1 + langchain_reads_it]
    ],
)
async def test_tool_calls_are_gathered_from_their_pieces_as_the_host_sends_them(fake, reader, body, expected):
    fake.replies.append((200, body))
    streamed = isinstance(body, list)
    if reader == "ChatOpenAI":
        chat_openai = pytest.importorskip("langchain_openai").ChatOpenAI
        async with httpx2.AsyncClient() as client:
            message = await chat_openai(model="m", base_url=fake.base_url, api_key="sk-test", streaming=streamed,
                                        max_retries=0, http_async_client=client).ainvoke("Weather?")
        read = [(call["id"], call["name"], call["args"]) for call in message.tool_calls + message.invalid_tool_calls]
    else:
        emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
        output = await _model(fake, tools=[get_weather]).invoke(prompt=PROMPT, event_emitter=emitter)
        given = {call_id for call_id, _, _ in expected}
        read = [  # an id the host gave, None for one made up; arguments that cannot be read as the host sent them
            (call.id if call.id in given else None, call.name, call.args if call.unreadable_args is None
             else call.unreadable_args)
            for call in output.tool_calls
        ]
        assert len({call.id for call in output.tool_calls}) == len(output.tool_calls)

    assert read == expected


async def test_server_error_is_retried_then_succeeds(fake):
    fake.replies += [(500, {"error": {"message": "upstream hiccup"}}), (200, _completion("Recovered."))]
    output = await _model(fake, retry_config={"max_retries": 2, "timeout": 5.0}).invoke(prompt=PROMPT)
    assert output.response == "Recovered."
    assert len(fake.requests) == 2


@pytest.mark.parametrize(
    ("status", "headers"),
    [(429, {"retry-after": "0.25"}), (429, {"retry-after-ms": "250"}), (503, {"retry-after": "0.25"})],
    ids=["seconds", "milliseconds", "unavailable"],
)
async def test_retry_waits_as_long_as_the_provider_asks(fake, caplog, status, headers):
    fake.replies += [(status, {"error": {"message": "slow down"}}, 0, headers), (200, _completion("Later."))]

    output = await _model(fake, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT)

    assert output.response == "Later."
    assert "retrying in 0.25s" in caplog.text


@pytest.mark.parametrize(
    ("headers", "seconds"),
    [
        ({"retry-after": "3"}, 3.0),
        ({"retry-after": " 0.25 "}, 0.25),
        ({"retry-after-ms": "250"}, 0.25),
        ({"retry-after": "Thu, 01 Jan 1970 00:00:00 GMT"}, 0.0),  # a date past: at once
        ({"retry-after": "\u00b2"}, None),  # superscript two
        ({"retry-after": "\u0663"}, None),  # Arabic-Indic three: not ASCII digits
        ({"retry-after-ms": "\u0663"}, None),
        ({"retry-after": "nan"}, None),
        ({"retry-after": "inf"}, None),
        ({"retry-after": "-5"}, None),
        ({"retry-after": "1e3"}, None),
        ({"retry-after": "soon"}, None),
        ({}, None),
    ],
)
def test_retry_after_is_read_strictly(headers, seconds):
    error = httpx2.HTTPStatusError(
        "busy", request=httpx2.Request("POST", "http://127.0.0.1/"), response=httpx2.Response(429, headers=[(k.encode(), v.encode()) for k, v in headers.items()])
    )

    assert retry_after_seconds(error) == seconds


@pytest.mark.parametrize(
    "userinfo", ["user:s3cret-pw", "s3cret-token", "user:pw@s3cret"], ids=["password", "lone-token", "password with @"]
)
async def test_secret_in_the_base_url_stays_out_of_errors_logs_and_repr(fake, caplog, userinfo):
    fake.replies += [(503, {"error": {"message": "busy"}}), (401, {"error": {"message": "denied"}})]
    base_url = fake.base_url.replace("http://", f"http://{userinfo}@")
    model = build_lm_invoker(model_id=f"openai-compatible/{base_url}:m", credentials="sk-test", config={"retry_config": {"max_retries": 1, "timeout": 5.0}})

    with pytest.raises(ProviderError) as info:
        await model.invoke(prompt=PROMPT)

    # Our own log lines; the HTTP client's request log is its own affair.
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("qorv_inference")]
    shown = [str(info.value), info.value.model, repr(model), *logged]
    assert any("retrying" in line for line in logged) and "***@127.0.0.1" in str(info.value)
    assert not [text for text in shown if "s3cret" in text]


async def test_a_base_url_query_stays_a_query(fake):
    fake.replies.append((200, _completion("Hi.")))
    model = build_lm_invoker(
        model_id=f"openai-compatible/{fake.base_url}?api-key=K1&region=eu:test-model",
        credentials="sk-test",
        config={"output_analytics": True},
    )
    assert (await model.invoke(prompt=PROMPT)).response == "Hi."
    assert fake.queries == [{"api-key": "K1", "region": "eu"}]
    assert "K1" not in repr(model)


async def test_unauthorised_is_not_retried_and_names_the_provider_message(fake):
    fake.replies += [(401, {"error": {"message": "Incorrect API key provided"}}), (200, _completion("never"))]
    with pytest.raises(ProviderError, match="Incorrect API key provided") as info:
        await _model(fake, retry_config={"max_retries": 3, "timeout": 5.0}).invoke(prompt=PROMPT)
    assert info.value.status_code == 401
    assert len(fake.requests) == 1


ECHOED_KEY = "sk-proj-ABCDEFGHIJKLMNOP1234567890abcd"


@pytest.mark.parametrize("status", [401, 503], ids=["refused", "retried then failed"])
async def test_a_key_the_provider_echoes_is_masked_in_the_error_its_cause_and_the_retry_lines(fake, caplog, status):
    body = {"error": {"message": f"Incorrect API key provided: {ECHOED_KEY}."}}
    fake.replies += [(status, body)] * 2
    with pytest.raises(ProviderError) as info:
        await _model(fake, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT)
    assert "Incorrect API key provided: sk-***" in str(info.value)
    # an uncaught error's report prints the chain: the provider's own error quoting the key is not chained
    assert info.value.__cause__ is None and info.value.__suppress_context__
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("qorv_inference")]
    assert not [line for line in [str(info.value), *logged] if ECHOED_KEY[8:] in line]


async def test_the_invokers_own_key_is_masked_whatever_its_form(fake, caplog):
    key = "gw_live_Zq81bLmN0pQrStUv"
    fake.replies += [(429, {"error": {"message": f"Rate limit reached for key {key}"}})] * 2
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}:m", credentials=key,
                             config={"retry_config": {"max_retries": 1, "timeout": 5.0}})
    with pytest.raises(ProviderError) as info:
        await model.invoke(prompt=PROMPT)
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("qorv_inference")]
    assert "Rate limit reached for key ***" in str(info.value) and logged
    assert info.value.__cause__ is None
    assert not [line for line in [str(info.value), *logged] if key in line]


async def test_a_provider_error_quoting_no_secret_stays_chained(fake):
    fake.replies.append((400, {"error": {"message": "bad request"}}))
    with pytest.raises(ProviderError) as info:
        await _model(fake).invoke(prompt=PROMPT)
    assert info.value.__cause__ is not None and "bad request" in str(info.value.__cause__)


async def test_retries_stop_after_max_retries(fake):
    fake.replies += [(503, {"error": {"message": "busy"}})] * 2
    with pytest.raises(ProviderError, match=r"after 2 attempts\): busy"):
        await _model(fake, retry_config={"max_retries": 1, "timeout": 5.0}).invoke(prompt=PROMPT)
    assert len(fake.requests) == 2


async def test_attempt_that_outlasts_the_timeout_is_retried(fake):
    fake.replies += [(200, _completion("too late"), 1.0), (200, _completion("in time"))]
    output = await _model(fake, retry_config={"max_retries": 1, "timeout": 0.3}).invoke(prompt=PROMPT)
    assert output.response == "in time"


async def test_timeout_on_the_last_attempt_is_reported(fake):
    fake.replies.append((200, _completion("too late"), 1.0))
    with pytest.raises(ProviderError, match="timed out|Request timed out"):
        await _model(fake, retry_config={"max_retries": 0, "timeout": 0.3}).invoke(prompt=PROMPT)


async def test_azure_deployment_is_addressed_by_endpoint_and_api_version(monkeypatch):
    monkeypatch.setenv("AZURE_OPENAI_API_KEY", "az-key")
    seen = []

    def answer(request):
        seen.append(request)
        return httpx2.Response(200, json=_completion("from azure"))

    invoker = build_lm_invoker(
        model_id="azure-openai/https://res.openai.azure.com:my-deployment", credentials=None, config={}
    )
    invoker._http_client = httpx2.AsyncClient(transport=httpx2.MockTransport(answer))
    assert await invoker.invoke(prompt=PROMPT) == "from azure"
    [request] = seen
    assert request.url.host == "res.openai.azure.com"
    assert request.url.path == "/openai/deployments/my-deployment/chat/completions"
    assert request.url.params["api-version"] and request.headers["api-key"] == "az-key"


async def test_without_a_key_the_host_is_called_without_one_and_a_key_set_later_is_used(fake, monkeypatch):
    # A self-hosted server may take no key; one that wants a key says so, and the error names the variable.
    monkeypatch.delenv("OPENAI_COMPATIBLE_API_KEY", raising=False)
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}:m", credentials=None, config={})
    fake.replies += [(200, _completion("no key needed")), (401, {"error": {"message": "Missing API key"}})]
    assert await model.invoke(prompt=PROMPT) == "no key needed"
    with pytest.raises(ProviderError, match="Missing API key \\(no API key was sent: set the environment variable "
                                            "OPENAI_COMPATIBLE_API_KEY, or pass credentials\\)"):
        await model.invoke(prompt=PROMPT)

    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-late")
    fake.replies.append((200, _completion("ok")))
    assert await model.invoke(prompt=PROMPT) == "ok"
    assert fake.auth_headers == [None, None, "Bearer sk-late"]


@pytest.mark.parametrize(
    ("base_url", "sent"),
    [
        ("http://api.deepseek.example/v1", "Bearer sk-deepseek"),
        ("http://gateway.example/deepseek/v1", "Bearer sk-deepseek"),  # a gateway routing the service
        ("http://gateway.example/v1?team=together", "Bearer sk-gateway"),
        ("http://gateway.example/v1#deepseek", "Bearer sk-gateway"),
        # the HTTP client sends a user part as the request's own credentials (user "together", no password)
        ("http://together@gateway.example/v1", "Basic dG9nZXRoZXI6"),
        ("http://gateway.example/v1", "Bearer sk-gateway"),
    ],
    ids=["host", "path", "query", "fragment", "user part", "none"],
)
async def test_a_hosts_key_goes_only_to_a_url_naming_it_in_its_host_or_path(fake, monkeypatch, base_url, sent):
    monkeypatch.setenv("DEEPSEEK_API_KEY", "sk-deepseek")
    monkeypatch.setenv("TOGETHER_API_KEY", "sk-together")
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-gateway")

    async def to_loopback(request):  # every host name reaches the local server, as it was addressed
        request.url = request.url.copy_with(host=fake.address.host, port=fake.address.port)

    model = build_lm_invoker(model_id=f"openai-compatible/{base_url}:m", credentials=None, config={})
    fake.replies.append((200, _completion("ok")))
    async with httpx2.AsyncClient(event_hooks={"request": [to_loopback]}) as client:
        model._http_client = client
        assert await model.invoke(prompt=PROMPT) == "ok"
    assert fake.auth_headers == [sent]


def test_tool_calls_and_results_become_assistant_and_tool_messages():
    prompt = [
        (PromptRole.USER, ["Weather?"]),
        (PromptRole.ASSISTANT, [ToolCall(id="c1", name="get_weather", args={"city": "Oslo"})]),
        (PromptRole.USER, [ToolResult(id="c1", output={"sky": "clear"})]),
        (PromptRole.ASSISTANT, [""]),
    ]
    assert to_openai_messages(prompt) == [
        {"role": "user", "content": "Weather?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Oslo"}'}}
        ]},
        {"role": "tool", "tool_call_id": "c1", "content": '{"sky": "clear"}'},
        {"role": "assistant", "content": ""},
    ]



def _holding_itself() -> dict[str, object]:
    record: dict[str, object] = {"sky": "clear"}
    record["self"] = record
    return record


def _deep_holding_itself() -> list[object]:
    cycle: list[object] = []
    cycle.append(cycle)
    value = cycle
    for _ in range(10 * sys.getrecursionlimit()):
        value = [value]
    return value


class _Huge(enum.IntEnum):
    N = 10**5000


def _deep_pair() -> tuple[object, ...]:
    value: tuple[object, ...] = (1,)
    for _ in range(10 * sys.getrecursionlimit()):
        value = (value,)
    return value


def _nested(depth: int, innermost: dict[object, object]) -> dict[object, object]:
    value = innermost
    for _ in range(depth):
        value = {"a": value}
    return value


class _Lazy(Mapping):
    """A map that wraps each map it holds in a new one on every read, as a lazily loaded tree does."""

    def __init__(self, data: dict[object, object], level: int = 0) -> None:
        self.data, self.level = data, level

    def __getitem__(self, key: object) -> object:
        # Past 50,000 levels it reads no further, so that an endless walk ends (and fails the row) with little memory.
        if self.level > 50_000:
            raise RuntimeError("read past the guard")
        value = self.data[key]
        return _Lazy(value, self.level + 1) if isinstance(value, dict) else value

    def __iter__(self) -> Iterator[object]:
        return iter(self.data)

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        return "Lazy()"


def _endless() -> dict[object, object]:
    tree: dict[object, object] = {}
    tree["child"] = tree
    return tree


def _lazy_proxies(depth: int) -> Mapping[str, object]:
    value: object = "leaf"
    for _ in range(depth):
        value = MappingProxyType({"k": value})
    return cast(Mapping[str, object], value)


class _WideLazy(Mapping):
    """A lazily loaded tree 1,000 keys wide: its first key's map made fresh on every read, `levels` deep or endless."""

    def __init__(self, levels: int | None, level: int = 1) -> None:
        self.levels, self.level = levels, level

    def __getitem__(self, key: object) -> object:
        # Past 2,000 levels it reads no further, so that a walk past its bound ends (and fails the row) soon.
        if self.level > 2000:
            raise RuntimeError("read past the guard")
        if key != "k0":
            return 1
        return "leaf" if self.level == self.levels else _WideLazy(self.levels, self.level + 1)

    def __iter__(self) -> Iterator[str]:
        return (f"k{index}" for index in range(1000))

    def __len__(self) -> int:
        return 1000

    def __repr__(self) -> str:
        return "Wide()"


def _wide_text(innermost: str) -> str:
    # 1,000 levels of 1,000 entries: a million, all the entries one walk reads from maps not dicts.
    return '{"k0": ' * 1000 + innermost + ("".join(f', "k{index}": 1' for index in range(1, 1000)) + "}") * 1000


_THOUSAND = {f"k{index}": 1 for index in range(1000)}
# A read-only map past the bounds on such maps, as the walk writes it.
_PAST_BOUND = '"<a mappingproxy that cannot be shown>"'


class _Rows(Mapping):
    """A map over a cursor whose text lists its rows, as a dict's does: 2,000,000 rows, standing for an endless cursor
    (a walk reading its text past the bound writes them all)."""

    def __getitem__(self, key: object) -> object:
        return 1

    def __iter__(self) -> Iterator[str]:
        return (f"k{index}" for index in range(2_000_000))

    def __len__(self) -> int:
        return 2_000_000

    def __repr__(self) -> str:
        return "{" + ", ".join(f"{key!r}: 1" for key in self) + "}"


class _UnreadRows(_Rows):
    """`_Rows` whose entries cannot be read (a closed cursor): its text still lists them."""

    def items(self) -> NoReturn:
        raise RuntimeError("cursor closed")


class _KeyRows(_Rows):
    """`_Rows` that can be a key or in a set."""

    __hash__ = object.__hash__

    def __eq__(self, other: object) -> bool:
        return self is other


@dataclasses.dataclass
class _Record:
    rows: object


class _Report(pydantic.BaseModel):
    rows: Any


@dataclasses.dataclass
class _Account:
    """A record hiding a field from its text."""

    prefs: object
    card_pin: str = dataclasses.field(default="4921", repr=False)


@dataclasses.dataclass
class _Patient:
    """A record with a text of its own, hiding a field."""

    name: str
    ssn: str
    labs: object

    def __repr__(self) -> str:
        return f"_Patient(name={self.name!r}, ssn=<hidden>)"


class _Session(pydantic.BaseModel):
    prefs: Any
    token: str = pydantic.Field(default="tok-HIDDEN-123", repr=False)


class _Once(Mapping):
    """A map over a cursor that gives its rows once: a second read finds none."""

    def __init__(self, rows: dict[str, object]) -> None:
        self._rows = iter(rows.items())

    def __getitem__(self, key: str) -> object:
        return dict(self.items())[key]

    def __iter__(self) -> Iterator[str]:
        return (key for key, _ in self.items())

    def __len__(self) -> int:
        return 0

    def items(self):  # type: ignore[override]
        return iter(list(self._rows))

    def __repr__(self) -> str:
        return f"_Once({dict(self.items())!r})"


class _KeyOnce(_Once):
    """`_Once` that can be a key."""

    __hash__ = object.__hash__

    def __eq__(self, other: object) -> bool:
        return self is other


def _rows_holding_itself() -> dict[str, object]:
    record = _holding_itself()
    record["rows"] = _Rows()
    return record


def _proxy_deque_holding_itself(count: int) -> deque[object]:
    held: deque[object] = deque([MappingProxyType({"k": 1})] * count)
    held.append(held)
    return held


def _proxy_files(count: int) -> dict[object, object]:
    # A date key has the map written by the walk, where the bounds on maps not dicts hold.
    return {datetime.date(2026, 1, 1): 1, "files": [MappingProxyType({"k": 1})] * count}


# A tool's result as the text the model reads, the same for every provider: JSON, a value or a map's key JSON cannot
# write as its text, two keys of one text both kept; a value holding itself as its Python text.
TOOL_RESULT_TEXTS = {
    "a map": ({"sky": "clear"}, '{"sky": "clear"}'),
    "dates as keys": ({datetime.date(2026, 1, 1): 1.1, datetime.date(2026, 1, 2): 1.2},
                      '{"2026-01-01": 1.1, "2026-01-02": 1.2}'),
    "a date and its text as keys": ({datetime.date(2026, 1, 1): 1, "2026-01-01": 2}, '{"2026-01-01#2": 1, "2026-01-01": 2}'),
    "a pair as a key in a list": ([{(1, 2): "x"}], '[{"(1, 2)": "x"}]'),
    "a number and its text as keys": ({1: "a", "1": "b"}, '{"1#2": "a", "1": "b"}'),
    "null and its text as keys, nested": ([{"x": {None: 1, "null": 2}}], '[{"x": {"null#2": 1, "null": 2}}]'),
    "a time as a value": ({"at": datetime.datetime(2026, 1, 2, tzinfo=datetime.UTC)}, '{"at": "2026-01-02 00:00:00+00:00"}'),
    "a map holding itself": (_holding_itself(), "{'sky': 'clear', 'self': {...}}"),
    # Its Python text would read the text of the map inside it, which lists its rows: JSON, "..." where it meets
    # itself.
    "a map holding itself and a map whose text lists its rows": (
        _rows_holding_itself(), '{"sky": "clear", "self": "...", "rows": "<a _Rows that cannot be shown>"}'
    ),
    # Too deep for Python's text as well: a placeholder, the call going on.
    "deep, then holding itself": (_deep_holding_itself(), "<a list that cannot be shown>"),
    "a set holding a deep pair": ([frozenset([_deep_pair()])], '["<a frozenset that cannot be shown>"]'),
    # An int past Python's limit on an int's digits as text stands as a placeholder where it is, the rest kept.
    "a huge int beside data": ({"order_id": "A-17", "n": 10**5000}, '{"order_id": "A-17", "n": "<an int that cannot be shown>"}'),
    "a negative huge int and a huge IntEnum in a pair": (
        [("A-17", -(10**5000), _Huge.N)], '[["A-17", "<an int that cannot be shown>", "<a _Huge that cannot be shown>"]]'
    ),
    "a huge int as a key": ({10**5000: "x", "id": "A-17"}, '{"<an int that cannot be shown>": "x", "id": "A-17"}'),
    # Maps not dicts: a new map on each read is not taken for the map holding itself, and one inside 10,000 others
    # (an endless lazy tree) is written as a placeholder naming its type, the walk ending.
    "a lazy tree deeper than the recursion limit": (
        {"x": _Lazy(_nested(2000, {"sky": "clear"}))}, '{"x": ' + '{"a": ' * 2000 + '{"sky": "clear"}' + "}" * 2001
    ),
    "an endless lazy tree": (
        {"x": _Lazy(_endless())}, '{"x": ' + '{"child": ' * 10_000 + '"<a _Lazy that cannot be shown>"' + "}" * 10_001
    ),
    "read-only maps 10,000 deep": ({"x": _lazy_proxies(10_000)}, '{"x": ' + '{"k": ' * 10_000 + '"leaf"' + "}" * 10_001),
    "read-only maps 10,001 deep": (
        {"x": _lazy_proxies(10_001)},
        '{"x": ' + '{"k": ' * 10_000 + _PAST_BOUND + "}" * 10_001,
    ),
    "100,000 read-only maps": (_proxy_files(100_000), '{"2026-01-01": 1, "files": [' + ", ".join(['{"k": 1}'] * 100_000) + "]}"),
    "100,001 read-only maps": (
        _proxy_files(100_001),
        '{"2026-01-01": 1, "files": [' + '{"k": 1}, ' * 100_000 + _PAST_BOUND + "]}",
    ),
    "a deque of 100,001 read-only maps holding itself": (
        _proxy_deque_holding_itself(100_001), "[" + '{"k": 1}, ' * 100_000 + _PAST_BOUND + ', "..."]'
    ),
    # A wide one read after a million of their entries (all of them written as maps) is written as a placeholder: the
    # text is not the width times the maps read.
    "a lazy map after a million entries": (
        {"x": _WideLazy(1000), "y": MappingProxyType({"k": 1})},
        '{"x": ' + _wide_text('"leaf"') + ', "y": ' + _PAST_BOUND + "}",
    ),
    "an endless wide lazy tree": ({"x": _WideLazy(None)}, '{"x": ' + _wide_text('"<a _WideLazy that cannot be shown>"') + "}"),
    # Past the bound a map's own text is not read either: it may list its rows without end.
    "a map whose text lists its rows, past the bound": ({"x": _Rows()}, '{"x": "<a _Rows that cannot be shown>"}'),
    # Nor in a set, a deque or a dataclass, whose text is their texts, nor as a key: such a container is written as
    # JSON (a set or deque as a list, a dataclass as an object of its fields), the map as its placeholder.
    "a deque holding a map whose text lists its rows": (deque([_Rows()]), '["<a _Rows that cannot be shown>"]'),
    "a set holding it": ({_KeyRows()}, '["<a _KeyRows that cannot be shown>"]'),
    "a dataclass holding it": (_Record([_Rows()]), '{"rows": ["<a _Rows that cannot be shown>"]}'),
    "a frozenset holding it, in a map": ({"r": frozenset([_KeyRows()])}, '{"r": ["<a _KeyRows that cannot be shown>"]}'),
    "a map whose text lists its rows as a key": ({_KeyRows(): 1, "k": 2}, '{"<a _KeyRows that cannot be shown>": 1, "k": 2}'),
    "a pair holding it as a key": ([{(1, _KeyRows()): 1}], '[{"[1, \\"<a _KeyRows that cannot be shown>\\"]": 1}]'),
    # A map they hold that is read within the bounds is written as the entries read, in a list too; the others keep
    # their own text.
    "a deque holding small read-only maps": (
        deque([MappingProxyType({"a": 1}), MappingProxyType({"b": 2})]), '[{"a": 1}, {"b": 2}]'
    ),
    "a dataclass holding a ChainMap": (_Record(ChainMap({"a": 1}, {"b": 2})), '{"rows": {"b": 2, "a": 1}}'),
    "dataclasses holding maps, in a list": (
        [_Record(MappingProxyType({"a": 1})), _Record({"b": 2})], '[{"rows": {"a": 1}}, "_Record(rows={\'b\': 2})"]'
    ),
    "a dataclass holding a small map and one whose text lists its rows": (
        _Record([MappingProxyType({"a": 1}), _Rows()]), '{"rows": [{"a": 1}, "<a _Rows that cannot be shown>"]}'
    ),
    # A map giving its rows once is read once: its rows reach the model (made for each row, as a cursor is).
    "a dataclass holding a map giving its rows once": (
        lambda: _Record(_Once({"alice": 30, "bob": 41})), '{"rows": {"alice": 30, "bob": 41}}'
    ),
    "a deque holding it, and a pair key holding it": (
        lambda: deque([_Once({"alice": 30}), {(1, _KeyOnce({"bob": 41})): 2}]),
        '[{"alice": 30}, {"[1, {\\"bob\\": 41}]": 2}]',
    ),
    # A pydantic model, whose text is its fields' texts too, is written as a dataclass is.
    "a model holding a map whose text lists its rows": (_Report(rows=_Rows()), '{"rows": "<a _Rows that cannot be shown>"}'),
    "a model holding a map giving its rows once, in a map": (
        lambda: {"r": _Report(rows=[_Once({"alice": 30})])}, '{"r": {"rows": [{"alice": 30}]}}'
    ),
    "a model holding no map": ([_Report(rows={"a": 1})], '["rows={\'a\': 1}"]'),
    # What a record's own text hides stays hidden: a field declared with repr=False, a text of the record's own.
    "a dataclass hiding a field, holding a read-only map": (
        _Account(MappingProxyType({"lang": "en"})), '{"prefs": {"lang": "en"}}'
    ),
    "a model hiding a field, holding a read-only map": (
        _Session(prefs=MappingProxyType({"lang": "en"})), '{"prefs": {"lang": "en"}}'
    ),
    "a dataclass with a text of its own, holding a read-only map": (
        _Patient("Ann", "078-05-1120", MappingProxyType({"hb": 13})), "_Patient(name='Ann', ssn=<hidden>)"
    ),
    "a map whose entries cannot be read and whose text lists them": (
        [_UnreadRows()], '["<a _UnreadRows that cannot be shown>"]'
    ),
    # A map not a dict as the whole answer is written as one inside it is.
    "a read-only map as the answer": (MappingProxyType({"ok": True, "v": None}), '{"ok": true, "v": null}'),
    "a lazy map as the answer": (_Lazy({"sky": "clear"}), '{"sky": "clear"}'),
    # Shallow enough for JSON's own writer, by the same bounds.
    "a read-only map after a million entries, shallow": (
        {"files": [MappingProxyType(_THOUSAND)] * 1000 + [MappingProxyType({"k": 1})]},
        '{"files": [' + (json.dumps(_THOUSAND) + ", ") * 1000 + _PAST_BOUND + "]}",
    ),
}


def _openai_tool_text(output: object) -> str:
    [*_, message] = to_openai_messages([(PromptRole.USER, [ToolResult(id="c1", output=output)])])
    return message["content"]


def _anthropic_tool_text(output: object) -> str:
    _, [message] = to_anthropic_messages([(PromptRole.USER, [ToolResult(id="c1", output=output)])])
    return message["content"][0]["content"]


def _openai_part_text(output: object) -> str:
    [message] = to_openai_messages([(PromptRole.USER, [output])])
    return message["content"]


# A map among a message's contents (not a text or an image block) is written by the same rule.
WRITERS = {"openai": _openai_tool_text, "anthropic": _anthropic_tool_text, "a content part": _openai_part_text}


@pytest.mark.parametrize(("row", "writer"), [
    (row, writer) for row, (output, _) in TOOL_RESULT_TEXTS.items() for writer in WRITERS
    if writer != "a content part" or isinstance(output, dict)
])
def test_a_tool_result_json_cannot_write_reaches_the_model_as_text(row, writer):
    written = WRITERS[writer]
    output, text = TOOL_RESULT_TEXTS[row]
    assert written(output() if callable(output) else output) == text


# The innermost map and its text: one whose keys JSON writes, one with a key it cannot write (a date).
INNERMOST: dict[str, tuple[dict[object, object], str]] = {
    "a text key": ({"sky": "clear"}, '{"sky": "clear"}'),
    "a date key": ({datetime.date(2026, 1, 1): 1}, '{"2026-01-01": 1}'),
}
# One level past the recursion limit, and ten times it: as deep as any walk that recurses goes, and far past it.
DEPTHS = {"limit + 1": lambda: sys.getrecursionlimit() + 1, "10 x limit": lambda: 10 * sys.getrecursionlimit()}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("depth", DEPTHS)
@pytest.mark.parametrize("innermost", INNERMOST)
def test_a_tool_result_nested_deeper_than_a_python_walk_is_written_as_a_shallow_one_is(writer, depth, innermost):
    levels = DEPTHS[depth]()
    inner, inner_text = INNERMOST[innermost]
    assert WRITERS[writer](_nested(levels, inner)) == '{"a": ' * levels + inner_text + "}" * levels


UNREADABLE_ARGUMENTS = {
    # arguments as sent: (the finish reason, kept as text to refuse?); a turn cut off by the output limit
    # with calls fails the invoke itself
    "finished, cut mid-string": ('{"city": "Os', "tool_calls", True),
    "finished, a JSON list": ("[1, 2]", "tool_calls", True),
    "finished, whole": ('{"city": "Oslo"}', "tool_calls", False),
}


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(("arguments", "finish", "unreadable"), UNREADABLE_ARGUMENTS.values(), ids=UNREADABLE_ARGUMENTS.keys())
async def test_arguments_that_are_not_a_json_object_are_kept_as_sent_for_refusal(fake, streamed, arguments, finish, unreadable):
    call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": arguments}}
    if streamed:
        half = len(arguments) // 2
        opening = {**call, "function": {"name": "get_weather", "arguments": arguments[:half]}}
        fake.replies.append((200, [
            _chunk({"tool_calls": [{"index": 0, **opening}]}),
            _chunk({"tool_calls": [{"index": 0, "function": {"arguments": arguments[half:]}}]}),
            _chunk({}, finish_reason=finish),
        ]))
    else:
        fake.replies.append((200, _completion(tool_calls=[call], finish_reason=finish)))
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None

    output = await _model(fake, tools=[get_weather]).invoke(prompt=PROMPT, event_emitter=emitter)

    # The turn is the model's, refused or not; no failure of the call to the provider.
    [received] = output.tool_calls
    if unreadable:
        assert (received.args, received.unreadable_args) == ({}, arguments)
    else:
        assert (received.args, received.unreadable_args) == ({"city": "Oslo"}, None)
    # Sent back as the model wrote it, so that the answer to it makes sense.
    [message] = to_openai_messages([(PromptRole.ASSISTANT, [received])])
    assert message["tool_calls"][0]["function"]["arguments"] == arguments


def _assembled_seconds(pieces: int) -> float:
    """The best time of assembling one call whose arguments came in `pieces` chunks of 100 characters."""
    opening, piece, closing = (
        ChatCompletionChunk.model_validate(_chunk(delta, finish_reason=finish))
        for delta, finish in [
            ({"tool_calls": [{"index": 0, "id": "call_1", "type": "function", "function": {"name": "f", "arguments": '{"a": "'}}]}, None),
            ({"tool_calls": [{"index": 0, "function": {"arguments": "x" * 100}}]}, None),
            ({"tool_calls": [{"index": 0, "function": {"arguments": '"}'}}]}, "tool_calls"),
        ]
    )
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        accumulator = OpenAIStreamAccumulator()
        for chunk in [opening, *[piece] * pieces, closing]:
            accumulator.add(chunk)
        [call] = accumulator.result().tool_calls
        best = min(best, time.perf_counter() - started)
    assert len(call.args["a"]) == 100 * pieces
    return max(best, 1e-4)


def test_long_streamed_arguments_are_assembled_in_linear_time():
    # Ten and a hundred times the pieces take about ten and a hundred times as long (the bounds leave room for
    # a loaded machine); assembling by adding each piece to the text so far takes 100x and 10,000x.
    base = _assembled_seconds(1_000)
    assert _assembled_seconds(10_000) < 40 * base
    assert _assembled_seconds(100_000) < 600 * base


@pytest.mark.parametrize(("pieces", "seen"), [
    ([b'data: {"x": 1}\n\ndata: [DO', b"NE]\n\n"], True),
    ([b'data: {"x": 1}\n', b"\ndata:[DONE]\n\n"], True),
    ([b"data: [DONE]\n\n"], True),
    ([b'data: {"content": "data: [DONE]"}\n\n'], False),  # the words in a piece of the answer
    ([b'data: {"x": 1}\n\n'], False),
], ids=["split", "no blank", "alone", "in the answer", "dropped"])
async def test_the_end_event_is_seen_however_the_body_is_cut(pieces, seen):
    from qorv_inference.lm_invoker.openai_lm_invoker import _StreamEndWatch

    class Body:
        async def aiter_bytes(self):
            for piece in pieces:
                yield piece

    body = Body()
    watch = _StreamEndWatch(body)
    assert b"".join([chunk async for chunk in body.aiter_bytes()]) == b"".join(pieces)
    assert watch.seen is seen


URL_KEY = "gw7Q2xLpRkT9vNc4"


@pytest.mark.parametrize("query", [f"api-key={URL_KEY}", f"region=eu&key={URL_KEY}", f"access_token={URL_KEY}"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_a_key_in_the_base_urls_query_echoed_by_the_provider_is_masked(fake, caplog, monkeypatch, query, streamed):
    monkeypatch.delenv("OPENAI_COMPATIBLE_API_KEY", raising=False)
    error = {"error": {"message": f"Invalid key: {URL_KEY}"}}
    fake.replies += [(200, [error]) if streamed else (401, error)]
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}?{query}:m", credentials=None,
                             config={"retry_config": {"max_retries": 0, "timeout": 5.0}})
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
    with pytest.raises(ProviderError) as info:
        await model.invoke(prompt=PROMPT, event_emitter=emitter)
    assert "Invalid key: ***" in str(info.value)
    # the key went with the request: no hint that none was sent
    assert "no API key was sent" not in str(info.value)
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("qorv_inference")]
    report = "".join(traceback.format_exception(info.value))  # an uncaught error's report, its chain included
    assert not [line for line in [report, *logged] if URL_KEY in line]


# The password as decoded, and the Basic token the HTTP client sends for the user part; a user part with no
# password is a token of its own, sent as the Basic token of "<token>:".
@pytest.mark.parametrize(
    ("user_part", "echoed"),
    [
        ("bob:p%40ss-Word-77", "p@ss-Word-77"),
        ("bob:p%40ss-Word-77", base64.b64encode(b"bob:p@ss-Word-77").decode()),
        ("userTok%2FNoPw-77", "userTok/NoPw-77"),
        ("userTok%2FNoPw-77", base64.b64encode(b"userTok/NoPw-77:").decode()),
    ],
    ids=["password", "basic-token", "user-only-token", "user-only-basic-token"],
)
async def test_a_password_in_the_base_url_echoed_by_the_provider_is_masked(fake, monkeypatch, user_part, echoed):
    monkeypatch.delenv("OPENAI_COMPATIBLE_API_KEY", raising=False)
    fake.replies += [(401, {"error": {"message": f"Invalid credentials {echoed} for this host"}})]
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url.replace('://', f'://{user_part}@')}:m",
                             credentials=None, config={"retry_config": {"max_retries": 0, "timeout": 5.0}})
    with pytest.raises(ProviderError) as info:
        await model.invoke(prompt=PROMPT)
    assert "Invalid credentials *** for this host" in str(info.value)
    assert "no API key was sent" not in str(info.value)  # the user part authenticates


@pytest.mark.parametrize(
    "hyperparameters",
    [
        {"api_key": URL_KEY},
        {"extra_body": {"api_key": URL_KEY}},
        {"default_headers": {"X-Api-Key": URL_KEY}},
        {"extra_headers": [["x-api-key", URL_KEY]]},
        {"auth": {"password": URL_KEY}},
    ],
    ids=["field", "nested field", "header mapping", "header pairs", "inside a credential's value"],
)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
async def test_a_key_sent_in_a_request_field_echoed_by_the_provider_is_masked(
    fake, caplog, monkeypatch, hyperparameters, streamed
):
    monkeypatch.delenv("OPENAI_COMPATIBLE_API_KEY", raising=False)
    error = {"error": {"message": f"Invalid key: {URL_KEY}"}}
    fake.replies += [(200, [error]) if streamed else (401, error)] * 2
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}:m", credentials=None,
                             config={"default_hyperparameters": hyperparameters,
                                     "retry_config": {"max_retries": 1, "timeout": 5.0}})
    emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
    with pytest.raises(ProviderError) as info:
        await model.invoke(prompt=PROMPT, event_emitter=emitter)
    assert "Invalid key: ***" in str(info.value)
    assert "no API key was sent" not in str(info.value)  # it was, in the request
    logged = [r.getMessage() for r in caplog.records if r.name.startswith("qorv_inference")]
    report = "".join(traceback.format_exception(info.value))
    assert not [line for line in [report, *logged] if URL_KEY in line]


@pytest.mark.parametrize(
    "hyperparameters",
    [{"prompt_cache_key": "support-bot-v2"}, {"extra_body": {"metadata": {"idempotency_key": "req-0001"}}}],
    ids=["cache key", "idempotency key"],
)
async def test_a_request_field_named_key_that_authenticates_nothing_keeps_the_missing_key_hint(
    fake, monkeypatch, hyperparameters
):
    monkeypatch.delenv("OPENAI_COMPATIBLE_API_KEY", raising=False)
    fake.replies.append((401, {"error": {"message": "Missing API key"}}))
    model = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}:m", credentials=None,
                             config={"default_hyperparameters": hyperparameters, "retry_config": {"max_retries": 0}})
    with pytest.raises(ProviderError, match="no API key was sent: set the environment variable "
                                            "OPENAI_COMPATIBLE_API_KEY"):
        await model.invoke(prompt=PROMPT)


@pytest.mark.parametrize(
    ("hyperparameters", "secrets"),
    [
        ({"temperature": 0.2, "user": "alice-in-wonderland", "max_tokens": 10}, []),
        ({"token_count": "12345678901"}, []),
        ({"metadata": {"session_id": "0123456789ab"}}, []),
        ({"extra_headers": {"Authorization": "Bearer abcdefgh12345678", "X-Trace": "trace-123456"}},
         ["Bearer abcdefgh12345678", "abcdefgh12345678"]),
        ({"credentials": {"id": "client-1", "secret": ["s3cret-part-one"]}}, ["client-1", "s3cret-part-one"]),
    ],
)
def test_named_credentials_are_the_texts_under_a_credentials_name(hyperparameters, secrets):
    assert named_credentials(hyperparameters) == secrets
