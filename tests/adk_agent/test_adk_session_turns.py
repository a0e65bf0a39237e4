"""The ADK agent: a session reused by its id answers its second and third turns, whatever way its first turn
ended: the model is sent every question once and the new turn's answer comes back, no tool of the first turn
runs again, a stopped turn's tool stops with it, and each turn's usage is its own.

One table: first-turn endings x entry points (each of the three turns goes through the row's entry point, on
the same session id) x models. The models are a scripted ADK model and ADK's own model classes talking to the
fake provider server (chat completions, Gemini, Anthropic), which refuses a history with unanswered calls as
the real providers do. A served task that waits for sign-in is resumed under its task id, its session's next
turn, on the same models.
"""

import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from google.adk.models.apigee_llm import ApigeeLlm

from qorv_agents.agent.google_adk_agent import DEFAULT_APP_NAME, DEFAULT_USER_ID, GoogleADKAgent
from qorv_agents.exceptions import AgentRunError
from qorv_agents.utils.token_usage_helper import TOTAL_USAGE_KEY
from tests.adk_agent.adk_model_sources import MARKS, MODELS, ScriptedTurns, Source
from tests.adk_agent.conftest import read_calendar
from tests.adk_agent.test_adk_sign_in import send
from tests.unfinished_turns import (
    ANSWER,
    MOVE,
    STALL,
    THREAD_ANSWERS,
    THREAD_QUERIES,
    FirstTurn,
    Turn,
    no_side_effects_yet,
    stall,
    stopped_once_stalled,
    tokens,
    transfer,
    transfers,
)

QUERIES, ANSWERS = THREAD_QUERIES, THREAD_ANSWERS
# The usage the fake provider reports for each answer.
ONE_CALL = (1, 1, 2)


@pytest.fixture(autouse=True)
def _fresh_side_effects():
    no_side_effects_yet()


FIRSTS: dict[str, FirstTurn] = {
    "normal answer": FirstTurn([Turn("tool_calls", args=MOVE), Turn("stop", text=ANSWER)]),
    "cut off with text": FirstTurn([Turn("length", text="The answer is")], answers=False),
    "tool call cut off": FirstTurn([Turn("length", args={"amount": 5})], answers=False),
    "model raises mid-turn": FirstTurn([Turn("tool_calls", args=MOVE), Turn("stop", status=400, text="bad")], answers=False),
    "cancelled mid-tool": FirstTurn([Turn("tool_calls", tool="stall", args=MOVE)], answers=False, stop="cancel"),
    "timed out mid-tool": FirstTurn([Turn("tool_calls", tool="stall", args=MOVE)], answers=False, stop="timeout"),
    # Only the status stream ends a turn that asks for the user's sign-in.
    "auth required": FirstTurn(
        [Turn("tool_calls", tool="read_calendar", args={"day": "monday"})],
        answers=False,
        only_on=frozenset({"arun_a2a_stream"}),
    ),
}


@dataclass
class Reply:
    answered: bool
    text: str
    usage: Any = None


async def by_arun(agent: GoogleADKAgent, query: str, session: str) -> Reply:
    try:
        result = await agent.arun(query, session_id=session)
    except AgentRunError as error:
        # A turn the model did not finish is raised; other failures come back as an error record.
        return Reply(False, str(error))
    if "error" in result:
        return Reply(False, str(result["error"]))
    return Reply(True, str(result["output"]))


async def by_text_stream(agent: GoogleADKAgent, query: str, session: str) -> Reply:
    chunks = [chunk async for chunk in agent.arun_stream(query, session_id=session)]
    errors = [chunk["error"] for chunk in chunks if isinstance(chunk, dict) and "error" in chunk]
    return Reply(not errors, errors[-1] if errors else "".join(c for c in chunks if isinstance(c, str)))


async def by_a2a_stream(agent: GoogleADKAgent, query: str, session: str) -> Reply:
    records = [record async for record in agent.arun_a2a_stream(query, configurable={"thread_id": session})]
    last = records[-1]
    return Reply(last.get("status") == "completed", str(last.get("content")), last.get(TOTAL_USAGE_KEY))


ENTRY_POINTS: dict[str, Callable[[GoogleADKAgent, str, str], Awaitable[Reply]]] = {
    "arun": by_arun,
    "arun_stream": by_text_stream,
    "arun_a2a_stream": by_a2a_stream,
}

ROWS = [
    pytest.param(first, entry, model, id=f"{first}-{entry}-{model}", marks=MARKS.get(model, []))
    for first in FIRSTS
    for entry in ENTRY_POINTS
    for model in MODELS
    if entry in (FIRSTS[first].only_on or ENTRY_POINTS)
]


def user_texts_sent(source: Source) -> list[str]:
    """The user's texts in the last request the model got, in each wire format."""
    if source.names:
        [name] = source.names
        request = ScriptedTurns.requests[name][-1]
        return [p.text for c in request.contents if c.role == "user" for p in c.parts or [] if p.text]
    [key] = source.keys
    body = source.fake.requests[key][-1]
    if "contents" in body:
        return [p["text"] for c in body["contents"] if c.get("role") == "user" for p in c["parts"] if "text" in p]
    texts: list[str] = []
    for message in body["messages"]:
        content = message.get("content")
        if message.get("role") != "user":
            continue
        if isinstance(content, str):
            texts.append(content)
        else:
            texts += [block["text"] for block in content or [] if block.get("type") == "text"]
    return texts


@pytest.mark.parametrize(("first", "entry", "model"), ROWS)
async def test_a_session_answers_its_next_turns_whatever_way_its_first_turn_ended(
    first, entry, model, fake_openai, monkeypatch
):
    case = FIRSTS[first]
    source = Source(model, case.turns, fake_openai, monkeypatch)
    later_turns = [Turn("stop", text=ANSWERS[1]), Turn("stop", text=ANSWERS[2])]
    model_object = source.model([*case.turns, *later_turns])
    agent = GoogleADKAgent("worker", "Move money.", model_object, tools=[transfer, stall, read_calendar])
    session = uuid.uuid4().hex
    try:
        # A caller that stops the first turn (cancels it, or its time runs out) gets no reply.
        reply = await stopped_once_stalled(case.stop, ENTRY_POINTS[entry](agent, QUERIES[0], session))
        if reply is not None:
            assert reply.answered == case.answers and (ANSWER in reply.text) == case.answers, reply
        if case.stop:
            # The stopped run stopped: its tool did not go on in the background.
            assert STALL.cancelled
        moved = list(transfers)

        for number in (1, 2):
            reply = await ENTRY_POINTS[entry](agent, QUERIES[number], session)
            assert reply.answered and reply.text.strip() == ANSWERS[number], reply
            if entry == "arun_a2a_stream":
                # The turn's own usage: one model call, not the session's so far.
                assert tokens(reply.usage) == (ONE_CALL if source.keys else (0, 0, 0)), reply
            # Every question once, in order: nothing of the session lost or sent twice.
            sent = user_texts_sent(source)
            assert [text for text in sent if text in QUERIES] == list(QUERIES[: number + 1]), sent

        saved = await agent.session_service.get_session(
            app_name=DEFAULT_APP_NAME, user_id=DEFAULT_USER_ID, session_id=session
        )
        assert saved is not None
        asked = [part.text for event in saved.events if event.author == "user" for part in event.content.parts if part.text]
        assert asked == list(QUERIES)
        # No tool of the first turn ran again.
        assert transfers == moved
    finally:
        source.forget()
        if isinstance(model_object, ApigeeLlm):
            await model_object._completions_http_client.aclose()


@pytest.mark.parametrize("model", [pytest.param(model, marks=MARKS.get(model, [])) for model in MODELS])
async def test_a_served_task_waiting_for_sign_in_resumes_on_every_model(model, fake_openai, monkeypatch, served):
    """A served task's turn that asks for sign-in leaves the task waiting; the resumed task (the same task id) is
    its session's next turn, which the provider takes and which answers."""
    source = Source(model, [], fake_openai, monkeypatch)
    asking = Turn("tool_calls", tool="read_calendar", args={"day": "monday"})
    model_object = source.model([asking, Turn("stop", text=ANSWERS[1])])
    agent = GoogleADKAgent("worker", "Read the calendar.", model_object, tools=[read_calendar])
    url = served.serve(agent)
    try:
        async with httpx.AsyncClient(timeout=20) as client:
            waiting = (await client.post(url, json=send(text=QUERIES[0]))).json()["result"]
            assert waiting["status"]["state"] == "auth-required", waiting
            resumed = (await client.post(url, json=send(waiting, text=QUERIES[1]))).json()["result"]

        assert resumed["id"] == waiting["id"] and resumed["status"]["state"] == "completed", resumed
        assert [part["text"] for part in resumed["artifacts"][-1]["parts"]] == [ANSWERS[1]]
        # Both questions reached the model, once each.
        assert [text for text in user_texts_sent(source) if text in QUERIES] == list(QUERIES[:2])
    finally:
        source.forget()
        if isinstance(model_object, ApigeeLlm):
            await model_object._completions_http_client.aclose()
