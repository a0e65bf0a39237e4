"""What a client of a served agent reads as the answer and as the steps: only what the model wrote, each
tool step with its tool information and usage, and a failed step marked as failed in the metadata, for both
agent kinds and every way of reading the task."""

import uuid
from collections.abc import AsyncIterator

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import MessageSendParams
from google.adk.models.llm_response import LlmResponse
from google.genai import types
from langchain_core.tools import tool

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from tests.adk_agent.conftest import DIGITS_TO_LETTERS, ScriptedAdkLlm
from tests.scripted_models import scripts  # noqa: F401 (a fixture)


def rpc(method: str, params: dict) -> dict:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


def message(text: str) -> dict:
    return {"message": {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}}


async def read_task(url: str, delivery: str, text: str) -> dict:
    """The task as the client has it once the request is over: the stream's events folded into a task
    (streamed, read as plain JSON-RPC or through the SDK's client), the blocking answer, or `tasks/get`
    after the blocking answer."""
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        if delivery in ("message/stream", "sdk message/stream"):
            task: dict = {"history": [], "artifacts": []}
            async for event in stream_events(client, url, delivery, text):
                if event["kind"] == "status-update":
                    task["status"] = event["status"]
                    if event["status"].get("message"):
                        task["history"].append(event["status"]["message"])
                elif event["kind"] == "artifact-update":
                    task["artifacts"].append(event["artifact"])
            return task
        sent = (await client.post("/", json=rpc("message/send", message(text)))).json()["result"]
        if delivery == "message/send":
            return {**sent, "history": [*sent.get("history", []), sent["status"].get("message") or {}]}
        got = (await client.post("/", json=rpc("tasks/get", {"id": sent["id"]}))).json()["result"]
        return {**got, "history": [*got.get("history", []), got["status"].get("message") or {}]}


async def stream_events(client: httpx.AsyncClient, url: str, delivery: str, text: str) -> AsyncIterator[dict]:
    """The stream's events as JSON maps: read line by line, or by the SDK's JSON-RPC client."""
    if delivery == "sdk message/stream":
        params = MessageSendParams.model_validate(message(text))
        async for event in JsonRpcTransport(client, url=url + "/").send_message_streaming(params):
            yield event.model_dump(mode="json", by_alias=True, exclude_none=True)
        return
    async with client.stream("POST", "/", json=rpc("message/stream", message(text))) as response:
        async for line in response.aiter_lines():
            if line.startswith("data:"):
                yield httpx.Response(200, content=line.removeprefix("data:")).json()["result"]


def artifact_texts(task: dict) -> list[str]:
    return [part.get("text") for artifact in task.get("artifacts") or [] for part in artifact["parts"]]


def adk_model(*turns) -> str:
    name = f"adk-agent-scripted-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
    ScriptedAdkLlm.turns[name] = list(turns)
    return name


@pytest.fixture
def serve(serve_on_loopback, agent_card):
    servers = []

    def start(agent) -> str:
        server = serve_on_loopback(build_app=lambda url: agent.to_a2a(agent_card(agent.name, url + "/")))
        servers.append(server)
        return server.__enter__()

    yield start
    for server in servers:
        server.__exit__(None, None, None)


DELIVERIES = ["message/stream", "sdk message/stream", "message/send", "tasks/get"]


# Endings of a run: what the model does, the task's state, and the answer text a client reads.
# The model's answer is kept whatever it says, the words the agents close an answerless run with
# included; a run whose model wrote nothing has no answer text.
ENDINGS = {
    "answer": ("Take sunglasses.", "completed", ["Take sunglasses."]),
    "empty-answer": ("", "completed", []),
    "answer-is-the-graph-closing-words": ("Stream finished.", "completed", ["Stream finished."]),
    "answer-is-the-adk-closing-words": ("Task completed successfully.", "completed", ["Task completed successfully."]),
    "failed-run": (RuntimeError("provider down"), "failed", []),
}


def graph_agent_saying(scripts, said):
    return LangGraphReactAgent(name="speaker", instruction="Answer.", model=scripts(said))


def adk_agent_saying(scripts, said):
    # An ADK model that says nothing sends blanks.
    turn = said if isinstance(said, Exception) else [types.Part(text=said or "  ")]
    return GoogleADKAgent("speaker", "Answer.", adk_model(turn))


@pytest.mark.parametrize("delivery", DELIVERIES)
@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("make_agent", [graph_agent_saying, adk_agent_saying], ids=["graph", "adk"])
async def test_the_answer_text_is_what_the_model_wrote_and_nothing_else(serve, scripts, make_agent, ending, delivery):
    said, state, answer_texts = ENDINGS[ending]
    url = serve(make_agent(scripts, said))

    task = await read_task(url, delivery, "Weather in Oslo?")

    assert task["status"]["state"] == state
    assert [text for text in artifact_texts(task) if text] == answer_texts
    if state == "failed":
        assert "provider down" in task["status"]["message"]["parts"][0]["text"]


def graph_writer(scripts):
    return LangGraphReactAgent(name="writer", instruction="Write.", model=scripts(RuntimeError("provider down")))


def adk_writer(scripts):
    return GoogleADKAgent("writer", "Write.", adk_model(RuntimeError("provider down")))


@pytest.mark.parametrize("delivery", DELIVERIES)
@pytest.mark.parametrize("make_writer", [graph_writer, adk_writer], ids=["graph-sub-agent", "adk-sub-agent"])
async def test_a_failed_delegation_is_marked_failed_and_the_coordinator_goes_on(serve, scripts, make_writer, delivery):
    delegate = {"tool_calls": [{"id": "d1", "name": "delegate_to_writer", "args": {"query": "a poem"}}]}
    coordinator = LangGraphReactAgent(
        name="coordinator",
        instruction="Delegate.",
        model=scripts(delegate, "The writer is unavailable."),
        agents=[make_writer(scripts)],
    )
    url = serve(coordinator)

    task = await read_task(url, delivery, "Write a poem.")

    assert task["status"]["state"] == "completed"
    assert artifact_texts(task) == ["The writer is unavailable."]
    steps = step_metadata(task)
    [(error_text, error_metadata)] = [(text, meta) for text, meta in steps.items() if text.startswith("Error in")]
    assert error_text.startswith("Error in writer: ") and error_text.count("Error") == 1
    assert "provider down" in error_text
    assert error_metadata["status"] == "stopped"
    assert error_metadata["tool_info"]["name"] == "delegate_to_writer"
    assert "provider down" in error_metadata["tool_info"]["error"]
    completion = steps["Completed delegate_to_writer"]
    assert completion["status"] == "stopped"
    assert completion["tool_info"]["output"].startswith("Error calling agent writer: ")


def adk_coordinator(scripts):
    call = types.Part(function_call=types.FunctionCall(id="d1", name="writer", args={"query": "a poem"}))
    model = adk_model([call], [types.Part(text="The writer is unavailable.")])
    return GoogleADKAgent("coordinator", "Delegate.", model)


@pytest.mark.parametrize("delivery", DELIVERIES)
@pytest.mark.parametrize("make_writer", [graph_writer, adk_writer], ids=["graph-remote", "adk-remote"])
async def test_an_adk_coordinators_failed_remote_agent_call_is_marked_failed_and_it_goes_on(
    serve, scripts, agent_card, make_writer, delivery
):
    # The sub-agent is served on its own: the coordinator reaches it over A2A, its task fails there.
    # (A graph coordinator's rows are in test_failed_steps_reported.py.)
    writer_url = serve(make_writer(scripts))
    coordinator = adk_coordinator(scripts)
    coordinator.register_a2a_agents([agent_card("writer", writer_url + "/")])
    url = serve(coordinator)

    task = await read_task(url, delivery, "Write a poem.")

    assert task["status"]["state"] == "completed"
    assert artifact_texts(task) == ["The writer is unavailable."]
    completion = step_metadata(task)["Completed writer"]
    assert completion["status"] == "stopped"
    assert "provider down" in str(completion["tool_info"]["output"])


def step_metadata(task: dict) -> dict[str, dict]:
    """Each status text the client read, with its metadata."""
    return {part["text"]: entry.get("metadata") or {} for entry in task["history"] for part in entry["parts"]}


def weather(city: str) -> str:
    """Gives the weather for a city."""
    return f"Sunny in {city}."


WEATHER_CALL = {"id": "c1", "name": "weather", "args": {"city": "Oslo"}}


def graph_forecaster(scripts):
    model = scripts(
        {"tool_calls": [WEATHER_CALL], "token_usage": {"input_tokens": 3, "output_tokens": 2}},
        {"response": "Take sunglasses.", "token_usage": {"input_tokens": 6, "output_tokens": 3}},
    )
    return LangGraphReactAgent(name="forecaster", instruction="Forecast.", model=model, tools=[tool(weather)])


def adk_turn(part: types.Part, input_tokens: int, output_tokens: int) -> LlmResponse:
    usage = types.GenerateContentResponseUsageMetadata(
        prompt_token_count=input_tokens, candidates_token_count=output_tokens, total_token_count=input_tokens + output_tokens
    )
    return LlmResponse(content=types.Content(role="model", parts=[part]), usage_metadata=usage)


def adk_forecaster(scripts):
    call = types.Part(function_call=types.FunctionCall(id="c1", name="weather", args={"city": "Oslo"}))
    model = adk_model(adk_turn(call, 3, 2), adk_turn(types.Part(text="Take sunglasses."), 6, 3))
    return GoogleADKAgent("forecaster", "Forecast.", model, tools=[weather])


@pytest.mark.parametrize("delivery", DELIVERIES)
@pytest.mark.parametrize("make_agent", [graph_forecaster, adk_forecaster], ids=["graph", "adk"])
async def test_both_agent_kinds_report_their_tool_steps_with_tool_information_and_usage(
    serve, scripts, make_agent, delivery
):
    url = serve(make_agent(scripts))

    task = await read_task(url, delivery, "Weather in Oslo?")

    assert task["status"]["state"] == "completed"
    assert artifact_texts(task) == ["Take sunglasses."]
    steps = step_metadata(task)
    called = steps["Processing with tools: weather"]
    assert called["status"] == "running"
    assert called["tool_info"] == {"tool_calls": [{"name": "weather", "args": {"city": "Oslo"}}], "status": "running"}
    assert (called["step_usage"]["input_tokens"], called["step_usage"]["output_tokens"]) == (3, 2)
    answered = steps["Completed weather"]
    assert answered["status"] == "finished"
    assert answered["tool_info"]["name"] == "weather" and answered["tool_info"]["args"] == {"city": "Oslo"}
    assert answered["tool_info"]["output"] == "Sunny in Oslo."
