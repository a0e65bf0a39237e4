"""Served stand-in agents for the executor tests.

Each stand-in agent is a subclass of a real agent kind that plays a script instead of running a
model: the test registers a list of steps under a fresh query, sends that query through the real
A2A client to the agent served by `to_a2a` under uvicorn, and reads back the protocol events.
"""

from __future__ import annotations

import asyncio
import threading
import uuid
from collections import defaultdict
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    FilePart,
    FileWithUri,
    Message,
    MessageSendConfiguration,
    MessageSendParams,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskIdParams,
    TaskQueryParams,
    TaskStatusUpdateEvent,
    TextPart,
)

from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor
from qorv_agents.a2a.server.base_executor import BaseA2AExecutor
from qorv_agents.agent.google_adk_agent import DEFAULT_AUTH_URL, GoogleADKAgent
from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent
from qorv_agents.types import A2AStreamEventType

# How long a test waits for the server to finish a request it has answered; a failure guard only.
REQUEST_END_WAIT_SECONDS = 10


# Script steps: a record (a map) is yielded, an exception is raised, and a tuple is an action:
# ("sleep", seconds); ("hold",) waits until cancelled and lets the cancellation through;
# ("adk_hold",) does the same but first answers with the ADK agent's "canceled" record;
# ("stubborn", seconds) absorbs the cancellation, runs on for `seconds` and ends normally;
# ("fail_on_cancel", error) fails with `error` when cancelled.


async def _play(steps: list[Any]) -> AsyncIterator[Any]:
    forever = asyncio.Event()
    for step in steps:
        if isinstance(step, BaseException):
            raise step
        if not isinstance(step, tuple):
            yield step
            continue
        action, *args = step
        if action == "sleep":
            await asyncio.sleep(args[0])
            continue
        try:
            await forever.wait()
        except asyncio.CancelledError:
            if action == "adk_hold":
                yield {"status": "canceled", "content": "The operation was canceled."}
                raise
            if action == "stubborn":
                await asyncio.sleep(args[0])
                return
            if action == "fail_on_cancel":
                raise args[0] from None
            raise


class ScriptPlayer:
    """Mixed into an agent kind: plays the script registered under the query; other queries get an echo."""

    scripts: dict[str, list[Any]]
    calls: list[dict[str, Any]]

    def _start_playing(self) -> None:
        self.scripts = {}
        self.calls = []

    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncIterator[Any]:
        self.calls.append({"query": query, **kwargs})
        steps = self.scripts.get(query, [self._echo(query)])
        async for record in _play(steps):
            yield record

    def _echo(self, query: str) -> dict[str, Any]:
        raise NotImplementedError


class ScriptedGraphAgent(ScriptPlayer, LangGraphReactAgent):
    """A graph agent that plays scripts of graph stream records."""

    def __init__(self, name: str) -> None:
        super().__init__(name=name, instruction="Play the script.")
        self._start_playing()

    def _echo(self, query: str) -> dict[str, Any]:
        return {"event_type": A2AStreamEventType.FINAL_RESPONSE, "content": f"echo: {query}", "metadata": {}}


class ScriptedADKAgent(ScriptPlayer, GoogleADKAgent):
    """An ADK agent that plays scripts of records with "status" and "content" only."""

    def __init__(self, name: str) -> None:
        super().__init__(name=name, instruction="Play the script.", model="gemini-2.0-flash")
        self._start_playing()

    def _echo(self, query: str) -> dict[str, Any]:
        return {"status": "completed", "content": f"echo: {query}"}


class RequestEndSignals:
    """Mixed into an executor: tells the test thread when the server has finished each task's request."""

    def _start_signalling(self) -> None:
        self._lock = threading.Lock()
        self._ended: defaultdict[str, threading.Event] = defaultdict(threading.Event)

    def request_ended(self, task_id: str) -> threading.Event:
        with self._lock:
            return self._ended[task_id]

    def wait_for_request_end(self, task_id: str) -> None:
        """Block until the server has finished the task's request (then forget the signal)."""
        if not self.request_ended(task_id).wait(REQUEST_END_WAIT_SECONDS):
            raise AssertionError(f"the server did not finish the request of task {task_id}")
        with self._lock:
            del self._ended[task_id]

    async def execute(self, context, event_queue) -> None:
        try:
            await super().execute(context, event_queue)
        finally:
            self.request_ended(context.task_id).set()


class ObservedGraphExecutor(RequestEndSignals, LangGraphA2AExecutor):
    def __init__(self, agent: Any) -> None:
        super().__init__(agent)
        self._start_signalling()


class ObservedADKExecutor(RequestEndSignals, GoogleADKExecutor):
    def __init__(self, agent: Any) -> None:
        super().__init__(agent)
        self._start_signalling()


def per_task_state(executor: BaseA2AExecutor) -> dict[str, Any]:
    """Everything the executor keeps per task, by table."""
    return {
        "active": executor._active_tasks,
        "artifacts": executor._processed_artifacts,
        "streamed": executor._streaming_artifacts,
        "artifact_ids": executor._streaming_artifact_ids,
    }


# Serving


def _card(name: str, url: str) -> AgentCard:
    return AgentCard(
        name=name,
        description="Serves executor tests.",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


@pytest.fixture(scope="session")
def agent_card():
    """`agent_card(name, url)`: the card of a streaming agent that takes and gives text."""
    return _card


@dataclass
class Served:
    """One served agent, its executor and task store, and a client for it."""

    agent: ScriptPlayer
    executor: Any
    task_store: InMemoryTaskStore
    card: AgentCard
    url: str
    default_auth_url: str = DEFAULT_AUTH_URL

    def script(self, *steps: Any) -> str:
        """Register steps under a fresh query and return the query."""
        query = f"script-{uuid.uuid4().hex[:12]}"
        self.agent.scripts[query] = list(steps)
        return query

    def call_for(self, query: str) -> dict[str, Any]:
        [call] = [call for call in self.agent.calls if call["query"] == query]
        return call

    def _transport(self, client: httpx.AsyncClient) -> JsonRpcTransport:
        return JsonRpcTransport(client, url=self.url + "/")

    async def stream(
        self,
        *texts: str,
        metadata: dict[str, Any] | None = None,
        parts: list[Part] | None = None,
        task_id: str | None = None,
        context_id: str | None = None,
    ) -> list[Any]:
        """Stream one message, collect every protocol event, and return once the server has finished the request."""
        params = _params(texts, metadata, parts, task_id, context_id)
        async with httpx.AsyncClient(timeout=20) as client:
            events = [event async for event in self._transport(client).send_message_streaming(params)]
        await self.request_done(events[0].task_id)
        return events

    async def stream_events(self, *texts: str, **kwargs: Any) -> AsyncIterator[Any]:
        params = _params(texts, kwargs.get("metadata"), None, None, None)
        async with httpx.AsyncClient(timeout=20) as client:
            async for event in self._transport(client).send_message_streaming(params):
                yield event

    async def send(self, *texts: str, metadata: dict[str, Any] | None = None) -> Task | Message:
        """Send one message and wait for the task's end (blocking send)."""
        params = _params(texts, metadata, None, None, None)
        params.configuration = MessageSendConfiguration(blocking=True)
        async with httpx.AsyncClient(timeout=20) as client:
            result = await self._transport(client).send_message(params)
        await self.request_done(result.id if isinstance(result, Task) else result.task_id)
        return result

    async def request_done(self, task_id: str) -> None:
        """Wait until the server's executor has returned from the task's request."""
        await asyncio.to_thread(self.executor.wait_for_request_end, task_id)

    def kept_state(self) -> dict[str, Any]:
        """What the executor keeps per task, only the tables that hold something."""
        return {name: table for name, table in per_task_state(self.executor).items() if table}

    async def cancel(self, task_id: str) -> Task:
        async with httpx.AsyncClient(timeout=20) as client:
            return await self._transport(client).cancel_task(TaskIdParams(id=task_id))

    async def get(self, task_id: str) -> Task:
        return await self.task_store.get(task_id)

    async def fetch(self, task_id: str) -> Task:
        """The stored task as a client reads it (tasks/get), written and read back as JSON."""
        async with httpx.AsyncClient(timeout=20) as client:
            return await self._transport(client).get_task(TaskQueryParams(id=task_id))

    # Reading events

    @staticmethod
    def text_of(message: Message | None) -> str | None:
        if message is None or not message.parts:
            return None
        return message.parts[0].root.text

    @classmethod
    def describe(cls, event: Any) -> tuple:
        """A compact form of one protocol event for comparing whole sequences."""
        if isinstance(event, TaskStatusUpdateEvent):
            return ("status", event.status.state.value, cls.text_of(event.status.message))
        if isinstance(event, TaskArtifactUpdateEvent):
            part = event.artifact.parts[0].root
            if isinstance(part, FilePart) and isinstance(part.file, FileWithUri):
                content: Any = ("link", part.file.name, part.file.mime_type, part.file.uri)
            elif isinstance(part, FilePart):
                content = ("file", part.file.name, part.file.mime_type, part.file.bytes)
            else:
                content = part.text
            return ("artifact", event.artifact.name, content, event.append, event.last_chunk)
        if isinstance(event, Task):
            return ("task", event.status.state.value)
        return ("other", type(event).__name__)

    @classmethod
    def after_intake(cls, events: list[Any]) -> list[tuple]:
        """The described events after the new task's submitted and working states."""
        described = [cls.describe(event) for event in events]
        assert described[:2] == [("status", "submitted", None), ("status", "working", None)]
        return described[2:]


def _params(texts, metadata, parts, task_id, context_id) -> MessageSendParams:
    if parts is None:
        parts = [Part(root=TextPart(text=text)) for text in texts]
    message = Message(
        role=Role.user, parts=parts, message_id=uuid.uuid4().hex, task_id=task_id, context_id=context_id
    )
    return MessageSendParams(message=message, metadata=metadata)


def _served(serve_on_loopback, agent: ScriptPlayer, executor_type: type):
    executor = executor_type(agent)
    task_store = InMemoryTaskStore()
    handler = DefaultRequestHandler(agent_executor=executor, task_store=task_store)
    card = None

    def build_app(base_url: str):
        nonlocal card
        card = _card(agent.name, base_url + "/")
        return agent.to_a2a(card, request_handler=handler)

    with serve_on_loopback(build_app=build_app, lifespan="off", ws="none") as url:
        yield Served(agent, executor, task_store, card, url)


@pytest.fixture(scope="module")
def graph_server(serve_on_loopback):
    yield from _served(serve_on_loopback, ScriptedGraphAgent("graph"), ObservedGraphExecutor)


@pytest.fixture(scope="module")
def adk_server(serve_on_loopback):
    yield from _served(serve_on_loopback, ScriptedADKAgent("adk"), ObservedADKExecutor)
