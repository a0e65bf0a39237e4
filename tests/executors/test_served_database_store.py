"""A served agent on the SDK's SQL task store (a SQLite file): the first requests on a new database, sent
together, are all answered and stored, and a second server on the same database reads what the first
one finished.

Clients: plain HTTP (JSON-RPC and server-sent events read by hand), and our connector with a card that
streams and one that does not.
"""

import asyncio
import json
import uuid

import httpx
import pytest
from a2a.types import Task, TaskState, TaskStatus
from google.genai import types

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.adk_agent.test_adk_sign_in import sqlite_store
from tests.executors.test_finished_task_reads_as_streamed import message
from tests.executors.test_served_answers import adk_model, rpc
from tests.executors.test_to_a2a import request_handler_of
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

ANSWER = "Take sunglasses."
# Each kind of client sends this many of the first requests, all at once.
EACH = 3


def graph_agent(scripts, answers: int):
    return LangGraphReactAgent(name="forecaster", instruction="Forecast.", model=scripts(*[ANSWER] * answers))


def adk_agent(scripts, answers: int):
    return GoogleADKAgent("forecaster", "Forecast.", adk_model(*[[types.Part(text=ANSWER)]] * answers))


async def streamed(url: str) -> tuple[str, str, str]:
    """Task id, last state and answer text of one streamed request."""
    task_id = state = None
    answer = ""
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        async with client.stream("POST", "/", json=rpc("message/stream", message("Weather?"))) as response:
            async for line in response.aiter_lines():
                if not line.startswith("data:"):
                    continue
                event = json.loads(line.removeprefix("data:"))["result"]
                task_id = event.get("taskId") or event.get("id")
                if event["kind"] == "status-update":
                    state = event["status"]["state"]
                elif event["kind"] == "artifact-update":
                    answer = "".join(part["text"] for part in event["artifact"]["parts"])
    return task_id, state, answer


async def sent(url: str) -> tuple[str, str, str]:
    """Task id, state and answer text of one blocking request."""
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        task = (await client.post("/", json=rpc("message/send", message("Weather?")))).json()["result"]
    return task["id"], task["status"]["state"], "".join(part["text"] for part in task["artifacts"][0]["parts"])


async def by_connector(card) -> tuple[str, str, str]:
    record = await A2AConnector.asend_to_agent(card, "Weather?")
    return record["task_id"], record["task_state"], record["content"]


async def stored(url: str, task_ids: list[str]) -> list[tuple[str, str]]:
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        tasks = [(await client.post("/", json=rpc("tasks/get", {"id": task_id}))).json() for task_id in task_ids]
    return [(task["result"]["status"]["state"], task["result"]["artifacts"][0]["parts"][0]["text"]) for task in tasks]


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
async def test_the_first_requests_on_a_new_database_are_all_answered_and_a_second_server_reads_them(
    serve_on_loopback, agent_card, tmp_path, scripts, make_agent
):
    database = tmp_path / "tasks.db"
    first = make_agent(scripts, answers=4 * EACH)

    def card(url: str, streaming: bool):
        built = agent_card("forecaster", url + "/")
        built.capabilities.streaming = streaming
        return built

    with serve_on_loopback(build_app=lambda url: first.to_a2a(card(url, True), task_store=sqlite_store(database))) as url:
        answers = await asyncio.gather(
            *(streamed(url) for _ in range(EACH)),
            *(sent(url) for _ in range(EACH)),
            *(by_connector(card(url, streaming)) for streaming in (True, False) for _ in range(EACH)),
        )
        task_ids = [task_id for task_id, _, _ in answers]
        stored_by_the_first = await stored(url, task_ids)

    second = make_agent(scripts, answers=0)
    with serve_on_loopback(build_app=lambda url: second.to_a2a(card(url, True), task_store=sqlite_store(database))) as url:
        stored_by_the_second = await stored(url, task_ids)

    assert [(state, text) for _, state, text in answers] == [("completed", ANSWER)] * 4 * EACH
    assert len(set(task_ids)) == 4 * EACH
    assert stored_by_the_first == stored_by_the_second == [("completed", ANSWER)] * 4 * EACH


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
async def test_the_store_a_served_agent_reads_takes_first_uses_that_come_together(
    agent_card, tmp_path, scripts, make_agent
):
    # The served test above meets the first uses as they happen to overlap; here they all overlap.
    card = agent_card("forecaster", "http://127.0.0.1:1/")
    app = make_agent(scripts, answers=0).to_a2a(card, task_store=sqlite_store(tmp_path / "tasks.db"))
    store = request_handler_of(app).task_store
    tasks = [Task(id=uuid.uuid4().hex, context_id="c1", status=TaskStatus(state=TaskState.completed)) for _ in range(8)]

    await asyncio.gather(*(store.save(task) for task in tasks))

    assert [await store.get(task.id) for task in tasks] == tasks
