"""What a graph agent's entry points take as the run's "configurable" settings: a mapping (a read-only one too), or
None as if not given; anything else is refused naming the argument before the run starts."""

import asyncio
import types
from typing import Any

import pytest
from langchain_core.messages import AIMessage
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from tests.unfinished_turns import ScriptedStreamingChatModel

ENTRIES = ["run", "arun", "arun_stream", "arun_a2a_stream"]


def answering_agent(saver: InMemorySaver) -> LangGraphReactAgent:
    model = ScriptedStreamingChatModel(replies=[AIMessage(content="Hello.", response_metadata={"finish_reason": "stop"})])
    return LangGraphReactAgent("worker", "Answer.", model=model, checkpointer=saver)


def run_from(entry: str, agent: LangGraphReactAgent, configurable: Any) -> list[Any]:
    if entry == "run":
        return [agent.run("hi", configurable=configurable)]
    if entry == "arun":
        return [asyncio.run(agent.arun("hi", configurable=configurable))]

    async def read() -> list[Any]:
        return [item async for item in getattr(agent, entry)("hi", configurable=configurable)]

    return asyncio.run(read())


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("configurable", ["t", 5, ["thread_id"]], ids=["text", "number", "list"])
def test_settings_that_are_no_mapping_are_refused_naming_the_argument(entry, configurable):
    saver = InMemorySaver()
    agent = answering_agent(saver)

    with pytest.raises(TypeError, match=f"configurable must be a mapping .*got {type(configurable).__name__}"):
        run_from(entry, agent, configurable)

    assert not saver.storage


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    ("configurable", "kept"),
    [(None, []), (types.MappingProxyType({}), []), (types.MappingProxyType({"thread_id": "mine"}), ["mine"])],
    ids=["None", "read-only, no thread id", "read-only, its thread id"],
)
def test_none_or_a_read_only_mapping_runs_and_keeps_only_a_thread_the_caller_named(entry, configurable, kept):
    """A new thread whose id cannot be written into the caller's settings is handed back to nobody: dropped."""
    saver = InMemorySaver()

    items = run_from(entry, answering_agent(saver), configurable)

    assert items
    assert list(saver.storage) == kept
