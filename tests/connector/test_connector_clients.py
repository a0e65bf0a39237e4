"""The connector's reused HTTP clients at and past their limits, the way hosts run event loops."""

from __future__ import annotations

import asyncio
import math
import os
import socket
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from contextlib import AsyncExitStack, aclosing, asynccontextmanager
from urllib.parse import urlsplit

import httpx
import pytest
import uvicorn
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import Part, TextPart

from qorv_agents.utils import a2a_connector
from qorv_agents.utils.a2a_connector import MAX_CLIENTS_PER_LOOP, A2AConnector
from tests.abandoned_work import collect_abandoned_work
from tests.connector.conftest import build_scripted_app, make_card

# The connection cap httpx puts on a client by default; the connector must work past it.
HTTPX_DEFAULT_CONNECTIONS = 100


def open_sockets(card) -> int:
    """This process's sockets at either end of a connection to the card's server, its listener included.

    Only those: other tests' threads in this process open and close sockets of their own meanwhile."""
    port = urlsplit(card.url).port
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            copy = os.dup(int(fd))
        except OSError:
            continue  # closed meanwhile (the listing's own descriptor)
        try:
            sock = socket.socket(fileno=copy)
        except OSError:
            os.close(copy)  # reused meanwhile by something else than a socket
            continue
        with sock:
            if sock.family not in (socket.AF_INET, socket.AF_INET6):
                continue
            ends = [sock.getsockname()]
            try:
                ends.append(sock.getpeername())
            except OSError:
                pass  # a listener
            count += any(end[1] == port for end in ends)
    return count


@pytest.fixture
def live_loops(monkeypatch):
    """`live_loops()`: how many event loops made by this test's thread and its pools' threads are alive.

    Only those: other tests' threads in this process make and drop loops of their own meanwhile."""
    made: weakref.WeakSet[asyncio.AbstractEventLoop] = weakref.WeakSet()
    test_thread = threading.current_thread()
    init = asyncio.BaseEventLoop.__init__

    def recording_init(self, *args, **kwargs):
        init(self, *args, **kwargs)
        thread = threading.current_thread()
        if thread is test_thread or thread.name.startswith(TEST_POOL):
            made.add(self)

    monkeypatch.setattr(asyncio.BaseEventLoop, "__init__", recording_init)

    def count() -> int:
        collect_abandoned_work()  # what the closed loops' dropped transports and generators left
        return len(made)

    return count


TEST_POOL = "connector-clients-test"


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts descriptors through /proc")


async def hanging_streams(stack: AsyncExitStack, card, count: int) -> None:
    """Open `count` streams to the hanging agent and read each one's first record, so all hold a connection."""

    async def first_record(_: int) -> None:
        records = await stack.enter_async_context(aclosing(A2AConnector.astream_to_agent(card, "hang")))
        assert (await anext(records))["content"] == "Waiting"

    await asyncio.gather(*(first_record(index) for index in range(count)))


async def test_calls_past_the_connection_cap_all_run_while_many_streams_hang(agent_card):
    async with AsyncExitStack() as stack:
        await hanging_streams(stack, agent_card, HTTPX_DEFAULT_CONNECTIONS + 1)
        started = time.monotonic()
        async with asyncio.timeout(30):
            healthy = await A2AConnector.asend_to_agent(agent_card, "whole-task")
            slow = await asyncio.gather(
                *(A2AConnector.asend_to_agent(agent_card, "slow") for _ in range(150))
            )
        seconds = time.monotonic() - started

    assert healthy["content"] == "whole answer"
    assert [result["content"] for result in slow] == ["late"] * 150
    assert seconds < 15  # one second of the remote's time, not 150 calls queued behind a cap


# The connector's own bound on the wait for a free connection, shortened for the tests.
POOL_WAIT = 0.5


# How a capped configuration may spell its time-out: (options, the client's time-out). Every
# form that leaves the wait for a connection unlimited gets ours, with the caller's other limits.
CAPPED_TIMEOUTS = {
    "own-pool-wait": ({"timeout": httpx.Timeout(None, pool=0.4)}, httpx.Timeout(None, pool=0.4)),
    "default": ({}, httpx.Timeout(connect=5.0, read=60.0, write=60.0, pool=POOL_WAIT)),
    "none": ({"timeout": None}, httpx.Timeout(None, pool=POOL_WAIT)),
    "timeout-none": ({"timeout": httpx.Timeout(None)}, httpx.Timeout(None, pool=POOL_WAIT)),
    "all-but-pool": ({"timeout": httpx.Timeout(30.0, pool=None)}, httpx.Timeout(30.0, pool=POOL_WAIT)),
    "pair": ({"timeout": (5.0, None)}, httpx.Timeout(connect=5.0, read=None, write=None, pool=POOL_WAIT)),
    "infinite": ({"timeout": math.inf}, httpx.Timeout(math.inf, pool=POOL_WAIT)),
}


@pytest.mark.parametrize(("timeout", "client_timeout"), CAPPED_TIMEOUTS.values(), ids=CAPPED_TIMEOUTS)
async def test_a_capped_configuration_waits_a_bounded_time_for_a_connection(
    agent_card, made_clients, monkeypatch, timeout, client_timeout
):
    monkeypatch.setattr(a2a_connector.http_clients, "POOL_WAIT_SECONDS", POOL_WAIT)
    capped = {"limits": httpx.Limits(max_connections=1), **timeout}
    async with aclosing(A2AConnector.astream_to_agent(agent_card, "hang", http_kwargs=capped)) as holder:
        await anext(holder)
        async with asyncio.timeout(10):
            result = await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs=capped)

    assert (result["status"], result["task_state"]) == ("error", "failed")
    assert "No connection to the remote agent came free in time" in result["content"]
    assert [client.timeout for client in made_clients] == [client_timeout]


class RelayExecutor(AgentExecutor):
    """Answers with the answer of another agent, awaited through the connector on the serving loop."""

    def __init__(self, inner_card) -> None:
        self.inner_card = inner_card

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.submit()
        answer = await A2AConnector.asend_to_agent(self.inner_card, context.get_user_input())
        await updater.add_artifact([Part(root=TextPart(text=answer["content"]))], name="final_response", last_chunk=True)
        await updater.complete()

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


@asynccontextmanager
async def served_on_this_loop(build_app):
    """Serve an app with uvicorn on the running loop (not in a thread of its own); yield its base URL."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    base_url = f"http://127.0.0.1:{sock.getsockname()[1]}"
    server = uvicorn.Server(uvicorn.Config(build_app(base_url), log_level="warning", lifespan="off"))
    serving = asyncio.create_task(server.serve(sockets=[sock]))
    try:
        while not server.started:
            assert not serving.done(), "server stopped before it started"
            await asyncio.sleep(0.01)
        yield base_url + "/"
    finally:
        server.should_exit = True
        server.force_exit = True
        await serving
        sock.close()


async def test_an_agent_calling_an_agent_served_by_the_same_loop_answers_every_call():
    # Callers, relay and inner agent share one loop and so one client: a cap on connections would
    # let the callers' streams take every connection the relay needs to reach the inner agent.
    async with served_on_this_loop(build_scripted_app) as inner_url:

        def relay_app(base_url: str):
            handler = DefaultRequestHandler(agent_executor=RelayExecutor(make_card(inner_url)), task_store=InMemoryTaskStore())
            return A2AStarletteApplication(agent_card=make_card(base_url + "/"), http_handler=handler).build()

        async with served_on_this_loop(relay_app) as relay_url:
            async with asyncio.timeout(30):
                results = await asyncio.gather(
                    *(A2AConnector.asend_to_agent(make_card(relay_url), "slow") for _ in range(120))
                )
            await A2AConnector.aclose_http_clients()

    assert [(result["status"], result["content"]) for result in results] == [("success", "late")] * 120


@needs_proc
async def test_distinct_configurations_keep_a_bounded_number_of_clients(agent_card, made_clients):
    before = open_sockets(agent_card)
    calls = 300
    for index in range(calls):
        headers = {"x-request": str(index)}
        result = await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs={"headers": headers})
        assert result["status"] == "success"

    assert len(made_clients) == calls
    assert sum(not client.is_closed for client in made_clients) == MAX_CLIENTS_PER_LOOP
    # The kept clients' connections, and the server's ends of them, in this process.
    assert open_sockets(agent_card) - before <= 2 * MAX_CLIENTS_PER_LOOP + 4
    # The most recent configuration is still served by its client.
    await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs={"headers": {"x-request": str(calls - 1)}})
    assert len(made_clients) == calls
    await A2AConnector.aclose_http_clients()
    assert all(client.is_closed for client in made_clients)


async def test_a_client_evicted_during_a_call_closes_when_that_call_ends(agent_card, made_clients):
    async with aclosing(A2AConnector.astream_to_agent(agent_card, "many-chunks")) as first:
        assert (await anext(first))["content"] == "c0 "
        for index in range(MAX_CLIENTS_PER_LOOP):
            await A2AConnector.asend_to_agent(agent_card, "whole-task", http_kwargs={"headers": {"x": str(index)}})
        assert not made_clients[0].is_closed  # evicted, still streaming
        rest = [record async for record in first]

    assert [record.get("error_type") for record in rest].count("client_side_exception") == 0
    assert any("c49" in record.get("content", "") for record in rest)
    assert made_clients[0].is_closed
    assert sum(not client.is_closed for client in made_clients) == MAX_CLIENTS_PER_LOOP


def send_many(card, count: int) -> list[str]:
    return [A2AConnector.send_to_agent(card, "whole-task")["content"] for _ in range(count)]


def test_blocking_sends_leave_no_loop_and_no_client_behind(agent_card, made_clients, live_loops):
    # Each send's loop and client are its own: many times past the clients a loop keeps.
    serial, per_thread_count = 5 * MAX_CLIENTS_PER_LOOP, 10
    assert send_many(agent_card, serial) == ["whole answer"] * serial
    with ThreadPoolExecutor(8, thread_name_prefix=TEST_POOL) as pool:
        per_thread = list(pool.map(send_many, [agent_card] * 8, [per_thread_count] * 8))
    assert per_thread == [["whole answer"] * per_thread_count] * 8

    assert len(made_clients) == serial + 8 * per_thread_count
    assert all(client.is_closed for client in made_clients)
    assert live_loops() == 0


@needs_proc
@pytest.mark.filterwarnings("ignore::ResourceWarning")
def test_loops_run_and_closed_by_hand_leave_no_socket_once_dropped(agent_card, live_loops):
    # Dropped transports close their sockets with a ResourceWarning: the host closed its loop
    # without shutting its asynchronous generators down, so nothing could close them before.
    before = open_sockets(agent_card)
    for _ in range(50):
        loop = asyncio.new_event_loop()
        result = loop.run_until_complete(A2AConnector.asend_to_agent(agent_card, "whole-task"))
        assert result["content"] == "whole answer"
        loop.close()
    del loop
    assert live_loops() == 0
    deadline = time.monotonic() + 10
    while open_sockets(agent_card) > before + 2 and time.monotonic() < deadline:
        time.sleep(0.05)  # the server's ends close once it reads the end of each connection
    assert open_sockets(agent_card) <= before + 2


def test_a_hand_run_loop_that_shuts_down_its_generators_closes_its_clients(agent_card, made_clients):
    loop = asyncio.new_event_loop()
    try:
        for _ in range(3):
            loop.run_until_complete(A2AConnector.asend_to_agent(agent_card, "whole-task"))
        assert len(made_clients) == 1 and not made_clients[0].is_closed
        loop.run_until_complete(loop.shutdown_asyncgens())
    finally:
        loop.close()
    assert made_clients[0].is_closed


async def calls_with_distinct_configurations(card, first: int, count: int) -> int:
    """`count` calls, each with client options of its own; how many of the loop's kept clients are open after."""
    for index in range(first, first + count):
        result = await A2AConnector.asend_to_agent(card, "whole-task", http_kwargs={"headers": {"x-request": str(index)}})
        assert result["status"] == "success"
    kept = getattr(asyncio.get_running_loop(), a2a_connector.http_clients._LOOP_ATTRIBUTE).clients
    return sum(not entry.client.is_closed for entry in kept.values())


def _by_hand_shutting_down(call):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(call)
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


def _uvloop_run(call):
    uvloop = pytest.importorskip("uvloop")
    return uvloop.run(call)


def _threads(make_call):
    with ThreadPoolExecutor(4) as pool:
        return max(pool.map(lambda index: asyncio.run(make_call(index)), range(4)))


# How hosts run a loop: per call (each loop's clients close when it shuts down), or for good (a notebook's).
ONE_LOOP_PER_CALL = {
    "asyncio.run": lambda make_call: asyncio.run(make_call(0)),
    "loop by hand": lambda make_call: _by_hand_shutting_down(make_call(0)),
    "uvloop": lambda make_call: _uvloop_run(make_call(0)),
    "threads": _threads,
}


@pytest.mark.parametrize("host", ONE_LOOP_PER_CALL.values(), ids=ONE_LOOP_PER_CALL.keys())
def test_one_configuration_past_the_limit_keeps_the_limit_on_a_loop_per_call(agent_card, made_clients, host):
    open_after = host(lambda index: calls_with_distinct_configurations(agent_card, 100 * index, MAX_CLIENTS_PER_LOOP + 1))
    assert open_after == MAX_CLIENTS_PER_LOOP
    assert made_clients and all(client.is_closed for client in made_clients)


def test_one_configuration_past_the_limit_keeps_the_limit_on_a_loop_that_runs_for_good(agent_card, made_clients):
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()

    def on_the_loop(call):
        return asyncio.run_coroutine_threadsafe(call, loop).result(30)

    try:
        for first in (0, 1000):  # two cells of a notebook, each one past the limit
            assert on_the_loop(calls_with_distinct_configurations(agent_card, first, MAX_CLIENTS_PER_LOOP + 1)) == MAX_CLIENTS_PER_LOOP
        assert sum(not client.is_closed for client in made_clients) == MAX_CLIENTS_PER_LOOP
        # The most recent configuration is still served by its client.
        on_the_loop(calls_with_distinct_configurations(agent_card, 1000 + MAX_CLIENTS_PER_LOOP, 1))
        assert len(made_clients) == 2 * (MAX_CLIENTS_PER_LOOP + 1)
    finally:
        on_the_loop(A2AConnector.aclose_http_clients())
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()
    assert all(client.is_closed for client in made_clients)
