"""A finished served task reads as its stream told it, in every way a host serves an agent.

The answer's metadata (the run's usage, the last step's usage, the request's own entries) reaches a
streaming client with the answer; `tasks/get`, a blocking `message/send` and our connector reading the
whole task must give the same. Clients here are plain HTTP (JSON-RPC and server-sent events read by
hand) and our connector with a card that does not stream.
"""

import json
import uuid

import httpx
import pytest
from a2a.server.apps import A2AStarletteApplication
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from google.genai import types
from langchain_core.tools import tool
from langchain_openai import ChatOpenAI

from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor
from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.adk_agent.test_adk_sign_in import sqlite_store
from tests.executors.test_custom_executor import sdk_updater_template
from tests.executors.test_served_answers import WEATHER_CALL, adk_model, adk_turn, rpc, weather
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

REQUEST_METADATA = {"user_tag": "u1"}
# Each request of a test: a streamed one, a blocking one, and the connector's.
REQUESTS = 3


def graph_agent(scripts, fake_openai):
    turns = [
        {"tool_calls": [WEATHER_CALL], "token_usage": {"input_tokens": 3, "output_tokens": 2}},
        {"response": "Take sunglasses.", "token_usage": {"input_tokens": 6, "output_tokens": 3}},
    ]
    return LangGraphReactAgent(name="forecaster", instruction="Forecast.", model=scripts(*turns * REQUESTS), tools=[tool(weather)])


def chat_openai_agent(scripts, fake_openai):
    # Whole answers: the fake provider reports usage on those.
    key = fake_openai.script(*[{"tool": "weather", "args": {"city": "Oslo"}}, {"text": "Take sunglasses."}] * REQUESTS)
    model = ChatOpenAI(model="gpt-4o-mini", api_key=key, base_url=fake_openai.base_url, streaming=False, max_retries=0)
    return LangGraphReactAgent(name="forecaster", instruction="Forecast.", model=model, tools=[tool(weather)])


def adk_agent(scripts, fake_openai):
    call = types.Part(function_call=types.FunctionCall(id="c1", name="weather", args={"city": "Oslo"}))
    turns = [adk_turn(call, 3, 2), adk_turn(types.Part(text="Take sunglasses."), 6, 3)]
    return GoogleADKAgent("forecaster", "Forecast.", adk_model(*turns * REQUESTS), tools=[weather])


def card(agent_card, url: str, streaming: bool = True):
    built = agent_card("forecaster", url + "/")
    built.capabilities.streaming = streaming
    return built


def executor_type(agent):
    return GoogleADKExecutor if isinstance(agent, GoogleADKAgent) else LangGraphA2AExecutor


def host_built(make_executor):
    """The host's own executor behind the SDK's request handler."""

    def build(agent, url, agent_card, tmp_path):
        handler = DefaultRequestHandler(agent_executor=make_executor(agent), task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=card(agent_card, url), http_handler=handler).build()

    return build


def calling_the_base(agent):
    class Audited(executor_type(agent)):
        async def execute(self, context, event_queue):
            await super().execute(context, event_queue)

    return Audited(agent)


SET_UPS = {
    "to_a2a-defaults": lambda agent, url, agent_card, tmp_path: agent.to_a2a(card(agent_card, url)),
    "to_a2a-InMemoryTaskStore": lambda agent, url, agent_card, tmp_path: agent.to_a2a(
        card(agent_card, url), task_store=InMemoryTaskStore()
    ),
    "to_a2a-DatabaseTaskStore": lambda agent, url, agent_card, tmp_path: agent.to_a2a(
        card(agent_card, url), task_store=sqlite_store(tmp_path / "tasks.db")
    ),
    "host-built": host_built(lambda agent: executor_type(agent)(agent)),
    "template-subclass": host_built(lambda agent: sdk_updater_template(executor_type(agent))(agent)),
    "subclass-calling-the-base": host_built(calling_the_base),
}
ROWS = [
    *(pytest.param(graph_agent, set_up, id=f"graph-{set_up}") for set_up in SET_UPS),
    *(pytest.param(adk_agent, set_up, id=f"adk-{set_up}") for set_up in SET_UPS),
    *(
        pytest.param(chat_openai_agent, set_up, id=f"graph-ChatOpenAI-{set_up}")
        for set_up in ("to_a2a-defaults", "to_a2a-DatabaseTaskStore")
    ),
]


def message(text: str, **params) -> dict:
    return {"message": {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}, **params}


async def streamed_answer_metadata(client: httpx.AsyncClient) -> tuple[str, dict]:
    """The task id, and the metadata of the stream's closing answer piece."""
    closing = None
    request = rpc("message/stream", message("Weather in Oslo?", metadata=REQUEST_METADATA))
    async with client.stream("POST", "/", json=request) as response:
        async for line in response.aiter_lines():
            if not line.startswith("data:"):
                continue
            event = json.loads(line.removeprefix("data:"))["result"]
            if event["kind"] == "artifact-update" and event.get("lastChunk"):
                closing = event
    assert closing is not None, "the stream sent no answer"
    return closing["taskId"], closing.get("metadata") or {}


def answer_metadata(task: dict) -> dict:
    [answer] = task["artifacts"]
    return answer.get("metadata") or {}


@pytest.mark.parametrize(("make_agent", "set_up"), ROWS)
async def test_the_stored_answer_carries_what_the_stream_said_with_it(
    serve_on_loopback, agent_card, tmp_path, scripts, fake_openai, make_agent, set_up
):
    agent = make_agent(scripts, fake_openai)
    with serve_on_loopback(build_app=lambda url: SET_UPS[set_up](agent, url, agent_card, tmp_path)) as url:
        async with httpx.AsyncClient(base_url=url, timeout=30) as client:
            task_id, streamed = await streamed_answer_metadata(client)
            got = (await client.post("/", json=rpc("tasks/get", {"id": task_id}))).json()["result"]
            sent = (
                await client.post("/", json=rpc("message/send", message("Weather in Oslo?", metadata=REQUEST_METADATA)))
            ).json()["result"]
        whole = await A2AConnector.asend_to_agent(card(agent_card, url, streaming=False), "Weather in Oslo?")

    assert streamed["total_usage"]["total_tokens"] > 0
    assert (got["status"]["state"], sent["status"]["state"], whole["task_state"]) == ("completed",) * 3
    assert answer_metadata(got) == streamed
    assert answer_metadata(sent) == streamed
    usage = {key: streamed[key] for key in ("step_usage", "total_usage")}
    assert {key: whole["metadata"].get(key) for key in usage} == usage
