"""Two server processes on one SQLite task store: a task waiting for a sign-in reads the same through
either, is resumed only where its session is, and expires by the time stored with it, through either.

A read through the process that does not hold the task's session never deletes the live task; a resume
sent there is refused, naming why, and leaves the task for the process that can resume it.
"""

from __future__ import annotations

import asyncio
import tempfile
import time
import uuid
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest
from a2a.server.tasks import DatabaseTaskStore
from sqlalchemy.ext.asyncio import create_async_engine
from sqlalchemy.pool import NullPool

from qorv_agents.a2a.server.google_adk_executor import SIGN_IN_OVER_TEXT
from tests.adk_agent.conftest import DIGITS_TO_LETTERS, PROCESS_DEADLINE_SECONDS
from tests.adk_agent.test_adk_sign_in import rpc, send
from tests.child_servers import ChildServer

pytestmark = pytest.mark.long_module

REPLICA = Path(__file__).with_name("sign_in_replica.py")
# Long enough for the reads and resumes before it runs out on a loaded machine; the test waits it out once.
SIGN_IN_SECONDS = 6.0


@pytest.fixture
def replicas(tmp_path, request) -> Iterator[tuple[str, str]]:
    served, sign_in_seconds = getattr(request, "param", ("to_a2a", SIGN_IN_SECONDS))
    database = tmp_path / "tasks.db"
    engine = create_async_engine(f"sqlite+aiosqlite:///{database}", poolclass=NullPool)
    asyncio.run(DatabaseTaskStore(engine).initialize())  # the table made once, before two processes race for it
    model = f"adk-agent-scripted-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
    servers = []
    try:
        for _ in range(2):
            log = tempfile.TemporaryFile()
            program = lambda port: [str(REPLICA), str(port), str(database), model, str(sign_in_seconds), served]  # noqa: E731
            servers.append(ChildServer(program, log, stdout=log, stderr=log))
        ports = [server.wait(PROCESS_DEADLINE_SECONDS) for server in servers]
        yield f"http://127.0.0.1:{ports[0]}/", f"http://127.0.0.1:{ports[1]}/"
    finally:
        for server in servers:
            server.stop()
            server.log.close()


async def test_a_waiting_task_reads_resumes_and_expires_the_same_through_either_process(replicas):
    a_url, b_url = replicas
    async with httpx.AsyncClient(timeout=30) as client:

        async def ask(url: str, request: dict) -> dict:
            return (await client.post(url, json=request)).json()

        async def state_through(url: str, task: dict) -> str:
            answer = await ask(url, rpc("tasks/get", {"id": task["id"]}))
            return answer["result"]["status"]["state"] if "result" in answer else answer["error"]["message"]

        waiting = (await ask(a_url, send(text="What is on Monday?")))["result"]
        assert waiting["status"]["state"] == "auth-required"
        # Read through either, as often as anyone likes: the live task stays.
        assert [await state_through(url, waiting) for url in (b_url, a_url, b_url)] == ["auth-required"] * 3

        refused = await ask(b_url, send(waiting))
        assert "this server process does not hold its session" in refused["error"]["message"], refused
        # Refused again, at once: the refused request holds nothing of the task in B.
        assert (await ask(b_url, send(waiting)))["error"] == refused["error"]
        assert await state_through(a_url, waiting) == "auth-required"

        resumed = (await ask(a_url, send(waiting)))["result"]
        assert resumed["status"]["state"] == "completed"
        through_b = (await ask(b_url, rpc("tasks/get", {"id": waiting["id"]})))["result"]
        assert (through_b["status"]["state"], through_b["artifacts"][0]["parts"][0]["text"]) == ("completed", "Monday is free.")

        # A second task left waiting: both processes agree when its time is over, by what is stored.
        left = (await ask(a_url, send(text="And Tuesday?")))["result"]
        assert left["status"]["state"] == "auth-required"
        began = time.monotonic()
        while (state := await state_through(b_url, left)) == "auth-required":
            assert time.monotonic() - began < SIGN_IN_SECONDS + 20, "the task never expired"
            await asyncio.sleep(0.2)
        assert time.monotonic() - began >= SIGN_IN_SECONDS - 1.5, "a read took a live task for an expired one"
        assert state == "Task not found"
        assert await state_through(a_url, left) == "Task not found"
        late = await ask(a_url, send(left))
        assert late["error"]["message"] == f"Task {left['id']} was specified but does not exist"
        # The completed task outlives both waits.
        assert await state_through(b_url, waiting) == "completed"


# The host's executor written to the documented template, on each process, not told the store. Room for a refused
# request (the SDK's handler takes half a second to answer one), a read and the resume on a loaded machine; the
# test waits it out once.
TEMPLATE_SIGN_IN_SECONDS = 4.0


@pytest.mark.parametrize("replicas", [("template", TEMPLATE_SIGN_IN_SECONDS)], indirect=True, ids=["template"])
async def test_a_template_executor_resumes_only_where_the_session_is_and_only_in_time(replicas):
    a_url, b_url = replicas
    async with httpx.AsyncClient(timeout=30) as client:

        async def ask(url: str, request: dict) -> dict:
            return (await client.post(url, json=request)).json()

        waiting = (await ask(a_url, send(text="What is on Monday?")))["result"]
        assert waiting["status"]["state"] == "auth-required"
        # Refused before the template reports anything: the task stays as it was, for the process that asked.
        refused = await ask(b_url, send(waiting))
        assert "this server process does not hold its session" in refused["error"]["message"], refused
        assert (await ask(b_url, rpc("tasks/get", {"id": waiting["id"]})))["result"]["status"]["state"] == "auth-required"
        resumed = (await ask(a_url, send(waiting)))["result"]
        assert (resumed["status"]["state"], resumed["artifacts"][0]["parts"][0]["text"]) == ("completed", "Monday is free.")

        # Past the time stored with it, a resume through the other process is refused too, by that time.
        left = (await ask(a_url, send(text="And Tuesday?")))["result"]
        assert left["status"]["state"] == "auth-required"
        ends = left["metadata"]["sign_in"]["began_at"] + left["metadata"]["sign_in"]["timeout_seconds"]
        await asyncio.sleep(max(0.0, ends + 0.1 - time.time()))
        late = (await ask(b_url, send(left)))["result"]

    assert (late["status"]["state"], late["status"]["message"]["parts"][0]["text"]) == ("failed", SIGN_IN_OVER_TEXT)
