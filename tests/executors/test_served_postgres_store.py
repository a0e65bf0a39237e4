"""A served agent on the SDK's SQL task store whose driver binds each connection to the loop that opened it
(asyncpg does), while the host uses the same engine on its own loop: the host's engine and its pooled
connections stay on the host's loop, and the store's calls run on connections of their own, closed when
the host disposes of its engine. Shown with a stand-in driver (SQLite's, its connections checked on each
checkout against the loop that opened them), and on PostgreSQL through asyncpg as a host runs it: set up
on its server's loop before serving, its own queries on the engine from a route between the agent's
requests; one store served by several servers, each on a loop of its own in its thread; a call whose
caller's `asyncio.run` ends while it is under way. Many stores on one engine, kept or made and dropped, share
one copy of its pool, closed once no store uses it. Clients: the A2A SDK's.

The PostgreSQL tests need a server and asyncpg: QORV_TEST_POSTGRES_URL names the database
(`postgresql+asyncpg://user@127.0.0.1:5432/db`). They are skipped without them.
"""

import asyncio
import contextlib
import importlib.util
import os
import threading
import time
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import httpx
import pytest
from a2a.client import A2AClient
from a2a.types import (
    Message,
    MessageSendParams,
    Part,
    Role,
    SendStreamingMessageRequest,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatus,
    TaskStatusUpdateEvent,
    TextPart,
)
from starlette.types import Receive, Scope, Send

from tests.executors.test_served_database_store import ANSWER, graph_agent, loop_runners  # noqa: F401 (a fixture)
from tests.executors.test_to_a2a import request_handler_of
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

POSTGRES_URL = os.environ.get("QORV_TEST_POSTGRES_URL", "")

SERVERS = 3
STREAMS_EACH = 20


@pytest.fixture
def database_url() -> Iterator[str]:
    """The PostgreSQL database, its tasks table dropped before and after the test."""
    if importlib.util.find_spec("asyncpg") is None:
        pytest.skip("asyncpg is not installed: the PostgreSQL task store tests need it")
    if not POSTGRES_URL:
        pytest.skip("QORV_TEST_POSTGRES_URL names no PostgreSQL database for the task store tests")
    from sqlalchemy import text
    from sqlalchemy.ext.asyncio import create_async_engine

    async def drop() -> None:
        engine = create_async_engine(POSTGRES_URL)
        try:
            async with engine.begin() as connection:
                await connection.execute(text("DROP TABLE IF EXISTS tasks"))
                await connection.execute(text("DROP FUNCTION IF EXISTS hold()"))
        except OSError as error:
            pytest.skip(f"no PostgreSQL server answers at {POSTGRES_URL}: {error}")
        finally:
            await engine.dispose()

    asyncio.run(drop())
    yield POSTGRES_URL
    asyncio.run(drop())


class Host:
    """The host's own application around the agent's: it sets the store up at its start, on the server's
    loop, answers `/count` with a query of its own on the store's engine, and closes the engine's
    connections as it stops."""

    def __init__(self, agent_app: Any, store: Any) -> None:
        self.agent_app, self.store = agent_app, store

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] == "lifespan":
            while (event := await receive())["type"] != "lifespan.shutdown":
                await self.store.initialize()
                await send({"type": "lifespan.startup.complete"})
            await self.store.engine.dispose()
            await send({"type": "lifespan.shutdown.complete"})
            return
        if scope["type"] == "http" and scope["path"] == "/count":
            from sqlalchemy import text

            async with self.store.engine.connect() as connection:
                count = (await connection.execute(text("SELECT count(*) FROM tasks"))).scalar_one()
            await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
            await send({"type": "http.response.body", "body": str(count).encode()})
            return
        await self.agent_app(scope, receive, send)


async def streamed(url: str, card: Any) -> tuple[str, str]:
    """The state and answer text a stream ends with, read by the SDK's client."""
    async with httpx.AsyncClient(timeout=30) as http:
        client = A2AClient(httpx_client=http, agent_card=card, url=url + "/")
        message = Message(role=Role.user, parts=[Part(root=TextPart(text="Weather?"))], message_id=uuid.uuid4().hex)
        request = SendStreamingMessageRequest(id=uuid.uuid4().hex, params=MessageSendParams(message=message))
        state, answer = "", ""
        async for response in client.send_message_streaming(request):
            event = response.root.result  # type: ignore[union-attr]
            if isinstance(event, Task | TaskStatusUpdateEvent):
                state = event.status.state.value
            elif isinstance(event, TaskArtifactUpdateEvent):
                answer = "".join(part.root.text for part in event.artifact.parts if isinstance(part.root, TextPart))
    return state, answer


def pg_store(url: str) -> Any:
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine

    return DatabaseTaskStore(create_async_engine(url))


async def count(url: str) -> int:
    async with httpx.AsyncClient(timeout=30) as http:
        return int((await http.get(url + "/count")).text)


def loop_bound_engine(path: Path) -> tuple[Any, list[str]]:
    """An engine with the default pool whose driver, as asyncpg's, may be used only on the loop that opened
    each connection: SQLite's driver under another dialect name, each checkout checked against that loop.
    The engine, and the list of checkouts made on another loop."""
    from sqlalchemy import event
    from sqlalchemy.ext.asyncio import create_async_engine

    engine = create_async_engine(f"sqlite+aiosqlite:///{path}")
    engine.sync_engine.dialect.name = "loop-bound"  # a database other than SQLite, as the store sees it
    elsewhere: list[str] = []

    def connected(connection: Any, record: Any) -> None:
        record.info["loop"] = asyncio.get_running_loop()

    def checked_out(connection: Any, record: Any, proxy: Any) -> None:
        if record.info["loop"] is not asyncio.get_running_loop():
            elsewhere.append(threading.current_thread().name)

    event.listen(engine.sync_engine.pool, "connect", connected)
    event.listen(engine.sync_engine.pool, "checkout", checked_out)
    return engine, elsewhere


def counted_connections(engine: Any) -> dict[str, int]:
    """The count of the engine's open connections, kept up to date (the pool's hooks are its copies' too:
    every connection of either is counted)."""
    from sqlalchemy import event

    opened, guard = {"open": 0}, threading.Lock()

    def counted(step: int) -> Callable[..., None]:
        def listener(*_: Any) -> None:
            with guard:
                opened["open"] += step

        return listener

    event.listen(engine.sync_engine.pool, "connect", counted(1))
    event.listen(engine.sync_engine.pool, "close", counted(-1))
    return opened


@pytest.mark.parametrize("host_loop", ["asyncio.run", "by-hand", "uvloop", "notebook"])
def test_the_hosts_engine_and_its_connections_stay_on_the_hosts_loop(agent_card, scripts, tmp_path, loop_runners, host_loop):
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy import text

    engine, elsewhere = loop_bound_engine(tmp_path / "tasks.db")
    opened = counted_connections(engine)
    store = DatabaseTaskStore(engine)
    view = request_handler_of(graph_agent(scripts, answers=0).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)).task_store
    tasks = [Task(id=uuid.uuid4().hex, context_id="c1", status=TaskStatus(state=TaskState.completed)) for _ in range(8)]
    found: dict[str, Any] = {}

    async def host_query() -> int:
        async with engine.connect() as connection:
            return (await connection.execute(text("SELECT count(*) FROM tasks"))).scalar_one()

    async def in_a_thread() -> None:
        await asyncio.wait_for(asyncio.gather(*(view.save(task) for task in tasks[4:])), 30)

    async def host() -> None:
        await store.initialize()  # the host sets the store up on its loop, then serves it
        await asyncio.gather(*(view.save(task) for task in tasks[:4]), *(host_query() for _ in range(4)))
        # Another loop of the host's, in a thread, uses the store meanwhile.
        await asyncio.to_thread(asyncio.run, in_a_thread())
        found["read"] = [await view.get(task.id) for task in tasks]
        found["counted"] = await host_query()
        await engine.dispose()  # the host's, on its loop: the store's own connections are closed on theirs
        deadline = time.monotonic() + 10
        while opened["open"] and time.monotonic() < deadline:
            await asyncio.sleep(0.01)

    loop_runners[host_loop](host)

    assert elsewhere == []
    assert found == {"read": tasks, "counted": len(tasks)}
    assert opened["open"] == 0


async def test_a_store_the_host_set_up_and_queries_on_its_loop_answers_and_stores_every_stream(
    serve_on_loopback, agent_card, scripts, database_url
):
    agent = graph_agent(scripts, answers=2 * STREAMS_EACH)
    store = pg_store(database_url)
    card = agent_card("forecaster", "http://127.0.0.1:1/")
    with serve_on_loopback(Host(agent.to_a2a(card, task_store=store), store), lifespan="on") as url:
        first = await asyncio.gather(*(streamed(url, card) for _ in range(STREAMS_EACH)))
        counted = [await count(url)]
        second = await asyncio.gather(*(streamed(url, card) for _ in range(STREAMS_EACH)), count(url))
        counted.append(await count(url))

    assert first + second[:-1] == [("completed", ANSWER)] * 2 * STREAMS_EACH
    assert counted == [STREAMS_EACH, 2 * STREAMS_EACH]


async def test_one_store_served_from_several_loops_answers_and_stores_every_stream(
    serve_on_loopback, agent_card, scripts, database_url
):
    from sqlalchemy import text

    agent = graph_agent(scripts, answers=SERVERS * STREAMS_EACH)
    store = pg_store(database_url)
    card = agent_card("forecaster", "http://127.0.0.1:1/")
    # The host's engine serves the host's loop (this one); the apps each run in a thread on a loop of their own.
    await store.initialize()
    with contextlib.ExitStack() as servers:
        urls = [servers.enter_context(serve_on_loopback(agent.to_a2a(card, task_store=store))) for _ in range(SERVERS)]
        answers = await asyncio.gather(*(streamed(url, card) for url in urls for _ in range(STREAMS_EACH)))
    async with store.engine.connect() as connection:
        counted = (await connection.execute(text("SELECT count(*) FROM tasks"))).scalar_one()
    await store.engine.dispose()

    assert answers == [("completed", ANSWER)] * SERVERS * STREAMS_EACH
    assert counted == SERVERS * STREAMS_EACH


def test_a_call_whose_asyncio_run_ends_under_way_leaves_the_store_to_the_next_calls(agent_card, scripts, database_url):
    from sqlalchemy import text

    store = pg_store(database_url)
    view = request_handler_of(graph_agent(scripts, answers=0).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)).task_store

    def finished() -> Task:
        return Task(id=uuid.uuid4().hex, context_id="c1", status=TaskStatus(state=TaskState.completed))

    async def held_first_insert() -> None:
        await store.initialize()  # the host's loop, as at its start
        async with store.engine.begin() as connection:
            await connection.execute(text("CREATE FUNCTION hold() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(0.5); RETURN NEW; END $$ LANGUAGE plpgsql"))
            await connection.execute(text("CREATE TRIGGER held BEFORE INSERT ON tasks FOR EACH ROW EXECUTE FUNCTION hold()"))
        await store.engine.dispose()  # the host's connections, on the loop that opened them

    async def leave_it_running(task: Task) -> None:
        asyncio.create_task(view.save(task))  # cancelled as asyncio.run ends
        await asyncio.sleep(0.1)

    async def next_calls(tasks: list[Task]) -> list[Any]:
        await asyncio.gather(*(view.save(task) for task in tasks))
        return [await view.get(task.id) for task in tasks]

    async def tidy() -> None:
        await store.engine.dispose()

    asyncio.run(held_first_insert())
    asyncio.run(leave_it_running(finished()))
    later = [finished() for _ in range(3)]
    found = asyncio.run(next_calls(later))
    asyncio.run(tidy())
    assert found == later


def through_to_a2a(store: Any, scripts: Any, agent_card: Any) -> Any:
    return request_handler_of(graph_agent(scripts, answers=0).to_a2a(agent_card("forecaster", "http://127.0.0.1:1/"), task_store=store)).task_store


def through_initialized_once(store: Any, scripts: Any, agent_card: Any) -> Any:
    from qorv_agents.a2a.server.task_store import initialized_once

    return initialized_once(store)


@pytest.mark.parametrize(
    ("view_of", "kept"),
    [(through_to_a2a, False), (through_initialized_once, True)],
    ids=["apps-made-and-dropped", "stores-kept"],
)
def test_many_stores_on_one_engine_share_one_copy_of_its_pool(agent_card, scripts, tmp_path, view_of, kept):
    import gc

    from a2a.server.tasks import DatabaseTaskStore

    engine, elsewhere = loop_bound_engine(tmp_path / "tasks.db")
    opened = counted_connections(engine)
    at_once = 3
    kept_views: list[Any] = []

    async def settled(expected: int) -> int:
        deadline = time.monotonic() + 10
        while opened["open"] != expected and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return opened["open"]

    async def host() -> tuple[int, int, int]:
        await DatabaseTaskStore(engine).initialize()
        await engine.dispose()  # the host's own connection: only the store loop's are counted from here
        for made in range(1, 9):  # several pools' worth of connections, were each store's copy its own
            view = view_of(DatabaseTaskStore(engine), scripts, agent_card)
            tasks = [Task(id=uuid.uuid4().hex, context_id="c1", status=TaskStatus(state=TaskState.completed)) for _ in range(at_once)]
            await asyncio.wait_for(asyncio.gather(*(view.save(task) for task in tasks)), 30)
            assert [await view.get(task.id) for task in tasks] == tasks
            # Read while the store is in use: the collection below may close the copy's connections at once.
            in_use = opened["open"]
            if kept:
                kept_views.append(view)
            del view
            if made % 4 == 0:
                gc.collect()  # the dropped stores' copy is collected: the next store makes the one copy anew
        kept_views.clear()
        gc.collect()  # no store uses the copy any more: its connections are closed
        after_collection = await settled(0)
        await engine.dispose()
        return in_use, after_collection, await settled(0)

    in_use, after_collection, after_dispose = asyncio.run(host())

    assert elsewhere == []
    assert 1 <= in_use <= at_once
    assert (after_collection, after_dispose) == (0, 0)
