"""A real A2A server with a scripted agent, served on a free loopback port.

The user's message names the scenario the agent plays (see `ScriptedExecutor`).
"""

from __future__ import annotations

import asyncio
import base64
import json
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager

import httpx
import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import (
    AgentCard,
    Artifact,
    DataPart,
    FilePart,
    FileWithBytes,
    FileWithUri,
    InvalidParamsError,
    Message,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatus,
    TextPart,
)
from a2a.utils import new_agent_text_message
from a2a.utils.errors import ServerError
from starlette.applications import Starlette

from qorv_agents.utils import a2a_connector

from tests.agent_cards import text_agent_card

CSV_BYTES = base64.b64encode(b"a,b\n1,2").decode()
OTHER_CSV_BYTES = base64.b64encode(b"x,y\n3,4").decode()
HANG_SECONDS = 60


def _text(text: str) -> Part:
    return Part(root=TextPart(text=text))


def _status_message(text: str | None, metadata: dict | None = None) -> Message:
    parts = [_text(text)] if text is not None else []
    return Message(role=Role.agent, parts=parts, message_id=f"m-{time.monotonic_ns()}", metadata=metadata)


class ScriptedExecutor(AgentExecutor):
    """Plays the scenario named by the user's message."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        scenario = context.get_user_input()
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        play = getattr(self, "_" + scenario.replace("-", "_"), None)
        if play is None:
            raise ServerError(error=InvalidParamsError(message=f"unknown scenario {scenario!r}"))
        await play(context, event_queue, updater)

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise ServerError(error=InvalidParamsError(message="cancel not scripted"))

    async def _tools(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.start_work(_status_message("Thinking"))
        await updater.update_status(
            TaskState.working,
            _status_message(None, {"tool_info": {"tool_calls": [{"name": "get_weather"}]}}),
        )
        await updater.update_status(
            TaskState.working,
            _status_message(
                "Completed get_weather",
                {"tool_info": {"name": "get_weather", "output": "sunny"}, "time": 1.5},
            ),
        )
        chunks = ["The weather ", "is sunny", "."]
        for index, chunk in enumerate(chunks):
            await updater.add_artifact(
                [_text(chunk)],
                artifact_id="stream-1",
                name="streaming_response",
                append=index > 0,
                last_chunk=index == len(chunks) - 1,
            )
        await updater.complete(_status_message("Task completed successfully."))

    async def _files(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.add_artifact(
            [Part(root=FilePart(file=FileWithBytes(bytes=CSV_BYTES, mime_type="text/csv", name="t.csv")))],
            artifact_id="table-1",
            name="table",
        )
        await updater.add_artifact(
            [Part(root=FilePart(file=FileWithUri(uri="http://files.invalid/c.png", mime_type="image/png", name="c.png")))],
            artifact_id="chart-1",
            name="chart",
        )
        # A second artifact under the same name, with its own id and data.
        await updater.add_artifact(
            [Part(root=FilePart(file=FileWithBytes(bytes=OTHER_CSV_BYTES, mime_type="text/csv", name="u.csv")))],
            artifact_id="table-2",
            name="table",
        )
        await event_queue.enqueue_event(
            TaskArtifactUpdateEvent(
                task_id=context.task_id,
                context_id=context.context_id,
                artifact=Artifact(artifact_id="final-1", name="final_response", parts=[_text("Here are your files")]),
                last_chunk=True,
                metadata={"source": "scripted"},
            )
        )
        await updater.complete(_status_message("Task completed successfully."))

    async def _whole_task(self, context, event_queue, updater: TaskUpdater) -> None:
        await event_queue.enqueue_event(
            Task(
                id=context.task_id,
                context_id=context.context_id,
                status=TaskStatus(state=TaskState.completed),
                artifacts=[Artifact(artifact_id="a-1", name="answer", parts=[_text("whole answer")])],
            )
        )

    async def _message(self, context, event_queue, updater: TaskUpdater) -> None:
        await event_queue.enqueue_event(
            new_agent_text_message("plain reply", context.context_id, context.task_id)
        )

    async def _echo(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        echoed = {"metadata": context.metadata, "task_id": context.task_id}
        await updater.add_artifact([_text(json.dumps(echoed))], name="final_response", last_chunk=True)
        await updater.complete()

    async def _answer_in_status(self, context, event_queue, updater: TaskUpdater) -> None:
        # A remote that answers with its completion message, not with an answer artifact.
        await updater.submit()
        await updater.start_work(_status_message("Thinking"))
        await updater.complete(_status_message("The answer is 42."))

    async def _fail(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.start_work(_status_message("Thinking"))
        await updater.failed(_status_message("disk full"))

    async def _fail_silent(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.failed()

    async def _cancel_silent(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.cancel()

    async def _reject(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.reject(_status_message("not allowed here"))

    async def _fail_not_final(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.update_status(TaskState.failed, _status_message("quota exceeded"), final=False)

    async def _odd_parts(self, context, event_queue, updater: TaskUpdater) -> None:
        # Progress events a remote may send: a data part before the text, a tool result without a name.
        await updater.submit()
        data_first = Message(
            role=Role.agent,
            parts=[Part(root=DataPart(data={"step": 1})), _text("Looking it up")],
            message_id="m-data-first",
            metadata={"tool_info": {"tool_calls": [{"name": "lookup"}, "not-a-call"]}},
        )
        await updater.update_status(TaskState.working, data_first)
        await updater.update_status(TaskState.working, _status_message(None, {"tool_info": {"output": "done"}}))
        await updater.add_artifact([_text("All done.")], name="final_response", last_chunk=True)
        await updater.complete()

    async def _file_only(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.add_artifact(
            [Part(root=FilePart(file=FileWithBytes(bytes=CSV_BYTES, mime_type="text/csv", name="t.csv")))],
            artifact_id="table-1",
            name="table",
        )
        await updater.complete()

    async def _file_only_task(self, context, event_queue, updater: TaskUpdater) -> None:
        file_part = Part(root=FilePart(file=FileWithBytes(bytes=CSV_BYTES, mime_type="text/csv", name="t.csv")))
        await event_queue.enqueue_event(
            Task(
                id=context.task_id,
                context_id=context.context_id,
                status=TaskStatus(state=TaskState.completed),
                artifacts=[Artifact(artifact_id="table-1", name="table", parts=[file_part])],
            )
        )

    async def _text_artifact_then_complete(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        for index, chunk in enumerate(["Forty", "-two."]):
            await updater.add_artifact([_text(chunk)], artifact_id="answer-1", name="answer", append=index > 0)
        await updater.complete()

    async def _lines(self, context, event_queue, updater: TaskUpdater) -> None:
        # One piece of two text parts (two lines), then a piece appended to it.
        await updater.submit()
        await updater.add_artifact([_text("line1"), _text("line2")], artifact_id="lines-1", name="answer")
        await updater.add_artifact([_text(" and more")], artifact_id="lines-1", name="answer", append=True)
        await updater.complete()

    async def _settings_echoed(self, context, event_queue, updater: TaskUpdater) -> None:
        # An older server that copies the request metadata onto every event it sends.
        echoed = dict(context.metadata)
        await updater.submit()
        await updater.update_status(TaskState.working, _status_message("Thinking", echoed))
        tool_call = {**echoed, "tool_info": {"tool_calls": [{"name": "get_weather"}]}}
        await updater.update_status(TaskState.working, _status_message(None, tool_call))
        await event_queue.enqueue_event(
            TaskArtifactUpdateEvent(
                task_id=context.task_id,
                context_id=context.context_id,
                artifact=Artifact(artifact_id="final-1", name="final_response", parts=[_text("Sunny")]),
                last_chunk=True,
                metadata=echoed,
            )
        )
        await updater.complete()

    async def _end_early(self, context, event_queue, updater: TaskUpdater) -> None:
        # The executor returns with its task still working, as on a server's graceful shutdown.
        await updater.submit()
        await updater.start_work(_status_message("Thinking"))

    async def _answer_without_complete(self, context, event_queue, updater: TaskUpdater) -> None:
        # The answer given whole, then the executor returns with its task still working.
        await updater.submit()
        await updater.start_work(_status_message("Working on it"))
        await updater.add_artifact([_text("left without completing")], name="final_response", last_chunk=True)

    async def _answer_start_then_pause(self, context, event_queue, updater: TaskUpdater) -> None:
        # The answer's first piece, a pause past the caller's read time-out, then the rest and the end.
        await updater.submit()
        await updater.start_work(_status_message("Working on it"))
        await updater.add_artifact([_text("The total is ")], artifact_id="f-1", name="final_response")
        await asyncio.sleep(4.0)
        rest = [_text("42 EUR.")]
        await updater.add_artifact(rest, artifact_id="f-1", name="final_response", append=True, last_chunk=True)
        await updater.complete()

    async def _complete_without_answer(self, context, event_queue, updater: TaskUpdater) -> None:
        # As a served agent whose run ended with no answer closes its task.
        await updater.submit()
        await updater.start_work(_status_message("Processing with tools: get_weather"))
        await updater.complete(_status_message("Task completed successfully."))

    async def _many_chunks(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        for index in range(50):
            await updater.add_artifact([_text(f"c{index} ")], artifact_id="s-1", name="final_response", append=index > 0)
            await asyncio.sleep(0.02)
        await updater.complete()

    async def _hang(self, context, event_queue, updater: TaskUpdater) -> None:
        # Holds its stream open, as an agent that never answers; the client gives up first.
        await updater.submit()
        await updater.start_work(_status_message("Waiting"))
        await asyncio.sleep(HANG_SECONDS)

    async def _silent(self, context, event_queue, updater: TaskUpdater) -> None:
        return None

    async def _slow(self, context, event_queue, updater: TaskUpdater) -> None:
        await updater.submit()
        await asyncio.sleep(1.0)
        await updater.add_artifact([_text("late")], name="final_response", last_chunk=True)
        await updater.complete()


def make_card(url: str, streaming: bool = True, name: str = "scripted") -> AgentCard:
    return text_agent_card(url, name, "Scripted agent for connector tests", streaming)


def build_scripted_app(base_url: str, streaming: bool = True) -> Starlette:
    handler = DefaultRequestHandler(agent_executor=ScriptedExecutor(), task_store=InMemoryTaskStore())
    return A2AStarletteApplication(agent_card=make_card(base_url + "/", streaming), http_handler=handler).build()


# Served per module: a scenario a test leaves running (a stream left early, a hanging task) ends with the
# module's server instead of going on beside the tests of later modules (a span or log line of its in one
# of theirs).
@pytest.fixture(scope="module")
def a2a_server_url(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[str]:
    """Base URL of the scripted agent, served by uvicorn in a background thread."""
    with serve_on_loopback(build_app=build_scripted_app, lifespan="off") as base_url:
        yield base_url + "/"


@pytest.fixture(scope="module")
def non_streaming_server_url(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[str]:
    """Base URL of the scripted agent under a card that says it does not stream."""
    with serve_on_loopback(build_app=lambda url: build_scripted_app(url, streaming=False), lifespan="off") as url:
        yield url + "/"


@pytest.fixture
def made_clients(monkeypatch):
    """Every HTTP client the connector builds, in order."""
    made = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            made.append(self)

    monkeypatch.setattr(a2a_connector.http_clients.httpx, "AsyncClient", RecordingClient)
    return made


@pytest.fixture
def agent_card(a2a_server_url: str) -> AgentCard:
    return make_card(a2a_server_url)


@pytest.fixture
def dead_agent_card(free_port: Callable[[], int]) -> AgentCard:
    """Card of an address where nothing listens."""
    return make_card(f"http://127.0.0.1:{free_port()}/")
