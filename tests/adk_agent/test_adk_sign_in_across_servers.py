"""One ADK app served by two servers, each on a loop of its own: a task left waiting for a sign-in on one
server is resumed through the other, and its sign-in clock, which runs on the first server's loop, stops."""

import asyncio
import time

import httpx

from tests.adk_agent.conftest import call, make_card, read_calendar, say
from tests.adk_agent.test_adk_agent_served import blocking_send, rpc
from tests.executors.test_to_a2a import request_handler_of


async def _until_stopped(clock: asyncio.Handle) -> None:
    """Until the sign-in clock is stopped, or 30 s (a loaded machine) have passed."""
    deadline = time.monotonic() + 30
    while not clock.cancelled() and time.monotonic() < deadline:
        await asyncio.sleep(0.01)


async def test_a_task_waiting_for_sign_in_on_one_server_resumes_through_another(make_agent, serve_on_loopback):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])
    app = agent.to_a2a(make_card(agent.name, "http://127.0.0.1:1/"))
    executor = request_handler_of(app).agent_executor

    with serve_on_loopback(app) as first, serve_on_loopback(app) as second:
        async with httpx.AsyncClient(base_url=first, timeout=20) as client:
            waiting = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        [(clock, clock_loop)] = executor._sign_in_expiries.values()
        async with httpx.AsyncClient(base_url=second, timeout=20) as client:
            resumed = (await client.post("/", json=blocking_send("Signed in.", task=waiting))).json()["result"]
            read_back = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()["result"]
        # Stopped while the servers run, not by their shutting down.
        await _until_stopped(clock)
        stopped_while_serving = clock.cancelled() and not clock_loop.is_closed()

    assert waiting["status"]["state"] == "auth-required"
    assert resumed["status"]["state"] == "completed" and resumed["artifacts"][0]["parts"][0]["text"] == "Monday is free."
    assert read_back["status"]["state"] == "completed"
    assert executor._sign_in_expiries == {} and stopped_while_serving


async def test_past_the_most_waiting_sign_ins_a_wait_begun_on_another_servers_loop_is_dropped(
    make_agent, serve_on_loopback
):
    # The bound is the app's, over all its loops: one past it on the second server drops the first server's wait,
    # whose clock is stopped on the loop it runs on.
    agent = make_agent(
        [call("read_calendar", day="monday")], [call("read_calendar", day="tuesday")], say("Tuesday is free."),
        tools=[read_calendar],
    )
    app = agent.to_a2a(make_card(agent.name, "http://127.0.0.1:1/"), max_waiting_sign_ins=1)
    executor = request_handler_of(app).agent_executor

    with serve_on_loopback(app) as first, serve_on_loopback(app) as second:
        async with httpx.AsyncClient(base_url=first, timeout=20) as client:
            dropped = (await client.post("/", json=blocking_send("What is on Monday?"))).json()["result"]
        [(clock, _)] = executor._sign_in_expiries.values()
        async with httpx.AsyncClient(base_url=second, timeout=20) as client:
            kept = (await client.post("/", json=blocking_send("And Tuesday?"))).json()["result"]
            await _until_stopped(clock)
            late = (await client.post("/", json=blocking_send("Signed in.", task=dropped))).json()
            resumed = (await client.post("/", json=blocking_send("Signed in.", task=kept))).json()["result"]

    assert (dropped["status"]["state"], kept["status"]["state"]) == ("auth-required", "auth-required")
    assert clock.cancelled()
    assert late["error"]["message"] == f"Task {dropped['id']} was specified but does not exist"
    assert resumed["status"]["state"] == "completed" and resumed["artifacts"][0]["parts"][0]["text"] == "Tuesday is free."
    assert executor._sign_in_expiries == {}
