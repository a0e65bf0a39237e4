"""The ADK agent's A2A status stream, its credential requests, and its text stream."""

import asyncio
import logging
from contextlib import aclosing

import pytest
from google.adk.models.llm_response import LlmResponse
from google.genai import types

from qorv_agents.agent.google_adk_agent import DEFAULT_AUTH_URL, GoogleADKAgent
from qorv_agents.exceptions import ModelCutOffError
from tests.adk_agent.conftest import LOGIN_URL, ScriptedAdkLlm, call, event, read_calendar, say, session_count, text

LOGGER = "qorv_agents.agent.google_adk_agent"
NO_SPECIFIC = {"status": "completed", "content": "No specific response was generated, but the task completed."}


def get_weather(city: str) -> dict:
    """Weather of a city."""
    return {"forecast": f"sunny in {city}"}


def get_time(city: str) -> str:
    """Time in a city."""
    return "noon"


def failing_tool(city: str) -> dict:
    """Always fails."""
    raise RuntimeError("weather service down")


def credential_call(call_id: str, args: dict | None) -> types.Part:
    return types.Part(function_call=types.FunctionCall(name="adk_request_credential", id=call_id, args=args))


def auth_required(url):
    return {"status": "auth_required", "content": {"message": "Authentication required to proceed.", "auth_url": url}}


def failed(content):
    return {"status": "failed", "content": content}


def working(content):
    return {"status": "working", "content": content}


def completed(content):
    return {"status": "completed", "content": content}


def tool_steps(*names):
    """A tool call's records: its call, then its result, both read as progress."""
    return [working(f"Processing with tools: {', '.join(names)}")] + [
        working(f"Processing with tools: {name}") for name in names
    ]


async def collect(stream) -> list:
    return [record async for record in stream]


async def shown(stream) -> list:
    """The records' status and text, what every reader of the stream reads (tool steps carry more)."""
    return [{"status": record["status"], "content": record["content"]} async for record in stream]


# A2A status stream, with the scripted model


@pytest.mark.parametrize(
    ("turns", "records"),
    [
        pytest.param([say("Hello")], [completed("Hello")], id="plain-answer"),
        pytest.param(
            [[call("get_weather", city="Oslo")], say("Sunny.")],
            [*tool_steps("get_weather"), completed("Sunny.")],
            id="tool-call-then-answer",
        ),
        pytest.param(
            [[call("get_weather", city="Oslo"), call("get_time", city="Oslo")], say("Sunny at noon.")],
            [*tool_steps("get_weather", "get_time"), completed("Sunny at noon.")],
            id="two-calls-in-one-turn",
        ),
        pytest.param(
            [[text("Let me check."), call("get_weather", city="Oslo")], say("Sunny.")],
            [
                working("Processing with tools: get_weather"),
                working("Let me check."),
                working("Processing with tools: get_weather"),
                completed("Sunny."),
            ],
            id="text-beside-a-call",
        ),
        pytest.param([say("  ")], [completed("Task completed successfully.")], id="final-without-text"),
        pytest.param(
            [[call("read_calendar", day="monday")], say("never reached")],
            [
                working("Processing with tools: read_calendar"),
                auth_required(LOGIN_URL),
            ],
            id="credential-request",
        ),
        pytest.param(
            [[call("failing_tool", city="Oslo")]],
            [working("Processing with tools: failing_tool"), failed("Error in A2A streaming: weather service down")],
            id="tool-error",
        ),
        pytest.param(
            [RuntimeError("")],
            # A failed model call names its model ({model}), and an error without text its class.
            [failed("Error in A2A streaming: The call of model '{model}' failed: RuntimeError")],
            id="model-error-without-text",
        ),
    ],
)
async def test_status_stream(make_agent, turns, records):
    agent = make_agent(*turns, tools=[get_weather, get_time, read_calendar, failing_tool])
    named = [record | {"content": record["content"].format(model=agent.model)} if record["status"] == "failed"
             else record for record in records]
    assert await shown(agent.arun_a2a_stream("q")) == named
    # Nobody learnt the session's id: it is dropped, however the run ended.
    assert session_count(agent) == 0


async def test_status_stream_of_a_transfer_ends_with_the_sub_agents_answer(make_agent, scripted_model):
    helper = GoogleADKAgent("helper", "Answer.", scripted_model(say("Rain tomorrow.")))
    router = make_agent([call("transfer_to_agent", agent_name="helper")], agents=[helper])

    records = await shown(router.arun_a2a_stream("Weather?"))

    assert records == [*tool_steps("transfer_to_agent"), completed("Rain tomorrow.")]


async def test_a_run_resumed_after_a_credential_request_continues_its_session(make_agent):
    agent = make_agent([call("read_calendar", day="monday")], say("Monday is free."), tools=[read_calendar])
    task = {"thread_id": "task-1"}

    first = await collect(agent.arun_a2a_stream("What is on Monday?", configurable=task))
    assert first[-1] == auth_required(LOGIN_URL) and session_count(agent) == 1

    second = await collect(agent.arun_a2a_stream("Signed in.", configurable=task))
    assert second == [completed("Monday is free.")]
    [resumed_request] = ScriptedAdkLlm.requests[agent.model][1:]
    assert "What is on Monday?" in [part.text for content in resumed_request.contents for part in content.parts]
    assert session_count(agent) == 1


async def test_a_direct_caller_that_reuses_a_thread_id_continues_the_conversation(make_agent):
    agent = make_agent(say("Noted: the code is 7."), say("The code is 7."))
    thread = {"thread_id": "chat-1"}

    await collect(agent.arun_a2a_stream("Remember the code 7.", configurable=thread))
    second = await collect(agent.arun_a2a_stream("What is the code?", configurable=thread))

    assert second == [completed("The code is 7.")]
    [later_request] = ScriptedAdkLlm.requests[agent.model][1:]
    seen = [part.text for content in later_request.contents for part in content.parts if part.text]
    assert seen == ["Remember the code 7.", "Noted: the code is 7.", "What is the code?"]


@pytest.mark.parametrize(
    ("turns", "last_read"),
    [
        pytest.param(
            [[call("get_weather", city="Oslo")], say("Sunny.")],
            working("Processing with tools: get_weather"),
            id="mid-run",
        ),
        pytest.param([say("Sunny.")], completed("Sunny."), id="after-the-answer"),
        pytest.param([[call("read_calendar", day="monday")]], auth_required(LOGIN_URL), id="after-a-credential-request"),
    ],
)
async def test_a_consumer_that_stops_reading(make_agent, turns, last_read):
    agent = make_agent(*turns, tools=[get_weather, read_calendar])

    # As a served agent's executor does: it stops at the record that ends the task and closes the stream.
    async with aclosing(agent.arun_a2a_stream("Weather?", configurable={"thread_id": "task-3"})) as records:
        async for record in records:
            if {"status": record["status"], "content": record["content"]} == last_read:
                break

    assert {"status": record["status"], "content": record["content"]} == last_read
    assert session_count(agent) == 1


@pytest.mark.parametrize(
    ("configurable", "session_id"),
    [({"thread_id": "task-7", "context_id": "ctx"}, "task-7"), (None, None), ({}, None), ({"context_id": "ctx"}, None)],
)
async def test_status_stream_takes_its_session_from_the_thread_id(make_agent, configurable, session_id):
    agent = make_agent(say("Hi"))
    created = []
    create_session = agent.session_service.create_session

    async def record_creation(**kwargs):
        created.append(kwargs)
        return await create_session(**kwargs)

    agent.session_service.create_session = record_creation

    await collect(agent.arun_a2a_stream("q", configurable=configurable, user_id="u", app_name="app"))

    [used] = created
    assert (used["app_name"], used["user_id"]) == ("app", "u")
    assert used["session_id"] == session_id if session_id else len(used["session_id"]) == 36


async def _first_record_only(stream) -> list:
    async with aclosing(stream) as records:
        async for record in records:
            return [record]
    return []


# Each entry point, with (how the caller names the session, whether the caller can reuse it).
SESSION_ENTRY_POINTS = {
    "arun": (lambda agent: agent.arun("q"), True),
    "arun-session-id": (lambda agent: agent.arun("q", session_id="s-1"), True),
    "arun_stream": (lambda agent: collect(agent.arun_stream("q")), False),
    "arun_stream-session-id": (lambda agent: collect(agent.arun_stream("q", session_id="s-1")), True),
    "arun_stream-stopped-early": (lambda agent: _first_record_only(agent.arun_stream("q")), False),
    "arun_a2a_stream": (lambda agent: collect(agent.arun_a2a_stream("q")), False),
    "arun_a2a_stream-thread-id": (lambda agent: collect(agent.arun_a2a_stream("q", configurable={"thread_id": "t"})), True),
    "arun_a2a_stream-stopped-early": (lambda agent: _first_record_only(agent.arun_a2a_stream("q")), False),
}
SESSION_ENDINGS = {
    "answer": [[call("get_weather", city="Oslo")], say("Sunny.")],
    "credential-request": [[call("read_calendar", day="monday")]],
    "model-error": [RuntimeError("model down")],
    "cut-off": [LlmResponse(content=types.Content(role="model", parts=[text("Sun")]), finish_reason=types.FinishReason.MAX_TOKENS)],
}


@pytest.mark.parametrize("ending", SESSION_ENDINGS)
@pytest.mark.parametrize("entry_point", SESSION_ENTRY_POINTS)
async def test_a_session_is_kept_only_where_its_caller_can_reuse_it(make_agent, entry_point, ending):
    run, reusable = SESSION_ENTRY_POINTS[entry_point]
    agent = make_agent(*SESSION_ENDINGS[ending], tools=[get_weather, read_calendar])

    try:
        result = await run(agent)
    except ModelCutOffError:
        # Raised, the cut-off hands no session id back: only the caller's own id names the session.
        reusable, result = entry_point == "arun-session-id", None

    assert session_count(agent) == (1 if reusable else 0)
    if entry_point == "arun" and result is not None:
        # The new session's id is handed back: the caller continues it with that id.
        assert await agent._has_task_session(result["session_id"])


async def test_status_stream_rejects_a_configurable_that_is_not_a_mapping(make_agent):
    with pytest.raises(TypeError, match="configurable must be a mapping, got list"):
        await collect(make_agent().arun_a2a_stream("q", configurable=["thread_id"]))


# A2A status stream, with scripted events

CREDENTIAL_ARGS = {"authConfig": {"exchangedAuthCredential": {"oauth2": {"authUri": LOGIN_URL}}}}


@pytest.mark.parametrize(
    ("events", "records"),
    [
        pytest.param([], [NO_SPECIFIC], id="no-events"),
        pytest.param(
            [event(types.Part.from_function_response(name="f", response={}))],
            [working("Processing with tools: f"), NO_SPECIFIC],
            id="a-tool-answer-only",
        ),
        pytest.param(
            [event(text("a"), partial=True), event(text("b"), partial=True)],
            [working("a"), working("b")],
            id="working-texts-without-final",
        ),
        pytest.param(
            [event(call("lookup"), text("Waiting."), long_running={"other"})],
            [working("Processing with tools: lookup"), completed("Waiting.")],
            id="final-event-with-a-call",
        ),
        pytest.param(
            [event(text("Checking"), credential_call("c1", CREDENTIAL_ARGS), long_running={"c1"}), event(text("x"))],
            [auth_required(LOGIN_URL)],
            id="credential-request-ends-the-stream",
        ),
        pytest.param(
            [event(credential_call("c1", None), partial=True)],
            [working("Processing with tools: adk_request_credential")],
            id="credential-call-not-long-running",
        ),
        pytest.param(
            [event(text("a"), partial=True), ValueError("stream broke"), event(text("b"))],
            [working("a"), failed("Error in A2A streaming: stream broke")],
            id="runner-error",
        ),
    ],
)
async def test_status_stream_event_sequences(make_agent, scripted_runner, events, records):
    scripted_runner(*events)
    agent = make_agent()
    assert await shown(agent.arun_a2a_stream("q")) == records
    assert session_count(agent) == 0


async def test_status_stream_setup_failure_is_a_failed_record(make_agent, caplog):
    agent = make_agent()
    agent.adk_native_agent = None

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        records = await collect(agent.arun_a2a_stream("q"))

    message = "A2A stream setup error: ADK Native agent not initialized."
    assert records == [{"status": "failed", "content": message}]
    assert message in caplog.messages


async def test_cancelling_the_consumer_yields_a_canceled_record_then_the_cancellation(
    make_agent, scripted_runner, caplog
):
    waiting = asyncio.Event()

    async def hang() -> None:
        waiting.set()
        await asyncio.Event().wait()

    scripted_runner(event(text("started"), partial=True), hang)
    records = []

    agent = make_agent()

    async def consume() -> None:
        async for record in agent.arun_a2a_stream("q", configurable={"thread_id": "t-1"}):
            records.append(record)

    task = asyncio.create_task(consume())
    await waiting.wait()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    assert records == [working("started"), {"status": "canceled", "content": "The operation was canceled."}]
    assert "A2A stream canceled for session t-1." in caplog.messages
    assert session_count(agent) == 1


# Credential requests


def oauth2_args(oauth2) -> dict:
    return {"auth_config": {"exchanged_auth_credential": {"oauth2": oauth2}}}


SNAKE_ARGS = oauth2_args({"auth_uri": "https://snake.test/auth"})


@pytest.mark.parametrize(
    ("args", "url"),
    [
        pytest.param(SNAKE_ARGS, "https://snake.test/auth", id="snake-case"),
        pytest.param(CREDENTIAL_ARGS, LOGIN_URL, id="camel-case"),
        pytest.param(None, DEFAULT_AUTH_URL, id="no-args"),
        pytest.param({"authConfig": "text"}, DEFAULT_AUTH_URL, id="config-not-a-record"),
        pytest.param(oauth2_args(["x"]), DEFAULT_AUTH_URL, id="oauth2-not-a-record"),
        pytest.param(oauth2_args({"auth_uri": ""}), DEFAULT_AUTH_URL, id="empty-uri"),
    ],
)
def test_auth_url_of_a_credential_request(make_agent, args, url):
    agent = make_agent()
    adk_event = event(credential_call("c1", args), long_running={"c1"})
    assert agent._check_event_requires_auth(adk_event) is True
    assert agent._extract_auth_url_from_event(adk_event) == url


def test_the_first_credential_call_with_a_url_wins(make_agent):
    adk_event = event(credential_call("c1", {}), credential_call("c2", SNAKE_ARGS), long_running={"c1", "c2"})
    assert make_agent()._extract_auth_url_from_event(adk_event) == "https://snake.test/auth"


@pytest.mark.parametrize(
    "adk_event",
    [
        event(),
        event(credential_call("c1", SNAKE_ARGS), long_running={"other"}),
        event(credential_call("c1", SNAKE_ARGS)),
        event(types.Part(function_call=types.FunctionCall(name="get_weather", id="c1")), long_running={"c1"}),
    ],
)
def test_events_that_request_no_credentials(make_agent, adk_event):
    assert make_agent()._check_event_requires_auth(adk_event) is False


# Text stream


async def test_text_stream_yields_each_text_part_as_it_comes(make_agent):
    turns = [text("Let me check."), call("get_weather", city="Oslo")], say(" Sunny ", "  ", "Warm.")
    agent = make_agent(*turns, tools=[get_weather])
    assert await collect(agent.arun_stream("q")) == ["Let me check.", "Sunny", "Warm."]


@pytest.mark.parametrize(
    ("events", "chunks"),
    [
        pytest.param([event(text(" a "), text("b"))], ["a", "b"], id="two-parts"),
        pytest.param(
            [event(types.Part(text="hidden", function_call=types.FunctionCall(name="f"))), event(text(" "))],
            [],
            id="call-parts-and-blank-text",
        ),
        pytest.param([event(text("final")), event(text("after"))], ["final", "after"], id="final-does-not-end-it"),
        pytest.param([event(), object()], [], id="no-content"),
        pytest.param(
            [event(text("one")), event(text("two")), ValueError("broke")],
            ["one", "two", {"error": "Streaming failed: Agent 'assistant': broke"}],
            id="runner-error",
        ),
        pytest.param(
            [event(text("one")), event(error_code="RESOURCE_EXHAUSTED")],
            ["one", {"error": "Streaming failed: Agent 'assistant': RESOURCE_EXHAUSTED"}],
            id="error-event",
        ),
        pytest.param(
            [event(text("one")), event(error_code="MAX_TOKENS")],
            [
                "one",
                {
                    "error": "Streaming failed: Agent 'model': "
                    "the model's answer was cut off before it finished (finish reason 'MAX_TOKENS')"
                },
            ],
            id="cut-off-event-without-content",
        ),
    ],
)
async def test_text_stream_event_sequences(make_agent, scripted_runner, events, chunks):
    scripted_runner(*events)
    assert await collect(make_agent().arun_stream("q")) == chunks


async def test_text_stream_setup_failure_is_one_error_record(make_agent, caplog):
    agent = make_agent()
    agent.adk_native_agent = None

    with caplog.at_level(logging.ERROR, logger=LOGGER):
        chunks = await collect(agent.arun_stream("q"))

    assert chunks == [{"error": "Streaming failed: Agent 'assistant': ADK Native agent not initialized."}]
    assert chunks[0]["error"] in caplog.messages


async def test_text_stream_runner_error_is_logged_with_the_session(make_agent, scripted_runner, caplog):
    scripted_runner(RuntimeError("broke"))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        chunks = await collect(make_agent().arun_stream("q", session_id="s-9"))
    assert chunks == [{"error": "Streaming failed: Agent 'assistant': broke"}]
    assert "Streaming failed: Agent 'assistant': broke (Session: s-9)" in caplog.messages


async def test_cancelling_the_text_stream_consumer_passes_the_cancellation(make_agent, scripted_runner):
    waiting = asyncio.Event()

    async def hang() -> None:
        waiting.set()
        await asyncio.Event().wait()

    scripted_runner(event(text("started")), hang)
    chunks = []

    async def consume() -> None:
        async for chunk in make_agent().arun_stream("q"):
            chunks.append(chunk)

    task = asyncio.create_task(consume())
    await waiting.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert chunks == ["started"]
