"""Turns on one thread never interleave: a turn that finds its thread (a checkpointer's thread, an ADK session)
busy waits until the running turn has ended, so each turn reads the history with every earlier turn's question
and answer, and none is lost.

The registry of turns first: one holder per key from every way hosts run loops, waiters that leave, its entries
gone once nobody holds or waits. Then overlapping turns on one thread, two and ten at once, on a graph agent with
LangGraph's in-memory and SQLite checkpointers and on an ADK agent's session, through every entry point.
"""

import asyncio
import contextvars
import gc
import subprocess
import sys
import threading
import uuid
import weakref
from concurrent.futures import ThreadPoolExecutor
from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable, Coroutine, Iterator
from contextlib import aclosing, asynccontextmanager
from typing import Any, ClassVar

import pytest
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import tool
from pydantic import Field
from langgraph.checkpoint.base import empty_checkpoint
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import DEFAULT_APP_NAME, DEFAULT_USER_ID, GoogleADKAgent
from qorv_agents.utils import pending_closes, thread_turns
from qorv_agents.utils.thread_turns import THREAD_TURNS, ThreadTurns, TurnInProgressError, reader_stream
from tests.abandoned_work import collect_abandoned_work
from tests.dropped_relays import items, relay
from tests.unfinished_turns import ScriptedStreamingChatModel

# Long enough for every overlapping turn to have started while the first still runs.
MODEL_SECONDS = 0.02


# The registry


class Holders:
    """Counts the holders of one key at a time, from any thread."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.now = 0
        self.most = 0
        self.turns = 0

    async def hold(self, turns: ThreadTurns, key: Any) -> None:
        async with turns.turn(key, "thread"):
            with self._lock:
                self.now += 1
                self.most = max(self.most, self.now)
            await asyncio.sleep(0.001)
            with self._lock:
                self.now -= 1
                self.turns += 1


def by_asyncio_run(work: Callable[[], Awaitable[None]]) -> None:
    asyncio.run(work())


def by_hand_made_loop(work: Callable[[], Awaitable[None]]) -> None:
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(work())
    finally:
        loop.close()


class NotebookLoop:
    """A loop that runs for good in a thread of its own, as a notebook's kernel does; work is handed to it."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def __call__(self, work: Callable[[], Awaitable[None]]) -> None:
        asyncio.run_coroutine_threadsafe(work(), self.loop).result(30)

    def close(self) -> None:
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(5)
        self.loop.close()


@pytest.fixture
def notebook() -> Iterator[NotebookLoop]:
    loop = NotebookLoop()
    yield loop
    loop.close()


def test_one_holder_at_a_time_from_every_way_hosts_run_loops(notebook):
    turns, holders = ThreadTurns(), Holders()
    ways = [by_asyncio_run, by_hand_made_loop, notebook]
    key = ("saver", "thread")

    def caller(way: Callable[[Callable[[], Awaitable[None]]], None]) -> None:
        for _ in range(20):
            way(lambda: holders.hold(turns, key))

    threads = [threading.Thread(target=caller, args=(way,)) for way in ways * 3]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert holders.turns == 20 * len(threads) and holders.most == 1
    assert len(turns) == 0


async def test_entries_live_only_while_a_turn_holds_or_waits_for_them():
    turns, holders = ThreadTurns(), Holders()
    keys = [("saver", f"thread-{n}") for n in range(2_000)]
    # Every key held at once, then one more turn on each waiting behind it.
    await asyncio.gather(*(holders.hold(turns, key) for key in keys + keys))
    assert holders.turns == 2 * len(keys)
    assert len(turns) == 0


async def test_a_waiter_that_leaves_takes_nothing_and_blocks_nobody():
    turns = ThreadTurns()
    order: list[str] = []
    async with turns.turn("key", "thread"):
        leaving = elsewhere(turns.turn("key", "thread").__aenter__())
        staying = elsewhere(holders_mark(turns, "key", order))
        await asyncio.sleep(0)
        leaving.cancel()
        with pytest.raises(asyncio.CancelledError):
            await leaving
    await asyncio.wait_for(staying, 5)
    assert order == ["held"] and len(turns) == 0


async def test_a_waiter_cancelled_as_the_turn_passes_to_it_passes_it_on():
    turns = ThreadTurns()
    order: list[str] = []
    first = turns.turn("key", "thread")
    await first.__aenter__()
    handed = elsewhere(turns.turn("key", "thread").__aenter__())
    after = elsewhere(holders_mark(turns, "key", order))
    await asyncio.sleep(0)
    # The turn passes to the first waiter, which is cancelled before it could run.
    await first.__aexit__(None, None, None)
    handed.cancel()
    with pytest.raises(asyncio.CancelledError):
        await handed
    await asyncio.wait_for(after, 5)
    assert order == ["held"] and len(turns) == 0


def elsewhere(work: Awaitable[Any]) -> "asyncio.Task[Any]":
    """A task of another caller: started in a context of its own, not inside the test's turn."""
    return asyncio.get_running_loop().create_task(work, context=contextvars.Context())


async def in_tasks(work: Callable[[], Awaitable[None]]) -> None:
    await elsewhere(work())


async def in_host_threads(work: Callable[[], Awaitable[None]]) -> None:
    """`asyncio.run` in a host thread of its own; a daemon, so that a wait left hanging fails the test only."""
    loop = asyncio.get_running_loop()
    ended: asyncio.Future[None] = loop.create_future()

    def run() -> None:
        try:
            asyncio.run(work())
        except BaseException as failure:
            loop.call_soon_threadsafe(ended.set_exception, failure)
        else:
            loop.call_soon_threadsafe(ended.set_result, None)

    threading.Thread(target=run, daemon=True).start()
    await ended


# A turn on each key, each then waiting (from a task it starts, so from inside it) for the next key's turn: the
# last wait of the ring would wait for good. One key: a turn waiting for itself.
@pytest.mark.parametrize("ring", [1, 2, 3])
@pytest.mark.parametrize("run", [in_tasks, in_host_threads], ids=["tasks of one loop", "host threads"])
async def test_a_turn_waiting_for_a_turn_that_waits_for_it_is_refused_not_left_waiting(ring, run):
    turns = ThreadTurns()
    keys = [f"thread-{n}" for n in range(ring)]
    all_hold = threading.Barrier(ring)
    order: list[str] = []
    refused: list[str] = []

    async def holder_then_waiter(key: str, next_key: str) -> None:
        async with turns.turn(key, key):
            await asyncio.to_thread(all_hold.wait, 5)
            try:
                # A task the turn starts (a tool of its run) inherits what the turn holds.
                await asyncio.ensure_future(holders_mark(turns, next_key, order))
            except TurnInProgressError as refusal:
                refused.append(str(refusal))

    ring_of_turns = [run(lambda n=n: holder_then_waiter(keys[n], keys[(n + 1) % ring])) for n in range(ring)]
    await asyncio.wait_for(asyncio.gather(*ring_of_turns), 10)
    [refusal] = refused
    assert "has a turn running" in refusal and (ring == 1 or " -> " in refusal)
    assert len(order) == ring - 1 and len(turns) == 0


class LeftOnAClosedLoop:
    """A turn entered on a loop by hand that is closed without the turn's end having run (no
    `shutdown_asyncgens`): nothing can ever end it there."""

    def __init__(self, turns: ThreadTurns, key: str) -> None:
        self.block = turns.turn(key, "thread")
        self.loop = asyncio.new_event_loop()
        self.loop.run_until_complete(self.block.__aenter__())

    def close_loop(self) -> None:
        self.loop.close()

    def end_late(self) -> None:
        """Its end, run at last from elsewhere: it must not end the turn that holds the key by then."""
        asyncio.run(self.block.__aexit__(None, None, None))


@pytest.mark.parametrize("arrives", ["after the loop closed", "while the loop closes"])
async def test_a_turn_left_on_a_closed_loop_blocks_no_later_turn(arrives, monkeypatch):
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.01)
    turns = ThreadTurns()
    order: list[str] = []
    left = await asyncio.to_thread(LeftOnAClosedLoop, turns, "key")
    if arrives == "after the loop closed":
        await asyncio.to_thread(left.close_loop)
        await asyncio.wait_for(holders_mark(turns, "key", order), 5)
    else:
        waiting = elsewhere(holders_mark(turns, "key", order))
        await asyncio.sleep(0)
        await asyncio.to_thread(left.close_loop)
        await asyncio.wait_for(waiting, 5)
    async with turns.turn("key", "thread"):
        await asyncio.to_thread(left.end_late)
        assert len(turns) == 1
        with pytest.raises(TurnInProgressError):
            await asyncio.ensure_future(holders_mark(turns, "key", order))
    assert order == ["held"] and len(turns) == 0


async def test_a_turn_ended_from_another_context_leaves_no_mark_behind():
    """A stream left early by its reader is closed from another task: the reader's context was marked
    inside the stream, and may start the next turn on its thread all the same."""
    turns = ThreadTurns()
    order: list[str] = []
    block = turns.turn("key", "thread")
    await block.__aenter__()
    await elsewhere(block.__aexit__(None, None, None))
    await asyncio.wait_for(holders_mark(turns, "key", order), 5)
    assert order == ["held"] and len(turns) == 0


async def test_a_graph_tool_that_runs_its_own_agent_on_its_own_thread_fails_instead_of_hanging():
    saver = InMemorySaver()
    model = ScriptedStreamingChatModel(
        replies=[
            AIMessage(
                content="",
                tool_calls=[{"name": "ask_again", "args": {"query": "again"}, "id": "c1"}],
                response_metadata={"finish_reason": "tool_calls"},
            ),
            AIMessage(content="Gave up.", response_metadata={"finish_reason": "stop"}),
        ]
    )

    @tool
    async def ask_again(query: str, config: RunnableConfig) -> str:
        """Ask the agent again."""
        result = await agent.arun(query, configurable={"thread_id": config["configurable"]["thread_id"]})
        return str(result["output"])

    agent = LangGraphReactAgent("worker", "Answer.", model=model, tools=[ask_again], checkpointer=saver)
    result = await asyncio.wait_for(agent.arun("first", configurable={"thread_id": "t"}), 10)
    assert result["output"] == "Gave up."
    [tool_answer] = [m for m in result["full_final_state"]["messages"] if isinstance(m, ToolMessage)]
    assert "has a turn running" in tool_answer.text


async def holders_mark(turns: ThreadTurns, key: str, order: list[str]) -> None:
    async with turns.turn(key, "thread"):
        order.append("held")


# Overlapping turns on one thread


def asked(message: BaseMessage) -> str:
    return message.text.strip()


class AnsweringChatModel(BaseChatModel):
    """Answers the last question it was sent, after a moment: "answer to <question>"."""

    @property
    def _llm_type(self) -> str:
        return "answering-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "AnsweringChatModel":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        raise NotImplementedError("awaited only")

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        await asyncio.sleep(MODEL_SECONDS)
        question = asked([message for message in messages if isinstance(message, HumanMessage)][-1])
        answer = AIMessage(content=f"answer to {question}", response_metadata={"finish_reason": "stop"})
        return ChatResult(generations=[ChatGeneration(message=answer)])


def check_turns(said: list[tuple[str, str]], questions: list[str]) -> None:
    """Every question once, each followed by its own answer: no turn lost or cut into another."""
    assert sorted(text for role, text in said if role == "user") == sorted(questions), said
    assert said == [pair for role, text in said if role == "user" for pair in (("user", text), ("model", f"answer to {text}"))]


@asynccontextmanager
async def in_memory() -> AsyncIterator[Any]:
    yield InMemorySaver()


@asynccontextmanager
async def in_sqlite(tmp_path: Any) -> AsyncIterator[Any]:
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "threads.sqlite")) as saver:
        yield saver


async def graph_by_run(agent: LangGraphReactAgent, question: str, settings: dict[str, Any]) -> None:
    await asyncio.to_thread(agent.run, question, configurable=dict(settings))


async def graph_by_arun(agent: LangGraphReactAgent, question: str, settings: dict[str, Any]) -> None:
    await agent.arun(question, configurable=dict(settings))


async def graph_by_text_stream(agent: LangGraphReactAgent, question: str, settings: dict[str, Any]) -> None:
    async for _ in agent.arun_stream(question, configurable=dict(settings)):
        pass


async def graph_by_a2a_stream(agent: LangGraphReactAgent, question: str, settings: dict[str, Any]) -> None:
    async for _ in agent.arun_a2a_stream(question, configurable=dict(settings)):
        pass


def graph_in_own_loop_thread(agent: LangGraphReactAgent, question: str, settings: dict[str, Any]) -> Awaitable[None]:
    """`arun` under `asyncio.run` in a host thread of its own."""
    return asyncio.to_thread(asyncio.run, graph_by_arun(agent, question, settings))


GRAPH_ENTRY_POINTS = {
    "arun": graph_by_arun,
    "arun_stream": graph_by_text_stream,
    "arun_a2a_stream": graph_by_a2a_stream,
}
# The in-memory checkpointer serves any loop: there its turns also come from the blocking calls' loop and from
# host threads each running a loop of its own, mixed with the test loop's.
MIXED_LOOPS = {"run": graph_by_run, "own loop per thread": graph_in_own_loop_thread, "arun": graph_by_arun}


# How a turn names the thread the checkpointer keeps, by the agent's thread_id_key: the turn's own settings, given
# the thread and the turn's number. Under a key of the agent's own, the caller's "thread_id" names that thread.
THREAD_NAMINGS: dict[str, tuple[str, Callable[[str, int], dict[str, Any]]]] = {
    "thread_id": ("thread_id", lambda thread, n: {"thread_id": thread}),
    "own key": ("conversation", lambda thread, n: {"conversation": thread}),
    "own key, the caller's thread_id alone": ("conversation", lambda thread, n: {"thread_id": thread}),
    "own key beside the caller's thread_id": (
        "conversation",
        lambda thread, n: {"conversation": f"conversation {n}", "thread_id": thread},
    ),
}
OWN_KEY_NAMINGS = [naming for naming in THREAD_NAMINGS if naming != "thread_id"]


@pytest.mark.parametrize("overlapping", [2, 10])
@pytest.mark.parametrize(
    ("saver_kind", "entry", "naming"),
    [("memory", entry, "thread_id") for entry in [*GRAPH_ENTRY_POINTS, "mixed loops"]]
    + [("sqlite", entry, "thread_id") for entry in GRAPH_ENTRY_POINTS]
    + [("memory", entry, naming) for entry in [*GRAPH_ENTRY_POINTS, "mixed loops"] for naming in OWN_KEY_NAMINGS]
    + [("sqlite", "arun", naming) for naming in OWN_KEY_NAMINGS],
)
async def test_overlapping_turns_on_a_graph_thread_each_keep_their_question_and_answer(
    saver_kind, entry, naming, overlapping, tmp_path
):
    saver_scope = in_memory() if saver_kind == "memory" else in_sqlite(tmp_path)
    thread_id_key, settings_of = THREAD_NAMINGS[naming]
    async with saver_scope as saver:
        agent = LangGraphReactAgent(
            "worker", "Answer.", model=AnsweringChatModel(), checkpointer=saver, thread_id_key=thread_id_key
        )
        thread = uuid.uuid4().hex
        questions = [f"question {n}" for n in range(overlapping)]
        ways = list(MIXED_LOOPS.values()) if entry == "mixed loops" else [GRAPH_ENTRY_POINTS[entry]]
        await asyncio.gather(
            *(ways[n % len(ways)](agent, question, settings_of(thread, n)) for n, question in enumerate(questions))
        )
        state = await agent._compiled_graph.aget_state({"configurable": {"thread_id": thread}})
    said = [("user" if isinstance(m, HumanMessage) else "model", asked(m)) for m in state.values["messages"]]
    check_turns(said, questions)


class AnsweringADKModel(BaseLlm):
    """Answers the last question of the session it was sent, after a moment."""

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"answering-adk-model"]

    async def generate_content_async(self, llm_request: LlmRequest, stream: bool = False) -> AsyncIterator[LlmResponse]:
        await asyncio.sleep(MODEL_SECONDS)
        question = [part.text for content in llm_request.contents if content.role == "user" for part in content.parts][-1]
        answer = types.Content(role="model", parts=[types.Part(text=f"answer to {question}")])
        yield LlmResponse(content=answer, finish_reason=types.FinishReason.STOP)


LLMRegistry.register(AnsweringADKModel)


async def adk_by_arun(agent: GoogleADKAgent, question: str, session: str) -> None:
    await agent.arun(question, session_id=session)


async def adk_by_text_stream(agent: GoogleADKAgent, question: str, session: str) -> None:
    async for _ in agent.arun_stream(question, session_id=session):
        pass


async def adk_by_a2a_stream(agent: GoogleADKAgent, question: str, session: str) -> None:
    async for _ in agent.arun_a2a_stream(question, configurable={"thread_id": session}):
        pass


async def adk_by_run(agent: GoogleADKAgent, question: str, session: str) -> None:
    await asyncio.to_thread(agent.run, question, session_id=session)


ADK_ENTRY_POINTS: dict[str, Callable[[GoogleADKAgent, str, str], Awaitable[None]]] = {
    "run": adk_by_run,
    "arun": adk_by_arun,
    "arun_stream": adk_by_text_stream,
    "arun_a2a_stream": adk_by_a2a_stream,
}


@pytest.mark.parametrize("overlapping", [2, 10])
@pytest.mark.parametrize("entry", ADK_ENTRY_POINTS)
async def test_overlapping_turns_on_an_adk_session_each_keep_their_question_and_answer(entry, overlapping):
    agent = GoogleADKAgent("worker", "Answer.", "answering-adk-model")
    session = uuid.uuid4().hex
    questions = [f"question {n}" for n in range(overlapping)]
    await asyncio.gather(*(ADK_ENTRY_POINTS[entry](agent, question, session) for question in questions))
    saved = await agent.session_service.get_session(app_name=DEFAULT_APP_NAME, user_id=DEFAULT_USER_ID, session_id=session)
    said = [
        ("user" if event.author == "user" else "model", part.text.strip())
        for event in saved.events
        for part in event.content.parts
        if part.text
    ]
    check_turns(said, questions)


async def until_no_turn_is_held() -> None:
    """Until the stream left early has been closed (by the loop, in a task of its own), at most 5 s."""
    async with asyncio.timeout(5):
        while len(THREAD_TURNS):
            await asyncio.sleep(0.005)


# Streams left early, then the next turn on their thread


def answering_agent(kind: str) -> Any:
    if kind == "graph":
        return LangGraphReactAgent("worker", "Answer.", model=AnsweringChatModel(), checkpointer=InMemorySaver())
    return GoogleADKAgent("worker", "Answer.", "answering-adk-model")


def opened_stream(agent: Any, entry: str, question: str, thread: str) -> AsyncIterator[Any]:
    if isinstance(agent, GoogleADKAgent) and entry == "arun_stream":
        return agent.arun_stream(question, session_id=thread)
    return getattr(agent, entry)(question, configurable={"thread_id": thread})


async def answer_of(agent: Any, question: str, thread: str) -> str:
    if isinstance(agent, GoogleADKAgent):
        result = await agent.arun(question, session_id=thread)
    else:
        result = await agent.arun(question, configurable={"thread_id": thread})
    return str(result["output"])


def relayed(stream: AsyncIterator[Any], relays: int) -> AsyncIterator[Any]:
    """The stream passed on through `relays` generators of the host's own, none of which closes what it reads."""
    for _ in range(relays):

        async def relay(inner: AsyncIterator[Any]) -> AsyncIterator[Any]:
            async for item in inner:
                yield item

        stream = relay(stream)
    return stream


async def leave_then_ask_again(agent: Any, entry: str, relays: int, thread: str) -> str:
    async for _ in relayed(opened_stream(agent, entry, "first", thread), relays):
        break
    # At once: the stream left behind is still being closed by its loop.
    return await asyncio.wait_for(answer_of(agent, "second", thread), 10)


def in_host_threads_at_once(work: Callable[[], Awaitable[None]]) -> None:
    """The work under `asyncio.run` in four host threads at once."""
    failures: list[BaseException] = []

    def run() -> None:
        try:
            asyncio.run(work())
        except BaseException as failure:
            failures.append(failure)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not failures, failures


LOOP_WAYS = ["asyncio.run", "loop by hand", "notebook loop", "host threads", "uvloop"]


def by_uvloop_run(work: Callable[[], Awaitable[None]]) -> None:
    import uvloop

    async def run() -> None:
        await work()

    uvloop.run(run())


def run_the_way(way: str, notebook: NotebookLoop, work: Callable[[], Awaitable[None]]) -> None:
    {
        "asyncio.run": by_asyncio_run,
        "uvloop": by_uvloop_run,
        "loop by hand": by_hand_made_loop,
        "notebook loop": notebook,
        "host threads": in_host_threads_at_once,
    }[way](work)


# When the reader's next turn first looks whether the stream still waits for its reader: as shipped, or before the
# loop has run any of the closes of what the reader left (a loaded machine, where that interval passes first).
FIRST_LOOKS = {"as shipped": thread_turns.FIRST_LOOK_SECONDS, "at once": 0.0}


@pytest.mark.parametrize("way", LOOP_WAYS)
@pytest.mark.parametrize("first_look", FIRST_LOOKS)
@pytest.mark.parametrize("relays", [0, 6])
@pytest.mark.parametrize("entry", ["arun_stream", "arun_a2a_stream"])
@pytest.mark.parametrize("kind", ["graph", "adk"])
def test_the_reader_of_a_stream_left_early_runs_the_next_turn_on_its_thread(
    kind, entry, relays, first_look, way, notebook, monkeypatch
):
    monkeypatch.setattr(thread_turns, "FIRST_LOOK_SECONDS", FIRST_LOOKS[first_look])
    agent = answering_agent(kind)
    answers: list[str] = []

    async def work() -> None:
        answers.append(await leave_then_ask_again(agent, entry, relays, uuid.uuid4().hex))
        await until_no_turn_is_held()

    run_the_way(way, notebook, work)
    assert answers and set(answers) == {"answer to second"}


@pytest.mark.parametrize("kind", ["graph", "adk"])
async def test_the_reader_of_a_stream_left_early_runs_the_next_turn_once_the_stream_closed(kind):
    agent = answering_agent(kind)
    thread = uuid.uuid4().hex
    async for _ in opened_stream(agent, "arun_stream", "first", thread):
        break
    await until_no_turn_is_held()
    assert await asyncio.wait_for(answer_of(agent, "second", thread), 10) == "answer to second"


async def until_its_other_tasks_end() -> None:
    """Until every other task of the running loop (a stream's close) has ended, at most 5 s."""
    async with asyncio.timeout(5):
        await asyncio.sleep(0)
        while len(asyncio.all_tasks()) > 1:
            await asyncio.sleep(0.005)


# The next turn comes from elsewhere while the loop the stream was left on does not run.
NEXT_FROM_ELSEWHERE: dict[str, Callable[[Any, str], Any]] = {
    "asyncio.run in the same thread": lambda agent, thread: asyncio.run(answer_of(agent, "second", thread)),
    "blocking run in the same thread": lambda agent, thread: (
        agent.run("second", session_id=thread)
        if isinstance(agent, GoogleADKAgent)
        else agent.run("second", configurable={"thread_id": thread})
    )["output"],
    "another host thread": lambda agent, thread: asyncio.run(
        asyncio.to_thread(asyncio.run, answer_of(agent, "second", thread))
    ),
}


@pytest.mark.parametrize("relays", [0, 6])
@pytest.mark.parametrize("next_from", NEXT_FROM_ELSEWHERE)
@pytest.mark.parametrize("entry", ["arun_stream", "arun_a2a_stream"])
@pytest.mark.parametrize("kind", ["graph", "adk"])
def test_a_stream_left_on_a_loop_that_does_not_run_holds_no_turn_for_callers_elsewhere(
    kind, entry, next_from, relays, monkeypatch
):
    """A loop run by hand that stays open: the stream left on it can only close when the host runs it again.

    Relayed through generators of the host's own, the dropped relays wait on that loop to be closed, holding the
    stream: held by nothing else, it counts as dropped all the same.
    """
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.05)
    agent = answering_agent(kind)
    thread = uuid.uuid4().hex
    loop = asyncio.new_event_loop()
    caller = ThreadPoolExecutor(1)
    try:

        async def leave() -> None:
            async for _ in relayed(opened_stream(agent, entry, "first", thread), relays):
                break

        loop.run_until_complete(leave())
        answer = caller.submit(NEXT_FROM_ELSEWHERE[next_from], agent, thread).result(10)
        assert answer == "answer to second"
        # Once the host runs its loop again the stream closes there, ending nothing but its own turn.
        loop.run_until_complete(until_its_other_tasks_end())
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        caller.shutdown()  # after the loop closed the stream: a caller that still waited has its turn now
    assert len(THREAD_TURNS) == 0


# What a reader who still holds the stream it started is told to do.
UNCLOSED_STREAM_ADVICE = "Close the stream first (`await stream.aclose()`, or read it to its end), or use another thread id"


async def refusal_of(agent: Any, kind: str, question: str, thread: str) -> str:
    """The refusal of a turn, as the agent's caller reads it."""
    if kind == "graph":
        with pytest.raises(TurnInProgressError) as refusal:
            await asyncio.wait_for(answer_of(agent, question, thread), 5)
        return str(refusal.value)
    # An ADK agent's run reports its failure in its result.
    return await asyncio.wait_for(answer_of(agent, question, thread), 5)


@pytest.mark.parametrize("then", ["reads it to its end", "closes it"])
@pytest.mark.parametrize("first_look", FIRST_LOOKS)
@pytest.mark.parametrize("relays", [0, 6])
@pytest.mark.parametrize("entry", ["arun_stream", "arun_a2a_stream"])
@pytest.mark.parametrize("kind", ["graph", "adk"])
async def test_a_turn_started_by_the_reader_of_a_stream_it_still_holds_is_refused_with_what_to_do(
    kind, entry, relays, first_look, then, monkeypatch
):
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    monkeypatch.setattr(thread_turns, "FIRST_LOOK_SECONDS", FIRST_LOOKS[first_look])
    agent = answering_agent(kind)
    stream = relayed(opened_stream(agent, entry, "first", "chat"), relays)
    async for _ in stream:
        break
    # Left early, but kept: the stream waits for its reader to take the next item, and the reader for a turn after
    # the stream's. Refused, not left waiting.
    assert UNCLOSED_STREAM_ADVICE in await refusal_of(agent, kind, "second", "chat")
    # The stream goes on after the refusal, or closes, as its reader says; then the next turn runs.
    if then == "reads it to its end":
        [item async for item in stream]
    else:
        await stream.aclose()  # type: ignore[attr-defined]
    assert await asyncio.wait_for(answer_of(agent, "second", "chat"), 10) == "answer to second"
    assert len(THREAD_TURNS) == 0


# Another host thread holds what the reader left for a moment (a memory monitor's look at every object) and lets go
# once the reader's turn has looked: that turn runs. Held past the looks it takes (`STILL_READ_LOOKS`): refused as for a
# stream the reader still holds, and the next turn runs once the helper let go.
HELD_ELSEWHERE = ["until the turn has looked", "past the turn's looks"]


@pytest.mark.parametrize("way", ["asyncio.run", "loop by hand", "host threads"])
@pytest.mark.parametrize("held", HELD_ELSEWHERE)
@pytest.mark.parametrize("relays", [0, 3])
@pytest.mark.parametrize("kind", ["graph", "adk"])
def test_the_reader_of_a_stream_another_host_thread_holds_for_a_moment_runs_the_next_turn_once_it_lets_go(
    kind, relays, held, way, notebook, monkeypatch
):
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    if held == "until the turn has looked":
        # However long the helper takes to let go and the loop to close the stream: decided by events, not by time.
        monkeypatch.setattr(thread_turns, "STILL_READ_LOOKS", 10_000)
    looked: dict[str, threading.Event] = {}
    closed_by_this_loop = thread_turns._closed_by_this_loop

    def looking(holder: Any) -> bool:
        try:
            return closed_by_this_loop(holder)
        finally:
            if (event := looked.get(holder.thread)) is not None:
                event.set()

    monkeypatch.setattr(thread_turns, "_closed_by_this_loop", looking)
    agent = answering_agent(kind)
    outcomes: list[tuple[str, str]] = []  # the second turn's, then the third's, of each thread

    def holding(box: list[Any], until: threading.Event) -> None:
        until.wait(30)
        box.clear()  # dropped on this thread: its loop is handed the relays to close

    async def work() -> None:
        thread = uuid.uuid4().hex
        looked[thread], let_go = threading.Event(), threading.Event()
        stream = relayed(opened_stream(agent, "arun_stream", "first", thread), relays)
        async for _ in stream:
            break
        until = looked[thread] if held == "until the turn has looked" else let_go
        helper = threading.Thread(target=holding, args=([stream], until))
        del stream
        helper.start()
        try:
            if held == "until the turn has looked":
                second = await asyncio.wait_for(answer_of(agent, "second", thread), 10)
            else:
                second = await refusal_of(agent, kind, "second", thread)
        finally:
            let_go.set()
            await asyncio.to_thread(helper.join, 10)
        await until_no_turn_is_held()
        outcomes.append((second, await asyncio.wait_for(answer_of(agent, "third", thread), 10)))

    run_the_way(way, notebook, work)
    assert len(outcomes) == (4 if way == "host threads" else 1)
    for second, third in outcomes:
        if held == "until the turn has looked":
            assert second == "answer to second"
        else:
            assert UNCLOSED_STREAM_ADVICE in second
        assert third == "answer to third"


FORKED_WHILE_A_TURN_RUNS = """
import asyncio, os, sys, threading
from qorv_agents.utils.thread_turns import THREAD_TURNS

held, release = threading.Event(), threading.Event()

async def hold():
    async with THREAD_TURNS.turn("key", "thread"):
        held.set()
        await asyncio.to_thread(release.wait, 30)

threading.Thread(target=asyncio.run, args=(hold(),), daemon=True).start()
held.wait(30)
child = os.fork()
if child == 0:
    async def take():
        async with THREAD_TURNS.turn("key", "thread"):
            return "taken"
    try:
        print(asyncio.run(asyncio.wait_for(take(), 10)), flush=True)
    except TimeoutError:
        print("waited for the parent's turn", flush=True)
    os._exit(0)
os.waitpid(child, 0)
release.set()
"""


def test_a_forked_child_takes_a_turn_that_was_under_way_in_its_parent():
    """The parent's turn runs on a loop the child has no thread for: it would never end there."""
    done = subprocess.run([sys.executable, "-c", FORKED_WHILE_A_TURN_RUNS], capture_output=True, text=True, timeout=60)
    assert done.stdout.split() == ["taken"], done.stderr[-2000:]


# How a host reads a stream's first item, then keeps what it reads through or drops everything


class WordByWordChatModel(AnsweringChatModel):
    """Streams its answer word by word, so a reader can stop after the first; cut off, it takes a moment to end
    (a provider's connection closing), and says when it began to (`cut_off`)."""

    cut_off: Any = Field(default_factory=threading.Event)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        result = await self._agenerate(messages)
        try:
            for word in str(result.generations[0].message.content).split(" "):
                yield ChatGenerationChunk(message=AIMessageChunk(content=word + " "))
                await asyncio.sleep(MODEL_SECONDS)
        except BaseException:
            self.cut_off.set()
            await asyncio.sleep(MODEL_SECONDS)
            raise


class HostRelay:
    """An async iterator class of the host's own over the stream."""

    def __init__(self, inner: AsyncIterator[Any]) -> None:
        self.inner = inner

    def __aiter__(self) -> "HostRelay":
        return self

    async def __anext__(self) -> Any:
        return await anext(self.inner)


async def plain(inner: AsyncIterator[Any]) -> AsyncIterator[Any]:
    async for item in inner:
        yield item


async def boxed(box: Any) -> AsyncIterator[Any]:
    async for item in box[0]:
        yield item


async def taking_one(inner: AsyncIterator[Any]) -> AsyncIterator[Any]:
    async for item in inner:
        yield item
        return


class Shape:
    """Opens a stream, reads its first item through the host's relay; `kept` is what the host would read on."""

    def __init__(self, opened: Callable[[], AsyncGenerator[Any, None]]) -> None:
        self.opened = opened
        self.kept: AsyncIterator[Any] | None = None

    async def first(self, shape: str) -> None:
        if shape == "helper that ran to its end":
            self.kept = self.opened()
            assert [item async for item in taking_one(self.kept)]
            return
        if shape == "helper the host broke out of":
            self.kept = plain(self.opened())
            async for _ in self.kept:
                break
            return
        opened = self.opened

        async def in_aclosing() -> AsyncIterator[Any]:
            async with aclosing(opened()) as stream:
                async for item in stream:
                    yield item

        self.kept = {
            "plain generator": lambda: plain(opened()),
            "aclosing": in_aclosing,
            "boxed in a list": lambda: boxed([opened()]),
            "boxed in a tuple": lambda: boxed((opened(),)),
            "host class in a generator": lambda: plain(HostRelay(opened())),
        }[shape]()
        await anext(self.kept)

    async def rest(self) -> list[Any]:
        assert self.kept is not None
        return [item async for item in self.kept]


SHAPES = [
    "plain generator",
    "aclosing",
    "boxed in a list",
    "boxed in a tuple",
    "host class in a generator",
    "helper that ran to its end",
    "helper the host broke out of",
]
HOST_LOOPS = ["asyncio.run", "loop by hand, idle", "uvloop by hand, idle", "running loop"]


def new_loop(host_loop: str) -> asyncio.AbstractEventLoop:
    if host_loop.startswith("uvloop"):
        import uvloop

        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


def another_callers_answer(agent: Any, thread: str) -> str:
    return asyncio.run(answer_of(agent, "second", thread))


# Dropped on a loop that does not run, the stream's close may have begun before the loop stopped (uvloop runs on a
# little after the host's call, a host's loop may run other work): it waits there, half done.
FATES = ["kept", "dropped", "dropped, its close begun"]
KEPT_OR_DROPPED = [
    (shape, host_loop, fate)
    for shape in SHAPES
    for host_loop in HOST_LOOPS
    for fate in FATES
    if fate != "dropped, its close begun" or host_loop.endswith("idle")
]


@pytest.mark.parametrize(("shape", "host_loop", "fate"), KEPT_OR_DROPPED)
def test_a_stream_the_host_keeps_holds_its_turn_and_one_it_drops_gives_it_up_at_once(
    shape, host_loop, fate, notebook, monkeypatch
):
    """Kept, the stream holds its thread and its host reads on to the answer; another caller answers after it.
    Dropped, another caller's turn answers at once: on a running loop the stream closes (before the waiter's first
    look); on a loop that does not run, the waiter's look counts it dropped."""
    idle = host_loop.endswith("idle")
    if idle:
        monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    model = WordByWordChatModel()
    agent = LangGraphReactAgent("worker", "Answer.", model=model, checkpointer=InMemorySaver())
    thread = uuid.uuid4().hex
    host = Shape(lambda: agent.arun_stream("first", configurable={"thread_id": thread}))
    caller = ThreadPoolExecutor(1)
    loop = new_loop(host_loop) if idle else None

    def on_host_loop(work: Callable[[], Coroutine[Any, Any, Any]]) -> Any:
        if loop is not None:
            return loop.run_until_complete(work())
        return asyncio.run_coroutine_threadsafe(work(), notebook.loop).result(10)

    try:
        if host_loop == "asyncio.run":

            async def in_one_loop() -> None:
                await host.first(shape)
                if fate == "dropped":
                    host.kept = None
                    assert await asyncio.wait_for(answer_of(agent, "second", thread), 0.5) == "answer to second"
                    return
                other = asyncio.create_task(answer_of(agent, "second", thread), context=contextvars.Context())
                await asyncio.sleep(0.3)
                assert not other.done()
                assert "first" in str(await host.rest())
                assert await asyncio.wait_for(other, 10) == "answer to second"

            asyncio.run(in_one_loop())
            return
        on_host_loop(lambda: host.first(shape))
        if fate == "dropped, its close begun":

            async def until_its_close_waits() -> None:
                host.kept = None
                while not model.cut_off.is_set():
                    await asyncio.sleep(0.001)

            on_host_loop(until_its_close_waits)
        if fate.startswith("dropped"):
            host.kept = None
            # At once on a running loop: the stream's close, not the waiter's look (a second apart).
            answer = caller.submit(another_callers_answer, agent, thread).result(2 if idle else 0.5)
            assert answer == "answer to second"
            return
        other = caller.submit(another_callers_answer, agent, thread)
        with pytest.raises(TimeoutError):
            other.result(0.3)
        assert "first" in str(on_host_loop(host.rest))
        assert other.result(10) == "answer to second"
    finally:
        host.kept = None
        if loop is not None:
            loop.run_until_complete(until_its_other_tasks_end())
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()
        caller.shutdown()


@pytest.mark.parametrize("host_loop", ["loop by hand, idle", "uvloop by hand, idle"])
def test_many_streams_dropped_on_one_idle_loop_each_give_their_thread_up(host_loop, monkeypatch):
    """Twenty streams, each on a thread of its own, dropped through relays on one loop that then stays idle: the
    waiters' looks follow every close queued there, and every next turn, from four host threads, answers."""
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    agent = LangGraphReactAgent("worker", "Answer.", model=WordByWordChatModel(), checkpointer=InMemorySaver())
    threads = [uuid.uuid4().hex for _ in range(20)]
    loop = new_loop(host_loop)
    callers = ThreadPoolExecutor(4)
    try:

        async def leave_each() -> None:
            for thread in threads:
                await anext(plain(plain(agent.arun_stream("first", configurable={"thread_id": thread}))))

        loop.run_until_complete(leave_each())
        answers = list(callers.map(another_callers_answer, [agent] * len(threads), threads, timeout=20))
        assert answers == ["answer to second"] * len(threads)
    finally:
        loop.run_until_complete(until_its_other_tasks_end())
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        callers.shutdown()
    assert len(THREAD_TURNS) == 0


def chain_of_lists_to(stream: Any, length: int) -> list[Any]:
    node: list[Any] = [stream]
    for _ in range(length - 1):
        node = [node]
    return node


def tree_of_lists(depth: int) -> list[Any]:
    return [tree_of_lists(depth - 1), tree_of_lists(depth - 1)] if depth else [depth]


# How a dropped relay reaches the stream and what it holds beside it, with the look limited to 100 objects; whether
# the stream is then seen dropped. Past the limit (a way longer than it, a second way to the stream it cannot follow
# to its end) the stream counts as held: its turn ends when the host runs its loop.
RELAYS_OF_A_DROPPED_STREAM: dict[str, tuple[Callable[[Any], AsyncIterator[Any]], bool]] = {
    "the stream alone": (lambda stream: relay(stream), True),
    "20,000 lists beside": (lambda stream: relay(stream, [[n] for n in range(20_000)]), True),
    "a tree of 8,000 lists beside": (lambda stream: relay(stream, tree_of_lists(12)), True),
    "the stream again in a list, 20,000 lists beside": (
        lambda stream: relay(stream, ([stream], [[n] for n in range(20_000)])),
        True,
    ),
    "a chain of 50 lists beside, to the stream": (lambda stream: relay(stream, chain_of_lists_to(stream, 50)), True),
    "a chain of 150 lists beside, to the stream": (lambda stream: relay(stream, chain_of_lists_to(stream, 150)), False),
    "a way of 20 relays": (lambda stream: relayed(stream, 20), True),
    "a way of 60 relays": (lambda stream: relayed(stream, 60), False),
}


@pytest.mark.parametrize("relays", RELAYS_OF_A_DROPPED_STREAM)
def test_a_dropped_stream_is_seen_dropped_whatever_its_relays_hold_beside_it(relays, monkeypatch):
    monkeypatch.setattr(pending_closes, "MAX_OBJECTS", 100)
    relaying, dropped = RELAYS_OF_A_DROPPED_STREAM[relays]
    loop = asyncio.new_event_loop()
    try:
        stream = items()
        handed = weakref.ref(stream)

        async def leave() -> None:
            await anext(relaying(stream))

        loop.run_until_complete(leave())
        del stream
        assert handed() is not None  # held by the relay's close, queued on the loop
        assert pending_closes.only_pending_closes_hold(loop, handed) is dropped
        loop.run_until_complete(until_its_other_tasks_end())
        if handed() is not None:
            # The closes of a long way of relays may leave it in a cycle, which is the collector's; a collection
            # another thread was making when this one's was due held it back (seen under load).
            collect_abandoned_work()
        assert handed() is None
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


def agent_with_a_saver_of_many_threads() -> LangGraphReactAgent:
    saver = InMemorySaver()
    for number in range(10_000):
        saver.put({"configurable": {"thread_id": f"earlier-{number}", "checkpoint_ns": ""}}, empty_checkpoint(), {}, {})
    return LangGraphReactAgent("worker", "Answer.", model=WordByWordChatModel(), checkpointer=saver)


async def ask(agent: LangGraphReactAgent, question: str, thread: str) -> AsyncIterator[Any]:
    async for item in agent.arun_stream(question, configurable={"thread_id": thread}):
        yield item


async def ask_keeping_history(
    agent: LangGraphReactAgent, question: str, thread: str, history: list[dict[str, Any]]
) -> AsyncIterator[Any]:
    async for item in agent.arun_stream(question, configurable={"thread_id": thread}):
        history.append({"role": "assistant", "content": [item]})
        yield item


def helper_holding_the_agent() -> tuple[LangGraphReactAgent, Callable[[str], AsyncIterator[Any]]]:
    agent = agent_with_a_saver_of_many_threads()
    return agent, lambda thread: ask(agent, "first", thread)


def helper_holding_a_history() -> tuple[LangGraphReactAgent, Callable[[str], AsyncIterator[Any]]]:
    agent = LangGraphReactAgent("worker", "Answer.", model=WordByWordChatModel(), checkpointer=InMemorySaver())
    history = [{"role": "user", "content": [f"m{n}"]} for n in range(20_000)]
    return agent, lambda thread: ask_keeping_history(agent, "first", thread, history)


# A host's helper over the stream holding what hosts' helpers hold: far more beside the stream than the look follows.
HOST_HELPERS = {
    "the agent, its saver holding 10,000 threads": helper_holding_the_agent,
    "a history of 20,000 records": helper_holding_a_history,
}


@pytest.mark.parametrize("host_loop", ["loop by hand, idle", "uvloop by hand, idle"])
@pytest.mark.parametrize("helper", HOST_HELPERS)
def test_a_stream_dropped_through_a_helper_holding_much_gives_its_thread_up_at_once(helper, host_loop, monkeypatch):
    monkeypatch.setattr(thread_turns, "DEAD_TURN_CHECK_SECONDS", 0.02)
    agent, asking = HOST_HELPERS[helper]()
    thread = uuid.uuid4().hex
    loop = new_loop(host_loop)
    caller = ThreadPoolExecutor(1)
    try:

        async def leave() -> None:
            await anext(asking(thread))

        loop.run_until_complete(leave())
        assert caller.submit(another_callers_answer, agent, thread).result(2) == "answer to second"
    finally:
        loop.run_until_complete(until_its_other_tasks_end())
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()
        caller.shutdown()


# Streams dropped on loops the host closes without `shutdown_asyncgens`: their ends never run there.


@reader_stream
async def turn_taking_stream(thread: str) -> AsyncGenerator[int, None]:
    async with THREAD_TURNS.turn(thread, thread):
        for item in range(3):
            yield item


def drop_on_a_loop_closed_by_hand(opened: Callable[[], AsyncIterator[Any]]) -> None:
    loop = asyncio.new_event_loop()

    async def first() -> Any:
        return await anext(plain(opened()))

    loop.run_until_complete(first())
    loop.close()


def what_the_turns_keep() -> tuple[int, int, int, int]:
    """Keys in the registry, its turns and what their readers were handed, and event loops, once collected."""
    gc.collect()
    keys = len(THREAD_TURNS)  # its use drops what can no longer be released
    gc.collect()
    kinds = [type(item) for item in gc.get_objects()]
    loops = sum(1 for kind in kinds if issubclass(kind, asyncio.AbstractEventLoop))
    return keys, kinds.count(thread_turns._Holder), kinds.count(thread_turns._Reading), loops


def graph_agents_stream() -> Callable[[str], AsyncIterator[Any]]:
    agent = LangGraphReactAgent("worker", "Answer.", model=WordByWordChatModel(), checkpointer=InMemorySaver())
    return lambda thread: agent.arun_stream("first", configurable={"thread_id": thread})


# A graph agent's stream takes some 25 ms to open and drop: fewer of them.
STREAMS_LEFT_ON_CLOSED_LOOPS = {
    "a stream taking a turn, 50 then 300": (lambda: turn_taking_stream, 50, 300),
    "a graph agent's stream, 10 then 30": (graph_agents_stream, 10, 30),
}


@pytest.mark.parametrize("streams", STREAMS_LEFT_ON_CLOSED_LOOPS)
def test_streams_dropped_on_loops_closed_by_hand_leave_nothing_behind(streams, monkeypatch):
    """Each stream's turn can never be released on its closed loop: it counts as released, and neither it, what its
    reader was handed nor the loop stays, however many such loops the host made."""
    # The closes that fail on the closed loops are reported as unraisable; kept, as pytest keeps them, they hold it.
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    opening, first, then = STREAMS_LEFT_ON_CLOSED_LOOPS[streams]
    opened = opening()
    threads = [uuid.uuid4().hex for _ in range(first + then)]

    def drop_each(threads: list[str]) -> None:
        # In a host thread of its own: a loop the libraries made current there (a thread's own) goes with it.
        host = threading.Thread(target=lambda: [drop_on_a_loop_closed_by_hand(lambda: opened(t)) for t in threads])
        host.start()
        host.join(30)

    drop_each(threads[:first])
    after_first = what_the_turns_keep()
    drop_each(threads[first:])
    assert what_the_turns_keep() == after_first
    assert asyncio.run(turn_taking_stream(threads[0]).__anext__()) == 0


def test_streams_the_host_keeps_on_loops_it_closed_by_hand_keep_no_more_turns_than_the_registry_sweeps_at(monkeypatch):
    """Their loops stay (the host keeps the streams, which hold them): the registry still drops their turns."""
    monkeypatch.setattr(sys, "unraisablehook", lambda unraisable: None)
    kept: list[AsyncIterator[Any]] = []

    def opened_and_kept(thread: str) -> AsyncIterator[Any]:
        kept.append(turn_taking_stream(thread))
        return kept[-1]

    for _ in range(3 * thread_turns.SWEEP_AT_LEAST):
        drop_on_a_loop_closed_by_hand(lambda: opened_and_kept(uuid.uuid4().hex))
    assert len(THREAD_TURNS) < thread_turns.SWEEP_AT_LEAST
    kept.clear()
    gc.collect()  # their closes fail on the closed loops while the failures are not reported
