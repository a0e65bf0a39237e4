"""A graph agent with tools and a chat model that cannot call tools (LangChain's base `bind_tools`, which raises
`NotImplementedError()` without text): the failure names the model, its want of tool calling and the tools,
when the agent is built and when a run binds the tools to a model swapped in since, on every entry point."""

import asyncio
from typing import Any

import pytest
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage
from langchain_core.tools import tool
from langchain_openai import ChatOpenAI
from pydantic import SecretStr

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentBuildError, AgentRunError
from qorv_agents.types import A2AStreamEventType

from tests.agent_cards import text_agent_card
from tests.unfinished_turns import QUERY, streamed_task_outcome


@tool
def lookup(query: str) -> str:
    """Look something up."""
    return query


class ChatOpenAIWithoutTools(ChatOpenAI):
    """A provider's chat model whose tool binding is left unimplemented, as a model without tool calling has it."""

    def bind_tools(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError()


def fake_chat_model(base_url: str) -> GenericFakeChatModel:
    return GenericFakeChatModel(messages=iter([AIMessage(content="Hello.")]))


def openai_without_tools(base_url: str) -> ChatOpenAIWithoutTools:
    return ChatOpenAIWithoutTools(model="test-model", base_url=base_url, api_key=SecretStr("sk-test"), max_retries=0)


# Each model and how the failure names it.
MODELS = {
    "LangChain's fake chat model": (fake_chat_model, "The chat model GenericFakeChatModel does not support tool"),
    "ChatOpenAI without tools": (openai_without_tools, "The chat model 'test-model' (ChatOpenAIWithoutTools) does not"),
}


async def failure_via_run(agent: LangGraphReactAgent, serve_on_loopback: Any) -> str:
    with pytest.raises(AgentRunError) as raised:
        await asyncio.to_thread(agent.run, QUERY)
    return str(raised.value)


async def failure_via_arun(agent: LangGraphReactAgent, serve_on_loopback: Any) -> str:
    with pytest.raises(AgentRunError) as raised:
        await agent.arun(QUERY)
    return str(raised.value)


async def failure_via_arun_stream(agent: LangGraphReactAgent, serve_on_loopback: Any) -> str:
    chunks = [chunk async for chunk in agent.arun_stream(QUERY)]
    return chunks[-1]["error"]


async def failure_via_arun_a2a_stream(agent: LangGraphReactAgent, serve_on_loopback: Any) -> str:
    records = [record async for record in agent.arun_a2a_stream(QUERY)]
    assert records[-1]["status"] == "failed"
    assert not any(record.get("event_type") == A2AStreamEventType.FINAL_RESPONSE for record in records)
    return records[-1]["content"]


async def failure_via_served_task(agent: LangGraphReactAgent, serve_on_loopback: Any) -> str:
    card = lambda url: text_agent_card(url + "/", "worker")  # noqa: E731
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card(url)), lifespan="off") as url:
        outcome = await streamed_task_outcome(url + "/")
    assert not outcome.succeeded
    return outcome.text


FAILURE_ENTRIES = {
    "run": failure_via_run,
    "arun": failure_via_arun,
    "arun_stream": failure_via_arun_stream,
    "arun_a2a_stream": failure_via_arun_a2a_stream,
    "served task": failure_via_served_task,
}


@pytest.mark.parametrize("kind", MODELS)
def test_building_the_agent_names_the_model_that_cannot_call_tools(kind):
    make, named = MODELS[kind]

    with pytest.raises(AgentBuildError) as raised:
        LangGraphReactAgent(name="worker", model=make("http://127.0.0.1:9/v1"), tools=[lookup])

    assert named in str(raised.value) and "agent 'worker' has tools (lookup)" in str(raised.value)
    assert isinstance(raised.value.__cause__, NotImplementedError)


@pytest.mark.parametrize("entry", FAILURE_ENTRIES)
@pytest.mark.parametrize("kind", MODELS)
async def test_a_run_on_a_model_swapped_in_names_it(chat_model, free_port, serve_on_loopback, kind, entry):
    make, named = MODELS[kind]
    agent = LangGraphReactAgent(name="worker", model=chat_model(), tools=[lookup])
    # A model swapped in after the build: the run binds the tools to it.
    agent.model = make(f"http://127.0.0.1:{free_port()}/v1")

    text = await FAILURE_ENTRIES[entry](agent, serve_on_loopback)

    assert named in text and "does not support tool calling" in text and "(lookup)" in text, text
