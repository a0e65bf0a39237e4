"""One application from `to_a2a`, served by several uvicorn servers each on a thread (a loop) of its own.

Every stream on every server answers and its task ends completed, readable through every server, on the
default store and on the SDK's SQL store; a cancel request that reaches another server than the one running
the task cancels it; a resubscription there is refused with an error that says where to ask.
"""

import asyncio
import contextlib
import json
import sys
import threading
from pathlib import Path

import httpx
import pytest
from langchain_core.tools import tool

from qorv_agents.agent import LangGraphReactAgent
from tests.executors.test_served_answers import message, rpc
from tests.executors.test_served_database_store import (
    ANSWER, adk_agent, graph_agent, pooled_sqlite_store, stored, streamed,
)
from tests.executors.test_to_a2a import HoldingFiveLevelsDown
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

pytestmark = pytest.mark.long_module

SERVERS = 3
STREAMS_EACH = 20


@pytest.fixture
def threads_switch_often():
    """Threads take turns far more often than by default, so the servers' loops meet inside each other's
    steps (a lock held, a queue being read) on every run, not once in a while."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def default_store(path: Path) -> None:
    return None  # to_a2a's own


def in_memory_sqlite_store(path: Path):
    # One connection, kept for good (the database lives in it): every loop must use that one.
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine

    return DatabaseTaskStore(create_async_engine("sqlite+aiosqlite:///:memory:"))


def sqlite_store_out_of_sight(path: Path):
    # A host's wrapper holding the SQL store further down than the package looks: its database unseen.
    return HoldingFiveLevelsDown(pooled_sqlite_store(path))


# The SQLite stores on the engine's defaults (SQLite's 5 s wait for the file's lock included): three servers
# write no more at once than one would.
@pytest.mark.parametrize(
    "make_store",
    [default_store, pooled_sqlite_store, in_memory_sqlite_store, sqlite_store_out_of_sight],
    ids=["default-store", "sqlite-store", "sqlite-in-memory", "sqlite-store-out-of-sight"],
)
@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
async def test_one_app_served_from_several_loops_answers_and_stores_every_stream(
    serve_on_loopback, agent_card, tmp_path, scripts, make_agent, make_store, threads_switch_often
):
    store = make_store(tmp_path / "tasks.db")
    options = {} if store is None else {"task_store": store}
    app = make_agent(scripts, answers=SERVERS * STREAMS_EACH).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), **options)
    with contextlib.ExitStack() as servers:
        urls = [servers.enter_context(serve_on_loopback(app)) for _ in range(SERVERS)]
        answers = await asyncio.gather(*(streamed(url) for url in urls for _ in range(STREAMS_EACH)))
        task_ids = [task_id for task_id, _, _ in answers]
        stored_tasks = [await stored(url, task_ids) for url in urls]
    if store is not None:
        await getattr(store, "inner", store).engine.dispose()

    assert [(state, text) for _, state, text in answers] == [("completed", ANSWER)] * SERVERS * STREAMS_EACH
    assert len(set(task_ids)) == SERVERS * STREAMS_EACH
    assert stored_tasks == [[("completed", ANSWER)] * SERVERS * STREAMS_EACH] * SERVERS


# -- a task running on one server, asked about through another ------------------------------------------


@pytest.fixture
def waiting_app(scripts, agent_card):
    """An app whose run waits in its tool until the test lets it go; the event that says it is in there."""
    entered, release = threading.Event(), threading.Event()

    @tool
    async def slow_lookup(city: str) -> str:
        """Look the city up."""
        entered.set()
        while not release.is_set():  # on the loop, so a cancel ends the wait (a thread's wait would outlive it)
            await asyncio.sleep(0.01)
        return "Sunny."

    model = scripts({"tool_calls": [{"id": "c1", "name": "slow_lookup", "args": {"city": "Oslo"}}]}, ANSWER)
    agent = LangGraphReactAgent(name="forecaster", instruction="Forecast.", model=model, tools=[slow_lookup])
    yield agent.to_a2a(agent_card("forecaster", "http://127.0.0.1:1/")), entered
    release.set()


async def stream_first_task_id(url: str, reply: asyncio.Future, events: list[dict]) -> None:
    """Stream one request, giving its task id as soon as the first event names it; every event into `events`."""
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        async with client.stream("POST", "/", json=rpc("message/stream", message("Weather?"))) as response:
            async for line in response.aiter_lines():
                if line.startswith("data:"):
                    event = json.loads(line.removeprefix("data:"))["result"]
                    events.append(event)
                    if not reply.done():
                        reply.set_result(event.get("taskId") or event["id"])


@pytest.fixture
async def running_task(serve_on_loopback, waiting_app):
    """The app on two servers, a task running (in its tool) on the first: the first's URL, the other's, the
    task (id and context id), the events its stream has had, and the stream's reader."""
    app, entered = waiting_app
    with serve_on_loopback(app) as running_on, serve_on_loopback(app) as other:
        first_event, events = asyncio.get_running_loop().create_future(), []
        stream = asyncio.create_task(stream_first_task_id(running_on, first_event, events))
        assert await asyncio.to_thread(entered.wait, 20)
        task = {"id": await first_event, "contextId": events[0]["contextId"]}
        yield running_on, other, task, events, stream
        stream.cancel()


async def test_a_cancel_sent_to_another_server_cancels_the_task_where_it_runs(running_task):
    _, other, task, events, stream = running_task
    async with httpx.AsyncClient(base_url=other, timeout=20) as client:
        canceled = (await client.post("/", json=rpc("tasks/cancel", {"id": task["id"]}))).json()
        await asyncio.wait_for(stream, 20)
        read_back = (await client.post("/", json=rpc("tasks/get", {"id": task["id"]}))).json()

    assert canceled["result"]["status"]["state"] == "canceled"
    assert events[-1]["status"]["state"] == "canceled" and events[-1]["final"] is True
    assert read_back["result"]["status"]["state"] == "canceled"


def further_message(task: dict) -> dict:
    continued = message("And tomorrow?")
    continued["message"].update(taskId=task["id"], contextId=task["contextId"])
    return continued


@pytest.mark.parametrize(
    ("method", "params", "request_named"),
    [
        pytest.param("tasks/resubscribe", lambda task: {"id": task["id"]}, "the resubscription", id="resubscribe"),
        pytest.param("message/stream", further_message, "its messages", id="streamed-message"),
        pytest.param("message/send", further_message, "its messages", id="sent-message"),
    ],
)
async def test_a_request_that_needs_the_running_tasks_queue_on_another_server_is_refused_naming_where_to_ask(
    running_task, method, params, request_named
):
    running_on, other, task, _, stream = running_task
    async with httpx.AsyncClient(base_url=other, timeout=20) as client:
        async with client.stream("POST", "/", json=rpc(method, params(task))) as response:
            body = (await response.aread()).decode()
    replies = [json.loads(line.removeprefix("data:")) for line in body.splitlines() if line.startswith("data:")]
    async with httpx.AsyncClient(base_url=running_on, timeout=20) as client:
        canceled = (await client.post("/", json=rpc("tasks/cancel", {"id": task["id"]}))).json()
    await asyncio.wait_for(stream, 20)

    [refusal] = replies or [json.loads(body)]
    assert refusal["error"]["message"] == (
        f"Task {task['id']} is running on another server (event loop) of this application; "
        f"send {request_named} to the server that started it"
    )
    # The task itself went on where it ran, untouched by the refusal.
    assert canceled["result"]["status"]["state"] == "canceled"
