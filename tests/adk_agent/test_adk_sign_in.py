"""The sign-in clock of a served ADK agent, over the ways a host serves it: `to_a2a` with each kind of task
store, an executor the host builds behind the SDK's request handler (told the store or not), a subclass
written to the documented template, and one that calls the base `execute`.

In every set-up a task resumed in time completes and stays, a task left waiting past its time reads the
same through `tasks/get` and `message/send`, and a follow-up without text is refused, leaving the task
and its ADK session for the proper resume. A restart is a second process on the same SQLite store.
"""

import asyncio
import gc
import json
import logging
import subprocess
import sys
import textwrap
import threading
import time
import tracemalloc
import uuid
import weakref
from pathlib import Path
from unittest.mock import ANY

import httpx
import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.context import ServerCallContext
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import DatabaseTaskStore, InMemoryTaskStore
from a2a.types import TaskState
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from qorv_agents.a2a.server import GoogleADKExecutor, google_adk_executor
from qorv_agents.a2a.server.google_adk_executor import _DROPPED_SIGN_INS_STATE_KEY as DROPPED_KEY
from qorv_agents.a2a.server.google_adk_executor import (
    NOTES_PER_WAITING_SIGN_IN,
    SIGN_IN_OVER_TEXT,
    SignInExpiringTaskStore,
    _Admission,
    _admitted_request,
)
from tests.adk_agent.conftest import (
    PROCESS_DEADLINE_SECONDS, ScriptedAdkLlm, call, make_card, read_calendar, say, session_count,
)
from tests.executors.test_custom_executor import sdk_updater_template
from tests.executors.test_to_a2a import DelegatingStore, request_handler_of

pytestmark = pytest.mark.long_module

REPO = Path(__file__).resolve().parents[2]
SIGN_IN_SECONDS = 1
# For the rows that answer a task within its sign-in time: room for a loaded machine between the two requests.
IN_TIME_SIGN_IN_SECONDS = 3
# For the rows that never wait a sign-in time out: room for several requests on a loaded machine, where the SDK's
# own handler alone takes half a second to answer each refused one.
UNHURRIED_SIGN_IN_SECONDS = 60


def rpc(method: str, params: dict) -> dict:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


def send(task: dict | None = None, parts: list | None = None, text: str = "Signed in.") -> dict:
    message = {"role": "user", "parts": parts or [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}
    if task is not None:
        message.update(taskId=task["id"], contextId=task["contextId"])
    return rpc("message/send", {"message": message, "configuration": {"blocking": True}})


def status_text(task: dict) -> str:
    return task["status"]["message"]["parts"][0]["text"]


# A host's executor written to the documented template: the SDK's task updater, then the stream mapping.
TemplateExecutor = sdk_updater_template(GoogleADKExecutor)


class AuditingExecutor(GoogleADKExecutor):
    """A host's executor that logs each request, then calls the base `execute`."""

    async def execute(self, context, event_queue):
        logging.getLogger("host.audit").info("request for task %s", context.task_id)
        await super().execute(context, event_queue)


def host_app(executor, store, url):
    handler = DefaultRequestHandler(agent_executor=executor, task_store=store)
    return A2AStarletteApplication(agent_card=make_card("assistant", url + "/"), http_handler=handler).build()


def host_served(executor_type, told_the_store: bool, expiring_store: bool = False):
    """A set-up the host builds itself: its executor of `executor_type` behind the SDK's request handler
    (given the store as it is, or wrapped in the view that reads a task whose sign-in is over as gone)."""

    def build(agent, url, tmp, seconds, **settings):
        store = InMemoryTaskStore()
        executor = executor_type(
            agent, task_store=store if told_the_store else None, sign_in_timeout_seconds=seconds, **settings
        )
        return host_app(executor, SignInExpiringTaskStore(store, executor) if expiring_store else store, url)

    return build


def sqlite_store(path: Path) -> DatabaseTaskStore:
    """A SQL task store on a SQLite file; each use opens and closes its own connection."""
    return DatabaseTaskStore(create_async_engine(f"sqlite+aiosqlite:///{path}", poolclass=NullPool))


# Each set-up: how to build the app, and how a task whose sign-in is over reads: "gone" from the store,
# or "failed" where the executor was not told the store (the store keeps what a request meeting it says).
SET_UPS = {
    "to_a2a-defaults": (
        lambda agent, url, tmp, seconds, **settings: agent.to_a2a(
            make_card("assistant", url + "/"), sign_in_timeout_seconds=seconds, **settings
        ),
        "gone",
    ),
    "to_a2a-InMemoryTaskStore": (
        lambda agent, url, tmp, seconds, **settings: agent.to_a2a(
            make_card("assistant", url + "/"), task_store=InMemoryTaskStore(), sign_in_timeout_seconds=seconds,
            **settings,
        ),
        "gone",
    ),
    "to_a2a-DatabaseTaskStore": (
        lambda agent, url, tmp, seconds, **settings: agent.to_a2a(
            make_card("assistant", url + "/"), task_store=sqlite_store(tmp / "tasks.db"),
            sign_in_timeout_seconds=seconds, **settings,
        ),
        "gone",
    ),
    "host-built-told-the-store": (host_served(GoogleADKExecutor, told_the_store=True), "gone"),
    "host-built": (host_served(GoogleADKExecutor, told_the_store=False), "failed"),
    "template-subclass": (host_served(TemplateExecutor, told_the_store=True), "gone"),
    # The stream mapping refuses the late resume itself: the template runs no intake of ours.
    "template-subclass-without-the-store": (host_served(TemplateExecutor, told_the_store=False), "failed"),
    "subclass-calling-the-base": (host_served(AuditingExecutor, told_the_store=False), "failed"),
    # The handler's store read through the executor's view: `tasks/get` meets the expiry too (given the bare
    # store, only the store's reader runs on that call).
    "template-subclass-behind-the-expiring-store": (
        host_served(TemplateExecutor, told_the_store=False, expiring_store=True), "gone",
    ),
}
# Intake is the host's own in the template: it has no refused resumes of ours.
WITH_OUR_INTAKE = [name for name in SET_UPS if not name.startswith("template-subclass")]


@pytest.fixture
def serve_set_up(serve_on_loopback, tmp_path):
    servers = []

    def serve(name: str, agent, sign_in_seconds: float = SIGN_IN_SECONDS, **settings) -> httpx.AsyncClient:
        build, _ = SET_UPS[name]
        apps = []

        def build_app(url: str):
            apps.append(build(agent, url, tmp_path, sign_in_seconds, **settings))
            return apps[-1]

        server = serve_on_loopback(build_app=build_app)
        servers.append(server)
        client = httpx.AsyncClient(base_url=server.__enter__(), timeout=20)
        _HANDLER_SERVING[client] = request_handler_of(apps[0])
        return client

    yield serve
    for server in servers:
        server.__exit__(None, None, None)


# The request handler behind each client's server.
_HANDLER_SERVING: weakref.WeakKeyDictionary[httpx.AsyncClient, object] = weakref.WeakKeyDictionary()


async def until_its_request_has_cleaned_up(client: httpx.AsyncClient, task: dict) -> None:
    """Until the SDK's own handler (a host's set-up) has closed the queue of the request that left the task waiting.

    It closes it in the background once that request has answered: a resume sent before then joins the old
    queue and has it closed under its run ('NoTaskQueue'; Python 3.11 steps that clean-up later). A user signs
    in between the two; the package's own handler waits for the clean-up itself, so it is not waited for here."""
    handler = _HANDLER_SERVING[client]
    if not isinstance(handler, DefaultRequestHandler):
        return
    deadline = time.monotonic() + 20
    while task["id"] in handler._running_agents:
        assert time.monotonic() < deadline, "the waiting request's clean-up never ran"
        await asyncio.sleep(0.01)


async def past_the_sign_in_time(task: dict) -> None:
    """Until half a second past the end of the task's sign-in time, by the clock its wait began on."""
    sign_in = task["metadata"]["sign_in"]
    await asyncio.sleep(max(0.0, sign_in["began_at"] + sign_in["timeout_seconds"] + 0.5 - time.time()))


async def until_session_dropped(agent) -> None:
    deadline = time.monotonic() + 20
    while session_count(agent):
        assert time.monotonic() < deadline, "the waiting task's session was never dropped"
        await asyncio.sleep(0.05)


@pytest.mark.parametrize("set_up", SET_UPS)
async def test_a_task_resumed_in_time_completes_and_stays(make_agent, serve_set_up, set_up):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])

    async with serve_set_up(set_up, agent, IN_TIME_SIGN_IN_SECONDS) as client:
        waiting = (await client.post("/", json=send(text="What is on Monday?"))).json()["result"]
        assert waiting["status"]["state"] == "auth-required"
        await until_its_request_has_cleaned_up(client, waiting)
        resumed = (await client.post("/", json=send(waiting))).json()["result"]
        assert resumed["status"]["state"] == "completed"
        assert resumed["artifacts"][0]["parts"][0]["text"] == "Monday is free."
        # Past the sign-in time: the resumed task's clock was stopped, nothing drops it.
        await past_the_sign_in_time(waiting)
        kept = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()["result"]

    assert kept["status"]["state"] == "completed"
    assert session_count(agent) == 0


@pytest.mark.parametrize("set_up", SET_UPS)
async def test_a_task_left_waiting_past_its_time_reads_the_same_every_way(make_agent, serve_set_up, set_up):
    agent = make_agent([call("read_calendar", day="monday")], say("Never read."), tools=[read_calendar])
    _, over = SET_UPS[set_up]

    async with serve_set_up(set_up, agent) as client:
        waiting = (await client.post("/", json=send(text="What is on Monday?"))).json()["result"]
        assert waiting["status"]["state"] == "auth-required"
        await until_session_dropped(agent)
        if over == "gone":
            lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()
            late = (await client.post("/", json=send(waiting))).json()
        else:
            late = (await client.post("/", json=send(waiting))).json()
            lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()

    if over == "gone":
        assert lookup["error"]["message"] == "Task not found"
        assert late["error"]["message"] == f"Task {waiting['id']} was specified but does not exist"
    else:
        assert late["result"]["status"]["state"] == lookup["result"]["status"]["state"] == "failed"
        assert status_text(late["result"]) == status_text(lookup["result"]) == SIGN_IN_OVER_TEXT
    # No model ran without what came before the sign-in.
    assert len(ScriptedAdkLlm.requests[agent.model]) == 1
    assert session_count(agent) == 0



@pytest.mark.parametrize("set_up", SET_UPS)
async def test_a_late_resume_is_refused_however_long_ago_its_wait_ended(make_agent, serve_set_up, set_up):
    # Past one more sign-in time after the wait ended, and after another task asked for a sign-in, what
    # the process noted of the wait is forgotten: the end stored with the task still refuses the resume.
    sign_in_seconds = 0.3
    agent = make_agent(
        [call("read_calendar", day="monday")], [call("read_calendar", day="tuesday")], say("Never read."),
        tools=[read_calendar],
    )
    _, over = SET_UPS[set_up]

    async with serve_set_up(set_up, agent, sign_in_seconds) as client:
        left = (await client.post("/", json=send(text="What is on Monday?"))).json()["result"]
        assert left["status"]["state"] == "auth-required"
        began = left["metadata"]["sign_in"]["began_at"]
        await asyncio.sleep(max(0.0, began + 2 * sign_in_seconds + 0.1 - time.time()))
        other = (await client.post("/", json=send(text="And Tuesday?"))).json()["result"]
        assert other["status"]["state"] == "auth-required"
        late = (await client.post("/", json=send(left))).json()

    if over == "gone":
        assert late["error"]["message"] == f"Task {left['id']} was specified but does not exist"
    else:
        assert late["result"]["status"]["state"] == "failed"
        assert status_text(late["result"]) == SIGN_IN_OVER_TEXT
    # Each task asked once; no model ran without what came before the sign-in.
    assert len(ScriptedAdkLlm.requests[agent.model]) == 2

@pytest.mark.parametrize("set_up", SET_UPS)
async def test_past_the_most_waiting_sign_ins_the_oldest_waits_read_as_expired(make_agent, serve_set_up, set_up, caplog):
    # One past the limit, then many past it: each new wait drops the oldest, the newest `limit` stay resumable.
    limit, tasks = 3, 10
    agent = make_agent(
        *[[call("read_calendar", day="monday")]] * tasks, say("Monday is free."), tools=[read_calendar]
    )
    _, over = SET_UPS[set_up]

    async with serve_set_up(set_up, agent, UNHURRIED_SIGN_IN_SECONDS, max_waiting_sign_ins=limit) as client:
        waiting = []
        for n in range(tasks):
            with caplog.at_level(logging.INFO, logger="qorv_agents.a2a.server.google_adk_executor"):
                caplog.clear()
                waiting.append((await client.post("/", json=send(text=f"What is on Monday? ({n})"))).json()["result"])
            assert waiting[-1]["status"]["state"] == "auth-required"
            dropped = [r.getMessage() for r in caplog.records if "max_waiting_sign_ins" in r.getMessage()]
            # The first past the limit drops the first wait, and so on: one log line each.
            assert dropped == ([] if n < limit else [
                f"Task {waiting[n - limit]['id']} waited for a sign-in while {limit} newer tasks began waiting, the "
                "most this server keeps waiting (max_waiting_sign_ins): dropping it as if its time ran out"
            ])
        await until_sessions(agent, limit)
        late = [(await client.post("/", json=send(task))).json() for task in waiting[: tasks - limit]]
        lookups = [(await client.post("/", json=rpc("tasks/get", {"id": task["id"]}))).json() for task in waiting]
        resumed = (await client.post("/", json=send(waiting[-1]))).json()["result"]

    for task, answer in zip(waiting, late):
        if over == "gone":
            assert answer["error"]["message"] == f"Task {task['id']} was specified but does not exist"
        else:
            assert answer["result"]["status"]["state"] == "failed"
            assert status_text(answer["result"]) == SIGN_IN_OVER_TEXT
    dropped_states = [lookup.get("result", {}).get("status", {}).get("state") for lookup in lookups[: tasks - limit]]
    assert dropped_states == [None if over == "gone" else "failed"] * (tasks - limit)
    # Nothing else is lost: the newest waits are kept as they were, and the newest is resumed.
    assert [lookup["result"]["status"]["state"] for lookup in lookups[tasks - limit :]] == ["auth-required"] * limit
    assert resumed["status"]["state"] == "completed"
    assert resumed["artifacts"][0]["parts"][0]["text"] == "Monday is free."
    # No dropped task ran its model again without what came before its sign-in.
    assert len(ScriptedAdkLlm.requests[agent.model]) == tasks + 1


class PassingOnStore(DelegatingStore):
    """A host's wrapper passing each call on to the SQL store it holds (the package sees no engine in it)."""

    def __init__(self, store: DatabaseTaskStore) -> None:
        self.inner = store

    def initialize(self):
        return self.inner.initialize()


class SlowToSavePassingOnStore(PassingOnStore):
    """A wrapper that takes a while to pass a waiting task's save on: the wait may be dropped meanwhile."""

    async def save(self, task, context=None):
        if task.status.state == TaskState.auth_required:
            await asyncio.sleep(0.3)
        await self.inner.save(task, context)


@pytest.mark.parametrize(
    ("wrap", "notes_per_wait"),
    [
        (lambda store: store, NOTES_PER_WAITING_SIGN_IN),
        (PassingOnStore, NOTES_PER_WAITING_SIGN_IN),
        # The drop's note is forgotten (past its bound) before the request's save of the wait reaches the store.
        (SlowToSavePassingOnStore, 1),
    ],
    ids=["DatabaseTaskStore", "a-wrapper-of-it", "a-wrapper-slow-to-save-past-the-notes-bound"],
)
async def test_waits_dropped_past_the_bound_are_gone_for_a_restarted_server_on_the_same_database(
    make_agent, serve_on_loopback, tmp_path, monkeypatch, wrap, notes_per_wait
):
    # Concurrent sign-ins past the bound: each wait is dropped right after its request reported it, before,
    # during or after the handler saved it. Whatever the order, and however few notes of dropped waits the
    # server keeps, a server started afterwards on the same SQLite file (a restart, a replica) finds the
    # newest `limit` waiting and the dropped ones gone.
    monkeypatch.setattr(google_adk_executor, "NOTES_PER_WAITING_SIGN_IN", notes_per_wait)
    limit, tasks = 2, 12
    database = tmp_path / "tasks.db"
    agent = make_agent(*[[call("read_calendar", day="monday")]] * tasks, tools=[read_calendar])
    build = lambda url: agent.to_a2a(  # noqa: E731
        make_card("assistant", url + "/"), task_store=wrap(sqlite_store(database)),
        sign_in_timeout_seconds=UNHURRIED_SIGN_IN_SECONDS, max_waiting_sign_ins=limit,
    )
    with serve_on_loopback(build_app=build) as url:
        async with httpx.AsyncClient(base_url=url, timeout=20) as client:
            answers = await asyncio.gather(
                *(client.post("/", json=send(text=f"What is on Monday? ({n})")) for n in range(tasks))
            )
            waiting = [answer.json()["result"] for answer in answers]
            assert {task["status"]["state"] for task in waiting} == {"auth-required"}
            await until_sessions(agent, limit)

    restarted = make_agent(tools=[read_calendar])
    store = sqlite_store(database)
    build = lambda url: restarted.to_a2a(make_card("assistant", url + "/"), task_store=store)  # noqa: E731
    with serve_on_loopback(build_app=build) as url:
        async with httpx.AsyncClient(base_url=url, timeout=20) as client:
            deadline = time.monotonic() + 20
            while True:
                lookups = [(await client.post("/", json=rpc("tasks/get", {"id": task["id"]}))).json() for task in waiting]
                states = [lookup.get("result", {}).get("status", {}).get("state") for lookup in lookups]
                if states.count(None) == tasks - limit or time.monotonic() > deadline:
                    break
                await asyncio.sleep(0.2)

    assert states.count("auth-required") == limit, states
    assert states.count(None) == tasks - limit, states
    assert {lookup["error"]["message"] for lookup in lookups if "error" in lookup} == {"Task not found"}


async def until_sessions(agent, count: int) -> bool:
    deadline = time.monotonic() + 20
    while session_count(agent) != count:
        assert time.monotonic() < deadline, f"{session_count(agent)} sessions kept, not {count}"
        await asyncio.sleep(0.05)
    return True


@pytest.mark.parametrize("bad", [0, -1, 2.0, True, "10", None])
def test_an_unusable_bound_on_waiting_sign_ins_is_refused_naming_the_setting(make_agent, bad):
    with pytest.raises(ValueError, match=r"^max_waiting_sign_ins must be a whole number above 0, got "):
        GoogleADKExecutor(make_agent(), max_waiting_sign_ins=bad)
    with pytest.raises(ValueError, match=r"^max_waiting_sign_ins must be a whole number above 0, got "):
        make_agent().to_a2a(make_card("assistant", "http://127.0.0.1/"), max_waiting_sign_ins=bad)


async def test_a_waiting_sign_in_holds_one_copy_of_its_request_and_little_else(make_agent, serve_set_up, caplog):
    # Each waiting task keeps its stored task and its ADK session (which share the request's text) and a
    # timer: not the request as it ran (its context, scopes and copies), which would grow with every wait.
    warm_up, tasks, text = 5, 40, "What is on Monday? " + "x" * 64_000
    agent = make_agent(*[[call("read_calendar", day="monday")]] * (warm_up + tasks), tools=[read_calendar])
    caplog.set_level(logging.WARNING)  # the captured records (each naming the request) are the test's, not the server's
    was_tracing = tracemalloc.is_tracing()
    async with serve_set_up("to_a2a-defaults", agent, UNHURRIED_SIGN_IN_SECONDS) as client:
        for _ in range(warm_up):
            assert (await client.post("/", json=send(text=text))).json()["result"]["status"]["state"] == "auth-required"
        if not was_tracing:
            tracemalloc.start()
        try:
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(tasks):
                answer = (await client.post("/", json=send(text=text))).json()
                assert answer["result"]["status"]["state"] == "auth-required"
            del answer
            gc.collect()
            per_task = (tracemalloc.get_traced_memory()[0] - before) / tasks
        finally:
            if not was_tracing:
                tracemalloc.stop()

    # Measured at one copy of the text and about 41 KB (52 KB when the timer kept what the request ran in); a second
    # copy of the request fails this.
    assert per_task < len(text) + 56_000, per_task


REFUSED_RESUMES = {
    "empty-text": [{"kind": "text", "text": ""}],
    "data-part-only": [{"kind": "data", "data": {"signed_in": True}}],
}


async def answer_of(client: httpx.AsyncClient, request: dict, method: str) -> dict:
    """The JSON-RPC answer to `request` sent as `method`; for a stream, its first event."""
    request = {**request, "method": method}
    if method == "message/send":
        return (await client.post("/", json=request)).json()
    async with client.stream("POST", "/", json=request) as response:
        async for line in response.aiter_lines():
            if line.startswith("data:"):
                return json.loads(line.removeprefix("data:"))
    raise AssertionError("the stream sent no event")


@pytest.mark.parametrize("method", ["message/send", "message/stream"])
@pytest.mark.parametrize("parts", REFUSED_RESUMES.values(), ids=REFUSED_RESUMES)
@pytest.mark.parametrize("set_up", WITH_OUR_INTAKE)
async def test_a_follow_up_without_text_is_refused_and_the_task_stays_resumable(
    make_agent, serve_set_up, set_up, parts, method
):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])

    async with serve_set_up(set_up, agent, UNHURRIED_SIGN_IN_SECONDS) as client:
        waiting = (await client.post("/", json=send(text="What is on Monday?"))).json()["result"]
        assert waiting["status"]["state"] == "auth-required" and session_count(agent) == 1
        refused = await answer_of(client, send(waiting, parts=parts), method)
        # Refused again: the refused run left nothing that holds the task.
        assert await answer_of(client, send(waiting, parts=parts), method) == {**refused, "id": ANY}
        lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()["result"]
        assert lookup["status"]["state"] == "auth-required" and session_count(agent) == 1
        resumed = (await client.post("/", json=send(waiting))).json()["result"]

    assert refused["error"]["code"] == -32602
    assert refused["error"]["message"].startswith(f"The message continuing task {waiting['id']} holds no text")
    assert resumed["status"]["state"] == "completed"
    assert resumed["artifacts"][0]["parts"][0]["text"] == "Monday is free."
    assert session_count(agent) == 0


FIRST_PROCESS = textwrap.dedent(
    """
    import asyncio, json, sys, uuid
    import httpx
    from a2a.server.tasks import DatabaseTaskStore
    from sqlalchemy.ext.asyncio import create_async_engine
    from sqlalchemy.pool import NullPool
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent
    from tests.adk_agent.conftest import PROCESS_DEADLINE_SECONDS, ScriptedAdkLlm, call, make_card, read_calendar, say

    async def main(database, model):
        ScriptedAdkLlm.turns[model] = [[call("read_calendar", day="monday")], say("Sunny.")]
        agent = GoogleADKAgent("assistant", "Help the user.", model, tools=[read_calendar])
        engine = create_async_engine(f"sqlite+aiosqlite:///{database}", poolclass=NullPool)
        store = DatabaseTaskStore(engine)
        app = agent.to_a2a(make_card("assistant", "http://127.0.0.1/"), task_store=store)
        transport = httpx.ASGITransport(app=app)
        async with httpx.AsyncClient(transport=transport, base_url="http://127.0.0.1", timeout=20) as client:
            tasks = []
            for text in ("What is on Monday?", "Weather?"):
                message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}
                request = {"jsonrpc": "2.0", "id": "1", "method": "message/send", "params": {"message": message}}
                tasks.append((await client.post("/", json=request)).json()["result"])
        print(json.dumps(tasks))

    asyncio.run(main(sys.argv[1], sys.argv[2]))
    """
)


async def test_after_a_restart_a_task_left_waiting_stays_until_its_time_and_never_runs_without_its_session(
    make_agent, serve_on_loopback, tmp_path
):
    database = tmp_path / "tasks.db"
    model = f"adk-agent-scripted-{uuid.uuid4().hex.translate(str.maketrans('0123456789', 'ghijklmnop'))}"
    # The first process leaves a task waiting for a sign-in (and one completed), then stops.
    first = subprocess.run(
        [sys.executable, "-c", FIRST_PROCESS, str(database), model],
        cwd=REPO, capture_output=True, text=True, timeout=PROCESS_DEADLINE_SECONDS,
    )
    assert first.returncode == 0, first.stderr[-2000:]
    waiting, completed = json.loads(first.stdout.strip().splitlines()[-1])
    assert (waiting["status"]["state"], completed["status"]["state"]) == ("auth-required", "completed")

    restarted = make_agent(say("Never read."), tools=[read_calendar])
    store = sqlite_store(database)
    build = lambda url: restarted.to_a2a(make_card("assistant", url + "/"), task_store=store)  # noqa: E731
    with serve_on_loopback(build_app=build) as url:
        async with httpx.AsyncClient(base_url=url, timeout=20) as client:
            lookup = (await client.post("/", json=rpc("tasks/get", {"id": waiting["id"]}))).json()
            late = (await client.post("/", json=send(waiting))).json()
            kept = (await client.post("/", json=rpc("tasks/get", {"id": completed["id"]}))).json()["result"]

    # Its time (an hour) is not over: a process without its session reads it as stored and refuses to resume it.
    assert lookup["result"]["status"]["state"] == "auth-required", lookup
    assert "this server process does not hold its session" in late["error"]["message"], late
    stored = await store.get(waiting["id"])
    assert stored is not None and stored.status.state.value == "auth-required"
    assert kept["status"]["state"] == "completed"
    assert restarted.model not in ScriptedAdkLlm.requests


def test_the_late_resumes_remembered_are_forgotten_one_sign_in_time_after_their_end(make_agent):
    # The table that refuses a late resume in the stream mapping keeps each wait one sign-in time past its
    # end, then forgets it: tasks nobody comes back to do not pile up.
    executor = GoogleADKExecutor(make_agent(), sign_in_timeout_seconds=SIGN_IN_SECONDS)
    now = time.time()
    many = 1000
    for n in range(many):
        # Ended more than one sign-in time ago, then just within it, then still running.
        executor._remember_sign_in_deadline(f"old-{n}", now - 2 * SIGN_IN_SECONDS - 1)
    executor._remember_sign_in_deadline("recent", now - SIGN_IN_SECONDS / 2)
    executor._remember_sign_in_deadline("waiting", now + SIGN_IN_SECONDS)
    assert list(executor._sign_in_deadlines) == ["recent", "waiting"]


def test_a_wait_dropped_early_is_forgotten_one_sign_in_time_after_its_early_end(make_agent):
    # Dropped past the bound, a wait's note ends before those of waits noted after it: it is forgotten by its
    # own end, not kept behind theirs.
    executor = GoogleADKExecutor(make_agent(), sign_in_timeout_seconds=SIGN_IN_SECONDS)
    now = time.time()
    for task_id in ("A", "B", "C"):
        executor._remember_sign_in_deadline(task_id, now + SIGN_IN_SECONDS)
    executor._remember_sign_in_deadline("A", now - 2 * SIGN_IN_SECONDS - 1)
    executor._remember_sign_in_deadline("D", now + SIGN_IN_SECONDS)
    assert list(executor._sign_in_deadlines) == ["B", "C", "D"]
    assert not executor._early_sign_in_ends


@pytest.mark.parametrize("early", [False, True], ids=["ended-in-turn", "dropped-early"])
@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "one-past"])
def test_the_notes_of_ended_waits_are_bounded_the_oldest_forgotten_first(make_agent, caplog, early, past):
    # However many waits end within a sign-in time (a flood dropped past the bound), the notes kept to refuse
    # their late resumes stay within NOTES_PER_WAITING_SIGN_IN x max_waiting_sign_ins; the running waits keep
    # theirs. Forgetting an early end changes how a late resume reads, so that is logged naming the task.
    limit = 3
    executor = GoogleADKExecutor(
        make_agent(), sign_in_timeout_seconds=UNHURRIED_SIGN_IN_SECONDS, max_waiting_sign_ins=limit
    )
    bound = NOTES_PER_WAITING_SIGN_IN * limit
    now = time.time()
    ended = [f"ended-{n}" for n in range(bound - limit + past)]
    running = [f"waiting-{n}" for n in range(limit)]
    noted = running + ended if early else ended + running  # after the running ones, ended ones are early ends
    caplog.set_level(logging.INFO, logger="qorv_agents.a2a.server.google_adk_executor")
    for task_id in noted:
        end = now + UNHURRIED_SIGN_IN_SECONDS if task_id in running else now - 10
        executor._remember_sign_in_deadline(task_id, end + noted.index(task_id) * 1e-3)

    kept = [*executor._sign_in_deadlines, *executor._early_sign_in_ends]
    assert len(kept) == bound
    assert set(running) <= set(kept)
    assert ("ended-0" in kept) is not bool(past)
    assert (executor._noted_sign_in_end("ended-0") is None) is bool(past)
    forgotten = [r.getMessage() for r in caplog.records if "forgotten" in r.getMessage()]
    assert forgotten == ([
        f"Task ended-0 was dropped early from its wait for a sign-in, and its note is forgotten past "
        f"{bound} notes ({NOTES_PER_WAITING_SIGN_IN} x max_waiting_sign_ins): a late request for it is refused "
        "as one for a task this server process does not hold"
    ] if early and past else [])


def test_the_notes_stay_bounded_when_waits_are_noted_from_many_threads(make_agent):
    # One app served from several loops notes waits from their threads at once.
    limit, threads, each = 2, 8, 500
    executor = GoogleADKExecutor(
        make_agent(), sign_in_timeout_seconds=UNHURRIED_SIGN_IN_SECONDS, max_waiting_sign_ins=limit
    )
    failures: list[BaseException] = []

    def note(worker: int) -> None:
        try:
            for n in range(each):
                executor._remember_sign_in_deadline(f"{worker}-{n}", time.time() - n % 7)
        except BaseException as e:  # noqa: BLE001
            failures.append(e)

    workers = [threading.Thread(target=note, args=(worker,)) for worker in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    assert not failures
    assert len(executor._sign_in_deadlines) + len(executor._early_sign_in_ends) <= NOTES_PER_WAITING_SIGN_IN * limit


async def begin_waits_in_their_requests(executor, task_ids) -> dict:
    """Each task begins its wait inside its own request (as the stream mapping does); each request's call."""
    calls = {}
    for task_id in task_ids:
        calls[task_id] = ServerCallContext()
        admitted = _Admission(RequestContext(task_id=task_id, call_context=calls[task_id]), None)
        token = _admitted_request.set(admitted)
        try:
            executor._expire_sign_in_later(task_id)
        finally:
            _admitted_request.reset(token)
    loop = asyncio.get_running_loop()
    await asyncio.gather(*[drop for drop in list(executor._drops) if drop.get_loop() is loop])
    return calls


def run_by_hand(coroutine):
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coroutine)
    finally:
        loop.close()


@pytest.mark.parametrize("runner", ["asyncio.run", "loop-by-hand", "threads"])
@pytest.mark.parametrize("past", [0, 1], ids=["at-the-bound", "one-past"])
def test_a_dropped_wait_is_marked_in_its_request_and_the_requests_held_stay_bounded(make_agent, runner, past):
    # The mark lives in the request's call state (as long as the request), so it outlasts the bounded note of
    # the drop; the executor holds the calls of running waits only, weakly, at most max_waiting_sign_ins.
    limit, groups = 3, 4 if runner == "threads" else 1
    executor = GoogleADKExecutor(
        make_agent(), sign_in_timeout_seconds=UNHURRIED_SIGN_IN_SECONDS, max_waiting_sign_ins=limit
    )
    per_group = [[f"{group}-{n}" for n in range(limit + past)] for group in range(groups)]
    calls: dict = {}
    if runner == "threads":
        failures: list[BaseException] = []

        def wait_on_own_loop(ids) -> None:
            try:
                calls.update(asyncio.run(begin_waits_in_their_requests(executor, ids)))
            except BaseException as e:  # noqa: BLE001
                failures.append(e)

        workers = [threading.Thread(target=wait_on_own_loop, args=(ids,)) for ids in per_group]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        assert not failures
    else:
        run = asyncio.run if runner == "asyncio.run" else run_by_hand
        calls = run(begin_waits_in_their_requests(executor, per_group[0]))
    assert len(executor._sign_in_calls) == limit
    for task_id in list(executor._sign_in_expiries):
        executor._stop_sign_in_expiry(task_id)

    marked = sorted(task_id for task_id, call in calls.items() if task_id in call.state.get(DROPPED_KEY, ()))
    assert len(calls) == groups * (limit + past)
    assert len(marked) == groups * (limit + past) - limit
    if groups == 1:
        assert marked == per_group[0][:past]
    assert all(call.state.get(DROPPED_KEY, set()) <= {task_id} for task_id, call in calls.items())
    assert not executor._sign_in_calls


@pytest.mark.parametrize("notes", [2_000, 20_000])
def test_noting_a_wait_takes_the_same_work_however_many_waits_are_noted(make_agent, notes):
    # Each wait noted while `notes` others are (none over yet): ten times the notes, about the same work.
    def cpu_seconds(noted: int) -> float:
        executor = GoogleADKExecutor(make_agent(), sign_in_timeout_seconds=UNHURRIED_SIGN_IN_SECONDS)
        end = time.time() + UNHURRIED_SIGN_IN_SECONDS
        executor._sign_in_deadlines.update((f"noted-{n}", end) for n in range(noted))
        best = float("inf")
        for attempt in range(3):
            began = time.process_time()
            for n in range(5_000):
                executor._remember_sign_in_deadline(f"new-{attempt}-{n}", time.time() + UNHURRIED_SIGN_IN_SECONDS)
            best = min(best, time.process_time() - began)
        return best

    assert cpu_seconds(notes * 10) < 4 * cpu_seconds(notes) + 0.05
