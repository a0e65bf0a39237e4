"""What a provider needs back with a tool call (Gemini's thought signature) reaches the model's next turn on
every agent kind that runs a model invoker, however the conversation is kept: the invoker keeps nothing."""

import base64
import json
import warnings

import httpx
import pytest
from langchain_core._api.beta_decorator import LangChainBetaWarning
from langchain_core.load import dumps, loads
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script, unregister_script
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.schema import ModelId, ToolCall

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.executor.agent_executor import AgentExecutor

SIGNATURE = base64.b64encode(b"signed by the model").decode()


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


def _part(text=None):
    if text is not None:
        return {"text": text}
    return {"functionCall": {"name": "get_weather", "args": {"city": "Oslo"}}, "thoughtSignature": SIGNATURE}


class Gemini:
    """Answers each request with a signed call, then text; keeps every request's body."""

    def __init__(self):
        self.bodies = []

    def __call__(self, request: httpx.Request) -> httpx.Response:
        body = json.loads(request.content)
        self.bodies.append(body)
        answered = any("functionResponse" in part for content in body["contents"] for part in content["parts"])
        part = _part("It is sunny.") if answered else _part()
        reply = {"candidates": [{"content": {"role": "model", "parts": [part]}, "finishReason": "STOP"}]}
        return httpx.Response(200, json=reply)

    def sent_calls(self):
        """The function-call parts the last request sent back."""
        return [p for c in self.bodies[-1]["contents"] for p in c["parts"] if "functionCall" in p]


def _invoker(gemini):
    client = httpx.AsyncClient(transport=httpx.MockTransport(gemini))
    return GoogleLMInvoker(ModelId.from_string("google/gemini-test"), credentials="g-key", http_client=client)


async def _react(invoker):
    agent = LangGraphReactAgent("weather", model=invoker, tools=[get_weather], checkpointer=InMemorySaver())
    return (await agent.arun("Weather in Oslo?", thread_id="t1"))["output"]


async def _executor(invoker):
    executor = AgentExecutor(instruction="Answer.", invoker=invoker, tools=[get_weather])
    return (await executor.ainvoke({"input": "Weather in Oslo?"}))["output"]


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
    [_react, _executor, _executor_resumed],
    ids=["graph agent", "multi-action executor", "multi-action executor, steps stored and loaded"],
)
async def test_the_signature_of_a_call_goes_back_with_it(run):
    gemini = Gemini()

    assert await run(_invoker(gemini)) == "It is sunny."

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
