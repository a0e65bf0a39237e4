"""The ADK agent served over A2A with a scripted model: what a client sees across requests.

Each test serves its own agent under uvicorn on 127.0.0.1 and talks JSON-RPC to it.
"""

import asyncio
import json
import subprocess
import sys
import textwrap
import threading
import time
import uuid
from contextlib import AsyncExitStack
from pathlib import Path

import httpx
import pytest

from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore
from tests.adk_agent.conftest import (
    LOGIN_URL, PROCESS_DEADLINE_SECONDS, ScriptedAdkLlm, call, make_card, read_calendar, say, session_count,
)

DELEGATED_REQUESTS = 61


def rpc(method: str, params: dict) -> dict:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


def blocking_send(text: str, task: dict | None = None) -> dict:
    """A blocking message/send; with `task`, the message continues that task."""
    message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}
    if task is not None:
        message.update(taskId=task["id"], contextId=task["contextId"])
    return rpc("message/send", {"message": message, "configuration": {"blocking": True}})


def status_text(task: dict) -> str:
    return task["status"]["message"]["parts"][0]["text"]


@pytest.fixture
def serve_agent(serve_on_loopback):
    """`serve_agent(agent)` serves the agent for the test and gives an HTTP client for it."""
    servers = []

    def serve(agent, **to_a2a_options) -> httpx.AsyncClient:
        server = serve_on_loopback(
            build_app=lambda base_url: agent.to_a2a(make_card(agent.name, base_url + "/"), **to_a2a_options)
        )
        servers.append(server)
        return httpx.AsyncClient(base_url=server.__enter__(), timeout=20)

    yield serve
    for server in servers:
        server.__exit__(None, None, None)


async def test_a_task_resumed_after_sign_in_continues_where_it_stopped(make_agent, serve_agent):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])

    async with serve_agent(agent) as client:
        first = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        assert first["status"]["state"] == "auth-required"
        assert status_text(first) == f"Authentication required to proceed. Visit {LOGIN_URL}"

        second = (await client.post("/", json=blocking_send("Signed in.", task=first))).json()["result"]

    assert second["status"]["state"] == "completed"
    assert second["artifacts"][0]["parts"][0]["text"] == "Monday is free."
    # The resumed run saw the question asked before the sign-in, then ended its session.
    resumed_request = ScriptedAdkLlm.requests[agent.model][1]
    asked = [part.text for content in resumed_request.contents for part in content.parts if part.text]
    assert asked[0] == "What is on Monday?" and asked[-1] == "Signed in."
    assert session_count(agent) == 0


async def test_cancelling_a_task_that_waits_for_sign_in_drops_its_session(make_agent, serve_agent):
    agent = make_agent([call("read_calendar", day="monday")], tools=[read_calendar])

    async with serve_agent(agent) as client:
        waiting = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        assert waiting["status"]["state"] == "auth-required" and session_count(agent) == 1

        canceled = (await client.post("/", json=rpc("tasks/cancel", {"id": waiting["id"]}))).json()["result"]

    assert canceled["status"]["state"] == "canceled"
    assert session_count(agent) == 0


@pytest.mark.parametrize(
    ("turns", "state"),
    [
        pytest.param([say("Sunny.")], "completed", id="completed"),
        pytest.param([RuntimeError("model down")], "failed", id="failed"),
    ],
)
async def test_a_served_task_drops_its_session_when_it_ends(make_agent, serve_agent, turns, state):
    agent = make_agent(*turns)

    async with serve_agent(agent) as client:
        ended = (await client.post("/", json=blocking_send("Weather?"))).json()["result"]

    assert ended["status"]["state"] == state
    assert session_count(agent) == 0


async def test_tasks_left_waiting_for_sign_in_expire_and_a_resumed_one_completes(make_agent, serve_agent):
    abandoned_count = 3
    agent = make_agent(
        *[[call("read_calendar", day="monday")] for _ in range(abandoned_count + 1)],
        say("Monday is free."),
        tools=[read_calendar],
    )
    # One past the store's bound on finished tasks: waiting tasks are bounded by their time instead.
    store = BoundedInMemoryTaskStore(max_finished_tasks=abandoned_count - 1)

    async with serve_agent(agent, task_store=store, sign_in_timeout_seconds=2) as client:
        abandoned = [
            (await client.post("/", json=blocking_send(f"Question {n}"))).json()["result"] for n in range(abandoned_count)
        ]
        resumed = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        assert [task["status"]["state"] for task in [*abandoned, resumed]] == ["auth-required"] * (abandoned_count + 1)
        assert session_count(agent) == abandoned_count + 1
        signed_in = (await client.post("/", json=blocking_send("Signed in.", task=resumed))).json()["result"]
        assert signed_in["status"]["state"] == "completed"

        deadline = time.monotonic() + 20
        while session_count(agent) or len(store.tasks) > 1:
            assert time.monotonic() < deadline, "tasks waiting for sign-in were never dropped"
            await asyncio.sleep(0.1)

        for task in abandoned:
            lookup = (await client.post("/", json=rpc("tasks/get", {"id": task["id"]}))).json()
            assert lookup["error"]["message"] == "Task not found"
            late = (await client.post("/", json=blocking_send("Signed in.", task=task))).json()
            assert late["error"]["message"] == f"Task {task['id']} was specified but does not exist"
        kept = (await client.post("/", json=rpc("tasks/get", {"id": resumed["id"]}))).json()["result"]

    assert kept["status"]["state"] == "completed"
    assert kept["artifacts"][0]["parts"][0]["text"] == "Monday is free."


class _PausableStore(BoundedInMemoryTaskStore):
    """A store whose read of one task can be held, as a store across the network holds it, until released."""

    def __init__(self) -> None:
        super().__init__()
        self.held_id: str | None = None
        self.release = threading.Event()

    async def get(self, task_id, *args, **kwargs):
        task = await super().get(task_id, *args, **kwargs)
        if task_id == self.held_id:
            await asyncio.to_thread(self.release.wait, 20)
        return task


async def _streamed_answer(client: httpx.AsyncClient, request: dict) -> dict:
    request = {**request, "method": "message/stream"}
    async with client.stream("POST", "/", json=request) as response:
        async for line in response.aiter_lines():
            if line.startswith("data:"):
                return json.loads(line.removeprefix("data:"))
    raise AssertionError("the stream carried no event")


async def _until_dropped(store: BoundedInMemoryTaskStore, task_id: str) -> None:
    deadline = time.monotonic() + 20
    while task_id in store.tasks:
        assert time.monotonic() < deadline, "the task waiting for a sign-in was never dropped"
        await asyncio.sleep(0.05)


async def _sent_answer(client: httpx.AsyncClient, request: dict) -> dict:
    return (await client.post("/", json=request)).json()


@pytest.mark.parametrize("send", [_sent_answer, _streamed_answer], ids=["message-send", "message-stream"])
@pytest.mark.parametrize("moment", ["read-as-time-ran-out", "while-being-dropped", "after-a-restart"])
async def test_a_task_resumed_as_its_sign_in_time_runs_out_is_not_found(make_agent, serve_agent, send, moment):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])
    restarted = make_agent(say("Monday is free."), tools=[read_calendar])
    store = _PausableStore()
    dropping = threading.Event()
    end_session = agent._end_task_session

    async def held_end_session(task_id: str) -> None:
        # A session service across the network takes a while to drop a session.
        dropping.set()
        await asyncio.to_thread(store.release.wait, 20)
        await end_session(task_id)

    # The server that stops (a restart) never runs its clock out while the test lasts.
    sign_in_seconds = 3600 if moment == "after-a-restart" else 1
    async with AsyncExitStack() as clients:
        client = await clients.enter_async_context(
            serve_agent(agent, task_store=store, sign_in_timeout_seconds=sign_in_seconds)
        )
        waiting = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        assert waiting["status"]["state"] == "auth-required"
        if moment == "read-as-time-ran-out":
            # The server reads the task just before its time runs out, and goes on only once it is dropped.
            store.held_id = waiting["id"]
            resuming = asyncio.create_task(send(client, blocking_send("Signed in.", task=waiting)))
            await _until_dropped(store, waiting["id"])
            store.release.set()
            resumed = await resuming
        elif moment == "while-being-dropped":
            agent._end_task_session = held_end_session
            assert await asyncio.to_thread(dropping.wait, 20)
            resumed = await send(client, blocking_send("Signed in.", task=waiting))
            store.release.set()
        else:
            # The store outlives the server; the new server's agent has no session, nor a clock, for the task.
            # Within the task's time it stays as stored (another process may hold its session); the resume
            # that cannot go on here is refused, naming why, and no model runs without the turn before.
            client = await clients.enter_async_context(serve_agent(restarted, task_store=store))
            resumed = await send(client, blocking_send("Signed in.", task=waiting))
            lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()
            assert "this server process does not hold its session" in resumed["error"]["message"], resumed
            assert lookup["result"]["status"]["state"] == "auth-required", lookup
            assert len(ScriptedAdkLlm.requests[agent.model]) == 1 and restarted.model not in ScriptedAdkLlm.requests
            return
        await _until_dropped(store, waiting["id"])
        lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()

    assert resumed["error"]["message"] == f"Task {waiting['id']} was specified but does not exist"
    assert lookup["error"]["message"] == "Task not found"
    # No model ran without what came before the sign-in.
    assert len(ScriptedAdkLlm.requests[agent.model]) == 1 and restarted.model not in ScriptedAdkLlm.requests
    assert session_count(restarted if moment == "after-a-restart" else agent) == 0


async def test_a_served_coordinator_keeps_no_session_of_its_adk_sub_agent(make_agent, serve_agent):
    from qorv_inference.lm_invoker import register_script, unregister_script

    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    helper = make_agent(*[say(f"Sunny, day {n}.") for n in range(DELEGATED_REQUESTS)], name="forecaster")
    delegate = {"response": "", "tool_calls": [{"id": "d1", "name": "delegate_to_forecaster", "args": {"query": "?"}}]}
    script = f"coordinator-{uuid.uuid4().hex}"
    register_script(script, [delegate, {"response": "Done."}] * DELEGATED_REQUESTS)
    coordinator = LangGraphReactAgent(name="coordinator", model=f"scripted/{script}", agents=[helper])

    try:
        async with serve_agent(coordinator) as client:
            for n in range(DELEGATED_REQUESTS):
                answered = (await client.post("/", json=blocking_send(f"Weather {n}?"))).json()["result"]
                assert answered["status"]["state"] == "completed", answered["status"]
    finally:
        unregister_script(script)

    # Every delegation ran the sub-agent, and none left its session behind.
    assert len(ScriptedAdkLlm.requests[helper.model]) == DELEGATED_REQUESTS
    assert session_count(helper) == 0


FIRST_REQUEST = textwrap.dedent(
    """
    import asyncio, json, sys, uuid
    import httpx
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent
    from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, say

    def get_weather(city: str) -> str:
        "Gives the weather for a city."
        return "Sunny."

    async def main(model):
        ScriptedAdkLlm.turns[model] = [[call("get_weather", city="Oslo")], say("Sunny.")]
        agent = GoogleADKAgent("assistant", "Help the user.", model, tools=[get_weather])
        app = agent.to_a2a(make_card("assistant", "http://127.0.0.1/"))
        before = set(sys.modules)
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", timeout=20) as client:
            message = {"role": "user", "parts": [{"kind": "text", "text": "Weather?"}], "messageId": uuid.uuid4().hex}
            request = {"jsonrpc": "2.0", "id": "1", "method": "message/send", "params": {"message": message}}
            task = (await client.post("/", json=request)).json()["result"]
        print(json.dumps({"state": task["status"]["state"], "imported": sorted(set(sys.modules) - before)}))

    asyncio.run(main(sys.argv[1]))
    """
)


def test_a_served_agent_imports_what_its_runs_need_before_the_first_request(scripted_model):
    # A fresh process: nothing of the ADK runner is imported yet.
    first = subprocess.run(
        [sys.executable, "-c", FIRST_REQUEST, scripted_model()],
        cwd=Path(__file__).resolve().parents[2], capture_output=True, text=True, timeout=PROCESS_DEADLINE_SECONDS,
    )
    assert first.returncode == 0, first.stderr[-2000:]
    reading = json.loads(first.stdout.strip().splitlines()[-1])

    assert reading["state"] == "completed"
    # Imported on the server's loop, the runner's modules (some 350) stalled the first request for about a second.
    assert len(reading["imported"]) < 20, reading["imported"]
