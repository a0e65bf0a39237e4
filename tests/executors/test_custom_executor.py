"""Executors written by a host: a subclass provides `execute`, and may reuse the shared request flow."""

import asyncio
import uuid
from types import ModuleType

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import (
    Message,
    MessageSendParams,
    Part,
    Role,
    TaskIdParams,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from a2a.utils import get_message_text, new_agent_text_message

import qorv_agents.a2a.server
from qorv_agents.a2a.server import GoogleADKExecutor, LangGraphA2AExecutor
from qorv_agents.a2a.server.base_executor import BaseA2AExecutor, TrackingTaskUpdater
from qorv_agents.types import A2AStreamEventType as T
from tests.executors.conftest import ScriptedADKAgent, ScriptedGraphAgent


class EchoExecutor(BaseA2AExecutor):
    """Answers on its own, with the SDK's task updater."""

    async def execute(self, context, event_queue):
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.complete(message=new_agent_text_message(f"echo: {context.get_user_input()}"))


class ShoutingExecutor(BaseA2AExecutor):
    """Reuses the shared request flow with a stream mapping of its own."""

    async def execute(self, context, event_queue):
        await self._run_request(context, event_queue, self._shout)

    async def _shout(self, *, query, updater, task_id, context_id, event_queue, metadata):
        await self._handle_stream_event(
            {"event_type": T.STATUS_UPDATE, "content": "Shouting"}, updater, task_id, context_id, event_queue, metadata
        )
        await self._handle_stream_event(
            {"event_type": T.FINAL_RESPONSE, "content": query.upper()}, updater, task_id, context_id, event_queue
        )


def serve(executor, agent_card):
    def build_app(base_url):
        handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=agent_card("custom", base_url + "/"), http_handler=handler).build()

    return build_app


async def stream(url: str, text: str) -> list:
    message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], message_id=uuid.uuid4().hex)
    async with httpx.AsyncClient(timeout=20) as client:
        transport = JsonRpcTransport(client, url=url + "/")
        return [event async for event in transport.send_message_streaming(MessageSendParams(message=message))]


@pytest.mark.parametrize(
    ("executor_type", "texts"),
    [
        pytest.param(EchoExecutor, ["echo: hello"], id="own-execute"),
        pytest.param(ShoutingExecutor, [None, None, "Shouting", "HELLO", "Task completed successfully."], id="shared-flow"),
    ],
)
async def test_a_subclass_that_provides_execute_is_served(serve_on_loopback, agent_card, executor_type, texts):
    with serve_on_loopback(build_app=serve(executor_type(), agent_card), lifespan="off", ws="none") as url:
        events = await stream(url, "hello")

    def text_of(event):
        if isinstance(event, TaskStatusUpdateEvent):
            return get_message_text(event.status.message) if event.status.message else None
        if hasattr(event, "artifact"):
            return event.artifact.parts[0].root.text
        return get_message_text(event) if isinstance(event, Message) else None

    assert [text_of(event) for event in events] == texts
    assert events[-1].status.state == TaskState.completed


def test_a_subclass_without_execute_cannot_be_built():
    class Incomplete(BaseA2AExecutor):
        pass

    # Python 3.12 quotes the method's name, 3.11 does not.
    with pytest.raises(TypeError, match="abstract method '?execute\\b"):
        Incomplete()


async def test_the_base_execute_tells_the_subclass_to_provide_its_own():
    class CallsTheBase(BaseA2AExecutor):
        async def execute(self, context, event_queue):
            await super().execute(context, event_queue)

    with pytest.raises(NotImplementedError, match="^Concrete A2A executors must implement the 'execute' method.$"):
        await CallsTheBase().execute(None, EventQueue())


@pytest.mark.parametrize(
    ("updates", "final_state"),
    [
        pytest.param([(TaskState.working, False)], None, id="working"),
        pytest.param([(TaskState.working, False), (TaskState.completed, False)], TaskState.completed, id="completed"),
        pytest.param([(TaskState.failed, False)], TaskState.failed, id="failed"),
        pytest.param([(TaskState.canceled, False)], TaskState.canceled, id="canceled"),
        pytest.param([(TaskState.auth_required, True)], TaskState.auth_required, id="final-auth-required"),
        pytest.param([(TaskState.input_required, False)], None, id="input-required-not-final"),
    ],
)
async def test_the_updater_remembers_the_terminal_state_it_sent(updates, final_state):
    updater = TrackingTaskUpdater(EventQueue(), "t1", "c1")

    for state, final in updates:
        await updater.update_status(state, final=final)

    assert updater.final_state == final_state
    assert updater.has_ended is (final_state is not None)


def test_the_server_package_exports_what_it_binds():
    package = qorv_agents.a2a.server
    bound = {name for name, value in vars(package).items() if not name.startswith("_") and not isinstance(value, ModuleType)}

    assert package.__all__ == ["LangGraphA2AExecutor", "GoogleADKExecutor"]
    assert bound == set(package.__all__)


class TemplateExecutor(BaseA2AExecutor):
    """The four-step template with the SDK's own task updater handed to `_execute_agent_processing`."""

    def __init__(self, run) -> None:
        super().__init__()
        self._run = run

    async def execute(self, context, event_queue):
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.submit()
        await updater.start_work()
        await self._execute_agent_processing(
            agent_processing_coro=self._run(updater), updater=updater, task_id=context.task_id
        )


async def _fails(updater):
    raise RuntimeError("the model is down")


PLANTED_URL = "http://reader:pw-PLANTED@127.0.0.1:9/v1?api_key=key-PLANTED"
MASKED_URL = "http://***@127.0.0.1:9/v1?api_key=***"


async def _fails_quoting_a_url(updater):
    raise ConnectionError(f"cannot reach {PLANTED_URL}")


async def _completes_then_fails(updater):
    await updater.complete(message=new_agent_text_message("done"))
    raise RuntimeError("late trouble")


async def _holds(updater):
    await asyncio.Event().wait()


async def _stream_and_cancel_when_working(url: str) -> list:
    message = Message(role=Role.user, parts=[Part(root=TextPart(text="hi"))], message_id=uuid.uuid4().hex)
    events = []
    async with httpx.AsyncClient(timeout=20) as client:
        transport = JsonRpcTransport(client, url=url + "/")
        async for event in transport.send_message_streaming(MessageSendParams(message=message)):
            events.append(event)
            if isinstance(event, TaskStatusUpdateEvent) and event.status.state == TaskState.working:
                await transport.cancel_task(TaskIdParams(id=event.task_id))
    return events


@pytest.mark.parametrize(
    ("run", "cancel", "last_state", "last_text"),
    [
        pytest.param(_fails, False, TaskState.failed, "Error during execution: the model is down", id="fails"),
        pytest.param(
            _fails_quoting_a_url, False, TaskState.failed, f"Error during execution: cannot reach {MASKED_URL}",
            id="fails-quoting-a-url",
        ),
        pytest.param(_completes_then_fails, False, TaskState.completed, "done", id="fails-after-completing"),
        pytest.param(_holds, True, TaskState.canceled, None, id="cancelled"),
    ],
)
async def test_a_template_executor_with_the_sdk_updater_ends_its_task(
    serve_on_loopback, agent_card, run, cancel, last_state, last_text
):
    with serve_on_loopback(build_app=serve(TemplateExecutor(run), agent_card), lifespan="off", ws="none") as url:
        events = await (_stream_and_cancel_when_working(url) if cancel else stream(url, "hi"))

    ends = [
        e
        for e in events
        if isinstance(e, TaskStatusUpdateEvent) and e.status.state not in (TaskState.submitted, TaskState.working)
    ]
    assert ends[0].status.state == last_state
    assert all(end.status.state == last_state for end in ends)
    if last_text is not None:
        assert get_message_text(ends[0].status.message) == last_text


def sdk_updater_template(executor_type):
    """A served executor kind whose `execute` follows the template with the SDK's own task updater."""

    class SdkUpdaterExecutor(executor_type):
        async def execute(self, context, event_queue):
            updater = TaskUpdater(event_queue, context.task_id, context.context_id)
            await updater.submit()
            await updater.start_work()
            processing = self._process_stream(
                query=context.get_user_input(),
                updater=updater,
                task_id=context.task_id,
                context_id=context.context_id,
                event_queue=event_queue,
                metadata=None,
            )
            await self._execute_agent_processing(
                agent_processing_coro=processing, updater=updater, task_id=context.task_id
            )

    return SdkUpdaterExecutor


GRAPH_CHUNK = {"event_type": T.CONTENT_CHUNK, "content": "Half an answer", "metadata": {}}
ADK_STEP = {"status": "working", "content": "Half an answer"}


@pytest.mark.parametrize(
    ("executor_type", "agent_type", "script", "last_state", "last_text"),
    [
        pytest.param(
            LangGraphA2AExecutor, ScriptedGraphAgent, [GRAPH_CHUNK, RuntimeError("model down")],
            TaskState.failed, "Error during streaming: model down", id="graph-stream-fails",
        ),
        pytest.param(
            LangGraphA2AExecutor, ScriptedGraphAgent, [GRAPH_CHUNK, ConnectionError(f"down at {PLANTED_URL}")],
            TaskState.failed, f"Error during streaming: down at {MASKED_URL}", id="graph-stream-fails-quoting-a-url",
        ),
        pytest.param(
            LangGraphA2AExecutor, ScriptedGraphAgent, [GRAPH_CHUNK], TaskState.completed, "Task completed successfully.",
            id="graph-stream-ends-unanswered",
        ),
        pytest.param(
            GoogleADKExecutor, ScriptedADKAgent, [ADK_STEP, RuntimeError("model down")],
            TaskState.failed, "Error during streaming: model down", id="adk-stream-fails",
        ),
        pytest.param(
            GoogleADKExecutor, ScriptedADKAgent, [ADK_STEP, ConnectionError(f"down at {PLANTED_URL}")],
            TaskState.failed, f"Error during streaming: down at {MASKED_URL}", id="adk-stream-fails-quoting-a-url",
        ),
        pytest.param(
            GoogleADKExecutor, ScriptedADKAgent, [ADK_STEP], TaskState.completed, "Task completed successfully.",
            id="adk-stream-ends-unanswered",
        ),
    ],
)
async def test_the_shipped_stream_mappings_end_their_task_with_the_sdk_updater(
    serve_on_loopback, agent_card, executor_type, agent_type, script, last_state, last_text
):
    agent = agent_type("scripted")
    agent.scripts["go"] = script
    executor = sdk_updater_template(executor_type)(agent)
    with serve_on_loopback(build_app=serve(executor, agent_card), lifespan="off", ws="none") as url:
        events = await stream(url, "go")

    ends = [
        (event.status.state, get_message_text(event.status.message))
        for event in events
        if isinstance(event, TaskStatusUpdateEvent) and event.status.state not in (TaskState.submitted, TaskState.working)
    ]
    assert ends == [(last_state, last_text)]
