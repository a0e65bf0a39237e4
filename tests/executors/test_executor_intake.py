"""Request intake and the run lifecycle of the executors."""

import asyncio
import logging

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from qorv_agents.a2a.server.base_executor import TrackingTaskUpdater
from a2a.types import (
    DataPart, InvalidParamsError, Message, MessageSendParams, Part, Role, Task, TaskState, TaskStatus, TextPart,
)
from a2a.utils.errors import ServerError


BASE_LOGGER = "qorv_agents.a2a.server.base_executor"


def text(value):
    return Part(root=TextPart(text=value))


@pytest.mark.parametrize(
    ("parts", "failure"),
    [
        pytest.param([], "No message content provided.", id="no-parts"),
        pytest.param([Part(root=DataPart(data={"a": 1}))], "Extracted query is empty.", id="no-text-parts"),
        pytest.param([text("")], "Extracted query is empty.", id="empty-text"),
    ],
)
async def test_rejected_requests_fail_at_once_without_calling_the_agent(graph_server, parts, failure):
    calls_before = len(graph_server.agent.calls)

    events = await graph_server.stream(parts=parts)

    assert [graph_server.describe(event) for event in events] == [("status", "failed", failure)]
    assert len(graph_server.agent.calls) == calls_before


@pytest.mark.parametrize(
    ("parts", "query"),
    [
        pytest.param([text("first"), text("second")], "first\nsecond", id="joined-by-line-break"),
        pytest.param([text(" a "), Part(root=DataPart(data={})), text("b\n")], " a \nb\n", id="untrimmed-text-only"),
        pytest.param([text(""), text("")], "\n", id="two-empty-parts-run"),
    ],
)
async def test_the_query_joins_the_text_parts(graph_server, parts, query):
    events = await graph_server.stream(parts=parts)

    assert graph_server.after_intake(events)[-1] == ("status", "completed", "Task completed successfully.")
    assert graph_server.call_for(query)["query"] == query


async def test_a_continued_task_is_not_submitted_again(adk_server):
    # A task waiting for sign-in is the one a later message continues.
    first = adk_server.script({"status": "auth_required", "content": {"message": "Sign in."}})
    events = await adk_server.stream(first)
    task_id, context_id = events[0].task_id, events[0].context_id

    later = await adk_server.stream("signed in", task_id=task_id, context_id=context_id)

    described = [adk_server.describe(event) for event in later]
    assert described[:1] == [("status", "working", None)]
    assert described[-1] == ("status", "completed", "Task completed successfully.")
    assert adk_server.call_for("signed in")["configurable"] == {"thread_id": task_id, "context_id": context_id}


def waiting_task(state):
    return Task(id="t1", context_id="c1", status=TaskStatus(state=state))


@pytest.mark.parametrize("state", [TaskState.auth_required, TaskState.input_required])
@pytest.mark.parametrize(
    ("parts", "what"),
    [
        pytest.param([], "holds no parts", id="no-parts"),
        pytest.param([Part(root=DataPart(data={"token": "x"}))], "holds no text", id="data-part-only"),
        pytest.param([text("")], "holds no text", id="empty-text"),
    ],
)
@pytest.mark.parametrize("server", ["graph_server", "adk_server"])
async def test_a_follow_up_without_text_is_refused_before_anything_is_reported(request, server, parts, what, state):
    # The waiting task keeps what came before: it is neither failed nor started again.
    from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor

    served = request.getfixturevalue(server)
    executor = {"graph_server": LangGraphA2AExecutor, "adk_server": GoogleADKExecutor}[server](served.agent)
    message = Message(role=Role.user, parts=parts, message_id="m1", task_id="t1", context_id="c1")
    context = RequestContext(
        request=MessageSendParams(message=message), task_id="t1", context_id="c1", task=waiting_task(state)
    )
    queue = EventQueue()

    with pytest.raises(ServerError) as refused:
        await executor._handle_initial_execute_checks(context, queue)

    assert isinstance(refused.value.error, InvalidParamsError)
    assert refused.value.error.message.startswith(f"The message continuing task t1 {what}")
    assert await drain(queue) == []


def context_with(metadata):
    message = Message(role=Role.user, parts=[text("q")], message_id="m1")
    params = MessageSendParams(message=message, metadata=metadata)
    return RequestContext(request=params, task_id="t1", context_id="c1")


@pytest.mark.parametrize(
    ("context", "expected"),
    [
        pytest.param(context_with(None), {}, id="none"),
        pytest.param(context_with({}), {}, id="empty"),
        pytest.param(RequestContext(task_id="t1", context_id="c1"), {}, id="no-send-parameters"),
    ],
)
def test_request_metadata_is_never_absent(graph_server, context, expected):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    assert LangGraphA2AExecutor(graph_server.agent)._extract_metadata(context) == expected


def test_request_metadata_is_a_copy(graph_server):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    sent = {"tool_configs": {"search": {"top_k": 3}}}
    extracted = LangGraphA2AExecutor(graph_server.agent)._extract_metadata(context_with(sent))
    extracted["added"] = True

    assert extracted == {"tool_configs": {"search": {"top_k": 3}}, "added": True}
    assert sent == {"tool_configs": {"search": {"top_k": 3}}}


def test_request_metadata_values_stay_out_of_the_log(graph_server, caplog):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    caplog.set_level(logging.DEBUG, logger="qorv_agents.a2a.server.base_executor")
    sent = {"tool_configs": {"search": {"api_key": "sk-secret-value"}}}
    LangGraphA2AExecutor(graph_server.agent)._extract_metadata(context_with(sent))

    assert "tool_configs" in caplog.text
    assert "sk-secret-value" not in caplog.text


# Run lifecycle, on its own


async def drain(queue: EventQueue) -> list:
    events = []
    while not queue.queue.empty():
        events.append(await queue.dequeue_event(no_wait=True))
    return events


async def test_a_run_that_fails_without_reporting_is_reported_failed(graph_server, caplog):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    executor = LangGraphA2AExecutor(graph_server.agent)
    queue = EventQueue()

    async def run():
        raise ValueError("")

    with caplog.at_level(logging.ERROR, logger=BASE_LOGGER):
        await executor._execute_agent_processing(run(), TrackingTaskUpdater(queue, "t1", "c1"), "t1")

    [event] = await drain(queue)
    assert event.status.state == TaskState.failed
    assert event.status.message.parts[0].root.text == "Error during execution: ValueError"  # named by its type, never an empty reason
    assert caplog.messages == ["Error during agent execution for task t1: "]
    assert executor._active_tasks == {}


async def test_a_cancelled_run_is_reported_canceled_and_execute_goes_on(graph_server):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    executor = LangGraphA2AExecutor(graph_server.agent)
    queue = EventQueue()
    started = asyncio.Event()

    async def run():
        executor._streaming_artifacts["t1"] = True
        started.set()
        await asyncio.Event().wait()

    lifecycle = asyncio.create_task(executor._execute_agent_processing(run(), TrackingTaskUpdater(queue, "t1", "c1"), "t1"))
    await started.wait()
    executor._active_tasks["t1"].cancel()
    await lifecycle

    [event] = await drain(queue)
    assert event.status.state == TaskState.canceled
    assert event.status.message.parts[0].root.text == "Task was cancelled by client."
    assert executor._active_tasks == {} and executor._streaming_artifacts == {}
