"""One task waiting for a sign-in, resumed twice while the first resume runs: through the same server, through
another server of the same app, through another app on the same store. Only the first resume runs; the other
is refused naming the task, and the task keeps the first resume's turn and answer."""

import asyncio
import contextlib
import threading

import httpx
import pytest

from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore
from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, read_calendar, say
from tests.adk_agent.test_adk_agent_served import blocking_send, rpc


def same_server(app, store, agent, first, serve):
    return contextlib.nullcontext(first)


def other_server_of_the_app(app, store, agent, first, serve):
    return serve(app)


def other_app_on_the_store(app, store, agent, first, serve):
    return serve(agent.to_a2a(make_card(agent.name, "http://127.0.0.1:1/"), task_store=store))


@pytest.mark.parametrize(
    ("second_route", "refusal"),
    [
        (same_server, "is already running on this server; send its next message once that run has ended"),
        (other_server_of_the_app, "is running on another server (event loop) of this application"),
        (other_app_on_the_store, "is running on another server (event loop) of this application"),
    ],
)
async def test_a_second_resume_while_the_first_runs_is_refused_and_the_first_answers(
    make_agent, serve_on_loopback, second_route, refusal
):
    entered, release = threading.Event(), threading.Event()

    async def held_answer():
        entered.set()
        await asyncio.to_thread(release.wait, 20)
        return say("Monday is free.")

    agent = make_agent([call("read_calendar", day="monday")], held_answer, tools=[read_calendar])
    store = BoundedInMemoryTaskStore()
    app = agent.to_a2a(make_card(agent.name, "http://127.0.0.1:1/"), task_store=store)

    with serve_on_loopback(app) as first:
        second = second_route(app, store, agent, first, serve_on_loopback)
        with second as second_url:
            async with httpx.AsyncClient(timeout=20) as client:
                waiting = (await client.post(first, json=blocking_send("What is on Monday?"))).json()["result"]
                resuming = asyncio.create_task(client.post(first, json=blocking_send("Signed in.", task=waiting)))
                try:
                    assert await asyncio.to_thread(entered.wait, 20)
                    refused = (await client.post(second_url, json=blocking_send("Signed in too.", task=waiting))).json()
                finally:
                    release.set()
                resumed = (await resuming).json()["result"]
                read_back = (await client.post(first, json=rpc("tasks/get", {"id": waiting["id"]}))).json()["result"]

    assert waiting["status"]["state"] == "auth-required"
    assert refusal in refused["error"]["message"] and waiting["id"] in refused["error"]["message"]
    assert resumed["status"]["state"] == "completed"
    assert resumed["artifacts"][0]["parts"][0]["text"] == "Monday is free."
    sent = [part["text"] for item in read_back["history"] if item["role"] == "user" for part in item["parts"]]
    assert read_back["status"]["state"] == "completed" and "Signed in." in sent and "Signed in too." not in sent
    # The model answered once after the sign-in: the refused resume never ran the agent.
    assert len(ScriptedAdkLlm.requests[agent.model]) == 2

