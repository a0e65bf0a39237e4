"""The ADK agent: a model turn the provider cut off or filtered fails the run on every entry point (a
`ModelCutOffError` where the entry point raises, the graph agents' error record where it streams) and runs no
tool; a call the agent cannot run gets an error reply; the session's next turn still answers.

One table: entry points x endings x models. The models are a scripted ADK model and two of ADK's own model
classes talking to the fake provider server: `ApigeeLlm` speaking the OpenAI chat-completions wire format and
`Gemini` speaking Gemini's. All answer whole: the agent never asks its model to stream. The fake server
refuses a history with unanswered calls, as the real providers do. Served rows are read with the A2A
SDK's client from one server for the whole module. Tool side effects are counted: a call that must not run
leaves none.
"""

import asyncio
import uuid
from dataclasses import dataclass
from typing import Any

import pytest
from google.adk.models.apigee_llm import ApigeeLlm
from langchain_core.messages import ToolMessage

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.exceptions import AgentRunError, ModelCutOffError
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP
from qorv_agents.utils.metadata_helper import Status
from tests.adk_agent.adk_model_sources import MARKS, MODELS, Served, Source, scripted_model_name
from tests.unfinished_turns import (
    ANSWER,
    NEXT_ANSWER,
    QUERY,
    UNREADABLE,
    Outcome,
    Turn,
    blocking_send_outcome,
    delegating_model,
    streamed_task_outcome,
    transfer,
    transfers,
)


@pytest.fixture(autouse=True)
def _no_transfers_yet():
    transfers.clear()


# Endings, for every model


@dataclass(frozen=True)
class Ending:
    """The model's turns; the finish reason a failure names, as ADK spells it (None: the run answers with its last
    turn); whether the agent has the `transfer` tool; the tool a call of which must get an error reply; the models
    whose wire format cannot carry the ending."""

    turns: list[Turn]
    reason: str | None = None
    has_tools: bool = True
    refused_call: str | None = None
    not_on: frozenset[str] = frozenset()


# A refusal is a chat-completions field: the other wire formats and the scripted ADK model have no such turn.
ONLY_CHAT_COMPLETIONS = frozenset({"scripted", "Gemini", "AnthropicLlm"})
# Gemini and Anthropic send arguments as a JSON object, never as text cut short.
ARGUMENTS_AS_TEXT = frozenset({"Gemini", "AnthropicLlm"})
ENDINGS: dict[str, Ending] = {
    "normal stop": Ending([Turn("tool_calls", args={"amount": 5, "recipient": "savings"}), Turn("stop", text=ANSWER)]),
    "refusal": Ending([Turn("stop", refusal="I cannot move money.")], not_on=ONLY_CHAT_COMPLETIONS),
    "cut-off text": Ending([Turn("length", text="The answer is")], "MAX_TOKENS"),
    "cut-off empty": Ending([Turn("length")], "MAX_TOKENS"),
    "filtered empty": Ending([Turn("content_filter")], "SAFETY"),
    "filtered text": Ending([Turn("content_filter", text="The answer is")], "SAFETY"),
    "cut-off tool call": Ending([Turn("length", args={"amount": 5})], "MAX_TOKENS"),
    "cut-off call with unreadable arguments": Ending(
        [Turn("length", raw_args='{"amount": 5, "recip')], "MAX_TOKENS", not_on=ARGUMENTS_AS_TEXT
    ),
    # ADK's model classes leave such a call out of the turn and report it as a malformed call.
    "finished with unreadable arguments": Ending(
        [Turn("tool_calls", raw_args=UNREADABLE), Turn("stop", text=ANSWER)], refused_call="transfer", not_on=ARGUMENTS_AS_TEXT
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

# Entry points: each returns how the run ended


def agent_for(source: Source, ending: Ending, model: Any = None, name: str = "worker") -> GoogleADKAgent:
    tools = [transfer] if ending.has_tools else []
    return GoogleADKAgent(name, "Move money.", source.model() if model is None else model, tools=tools)


async def via_run(source: Source, ending: Ending, **_: Any) -> Outcome:
    agent = agent_for(source, ending)
    try:
        # The blocking form: called from a thread that runs no loop.
        result = await asyncio.to_thread(agent.run, QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error), records=[error])
    return Outcome(True, result["output"])


async def via_run_three_times(source: Source, ending: Ending, **_: Any) -> Outcome:
    """One agent, `run` three times in a row, its model keeping connections open: each run ends as the first did."""
    # Gemini's client keeps its connections for the process: the server closes them after each answer.
    model = source.model(source.turns * 3, keep_alive=source.kind == "ApigeeLlm")
    agent = agent_for(source, ending, model)

    def three_runs() -> list[Outcome]:
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(Outcome(True, agent.run(QUERY)["output"]))
            except AgentRunError as error:
                outcomes.append(Outcome(False, str(error), records=[error]))
        if isinstance(model, ApigeeLlm):
            # Its open connections belong to the loop of the blocking runs: closed there.
            BLOCKING_LOOP.run(model._completions_http_client.aclose())
        return outcomes

    outcomes = await asyncio.to_thread(three_runs)
    assert [(o.succeeded, o.text) for o in outcomes] == [(outcomes[0].succeeded, outcomes[0].text)] * 3, outcomes
    return Outcome(outcomes[0].succeeded, outcomes[0].text, records=outcomes[0].records, runs=3)


async def via_arun(source: Source, ending: Ending, **_: Any) -> Outcome:
    try:
        result = await agent_for(source, ending).arun(QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error), records=[error])
    return Outcome(True, result["output"])


async def via_session_next_turn(source: Source, ending: Ending, **_: Any) -> Outcome:
    """The ending on a session's first turn, then a second turn on the same session, which must answer."""
    agent = agent_for(source, ending, source.model([*source.turns, Turn("stop", text=NEXT_ANSWER)]))
    session = uuid.uuid4().hex
    try:
        outcome = Outcome(True, (await agent.arun(QUERY, session_id=session))["output"])
    except AgentRunError as error:
        outcome = Outcome(False, str(error), records=[error])
    next_turn = await agent.arun("Are you there?", session_id=session)
    outcome.next_turn = next_turn["output"]
    return outcome


async def via_text_stream(source: Source, ending: Ending, **_: Any) -> Outcome:
    chunks = [chunk async for chunk in agent_for(source, ending).arun_stream(QUERY)]
    streamed = "".join(chunk for chunk in chunks if isinstance(chunk, str)).strip()
    errors = [chunk["error"] for chunk in chunks if isinstance(chunk, dict) and "error" in chunk]
    if errors:
        # The record a graph agent's text stream ends with.
        assert chunks[-1] == {"error": errors[-1]} and errors[-1].startswith("Streaming failed: Agent '"), chunks
        return Outcome(False, errors[-1], streamed, chunks)
    return Outcome(True, streamed, streamed, chunks)


async def via_a2a_stream(source: Source, ending: Ending, **_: Any) -> Outcome:
    records = [record async for record in agent_for(source, ending).arun_a2a_stream(QUERY)]
    streamed = "".join(str(record["content"]) for record in records[:-1] if record.get("status") == "working")
    last = records[-1]
    if last.get("status") == "failed":
        # The record a graph agent's status stream ends with.
        assert set(last) == {"status", "content"}, last
        return Outcome(False, last["content"], streamed, records)
    return Outcome(last.get("status") == "completed", str(last.get("content")), streamed, records)


async def via_served_task(source: Source, ending: Ending, served: Served, **_: Any) -> Outcome:
    return await streamed_task_outcome(served.serve(agent_for(source, ending)))


async def via_served_blocking_send(source: Source, ending: Ending, served: Served, **_: Any) -> Outcome:
    return await blocking_send_outcome(served.serve(agent_for(source, ending)))


async def via_graph_delegation(source: Source, ending: Ending, **_: Any) -> Outcome:
    """A graph coordinator delegates the query to the ADK agent once, then answers "Relayed."."""
    coordinator_model = delegating_model()
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=coordinator_model, agents=[agent_for(source, ending)]
    )
    records = [record async for record in coordinator.arun_a2a_stream(QUERY)]
    [delegation_result] = [message for message in coordinator_model.prompts[-1] if isinstance(message, ToolMessage)]
    if delegation_result.status == "error":
        return Outcome(False, str(delegation_result.content), records=records)
    return Outcome(True, str(delegation_result.content), records=records)


async def via_adk_sub_agent(source: Source, ending: Ending, **_: Any) -> Outcome:
    """An ADK coordinator hands the query over to the agent as its sub-agent; the sub-agent's model answers."""
    handing_over = Turn("stop", tool="transfer_to_agent", args={"agent_name": "worker"})
    coordinator_model = scripted_model_name([handing_over])
    source.names.append(coordinator_model)
    coordinator = GoogleADKAgent("coordinator", "Hand over.", coordinator_model, agents=[agent_for(source, ending)])
    try:
        result = await coordinator.arun(QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error), records=[error])
    return Outcome(True, result["output"])


ENTRY_POINTS = {
    "run": via_run,
    "run three times": via_run_three_times,
    "arun": via_arun,
    "session's next turn": via_session_next_turn,
    "arun_stream": via_text_stream,
    "arun_a2a_stream": via_a2a_stream,
    "served task": via_served_task,
    "served task, blocking send": via_served_blocking_send,
    "delegated by a graph agent": via_graph_delegation,
    "ADK sub-agent": via_adk_sub_agent,
}
# Entry points that raise the run's failure.
RAISING = {"run", "run three times", "arun", "session's next turn", "ADK sub-agent"}
# Entry points whose failure text is the agent's own, read as the caller gets it.
OWN_TEXT = RAISING | {"arun_stream", "arun_a2a_stream", "served task", "served task, blocking send"}

TOOL_RESULT = A2AStreamEventType.TOOL_RESULT
# Anthropic's model class on the agent's own entry points only: the served and delegated ones read the status
# stream, whose reading of each model class those rows cover (the table's time is spent where rows differ).
IN_PROCESS_ONLY = {"AnthropicLlm": {"run", "arun", "session's next turn", "arun_stream", "arun_a2a_stream"}}

ROWS = [
    pytest.param(entry, ending, model, id=f"{entry}-{ending}-{model}", marks=MARKS.get(model, []))
    for entry in ENTRY_POINTS
    for ending in ENDINGS
    for model in MODELS
    if model not in ENDINGS[ending].not_on and entry in IN_PROCESS_ONLY.get(model, ENTRY_POINTS)
]


@pytest.mark.parametrize(("entry", "ending", "model"), ROWS)
async def test_a_turn_the_model_did_not_finish_fails_the_run_and_runs_no_tool(
    entry, ending, model, fake_openai, served, monkeypatch
):
    case = ENDINGS[ending]
    turns = case.turns if case.reason is None else case.turns[:1]
    source = Source(model, turns, fake_openai, monkeypatch)
    try:
        outcome = await ENTRY_POINTS[entry](source, case, served=served)
        check(outcome, source, case, entry, ending, model)
    finally:
        source.forget()


def check(outcome: Outcome, source: Source, case: Ending, entry: str, ending: str, model: str) -> None:
    turns = source.turns
    if entry == "session's next turn":
        # What the first turn left in the session does not keep the next turn from answering.
        assert outcome.next_turn == NEXT_ANSWER, outcome
    if case.reason is None:
        assert outcome.succeeded, outcome
        assert (turns[-1].text or turns[-1].refusal) in outcome.text, outcome
        ran = [turn.args for turn in turns if turn.args and turn.tool == "transfer" and case.has_tools]
        assert transfers == ran * outcome.runs
        if case.refused_call:
            # The model heard that its call failed, and the tool never ran.
            assert [reply for reply in source.tool_replies() if case.refused_call in reply], source.tool_replies()
        if entry == "arun_a2a_stream":
            # A step whose call failed is reported stopped, one that ran finished.
            steps = [record["metadata"]["status"] for record in outcome.records if record.get("event_type") == TOOL_RESULT]
            assert steps == [Status.STOPPED if case.refused_call else Status.FINISHED] * len(turns[:-1]), outcome.records
        return
    assert not outcome.succeeded, outcome
    assert f"'{case.reason}'" in outcome.text, outcome.text
    assert transfers == []
    if entry in OWN_TEXT:
        # Named once, by the agent whose model it was.
        assert outcome.text.count("Agent 'worker': ") == 1, outcome.text
    if entry in RAISING:
        [error] = outcome.records
        assert isinstance(error, ModelCutOffError), repr(error)
    if entry == "delegated by a graph agent":
        # The coordinator's own run goes on, with the failure as its tool's answer.
        return
    # Neither an announced tool call nor a completion passes the cut-off turn off as progress.
    statuses = [record.get("status") for record in outcome.records if isinstance(record, dict)]
    event_types = [record.get("event_type") for record in outcome.records if isinstance(record, dict)]
    assert "completed" not in statuses and A2AStreamEventType.TOOL_CALL not in event_types, outcome.records
    # A served task keeps no artifact of it (message/stream, message/send, tasks/get).
    assert outcome.artifacts == {}, outcome.artifacts
