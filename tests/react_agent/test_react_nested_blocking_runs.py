"""Blocking runs nested in sync tools: a tool that calls another agent's `run` holds a thread of the shared
loop's pool while the inner run needs one for its own tools. More callers than the pool has threads, and
nesting three deep, must all answer, within a bound that fails instead of hanging."""

import threading
import time
from typing import Any

import pytest
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.tools import StructuredTool

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP
from qorv_agents.utils.lending_pool import DEFAULT_SIZE

BOUND_SECONDS = 60


class PassAlongModel(BaseChatModel):
    """Calls its one tool with the question, then answers with what the tool returned."""

    tool_name: str

    @property
    def _llm_type(self) -> str:
        return "pass-along-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "PassAlongModel":
        return self

    def _generate(self, messages: list[BaseMessage], stop=None, run_manager=None, **kwargs) -> ChatResult:
        last = messages[-1]
        if isinstance(last, ToolMessage):
            reply = AIMessage(content=str(last.content))
        else:
            question = last.content if isinstance(last, HumanMessage) else ""
            call = {"name": self.tool_name, "args": {"query": question}, "id": f"call-{id(last)}"}
            reply = AIMessage(content="", tool_calls=[call])
        return ChatResult(generations=[ChatGeneration(message=reply)])


def chain_of_agents(depth: int, all_at_the_leaf: threading.Barrier) -> LangGraphReactAgent:
    """`depth` agents, each one's sync tool running the next one's blocking `run`; the last tool waits at the
    barrier, so every caller's whole chain holds its threads at once."""

    def leaf(query: str) -> str:
        all_at_the_leaf.wait()
        return f"leaf saw {query}"

    tool = StructuredTool.from_function(leaf, name="leaf", description="The end of the chain.")
    agent = LangGraphReactAgent(name="level_0", model=PassAlongModel(tool_name="leaf"), tools=[tool])
    for level in range(1, depth):

        def ask_inner(query: str, inner: LangGraphReactAgent = agent) -> str:
            return str(inner.run(query)["output"])

        tool = StructuredTool.from_function(ask_inner, name="ask_inner", description="Ask the next agent.")
        agent = LangGraphReactAgent(name=f"level_{level}", model=PassAlongModel(tool_name="ask_inner"), tools=[tool])
    return agent


@pytest.mark.parametrize("depth", [2, 3])
def test_nested_blocking_runs_from_more_threads_than_the_pool_has_all_answer(depth):
    callers = DEFAULT_SIZE + 2
    all_at_the_leaf = threading.Barrier(callers, timeout=BOUND_SECONDS)
    agent = chain_of_agents(depth, all_at_the_leaf)
    answers: dict[int, str] = {}

    def call(number: int) -> None:
        answers[number] = agent.run(f"question {number}")["output"]

    threads = [threading.Thread(target=call, args=(number,), daemon=True) for number in range(callers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(BOUND_SECONDS)

    assert not any(thread.is_alive() for thread in threads), "nested blocking runs hung"
    assert answers == {number: f"leaf saw question {number}" for number in range(callers)}
    # The threads lent for the waiting calls end with them: the pool is back to its size.
    pool = BLOCKING_LOOP._pool
    assert pool is not None
    deadline = time.monotonic() + BOUND_SECONDS
    while pool.threads > DEFAULT_SIZE and time.monotonic() < deadline:
        time.sleep(0.01)
    assert pool.threads <= DEFAULT_SIZE
