"""A model's key goes only to the host it was set for, and a host that takes no key is called without one.

A header-logging OpenAI-style host on 127.0.0.1 answers under two base paths: a hosted service (its path
names "deepinfra", whose key is DEEPINFRA_API_KEY) and a self-hosted server (no host word: the key of
OPENAI_COMPATIBLE_API_KEY, when set, is its own). Agents are built as the model-switching chat builds its
entries, and run for real.
"""

import json

import pytest
from starlette.requests import Request
from starlette.responses import JSONResponse, Response

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler

from qorv_inference.builder import build_lm_invoker
from qorv_inference.schema import PromptRole

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import AgentConfig

SELF_HOSTED_KEY = "self-hosted-key"
HOSTED_KEY = "hosted-key"


class HeaderLog:
    """Answers every chat completion and records (base path, Authorization header or None)."""

    def __init__(self) -> None:
        self.seen: list[tuple[str, str | None]] = []

    async def complete(self, request: Request) -> Response:
        base = request.url.path.removesuffix("/chat/completions")
        self.seen.append((base, request.headers.get("authorization")))
        answer = {"id": "c", "created": 0, "model": "m"}
        if (await request.json()).get("stream"):
            choice = {"index": 0, "delta": {"role": "assistant", "content": "Hello."}, "finish_reason": "stop"}
            chunk = {**answer, "object": "chat.completion.chunk", "choices": [choice]}
            return Response(f"data: {json.dumps(chunk)}\n\ndata: [DONE]\n\n", media_type="text/event-stream")
        message = {"role": "assistant", "content": "Hello."}
        return JSONResponse({**answer, "object": "chat.completion",
                             "choices": [{"index": 0, "message": message, "finish_reason": "stop"}]})


@pytest.fixture(scope="module")
def hosts(serve_chat_completions):
    log = HeaderLog()
    with serve_chat_completions(log.complete) as root:
        log.hosted_url = f"{root}/deepinfra/v1/openai"
        log.self_hosted_url = f"{root}/self/v1/"
        yield log


def _hosted_entry(hosts, hosted_key):
    # Menus 3 to 5: the hosted service, its key from DEEPINFRA_API_KEY in the record.
    config = AgentConfig(lm_base_url=hosts.hosted_url, lm_api_key=hosted_key)
    return f"openai-compatible/{hosts.hosted_url}:Qwen/Qwen3-30B-A3B", config


def _hosted_entry_by_record(hosts, hosted_key):
    # Menu 7: the identifier names no endpoint; the record gives it.
    return "openai-compatible/Qwen/Qwen3-30B-A3B", AgentConfig(lm_base_url=hosts.hosted_url, lm_api_key=hosted_key)


def _self_hosted_entry(hosts, hosted_key):
    # Menu 6: the self-hosted server, no key in its record.
    config = AgentConfig(lm_base_url=hosts.self_hosted_url, lm_hyperparameters={"temperature": 1.0})
    return f"openai-compatible/{hosts.self_hosted_url}:Qwen/Qwen3-32B-AWQ", config


def _self_hosted_entry_naming_a_service_in_its_query(hosts, hosted_key):
    # The self-hosted server with a query that holds the hosted service's word: a query names no host.
    url = f"{hosts.self_hosted_url}?team=deepinfra"
    return f"openai-compatible/{url}:Qwen/Qwen3-32B-AWQ", AgentConfig(lm_base_url=url)


def _bare_self_hosted_invoker_naming_a_service_in_its_query(hosts, hosted_key):
    return _self_hosted_entry_naming_a_service_in_its_query(hosts, hosted_key)[0], None


def _bare_hosted_invoker(hosts, hosted_key):
    # The model layer alone: no agent, no record, no credentials given.
    return f"openai-compatible/{hosts.hosted_url}:Qwen/Qwen3-30B-A3B", None


def _bare_hosted_invoker_streamed(hosts, hosted_key):
    return _bare_hosted_invoker(hosts, hosted_key)


@pytest.mark.parametrize(
    ("entry", "environment", "expected"),
    [
        # The self-hosted server's key is set, the hosted service's is not: nothing goes to the hosted service.
        (_hosted_entry, {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY}, ("/deepinfra/v1/openai", None)),
        (_hosted_entry_by_record, {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY}, ("/deepinfra/v1/openai", None)),
        (_bare_hosted_invoker, {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY}, ("/deepinfra/v1/openai", None)),
        (_bare_hosted_invoker_streamed, {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY},
         ("/deepinfra/v1/openai", None)),
        # Each host's own key reaches it.
        (_hosted_entry, {"DEEPINFRA_API_KEY": HOSTED_KEY, "OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY},
         ("/deepinfra/v1/openai", f"Bearer {HOSTED_KEY}")),
        (_bare_hosted_invoker, {"DEEPINFRA_API_KEY": HOSTED_KEY}, ("/deepinfra/v1/openai", f"Bearer {HOSTED_KEY}")),
        (_self_hosted_entry, {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY, "DEEPINFRA_API_KEY": HOSTED_KEY},
         ("/self/v1", f"Bearer {SELF_HOSTED_KEY}")),
        # A server that takes no key works without one.
        (_self_hosted_entry, {}, ("/self/v1", None)),
        (_self_hosted_entry, {"DEEPINFRA_API_KEY": HOSTED_KEY}, ("/self/v1", None)),
        # A service's word only in the query: the self-hosted server's own key, never the service's.
        (_self_hosted_entry_naming_a_service_in_its_query,
         {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY, "DEEPINFRA_API_KEY": HOSTED_KEY},
         ("/self/v1", f"Bearer {SELF_HOSTED_KEY}")),
        (_bare_self_hosted_invoker_naming_a_service_in_its_query,
         {"OPENAI_COMPATIBLE_API_KEY": SELF_HOSTED_KEY, "DEEPINFRA_API_KEY": HOSTED_KEY},
         ("/self/v1", f"Bearer {SELF_HOSTED_KEY}")),
    ],
    ids=["hosted", "hosted-by-record", "hosted-model-layer", "hosted-model-layer-streamed", "hosted-own-key", "hosted-model-layer-own-key",
         "self-hosted-own-key", "self-hosted-no-key", "self-hosted-other-host-key-set", "service-word-in-query",
         "service-word-in-query-model-layer"],
)
async def test_a_key_goes_only_to_its_own_host(hosts, monkeypatch, entry, environment, expected):
    for name in ("OPENAI_COMPATIBLE_API_KEY", "DEEPINFRA_API_KEY", "OPENAI_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    hosts.seen.clear()
    # The chat reads DEEPINFRA_API_KEY into its records when it loads.
    model, config = entry(hosts, environment.get("DEEPINFRA_API_KEY"))

    if entry in (_bare_hosted_invoker, _bare_hosted_invoker_streamed, _bare_self_hosted_invoker_naming_a_service_in_its_query):
        invoker = build_lm_invoker(model_id=model, credentials=None, config={})
        streamed = entry is _bare_hosted_invoker_streamed
        emitter = EventEmitter(handlers=[StreamEventHandler(name="h")]) if streamed else None
        answer = await invoker.invoke(prompt=[(PromptRole.USER, ["Hello?"])], event_emitter=emitter)
        if emitter is not None:
            await emitter.close()
    else:
        agent = LangChainAgent(name="HelloWorldAgent", instruction="You are a helpful assistant.", model=model,
                               config=config)
        answer = (await agent.arun("Hello?"))["output"]

    assert answer == "Hello."
    assert hosts.seen == [expected]
