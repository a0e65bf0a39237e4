"""What a provider needs back with a tool call (Gemini's thought signature) reaches the model's next turn on
every agent kind that runs a model invoker, however the conversation is kept: the invoker keeps nothing."""

import base64
import json

import httpx
import pytest
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver
from qorv_inference.lm_invoker.google_lm_invoker import GoogleLMInvoker
from qorv_inference.schema import ModelId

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


@pytest.mark.parametrize("run", [_react, _executor], ids=["graph agent", "multi-action executor"])
async def test_the_signature_of_a_call_goes_back_with_it(run):
    gemini = Gemini()

    assert await run(_invoker(gemini)) == "It is sunny."

    [call] = gemini.sent_calls()
    assert call["thoughtSignature"] == SIGNATURE
    # Gemini named no id; none goes back, for the call or its answer.
    assert "id" not in call["functionCall"]
