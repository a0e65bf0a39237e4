"""A graph agent's own model key, echoed by a provider that refuses it, is hidden by its value in every text the
run's failure becomes, whatever the key's shape: the error raised, the stream's records, the log lines and the task
a served agent answers with."""

import contextlib
import json
import logging
import traceback
import uuid
from collections.abc import Callable
from typing import Any

import httpx
import pytest
from langchain_openai import ChatOpenAI
from pydantic import SecretStr

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentRunError

from tests.agent_cards import text_agent_card

# Keys no pattern of the masker knows: a gateway's plain one, prefixes of other providers, a long one.
KEYS = {
    "37 characters, no prefix": "A7bC9dE2fG4hJ6kL8mN0pQ3rS5tU7vW9xYz12",
    "gsk_ prefix": "gsk_" + "Qw3rTy7uIo9pAs2dFg5hJk8lZx4cVb6nM1",
    "nvapi- prefix": "nvapi-" + "Zx9cV2bN5mQ8wE3rT6yU1iO4pA7sD0fG",
    "74 characters": "Lm4Np7Qr2St9Uv3Wx8Yz1Ab6Cd0Ef5Gh" * 2 + "Ij3Kl8Mn2O",
}


def refused_agent(fake: Any, key: str, streaming: bool) -> LangGraphReactAgent:
    """An agent whose model's key the fake provider refuses, its refusal quoting the key whole."""
    refusal = {"status": 401, "message": f"Incorrect API key provided: {key}. You can find your API key online."}
    fake.requests[key] = []
    fake.scripts[key] = [refusal] * 4
    api_key = SecretStr(key)
    model = ChatOpenAI(model="test-model", base_url=fake.base_url, api_key=api_key, max_retries=0, streaming=streaming)
    return LangGraphReactAgent(name="writer", instruction="Write.", model=model)


async def failed_arun(agent: LangGraphReactAgent, serve: Any) -> str:
    with pytest.raises(AgentRunError) as raised:
        await agent.arun("Go.")
    return str(raised.value) + "".join(traceback.format_exception(raised.value))


async def failed_arun_stream(agent: LangGraphReactAgent, serve: Any) -> str:
    return repr([item async for item in agent.arun_stream("Go.")])


async def failed_arun_a2a_stream(agent: LangGraphReactAgent, serve: Any) -> str:
    return repr([record async for record in agent.arun_a2a_stream("Go.")])


async def failed_served_task(agent: LangGraphReactAgent, serve: Any) -> str:
    """A blocking `message/send` and `tasks/get` from a client without the A2A SDK."""
    message = {"role": "user", "parts": [{"kind": "text", "text": "Go."}], "messageId": uuid.uuid4().hex}
    card = lambda url: text_agent_card(url + "/", "writer")  # noqa: E731

    def call(method: str, params: dict[str, Any]) -> dict[str, Any]:
        return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}

    with serve(build_app=lambda url: agent.to_a2a(card(url)), lifespan="off") as url:
        async with httpx.AsyncClient(timeout=30) as client:
            params = {"message": message, "configuration": {"blocking": True}}
            sent = (await client.post(url + "/", json=call("message/send", params))).json()
            task_id = (sent.get("result") or {}).get("id")
            got = (await client.post(url + "/", json=call("tasks/get", {"id": task_id}))).json()
    return json.dumps([sent, got])


READERS: dict[str, Callable[..., Any]] = {
    "arun": failed_arun,
    "arun_stream": failed_arun_stream,
    "arun_a2a_stream": failed_arun_a2a_stream,
    "served over A2A": failed_served_task,
}


@pytest.mark.parametrize("streaming", [False, True], ids=["whole answers", "streamed answers"])
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("key", KEYS.values(), ids=KEYS)
async def test_the_models_own_key_echoed_by_its_provider_is_hidden(
    key, reader, streaming, fake_openai, serve_on_loopback, caplog
):
    agent = refused_agent(fake_openai, key, streaming)
    with caplog.at_level(logging.DEBUG):
        shown = await READERS[reader](agent, serve_on_loopback)
    assert fake_openai.requests[key], "the provider was never asked"
    assert "Incorrect API key provided: ***" in shown, shown
    logged = caplog.text + "".join(record.getMessage() for record in caplog.records)
    assert "Incorrect API key provided" in logged
    assert key not in shown + logged


@pytest.mark.parametrize("saver", ["InMemorySaver", "AsyncSqliteSaver"])
async def test_the_models_own_key_echoed_by_its_provider_is_not_written_to_the_checkpointer(
    saver, fake_openai, tmp_path
):
    from langgraph.checkpoint.memory import InMemorySaver
    from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

    key = KEYS["37 characters, no prefix"]
    thread = {"configurable": {"thread_id": "kept"}}
    async with contextlib.AsyncExitStack() as stack:
        if saver == "InMemorySaver":
            checkpointer: Any = InMemorySaver()
        else:
            checkpointer = await stack.enter_async_context(AsyncSqliteSaver.from_conn_string(str(tmp_path / "t.db")))
        agent = refused_agent(fake_openai, key, streaming=False)
        agent = LangGraphReactAgent(name="writer", instruction="Write.", model=agent.model, checkpointer=checkpointer)
        with pytest.raises(AgentRunError):
            await agent.arun("Go.", configurable=thread["configurable"])
        kept = await checkpointer.aget_tuple(thread)
    errors = [repr(value) for _, channel, value in kept.pending_writes if channel == "__error__"]
    assert errors and all("Incorrect API key provided: ***" in error for error in errors), errors
    assert key not in repr(kept)
    if saver == "AsyncSqliteSaver":
        assert key.encode() not in (tmp_path / "t.db").read_bytes()
