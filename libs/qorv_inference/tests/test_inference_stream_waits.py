"""A streamed answer's time limit bounds the provider's silence (to the first chunk, then between chunks), with
every provider: a healthy answer longer than the limit is whole, a stream gone quiet fails naming the wait."""

import asyncio
import json
import time

import httpx
import httpx2
import pytest

from qorv_inference.exceptions import ProviderError
from qorv_inference.lm_invoker.anthropic_lm_invoker import AnthropicLMInvoker
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from qorv_inference.lm_invoker.openai_lm_invoker import OpenAILMInvoker
from qorv_inference.schema import ModelId, PromptRole

PROMPT = [(PromptRole.USER, ["Tell me a story."])]
LIMIT = 0.5  # seconds of silence an attempt waits
# A healthy stream's: its chunks GAP apart, a twentieth of it, so a loaded machine's stall never reads as silence.
HEALTHY_LIMIT = 2.0
GAP = 0.1  # between the chunks of a healthy stream, well inside the limit
PIECES = 24  # of a healthy stream, GAP apart: the whole answer outlasts its limit
QUIET = object()  # a chunk carrying no text of the answer: the model's reasoning
KEEPALIVE = object()  # bytes a host sends to keep the connection open, which no chunk shows


def _openai_events(script):
    def chunk(delta, finish_reason=None):
        return {"id": "c", "object": "chat.completion.chunk", "created": 1, "model": "m",
                "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

    for item in script:
        if item is QUIET:
            yield chunk({"reasoning_content": "hmm "})  # as reasoning hosts send their thoughts
        elif isinstance(item, str):
            yield chunk({"content": item})
        else:
            yield item
    yield chunk({}, "stop")


def _openai_body(script):
    for event in _openai_events(script):
        if event is KEEPALIVE:
            yield ": keepalive\n\n"  # an SSE comment
        else:
            yield event if isinstance(event, float) else f"data: {json.dumps(event)}\n\n"
    yield "data: [DONE]\n\n"


def _anthropic_body(script):
    def event(kind, **fields):
        return f"event: {kind}\ndata: {json.dumps({'type': kind, **fields})}\n\n"

    yield event("message_start", message={
        "id": "m1", "type": "message", "role": "assistant", "model": "c", "content": [], "stop_reason": None,
        "stop_sequence": None, "usage": {"input_tokens": 1, "output_tokens": 0}})
    thinking = any(item is QUIET for item in script)
    if thinking:
        yield event("content_block_start", index=0, content_block={"type": "thinking", "thinking": "", "signature": ""})
    text_index = 1 if thinking else 0
    text_started = False
    for item in script:
        if item is QUIET:
            yield event("content_block_delta", index=0, delta={"type": "thinking_delta", "thinking": "hmm "})
        elif item is KEEPALIVE:
            yield event("ping")
        elif isinstance(item, str):
            if not text_started:
                text_started = True
                yield event("content_block_start", index=text_index, content_block={"type": "text", "text": ""})
            yield event("content_block_delta", index=text_index, delta={"type": "text_delta", "text": item})
        else:
            yield item
    yield event("message_delta", delta={"stop_reason": "end_turn", "stop_sequence": None}, usage={"output_tokens": 2})
    yield event("message_stop")


def _google_body(script):
    def chunk(parts, finish_reason=None):
        candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
        if finish_reason:
            candidate["finishReason"] = finish_reason
        return f"data: {json.dumps({'candidates': [candidate]})}\r\n\r\n"

    for item in script:
        if item is QUIET:
            yield chunk([{"text": "hmm ", "thought": True}])
        elif isinstance(item, str):
            yield chunk([{"text": item}])
        else:
            yield item
    yield chunk([], "STOP")


# provider -> (invoker class, the HTTP module of its SDK's client, model id, the wire of a script)
PROVIDERS = {
    "openai": (OpenAILMInvoker, httpx2, "openai/gpt-test", _openai_body),
    "anthropic": (AnthropicLMInvoker, httpx2, "anthropic/claude-test", _anthropic_body),
    "google": (GoogleLMInvoker, httpx, "google/gemini-test", _google_body),
}


class Emitter:
    """Keeps each emitted piece; a slow one takes `delay` seconds over each, as a slow consumer does."""

    def __init__(self, delay=0.0):
        self.pieces = []
        self.delay = delay

    async def emit(self, *, event_type, event_level, value):
        self.pieces.append(value)
        if self.delay:
            await asyncio.sleep(self.delay)


@pytest.fixture(autouse=True)
def _quick_retries(monkeypatch):
    monkeypatch.setattr(BaseLMInvoker, "retry_backoff_base", 0.001)


def _invoker(provider, script, requests, limit=LIMIT):
    invoker_class, http, model, body = PROVIDERS[provider]

    async def content():
        for part in body(script):
            if isinstance(part, float):
                await asyncio.sleep(part)
            else:
                yield part.encode()

    async def reply(request):
        requests.append(request)
        return http.Response(200, content=content(), headers={"content-type": "text/event-stream"})

    return invoker_class(
        ModelId.from_string(model), credentials="test-key", retry_config={"max_retries": 1, "timeout": limit},
        http_client=http.AsyncClient(transport=http.MockTransport(reply)),
    )


LONG_STORY = [piece for n in range(PIECES) for piece in (GAP, f"part {n}. ")]

# name -> (script, how slow the consumer is, the answer)
HEALTHY = {
    # Pieces a tenth of a second apart: the whole answer takes longer than the limit.
    "longer than the limit": (LONG_STORY, 0.0, "".join(p for p in LONG_STORY if isinstance(p, str))),
    # Reasoning arrives before any text: each chunk is news from the provider.
    "chunks without text": ([*[GAP, QUIET] * PIECES, "Done."], 0.0, "Done."),
    # The time a consumer takes over a piece is its own, not the provider's silence.
    "a slow consumer": (["Slow ", "reader."], HEALTHY_LIMIT + 0.2, "Slow reader."),
    # After the first piece the host keeps the connection open while the model thinks (an OpenAI-style host's
    # comments, Anthropic's pings): anything it sends is the provider speaking, as for the SDKs' read time-outs.
    "keep-alives after the first piece": (["Once ", *[GAP, KEEPALIVE] * PIECES, "upon."], 0.0, "Once upon."),
    "keep-alives before the first piece": ([*[GAP, KEEPALIVE] * PIECES, "Once."], 0.0, "Once."),
}
# Gemini's SDK reads each line of a stream as JSON, so its hosts send no keep-alives.
KEEPING_ALIVE = ("openai", "anthropic")


@pytest.mark.parametrize(("provider", "case"), [
    (provider, case) for case in HEALTHY for provider in PROVIDERS
    if provider in KEEPING_ALIVE or not case.startswith("keep-alives")
])
async def test_a_stream_that_keeps_talking_is_never_cut_by_the_time_limit(provider, case):
    script, delay, answer = HEALTHY[case]
    requests, emitter = [], Emitter(delay)
    started = time.monotonic()

    output = await _invoker(provider, script, requests, HEALTHY_LIMIT).invoke(PROMPT, event_emitter=emitter)

    assert time.monotonic() - started > HEALTHY_LIMIT  # the whole answer outlasted the limit
    assert (output, "".join(emitter.pieces), len(requests)) == (answer, answer, 1)


# name -> (script, what the error says, the attempts made)
SILENT = {
    # Text already went out, so the attempt is not repeated.
    "silent mid-answer": (["Once upon ", 5.0, "a time."],
                          rf"timed out after {LIMIT}s waiting for the stream's next piece \(1 sent\)$", 1),
    # Nothing went out: the attempt is repeated, and goes silent again.
    "silent before the first chunk": ([5.0, "Once."], rf"\(after 2 attempts\): timed out after {LIMIT}s$", 2),
}


@pytest.mark.parametrize("case", list(SILENT))
@pytest.mark.parametrize("provider", list(PROVIDERS))
async def test_a_stream_gone_silent_for_the_time_limit_fails_naming_the_wait(provider, case):
    script, says, attempts = SILENT[case]
    requests, emitter = [], Emitter()
    started = time.monotonic()

    with pytest.raises(ProviderError, match=says) as caught:
        await _invoker(provider, script, requests).invoke(PROMPT, event_emitter=emitter)

    assert (caught.value.attempts, len(requests)) == (attempts, attempts)
    assert time.monotonic() - started < attempts * LIMIT + 2.0  # the silence was not waited out
    assert emitter.pieces == (["Once upon "] if attempts == 1 else [])


def _by_hand(work):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(work)
    finally:
        loop.close()


# How a host runs the loop the call waits in, besides a test's own running loop: a script's asyncio.run per call,
# a loop made and closed by hand, each in a thread of the host's.
LOOP_WAYS = {"asyncio.run": asyncio.run, "a loop by hand": _by_hand}


@pytest.mark.parametrize("healthy", ["longer than the limit", "keep-alives after the first piece"])
@pytest.mark.parametrize("way", list(LOOP_WAYS))
async def test_the_wait_bounds_silence_however_the_host_runs_its_loop(way, healthy):
    async def long_then_silent():
        requests, emitter = [], Emitter()
        healthy_stream = _invoker("openai", HEALTHY[healthy][0], requests, HEALTHY_LIMIT)
        answer = await healthy_stream.invoke(PROMPT, event_emitter=emitter)
        with pytest.raises(ProviderError, match=r"waiting for the stream's next piece \(1 sent\)$"):
            await _invoker("openai", ["Once upon ", 5.0, "a time."], requests).invoke(PROMPT, event_emitter=emitter)
        return answer

    answer = await asyncio.to_thread(LOOP_WAYS[way], long_then_silent())

    assert answer == HEALTHY[healthy][2]


async def test_a_gemini_stream_does_not_ask_the_server_to_end_it_at_the_time_limit():
    """The SDK turns its time limit into a deadline the server keeps for the whole request (X-Server-Timeout),
    which would cut a long answer: a stream goes without it, a plain call keeps it."""
    requests = []
    await _invoker("google", ["Sunny."], requests).invoke(PROMPT, event_emitter=Emitter())
    invoker_class, http, model, _ = PROVIDERS["google"]
    whole = {"candidates": [{"content": {"role": "model", "parts": [{"text": "Sunny."}]}, "finishReason": "STOP"}]}
    def reply(request):
        requests.append(request)
        return http.Response(200, json=whole)

    plain = invoker_class(
        ModelId.from_string(model), credentials="test-key", retry_config={"max_retries": 0, "timeout": LIMIT},
        http_client=http.AsyncClient(transport=http.MockTransport(reply)),
    )
    assert await plain.invoke(PROMPT) == "Sunny."

    assert [request.headers.get("x-server-timeout") for request in requests] == [None, "1"]
