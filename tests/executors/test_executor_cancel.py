"""Cancelling a task's run: through the served stack, and the cancel operation on its own."""

import asyncio
import logging
import time

import pytest
from a2a.client.errors import A2AClientJSONRPCError
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from a2a.types import Task, TaskState, TaskStatus, TaskStatusUpdateEvent

from qorv_agents.a2a.server import base_executor
from qorv_agents.types import A2AStreamEventType as T

BASE_LOGGER = "qorv_agents.a2a.server.base_executor"
ANNOUNCE = {"event_type": T.TOOL_CALL, "content": "Processing with tools: slow_tool"}


async def stream_and_cancel(served, query):
    """Stream the query; once the run announces its tool, cancel the task. Returns events and the cancel's answer."""
    events, cancelling = [], None
    async for event in served.stream_events(query):
        events.append(event)
        if isinstance(event, TaskStatusUpdateEvent) and served.text_of(event.status.message) == ANNOUNCE["content"]:
            cancelling = asyncio.create_task(served.cancel(event.task_id))
    return events, await cancelling


async def test_a_running_task_is_cancelled(graph_server, caplog):
    query = graph_server.script(ANNOUNCE, ("hold",), {"event_type": T.FINAL_RESPONSE, "content": "never"})

    started = time.monotonic()
    with caplog.at_level(logging.INFO):
        events, answer = await stream_and_cancel(graph_server, query)

    assert time.monotonic() - started < 2
    task_id = answer.id
    assert graph_server.describe(events[-1]) == ("status", "canceled", "Task was cancelled by client.")
    assert answer.status.state == TaskState.canceled
    assert (await graph_server.get(task_id)).status.state == TaskState.canceled
    assert f"Attempting to cancel task {task_id} due to client request." in caplog.messages
    assert f"LangChain stream processing for task {task_id} was cancelled." in caplog.messages
    assert f"Agent processing task {task_id} was cancelled by client request." in caplog.messages
    assert (
        f"Task {task_id} was externally cancelled and finished its cancellation logic or timed out." in caplog.messages
    )
    await graph_server.request_done(task_id)
    assert graph_server.kept_state() == {}


async def test_a_task_waiting_for_sign_in_has_no_run_and_can_still_be_cancelled(adk_server):
    events = await adk_server.stream(adk_server.script({"status": "auth_required", "content": {"message": "Sign in."}}))
    task_id = events[0].task_id

    answer = await adk_server.cancel(task_id)

    assert answer.status.state == TaskState.canceled
    assert adk_server.text_of(answer.status.message) == (
        "Task cancellation processed; task was not actively running or already handled."
    )
    with pytest.raises(A2AClientJSONRPCError, match="cannot be canceled"):
        await adk_server.cancel(task_id)
    assert adk_server.kept_state() == {}


async def test_an_ended_task_cannot_be_cancelled(graph_server):
    events = await graph_server.stream(graph_server.script(ANNOUNCE))

    with pytest.raises(A2AClientJSONRPCError, match="cannot be canceled"):
        await graph_server.cancel(events[0].task_id)


async def test_an_adk_run_is_cancelled(adk_server, caplog):
    query = adk_server.script(
        {"status": "working", "content": ANNOUNCE["content"]},
        ("adk_hold",),
        {"status": "completed", "content": "never"},
    )

    with caplog.at_level(logging.INFO):
        events, answer = await stream_and_cancel(adk_server, query)

    assert adk_server.describe(events[-1]) == ("status", "canceled", "Task was cancelled by client.")
    assert answer.status.state == TaskState.canceled
    assert f"ADK Stream processing for task {answer.id} was cancelled." in caplog.messages
    await adk_server.request_done(answer.id)
    assert adk_server.kept_state() == {}


# The cancel operation on its own, with a registered run


@pytest.fixture
def executor(graph_server):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    return LangGraphA2AExecutor(graph_server.agent)


def cancel_context(state=None):
    task = Task(id="t1", context_id="c1", status=TaskStatus(state=state)) if state is not None else None
    return RequestContext(task_id="t1", context_id="c1", task=task)


async def sent(queue):
    events = []
    while not queue.queue.empty():
        event = await queue.dequeue_event(no_wait=True)
        assert event.status.state == TaskState.canceled
        assert (event.status.message.task_id, event.status.message.context_id) == (None, None)
        events.append(event.status.message.parts[0].root.text)
    return events


async def register(executor, coroutine):
    run = asyncio.create_task(coroutine)
    executor._active_tasks["t1"] = run
    executor._processed_artifacts["t1"] = {"hash"}
    await asyncio.sleep(0)
    return run


async def test_a_run_that_ignores_the_cancel_is_waited_for_a_bounded_time(executor, monkeypatch, caplog):
    monkeypatch.setattr(base_executor, "CANCEL_WAIT_TIMEOUT_SECONDS", 0.1)
    finished = asyncio.Event()
    let_go = asyncio.Event()

    async def stubborn():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            # Winds down only when the test lets it, or after ten seconds: a cancel that waited for it
            # would take that long.
            async with asyncio.timeout(10):
                await let_go.wait()
            finished.set()

    run = await register(executor, stubborn())
    queue = EventQueue()
    started = time.monotonic()
    with caplog.at_level(logging.INFO, logger=BASE_LOGGER):
        await executor.cancel(cancel_context(TaskState.working), queue)

    assert 0.1 <= time.monotonic() - started < 5
    assert not run.done()
    assert caplog.messages[-1].startswith("Timeout waiting for task t1 to complete after cancellation request.")
    assert await sent(queue) == ["Task cancelled successfully by client request."]
    assert executor._active_tasks == {} and executor._processed_artifacts == {}
    let_go.set()
    await run
    assert finished.is_set() and not run.cancelled()


async def test_a_run_that_winds_down_normally(executor, caplog):
    async def stubborn():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            await asyncio.sleep(0.01)

    await register(executor, stubborn())
    queue = EventQueue()
    with caplog.at_level(logging.INFO, logger=BASE_LOGGER):
        await executor.cancel(cancel_context(TaskState.working), queue)

    assert "Task t1 completed its execution or cleanup after cancellation request." in caplog.messages
    assert await sent(queue) == ["Task cancelled successfully by client request."]


async def test_a_run_that_fails_while_cancelled(executor, caplog):
    async def fails():
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            raise RuntimeError("cleanup broke") from None

    await register(executor, fails())
    queue = EventQueue()
    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER):
        await executor.cancel(cancel_context(TaskState.working), queue)

    assert await sent(queue) == ["Task cancelled, but an error occurred during its cleanup: cleanup broke"]
    assert caplog.messages == ["Error encountered while waiting for cancelled task t1 to finish: cleanup broke"]
    assert executor._active_tasks == {} and executor._processed_artifacts == {}


async def ended_cancelled():
    raise asyncio.CancelledError


async def ended_normally():
    return None


@pytest.mark.parametrize(
    ("run", "state", "expected"),
    [
        pytest.param(
            None,
            TaskState.working,
            ["Task cancellation processed; task was not actively running or already handled."],
            id="no-run",
        ),
        pytest.param(
            ended_cancelled, TaskState.working, ["Task was found to be already cancelled."], id="run-ended-cancelled"
        ),
        pytest.param(
            ended_normally,
            TaskState.working,
            ["Task was already done but marked as cancelled per request."],
            id="run-done-task-open",
        ),
        pytest.param(ended_normally, TaskState.completed, [], id="run-done-task-completed"),
        pytest.param(ended_normally, None, [], id="run-done-no-current-task"),
    ],
)
async def test_cancel_of_a_run_that_is_not_running(executor, run, state, expected):
    if run is not None:
        registered = await register(executor, run())
        await asyncio.sleep(0)
        assert registered.done()
    queue = EventQueue()

    await executor.cancel(cancel_context(state), queue)

    assert await sent(queue) == expected
    assert executor._active_tasks == {} and executor._processed_artifacts == {}
