"""Served tasks are bounded: the default task store of `to_a2a` keeps the recent finished tasks only.

A real ReAct agent with a scripted chat model and one tool, served under uvicorn on 127.0.0.1,
driven through the A2A SDK's client.
"""

import asyncio
import threading
import uuid
from typing import Any

import httpx
import pytest
from a2a.client.errors import A2AClientJSONRPCError
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    Message,
    MessageSendParams,
    Part,
    Role,
    Task,
    TaskQueryParams,
    TaskState,
    TaskStatus,
    TaskStatusUpdateEvent,
    TextPart,
)
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.tools import tool

import qorv_agents.a2a.server.task_store as task_store_module
from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore
from qorv_agents.agent import LangGraphReactAgent

HOLD = "hold"
gate = threading.Event()


class ToolRoundsModel(BaseChatModel):
    """Calls a tool `rounds` times per question, then answers; a question with "hold" calls `wait_for_gate`."""

    rounds: int = 2

    @property
    def _llm_type(self) -> str:
        return "tool-rounds"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ToolRoundsModel":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        question = next(m for m in reversed(messages) if isinstance(m, HumanMessage))
        done = len(messages) - 1 - messages.index(question)
        tool_results = [m for m in messages[messages.index(question):] if isinstance(m, ToolMessage)]
        if HOLD in question.content and not tool_results:
            reply = AIMessage(content="", tool_calls=[{"name": "wait_for_gate", "args": {}, "id": uuid.uuid4().hex}])
        elif len(tool_results) < self.rounds and HOLD not in question.content:
            reply = AIMessage(
                content="",
                tool_calls=[{"name": "get_weather", "args": {"city": "Oslo"}, "id": uuid.uuid4().hex}],
                usage_metadata={"input_tokens": 7, "output_tokens": 3, "total_tokens": 10},
            )
        else:
            reply = AIMessage(content=f"It rains in Oslo ({done} steps).")
        return ChatResult(generations=[ChatGeneration(message=reply)])

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        return self._generate(messages, stop, run_manager, **kwargs)


@tool
def get_weather(city: str) -> str:
    """The weather in a city."""
    return f"rain in {city}"


@tool
async def wait_for_gate() -> str:
    """Waits until the test opens the gate."""
    while not gate.is_set():
        await asyncio.sleep(0.01)
    return "opened"


def _agent() -> LangGraphReactAgent:
    return LangGraphReactAgent(name="weather", model=ToolRoundsModel(), tools=[get_weather, wait_for_gate])


def _card(url: str) -> AgentCard:
    return AgentCard(
        name="weather", description="Weather.", url=url + "/", version="1.0.0",
        capabilities=AgentCapabilities(streaming=True), default_input_modes=["text"], default_output_modes=["text"],
        skills=[],
    )


def _params(text: str) -> MessageSendParams:
    message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], message_id=uuid.uuid4().hex)
    return MessageSendParams(message=message)


class Client:
    def __init__(self, base_url: str):
        self.url = base_url + "/"

    async def stream(self, text: str) -> list[Any]:
        async with httpx.AsyncClient(timeout=30) as http:
            return [event async for event in JsonRpcTransport(http, url=self.url).send_message_streaming(_params(text))]

    async def send(self, text: str) -> Any:
        async with httpx.AsyncClient(timeout=30) as http:
            return await JsonRpcTransport(http, url=self.url).send_message(_params(text))

    async def get(self, task_id: str) -> Task:
        async with httpx.AsyncClient(timeout=30) as http:
            return await JsonRpcTransport(http, url=self.url).get_task(TaskQueryParams(id=task_id))


def _task_id(events: list[Any]) -> str:
    return events[0].id if isinstance(events[0], Task) else events[0].task_id


def _status_texts(events: list[Any]) -> list[str]:
    return [
        event.status.message.parts[0].root.text
        for event in events
        if isinstance(event, TaskStatusUpdateEvent) and event.status.message is not None
    ]


@pytest.fixture
def served(serve_on_loopback):
    """Serve the agent with the given `to_a2a` options; yields (client, task store)."""
    stores = []

    def serve(**options):
        def build(base_url):
            app = _agent().to_a2a(_card(base_url), **options)
            [a2a_app] = {route.endpoint.__self__ for route in app.routes if hasattr(route.endpoint, "__self__")}
            # the store itself, which the request handler reads through the served view
            stores.append(a2a_app.handler.request_handler.task_store.store)
            return app

        return serve_on_loopback(build_app=build)

    return serve, stores


TOOL_STEP_TEXTS = ["Processing with tools: get_weather", "Completed get_weather"] * 2
TOOL_CALL_INFO = {"tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}], "status": "running"}
STEP_USAGE = {"input_tokens": 7, "output_tokens": 3, "total_tokens": 10}


def _agent_history(task: Task) -> list[tuple[str, Any, Any]]:
    """The agent's messages in the task's history: text, tool information and step usage."""
    return [
        (m.parts[0].root.text, (m.metadata or {}).get("tool_info"), (m.metadata or {}).get("step_usage"))
        for m in task.history
        if m.role == Role.agent
    ]


async def test_the_default_store_keeps_the_tool_progress_with_its_tool_information_and_usage(served):
    serve, stores = served
    with serve() as base_url:
        client = Client(base_url)
        events = await client.stream("weather in Oslo?")
        task = await client.get(_task_id(events))
    [store] = stores
    assert isinstance(store, BoundedInMemoryTaskStore) and isinstance(store, InMemoryTaskStore)
    assert (store.max_finished_tasks, store.finished_task_ttl_seconds) == (1000, 3600.0)

    # The streaming client saw each tool step as it happened, and the stored task keeps them.
    assert _status_texts(events) == [*TOOL_STEP_TEXTS, "Task completed successfully."]
    assert task.status.state is TaskState.completed
    assert task.history[0].role == Role.user and task.history[0].parts[0].root.text == "weather in Oslo?"
    history = _agent_history(task)
    assert [text for text, _, _ in history] == TOOL_STEP_TEXTS
    assert history[0][1:] == (TOOL_CALL_INFO, STEP_USAGE)
    assert history[1][1]["name"] == "get_weather" and history[1][1]["output"] == "rain in Oslo"
    assert task.status.message.parts[0].root.text == "Task completed successfully."
    assert "It rains in Oslo (4 steps)." in [part.root.text for artifact in task.artifacts for part in artifact.parts]


async def test_the_answer_to_a_blocking_send_and_the_stored_task_keep_the_tool_progress(served):
    serve, stores = served
    with serve() as base_url:
        client = Client(base_url)
        answer = await client.send("weather in Oslo?")
        stored = await client.get(answer.id)
    for task in (answer, stored):
        assert task.status.state is TaskState.completed
        assert [text for text, _, _ in _agent_history(task)] == TOOL_STEP_TEXTS
        assert _agent_history(task)[0][1:] == (TOOL_CALL_INFO, STEP_USAGE)


async def test_a_served_adk_task_keeps_its_tool_progress_alike(serve_on_loopback):
    from tests.adk_agent.conftest import DIGITS_TO_LETTERS, ScriptedAdkLlm, call, say

    from qorv_agents.agent.google_adk_agent import GoogleADKAgent

    def get_weather(city: str) -> str:
        """The weather in a city."""
        return f"rain in {city}"

    model = f"adk-agent-scripted-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
    ScriptedAdkLlm.turns[model] = [[call("get_weather", city="Oslo")], say("It rains in Oslo.")]
    agent = GoogleADKAgent("weather", "Tell the weather.", model, tools=[get_weather])
    try:
        with serve_on_loopback(build_app=lambda base_url: agent.to_a2a(_card(base_url))) as base_url:
            client = Client(base_url)
            answer = await client.send("weather in Oslo?")
            stored = await client.get(answer.id)
    finally:
        ScriptedAdkLlm.turns.pop(model, None)
        ScriptedAdkLlm.requests.pop(model, None)

    for task in (answer, stored):
        assert task.status.state is TaskState.completed
        # The same steps, with the same tool information, as a graph agent's task keeps.
        assert [text for text, _, _ in _agent_history(task)] == TOOL_STEP_TEXTS[:2]
        assert _agent_history(task)[0][1] == TOOL_CALL_INFO
        assert _agent_history(task)[1][1]["output"] == "rain in Oslo"


async def test_only_the_most_recently_finished_tasks_stay_and_running_ones_are_never_dropped(served):
    serve, stores = served
    gate.clear()
    with serve(task_store=BoundedInMemoryTaskStore(max_finished_tasks=2)) as base_url:
        client = Client(base_url)
        held = asyncio.create_task(client.stream(f"{HOLD} until the gate opens"))
        store = stores[0]
        while not store.tasks:
            await asyncio.sleep(0.01)
        [running_id] = store.tasks

        finished_ids = [_task_id(await client.stream(f"question {n}")) for n in range(4)]

        assert (await client.get(running_id)).status.state is TaskState.working
        for task_id in finished_ids[:2]:
            with pytest.raises(A2AClientJSONRPCError, match="not found"):
                await client.get(task_id)
        assert [(await client.get(task_id)).status.state for task_id in finished_ids[2:]] == [TaskState.completed] * 2
        assert set(store.tasks) == {running_id, *finished_ids[2:]}

        gate.set()
        await held
        # The held task finished last: it now counts among the two most recent.
        assert (await client.get(running_id)).status.state is TaskState.completed
        assert set(store.tasks) == {running_id, finished_ids[3]}


# --- the store's rules, task by task --------------------------------------------------------


def _task(task_id: str, state: TaskState) -> Task:
    return Task(id=task_id, context_id="c", status=TaskStatus(state=state), history=[])


@pytest.fixture
def clock(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(task_store_module, "_clock", lambda: now[0])
    return now


UNFINISHED = [TaskState.submitted, TaskState.working, TaskState.input_required, TaskState.auth_required]
FINISHED = [TaskState.completed, TaskState.failed, TaskState.canceled, TaskState.rejected]


@pytest.mark.parametrize("state", UNFINISHED, ids=[state.value for state in UNFINISHED])
async def test_unfinished_tasks_outlive_both_bounds(state, clock):
    store = BoundedInMemoryTaskStore(max_finished_tasks=1, finished_task_ttl_seconds=10)
    await store.save(_task("waiting", state))
    for n in range(3):
        await store.save(_task(f"done-{n}", TaskState.completed))
    clock[0] += 10_000
    assert (await store.get("waiting")).status.state is state


@pytest.mark.parametrize("state", FINISHED, ids=[state.value for state in FINISHED])
async def test_finished_tasks_go_after_their_time(state, clock):
    store = BoundedInMemoryTaskStore(finished_task_ttl_seconds=60)
    await store.save(_task("t", TaskState.working))
    clock[0] += 500  # time spent running does not count
    await store.save(_task("t", state))
    clock[0] += 59.9
    assert await store.get("t") is not None
    clock[0] += 0.1
    assert await store.get("t") is None
    assert store.tasks == {} and not store._finished_at


async def test_a_finished_task_saved_again_keeps_its_place(clock):
    store = BoundedInMemoryTaskStore(max_finished_tasks=2)
    for task_id in ["a", "b"]:
        await store.save(_task(task_id, TaskState.completed))
        clock[0] += 1
    await store.save(_task("a", TaskState.completed))  # a late save of the first task
    await store.save(_task("c", TaskState.completed))
    assert set(store.tasks) == {"b", "c"}


async def test_delete_forgets_a_task():
    store = BoundedInMemoryTaskStore()
    await store.save(_task("t", TaskState.completed))
    await store.delete("t")
    await store.delete("never-stored")
    assert await store.get("t") is None and not store._finished_at


@pytest.mark.parametrize(
    ("options", "named"),
    [
        ({"max_finished_tasks": -1}, "max_finished_tasks"),
        ({"max_finished_tasks": 1.5}, "max_finished_tasks"),
        ({"max_finished_tasks": True}, "max_finished_tasks"),
        ({"finished_task_ttl_seconds": 0}, "finished_task_ttl_seconds"),
        ({"finished_task_ttl_seconds": float("inf")}, "finished_task_ttl_seconds"),
        ({"finished_task_ttl_seconds": "3600"}, "finished_task_ttl_seconds"),
    ],
    ids=["negative-count", "fractional-count", "bool-count", "zero-ttl", "endless-ttl", "text-ttl"],
)
def test_bad_bounds_are_refused_by_name(options, named):
    with pytest.raises(ValueError, match=named):
        BoundedInMemoryTaskStore(**options)
