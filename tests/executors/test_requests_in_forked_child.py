"""Requests served by a child forked while tasks were running in its parent (a pre-forking server's
workers): no run of the parent's goes on in the child, nor a store call another thread of the parent's was
making, so a message to such a task runs it there and a cancel cancels it there, each at once. Run in a process of its own: the test's own process has threads
that a fork would leave half-copied."""

import json
import subprocess
import sys
import textwrap

import pytest

CHILD_PROGRAM = textwrap.dedent(
    """
    import asyncio, json, os, signal, threading, uuid
    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.tasks import TaskUpdater
    from a2a.types import Message, MessageSendParams, Part, Role, TaskIdParams, TextPart
    from a2a.utils import new_task
    from qorv_agents.a2a.server.request_handler import LoopLocalRequestHandler
    from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore

    class Executor(AgentExecutor):
        async def execute(self, context, queue):
            task = context.current_task or new_task(context.message)
            await queue.enqueue_event(task)
            updater = TaskUpdater(queue, task.id, task.context_id)
            await updater.start_work()
            if context.get_user_input() == "slow":
                await asyncio.sleep(60)
            await updater.complete()

        async def cancel(self, context, queue):
            await TaskUpdater(queue, context.task_id, context.context_id).cancel()

    store = BoundedInMemoryTaskStore()
    handler = LoopLocalRequestHandler(Executor(), store)

    def send(text, task_id=None):
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], message_id=uuid.uuid4().hex,
                          task_id=task_id)
        return MessageSendParams(message=message)

    async def start_slow_run():
        stream = handler.on_message_send_stream(send("slow"))
        first = await anext(stream)
        asyncio.get_running_loop().create_task(anext(stream))  # the run goes on on the parent's loop
        return first.id

    parent_loop = asyncio.new_event_loop()
    threading.Thread(target=parent_loop.run_forever, daemon=True).start()
    running = [asyncio.run_coroutine_threadsafe(start_slow_run(), parent_loop).result(10) for _ in range(2)]

    async def in_child():
        answers = {}
        try:
            task = await asyncio.wait_for(handler.on_message_send(send("again", running[0])), 5)
            answers["message"] = task.status.state.value
        except Exception as error:
            answers["message"] = f"{type(error).__name__}: {error}"
        try:
            task = await asyncio.wait_for(handler.on_cancel_task(TaskIdParams(id=running[1])), 5)
            answers["cancel"] = task.status.state.value
        except Exception as error:
            answers["cancel"] = f"{type(error).__name__}: {error}"
        return answers

    held, release = threading.Event(), threading.Event()

    def hold_the_store():  # a thread of the parent's inside a store call at the fork
        with store._guard:
            held.set()
            release.wait()

    threading.Thread(target=hold_the_store, daemon=True).start()
    held.wait()
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child stuck where no wait can end it (a lock) ends, leaving no answer
        os.close(reader)
        os.write(writer, json.dumps(asyncio.run(in_child())).encode())
        os._exit(0)
    release.set()
    os.close(writer)
    with os.fdopen(reader) as answer:
        print(answer.read() or json.dumps(dict.fromkeys(["message", "cancel"], "no answer: the child hung")))
    os.waitpid(pid, 0)
    """
)


@pytest.fixture(scope="module")
def child_answers():
    done = subprocess.run(
        [sys.executable, "-W", "ignore::DeprecationWarning", "-c", CHILD_PROGRAM],
        capture_output=True, text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(("request_kind", "state"), [("message", "completed"), ("cancel", "canceled")])
def test_a_forked_child_serves_a_task_that_was_running_in_its_parent_at_once(child_answers, request_kind, state):
    assert child_answers[request_kind] == state
