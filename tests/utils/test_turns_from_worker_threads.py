"""A tool that runs its own agent again on the thread its run holds fails at once naming the thread, from whatever
worker thread the tool makes the call: the turn it would wait for is its own run's."""

import asyncio
import time

import pytest
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from tests.unfinished_turns import ScriptedStreamingChatModel

# How long the tool waits for the inner run; a refusal comes long before.
TOOL_WAIT_SECONDS = 10


def ask_again_through(way: str, agent_of: list[LangGraphReactAgent]):
    def again(query: str, config: RunnableConfig) -> str:
        return str(agent_of[0].run(query, configurable={"thread_id": config["configurable"]["thread_id"]}))

    if way == "sync tool":
        return again

    async def again_from_a_worker(query: str, config: RunnableConfig) -> str:
        if way == "run_in_executor":
            return await asyncio.wait_for(
                asyncio.get_running_loop().run_in_executor(None, again, query, config), TOOL_WAIT_SECONDS
            )
        return await asyncio.wait_for(asyncio.to_thread(again, query, config), TOOL_WAIT_SECONDS)

    return again_from_a_worker


# The worker of a host loop's own executor (`run_in_executor` under `arun`), like a thread the tool starts
# itself, begins with no context: its call cannot be traced to the run and waits as any other caller's does.
@pytest.mark.parametrize(
    ("way", "entry"),
    [("sync tool", "run"), ("sync tool", "arun"), ("run_in_executor", "run"), ("to_thread", "run"),
     ("to_thread", "arun")],
)
def test_a_tool_running_its_agent_on_its_own_thread_from_a_worker_fails_at_once(way, entry):
    model = ScriptedStreamingChatModel(
        replies=[
            AIMessage(content="", tool_calls=[{"name": "ask_again", "args": {"query": "again"}, "id": "c1"}],
                      response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content="Gave up.", response_metadata={"finish_reason": "stop"}),
        ]
    )
    agent_of: list[LangGraphReactAgent] = []
    ask_again = tool("ask_again", description="Ask the agent again.")(ask_again_through(way, agent_of))
    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[ask_again], checkpointer=InMemorySaver())
    agent_of.append(agent)
    started = time.monotonic()

    if entry == "run":
        result = agent.run("first", configurable={"thread_id": "t"})
    else:
        result = asyncio.run(agent.arun("first", configurable={"thread_id": "t"}))

    assert time.monotonic() - started < TOOL_WAIT_SECONDS / 2
    assert result["output"] == "Gave up."
    [tool_answer] = [m for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    assert "Thread 't' has a turn running that this call was started from" in tool_answer.text
