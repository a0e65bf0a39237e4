"""What a provider needs back with a tool call (Gemini's thought signature) reaches the model's next turn on
every agent kind that runs a model invoker, however the conversation is kept: the invoker keeps nothing."""

import warnings

import pytest
from langchain_core._api.beta_decorator import LangChainBetaWarning
from langchain_core.load import dumps, loads
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script, unregister_script
from qorv_inference.schema import ToolCall

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.executor.agent_executor import AgentExecutor
from tests.gemini_wire import SIGNATURE, SignedGemini


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


async def _react(invoker):
    agent = LangGraphReactAgent("weather", model=invoker, tools=[get_weather], checkpointer=InMemorySaver())
    return (await agent.arun("Weather in Oslo?", thread_id="t1"))["output"]


async def _executor(invoker):
    executor = AgentExecutor(instruction="Answer.", invoker=invoker, tools=[get_weather])
    return (await executor.ainvoke({"input": "Weather in Oslo?"}))["output"]


async def _executor_streamed(invoker):
    executor = AgentExecutor(instruction="Answer.", invoker=invoker, tools=[get_weather])
    return [chunk async for chunk in executor.astream({"input": "Weather in Oslo?"})][-1]["output"]


def _stored_and_loaded(steps):
    """Steps as a host stores them with LangChain's serializer and loads them back."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", LangChainBetaWarning)  # `loads` is marked beta
        return [tuple(step) for step in loads(dumps(steps), allowed_objects="core")]


async def _executor_resumed(invoker):
    # The host stores the steps of a run cut short after its first turn, and plans the next turn from them.
    executor = AgentExecutor(
        instruction="Answer.", invoker=invoker, tools=[get_weather], max_iterations=1, return_intermediate_steps=True
    )
    steps = (await executor.ainvoke({"input": "Weather in Oslo?"}))["intermediate_steps"]
    finish = await executor.agent.aplan(_stored_and_loaded(steps), input="Weather in Oslo?")
    return finish.return_values["output"]


@pytest.mark.parametrize(
    "run",
    [_react, _executor, _executor_streamed, _executor_resumed],
    ids=[
        "graph agent",
        "multi-action executor",
        "multi-action executor, streamed",
        "multi-action executor, steps stored and loaded",
    ],
)
async def test_the_signature_of_a_call_goes_back_with_it(run):
    gemini = SignedGemini()

    assert await run(gemini.invoker()) == "It is sunny."

    [call] = gemini.sent_calls()
    assert call["thoughtSignature"] == SIGNATURE
    # Gemini named no id; none goes back, for the call or its answer.
    assert "id" not in call["functionCall"]


@pytest.fixture
def three_kinds_of_call():
    """A scripted model asking, in one turn, for a plain call, a signed one and one with unreadable arguments."""
    calls = [
        ToolCall(id="c1", name="get_weather", args={"city": "Oslo"}),
        ToolCall(id="c2", name="get_weather", args={"city": "Rome"}, provider_data={"thought_signature": SIGNATURE}),
        ToolCall(id=None, name="get_weather", unreadable_args="[5]", provider_data={"thought_signature": SIGNATURE}),
    ]
    register_script("three-kinds-of-call", [calls, "done", "done again"])
    yield build_lm_invoker(model_id="scripted/three-kinds-of-call")
    unregister_script("three-kinds-of-call")


async def test_the_executors_steps_load_through_langchains_serializer_and_give_the_same_next_turn(three_kinds_of_call):
    executor = AgentExecutor(
        instruction="Answer.", invoker=three_kinds_of_call, tools=[get_weather], return_intermediate_steps=True
    )
    steps = (await executor.ainvoke({"input": "Weather?"}))["intermediate_steps"]

    loaded = _stored_and_loaded(steps)

    assert loaded == [tuple(step) for step in steps]
    assert [type(action).__name__ for action, _ in loaded] == ["AgentAction", "AgentActionMessageLog", "AgentActionMessageLog"]
    assert [observation for _, observation in loaded][:2] == ["sunny", "sunny"]
    # The next turn planned from the loaded steps sends the model what the run's own next turn sent: each call
    # with its signature, the unreadable one as the model wrote it.
    await executor.agent.aplan(loaded, input="Weather?")
    run_turn, resumed_turn = three_kinds_of_call.prompts[1:]
    assert resumed_turn == run_turn
    sent = [part for _, parts in resumed_turn for part in parts if isinstance(part, ToolCall)]
    assert [(call.args, call.unreadable_args, call.provider_data) for call in sent] == [
        ({"city": "Oslo"}, None, None),
        ({"city": "Rome"}, None, {"thought_signature": SIGNATURE}),
        ({}, "[5]", {"thought_signature": SIGNATURE}),
    ]
