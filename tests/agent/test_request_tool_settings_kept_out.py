"""A request's per-tool settings (keys among them), nested or flattened, reach the tool, and nothing a run keeps
or hands back.

Over a host's own graph (LangGraph's prebuilt tool node) and the ReAct agent, through every way a run is
started, with LangGraph's in-memory and SQLite checkpointers: the tool sees its key, and neither the
checkpointer, the run's returned state, any event sent back nor a host's tracer holds its bytes. The request's
other keys stay, a top-level setting that holds no secret among them.
"""

import asyncio
import uuid
from collections.abc import AsyncIterator, Iterator
from contextlib import asynccontextmanager
from contextvars import ContextVar
from pathlib import Path
from types import SimpleNamespace
from typing import Annotated, Any, ClassVar, Optional, TypedDict

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import (
    Message,
    MessageSendParams,
    Part,
    Role,
    TaskQueryParams,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from langchain_core.callbacks import BaseCallbackHandler
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from langchain_core.tracers import context as tracing_context
from langchain_core.tracers.context import register_configure_hook
from langgraph.checkpoint.base import get_checkpoint_metadata
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.graph import END, StateGraph
from langgraph.graph.message import add_messages
from langgraph.prebuilt import ToolNode
from pydantic import BaseModel, Field, SecretBytes, SecretStr, create_model
from pydantic import v1 as pydantic_v1

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.tools.tool_config_injector import secret_settings_field_names, settings_field_names
from qorv_agents.types import A2AStreamEventType

from tests.agent_cards import text_agent_card

SECRET = "sk-live-KEPT-OUT-4321"
# Given flattened beside the nested form, which wins: the tool does not see it, nothing keeps it either.
LOSING_SECRET = "sk-live-FLAT-LOSES-8765"
REQUESTS = {
    "nested": {"tool_configs": {"lookup": {"api_key": SECRET}}, "user_tag": "u1"},
    # Top-level keys named after the fields of a tool's settings model.
    "flattened": {"api_key": SECRET, "user_tag": "u1"},
    "both": {"tool_configs": {"lookup": {"api_key": SECRET}}, "api_key": LOSING_SECRET, "user_tag": "u1"},
}


# The request keys a run keeps in its state and hands back: its own, and a setting holding no secret.
KEPT_KEYS = ("user_tag", "user_id")


class LookupSettings(BaseModel):
    api_key: str


class Lookup(BaseTool):
    """Records the key its settings give it for the run."""

    name: str = "lookup"
    description: str = "Looks a word up."
    tool_config_schema: type[BaseModel] = LookupSettings
    keys_seen: list[str | None] = []

    def _run(self, word: str, config: RunnableConfig) -> str:
        settings = self.get_tool_config(config)  # type: ignore[attr-defined]
        self.keys_seen.append(settings.api_key if settings else None)
        return f"{word} found"


class LookupModel(BaseChatModel):
    """Asks for one call of its tool (a lookup), then answers with what the tool said."""

    tool_call: dict[str, Any] = {"name": "lookup", "args": {"word": "kiwi"}, "id": "c1"}

    @property
    def _llm_type(self) -> str:
        return "scripted-lookup"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "LookupModel":
        return self

    def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any):
        results = [message.content for message in messages if isinstance(message, ToolMessage)]
        if results:
            reply = AIMessage(content=f"It says: {results[-1]}", response_metadata={"finish_reason": "stop"})
        else:
            reply = AIMessage(content="", tool_calls=[self.tool_call])
        return ChatResult(generations=[ChatGeneration(message=reply)])


class HostState(TypedDict, total=False):
    messages: Annotated[list[BaseMessage], add_messages]
    metadata: dict[str, Any]


class HostGraphAgent(LangGraphReactAgent):
    """A host's own graph: a model node and LangGraph's prebuilt tool node; the request metadata kept in its state.

    Derived from the ReAct agent only to be served by its executor: the graph, its input and output are its own.
    """

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, state_schema=HostState, **kwargs)
        # The request metadata the model node found in the state, at each of its turns.
        self.metadata_seen: list[dict[str, Any]] = []

    def define_graph(self, graph_builder: StateGraph):
        model = LookupModel().bind_tools(self.resolved_tools)

        async def call_model(state: HostState, config: RunnableConfig) -> dict[str, Any]:
            self.metadata_seen.append(dict(state.get("metadata") or {}))
            return {"messages": [await model.ainvoke(state["messages"], config)]}

        graph_builder.add_node("model", call_model)
        graph_builder.add_node("tools", ToolNode(self.resolved_tools))
        graph_builder.set_entry_point("model")
        graph_builder.add_conditional_edges("model", lambda state: "tools" if state["messages"][-1].tool_calls else END)
        graph_builder.add_edge("tools", "model")
        return graph_builder.compile(checkpointer=self.checkpointer)

    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        metadata = self._extract_metadata_from_kwargs(**kwargs)
        return {"messages": [HumanMessage(content=input_data)], "metadata": metadata}

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        return self._extract_output_from_final_state(final_state_result)


class RecordingTracer(BaseCallbackHandler):
    """A host's tracer: what it is told of every run (its inputs, outputs, metadata), as it would ship it out."""

    records: ClassVar[list[str]] = []

    def _record(self, *args: Any, **kwargs: Any) -> None:
        self.records.append(repr((args, kwargs)))

    on_chain_start = on_chain_end = on_tool_start = on_tool_end = _record
    on_llm_start = on_chat_model_start = on_llm_end = _record


TRACER_SWITCH = "QORV_TEST_SETTINGS_TRACER"
_TRACER_VARIABLE: ContextVar[RecordingTracer | None] = ContextVar("settings_tracer", default=None)


@pytest.fixture
def tracer(monkeypatch: pytest.MonkeyPatch) -> Iterator[type[RecordingTracer]]:
    """For the test, LangChain adds a tracer to every run made (in any thread), as a host's tracing does."""
    RecordingTracer.records.clear()
    monkeypatch.setenv(TRACER_SWITCH, "1")
    register_configure_hook(_TRACER_VARIABLE, True, RecordingTracer, TRACER_SWITCH)
    try:
        yield RecordingTracer
    finally:
        # LangChain's hooks are the process's: others (the package's own among them) stay as they are.
        tracing_context._configure_hooks[:] = [
            hook for hook in tracing_context._configure_hooks if hook[0] is not _TRACER_VARIABLE
        ]


class RecordedWrites:
    """What a saver was given to store: checkpoints, their metadata as savers write it, and pending writes."""

    def __init__(self) -> None:
        self.written: list[str] = []

    async def aput(self, config, checkpoint, metadata, new_versions):
        self.written.append(repr((checkpoint, get_checkpoint_metadata(config, metadata), new_versions)))
        return await super().aput(config, checkpoint, metadata, new_versions)  # type: ignore[misc]

    async def aput_writes(self, config, writes, task_id, task_path=""):
        self.written.append(repr(writes))
        return await super().aput_writes(config, writes, task_id, task_path)  # type: ignore[misc]


class RecordedMemorySaver(RecordedWrites, InMemorySaver):
    def __init__(self) -> None:
        RecordedWrites.__init__(self)
        InMemorySaver.__init__(self)

    def stored_text(self) -> str:
        return repr((self.storage, self.writes, self.blobs))


class RecordedSqliteSaver(RecordedWrites, AsyncSqliteSaver):
    def __init__(self, conn: Any, path: Path) -> None:
        RecordedWrites.__init__(self)
        AsyncSqliteSaver.__init__(self, conn)
        self.path = path

    def stored_text(self) -> str:
        # The database and its journals, as bytes on disk (rows since deleted included).
        files = sorted(self.path.parent.glob(self.path.name + "*"))
        return repr(b"".join(file.read_bytes() for file in files))


@asynccontextmanager
async def memory_saver(tmp_path: Path) -> AsyncIterator[RecordedMemorySaver]:
    yield RecordedMemorySaver()


@asynccontextmanager
async def sqlite_saver(tmp_path: Path) -> AsyncIterator[RecordedSqliteSaver]:
    import aiosqlite

    path = tmp_path / "threads.db"
    async with aiosqlite.connect(path) as conn:
        yield RecordedSqliteSaver(conn, path)


async def via_arun(agent: Any, serve_on_loopback: Any, request: dict[str, Any]) -> list[Any]:
    result = await agent.arun("kiwi?", metadata=request, configurable={"thread_id": "t-arun"})
    assert result["full_final_state"]["metadata"] == {key: request[key] for key in KEPT_KEYS if key in request}
    return [result]


async def via_run_in_a_thread(agent: Any, serve_on_loopback: Any, request: dict[str, Any]) -> list[Any]:
    result = await asyncio.to_thread(agent.run, "kiwi?", metadata=request, configurable={"thread_id": "t-run"})
    assert result["full_final_state"]["metadata"] == {key: request[key] for key in KEPT_KEYS if key in request}
    return [result]


async def via_arun_stream(agent: Any, serve_on_loopback: Any, request: dict[str, Any]) -> list[Any]:
    return [chunk async for chunk in agent.arun_stream("kiwi?", metadata=request, configurable={"thread_id": "t-s"})]


async def via_arun_a2a_stream(agent: Any, serve_on_loopback: Any, request: dict[str, Any]) -> list[Any]:
    run = agent.arun_a2a_stream("kiwi?", metadata=request, configurable={"thread_id": "t-a2a"})
    events = [event async for event in run]
    [final] = [event for event in events if event["event_type"] == A2AStreamEventType.FINAL_RESPONSE]
    assert final["metadata"]["user_tag"] == "u1"
    return events


async def via_served_task(agent: Any, serve_on_loopback: Any, request: dict[str, Any]) -> list[Any]:
    message = Message(role=Role.user, parts=[Part(root=TextPart(text="kiwi?"))], message_id=uuid.uuid4().hex)
    build_app = lambda url: agent.to_a2a(text_agent_card(url + "/", "looker"))  # noqa: E731
    with serve_on_loopback(build_app=build_app, lifespan="off") as url:
        async with httpx.AsyncClient(timeout=30) as client:
            transport = JsonRpcTransport(client, url=url + "/")
            params = MessageSendParams(message=message, metadata=request)
            events = [event async for event in transport.send_message_streaming(params)]
            [task_id] = {event.task_id for event in events if isinstance(event, TaskStatusUpdateEvent)}
            task = await transport.get_task(TaskQueryParams(id=task_id))
    assert task.status.state == TaskState.completed
    return [event.model_dump_json() for event in events] + [task.model_dump_json()]


@pytest.mark.parametrize("form", list(REQUESTS))
@pytest.mark.parametrize(
    "entry", [via_arun, via_run_in_a_thread, via_arun_stream, via_arun_a2a_stream, via_served_task]
)
@pytest.mark.parametrize("open_saver", [memory_saver, sqlite_saver])
@pytest.mark.parametrize("agent_class", [HostGraphAgent, LangGraphReactAgent])
async def test_the_tool_gets_its_key_and_nothing_kept_or_sent_back_holds_it(
    tmp_path, serve_on_loopback, tracer, agent_class, open_saver, entry, form
):
    tool = Lookup(keys_seen=[])
    async with open_saver(tmp_path) as saver:
        agent = agent_class(
            name="looker", instruction="Look up.", model=LookupModel(), tools=[tool], checkpointer=saver
        )

        handed_back = await entry(agent, serve_on_loopback, REQUESTS[form])

        assert tool.keys_seen == [SECRET]
        for secret in (SECRET, LOSING_SECRET):
            assert saver.written and not [text for text in saver.written if secret in text]
            assert secret not in saver.stored_text()
            assert secret not in repr(handed_back)
            assert secret not in repr(getattr(agent, "metadata_seen", None))
            assert secret not in repr(tracer.records)
        # The tracer was told of the tool's run.
        assert [record for record in tracer.records if "'name': 'lookup'" in record]


PIN = "pin-KEPT-OUT-2468"


DATABASE_PASSWORD = "Zq7pW0rdNoShape"
DATABASE_URL = f"postgresql://app:{DATABASE_PASSWORD}@db.local/x"


class ProfileSettings(BaseModel):
    user_id: str
    pin: SecretStr | None = None
    database_url: str | None = None  # a plain text setting, whose value may hold a password


class Profile(BaseTool):
    """Records the settings it is given for the run."""

    name: str = "lookup"
    description: str = "Looks a word up for a user."
    tool_config_schema: type[BaseModel] = ProfileSettings
    seen: list[tuple[str, str | None, str | None]] = []

    def _run(self, word: str, config: RunnableConfig) -> str:
        settings = self.get_tool_config(config)  # type: ignore[attr-defined]
        self.seen.append((settings.user_id, settings.pin and settings.pin.get_secret_value(), settings.database_url))
        return f"{word} found"


@pytest.mark.parametrize("entry", [via_arun, via_arun_a2a_stream, via_served_task])
@pytest.mark.parametrize("agent_class", [HostGraphAgent, LangGraphReactAgent])
async def test_a_top_level_setting_holding_no_secret_stays_the_request_key_a_host_reads(
    serve_on_loopback, tracer, agent_class, entry
):
    tool = Profile(seen=[])
    saver = RecordedMemorySaver()
    agent = agent_class(name="looker", instruction="Look up.", model=LookupModel(), tools=[tool], checkpointer=saver)

    request = {"user_id": "alice", "pin": PIN, "user_tag": "u1", "database_url": DATABASE_URL}
    handed_back = await entry(agent, serve_on_loopback, request)

    assert tool.seen == [("alice", PIN, DATABASE_URL)]
    if agent_class is HostGraphAgent:
        # The host's own node reads the request's key in the state, at each turn.
        assert agent.metadata_seen == [{"user_id": "alice", "user_tag": "u1"}] * 2
    assert "'user_id': 'alice'" in repr(handed_back) or '"user_id":"alice"' in repr(handed_back)
    for secret in (PIN, DATABASE_PASSWORD):  # the password of a setting's URL by its value's shape
        assert secret not in repr(handed_back) and secret not in saver.stored_text() and secret not in repr(tracer.records)


@pytest.mark.parametrize(
    "make_model, annotation, name, may_hold_secret",
    [
        (create_model, str, "user_id", False),
        (create_model, list[str], "region", False),
        (create_model, int, "token_count", False),
        (create_model, str, "api_key", True),
        (create_model, str | None, "access_token", True),
        (create_model, SecretStr, "pin", True),
        (create_model, SecretStr | None, "pin", True),
        (create_model, Optional[SecretBytes], "signature", True),
        (create_model, Annotated[SecretStr, Field(min_length=4)], "pin", True),
        (create_model, dict[str, SecretStr], "extra_headers", True),
        (pydantic_v1.create_model, str, "user_id", False),
        (pydantic_v1.create_model, Optional[pydantic_v1.SecretStr], "pin", True),
        (pydantic_v1.create_model, pydantic_v1.SecretBytes, "signature", True),
    ],
)
def test_a_setting_may_hold_a_secret_by_its_type_or_its_name(make_model, annotation, name, may_hold_secret):
    tools = [SimpleNamespace(tool_config_schema=make_model("Settings", **{name: (annotation, None)}))]

    assert settings_field_names(tools) == {name}
    assert secret_settings_field_names(tools) == ({name} if may_hold_secret else set())


def test_the_helper_is_still_found_where_executors_imported_it_before_it_moved():
    from qorv_agents.a2a.server.base_executor import without_request_settings as found_there
    from qorv_agents.tools.tool_config_injector import without_request_settings

    assert found_there is without_request_settings


@pytest.mark.parametrize("form", list(REQUESTS))
async def test_a_sub_agent_gets_none_of_the_settings_and_no_delegated_event_holds_them(tracer, form):
    helper_tool = Lookup(keys_seen=[])
    helper = LangGraphReactAgent(name="helper", instruction="Look up.", model=LookupModel(), tools=[helper_tool])
    delegating = LookupModel(tool_call={"name": "delegate_to_helper", "args": {"query": "kiwi?"}, "id": "d1"})
    saver = RecordedMemorySaver()
    coordinator = LangGraphReactAgent(
        name="looker", instruction="Delegate.", model=delegating, tools=[Lookup(keys_seen=[])], agents=[helper],
        checkpointer=saver,
    )

    events = [event async for event in coordinator.arun_a2a_stream("kiwi?", metadata=REQUESTS[form])]

    # Nothing of the calling run reaches a sub-agent: its tool has no settings of the request's.
    assert helper_tool.keys_seen == [None]
    assert "kiwi found" in events[-1]["content"]
    for secret in (SECRET, LOSING_SECRET):
        assert secret not in repr(events) and secret not in saver.stored_text()
        assert secret not in repr(tracer.records)
