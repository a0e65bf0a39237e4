"""What a graph agent's entry points take as the run's "configurable" settings: a mapping (a read-only one or a host's
own class too), or None as if not given; anything else is refused naming the argument before the run starts. A thread
id of None or '' is no id, for a graph agent's thread as for an ADK agent's session: the run opens a thread of its own.
A thread id is text, a whole number (a numpy integer too) or a UUID, each kept under its text, and a checkpoint namespace
text: anything else is refused naming the setting."""

import asyncio
import types
import uuid
from collections.abc import AsyncGenerator, AsyncIterator, Iterator, MutableMapping
from contextlib import asynccontextmanager
from typing import Any, ClassVar

import numpy
import pytest
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types as genai_types
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from pydantic import Field

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import DEFAULT_APP_NAME, DEFAULT_USER_ID, GoogleADKAgent
from tests.unfinished_turns import ScriptedStreamingChatModel

ENTRIES = ["run", "arun", "arun_stream", "arun_a2a_stream"]


def answering_agent(saver: InMemorySaver, turns: int = 1) -> LangGraphReactAgent:
    model = ScriptedStreamingChatModel(
        replies=[AIMessage(content="Hello.", response_metadata={"finish_reason": "stop"}) for _ in range(turns)]
    )
    return LangGraphReactAgent("worker", "Answer.", model=model, checkpointer=saver)


def run_from(entry: str, agent: LangGraphReactAgent, configurable: Any) -> list[Any]:
    if entry == "run":
        return [agent.run("hi", configurable=configurable)]
    if entry == "arun":
        return [asyncio.run(agent.arun("hi", configurable=configurable))]

    async def read() -> list[Any]:
        return [item async for item in getattr(agent, entry)("hi", configurable=configurable)]

    return asyncio.run(read())


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("configurable", ["t", 5, ["thread_id"]], ids=["text", "number", "list"])
def test_settings_that_are_no_mapping_are_refused_naming_the_argument(entry, configurable):
    saver = InMemorySaver()
    agent = answering_agent(saver)

    with pytest.raises(TypeError, match=f"configurable must be a mapping .*got {type(configurable).__name__}"):
        run_from(entry, agent, configurable)

    assert not saver.storage


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(
    ("configurable", "kept"),
    [(None, []), (types.MappingProxyType({}), []), (types.MappingProxyType({"thread_id": "mine"}), ["mine"])],
    ids=["None", "read-only, no thread id", "read-only, its thread id"],
)
def test_none_or_a_read_only_mapping_runs_and_keeps_only_a_thread_the_caller_named(entry, configurable, kept):
    """A new thread whose id cannot be written into the caller's settings is handed back to nobody: dropped."""
    saver = InMemorySaver()

    items = run_from(entry, answering_agent(saver), configurable)

    assert items
    assert list(saver.storage) == kept



class HostSettings(MutableMapping[str, Any]):
    """A host's own mapping class: no `copy`, no dict behind it."""

    def __init__(self) -> None:
        self._items: dict[str, Any] = {}

    def __getitem__(self, key: str) -> Any:
        return self._items[key]

    def __setitem__(self, key: str, value: Any) -> None:
        self._items[key] = value

    def __delitem__(self, key: str) -> None:
        del self._items[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._items)

    def __len__(self) -> int:
        return len(self._items)


@pytest.mark.parametrize("entry", ENTRIES)
def test_the_callers_own_mapping_gets_the_new_thread_id_and_nothing_else(entry):
    """Any mutable mapping runs and carries the new id back; an id the caller gave is left as it was given."""
    saver = InMemorySaver()
    own, numbered = HostSettings(), {"thread_id": 5}

    assert run_from(entry, answering_agent(saver), own)
    assert run_from(entry, answering_agent(saver), numbered)

    assert list(own) == ["thread_id"] and numbered == {"thread_id": 5}
    assert {str(thread_id) for thread_id in saver.storage} == {own["thread_id"], "5"}

# A thread id of None or '' is no id: each caller passing it gets a thread of its own, never one shared under it.


class HistoryRecordingChatModel(BaseChatModel):
    """Answers the last question after a moment, noting the questions each call was sent."""

    sent: list[list[str]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "history-recording-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "HistoryRecordingChatModel":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        raise NotImplementedError("awaited only")

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        questions = [str(message.text) for message in messages if isinstance(message, HumanMessage)]
        self.sent.append(questions)
        # Long enough for the other caller's run to be under way meanwhile.
        await asyncio.sleep(0.05)
        answer = AIMessage(content=f"answer to {questions[-1]}", response_metadata={"finish_reason": "stop"})
        return ChatResult(generations=[ChatGeneration(message=answer)])


class HistoryRecordingADKModel(BaseLlm):
    """The ADK model of the same: it notes what each call was sent in `SENT`, keyed by the agent's model name."""

    SENT: ClassVar[dict[str, list[list[str]]]] = {}

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"history-recording-adk-.*"]

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        questions = [
            str(part.text) for content in llm_request.contents if content.role == "user" for part in content.parts or []
        ]
        self.SENT.setdefault(self.model, []).append(questions)
        await asyncio.sleep(0.05)
        answer = genai_types.Content(role="model", parts=[genai_types.Part(text=f"answer to {questions[-1]}")])
        yield LlmResponse(content=answer, finish_reason=genai_types.FinishReason.STOP)


LLMRegistry.register(HistoryRecordingADKModel)


async def graph_turn(entry: str, agent: LangGraphReactAgent, question: str, no_id: Any) -> str | None:
    """One caller's turn with a thread id that names none; the thread id the run handed back in the caller's mapping."""
    settings: dict[str, Any] = {"thread_id": no_id}
    if entry == "run":
        await asyncio.to_thread(agent.run, question, configurable=settings)
    elif entry == "arun":
        await agent.arun(question, configurable=settings)
    else:
        [_ async for _ in getattr(agent, entry)(question, configurable=settings)]
    return settings["thread_id"]


async def adk_turn(entry: str, agent: GoogleADKAgent, question: str, no_id: Any) -> str | None:
    """One caller's turn with a session id that names none; the session id the run handed back in its result, if any."""
    if entry == "run":
        return (await asyncio.to_thread(agent.run, question, session_id=no_id))["session_id"]
    if entry == "arun":
        return (await agent.arun(question, session_id=no_id))["session_id"]
    if entry == "arun_stream":
        [_ async for _ in agent.arun_stream(question, session_id=no_id)]
    else:
        [_ async for _ in agent.arun_a2a_stream(question, configurable={"thread_id": no_id})]
    return None


@asynccontextmanager
async def checkpointer(kind: str, tmp_path: Any) -> AsyncIterator[Any]:
    if kind == "InMemorySaver":
        yield InMemorySaver()
        return
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "threads.sqlite")) as saver:
        yield saver


async def thread_messages(saver: Any) -> dict[Any, list[str]]:
    """Every stored thread's messages, by thread id as stored."""
    threads: dict[Any, list[str]] = {}
    async for saved in saver.alist(None):
        thread_id = saved.config["configurable"]["thread_id"]
        if thread_id not in threads:
            # The newest checkpoint of the thread comes first.
            threads[thread_id] = [message.text for message in saved.checkpoint["channel_values"]["messages"]]
    return threads


# "run" is called from two host threads; the other entry points by two callers of one loop, at once.
ENTRY_POINTS = ["run", "arun", "arun_stream", "arun_a2a_stream"]
QUESTIONS = ["my secret plan", "hello", "a later question"]


@pytest.mark.parametrize("no_id", [None, ""], ids=["None", "empty"])
@pytest.mark.parametrize(
    ("kind", "entry", "store"),
    [("graph", entry, store) for entry in ENTRY_POINTS for store in ["InMemorySaver", "AsyncSqliteSaver"]]
    + [("adk", entry, "its own sessions") for entry in ENTRY_POINTS],
)
async def test_callers_passing_no_thread_id_each_get_a_thread_of_their_own(kind, entry, store, no_id, tmp_path):
    """Two callers at once, then a third: each model call is sent its own question alone, each turn is kept under
    the id handed back to its caller (a graph caller's mapping, an ADK result), nothing under 'None' or ''."""
    async with checkpointer(store, tmp_path) as saver:
        if kind == "graph":
            model: Any = HistoryRecordingChatModel()
            agent: Any = LangGraphReactAgent("worker", "Answer.", model=model, checkpointer=saver)
            turn: Any = graph_turn
        else:
            model_name = f"history-recording-adk-{uuid.uuid4().hex}"
            agent = GoogleADKAgent("worker", "Answer.", model_name)
            turn = adk_turn
        handed_back = await asyncio.gather(*(turn(entry, agent, question, no_id) for question in QUESTIONS[:2]))
        handed_back.append(await turn(entry, agent, QUESTIONS[2], no_id))

        sent = model.sent if kind == "graph" else HistoryRecordingADKModel.SENT.pop(model_name)
        assert sorted(sent) == sorted([question] for question in QUESTIONS)
        if kind == "graph":
            kept = await thread_messages(saver)
            assert not {None, ""} & set(handed_back) and len(set(handed_back)) == len(QUESTIONS)
            assert kept == {
                thread: [question, f"answer to {question}"] for thread, question in zip(handed_back, QUESTIONS)
            }
        else:
            kept_sessions = agent.session_service.sessions.get(DEFAULT_APP_NAME, {}).get(DEFAULT_USER_ID, {})
            kept = {
                session_id: [part.text for event in session.events for part in event.content.parts]
                for session_id, session in kept_sessions.items()
            }
            if entry in ("run", "arun"):
                assert kept == {
                    session: [question, f"answer to {question}"] for session, question in zip(handed_back, QUESTIONS)
                }
            else:
                assert kept == {}
        assert not {"None", None, ""} & set(kept)


@pytest.mark.parametrize(
    ("kind", "entry"), [("graph", entry) for entry in ENTRIES] + [("adk", "arun_a2a_stream")]
)
@pytest.mark.parametrize(
    ("configurable", "refusal"),
    [
        ({"thread_id": ["t"]}, r"configurable\['thread_id'\] must be text, a whole number or a UUID .*got list"),
        ({"thread_id": 1.5}, r"configurable\['thread_id'\] must be text, a whole number or a UUID .*got float"),
        ({"thread_id": True}, r"configurable\['thread_id'\] must be text, a whole number or a UUID .*got bool"),
        ({"thread_id": numpy.bool_(True)}, r"configurable\['thread_id'\] must be text.* .*got bool"),
        ({"thread_id": b"t"}, r"configurable\['thread_id'\] must be text, a whole number or a UUID .*got bytes"),
        ({"thread_id": {"id": "t"}}, r"configurable\['thread_id'\] must be text, a whole number or a UUID .*got dict"),
        ({"thread_id": "t", "checkpoint_ns": 3}, r"configurable\['checkpoint_ns'\] must be text .*got int"),
    ],
    ids=["list id", "float id", "bool id", "numpy bool id", "bytes id", "dict id", "number namespace"],
)
def test_a_thread_id_or_namespace_of_the_wrong_kind_is_refused_naming_the_setting(kind, entry, configurable, refusal):
    """Refused before the run starts, where the A2A stream failed with "'int' object has no attribute 'split'" and
    other entry points kept a thread under the id's printed form ('[1]', 'True')."""
    saver = InMemorySaver()
    model_name = f"history-recording-adk-{uuid.uuid4().hex}"
    agent: Any = answering_agent(saver) if kind == "graph" else GoogleADKAgent("worker", "Answer.", model_name)

    with pytest.raises(TypeError, match=refusal):
        run_from(entry, agent, configurable)

    assert not saver.storage
    if kind == "adk":
        assert not agent.session_service.sessions.get(DEFAULT_APP_NAME, {}).get(DEFAULT_USER_ID)


# Ids of other kinds that name a thread: each is kept under its text.
THREAD_IDS = [(7, "7"), (numpy.int64(7), "7"), (uuid.UUID(int=0x12345678), "00000000-0000-0000-0000-000012345678")]
THREAD_ID_NAMES = ["int", "numpy int64", "UUID"]


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize(("thread_id", "text"), THREAD_IDS, ids=THREAD_ID_NAMES)
def test_a_numbered_or_uuid_thread_keeps_its_history_under_its_text(entry, thread_id, text):
    """A host's own UUID object or numpy integer names its thread as its text does: a second turn follows the first."""
    saver = InMemorySaver()
    agent = answering_agent(saver, turns=2)
    settings = {"thread_id": thread_id, "checkpoint_ns": ""}

    assert run_from(entry, agent, settings)
    assert run_from("arun", agent, {"thread_id": text})

    assert list(saver.storage) == [text] and settings == {"thread_id": thread_id, "checkpoint_ns": ""}
    state = agent._compiled_graph.get_state({"configurable": {"thread_id": text}})
    assert [message.text.strip() for message in state.values["messages"]] == ["hi", "Hello.", "hi", "Hello."]


async def adk_run_items(entry: str, agent: GoogleADKAgent, session_id: Any) -> list[Any]:
    if entry == "run":
        return [await asyncio.to_thread(agent.run, "hi", session_id=session_id)]
    if entry == "arun":
        return [await agent.arun("hi", session_id=session_id)]
    return [item async for item in agent.arun_stream("hi", session_id=session_id)]


@pytest.mark.parametrize("entry", ["run", "arun", "arun_stream"])
@pytest.mark.parametrize(
    ("session_id", "kind"), [(["s"], "list"), (1.5, "float"), (True, "bool"), (b"s", "bytes")],
    ids=["list", "float", "bool", "bytes"],
)
async def test_an_adk_session_id_of_the_wrong_kind_fails_the_run_naming_it(entry, session_id, kind):
    """Where the run failed "unhashable type: 'list'" or "'float' object has no attribute 'strip'"."""
    agent = GoogleADKAgent("worker", "Answer.", f"history-recording-adk-{uuid.uuid4().hex}")

    items = await adk_run_items(entry, agent, session_id)

    assert f"session_id must be text, a whole number or a UUID (a thread id), got {kind}" in str(items[-1])
    assert not agent.session_service.sessions.get(DEFAULT_APP_NAME, {}).get(DEFAULT_USER_ID)


@pytest.mark.parametrize("entry", ["run", "arun", "arun_stream"])
@pytest.mark.parametrize(("session_id", "text"), THREAD_IDS, ids=THREAD_ID_NAMES)
async def test_an_adk_session_id_that_is_a_number_or_a_uuid_names_the_session_of_its_text(entry, session_id, text):
    agent = GoogleADKAgent("worker", "Answer.", f"history-recording-adk-{uuid.uuid4().hex}")

    items = await adk_run_items(entry, agent, session_id)

    assert "answer to hi" in str(items)
    assert list(agent.session_service.sessions[DEFAULT_APP_NAME][DEFAULT_USER_ID]) == [text]
