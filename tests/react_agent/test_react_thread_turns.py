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
import json
import uuid
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Any

import pytest
from langchain_core.language_models.fake_chat_models import FakeMessagesListChatModel
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage
from langchain_core.tools import tool
from langchain_openai import ChatOpenAI
from langgraph.checkpoint.memory import InMemorySaver
from pydantic import SecretStr
from starlette.applications import Starlette
from starlette.routing import Route

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.token_usage_helper import TOTAL_USAGE_KEY

from tests.react_agent.test_react_responses_api_arguments import FakeResponses, function_call
from tests.unfinished_turns import (
    ANSWER,
    MODELS,
    MOVE,
    STALL,
    THREAD_ANSWERS,
    THREAD_QUERIES,
    UNREADABLE,
    FirstTurn,
    ScriptedStreamingChatModel,
    ScriptedWholeChatModel,
    Source,
    Turn,
    no_side_effects_yet,
    stall,
    stopped_once_stalled,
    tokens,
    transfers,
)
from tests.unfinished_turns import transfer as plain_transfer

QUERIES, ANSWERS = THREAD_QUERIES, THREAD_ANSWERS


@tool
def broken(amount: int) -> str:
    """Move money through another bank."""
    raise ConnectionError("the other bank is closed")


TOOLS = [tool(plain_transfer), tool(stall), broken]


@pytest.fixture(autouse=True)
def _fresh_side_effects():
    no_side_effects_yet()


STALLED_TURN = Turn("tool_calls", calls=(("transfer", MOVE), ("stall", MOVE)))
FIRSTS: dict[str, FirstTurn] = {
    "normal answer": FirstTurn([Turn("tool_calls", args=MOVE), Turn("stop", text=ANSWER)]),
    "cut off with text": FirstTurn([Turn("length", text="The answer is")], answers=False),
    "tool call cut mid-arguments": FirstTurn([Turn("length", raw_args='{"amount": 5, "recip')], answers=False),
    "finished with unreadable arguments": FirstTurn([Turn("tool_calls", raw_args=UNREADABLE), Turn("stop", text=ANSWER)]),
    "tool raises": FirstTurn([Turn("tool_calls", tool="broken", args=MOVE), Turn("stop", text=ANSWER)]),
    "several calls, one failing": FirstTurn(
        [
            Turn("tool_calls", calls=(("transfer", MOVE), ("broken", MOVE), ("transfer", {"amount": 7}))),
            Turn("stop", text=ANSWER),
        ]
    ),
    "model raises mid-turn": FirstTurn([Turn("tool_calls", args=MOVE), Turn("stop", status=400, text="bad")], answers=False),
    "cancelled mid-tool": FirstTurn([STALLED_TURN], answers=False, stop="cancel"),
    "timed out mid-tool": FirstTurn([STALLED_TURN], answers=False, stop="timeout"),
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
    chunks = [chunk async for chunk in agent.arun_stream(query, configurable=dict(thread))]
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


def thread_messages(saver: InMemorySaver, thread: Thread) -> list[BaseMessage]:
    saved = saver.get_tuple({"configurable": thread})
    return list(saved.checkpoint["channel_values"]["messages"]) if saved else []


def thread_usage(saver: InMemorySaver, thread: Thread) -> tuple[int, int, int]:
    """The thread's running total of usage, as saved."""
    saved = saver.get_tuple({"configurable": thread})
    return tokens(saved.checkpoint["channel_values"].get(TOTAL_USAGE_KEY) if saved else None)


def readable(messages: list[BaseMessage]) -> list[tuple[str, str]]:
    return [(type(message).__name__, message.text.strip()) for message in messages]


def usage_of(messages: list[BaseMessage]) -> tuple[int, int, int]:
    """The summed usage the model turns among `messages` report."""
    counts = [tokens(message.usage_metadata) for message in messages if isinstance(message, AIMessage)]
    return tuple(sum(count[i] for count in counts) for i in range(3))  # type: ignore[return-value]


async def check_next_turns(agent: LangGraphReactAgent, entry: str, saver: InMemorySaver, thread: Thread) -> None:
    """The thread's second and third turns through `entry`: each answers with its own answer, adds its question
    and answer to the thread and nothing else, counts its usage once, and runs no tool of the first turn again."""
    after_first = thread_messages(saver, thread)
    moved = list(transfers)

    for number in (1, 2):
        before, usage_before = thread_messages(saver, thread), thread_usage(saver, thread)
        reply = await ENTRY_POINTS[entry](agent, QUERIES[number], thread)
        after = thread_messages(saver, thread)
        assert reply.answered and reply.text.strip() == ANSWERS[number], reply
        # The turn added its question and its answer, nothing else.
        assert readable(after) == readable(before) + [("HumanMessage", QUERIES[number]), ("AIMessage", ANSWERS[number])]
        # Usage counted once: the thread's total grew by the turn's model turn; a turn's own is that model turn's.
        turn_usage = usage_of(after[len(before) :])
        grown = tuple(earlier + added for earlier, added in zip(usage_before, turn_usage))
        assert thread_usage(saver, thread) == grown
        if entry in THREAD_USAGE:
            assert tokens(reply.usage) == grown, reply
        elif entry == "arun_a2a_stream":
            assert tokens(reply.usage) == turn_usage, reply

    final = thread_messages(saver, thread)
    assert final[: len(after_first)] == after_first
    assert len({message.id for message in final}) == len(final)
    assert [m.text for m in final if isinstance(m, HumanMessage)] == list(QUERIES)
    # No tool of the first turn ran again.
    assert transfers == moved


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

    # A caller that stops the first turn (cancels it, or its time runs out) gets no reply.
    reply = await stopped_once_stalled(case.stop, ENTRY_POINTS[entry](agent, QUERIES[0], thread))
    if reply is not None:
        assert reply.answered == case.answers, reply
        assert (ANSWER in reply.text) == case.answers, reply
    if case.stop:
        # The stopped run stopped: its tool did not go on in the background.
        assert STALL.cancelled
    await check_next_turns(agent, entry, saver, thread)
    if case.stop:
        # Neither the call that ran (the transfer) nor the one stopped midway is told to the model as never run.
        answers = source.tool_answers()
        assert answers and all("may have run" in answer for answer in answers), answers


# A coordinator keeping a thread, whose sub-agent's run ends each way in the thread's first turn: the sub-agent
# runs on a fresh thread of its own each time, and the coordinator's thread is the one that must go on.
SUB_AGENT_ENDINGS: dict[str, FirstTurn] = {
    "sub-agent answers": FirstTurn([Turn("tool_calls", args=MOVE), Turn("stop", text=ANSWER)]),
    "sub-agent's model raises": FirstTurn([Turn("stop", status=400, text="bad")], answers=False),
    "sub-agent cut off": FirstTurn([Turn("length", text="The answer is")], answers=False),
    "cancelled mid-delegation": FirstTurn([STALLED_TURN], answers=False, stop="cancel"),
}


@pytest.mark.parametrize("entry", ["arun", "arun_a2a_stream"])
@pytest.mark.parametrize("model", ["scripted streaming", "ChatOpenAI streaming=False"])
@pytest.mark.parametrize("ending", SUB_AGENT_ENDINGS)
async def test_a_coordinators_thread_answers_its_next_turns_whatever_way_its_sub_agent_ended(
    ending, model, entry, fake_openai
):
    case = SUB_AGENT_ENDINGS[ending]
    worker = LangGraphReactAgent(
        name="worker", instruction="Move money.", model=Source(model, case.turns, fake_openai).model(), tools=TOOLS
    )
    delegation = Turn("tool_calls", tool="delegate_to_worker", args={"query": QUERIES[0]})
    relayed = [] if case.stop else [Turn("stop", text="Relayed.")]
    coordinator_turns = [delegation, *relayed, Turn("stop", text=ANSWERS[1]), Turn("stop", text=ANSWERS[2])]
    saver = InMemorySaver()
    coordinator_source = Source(model, coordinator_turns, fake_openai)
    coordinator = LangGraphReactAgent(
        name="coordinator",
        instruction="Delegate.",
        model=coordinator_source.model(),
        agents=[worker],
        checkpointer=saver,
    )
    thread = {"thread_id": uuid.uuid4().hex}

    reply = await stopped_once_stalled(case.stop, ENTRY_POINTS[entry](coordinator, QUERIES[0], thread))
    if reply is not None:
        # The sub-agent's failure is its delegation's answer: the coordinator's own turn goes on and answers.
        assert reply.answered and reply.text.strip() == "Relayed.", reply
    else:
        # The stopped run stopped, down to the sub-agent's tool.
        assert STALL.cancelled
    await check_next_turns(coordinator, entry, saver, thread)
    if case.stop:
        # The delegation stopped midway is not told to the coordinator's model as never run.
        answers = coordinator_source.tool_answers()
        assert answers and all("may have run" in answer for answer in answers), answers


# Models handing back a reply id the thread already holds: LangChain's own fake answering with one message object
# (LangChain set its id at its first use), a provider giving every response one id (on the Responses API the
# response's id is the message's), and our scripted models so scripted, a turn's tool call included.
ONE_ID = "reply-1"


class ListedReplies(FakeMessagesListChatModel):
    """LangChain's fake cycling through its replies, offered the agent's tools (which it never calls)."""

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ListedReplies":
        return self


@pytest.fixture(scope="module")
def one_response_id(serve_on_loopback) -> Iterator[tuple[FakeResponses, str]]:
    """A Responses API server answering every text turn under one response id."""
    fake = FakeResponses()
    fake.reply = [function_call(json.dumps(MOVE))]
    with serve_on_loopback(Starlette(routes=[Route("/v1/responses", fake.responses, methods=["POST"])])) as url:
        yield fake, f"{url}/v1"


def one_id_model(kind: str, one_response_id: tuple[FakeResponses, str]) -> tuple[Any, list[str], bool]:
    """The row's model, the answers of its three turns, and whether its first turn calls a tool first."""
    if kind == "LangChain's fake, one message object":
        answer = AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"})
        return ListedReplies(responses=[answer]), [ANSWER] * 3, False
    if kind.startswith("ChatOpenAI"):
        _, base_url = one_response_id
        streaming = kind.endswith("streamed")
        model = ChatOpenAI(model="test-model", base_url=base_url, api_key=SecretStr("k"), max_retries=0,
                           use_responses_api=True, streaming=streaming)
        # The fake answers every turn after its first call with one text.
        return model, [ANSWER] * 3, True
    finished = {"finish_reason": "stop"}
    replies = [
        AIMessage(content="", tool_calls=[{"name": "transfer", "args": MOVE, "id": "c1"}], id=ONE_ID,
                  response_metadata={"finish_reason": "tool_calls"}),
        *(AIMessage(content=answer, id=ONE_ID, response_metadata=finished) for answer in ANSWERS),
    ]
    model_class = ScriptedStreamingChatModel if kind == "scripted streaming, one id" else ScriptedWholeChatModel
    return model_class(replies=replies), list(ANSWERS), True


ONE_ID_MODELS = ["scripted streaming, one id", "scripted with no _stream, one id", "LangChain's fake, one message object",
                 "ChatOpenAI Responses API, one id, whole", "ChatOpenAI Responses API, one id, streamed"]
ONE_ID_ROWS = [
    pytest.param(kind, entry, id=f"{kind}-{entry}")
    for kind in ONE_ID_MODELS
    for entry in ENTRY_POINTS
    # The A2A stream hands the Responses API's content blocks on as they are (a served task reads their text).
    if not (kind.startswith("ChatOpenAI") and entry == "arun_a2a_stream")
]


@pytest.mark.parametrize(("kind", "entry"), ONE_ID_ROWS)
async def test_a_reply_under_an_id_the_thread_holds_is_kept_as_the_turns_own_answer(kind, entry, one_response_id):
    """Each of a thread's three turns answers with its own reply and the thread keeps every message, where the model
    hands back an id the thread holds: never the turn's own question as its answer, an earlier message overwritten."""
    model, answers, calls_first = one_id_model(kind, one_response_id)
    saver = InMemorySaver()
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=TOOLS, checkpointer=saver)
    thread = {"thread_id": uuid.uuid4().hex}

    for query, answer in zip(QUERIES, answers):
        reply = await ENTRY_POINTS[entry](agent, query, thread)
        assert reply.answered and reply.text.strip() == answer, reply

    messages = thread_messages(saver, thread)
    first_turn = ["HumanMessage", *(["AIMessage", "ToolMessage"] if calls_first else []), "AIMessage"]
    assert [type(message).__name__ for message in messages] == first_turn + ["HumanMessage", "AIMessage"] * 2
    assert [m.text.strip() for m in messages if isinstance(m, AIMessage) and m.text.strip()] == answers
    assert [m.text for m in messages if isinstance(m, HumanMessage)] == list(QUERIES)
    assert len({message.id for message in messages}) == len(messages)
    assert len(transfers) == int(calls_first)
