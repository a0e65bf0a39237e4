"""A served SQL task store used by a process, then by children forked from it (a pre-forking server's
workers): on a database file each child stores and reads tasks, the parent's and its own; on a database in
the parent's memory each child's call fails at once, saying why. Run in a process of its own: the test's
own process has threads that a fork would leave half-copied."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD_PROGRAM = textwrap.dedent(
    """
    import asyncio, json, os, sys, uuid
    from a2a.server.tasks import DatabaseTaskStore
    from a2a.types import Task, TaskState, TaskStatus
    from sqlalchemy.ext.asyncio import create_async_engine
    from qorv_agents.a2a.server.task_store import initialized_once

    class Wrapper:  # a host's wrapper of the store: holds it in a list, passes its calls on
        def __init__(self, store):
            self.held = [store]
        async def save(self, task, context=None):
            await self.held[0].save(task, context)
        async def get(self, task_id, context=None):
            return await self.held[0].get(task_id, context)
        async def delete(self, task_id, context=None):
            await self.held[0].delete(task_id, context)

    store = DatabaseTaskStore(create_async_engine(sys.argv[1]))
    view = initialized_once(store if sys.argv[2] == "the store" else Wrapper(store))

    async def store_and_read(label):
        task = Task(id=uuid.uuid4().hex, context_id=label, status=TaskStatus(state=TaskState.working))
        await view.save(task)
        return (await view.get(task.id)).context_id

    async def in_child(parents):
        try:
            read = [(await view.get(task_id)).context_id for task_id in parents]
            return {"stored": [await store_and_read(f"child-{n}") for n in range(3)], "read": read}
        except Exception as error:
            return {"error": str(error)}

    parents = []
    async def in_parent():
        task = Task(id=uuid.uuid4().hex, context_id="parent", status=TaskStatus(state=TaskState.working))
        await view.save(task)
        parents.append(task.id)
    asyncio.run(in_parent())
    loop = asyncio.new_event_loop()  # the parent's loop by hand, as its store calls are under way elsewhere
    loop.run_until_complete(in_parent())
    loop.close()

    children = []
    for _ in range(2):
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reader)
            result = asyncio.run(asyncio.wait_for(in_child(parents), 20))
            os.write(writer, json.dumps(result).encode())
            os._exit(0)
        os.close(writer)
        children.append((pid, reader))
    results = []
    for pid, reader in children:
        with os.fdopen(reader) as answer:
            results.append(json.loads(answer.read()))
        os.waitpid(pid, 0)
    asyncio.run(in_parent())  # the parent goes on with its store
    print(json.dumps({"children": results, "parent_tasks": len(parents)}))
    """
)


@pytest.mark.parametrize("held", ["the store", "a wrapper of it"])
@pytest.mark.parametrize("database", ["file", "memory"])
def test_children_forked_from_a_process_using_a_sql_store_use_it_or_fail_at_once(tmp_path, database, held):
    url = f"sqlite+aiosqlite:///{tmp_path / 'tasks.db'}" if database == "file" else "sqlite+aiosqlite:///:memory:"
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", CHILD_PROGRAM, url, held],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])

    assert result["parent_tasks"] == 3
    if database == "file":
        assert result["children"] == [{"stored": ["child-0", "child-1", "child-2"], "read": ["parent", "parent"]}] * 2
    else:
        for child in result["children"]:
            assert child["error"].startswith("The task store could not read task ")
            assert "in the memory of the process that made it" in child["error"]
