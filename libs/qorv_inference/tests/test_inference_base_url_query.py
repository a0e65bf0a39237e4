"""A base URL's query reaches every request as its query, whatever the invoker, streamed or whole.

One local server speaks each provider's wire format under a gateway prefix and records the raw query
of every request; the SDKs call it over real HTTP.
"""

import json
from urllib.parse import parse_qsl

import httpx
import httpx2
import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse, Response
from starlette.routing import Route

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.builder import build_lm_invoker
from qorv_inference.schema import ModelId, ModelProvider, PromptRole

PROMPT = [(PromptRole.USER, ["Weather?"])]
# A repeated key, an encoded "+" and an empty value: every one must arrive as sent.
QUERY = "tenant=a&tenant=b&sig=x%2By&empty="
QUERY_PAIRS = [("tenant", "a"), ("tenant", "b"), ("sig", "x+y"), ("empty", "")]


def _sse(events: list[tuple[str | None, dict]]) -> Response:
    text = "".join((f"event: {name}\n" if name else "") + f"data: {json.dumps(data)}\n\n" for name, data in events)
    return Response(text, media_type="text/event-stream")


def _openai(body: dict) -> Response:
    if not body.get("stream"):
        message = {"role": "assistant", "content": "Sunny."}
        return JSONResponse({"id": "c", "object": "chat.completion", "created": 0, "model": "m",
                             "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})

    def chunk(delta, finish_reason=None):
        return None, {"id": "c", "object": "chat.completion.chunk", "created": 0, "model": "m",
                      "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]}

    events = [chunk({"role": "assistant", "content": "Sunny."}), chunk({}, "stop")]
    return Response(_sse(events).body + b"data: [DONE]\n\n", media_type="text/event-stream")


def _anthropic(body: dict) -> Response:
    message = {"id": "msg", "type": "message", "role": "assistant", "model": "m", "stop_sequence": None,
               "usage": {"input_tokens": 1, "output_tokens": 1}}
    if not body.get("stream"):
        return JSONResponse({**message, "content": [{"type": "text", "text": "Sunny."}], "stop_reason": "end_turn"})
    return _sse([
        ("message_start", {"type": "message_start", "message": {**message, "content": [], "stop_reason": None}}),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "Sunny."}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                           "usage": {"output_tokens": 1}}),
        ("message_stop", {"type": "message_stop"}),
    ])


def _gemini(streamed: bool) -> Response:
    answer = {"candidates": [{"content": {"role": "model", "parts": [{"text": "Sunny."}]}, "finishReason": "STOP",
                              "index": 0}]}
    return _sse([(None, answer)]) if streamed else JSONResponse(answer)


class Gateway:
    """Records (path, query pairs) of every request and answers in the wire format its path names."""

    def __init__(self) -> None:
        self.seen: list[tuple[str, list[tuple[str, str]]]] = []
        # (path, query as sent, model named in the body) of every request
        self.received: list[tuple[str, str, str | None]] = []

    async def answer(self, request: Request) -> Response:
        path = request.url.path
        self.seen.append((path, parse_qsl(request.url.query, keep_blank_values=True)))
        if path.endswith(":streamGenerateContent") or path.endswith(":generateContent"):
            self.received.append((path, request.url.query, None))
            return _gemini(path.endswith(":streamGenerateContent"))
        body = await request.json()
        self.received.append((path, request.url.query, body.get("model")))
        return _anthropic(body) if path.endswith("/messages") else _openai(body)


@pytest.fixture(scope="module")
def gateway(serve_on_loopback):
    recorder = Gateway()
    app = Starlette(routes=[Route("/gw/{rest:path}", recorder.answer, methods=["POST"])])
    with serve_on_loopback(app, log_level="error", lifespan="off") as base_url:
        recorder.base_url = base_url + "/gw"
        yield recorder


def _openai_compatible(base):
    return build_lm_invoker(model_id=f"openai-compatible/{base}/v1?{QUERY}:test-model", credentials="k", config={})


def _azure(base):
    return build_lm_invoker(model_id=f"azure-openai/{base}?{QUERY}:deployment", credentials="k", config={})


def _anthropic_invoker(base):
    model = ModelId(provider=ModelProvider.ANTHROPIC, name="claude-test", path=f"{base}?{QUERY}")
    return build_lm_invoker(model_id=model, credentials="k", config={})


def _google(base):
    model = ModelId(provider=ModelProvider.GOOGLE, name="gemini-test", path=f"{base}?{QUERY}")
    return build_lm_invoker(model_id=model, credentials="k", config={})


CHAT = "/gw/v1/chat/completions"
DEPLOYMENT = "/gw/openai/deployments/deployment/chat/completions"
INVOKERS = [
    # (make the invoker, (path, own parameters) of a whole call, the same of a streamed call)
    (_openai_compatible, (CHAT, set()), (CHAT, set())),
    (_azure, (DEPLOYMENT, {"api-version"}), (DEPLOYMENT, {"api-version"})),
    (_anthropic_invoker, ("/gw/v1/messages", set()), ("/gw/v1/messages", set())),
    (_google, ("/gw/v1beta/models/gemini-test:generateContent", set()),
     ("/gw/v1beta/models/gemini-test:streamGenerateContent", {"alt"})),
]


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(("make", "whole", "stream"), INVOKERS, ids=["openai-compatible", "azure", "anthropic", "google"])
async def test_the_base_url_query_is_every_request_query(gateway, make, whole, stream, streamed):
    gateway.seen.clear()
    invoker = make(gateway.base_url)
    if streamed:
        emitter = EventEmitter(handlers=[StreamEventHandler(name="h")])
        answer = await invoker.invoke(prompt=PROMPT, event_emitter=emitter)
        await emitter.close()
    else:
        answer = await invoker.invoke(prompt=PROMPT)

    assert answer == "Sunny."
    expected_path, own_keys = stream if streamed else whole
    [(path, pairs)] = gateway.seen
    assert path == expected_path
    assert [pair for pair in pairs if pair[0] not in own_keys] == QUERY_PAIRS
    assert {key for key, _ in pairs} - {key for key, _ in QUERY_PAIRS} == own_keys


@pytest.mark.parametrize(
    ("make", "client_class"),
    [(_openai_compatible, httpx2.AsyncClient), (_anthropic_invoker, httpx2.AsyncClient), (_google, httpx.AsyncClient)],
    ids=["openai-compatible", "anthropic", "google"],
)
async def test_a_callers_own_client_sends_the_query_too_and_stays_open(gateway, make, client_class):
    gateway.seen.clear()
    invoker = make(gateway.base_url)
    async with client_class() as caller_client:
        invoker._http_client = caller_client
        assert await invoker.invoke(prompt=PROMPT) == "Sunny."
        assert await invoker.invoke(prompt=PROMPT) == "Sunny."
        assert not caller_client.is_closed
    assert [pairs for _, pairs in gateway.seen] == [QUERY_PAIRS, QUERY_PAIRS]


# Identifiers as local model servers and gateways write them: (identifier with {base} for the gateway's
# URL, the path, query and model the gateway receives)
IDENTIFIERS = [
    ("openai-compatible/{base}/v1:llama3.1:8b", CHAT, "", "llama3.1:8b"),
    ("openai-compatible/{base}/v1:meta-llama/Llama-3.1-8B:q4", CHAT, "", "meta-llama/Llama-3.1-8B:q4"),
    ("openai-compatible/{BASE}/v1:m", CHAT, "", "m"),
    ("openai-compatible/{base}/v1?flag&sig=x%2By&flag:m", CHAT, "flag&sig=x%2By&flag", "m"),
    ("azure-openai/{base}?api-version=2025-01-01-preview&flag:deployment", DEPLOYMENT,
     "flag&api-version=2025-01-01-preview", "deployment"),
    ("azure-openai/{base}?flag:deployment", DEPLOYMENT, "flag&api-version={default}", "deployment"),
    ("azure-openai/{base}?API-Version=2025-01-01-preview:deployment", DEPLOYMENT, "api-version=2025-01-01-preview",
     "deployment"),
    ("openai-compatible/{base}/v1?:m", CHAT, "", "m"),
    ("openai-compatible/{base}/v1?exp=2025-01-01T00%3A00%3A00Z:gpt-4o", CHAT, "exp=2025-01-01T00%3A00%3A00Z", "gpt-4o"),
    ("openai-compatible/{base}/v1?t=10:30:org/model", CHAT, "t=10:30", "org/model"),
]


@pytest.mark.parametrize(("identifier", "path", "query", "model"), IDENTIFIERS,
                         ids=["tag", "slash-and-tag", "upper-case-scheme", "bare-keys", "azure-api-version",
                              "azure-default-version", "azure-api-version-in-capitals", "empty-query",
                              "encoded-colon-in-query", "colon-in-query-slashed-name"])
async def test_the_server_gets_the_path_query_and_model_the_identifier_names(
    gateway, identifier, path, query, model, monkeypatch
):
    from qorv_inference.lm_invoker.openai_lm_invoker import DEFAULT_AZURE_API_VERSION

    for name in ("AZURE_OPENAI_API_VERSION", "OPENAI_API_VERSION"):
        monkeypatch.delenv(name, raising=False)
    gateway.received.clear()
    base = gateway.base_url
    text = identifier.format(base=base, BASE=base.replace("http://", "HTTP://"))
    invoker = build_lm_invoker(model_id=text, credentials="k", config={})

    assert await invoker.invoke(prompt=PROMPT) == "Sunny."

    assert gateway.received == [(path, query.format(default=DEFAULT_AZURE_API_VERSION), model)]


# Each provider's own base-URL variable, read where the identifier gives no base URL:
# (identifier, variable, the path a whole call reaches under the gateway)
VARIABLES = [
    ("openai/gpt-test", "OPENAI_BASE_URL", "/gw/v1/chat/completions"),
    ("anthropic/claude-test", "ANTHROPIC_BASE_URL", "/gw/v1/messages"),
    ("google/gemini-test", "GOOGLE_GEMINI_BASE_URL", "/gw/v1beta/models/gemini-test:generateContent"),
]


@pytest.mark.parametrize(("identifier", "variable", "path"), VARIABLES, ids=["openai", "anthropic", "google"])
async def test_the_providers_base_url_variable_is_sent_to_with_its_query_and_blanks_stripped(
    gateway, identifier, variable, path, monkeypatch
):
    gateway.seen.clear()
    suffix = "/v1" if variable == "OPENAI_BASE_URL" else ""
    monkeypatch.setenv(variable, f"{gateway.base_url}{suffix}?{QUERY}\n")  # a line break left by a mounted file
    invoker = build_lm_invoker(model_id=identifier, credentials="k", config={})

    assert await invoker.invoke(prompt=PROMPT) == "Sunny."
    [(seen_path, pairs)] = gateway.seen
    assert (seen_path, pairs) == (path, QUERY_PAIRS)


@pytest.mark.parametrize(("identifier", "variable", "path"), VARIABLES, ids=["openai", "anthropic", "google"])
@pytest.mark.parametrize("address", ["", " \n"], ids=["empty", "blank"])
async def test_an_empty_base_url_variable_is_read_as_its_sdk_reads_it(identifier, variable, path, address, monkeypatch):
    # The Gemini SDK reads "" as unset (its own host); the others, and Gemini's blanks, would be sent to as an
    # address: refused, said why.
    monkeypatch.setenv(variable, address)
    invoker = build_lm_invoker(model_id=identifier, credentials="k", config={})
    if variable == "GOOGLE_GEMINI_BASE_URL" and address == "":
        assert invoker._base_url() is None
    else:
        with pytest.raises(ValueError, match=f"^{variable} '.*' is empty"):
            invoker._base_url()


@pytest.mark.parametrize(("identifier", "variable", "path"), VARIABLES, ids=["openai", "anthropic", "google"])
@pytest.mark.parametrize(
    ("address", "reason"),
    [
        ("http://u:Hunter2pass@127.0.0.1:99999/v1", "not a valid URL: its port 99999 is past 65535"),
        ("127.0.0.1:8000/v1", "not a URL: expected 'http://' or 'https://' before its host"),
        # Hosts the URL parser itself refuses: refused for their own reason, never for the parser's error.
        ("http://u:Hunter2pass@[::1/v1", "not a valid URL"),
        ("http://u:Hunter2pass\uff03x@127.0.0.1:9/v1", "not a valid URL"),
    ],
    ids=["port-past-the-last", "no-scheme", "ipv6-unclosed", "nfkc-separator-in-password"],
)
async def test_an_unsendable_base_url_variable_fails_the_call_naming_it_and_why(
    identifier, variable, path, address, reason, monkeypatch
):
    monkeypatch.setenv(variable, address)
    invoker = build_lm_invoker(model_id=identifier, credentials="k", config={})

    with pytest.raises(Exception) as refused:
        await invoker.invoke(prompt=PROMPT)
    assert f"{variable} '" in str(refused.value)
    assert f"' is {reason}" in str(refused.value)
    assert "Hunter2pass" not in str(refused.value)
