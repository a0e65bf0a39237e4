"""A served agent on the SDK's SQL task store (a SQLite file): the first requests on a new database, sent
together, are all answered and stored, and a second server on the same database reads what the first
one finished. The store a served agent reads is set up once whatever loops use it (a loop per call, one
run by hand and closed, uvloop, a notebook's running loop, each in threads of their own), a set-up that
failed in one loop is tried again from another, and a first use cancelled leaves the others to finish.
A call whose caller's loop ends while it is under way (closed by hand, uvloop, the end of `asyncio.run`, a
thread's loop) leaves the store to the next calls, one past an in-memory database's one connection; a
request whose store call fails on the database, or cannot reach it, is answered with the reason.

Clients: plain HTTP (JSON-RPC and server-sent events read by hand), and our connector with a card that
streams and one that does not.
"""

import asyncio
import concurrent.futures
import contextlib
import functools
import gc
import json
import re
import sqlite3
import subprocess
import sys
import textwrap
import threading
import uuid
from collections.abc import Awaitable, Callable, Coroutine, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
import uvloop
from a2a.server.tasks import InMemoryTaskStore, TaskStore
from a2a.types import Task, TaskState, TaskStatus
from a2a.utils.errors import ServerError
from google.genai import types

from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore
from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.abandoned_work import collect_abandoned_work
from tests.adk_agent.test_adk_sign_in import REPO, PassingOnStore, sqlite_store
from tests.connector.early_exit_host import Notebook, by_hand, run_per_call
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


def served_store(make_agent, scripts, agent_card, database: Path):
    """The task store the request handler of an agent served on a SQLite file reads."""
    card = agent_card("forecaster", "http://127.0.0.1:1/")
    app = make_agent(scripts, answers=0).to_a2a(card, task_store=sqlite_store(database))
    return request_handler_of(app).task_store


def finished_task() -> Task:
    return Task(id=uuid.uuid4().hex, context_id="c1", status=TaskStatus(state=TaskState.completed))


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
    store = served_store(make_agent, scripts, agent_card, tmp_path / "tasks.db")
    tasks = [finished_task() for _ in range(8)]

    await asyncio.gather(*(store.save(task) for task in tasks))

    assert [await store.get(task.id) for task in tasks] == tasks


# -- first uses from many event loops ---------------------------------------------------------------

# A bound on every wait for a use run in another thread or loop.
LOOP_DEADLINE_SECONDS = 30


@pytest.fixture
def loop_runners() -> Iterator[dict[str, Callable[[Callable[[], Coroutine[Any, Any, None]]], None]]]:
    notebook = Notebook()
    yield {
        "asyncio.run": lambda use: asyncio.run(use()),
        "by-hand": run_per_call(by_hand),
        "uvloop": lambda use: uvloop.run(use()),
        "notebook": notebook.run,
    }
    notebook.close()


def in_threads(uses: list[tuple[Callable[..., None], Callable[[], Coroutine[Any, Any, None]]]]) -> list[BaseException]:
    """Run each (runner, use) in a thread of its own, all starting together; the errors they raised."""
    start = threading.Barrier(len(uses))
    errors: list[BaseException] = []

    def work(run: Callable[..., None], use: Callable[[], Coroutine[Any, Any, None]]) -> None:
        try:
            start.wait(LOOP_DEADLINE_SECONDS)
            run(use)
        except BaseException as error:  # reported by the test's thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=pair, daemon=True) for pair in uses]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(LOOP_DEADLINE_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a first use never ended"
    return errors


def save_and_read(store, task: Task) -> Callable[[], Coroutine[Any, Any, None]]:
    async def use() -> None:
        await store.save(task)
        assert await store.get(task.id) == task

    return use


# Reads the tasks named on its command line from the database, as a restarted server's store would.
SECOND_PROCESS = textwrap.dedent(
    """
    import asyncio, sys
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine

    async def main(database, task_ids):
        store = DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{database}"))
        for task_id in task_ids:
            task = await store.get(task_id)
            print(task_id, task.status.state.value if task else "missing")

    asyncio.run(main(sys.argv[1], sys.argv[2:]))
    """
)

FIRST_USES = 12


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
def test_first_uses_from_many_loops_at_once_are_all_stored(agent_card, tmp_path, scripts, make_agent, loop_runners):
    database = tmp_path / "tasks.db"
    store = served_store(make_agent, scripts, agent_card, database)
    tasks = [finished_task() for _ in range(FIRST_USES)]
    runners = list(loop_runners.values())

    errors = in_threads([(runners[index % len(runners)], save_and_read(store, task)) for index, task in enumerate(tasks)])

    assert errors == []
    second = subprocess.run(
        [sys.executable, "-c", SECOND_PROCESS, str(database), *(task.id for task in tasks)],
        cwd=REPO, capture_output=True, text=True, timeout=LOOP_DEADLINE_SECONDS,
    )
    assert second.returncode == 0, second.stderr[-2000:]
    assert second.stdout.split() == [word for task in tasks for word in (task.id, "completed")]


@pytest.mark.parametrize("second_loop", ["asyncio.run", "by-hand", "uvloop", "notebook"])
def test_a_set_up_that_failed_in_one_loop_is_tried_again_from_another(
    agent_card, tmp_path, scripts, loop_runners, second_loop
):
    # At first the file holds no database (a copy still being restored, say): the set-up fails.
    database = tmp_path / "tasks.db"
    database.write_text("not yet a database\n" * 20)
    store = served_store(graph_agent, scripts, agent_card, database)

    async def uses_together(tasks: list[Task]) -> list[Any]:
        return await asyncio.gather(*(save_and_read(store, task)() for task in tasks), return_exceptions=True)

    failed_tasks = [finished_task(), finished_task()]
    failed = asyncio.run(uses_together(failed_tasks))
    database.unlink()
    tasks = [finished_task(), finished_task()]
    outcome: list[Any] = []

    async def second_uses() -> None:
        outcome.extend(await uses_together(tasks))

    loop_runners[second_loop](second_uses)

    # Each use fails with an error naming what it could not do and the database's reason.
    assert [(type(error).__name__, type(error.__cause__).__name__) for error in failed] == [("ServerError", "DatabaseError")] * 2
    assert [str(error) for error in failed] == [
        f"The task store could not store task {task.id}: DatabaseError: file is not a database" for task in failed_tasks
    ]
    assert outcome == [None, None]


@pytest.mark.parametrize("cancelled", [0, 1], ids=["the-use-setting-it-up", "a-use-waiting-for-it"])
async def test_a_first_use_cancelled_leaves_the_others_to_finish(agent_card, tmp_path, scripts, cancelled):
    store = served_store(graph_agent, scripts, agent_card, tmp_path / "tasks.db")
    tasks = [finished_task() for _ in range(3)]
    uses = [asyncio.create_task(save_and_read(store, task)()) for task in tasks]
    await asyncio.sleep(0)  # the first use is setting the store up, the others wait for it

    uses[cancelled].cancel()
    outcome = await asyncio.wait_for(asyncio.gather(*uses, return_exceptions=True), LOOP_DEADLINE_SECONDS)

    assert [type(result).__name__ for result in outcome] == [
        "CancelledError" if index == cancelled else "NoneType" for index in range(3)
    ]
    assert [await store.get(task.id) for index, task in enumerate(tasks) if index != cancelled] == [
        task for index, task in enumerate(tasks) if index != cancelled
    ]


# -- an engine that pools its connections, from several loops; a locked database ------------------------------


def pooled_sqlite_store(path: Path, **connect_args: Any):
    """The SDK's SQL store on an engine with its default pool, which keeps connections on the loop that opened them."""
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine

    return DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{path}", connect_args=connect_args))


SERVERS = 3
STREAMS_EACH = 20


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
async def test_one_store_on_a_pooling_engine_served_from_several_loops_answers_and_stores_every_stream(
    serve_on_loopback, agent_card, tmp_path, scripts, make_agent
):
    # One store, served by apps each in a thread with a loop of its own; the engine's pool serves one of them.
    agent = make_agent(scripts, answers=SERVERS * STREAMS_EACH)
    store = pooled_sqlite_store(tmp_path / "t.db")
    with contextlib.ExitStack() as servers:
        urls = [
            servers.enter_context(serve_on_loopback(agent.to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)))
            for _ in range(SERVERS)
        ]
        answers = await asyncio.gather(*(streamed(url) for url in urls for _ in range(STREAMS_EACH)))
        task_ids = [task_id for task_id, _, _ in answers]
        stored_tasks = [await stored(url, task_ids) for url in urls]

    # The pool's connections are on a loop that has ended: closed from this one.
    await store.engine.dispose()

    assert [(state, text) for _, state, text in answers] == [("completed", ANSWER)] * SERVERS * STREAMS_EACH
    assert stored_tasks == [[("completed", ANSWER)] * SERVERS * STREAMS_EACH] * SERVERS


async def test_first_uses_waiting_on_a_set_up_that_fails_on_a_locked_database_fail_with_it(
    agent_card, tmp_path, scripts
):
    database = tmp_path / "tasks.db"
    app = graph_agent(scripts, answers=0).to_a2a(
        agent_card("forecaster", "http://127.0.0.1:1/"), task_store=pooled_sqlite_store(database, timeout=0.2)
    )
    store = request_handler_of(app).task_store
    attempts = 0
    set_up = store.store.initialize

    async def counted_set_up() -> None:
        nonlocal attempts
        attempts += 1
        await set_up()

    store.store.initialize = counted_set_up
    # Another process holds the database's lock: each attempt waits out the timeout, then fails.
    holder = sqlite3.connect(database)
    holder.execute("BEGIN EXCLUSIVE")
    tasks = [finished_task() for _ in range(8)]
    try:
        outcome = await asyncio.gather(*(store.save(task) for task in tasks), return_exceptions=True)
    finally:
        holder.rollback()
        holder.close()

    # One attempt, and every use waiting on it failed with it, rather than each trying again in its turn.
    assert attempts == 1
    assert [error.__cause__ for error in outcome] == [outcome[0].__cause__] * 8
    assert [str(error) for error in outcome] == [
        f"The task store could not store task {task.id}: OperationalError: database is locked" for task in tasks
    ]
    # Once the lock is gone, the next use sets the store up.
    await store.save(tasks[0])
    assert attempts == 2 and await store.get(tasks[0].id) == tasks[0]
    await store.store.engine.dispose()


# -- how many connections the store's calls hold, over every loop ---------------------------------------------


def store_on_engine(scripts, agent_card, url: str, **engine_options: Any):
    """The task store a served agent reads, on the SDK's SQL store on an engine made with these options;
    the engine's pool, with the count of connections checked out of it (or of any loop's copy) at most."""
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(url, **engine_options)
    counts, guard = {"out": 0, "most": 0}, threading.Lock()

    def checked_out(*_: Any) -> None:
        with guard:
            counts["out"] += 1
            counts["most"] = max(counts["most"], counts["out"])

    def checked_in(*_: Any) -> None:
        with guard:
            counts["out"] -= 1

    # Before the first use: each other loop's engine copies the pool's listeners when it is made.
    event.listen(engine.sync_engine.pool, "checkout", checked_out)
    event.listen(engine.sync_engine.pool, "checkin", checked_in)
    app = graph_agent(scripts, answers=0).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=DatabaseTaskStore(engine))
    return request_handler_of(app).task_store, engine, counts


@pytest.mark.parametrize(
    ("database", "engine_options", "most"),
    [
        pytest.param("file", {}, 15, id="default-pool"),  # 5 and an overflow of 10
        pytest.param("file", {"pool_size": 1, "max_overflow": 1}, 2, id="pool-of-two"),
        pytest.param("memory", {}, 1, id="in-memory-one-connection"),
    ],
)
def test_store_calls_from_many_loops_hold_no_more_connections_than_the_hosts_pool_allows(
    agent_card, tmp_path, scripts, loop_runners, database, engine_options, most
):
    url = f"sqlite+aiosqlite:///{tmp_path / 'tasks.db'}" if database == "file" else "sqlite+aiosqlite:///:memory:"
    store, engine, counts = store_on_engine(scripts, agent_card, url, **engine_options)
    # Each loop sends one more call at once than the pool allows, on the engine's defaults (SQLite's 5 s lock wait).
    tasks = {name: [finished_task() for _ in range(most + 1)] for name in loop_runners}

    def saves(batch: list[Task]) -> Callable[[], Coroutine[Any, Any, None]]:
        async def use() -> None:
            await asyncio.gather(*(store.save(task) for task in batch))

        return use

    errors = in_threads([(loop_runners[name], saves(batch)) for name, batch in tasks.items()])
    every_task = [task for batch in tasks.values() for task in batch]
    read_back: list[Any] = []

    async def read_all() -> None:
        read_back.extend([await store.get(task.id) for task in every_task])

    for run in loop_runners.values():  # the one database, whichever loop reads it
        run(read_all)
    asyncio.run(engine.dispose())

    assert errors == []
    assert read_back == every_task * len(loop_runners)
    assert 1 <= counts["most"] <= most


# -- a call whose caller's loop ends while it is under way ----------------------------------------------------


def held_in_the_driver(scripts, agent_card, url: str):
    """The task store a served agent reads, on the SDK's SQL store, whose first insert once set up is held
    in the database driver's own thread (an SQL function a trigger calls) until `release` is set."""
    from sqlalchemy import event, text

    store, engine, _ = store_on_engine(scripts, agent_card, url)
    entered, release = threading.Event(), threading.Event()

    def hold() -> int:
        if not entered.is_set():
            entered.set()
            release.wait(LOOP_DEADLINE_SECONDS)
        return 1

    event.listen(engine.sync_engine, "connect", lambda connection, _: connection.create_function("hold", 0, hold))

    async def set_up() -> None:
        await store.get("set-up")
        async with engine.begin() as connection:
            await connection.execute(text("CREATE TRIGGER held BEFORE INSERT ON tasks BEGIN SELECT hold(); END"))

    asyncio.run(set_up())
    return store, engine, entered, release


def closed_by_hand(call: Coroutine[Any, Any, None], entered: threading.Event, new_loop=asyncio.new_event_loop) -> None:
    loop = new_loop()
    left = loop.create_task(call)
    while not entered.is_set():
        loop.run_until_complete(asyncio.sleep(0.01))
    loop.close()
    # The host's own task, left on its closed loop on purpose: asyncio would report it as it is collected.
    left._log_destroy_pending = False


def asyncio_run_ended(call: Coroutine[Any, Any, None], entered: threading.Event) -> None:
    async def leave_it_running() -> None:
        asyncio.create_task(call)  # cancelled as asyncio.run ends
        await asyncio.to_thread(entered.wait, LOOP_DEADLINE_SECONDS)

    asyncio.run(leave_it_running())


def uvloop_closed(call: Coroutine[Any, Any, None], entered: threading.Event) -> None:
    closed_by_hand(call, entered, uvloop.new_event_loop)


def a_threads_loop_closed(call: Coroutine[Any, Any, None], entered: threading.Event) -> None:
    thread = threading.Thread(target=closed_by_hand, args=(call, entered), daemon=True)
    thread.start()
    thread.join(LOOP_DEADLINE_SECONDS)


@pytest.mark.parametrize("database", ["file", "memory"])
@pytest.mark.parametrize(
    ("end_its_loop", "first_kept"),
    [(closed_by_hand, True), (uvloop_closed, True), (asyncio_run_ended, False), (a_threads_loop_closed, True)],
    ids=["loop-by-hand-closed", "uvloop-closed", "asyncio-run-ended", "a-threads-loop-closed"],
)
def test_a_call_whose_loop_ends_while_it_is_under_way_leaves_the_store_to_the_next_calls(
    agent_card, tmp_path, scripts, database, end_its_loop, first_kept
):
    url = f"sqlite+aiosqlite:///{tmp_path / 'tasks.db'}" if database == "file" else "sqlite+aiosqlite:///:memory:"
    store, engine, entered, release = held_in_the_driver(scripts, agent_card, url)
    first, later = finished_task(), [finished_task() for _ in range(3)]  # one past an in-memory database's one connection

    end_its_loop(store.save(first), entered)
    assert entered.is_set()
    release.set()

    async def next_calls() -> list[Any]:
        await asyncio.wait_for(asyncio.gather(*(store.save(task) for task in later)), LOOP_DEADLINE_SECONDS)
        return [await store.get(task.id) for task in [first, *later]]

    found = asyncio.run(next_calls())
    asyncio.run(engine.dispose())

    # A call whose loop was closed ends where it runs: what it was given is stored. One cancelled may be lost.
    assert found[1:] == later
    if first_kept:
        assert found[0] == first
    collect_abandoned_work()  # the host's task left on its closed loop goes with this test


def test_a_call_waiting_its_turn_ends_at_its_callers_cancel_and_leaves_its_turn(agent_card, tmp_path, scripts):
    store, engine, entered, release = held_in_the_driver(scripts, agent_card, f"sqlite+aiosqlite:///{tmp_path / 't.db'}")
    first, second, third = finished_task(), finished_task(), finished_task()
    holder = threading.Thread(target=asyncio.run, args=(store.save(first),), daemon=True)
    holder.start()
    assert entered.wait(LOOP_DEADLINE_SECONDS)

    try:
        with pytest.raises(TimeoutError):
            asyncio.run(asyncio.wait_for(store.save(second), 0.2))
    finally:
        release.set()
        holder.join(LOOP_DEADLINE_SECONDS)

    async def save_third_and_read() -> list[Any]:
        await asyncio.wait_for(store.save(third), LOOP_DEADLINE_SECONDS)
        return [await store.get(task.id) for task in (first, second, third)]

    found = asyncio.run(save_third_and_read())
    asyncio.run(engine.dispose())

    assert found == [first, None, third]


@pytest.mark.parametrize("method", ["message/stream", "message/send"])
async def test_a_request_whose_store_call_fails_is_answered_with_the_databases_reason(
    serve_on_loopback, agent_card, tmp_path, scripts, method
):
    database = tmp_path / "tasks.db"
    store = pooled_sqlite_store(database, timeout=0.2)
    app = graph_agent(scripts, answers=1).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)
    with serve_on_loopback(app) as url:
        assert (await streamed(url))[1:] == ("completed", ANSWER)  # the store is set up
        holder = sqlite3.connect(database)  # another process holds the database's lock
        holder.execute("BEGIN EXCLUSIVE")
        try:
            async with httpx.AsyncClient(base_url=url, timeout=30) as client:
                async with client.stream("POST", "/", json=rpc(method, message("Weather?"))) as response:
                    body = (await response.aread()).decode()
        finally:
            holder.rollback()
            holder.close()
    await store.engine.dispose()

    # A stream ends with the error, rather than being cut; neither names the statement or its parameters.
    replies = [json.loads(line.removeprefix("data:")) for line in body.splitlines() if line.startswith("data:")]
    replies = replies or [json.loads(body)]
    assert len(replies) == 1 and "result" not in replies[0]
    assert re.fullmatch(
        r"The task store could not read task [-0-9a-f]+: OperationalError: database is locked", replies[0]["error"]["message"]
    )


class UnreachableStore(InMemoryTaskStore):
    """A store whose database cannot be reached: its driver's refusal reaches the store as a plain OSError."""

    async def save(self, task: Task, context: Any = None) -> None:
        raise ConnectionRefusedError(111, "Connect call failed")


@pytest.mark.parametrize("make_agent", [graph_agent, adk_agent], ids=["graph", "adk"])
@pytest.mark.parametrize("method", ["message/stream", "message/send"])
async def test_a_request_whose_store_cannot_reach_its_database_is_answered_with_the_reason(
    serve_on_loopback, agent_card, scripts, method, make_agent
):
    # The request is answered at once, and the server stops at once (the run is not left waiting).
    app = make_agent(scripts, answers=1).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=UnreachableStore())
    with serve_on_loopback(app) as url:
        async with httpx.AsyncClient(base_url=url, timeout=10) as client:
            async with client.stream("POST", "/", json=rpc(method, message("Weather?"))) as response:
                body = (await response.aread()).decode()

    replies = [json.loads(line.removeprefix("data:")) for line in body.splitlines() if line.startswith("data:")]
    replies = replies or [json.loads(body)]
    assert len(replies) == 1 and "result" not in replies[0]
    assert re.fullmatch(
        r"The task store could not store task [-0-9a-f]+: ConnectionRefusedError: \[Errno 111\] Connect call failed",
        replies[0]["error"]["message"],
    )


# -- calls waiting their turn behind a call that meets a locked database ----------------------------------------

LOCK_WAIT_SECONDS = 1.0


def counted_store_calls(store) -> dict[str, int]:
    """Counts the calls that reach the SDK's store behind the view (each waits out a held lock)."""
    counts = {"calls": 0}
    inner = store.store
    for name in ("get", "save"):
        original = getattr(inner, name)

        async def counted(*args: Any, _original=original, **kwargs: Any) -> Any:
            counts["calls"] += 1
            return await _original(*args, **kwargs)

        setattr(inner, name, counted)
    return counts


@contextlib.contextmanager
def locked(database: Path) -> Iterator[None]:
    """Another process's connection holds the database's lock for the block."""
    holder = sqlite3.connect(database)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        yield
    finally:
        holder.rollback()
        holder.close()


@pytest.mark.parametrize("waiting", [8, 50])
@pytest.mark.parametrize("caller", ["asyncio.run", "server-loop"])
def test_calls_waiting_behind_a_call_that_meets_a_locked_database_fail_with_it(
    serve_on_loopback, agent_card, tmp_path, scripts, caller, waiting
):
    # Each call that reaches the database waits out the lock: one after another, the last request
    # failed after `waiting` lock waits. Now those queued fail with the one that met the lock.
    database = tmp_path / "tasks.db"
    sql_store = pooled_sqlite_store(database, timeout=LOCK_WAIT_SECONDS)
    app = graph_agent(scripts, answers=waiting).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=sql_store)
    store = request_handler_of(app).task_store
    tasks = [finished_task() for _ in range(waiting)]
    asyncio.run(store.save(tasks[0]))  # set up, before the lock
    counts = counted_store_calls(store)

    async def reads() -> list[str]:
        outcome = await asyncio.gather(*(store.get(task.id) for task in tasks), return_exceptions=True)
        return [str(error) for error in outcome]

    async def requests(url: str) -> list[str]:
        async with httpx.AsyncClient(base_url=url, timeout=60, limits=httpx.Limits(max_connections=None)) as client:
            replies = await asyncio.gather(*(client.post("/", json=rpc("message/send", message("Weather?"))) for _ in tasks))
        return [reply.json()["error"]["message"] for reply in replies]

    with locked(database):
        if caller == "asyncio.run":
            errors = asyncio.run(reads())
        else:
            with serve_on_loopback(app) as url:
                errors = asyncio.run(requests(url))
    calls_while_locked = counts["calls"]
    after = asyncio.run(store.get(tasks[0].id))  # the lock is gone: the next call goes through
    asyncio.run(sql_store.engine.dispose())

    assert [re.sub(r"task [-0-9a-f]+", "task T", error) for error in errors] == [
        "The task store could not read task T: OperationalError: database is locked"
    ] * waiting
    # One lock wait for all of them (a request that arrives after the first failed may wait once more).
    assert 1 <= calls_while_locked <= (1 if caller == "asyncio.run" else 3)
    assert after == tasks[0]


# -- a task whose save fails while its run goes on -------------------------------------------------------------


def lock_at_first_save(sql_store, database: Path, state: str) -> Callable[[], None]:
    """Another connection takes the database's lock just before the first save of a task in this state
    (which then waits out the lock and fails, as when the lock appears mid-run); returns the release."""
    holder = sqlite3.connect(database, check_same_thread=False)
    original, taken = sql_store.save, threading.Event()

    async def save(task: Task, *args: Any, **kwargs: Any) -> None:
        if task.status.state.value == state and not taken.is_set():
            taken.set()
            holder.execute("BEGIN EXCLUSIVE")
        await original(task, *args, **kwargs)

    sql_store.save = save

    def release() -> None:
        if holder.in_transaction:
            holder.rollback()
        holder.close()

    return release


class RefusingStore(InMemoryTaskStore):
    """An in-memory store whose database refuses every save from the first of a task in the given state
    until `back` is set."""

    def __init__(self, state: str) -> None:
        super().__init__()
        self.state, self.down, self.back = state, False, threading.Event()

    async def save(self, task: Task, context: Any = None) -> None:
        self.down = self.down or task.status.state.value == self.state
        if self.down and not self.back.is_set():
            raise ConnectionRefusedError(111, "Connect call failed")
        await super().save(task, context)


async def stored_once_finished(url: str, task_id: str) -> dict[str, Any]:
    """The task as `tasks/get` reads it once it no longer reads submitted or working (saved in the background)."""
    async with httpx.AsyncClient(base_url=url, timeout=30) as client:
        for _ in range(600):  # bounded: the background save is tried every few tenths of a second at most
            task = (await client.post("/", json=rpc("tasks/get", {"id": task_id}))).json().get("result")
            if task is not None and task["status"]["state"] not in ("submitted", "working"):
                return task
            await asyncio.sleep(0.05)
    raise AssertionError(f"task {task_id} still reads {task and task['status']['state']}")


@pytest.mark.parametrize("method", ["message/send", "message/stream"])
@pytest.mark.parametrize(
    ("store_kind", "failing_state", "answer_kept_seconds", "expected"),
    [
        pytest.param("sqlite", "working", 30.0, "failed: OperationalError: database is locked", id="sqlite-mid-run"),
        pytest.param("sqlite", "completed", 30.0, "completed", id="sqlite-final-save-kept"),
        pytest.param("sqlite", "completed", 0.0, "failed: OperationalError: database is locked", id="sqlite-final-save-then-failed"),
        pytest.param(
            "in-memory", "working", 30.0, "failed: ConnectionRefusedError: [Errno 111] Connect call failed", id="in-memory-mid-run"
        ),
    ],
)
async def test_a_task_whose_save_fails_while_its_run_goes_on_is_stored_finished_once_the_store_answers(
    serve_on_loopback, agent_card, tmp_path, scripts, monkeypatch, method, store_kind, failing_state, answer_kept_seconds, expected
):
    # The request ends with the store's error; the task read working in the store for good, its answer lost.
    # (The SDK's in-memory store keeps the task object its handler goes on changing: a final save it
    # refuses is seen there all the same, so only a save refused mid-run shows there.)
    from qorv_agents.a2a.server import task_store as task_store_module

    monkeypatch.setattr(task_store_module, "OWED_RETRY_FIRST_SECONDS", 0.05)
    monkeypatch.setattr(task_store_module, "OWED_RETRY_LONGEST_SECONDS", 0.2)
    monkeypatch.setattr(task_store_module, "FINAL_SAVE_RETRY_SECONDS", answer_kept_seconds)
    database = tmp_path / "tasks.db"
    if store_kind == "sqlite":
        store = pooled_sqlite_store(database, timeout=0.2)
        release = lock_at_first_save(store, database, failing_state)
    else:
        store = RefusingStore(failing_state)
        release = store.back.set
    app = graph_agent(scripts, answers=1).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)

    with serve_on_loopback(app) as url:
        try:
            async with httpx.AsyncClient(base_url=url, timeout=30) as client:
                async with client.stream("POST", "/", json=rpc(method, message("Weather?"))) as response:
                    body = (await response.aread()).decode()
        finally:
            release()  # the store answers again
        replies = [json.loads(line.removeprefix("data:")) for line in body.splitlines() if line.startswith("data:")]
        error = (replies or [json.loads(body)])[-1]["error"]["message"]
        named = re.fullmatch(r"The task store could not store task ([-0-9a-f]{36}): .+", error)
        assert named is not None, error
        task_id = named[1]
        task = await stored_once_finished(url, task_id)
    if store_kind == "sqlite":
        await store.engine.dispose()

    state = task["status"]["state"]
    text = "".join(part["text"] for part in (task["status"].get("message") or {"parts": []})["parts"])
    answer = "".join(part["text"] for artifact in task.get("artifacts") or [] for part in artifact["parts"])
    if expected == "completed":
        assert (state, answer) == ("completed", ANSWER), text
    else:
        assert f"{state}: {text}" == expected.replace("failed: ", "failed: The task store could not store the task: ")


def test_tasks_owed_from_a_loop_closed_by_hand_are_stored_once_a_later_call_finds_the_store_back(monkeypatch):
    """A store without a set-up of its own refuses a save on a loop run by hand, which the host then closes: the
    background save left on that loop never runs. A later save on another loop that the store also refuses, and
    then any call once it answers, still see the owed tasks stored."""

    from qorv_agents.a2a.server import task_store as task_store_module
    from qorv_agents.a2a.server.task_store import initialized_once

    monkeypatch.setattr(task_store_module, "OWED_RETRY_FIRST_SECONDS", 0.05)
    monkeypatch.setattr(task_store_module, "OWED_RETRY_LONGEST_SECONDS", 0.1)
    store = RefusingStore("completed")
    view = initialized_once(store)
    answered = Task(id="answered", context_id="c", status=TaskStatus(state=TaskState.completed))
    running = Task(id="running", context_id="c", status=TaskStatus(state=TaskState.working))

    loop = asyncio.new_event_loop()
    with pytest.raises(ServerError):
        loop.run_until_complete(view.save(answered))
    loop.close()  # as a host closes a loop it ran by hand: the background save on it is never run

    async def later() -> tuple[Any, Any]:
        with pytest.raises(ServerError):
            await view.save(running)
        store.back.set()
        for _ in range(200):  # bounded: the owed tasks are saved again every tenth of a second at most
            stored = (await store.get("answered"), await store.get("running"))
            if all(stored):
                return stored
            await asyncio.sleep(0.05)
        return stored

    kept, failed = asyncio.run(later())
    assert kept is not None and kept.status.state == TaskState.completed
    assert failed is not None and failed.status.state == TaskState.failed


class HeldStore(PassingOnStore):
    """A host's wrapper of the SQL store whose first save waits for `go` (and then fails, for "held-failing"; goes
    on though its caller is cancelled, for "held-cancelled", as one running its SQL in a thread), or fails at
    once, the store being down."""

    def __init__(self, store, first_save: str) -> None:
        super().__init__(store)
        self.first_save = first_save
        self.go: concurrent.futures.Future[None] = concurrent.futures.Future()
        self.began: concurrent.futures.Future[None] = concurrent.futures.Future()
        self.steps: list[str] = []

    async def save(self, task, context=None):
        first, self.first_save = self.first_save, "passed-on"
        if first == "down":
            raise OSError("the database cannot be reached")
        self.steps.append("save")
        if first == "held-cancelled":
            await asyncio.shield(self._held_save(task, context))
            return
        if first in ("held", "held-failing"):
            self.began.set_result(None)
            await asyncio.wrap_future(self.go)
        if first == "held-failing":
            raise OSError("database is locked")
        await self.inner.save(task, context)
        self.steps.append("saved")

    async def _held_save(self, task, context) -> None:
        self.began.set_result(None)
        await asyncio.wrap_future(self.go)
        await self.inner.save(task, context)
        self.steps.append("saved")

    async def delete(self, task_id, context=None):
        self.steps.append("delete")
        await self.inner.delete(task_id, context)


@pytest.mark.parametrize(
    "first_save",
    ["held", "held-failing", "held-cancelled", "down"],
    ids=["during-the-save", "during-a-save-then-owed", "during-a-save-its-caller-cancelled", "after-a-save-owed"],
)
async def test_a_delete_of_a_task_leaves_it_gone_whatever_its_save_was_doing(tmp_path, monkeypatch, first_save):
    """A dropped sign-in wait deletes its task while the request's save of it is under way (which the store may
    then refuse: owed; or go on with after its caller was cancelled), or after a save the store refused (owed, saved again later): on a host's wrapper of the SQL store, where the package sees no
    SQLite engine to take its calls one at a time, the delete comes after the save and the task stays gone."""
    from qorv_agents.a2a.server import task_store as task_store_module
    from qorv_agents.a2a.server.task_store import initialized_once

    monkeypatch.setattr(task_store_module, "OWED_RETRY_FIRST_SECONDS", 0.05)
    monkeypatch.setattr(task_store_module, "OWED_RETRY_LONGEST_SECONDS", 0.1)
    sql_store = sqlite_store(tmp_path / "tasks.db")
    store = HeldStore(sql_store, first_save)
    view = initialized_once(store)
    task = Task(id="waiting", context_id="c", status=TaskStatus(state=TaskState.auth_required))
    try:
        await view.get("none")  # set up
        saving = asyncio.ensure_future(view.save(task))
        if first_save != "down":
            await asyncio.wrap_future(store.began)
            if first_save == "held-cancelled":
                saving.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await saving  # at once, the store's save going on
        else:
            with pytest.raises(ServerError):
                await saving
        deleting = asyncio.ensure_future(view.delete(task.id))
        await asyncio.wait([deleting], timeout=0.5)  # the delete's chance to meet the save half done
        store.go.set_result(None)
        await asyncio.gather(saving, deleting, return_exceptions=first_save != "held")
        for _ in range(100):  # bounded: until nothing owed is being saved again
            if view._settling is None or view._settling.done():
                break
            await asyncio.sleep(0.05)
        assert await sql_store.get(task.id) is None
        assert store.steps == {
            "held": ["save", "saved", "delete"], "held-failing": ["save", "delete"],
            "held-cancelled": ["save", "saved", "delete"], "down": ["delete"],
        }[first_save]
    finally:
        await sql_store.engine.dispose()


class GatedStore(TaskStore):
    """A store whose first save of each task waits for `first_go`, its later saves for `later_go`; its deletes fail."""

    def __init__(self) -> None:
        self.tasks: dict[str, Task] = {}
        self.first_go: concurrent.futures.Future[None] = concurrent.futures.Future()
        self.later_go: concurrent.futures.Future[None] = concurrent.futures.Future()
        self.saves: dict[str, int] = {}

    async def save(self, task, context=None):
        self.saves[task.id] = self.saves.get(task.id, 0) + 1
        await asyncio.wrap_future(self.first_go if self.saves[task.id] == 1 else self.later_go)
        self.tasks[task.id] = task

    async def get(self, task_id, context=None):
        return self.tasks.get(task_id)

    async def delete(self, task_id, context=None):
        raise OSError("the database refused")


async def until(condition: Callable[[], bool]) -> None:
    for _ in range(1000):  # bounded: 10 s at most on a loaded machine
        if condition():
            return
        await asyncio.sleep(0.01)
    raise AssertionError("the calls never got there")


ORDERED_TASKS = 50


@pytest.mark.parametrize("loops", ["one-loop", "two-loops"])
@pytest.mark.parametrize("ending", ["done", "failed", "cancelled-while-waiting", "cancelled-while-running"])
def test_a_task_whose_calls_have_ended_is_forgotten_however_they_ended(loops, ending):
    """Each task's save is under way (on this loop, or on another thread's) when a second call of it is asked,
    which ends as named: once nothing is left to wait for, the store keeps no turn for any of the tasks."""
    from qorv_agents.a2a.server.task_store import AnsweringTaskStore

    store = GatedStore()
    view = AnsweringTaskStore(store)
    ids = [f"t{n}" for n in range(ORDERED_TASKS)]

    def task(task_id: str) -> Task:
        return Task(id=task_id, context_id="c", status=TaskStatus(state=TaskState.completed))

    async def first_saves() -> None:
        await asyncio.gather(*(view.save(task(task_id)) for task_id in ids))

    async def second_calls(firsts: Callable[[], Awaitable[None]]) -> list[Any]:
        first = asyncio.ensure_future(firsts())
        await until(lambda: len(store.saves) == ORDERED_TASKS)
        if ending == "failed":
            calls = [asyncio.ensure_future(view.delete(task_id)) for task_id in ids]
        else:
            calls = [asyncio.ensure_future(view.save(task(task_id))) for task_id in ids]
        await asyncio.sleep(0)  # each waits for its task's first save
        if ending == "cancelled-while-waiting":
            for call in calls:
                call.cancel()
            await asyncio.sleep(0)
        store.first_go.set_result(None)
        if ending == "cancelled-while-running":
            await until(lambda: sum(store.saves.values()) == 2 * ORDERED_TASKS)
            for call in calls:
                call.cancel()
        else:
            store.later_go.set_result(None)
        results = await asyncio.gather(*calls, return_exceptions=True)
        await first
        return results

    if loops == "one-loop":
        results = asyncio.run(second_calls(first_saves))
    else:
        other: concurrent.futures.Future[None] = concurrent.futures.Future()

        def on_its_own_loop() -> None:
            try:
                other.set_result(asyncio.run(first_saves()))
            except BaseException as error:
                other.set_exception(error)

        thread = threading.Thread(target=on_its_own_loop)
        thread.start()
        results = asyncio.run(second_calls(lambda: asyncio.wrap_future(other)))
        thread.join(10)
    expected = {
        "done": type(None), "failed": ServerError,
        "cancelled-while-waiting": asyncio.CancelledError, "cancelled-while-running": asyncio.CancelledError,
    }[ending]
    assert [type(result) for result in results] == [expected] * ORDERED_TASKS
    assert view._task_calls == {}


class NeverAnsweringSave(InMemoryTaskStore):
    """A host's own store whose first save, once `entered` is set, waits for `go` (its caller's loop goes first)."""

    def __init__(self) -> None:
        super().__init__()
        self.entered = threading.Event()
        self.go: concurrent.futures.Future[None] = concurrent.futures.Future()

    async def save(self, task: Task, context: Any = None) -> None:
        if not self.entered.is_set():
            self.entered.set()
            await asyncio.wrap_future(self.go)
        await super().save(task, context)


@pytest.mark.parametrize("caller", ["left-waiting", "cancelled", "waiting-its-turn"])
@pytest.mark.parametrize(
    "end_its_loop",
    [closed_by_hand, uvloop_closed, asyncio_run_ended, a_threads_loop_closed],
    ids=["loop-by-hand-closed", "uvloop-closed", "asyncio-run-ended", "a-threads-loop-closed"],
)
@pytest.mark.parametrize("next_from", ["asyncio.run", "a-thread"])
def test_a_save_left_on_a_loop_that_ended_leaves_the_tasks_turn_to_its_next_calls(end_its_loop, caller, next_from):
    """A host's store, called on its callers' loops: a save under way whose loop ends (its caller left waiting on
    it, or cancelled first) holds the task's turn no more, and one waiting its turn there (a save under way on a
    thread's loop) ends with the turn before it: the task's next calls, from any loop, go on."""
    from qorv_agents.a2a.server.task_store import initialized_once

    store = NeverAnsweringSave()
    view = initialized_once(store)
    task = Task(id="t1", context_id="c", status=TaskStatus(state=TaskState.working))
    gone = threading.Event()

    async def save_then_cancel() -> None:
        saving = asyncio.ensure_future(view.save(task))
        while not store.entered.is_set():
            await asyncio.sleep(0.01)
        saving.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await saving  # at once: the store's save goes on
        gone.set()
        await asyncio.sleep(LOOP_DEADLINE_SECONDS)

    async def wait_its_turn() -> None:
        waiting = asyncio.ensure_future(view.save(task))
        await asyncio.sleep(0.05)
        gone.set()
        await waiting

    if caller == "cancelled":
        end_its_loop(save_then_cancel(), gone)
    elif caller == "left-waiting":
        end_its_loop(view.save(task), store.entered)
    else:
        first = threading.Thread(target=asyncio.run, args=(view.save(task),))
        first.start()
        assert store.entered.wait(LOOP_DEADLINE_SECONDS)
        end_its_loop(wait_its_turn(), gone)
        store.go.set_result(None)
        first.join(LOOP_DEADLINE_SECONDS)

    async def next_calls() -> Any:
        await asyncio.wait_for(view.delete(task.id), LOOP_DEADLINE_SECONDS)
        await asyncio.wait_for(view.save(task), LOOP_DEADLINE_SECONDS)
        return await view.get(task.id)

    found: list[Any] = []
    if next_from == "asyncio.run":
        found.append(asyncio.run(next_calls()))
    else:
        thread = threading.Thread(target=lambda: found.append(asyncio.run(next_calls())))
        thread.start()
        thread.join(2 * LOOP_DEADLINE_SECONDS)
    collect_abandoned_work()  # the host's save left on its closed loop goes with this test

    assert found == [task]
    assert view._task_calls == {}


def timed_out_waiting(calls: list[Coroutine[Any, Any, None]]) -> None:
    async def wait_briefly() -> list[Any]:
        return await asyncio.gather(*(asyncio.wait_for(call, 0.2) for call in calls), return_exceptions=True)

    assert {type(result) for result in asyncio.run(wait_briefly())} == {TimeoutError}


def left_on_a_loop_by_hand_closed(calls: list[Coroutine[Any, Any, None]]) -> None:
    loop = asyncio.new_event_loop()
    left = [loop.create_task(call) for call in calls]
    loop.run_until_complete(asyncio.sleep(0.2))
    loop.close()
    for task in left:  # the host's tasks, left waiting on their closed loop on purpose
        task._log_destroy_pending = False


@pytest.mark.parametrize("waiters", [300, 2000])
@pytest.mark.parametrize("give_up", [timed_out_waiting, left_on_a_loop_by_hand_closed], ids=["timed-out", "loop-closed"])
def test_a_tasks_next_calls_go_however_many_of_its_callers_gave_up_waiting_their_turn(give_up, waiters):
    """Each caller that stops waiting for the task's turn leaves its turn to end with the one before it: however
    many did, once the save under way ends, the task's next calls go, from any loop."""
    from qorv_agents.a2a.server.task_store import initialized_once

    store = NeverAnsweringSave()
    view = initialized_once(store)

    def task(n: int) -> Task:
        return Task(id="t1", context_id="c", status=TaskStatus(state=TaskState.working), metadata={"n": n})

    first = threading.Thread(target=asyncio.run, args=(view.save(task(0)),))
    first.start()
    try:
        assert store.entered.wait(LOOP_DEADLINE_SECONDS)
        give_up([view.save(task(n)) for n in range(1, waiters + 1)])
    finally:
        store.go.set_result(None)
        first.join(LOOP_DEADLINE_SECONDS)

    async def next_calls() -> list[Any]:
        await asyncio.wait_for(view.save(task(-1)), LOOP_DEADLINE_SECONDS)
        saved = await view.get("t1")
        await asyncio.wait_for(view.delete("t1"), LOOP_DEADLINE_SECONDS)
        return [saved, await view.get("t1")]

    found: list[Any] = []
    thread = threading.Thread(target=lambda: found.append(asyncio.run(next_calls())))
    thread.start()
    thread.join(2 * LOOP_DEADLINE_SECONDS)
    collect_abandoned_work()  # the host's calls left on their closed loop go with this test

    assert found == [[task(-1), None]]
    assert view._task_calls == {}


@pytest.mark.parametrize("make_store", [BoundedInMemoryTaskStore, InMemoryTaskStore])
def test_calls_on_the_packages_in_memory_stores_go_straight_to_the_store(make_store):
    """These stores never wait inside a call: their saves and deletes, one task's or many's, start no task of their
    own and keep no turn, and each lands in the order made."""
    from qorv_agents.a2a.server.task_store import initialized_once

    view = initialized_once(make_store())
    made: list[Any] = []

    def counted(loop: asyncio.AbstractEventLoop, coro: Any, **kwargs: Any) -> asyncio.Task[Any]:
        made.append(coro)
        return asyncio.Task(coro, loop=loop, **kwargs)

    def task(n: int) -> Task:
        return Task(id=f"t{n % 3}", context_id="c", status=TaskStatus(state=TaskState.working), metadata={"n": n})

    async def calls() -> list[Any]:
        asyncio.get_running_loop().set_task_factory(counted)
        for n in range(30):
            await view.save(task(n))
        await view.delete("t0")
        found = [await view.get(f"t{n}") for n in range(3)]
        asyncio.get_running_loop().set_task_factory(None)  # asyncio.run's own shutdown is not counted
        return found

    found = asyncio.run(calls())
    assert [found_task and found_task.metadata for found_task in found] == [None, {"n": 28}, {"n": 29}]
    assert made == []
    assert view._task_calls == {}


class HostsSlowStore(InMemoryTaskStore):
    """A host's own store (called on its callers' loops) whose first save answers, refuses until `back` is set, or
    waits for `go`, as `first` says; its later saves answer."""

    def __init__(self, first: str) -> None:
        super().__init__()
        self.first, self.back = first, threading.Event()
        self.go: concurrent.futures.Future[None] = concurrent.futures.Future()

    async def save(self, task: Task, context: Any = None) -> None:
        first, self.first = self.first, "answer"
        if first == "failure" and not self.back.is_set():
            raise ConnectionRefusedError(111, "Connect call failed")
        if first == "cancel":
            await asyncio.wrap_future(self.go)
        await super().save(task, context)


def on_a_threads_loop_closed(call: Coroutine[Any, Any, None]) -> None:
    errors: list[BaseException] = []

    def run() -> None:
        try:
            by_hand(call)
        except BaseException as error:  # raised in the test's thread
            errors.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(LOOP_DEADLINE_SECONDS)
    if errors:
        raise errors[0]


def on_the_blocking_loop(call: Coroutine[Any, Any, None]) -> None:
    from qorv_agents.utils.blocking_loop import BLOCKING_LOOP

    BLOCKING_LOOP.run(call)


def saved_through_the_view(host: Callable[[Coroutine[Any, Any, None]], None], ending: str) -> tuple[Any, Task, Task]:
    """The task stored once the host's call has ended as `ending` says and a call from another loop came after; the
    task the host saved, and the one that call saved. Nothing it made is held once it returns."""
    from qorv_agents.a2a.server.task_store import AnsweringTaskStore, initialized_once

    store = HostsSlowStore(ending)
    view = initialized_once(store)
    assert isinstance(view, AnsweringTaskStore)  # on its callers' loops

    def task(*said: str) -> Task:
        history = [message(text)["message"] for text in said]
        return Task(id="t1", context_id="c", status=TaskStatus(state=TaskState.completed), history=history)

    first, follow_up = task("Weather?"), task("Weather?", "And tomorrow?")

    async def call() -> None:
        await asyncio.wait_for(view.save(first), 0.2 if ending == "cancel" else LOOP_DEADLINE_SECONDS)

    async def next_calls() -> Any:
        if ending != "failure":
            await asyncio.wait_for(view.save(follow_up), LOOP_DEADLINE_SECONDS)
            return await view.get("t1")
        store.back.set()
        for _ in range(200):  # bounded: a call from this loop has the owed save tried again every tenth of a second
            stored = await view.get("t1")
            if stored is not None:
                return stored
            await asyncio.sleep(0.05)
        return None

    if ending == "answer":
        host(call())
        assert store.tasks["t1"] == first  # stored before its caller heard so
    else:
        with pytest.raises({"failure": ServerError, "cancel": TimeoutError}[ending]):
            host(call())
        if not store.go.cancelled():  # cancelled with the save as its loop ended (`asyncio.run`)
            store.go.set_result(None)
    found = asyncio.run(next_calls())
    assert view._task_calls == {}
    return found, first, follow_up


@pytest.mark.parametrize("ending", ["answer", "failure", "cancel"])
@pytest.mark.parametrize(
    "host",
    [asyncio.run, by_hand, on_a_threads_loop_closed, on_the_blocking_loop],
    ids=["asyncio.run", "loop-by-hand-closed", "a-threads-loop-closed", "blocking-loop"],
)
def test_a_save_ends_stored_failed_or_dropped_with_its_callers_loop_and_asyncio_reports_nothing(
    host, ending, monkeypatch, capsys
):
    """A save answered is stored before its caller hears so; one the store refuses fails its caller and is stored
    once the store is back; one whose caller gave up is dropped with its loop or ends on it. None of the package's
    work left on a loop its host ended is reported by asyncio as it is collected."""
    import gc
    import logging

    from qorv_agents.a2a.server import task_store as task_store_module

    monkeypatch.setattr(task_store_module, "OWED_RETRY_FIRST_SECONDS", 0.05)
    monkeypatch.setattr(task_store_module, "OWED_RETRY_LONGEST_SECONDS", 0.1)
    reported: list[str] = []
    handler = logging.Handler(logging.WARNING)
    handler.emit = lambda record: reported.append(record.getMessage())  # type: ignore[method-assign]
    asyncio_logger = logging.getLogger("asyncio")
    asyncio_logger.addHandler(handler)
    try:
        found, first, follow_up = saved_through_the_view(host, ending)
        gc.collect()  # what was left on an ended loop goes now, the store that held it gone
    finally:
        asyncio_logger.removeHandler(handler)

    assert found == (first if ending == "failure" else follow_up)  # the thread's history with it
    assert not [text for text in reported if "destroyed but it is pending" in text]
    assert "destroyed but it is pending" not in capsys.readouterr().err


class SlowStore(InMemoryTaskStore):
    async def save(self, task: Task, context: Any = None) -> None:
        await asyncio.sleep(0.2)
        await super().save(task, context)


# Loops a host ran by hand and kept, unclosed, to run again later.
kept_loops: list[asyncio.AbstractEventLoop] = []


def dropped_by_hand(call: Coroutine[Any, Any, None]) -> None:
    asyncio.new_event_loop().run_until_complete(call)  # neither closed nor kept


def kept_by_hand(
    call: Coroutine[Any, Any, None], new_loop: Callable[[], asyncio.AbstractEventLoop] = asyncio.new_event_loop
) -> None:
    kept_loops.append(new_loop())
    kept_loops[-1].run_until_complete(call)


def uvloop_closed_by_hand(call: Coroutine[Any, Any, None]) -> None:
    with contextlib.closing(uvloop.new_event_loop()) as loop:
        loop.run_until_complete(call)


def run_again_and_closed(loop: asyncio.AbstractEventLoop) -> None:
    """The loop run again until what was left there ends (its tasks, and the callbacks of those that ended in the
    loop's last run, a run held up past their end), then closed."""

    async def what_was_left_ends() -> None:
        left = asyncio.all_tasks() - {asyncio.current_task()}
        if left:
            await asyncio.wait(left)

    loop.run_until_complete(what_was_left_ends())
    loop.close()


# A uvloop loop dropped unclosed is never collected (it holds itself), so the turns left there are not let go.
@pytest.mark.filterwarnings("ignore::ResourceWarning")  # the loops dropped unclosed, as they are collected
@pytest.mark.parametrize(
    "host",
    [
        by_hand,
        on_a_threads_loop_closed,
        dropped_by_hand,
        kept_by_hand,
        uvloop_closed_by_hand,
        functools.partial(kept_by_hand, new_loop=uvloop.new_event_loop),
    ],
    ids=[
        "loop-by-hand-closed",
        "a-threads-loop-closed",
        "loop-by-hand-dropped",
        "loop-by-hand-run-again",
        "uvloop-by-hand-closed",
        "uvloop-by-hand-run-again",
    ],
)
def test_saves_given_up_on_loops_their_hosts_closed_or_dropped_are_let_go_however_many_tasks(host):
    """Each of a server's requests saves a task of its own: a save its caller gave up on, left on a loop its host then
    closed or dropped, never ends, and nothing looks at its task again. Past the calls held, those left so are let go
    with their loops, their turns with them, and a later save of the last task goes ahead; one on a loop its host runs
    again ends there."""
    import tracemalloc

    from qorv_agents.a2a.server import task_store as task_store_module
    from qorv_agents.a2a.server.task_store import AnsweringTaskStore, initialized_once

    store = SlowStore()
    view = initialized_once(store)
    assert isinstance(view, AnsweringTaskStore)  # on its callers' loops
    history = [message("x" * 10_000)["message"]]

    def task(number: int) -> Task:
        return Task(id=f"t{number}", context_id="c", status=TaskStatus(state=TaskState.completed), history=history)

    async def give_up(number: int) -> None:
        with contextlib.suppress(TimeoutError):
            await asyncio.wait_for(view.save(task(number).model_copy(deep=True)), 0.01)

    def held() -> int:
        collect_abandoned_work()
        weakly = [call for call in task_store_module._calls_held_weakly if call() is not None]
        return len(task_store_module._calls_under_way) + len(weakly)

    bound = task_store_module._CALLS_FIRST_LOOKED_AT
    tracemalloc.start()
    try:
        for number in range(bound + 1):
            host(give_up(number))
        held_first, traced_first = held(), tracemalloc.get_traced_memory()[0]
        for number in range(bound + 1, 4 * bound + 1):
            host(give_up(number))
        held_last, traced_last = held(), tracemalloc.get_traced_memory()[0]
        turns_last = len(view._task_calls)
    finally:
        tracemalloc.stop()
    for loop in kept_loops:
        run_again_and_closed(loop)  # the saves left there end
    run_again, kept_loops[:] = bool(kept_loops), []
    if not run_again:
        assert max(held_first, held_last, turns_last) <= 2 * bound
        assert traced_last - traced_first < 2_000_000  # each call held, with its task and loop, is 40 KB or more

    async def save_the_last_again() -> Task | None:
        await asyncio.wait_for(view.save(task(4 * bound)), 5)
        return await view.get(f"t{4 * bound}")

    assert asyncio.run(save_the_last_again()) == task(4 * bound)
    if run_again:
        assert len(store.tasks) == 4 * bound + 1
    collect_abandoned_work()
    assert view._task_calls == {}


@pytest.mark.filterwarnings("ignore::ResourceWarning")  # the loop dropped unclosed, as it is collected
@pytest.mark.parametrize("then", ["run-again", "dropped"])
@pytest.mark.parametrize("collector_on", [True, False], ids=["collector-on", "off"])
def test_calls_waiting_behind_a_save_on_a_loop_not_running_have_the_garbage_collected_seldom(
    collector_on, then, monkeypatch
):
    """Later saves of a task wait behind one given up on a loop its host keeps to run again, for as long as the loop
    is not run. The garbage is collected for them seldom (a second apart at least: a full collection stalls the
    waiting caller's loop, the longer the bigger the process), however many calls wait or try again, and where the
    host turned the collector off too (nothing else would free a loop the host dropped). Run again, the loop ends the
    save given up; dropped after a collection, it is collected by a later one: either way the next save goes ahead."""
    from qorv_agents.a2a.server import task_store as task_store_module
    from qorv_agents.a2a.server.task_store import AnsweringTaskStore, initialized_once

    released = threading.Event()

    class UntilReleasedStore(InMemoryTaskStore):
        async def save(self, task: Task, context: Any = None) -> None:
            while not released.is_set():
                await asyncio.sleep(0.01)
            await super().save(task, context)

    view = initialized_once(UntilReleasedStore())
    assert isinstance(view, AnsweringTaskStore)  # on its callers' loops
    # No pause left by another test's collection in this process.
    monkeypatch.setattr(task_store_module, "_dropped_loops_collected_at", float("-inf"))
    monkeypatch.setattr(task_store_module, "_dropped_loops_next_collection_after", 1.0)

    def task(number: int) -> Task:
        return Task(id="t", context_id="c", status=TaskStatus(state=TaskState.completed), metadata={"n": number})

    async def save(number: int, limit: float) -> None:
        await asyncio.wait_for(view.save(task(number)), limit)

    kept = asyncio.new_event_loop()
    with pytest.raises(TimeoutError):
        kept.run_until_complete(save(1, 0.01))
    was_on, collections = gc.isenabled(), gc.get_stats()[-1]["collections"]
    if not collector_on:
        gc.disable()
    try:
        for number in (2, 3, 4):  # each waits with the turn before it left there, and gives up: a caller trying again
            with pytest.raises(TimeoutError):
                asyncio.run(save(number, 1.2))
        collected = gc.get_stats()[-1]["collections"] - collections
    finally:
        if was_on:
            gc.enable()
    assert 1 <= collected <= 4  # over some 3.6 s of waiting
    released.set()
    if then == "run-again":
        run_again_and_closed(kept)
    else:
        del kept  # dropped unclosed, its save given up still pending there
        # The next forced collection's pause is ten times the last one's length, which a big test process makes long.
        monkeypatch.setattr(task_store_module, "_dropped_loops_collected_at", float("-inf"))

    asyncio.run(save(5, 10))
    assert asyncio.run(view.get("t")) == task(5)
    assert view._task_calls == {}
