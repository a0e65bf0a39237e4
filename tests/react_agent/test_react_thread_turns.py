"""A thread kept by a checkpointer answers its second and third turns, whatever way its first turn ended: the
model is sent the whole thread once (every call of the first turn answered, nothing repeated or dropped), the
new turn's answer comes back (not an old one), no tool of the first turn runs again, and usage is counted
once.

One table: first-turn endings x entry points (each of the three turns goes through the row's entry point) x
models. The models are our scripted LangChain chat models, LangChain's real `ChatOpenAI` in its streaming
settings and the OpenAI-style model invoker, the last two talking to the fake provider server; each refuses a
history with an unanswered tool call, as the real providers do.
"""

import asyncio
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import pytest
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage
from langchain_core.tools import tool
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.token_usage_helper import TOTAL_USAGE_KEY

from tests.unfinished_turns import ANSWER, MODELS, UNREADABLE, Source, Turn, transfers
from tests.unfinished_turns import transfer as plain_transfer

QUERIES = ("Move five to savings.", "Are you there?", "And now?")
ANSWERS = (ANSWER, "Second answer.", "Third answer.")
MOVE = {"amount": 5, "recipient": "savings"}
# How long a test waits for the stalling tool to start before it gives up.
START_WAIT_SECONDS = 10


class Stall:
    """What the stalling tool did in this test: started, and was it cancelled."""

    started: asyncio.Event
    cancelled: bool = False


STALL = Stall()


@tool
async def stall(amount: int) -> str:
    """Hold money until the bank answers."""
    STALL.started.set()
    try:
        # Far longer than any row: the row stops the run before.
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        STALL.cancelled = True
        raise
    return "held"


@tool
def broken(amount: int) -> str:
    """Move money through another bank."""
    raise ConnectionError("the other bank is closed")


TOOLS = [tool(plain_transfer), stall, broken]


@pytest.fixture(autouse=True)
def _fresh_side_effects():
    transfers.clear()
    STALL.started = asyncio.Event()
    STALL.cancelled = False


@dataclass(frozen=True)
class First:
    """The first turn's model turns; whether it answers; how its caller stops it ("cancel", "timeout") once the
    stalling tool has started."""

    turns: list[Turn]
    answers: bool = True
    stop: str | None = None


STALLED_TURN = Turn("tool_calls", calls=(("transfer", MOVE), ("stall", MOVE)))
FIRSTS: dict[str, First] = {
    "normal answer": First([Turn("tool_calls", args=MOVE), Turn("stop", text=ANSWER)]),
    "cut off with text": First([Turn("length", text="The answer is")], answers=False),
    "tool call cut mid-arguments": First([Turn("length", raw_args='{"amount": 5, "recip')], answers=False),
    "finished with unreadable arguments": First([Turn("tool_calls", raw_args=UNREADABLE), Turn("stop", text=ANSWER)]),
    "tool raises": First([Turn("tool_calls", tool="broken", args=MOVE), Turn("stop", text=ANSWER)]),
    "several calls, one failing": First(
        [
            Turn("tool_calls", calls=(("transfer", MOVE), ("broken", MOVE), ("transfer", {"amount": 7}))),
            Turn("stop", text=ANSWER),
        ]
    ),
    "model raises mid-turn": First([Turn("tool_calls", args=MOVE), Turn("stop", status=400, text="bad")], answers=False),
    "cancelled mid-tool": First([STALLED_TURN], answers=False, stop="cancel"),
    "timed out mid-tool": First([STALLED_TURN], answers=False, stop="timeout"),
}


# Entry points: one turn each, on the row's thread


@dataclass
class Reply:
    answered: bool
    text: str
    # The usage the entry point reports for the turn, where it reports one.
    usage: Any = None


Thread = dict[str, Any]


async def by_run(agent: LangGraphReactAgent, query: str, thread: Thread) -> Reply:
    try:
        # The blocking form: called from a thread that runs no loop.
        result = await asyncio.to_thread(agent.run, query, configurable=dict(thread))
    except AgentRunError as error:
        return Reply(False, str(error))
    return Reply(True, str(result["output"]), result["full_final_state"].get(TOTAL_USAGE_KEY))


async def by_arun(agent: LangGraphReactAgent, query: str, thread: Thread) -> Reply:
    try:
        result = await agent.arun(query, configurable=dict(thread))
    except AgentRunError as error:
        return Reply(False, str(error))
    return Reply(True, str(result["output"]), result["full_final_state"].get(TOTAL_USAGE_KEY))


async def by_text_stream(agent: LangGraphReactAgent, query: str, thread: Thread) -> Reply:
    chunks: list[Any] = []
    try:
        async for chunk in agent.arun_stream(query, configurable=dict(thread)):
            chunks.append(chunk)
    except AgentRunError as error:
        chunks.append({"error": str(error)})
    errors = [chunk["error"] for chunk in chunks if isinstance(chunk, dict) and "error" in chunk]
    text = "".join(chunk for chunk in chunks if isinstance(chunk, str))
    return Reply(not errors, errors[-1] if errors else text)


async def by_a2a_stream(agent: LangGraphReactAgent, query: str, thread: Thread) -> Reply:
    records = [record async for record in agent.arun_a2a_stream(query, configurable=dict(thread))]
    finals = [record for record in records if record.get("event_type") == A2AStreamEventType.FINAL_RESPONSE]
    if records[-1].get("status") == "failed" or not finals:
        return Reply(False, str(records[-1].get("content")))
    return Reply(True, str(finals[-1]["content"]), finals[-1].get(TOTAL_USAGE_KEY))


ENTRY_POINTS: dict[str, Callable[[LangGraphReactAgent, str, Thread], Awaitable[Reply]]] = {
    "run": by_run,
    "arun": by_arun,
    "arun_stream": by_text_stream,
    "arun_a2a_stream": by_a2a_stream,
}
# Entry points whose reported usage is the thread's running total (the final state's), not the turn's own.
THREAD_USAGE = {"run", "arun"}

# Where a model's rows would only repeat others (the table's time is spent where rows differ): the default
# settings and disable_streaming differ from streaming=False only where the run streams events; the model
# invoker's turns go through the same model node on every entry point but the text stream, which runs them in
# a task of its own; `run` is `arun` on the package's own loop, which one model of each kind shows.
ONLY_ON = {
    "ChatOpenAI": {"arun_stream"},
    "ChatOpenAI disable_streaming": {"arun_stream"},
    "invoker": {"arun_stream", "arun_a2a_stream"},
}
RUN_MODELS = {"scripted streaming", "ChatOpenAI streaming=False"}
ROWS = [
    pytest.param(first, entry, model, id=f"{first}-{entry}-{model}")
    for first in FIRSTS
    for entry in ENTRY_POINTS
    for model in MODELS
    if entry in ONLY_ON.get(model, ENTRY_POINTS)
    # A blocking run cannot be stopped by its caller.
    and not (entry == "run" and (FIRSTS[first].stop or model not in RUN_MODELS))
]


async def first_turn(case: First, entry: str, agent: LangGraphReactAgent, thread: Thread) -> Reply | None:
    """The first turn; a caller that stops it (cancels it, or its time runs out) once the stalling tool started
    gets no reply."""
    turn = ENTRY_POINTS[entry](agent, QUERIES[0], thread)
    if case.stop == "cancel":
        task = asyncio.ensure_future(turn)
        await asyncio.wait_for(STALL.started.wait(), START_WAIT_SECONDS)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return None
    if case.stop == "timeout":
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(START_WAIT_SECONDS) as deadline:
                # The time runs out as soon as the stalling tool has started.
                watcher = asyncio.ensure_future(_expire_when_stalled(deadline))
                try:
                    await turn
                finally:
                    watcher.cancel()
        return None
    return await turn


async def _expire_when_stalled(deadline: asyncio.Timeout) -> None:
    await STALL.started.wait()
    deadline.reschedule(asyncio.get_running_loop().time())


def thread_messages(saver: InMemorySaver, thread: Thread) -> list[BaseMessage]:
    saved = saver.get_tuple({"configurable": thread})
    return list(saved.checkpoint["channel_values"]["messages"]) if saved else []


def readable(messages: list[BaseMessage]) -> list[tuple[str, str]]:
    return [(type(message).__name__, message.text.strip()) for message in messages]


def tokens(usage: Any) -> tuple[int, int, int]:
    usage = usage or {}
    return usage.get("input_tokens", 0), usage.get("output_tokens", 0), usage.get("total_tokens", 0)


def usage_of(messages: list[BaseMessage]) -> tuple[int, int, int]:
    """The summed usage the model turns among `messages` report."""
    counts = [tokens(message.usage_metadata) for message in messages if isinstance(message, AIMessage)]
    return tuple(sum(count[i] for count in counts) for i in range(3))  # type: ignore[return-value]


@pytest.mark.parametrize(("first", "entry", "model"), ROWS)
async def test_a_thread_answers_its_next_turns_whatever_way_its_first_turn_ended(first, entry, model, fake_openai):
    case = FIRSTS[first]
    source = Source(model, case.turns, fake_openai)
    saver = InMemorySaver()
    later_turns = [Turn("stop", text=ANSWERS[1]), Turn("stop", text=ANSWERS[2])]
    agent = LangGraphReactAgent(
        name="worker",
        instruction="Move money.",
        model=source.model([*case.turns, *later_turns]),
        tools=TOOLS,
        checkpointer=saver,
    )
    thread = {"thread_id": uuid.uuid4().hex}

    reply = await first_turn(case, entry, agent, thread)
    if reply is not None:
        assert reply.answered == case.answers, reply
        assert (ANSWER in reply.text) == case.answers, reply
    if case.stop:
        # The stopped run stopped: its tool did not go on in the background.
        assert STALL.cancelled
    after_first = thread_messages(saver, thread)
    moved = list(transfers)

    for number in (1, 2):
        before = thread_messages(saver, thread)
        reply = await ENTRY_POINTS[entry](agent, QUERIES[number], thread)
        after = thread_messages(saver, thread)
        assert reply.answered and reply.text.strip() == ANSWERS[number], reply
        # The turn added its question and its answer, nothing else.
        assert readable(after) == readable(before) + [("HumanMessage", QUERIES[number]), ("AIMessage", ANSWERS[number])]
        # Usage counted once: the thread's total is that of its model turns; a turn's own, that of its model turn.
        if entry in THREAD_USAGE:
            assert tokens(reply.usage) == usage_of(after), reply
        elif entry == "arun_a2a_stream":
            assert tokens(reply.usage) == usage_of(after[len(before) :]), reply

    final = thread_messages(saver, thread)
    assert final[: len(after_first)] == after_first
    assert len({message.id for message in final}) == len(final)
    assert [m.text for m in final if isinstance(m, HumanMessage)] == list(QUERIES)
    # No tool of the first turn ran again.
    assert transfers == moved
    if case.stop:
        # Neither the call that ran (the transfer) nor the one stopped midway is told to the model as never run.
        answers = source.tool_answers()
        assert answers and all("may have run" in answer for answer in answers), answers
