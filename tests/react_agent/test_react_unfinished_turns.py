"""A model turn the provider cut off or filtered is a failure on every entry point, and its tools never run.

One table: entry points x endings x model sources. The sources are a scripted LangChain chat model
(streaming word by word when streamed) and the OpenAI-style model invoker talking to the fake
provider server; the served rows run under uvicorn and are read with the A2A SDK's client.
"""

import asyncio
import json
import uuid
from collections.abc import AsyncIterator
from dataclasses import dataclass, field
from typing import Any

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import (
    AgentCard,
    Message,
    MessageSendParams,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from a2a.utils import get_message_text
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from langchain_core.tools import tool
from pydantic import Field
from qorv_inference.builder import build_lm_invoker
from qorv_inference.exceptions import ProviderError

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.exceptions import AgentRunError, ModelCutOffError
from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.types import A2AStreamEventType

from tests.agent_cards import text_agent_card

QUERY = "Move five to savings."
ANSWER = "All done."
transfers: list[dict[str, Any]] = []


@tool
def transfer(amount: int, recipient: str = "checking") -> str:
    """Transfer money; the recipient defaults to the checking account."""
    transfers.append({"amount": amount, "recipient": recipient})
    return f"Sent {amount} to {recipient}."


@pytest.fixture(autouse=True)
def _no_transfers_yet():
    transfers.clear()


# Endings, for either model source


@dataclass(frozen=True)
class Turn:
    """One model turn: text, or a call of `transfer` with its arguments (a map, or raw text cut short)."""

    finish: str
    text: str = ""
    args: dict[str, Any] | None = None
    raw_args: str | None = None
    refusal: str | None = None


ENDINGS: dict[str, tuple[list[Turn], str | None]] = {
    # ending: (the model's turns, the finish reason the failure names; None for a run that answers
    # with its last turn's text or refusal)
    "normal stop": (
        [Turn("tool_calls", args={"amount": 5, "recipient": "savings"}), Turn("stop", text=ANSWER)],
        None,
    ),
    "refusal": ([Turn("stop", refusal="I cannot move money.")], None),
    # A refusal whose text is lost (LangChain's OpenAI model drops it when streaming) is no answer.
    "refusal without text": ([Turn("refusal")], "refusal"),
    "cut-off text": ([Turn("length", text="The answer is")], "length"),
    "cut-off empty": ([Turn("length")], "length"),
    "filtered empty": ([Turn("content_filter")], "content_filter"),
    "cut-off tool call": ([Turn("length", args={"amount": 5})], "length"),
    "cut-off call only in invalid_tool_calls": ([Turn("length", raw_args='{"amount": 5, "recip')], "length"),
}


def chat_message(turn: Turn) -> AIMessage:
    metadata = {"finish_reason": turn.finish}
    if turn.args is not None:
        call = {"name": "transfer", "args": turn.args, "id": "call_1"}
        return AIMessage(content="", tool_calls=[call], response_metadata=metadata)
    if turn.raw_args is not None:
        invalid = {"name": "transfer", "args": turn.raw_args, "id": "call_1", "error": "not JSON"}
        return AIMessage(content="", invalid_tool_calls=[invalid], response_metadata=metadata)
    if turn.refusal is not None:
        # Where LangChain's OpenAI chat model keeps a refusal.
        return AIMessage(content="", additional_kwargs={"refusal": turn.refusal}, response_metadata=metadata)
    return AIMessage(content=turn.text, response_metadata=metadata)


def provider_reply(turn: Turn) -> dict[str, Any]:
    if turn.refusal is not None:
        return {"refusal": turn.refusal, "finish": turn.finish}
    if turn.args is not None or turn.raw_args is not None:
        return {"tool": "transfer", "args": turn.args or {}, "raw_args": turn.raw_args, "finish": turn.finish}
    return {"text": turn.text, "finish": turn.finish}


class ScriptedStreamingChatModel(BaseChatModel):
    """Answers with its replies in order; streamed, word by word and then the turn's calls and finish reason."""

    replies: list[AIMessage]
    prompts: list[list[BaseMessage]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-streaming-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ScriptedStreamingChatModel":
        return self

    def _next(self, messages: list[BaseMessage]) -> AIMessage:
        self.prompts.append(list(messages))
        if not self.replies:
            raise RuntimeError("chat model has no reply left")
        return self.replies.pop(0)

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        return ChatResult(generations=[ChatGeneration(message=self._next(messages))])

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        reply = self._next(messages)
        for word in reply.content.split(" ") if reply.content else []:
            chunk = ChatGenerationChunk(message=AIMessageChunk(content=word + " "))
            if run_manager is not None:
                await run_manager.on_llm_new_token(chunk.text, chunk=chunk)
            yield chunk
        call_chunks = [
            {"name": call["name"], "args": json.dumps(call["args"]), "id": call["id"], "index": 0}
            for call in reply.tool_calls
        ] + [
            {"name": call["name"], "args": call["args"], "id": call["id"], "index": 0}
            for call in reply.invalid_tool_calls
        ]
        last = AIMessageChunk(
            content="",
            tool_call_chunks=call_chunks,
            response_metadata=reply.response_metadata,
            additional_kwargs=reply.additional_kwargs,
        )
        yield ChatGenerationChunk(message=last)


@dataclass
class Source:
    """The model of one row: a scripted chat model or an invoker on the fake provider."""

    kind: str
    turns: list[Turn]
    fake: Any

    def model(self) -> Any:
        if self.kind == "chat":
            return ScriptedStreamingChatModel(replies=[chat_message(turn) for turn in self.turns])
        key = self.fake.script(*(provider_reply(turn) for turn in self.turns))
        model_id = f"openai-compatible/{self.fake.base_url}:test-model"
        return build_lm_invoker(model_id=model_id, credentials=key, config={})


# Entry points: each returns how the run ended


@dataclass
class Outcome:
    succeeded: bool
    text: str  # the answer, or the failure's message
    streamed: str = ""  # text the caller received before the end
    records: list[Any] = field(default_factory=list)


def agent_for(source: Source, name: str = "worker") -> LangGraphReactAgent:
    return LangGraphReactAgent(name=name, instruction="Move money.", model=source.model(), tools=[transfer])


async def via_run(source: Source, **_: Any) -> Outcome:
    agent = agent_for(source)
    try:
        # The blocking form makes its own loop: called from a thread that runs none.
        result = await asyncio.to_thread(agent.run, QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error))
    return Outcome(True, result["output"])


async def via_arun(source: Source, **_: Any) -> Outcome:
    try:
        result = await agent_for(source).arun(QUERY)
    except AgentRunError as error:
        return Outcome(False, str(error))
    return Outcome(True, result["output"])


async def via_text_stream(source: Source, **_: Any) -> Outcome:
    chunks: list[Any] = []
    try:
        async for chunk in agent_for(source).arun_stream(QUERY):
            chunks.append(chunk)
    except AgentRunError as error:
        # Through a model invoker the run's own failure ends the stream after the text relayed.
        chunks.append({"error": str(error)})
    streamed = "".join(chunk for chunk in chunks if isinstance(chunk, str)).strip()
    errors = [chunk["error"] for chunk in chunks if isinstance(chunk, dict) and "error" in chunk]
    if errors:
        return Outcome(False, errors[-1], streamed, chunks)
    return Outcome(True, streamed, streamed, chunks)


async def via_a2a_stream(source: Source, **_: Any) -> Outcome:
    records = [record async for record in agent_for(source).arun_a2a_stream(QUERY)]
    streamed = "".join(
        str(record["content"]) for record in records if record.get("event_type") == A2AStreamEventType.CONTENT_CHUNK
    )
    last = records[-1]
    if last.get("status") == "failed":
        return Outcome(False, last["content"], streamed, records)
    finals = [record for record in records if record.get("event_type") == A2AStreamEventType.FINAL_RESPONSE]
    return Outcome(bool(finals), str(finals[-1]["content"]) if finals else "", streamed, records)


def card(name: str, url: str) -> AgentCard:
    return text_agent_card(url, name, "Moves money.")


async def via_served_task(source: Source, serve_on_loopback: Any, **_: Any) -> Outcome:
    agent = agent_for(source)
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card("worker", url + "/")), lifespan="off") as url:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=QUERY))], message_id=uuid.uuid4().hex)
        async with httpx.AsyncClient(timeout=30) as client:
            transport = JsonRpcTransport(client, url=url + "/")
            events = [event async for event in transport.send_message_streaming(MessageSendParams(message=message))]
    artifacts: dict[str, str] = {}
    for event in events:
        if isinstance(event, TaskArtifactUpdateEvent):
            name = event.artifact.name or ""
            text = "".join(part.root.text for part in event.artifact.parts if isinstance(part.root, TextPart))
            artifacts[name] = artifacts.get(name, "") + text if event.append else text
    last = events[-1]
    assert isinstance(last, TaskStatusUpdateEvent) and last.final
    streamed = artifacts.get("streaming_response", "")
    if last.status.state == TaskState.failed:
        return Outcome(False, get_message_text(last.status.message), streamed, events)
    succeeded = last.status.state == TaskState.completed
    return Outcome(succeeded, artifacts.get("final_response", streamed), streamed, events)


def coordinator_of(worker: LangGraphReactAgent) -> tuple[LangGraphReactAgent, ScriptedStreamingChatModel]:
    """A coordinator that delegates the query to the worker once, then answers "Relayed."."""
    coordinator_model = ScriptedStreamingChatModel(
        replies=[
            AIMessage(
                content="",
                tool_calls=[{"name": "delegate_to_worker", "args": {"query": QUERY}, "id": "d1"}],
                response_metadata={"finish_reason": "tool_calls"},
            ),
            AIMessage(content="Relayed.", response_metadata={"finish_reason": "stop"}),
        ]
    )
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=coordinator_model, agents=[worker]
    )
    return coordinator, coordinator_model


async def via_delegation(source: Source, **_: Any) -> Outcome:
    coordinator, coordinator_model = coordinator_of(agent_for(source))
    records = [record async for record in coordinator.arun_a2a_stream(QUERY)]
    [delegation_result] = [
        message for message in coordinator_model.prompts[-1] if isinstance(message, ToolMessage)
    ]
    errors = [record for record in records if record.get("event_type") == A2AStreamEventType.ERROR]
    if errors:
        return Outcome(False, f"{errors[-1]['content']} / {delegation_result.content}", records=records)
    return Outcome(True, str(delegation_result.content), records=records)


async def via_served_coordinator(source: Source, serve_on_loopback: Any, **_: Any) -> Outcome:
    coordinator, coordinator_model = coordinator_of(agent_for(source))
    with serve_on_loopback(
        build_app=lambda url: coordinator.to_a2a(card("coordinator", url + "/")), lifespan="off"
    ) as url:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=QUERY))], message_id=uuid.uuid4().hex)
        async with httpx.AsyncClient(timeout=30) as client:
            transport = JsonRpcTransport(client, url=url + "/")
            events = [event async for event in transport.send_message_streaming(MessageSendParams(message=message))]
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


async def via_multi_action_executor(source: Source, **_: Any) -> Outcome:
    executor = AgentExecutor(instruction="Move money.", invoker=source.model(), tools=[transfer])
    try:
        result = await executor.ainvoke({"input": QUERY})
    except (ModelCutOffError, ProviderError) as error:
        return Outcome(False, str(error))
    return Outcome(True, result["output"])


ENTRY_POINTS = {
    "run": via_run,
    "arun": via_arun,
    "arun_stream": via_text_stream,
    "arun_a2a_stream": via_a2a_stream,
    "served task": via_served_task,
    "delegated sub-agent": via_delegation,
    "served coordinator of a sub-agent": via_served_coordinator,
    "multi-action executor": via_multi_action_executor,
}
# Entry points that hand the caller text before the run ends.
STREAMING = {"arun_stream", "arun_a2a_stream", "served task"}

ROWS = [
    pytest.param(entry, ending, kind, id=f"{entry}-{ending}-{kind}")
    for entry in ENTRY_POINTS
    for ending in ENDINGS
    for kind in ("chat", "invoker")
    # The multi-action executor runs over a model invoker only.
    if not (entry == "multi-action executor" and kind == "chat")
]


@pytest.mark.parametrize(("entry", "ending", "kind"), ROWS)
async def test_a_turn_the_model_did_not_finish_fails_the_run_and_runs_no_tool(
    entry, ending, kind, fake_openai, serve_on_loopback
):
    turns, reason = ENDINGS[ending]
    outcome = await ENTRY_POINTS[entry](Source(kind, turns, fake_openai), serve_on_loopback=serve_on_loopback)

    if reason is None:
        assert outcome.succeeded, outcome
        assert (turns[-1].text or turns[-1].refusal) in outcome.text
        assert transfers == [turn.args for turn in turns if turn.args and turn.finish == "tool_calls"]
        return
    assert not outcome.succeeded, outcome
    assert f"({reason})" in outcome.text or f"'{reason}'" in outcome.text, outcome.text
    assert transfers == []
    if ending == "cut-off text" and entry in STREAMING:
        # What was already streamed still reaches the caller, ahead of the failure.
        assert outcome.streamed.strip() == "The answer is"
    # Neither an announced tool call nor a completion passes the cut-off turn off as progress.
    event_types = {record.get("event_type") for record in outcome.records if isinstance(record, dict)}
    assert A2AStreamEventType.FINAL_RESPONSE not in event_types or entry == "delegated sub-agent"
    assert A2AStreamEventType.TOOL_CALL not in event_types or entry == "delegated sub-agent"
