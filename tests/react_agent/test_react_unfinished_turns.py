"""A model turn the provider cut off or filtered is a failure on every entry point, and its tools never run;
a call the agent cannot run gets an error answer; the thread, and the next blocking run, stay usable.

One table: entry points x endings x models. The models are our scripted LangChain chat models (one that
streams word by word when streamed, one with no `_stream` at all), LangChain's real `ChatOpenAI` (default
settings, streaming, `streaming=False`, `disable_streaming=True`) and the OpenAI-style model invoker, the last two talking to the
fake provider server, which refuses a history with unanswered tool calls as the real one does. The served
rows run under uvicorn and are read with the A2A SDK's client. Tool side effects are counted: a call that
must not run leaves none.
"""

import asyncio
import uuid
from dataclasses import dataclass
from typing import Any

import pytest
from a2a.types import AgentCard, TaskStatusUpdateEvent, TaskState
from a2a.utils import get_message_text
from langchain_core.messages import ToolMessage
from langchain_core.tools import tool
from langchain_openai import ChatOpenAI
from langgraph.checkpoint.memory import InMemorySaver
from qorv_inference.exceptions import ProviderError

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentRunError, ModelCutOffError
from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP

from tests.agent_cards import text_agent_card
from tests.unfinished_turns import (
    ANSWER,
    MODELS,
    NEXT_ANSWER,
    QUERY,
    UNREADABLE,
    Outcome,
    ScriptedStreamingChatModel,
    Source,
    Turn,
    blocking_send_outcome,
    delegating_model,
    streamed_task_outcome,
    transfers,
)
from tests.unfinished_turns import transfer as plain_transfer

pytestmark = pytest.mark.long_module

# The tool, as a LangChain tool.
transfer = tool(plain_transfer)


@pytest.fixture(autouse=True)
def _no_transfers_yet():
    transfers.clear()


# Endings, for every model


@dataclass(frozen=True)
class Ending:
    """The model's turns; the finish reason a failure names (None: the run answers with its last turn's text
    or refusal); whether the agent has the `transfer` tool; the tool a call of which must get an error answer."""

    turns: list[Turn]
    reason: str | None = None
    has_tools: bool = True
    refused_call: str | None = None


ENDINGS: dict[str, Ending] = {
    "normal stop": Ending([Turn("tool_calls", args={"amount": 5, "recipient": "savings"}), Turn("stop", text=ANSWER)]),
    "refusal": Ending([Turn("stop", refusal="I cannot move money.")]),
    # A refusal whose text is lost (LangChain's OpenAI model drops it when streaming) is no answer.
    "refusal without text": Ending([Turn("refusal")], "refusal"),
    "cut-off text": Ending([Turn("length", text="The answer is")], "length"),
    "cut-off empty": Ending([Turn("length")], "length"),
    "filtered empty": Ending([Turn("content_filter")], "content_filter"),
    "filtered text": Ending([Turn("content_filter", text="The answer is")], "content_filter"),
    "cut-off tool call": Ending([Turn("length", args={"amount": 5})], "length"),
    "cut-off call only in invalid_tool_calls": Ending([Turn("length", raw_args='{"amount": 5, "recip')], "length"),
    # A finished turn whose arguments are not JSON: the text as sent decides, not a stream merge's completion.
    "finished with unreadable arguments": Ending(
        [Turn("tool_calls", raw_args=UNREADABLE), Turn("stop", text=ANSWER)], refused_call="transfer"
    ),
    # JSON that is no object: LangChain's OpenAI model failed a whole (not streamed) turn building its message.
    "finished with a quoted object as arguments": Ending(
        [Turn("tool_calls", raw_args='"{\\"amount\\": 5}"'), Turn("stop", text=ANSWER)], refused_call="transfer"
    ),
    "finished with a list as arguments": Ending(
        [Turn("tool_calls", raw_args="[5]"), Turn("stop", text=ANSWER)], refused_call="transfer"
    ),
    # LangChain's OpenAI model read `null` in a whole turn as no arguments, and the tool ran with its defaults.
    "finished with null as arguments": Ending(
        [Turn("tool_calls", raw_args="null"), Turn("stop", text=ANSWER)], refused_call="transfer"
    ),
    "call of an unknown tool": Ending(
        [Turn("tool_calls", tool="wire_money", args={"amount": 5}), Turn("stop", text=ANSWER)],
        refused_call="wire_money",
    ),
    "call made by an agent with no tools": Ending(
        [Turn("tool_calls", args={"amount": 5, "recipient": "savings"}), Turn("stop", text=ANSWER)],
        has_tools=False,
        refused_call="transfer",
    ),
}


def expected_reason(ending: str, model: str) -> str | None:
    """The reason a row's failure names; where a model differs from the ending's own, it says why."""
    if ending == "refusal" and model == "ChatOpenAI streaming":
        # LangChain's OpenAI model drops a streamed refusal's text: a refusal without text is no answer.
        return "refusal"
    return ENDINGS[ending].reason


# Entry points: each returns how the run ended


def agent_for(source: Source, ending: Ending, name: str = "worker", **kwargs: Any) -> LangGraphReactAgent:
    tools = [transfer] if ending.has_tools else []
    return LangGraphReactAgent(name=name, instruction="Move money.", model=source.model(), tools=tools, **kwargs)


async def via_run(source: Source, ending: Ending, **_: Any) -> Outcome:
    agent = agent_for(source, ending)
    try:
        # The blocking form: called from a thread that runs no loop.
        result = await asyncio.to_thread(agent.run, QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error), error=type(error))
    return Outcome(True, result["output"])


async def via_run_three_times(source: Source, ending: Ending, **_: Any) -> Outcome:
    """One agent, `run` three times in a row, its model keeping connections open: each run ends as the first did."""
    model = source.model(source.turns * 3, keep_alive=True)
    agent = LangGraphReactAgent(
        name="worker", instruction="Move money.", model=model, tools=[transfer] if ending.has_tools else []
    )

    def three_runs() -> list[Outcome]:
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(Outcome(True, agent.run(QUERY)["output"]))
            except AgentRunError as error:
                outcomes.append(Outcome(False, str(error), error=type(error)))
        if isinstance(model, ChatOpenAI):
            # Its open connections belong to the loop of the blocking runs: closed there.
            BLOCKING_LOOP.run(model.root_async_client.close())
        return outcomes

    outcomes = await asyncio.to_thread(three_runs)
    first = outcomes[0]
    assert [(o.succeeded, o.text, o.error) for o in outcomes] == [(first.succeeded, first.text, first.error)] * 3
    return Outcome(first.succeeded, first.text, runs=3, error=first.error)


async def via_arun(source: Source, ending: Ending, **_: Any) -> Outcome:
    try:
        result = await agent_for(source, ending).arun(QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error), error=type(error))
    return Outcome(True, result["output"])


async def via_checkpointed_thread(source: Source, ending: Ending, **_: Any) -> Outcome:
    """The ending on a thread's first turn, then a second turn on the same thread, which must answer."""
    agent = LangGraphReactAgent(
        name="worker",
        instruction="Move money.",
        model=source.model([*source.turns, Turn("stop", text=NEXT_ANSWER)]),
        tools=[transfer] if ending.has_tools else [],
        checkpointer=InMemorySaver(),
    )
    thread = {"configurable": {"thread_id": uuid.uuid4().hex}}
    try:
        outcome = Outcome(True, (await agent.arun(QUERY, **thread))["output"])
    except AgentRunError as error:
        outcome = Outcome(False, str(error), error=type(error))
    try:
        outcome.next_turn = (await agent.arun("Are you there?", **thread))["output"]
    except AgentRunError as error:
        outcome.next_turn = f"failed: {error}"
    return outcome


async def via_text_stream(source: Source, ending: Ending, **_: Any) -> Outcome:
    # The run's failure ends the stream with its record after the text relayed, whatever the model.
    chunks = [chunk async for chunk in agent_for(source, ending).arun_stream(QUERY)]
    streamed = "".join(chunk for chunk in chunks if isinstance(chunk, str)).strip()
    errors = [chunk["error"] for chunk in chunks if isinstance(chunk, dict) and "error" in chunk]
    if errors:
        return Outcome(False, errors[-1], streamed, chunks)
    return Outcome(True, streamed, streamed, chunks)


async def via_a2a_stream(source: Source, ending: Ending, **_: Any) -> Outcome:
    records = [record async for record in agent_for(source, ending).arun_a2a_stream(QUERY)]
    # Read ahead of the end: chunks of the answer, or progress notes.
    streamed = "".join(
        str(record["content"])
        for record in records
        if record.get("event_type") in (A2AStreamEventType.CONTENT_CHUNK, A2AStreamEventType.STATUS_UPDATE)
    )
    last = records[-1]
    if last.get("status") == "failed":
        return Outcome(False, last["content"], streamed, records)
    finals = [record for record in records if record.get("event_type") == A2AStreamEventType.FINAL_RESPONSE]
    return Outcome(bool(finals), str(finals[-1]["content"]) if finals else "", streamed, records)


def card(name: str, url: str) -> AgentCard:
    return text_agent_card(url, name, "Moves money.")


async def via_served_task(source: Source, ending: Ending, serve_on_loopback: Any, **_: Any) -> Outcome:
    agent = agent_for(source, ending)
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card("worker", url + "/")), lifespan="off") as url:
        return await streamed_task_outcome(url + "/")


async def via_served_blocking_send(source: Source, ending: Ending, serve_on_loopback: Any, **_: Any) -> Outcome:
    agent = agent_for(source, ending)
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card("worker", url + "/")), lifespan="off") as url:
        return await blocking_send_outcome(url + "/")


def coordinator_of(worker: LangGraphReactAgent) -> tuple[LangGraphReactAgent, ScriptedStreamingChatModel]:
    """A coordinator that delegates the query to the worker once, then answers "Relayed."."""
    coordinator_model = delegating_model()
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=coordinator_model, agents=[worker]
    )
    return coordinator, coordinator_model


async def via_delegation(source: Source, ending: Ending, **_: Any) -> Outcome:
    coordinator, coordinator_model = coordinator_of(agent_for(source, ending))
    records = [record async for record in coordinator.arun_a2a_stream(QUERY)]
    [delegation_result] = [
        message for message in coordinator_model.prompts[-1] if isinstance(message, ToolMessage)
    ]
    errors = [record for record in records if record.get("event_type") == A2AStreamEventType.ERROR]
    if errors:
        return Outcome(False, f"{errors[-1]['content']} / {delegation_result.content}", records=records)
    return Outcome(True, str(delegation_result.content), records=records)


async def via_served_coordinator(source: Source, ending: Ending, serve_on_loopback: Any, **_: Any) -> Outcome:
    coordinator, coordinator_model = coordinator_of(agent_for(source, ending))
    with serve_on_loopback(
        build_app=lambda url: coordinator.to_a2a(card("coordinator", url + "/")), lifespan="off"
    ) as url:
        events = (await streamed_task_outcome(url + "/")).records
    # The sub-agent's failure is its tool's answer: the coordinator's own run decides how the task ends.
    last = events[-1]
    assert isinstance(last, TaskStatusUpdateEvent) and last.status.state == TaskState.completed, last
    [delegation_result] = [
        message for message in coordinator_model.prompts[-1] if isinstance(message, ToolMessage)
    ]
    notices = [
        get_message_text(event.status.message)
        for event in events
        if isinstance(event, TaskStatusUpdateEvent) and event.status.message
    ]
    errors = [notice for notice in notices if notice.startswith("Error in worker")]
    if errors:
        return Outcome(False, f"{errors[-1]} / {delegation_result.content}", records=events)
    return Outcome(True, str(delegation_result.content), records=events)


async def via_multi_action_executor(source: Source, ending: Ending, **_: Any) -> Outcome:
    tools = [transfer] if ending.has_tools else []
    executor = AgentExecutor(instruction="Move money.", invoker=source.model(), tools=tools)
    try:
        result = await executor.ainvoke({"input": QUERY})
    except (AgentRunError, ProviderError) as error:
        return Outcome(False, str(error), error=type(error))
    return Outcome(True, result["output"])


ENTRY_POINTS = {
    "run": via_run,
    "run three times": via_run_three_times,
    "arun": via_arun,
    "checkpointed thread": via_checkpointed_thread,
    "arun_stream": via_text_stream,
    "arun_a2a_stream": via_a2a_stream,
    "served task": via_served_task,
    "served task, blocking send": via_served_blocking_send,
    "delegated sub-agent": via_delegation,
    "served coordinator of a sub-agent": via_served_coordinator,
    "multi-action executor": via_multi_action_executor,
}
# Entry points that raise the run's failure, and those that report a sub-agent's failure.
RAISING = {"run", "run three times", "arun", "checkpointed thread", "multi-action executor"}
DELEGATING = {"delegated sub-agent", "served coordinator of a sub-agent"}
# Entry points that hand the caller text before the run ends.
STREAMING = {"arun_stream", "arun_a2a_stream", "served task"}

ROWS = [
    pytest.param(entry, ending, model, id=f"{entry}-{ending}-{model}")
    for entry in ENTRY_POINTS
    for ending in ENDINGS
    for model in MODELS
    # The multi-action executor runs over a model invoker only.
    if not (entry == "multi-action executor" and model != "invoker")
    # The default settings differ from the others only in whether the turn streams: where the arguments count.
    and not (model == "ChatOpenAI" and ending not in ("normal stop", "finished with unreadable arguments"))
]


def tool_steps(records: list[Any]) -> list[tuple[str, str]]:
    """(tool, status) of each tool step the caller was told had ended, from whatever records it read."""
    steps: list[tuple[str, str]] = []
    for record in records:
        if isinstance(record, dict):
            if record.get("event_type") == A2AStreamEventType.TOOL_RESULT:
                steps.append((record["tool_info"]["name"], str((record.get("metadata") or {}).get("status"))))
            continue
        if isinstance(record, TaskStatusUpdateEvent) and record.status.message is not None:
            metadata = record.status.message.metadata or {}
            if "output" in (metadata.get("tool_info") or {}):
                steps.append((metadata["tool_info"]["name"], str(metadata.get("status"))))
    return steps


# Entry points whose caller reads each tool step's end.
STEP_REPORTING = {"arun_a2a_stream", "served task", "delegated sub-agent", "served coordinator of a sub-agent"}


@pytest.mark.parametrize(("entry", "ending", "model"), ROWS)
async def test_a_turn_the_model_did_not_finish_fails_the_run_and_runs_no_tool(
    entry, ending, model, fake_openai, serve_on_loopback
):
    case = ENDINGS[ending]
    turns, reason = case.turns, expected_reason(ending, model)
    # A run that fails ends at its first turn: the model is asked for no more.
    source = Source(model, turns if reason is None else turns[:1], fake_openai)
    outcome = await ENTRY_POINTS[entry](source, case, serve_on_loopback=serve_on_loopback)

    if entry == "checkpointed thread":
        # What the first turn left in the thread does not keep the next turn from answering.
        assert (outcome.next_turn or "").strip() == NEXT_ANSWER, outcome
    if reason is None:
        assert outcome.succeeded, outcome
        assert (turns[-1].text or turns[-1].refusal) in outcome.text
        ran = [turn.args for turn in turns if turn.args and turn.finish == "tool_calls" and turn.tool == "transfer"]
        assert transfers == (ran * outcome.runs if case.has_tools and not case.refused_call else [])
        if case.refused_call:
            # The model heard that its call failed, and the tool never ran.
            answers = [answer for answer in source.tool_answers() if case.refused_call in answer]
            assert answers, source.tool_answers()
            if any(turn.raw_args is not None for turn in turns):
                # Refused for its arguments as sent, not run on arguments read some other way (and failing there).
                assert all("arguments are not" in answer for answer in answers), answers
            # Told of the step, the caller reads it stopped, not finished: the tool did not run.
            refused_steps = [status for tool, status in tool_steps(outcome.records) if tool == case.refused_call]
            assert refused_steps == ["stopped"] * len(refused_steps), tool_steps(outcome.records)
            assert refused_steps or entry not in STEP_REPORTING, tool_steps(outcome.records)
        return
    assert not outcome.succeeded, outcome
    assert f"({reason})" in outcome.text or f"'{reason}'" in outcome.text or reason in outcome.text, outcome.text
    if entry in RAISING:
        # A host's `except ModelCutOffError` catches it, whatever the model, and the agent is named once.
        assert outcome.error is not None and issubclass(outcome.error, ModelCutOffError), outcome
        assert outcome.text.count("worker") <= 1, outcome.text
    if entry in DELEGATING:
        # The delegation names its sub-agent; the sub-agent's own failure text does not name it again.
        assert "Agent 'worker'" not in outcome.text, outcome.text
    assert transfers == []
    if ending in ("cut-off text", "filtered text") and entry in STREAMING:
        # What the model wrote still reaches the caller, ahead of the failure, as a progress note.
        assert outcome.streamed.strip() == "The answer is"
    # Neither an announced tool call, a chunk of the answer nor a completion passes the cut-off turn off as
    # progress or as the answer; a served task keeps no artifact of it (message/stream, message/send, tasks/get).
    event_types = {record.get("event_type") for record in outcome.records if isinstance(record, dict)}
    assert A2AStreamEventType.FINAL_RESPONSE not in event_types or entry == "delegated sub-agent"
    assert A2AStreamEventType.TOOL_CALL not in event_types or entry == "delegated sub-agent"
    assert A2AStreamEventType.CONTENT_CHUNK not in event_types or entry == "delegated sub-agent"
    assert outcome.artifacts == {}, outcome.artifacts
