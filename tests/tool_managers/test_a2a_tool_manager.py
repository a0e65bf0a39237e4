import asyncio
import gc
import logging
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import AgentCapabilities, AgentCard, Part, TaskState, TextPart
from a2a.utils import new_agent_text_message, new_task

from qorv_agents.utils.langgraph.tool_managers import A2AToolManager
from qorv_agents.utils.langgraph.tool_managers import a2a_tool_manager
from tests.connector.operations import TASK_NAMED, task_ids_named

MANAGER_LOGGER = "qorv_agents.utils.langgraph.tool_managers.a2a_tool_manager"


def make_card(
    name: str, description: str = "Answers weather questions", base_url: str = "http://127.0.0.1:9"
) -> AgentCard:
    return AgentCard(
        name=name,
        description=description,
        url=f"{base_url}/",
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


# Queries the remote answers without an answer: the state it ends in and its text.
# query: (state the remote task ends in, its status text, the reason the tool gives)
UNANSWERED = {
    "fail": (TaskState.failed, "disk full", "disk full"),
    "cancel": (TaskState.canceled, "stopped by the user", "stopped by the user"),
    "reject": (TaskState.rejected, "not allowed", "not allowed"),
    "auth": (TaskState.auth_required, "Authentication required to proceed.", "Authentication required to proceed."),
    "no-answer": (
        TaskState.completed,
        "Task completed successfully.",
        "The remote agent completed its task without an answer",
    ),
}


class EchoExecutor(AgentExecutor):
    """Answers every message with "echo: " and its text, after one working update; see `UNANSWERED`."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task or new_task(context.message)
        await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work(new_agent_text_message("thinking", task.context_id, task.id))
        query = context.get_user_input()
        if query == "slow":
            await asyncio.sleep(1.0)
        if query == "cut":  # part of the answer, then the stream ends before the task does
            await updater.add_artifact([Part(root=TextPart(text="THE ANSW"))], last_chunk=False)
            return
        if query in UNANSWERED:
            state, text, _ = UNANSWERED[query]
            message = new_agent_text_message(text, task.context_id, task.id)
            await updater.update_status(state, message, final=True)
            return
        await updater.complete(new_agent_text_message(f"echo: {query}", task.context_id, task.id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


@pytest.fixture(scope="module")
def echo_card(serve_on_loopback):
    """A real A2A server on loopback, in its own thread and loop, away from the test's loop."""

    def build_app(base_url):
        card = make_card("Echo Agent", base_url=base_url)
        handler = DefaultRequestHandler(agent_executor=EchoExecutor(), task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=card, http_handler=handler).build()

    with serve_on_loopback(build_app=build_app) as base_url:
        yield make_card("Echo Agent", base_url=base_url)


def test_registration_replaces_cards_and_tools_and_keeps_names_verbatim():
    manager = A2AToolManager()
    cards = [make_card("Weather Agent, v2!"), make_card("Silent", description="")]
    tools = manager.register_resources(cards)
    cards.clear()

    assert tools is manager.created_tools
    assert manager.get_resource_names() == ["Weather Agent, v2!", "Silent"]
    weather, silent = tools
    assert weather.name == weather.__name__ == "Weather Agent, v2!"
    assert weather.description == (
        "Communicate with external agent 'Weather Agent, v2!'. Use this when you need to: Answers weather questions"
    )
    assert silent.description == (
        "Communicate with external agent 'Silent'. Use this when you need to: collaborate with this agent"
    )
    assert list(weather.args) == ["query"]

    handed_out = manager.get_tools()
    manager.clear_tools()
    assert tools == [] and handed_out == [weather, silent]
    assert manager.get_resource_names() == ["Weather Agent, v2!", "Silent"]

    assert [tool.name for tool in manager.register_resources([make_card("C")])] == ["C"]
    assert manager.get_resource_names() == ["C"]


def test_registration_logs_the_count(caplog):
    caplog.set_level(logging.INFO, logger=MANAGER_LOGGER)
    assert A2AToolManager().register_resources([]) == []
    assert "A2AToolManager: Created 0 A2A communication tools" in caplog.messages


def test_tool_returns_the_remote_answer_text(echo_card):
    (tool,) = A2AToolManager().register_resources([echo_card])
    assert tool.invoke({"query": "hello"}) == "echo: hello"


async def test_awaited_tool_waits_on_the_loop_and_keeps_it_free(echo_card, measure_loop_stall):
    (tool,) = A2AToolManager().register_resources([echo_card])
    gc.collect()  # a full collection due now would stall the loop whatever the tool does
    async with measure_loop_stall() as meter:
        assert await tool.ainvoke({"query": "slow"}) == "echo: slow"
    assert meter.longest < 0.5  # the remote takes a second to answer


async def test_awaited_tools_need_no_worker_thread(echo_card):
    # Every worker of the loop's default pool is taken: a tool waiting in a thread would wait for good.
    loop = asyncio.get_running_loop()
    pool = ThreadPoolExecutor(1)
    loop.set_default_executor(pool)
    release = threading.Event()
    busy = loop.run_in_executor(None, release.wait, 30)
    try:
        (tool,) = A2AToolManager().register_resources([echo_card])
        async with asyncio.timeout(10):
            answers = await asyncio.gather(*(tool.ainvoke({"query": f"q{index}"}) for index in range(40)))
    finally:
        release.set()
        await busy
    assert answers == [f"echo: q{index}" for index in range(40)]


async def test_tool_called_inline_on_a_running_loop_fails_at_once_instead_of_blocking_it(echo_card, measure_loop_stall):
    (tool,) = A2AToolManager().register_resources([echo_card])
    async with measure_loop_stall() as meter:
        result = tool.invoke({"query": "slow"})
    assert result.startswith("A2A communication with 'Echo Agent' failed: send_to_agent to 'Echo Agent' was called inside")
    assert "await asend_to_agent" in result
    assert meter.longest < 0.5  # the remote would take a second to answer


@pytest.mark.parametrize("query", list(UNANSWERED))
def test_remote_task_without_answer_gives_a_failure_text(echo_card, query, caplog):
    (tool,) = A2AToolManager().register_resources([echo_card])
    result = tool.invoke({"query": query})
    assert task_ids_named(result) == f"A2A communication with 'Echo Agent' failed: {UNANSWERED[query][2]}{TASK_NAMED}"
    errors = [r.getMessage() for r in caplog.records if r.name == MANAGER_LOGGER and r.levelno == logging.ERROR]
    assert errors == [f"A2AToolManager: {result}"]


@pytest.mark.parametrize("awaited", [False, True])
async def test_a_cut_answer_reaches_the_model_with_its_failure_but_not_the_log(echo_card, awaited, caplog):
    (tool,) = A2AToolManager().register_resources([echo_card])
    result = await tool.ainvoke({"query": "cut"}) if awaited else await asyncio.to_thread(tool.invoke, {"query": "cut"})
    reason, received = task_ids_named(result).split("\n", 1)
    assert reason == (
        "A2A communication with 'Echo Agent' failed: The remote agent's stream ended before its task finished "
        f"(last state: working){TASK_NAMED}"
    )
    assert received == "Text received before the failure:\nTHE ANSW"
    errors = [r.getMessage() for r in caplog.records if r.name == MANAGER_LOGGER and r.levelno == logging.ERROR]
    assert [task_ids_named(e) for e in errors] == [f"A2AToolManager: {reason}"]  # the remote's text is the model's, not the log's


def test_unreachable_agent_gives_a_failure_text(free_port, caplog):
    (tool,) = A2AToolManager().register_resources([make_card("Gone", base_url=f"http://127.0.0.1:{free_port()}")])

    result = tool.invoke({"query": "anyone?"})

    assert result.startswith("A2A communication with 'Gone' failed: An unexpected error occurred: ")
    errors = [r.getMessage() for r in caplog.records if r.name == MANAGER_LOGGER and r.levelno == logging.ERROR]
    assert errors == [f"A2AToolManager: {result}"]


def test_a_raising_send_becomes_the_tool_result(monkeypatch, caplog):
    def broken_send(agent_card, message):
        raise RuntimeError("cannot start thread")

    monkeypatch.setattr(a2a_tool_manager.A2AConnector, "send_to_agent", staticmethod(broken_send))
    (tool,) = A2AToolManager().register_resources([make_card("Weather")])

    result = tool.invoke({"query": "rain?"})

    assert result == "A2A communication with 'Weather' failed: cannot start thread"
    errors = [r for r in caplog.records if r.name == MANAGER_LOGGER and r.levelno == logging.ERROR]
    assert [r.getMessage() for r in errors] == [f"A2AToolManager: {result}"]
    assert errors[0].exc_info is None
