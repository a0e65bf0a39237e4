"""Served stand-in agents for the executor tests.

Each stand-in agent plays a script: the test registers a list of steps under a fresh query, sends
that query through the real A2A client to the agent served by `to_a2a` under uvicorn, and reads
back the protocol events.
"""

from __future__ import annotations

import asyncio
import socket
import sys
import threading
import time
import types
import uuid
from collections.abc import AsyncIterator
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
import uvicorn
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    FilePart,
    Message,
    MessageSendConfiguration,
    MessageSendParams,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskIdParams,
    TaskStatusUpdateEvent,
    TextPart,
)

import qorv_agents.agent
from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor
from qorv_agents.agent.base_agent import BaseAgent

STAND_IN_AUTH_URL = "https://auth.example.invalid/authorize"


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


class _ScriptedAgent(BaseAgent):
    """Plays the script registered under the query; an unknown query gets an echo answer."""

    def __init__(self, name: str) -> None:
        super().__init__(name=name, instruction="Play the script.")
        self.scripts: dict[str, list[Any]] = {}
        self.calls: list[dict[str, Any]] = []

    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncIterator[Any]:
        self.calls.append({"query": query, **kwargs})
        steps = self.scripts.get(query, [self._echo(query)])
        async for record in _play(steps):
            yield record

    def _echo(self, query: str) -> dict[str, Any]:
        raise NotImplementedError

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        raise NotImplementedError

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        raise NotImplementedError

    async def arun_stream(self, query: str, **kwargs: Any):
        raise NotImplementedError
        yield

    def register_a2a_agents(self, agents: Any) -> None:
        return None


class StandInGraphAgentBase(_ScriptedAgent):
    """Takes the place of the graph agents' base class where the executor looks it up."""

    def __init__(self, name: str) -> None:
        super().__init__(name)
        self.thread_id_key = "thread_id"

    def _echo(self, query: str) -> dict[str, Any]:
        from qorv_agents.types import A2AStreamEventType

        return {"event_type": A2AStreamEventType.FINAL_RESPONSE, "content": f"echo: {query}", "metadata": {}}


class LangGraphReactAgent(StandInGraphAgentBase):
    pass


class GoogleADKAgent(_ScriptedAgent):
    """Stand-in ADK agent: yields records with "status" and "content" only."""

    def _echo(self, query: str) -> dict[str, Any]:
        return {"status": "completed", "content": f"echo: {query}"}


def _stand_in_adk_module() -> types.ModuleType:
    module = types.ModuleType("qorv_agents.agent.google_adk_agent")
    module.GoogleADKAgent = GoogleADKAgent
    module.DEFAULT_AUTH_URL = STAND_IN_AUTH_URL
    return module


@pytest.fixture(scope="module")
def agent_kinds():
    """Let the executors find the stand-in agent kinds for as long as the test module runs."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(qorv_agents.agent, "BaseLangGraphAgent", StandInGraphAgentBase, raising=False)
        patch.setitem(sys.modules, "qorv_agents.agent.google_adk_agent", _stand_in_adk_module())
        yield


# Serving


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _card(name: str, url: str) -> AgentCard:
    return AgentCard(
        name=name,
        description="Plays scripts.",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


@dataclass
class Served:
    """One served agent, its executor and task store, and a client for it."""

    agent: _ScriptedAgent
    executor: Any
    task_store: InMemoryTaskStore
    card: AgentCard
    url: str
    default_auth_url: str = STAND_IN_AUTH_URL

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
        """Stream one message and collect every protocol event until the server ends the stream."""
        params = _params(texts, metadata, parts, task_id, context_id)
        async with httpx.AsyncClient(timeout=20) as client:
            return [event async for event in self._transport(client).send_message_streaming(params)]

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
            return await self._transport(client).send_message(params)

    async def cancel(self, task_id: str) -> Task:
        async with httpx.AsyncClient(timeout=20) as client:
            return await self._transport(client).cancel_task(TaskIdParams(id=task_id))

    async def get(self, task_id: str) -> Task:
        return await self.task_store.get(task_id)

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
            if isinstance(part, FilePart):
                content: Any = ("file", part.file.name, part.file.mime_type, part.file.bytes)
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


def _serve(agent: _ScriptedAgent, executor_type: type) -> tuple[Served, uvicorn.Server, threading.Thread]:
    port = _free_port()
    url = f"http://127.0.0.1:{port}"
    card = _card(agent.name, url + "/")
    executor = executor_type(agent)
    task_store = InMemoryTaskStore()
    handler = DefaultRequestHandler(agent_executor=executor, task_store=task_store)
    app = agent.to_a2a(card, request_handler=handler)
    server = uvicorn.Server(
        uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="off", ws="none")
    )
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    deadline = time.monotonic() + 5
    while not server.started:
        if time.monotonic() > deadline:
            raise RuntimeError("test server did not start")
        time.sleep(0.01)
    return Served(agent, executor, task_store, card, url), server, thread


@pytest.fixture(scope="module")
def graph_server(agent_kinds):
    served, server, thread = _serve(LangGraphReactAgent("graph"), LangGraphA2AExecutor)
    yield served
    server.should_exit = True
    thread.join(timeout=5)


@pytest.fixture(scope="module")
def adk_server(agent_kinds):
    served, server, thread = _serve(GoogleADKAgent("adk"), GoogleADKExecutor)
    yield served
    server.should_exit = True
    thread.join(timeout=5)


