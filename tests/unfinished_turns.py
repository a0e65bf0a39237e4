"""What the tables of unfinished model turns share (the graph agents' and the ADK agent's): the model turns a
provider sends, scripted LangChain chat models that refuse a history with unanswered calls as providers do, the
graph agents' model of a row (scripted, `ChatOpenAI` or the model invoker on the fake provider), how a run ended,
and the reading of a served task by the A2A SDK's client."""

import asyncio
import json
import uuid
from collections.abc import AsyncIterator, Awaitable
from dataclasses import dataclass, field
from typing import Any, TypeVar

import httpx
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import (
    Message,
    MessageSendConfiguration,
    MessageSendParams,
    Part,
    Role,
    Task,
    TaskArtifactUpdateEvent,
    TaskQueryParams,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from a2a.utils import get_message_text
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from langchain_openai import ChatOpenAI
from pydantic import Field
from qorv_inference.builder import build_lm_invoker

QUERY = "Move five to savings."
ANSWER = "All done."
NEXT_ANSWER = "Still here."
UNREADABLE = '{"amount": 5, "recipient": "bo'
# The side effects of the tool: a call that must not run leaves none.
transfers: list[dict[str, Any]] = []


def transfer(amount: int, recipient: str = "checking") -> str:
    """Transfer money; the recipient defaults to the checking account."""
    transfers.append({"amount": amount, "recipient": recipient})
    return f"Sent {amount} to {recipient}."


# How long a test waits for the stalling tool to start before it gives up.
START_WAIT_SECONDS = 10
T = TypeVar("T")


class Stall:
    """What the stalling tool did in the running test: started, and was it cancelled."""

    started: asyncio.Event
    cancelled: bool = False

    def reset(self) -> None:
        self.started = asyncio.Event()
        self.cancelled = False


STALL = Stall()


async def stall(amount: int) -> str:
    """Hold money until the bank answers."""
    STALL.started.set()
    try:
        # Far longer than any test: the test stops the run before.
        await asyncio.sleep(60)
    except asyncio.CancelledError:
        STALL.cancelled = True
        raise
    return "held"


async def stopped_once_stalled(stop: str | None, turn: Awaitable[T]) -> T | None:
    """The turn's result; or, when `stop` says so, the turn stopped by its caller once the stalling tool has
    started: cancelled ("cancel"), or out of time ("timeout"), which the caller sees as it would (None then)."""
    if stop is None:
        return await turn
    if stop == "cancel":
        task = asyncio.ensure_future(turn)
        await asyncio.wait_for(STALL.started.wait(), START_WAIT_SECONDS)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            return None
        raise AssertionError("the cancelled turn ended of its own")

    async def expire_when_stalled(deadline: asyncio.Timeout) -> None:
        await STALL.started.wait()
        deadline.reschedule(asyncio.get_running_loop().time())

    try:
        async with asyncio.timeout(START_WAIT_SECONDS) as deadline:
            watcher = asyncio.ensure_future(expire_when_stalled(deadline))
            try:
                # In the caller's own task, as a caller's time limit is.
                await turn
            finally:
                watcher.cancel()
    except TimeoutError:
        return None
    raise AssertionError("the turn ended before its time ran out")


# The questions and answers of a thread's (or a session's) three turns, and the first turn's transfer.
THREAD_QUERIES = ("Move five to savings.", "Are you there?", "And now?")
THREAD_ANSWERS = (ANSWER, "Second answer.", "Third answer.")
MOVE = {"amount": 5, "recipient": "savings"}


@dataclass(frozen=True)
class FirstTurn:
    """A thread's first turn: the model's turns; whether it answers; how its caller stops it ("cancel",
    "timeout") once the stalling tool has started; the entry points that can tell it (None: every one)."""

    turns: list["Turn"]
    answers: bool = True
    stop: str | None = None
    only_on: frozenset[str] | None = None


def no_side_effects_yet() -> None:
    """Forget the tools' side effects of earlier tests."""
    transfers.clear()
    STALL.reset()


def tokens(usage: Any) -> tuple[int, int, int]:
    """Input, output and total tokens of a usage record (none: no tokens)."""
    usage = usage or {}
    return usage.get("input_tokens", 0), usage.get("output_tokens", 0), usage.get("total_tokens", 0)


@dataclass(frozen=True)
class Turn:
    """One model turn: text, or a call of a tool with its arguments (a map, or raw text as sent); with a `status`,
    a provider that fails with that HTTP status and `text` as its message."""

    finish: str
    text: str = ""
    args: dict[str, Any] | None = None
    raw_args: str | None = None
    refusal: str | None = None
    tool: str = "transfer"
    status: int | None = None
    # Several calls in the one turn: (tool, arguments) each.
    calls: tuple[tuple[str, dict[str, Any]], ...] = ()


def provider_reply(turn: Turn) -> dict[str, Any]:
    if turn.status is not None:
        return {"status": turn.status, "message": turn.text}
    if turn.refusal is not None:
        return {"refusal": turn.refusal, "finish": turn.finish}
    if turn.calls:
        return {"calls": [{"tool": tool, "args": args} for tool, args in turn.calls], "finish": turn.finish}
    if turn.args is not None or turn.raw_args is not None:
        return {"tool": turn.tool, "args": turn.args or {}, "raw_args": turn.raw_args, "finish": turn.finish}
    return {"text": turn.text, "finish": turn.finish}


def refuse_unanswered_calls(messages: list[BaseMessage]) -> None:
    """The provider's rule, for the scripted models: every call of a turn is answered right after it."""
    for position, message in enumerate(messages):
        if not isinstance(message, AIMessage):
            continue
        answered = set()
        for later in messages[position + 1 :]:
            if not isinstance(later, ToolMessage):
                break
            answered.add(later.tool_call_id)
        calls = [call["id"] for call in [*message.tool_calls, *message.invalid_tool_calls]]
        if unanswered := [call_id for call_id in calls if call_id not in answered]:
            raise RuntimeError(f"An assistant message with 'tool_calls' must be followed by tool messages: {unanswered}")


class ScriptedWholeChatModel(BaseChatModel):
    """Answers with its replies in order, whole: a chat model class with no `_stream` at all. A reply that is an
    error is raised, as by a failing provider."""

    replies: list[Any]
    prompts: list[list[BaseMessage]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-whole-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ScriptedWholeChatModel":
        return self

    def _next(self, messages: list[BaseMessage]) -> AIMessage:
        refuse_unanswered_calls(messages)
        self.prompts.append(list(messages))
        if not self.replies:
            raise RuntimeError("chat model has no reply left")
        reply = self.replies.pop(0)
        if isinstance(reply, Exception):
            raise reply
        return reply

    def _generate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        return ChatResult(generations=[ChatGeneration(message=self._next(messages))])


class ScriptedStreamingChatModel(ScriptedWholeChatModel):
    """Streamed, its replies come word by word and then the turn's calls (arguments as sent) and finish reason."""

    @property
    def _llm_type(self) -> str:
        return "scripted-streaming-chat"

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        reply = self._next(messages)
        for word in reply.content.split(" ") if reply.content else []:
            chunk = ChatGenerationChunk(message=AIMessageChunk(content=word + " "))
            if run_manager is not None:
                await run_manager.on_llm_new_token(chunk.text, chunk=chunk)
            yield chunk
        pieces = [(call["name"], json.dumps(call["args"]), call["id"]) for call in reply.tool_calls] + [
            (call["name"], call["args"], call["id"]) for call in reply.invalid_tool_calls
        ]
        call_chunks = [
            {"name": name, "args": args, "id": call_id, "index": index}
            for index, (name, args, call_id) in enumerate(pieces)
        ]
        last = ChatGenerationChunk(
            message=AIMessageChunk(
                content="",
                tool_call_chunks=call_chunks,
                response_metadata=reply.response_metadata,
                additional_kwargs=reply.additional_kwargs,
            )
        )
        if run_manager is not None:
            await run_manager.on_llm_new_token("", chunk=last)
        yield last


def chat_message(turn: Turn) -> AIMessage | Exception:
    """The turn as a LangChain chat model gives it; the error it raises for a failing provider."""
    if turn.status is not None:
        return RuntimeError(f"Error code: {turn.status} - {turn.text}")
    metadata = {"finish_reason": turn.finish}
    if turn.calls:
        calls = [{"name": tool, "args": args, "id": f"call_{n}"} for n, (tool, args) in enumerate(turn.calls, 1)]
        return AIMessage(content="", tool_calls=calls, response_metadata=metadata)
    if turn.args is not None:
        call = {"name": turn.tool, "args": turn.args, "id": "call_1"}
        return AIMessage(content="", tool_calls=[call], response_metadata=metadata)
    if turn.raw_args is not None:
        invalid = {"name": turn.tool, "args": turn.raw_args, "id": "call_1", "error": "not JSON"}
        return AIMessage(content="", invalid_tool_calls=[invalid], response_metadata=metadata)
    if turn.refusal is not None:
        # Where LangChain's OpenAI chat model keeps a refusal.
        return AIMessage(content="", additional_kwargs={"refusal": turn.refusal}, response_metadata=metadata)
    return AIMessage(content=turn.text, response_metadata=metadata)


CHAT_OPENAI_SETTINGS = {
    # As most hosts build it: it streams only where the run streams events (`arun_stream`).
    "ChatOpenAI": {},
    "ChatOpenAI streaming": {"streaming": True},
    "ChatOpenAI streaming=False": {"streaming": False},
    "ChatOpenAI disable_streaming": {"disable_streaming": True},
}
MODELS = ["scripted streaming", "scripted with no _stream", *CHAT_OPENAI_SETTINGS, "invoker"]


@dataclass
class Source:
    """The model of one row, built as often as an entry point needs one; keeps what each model was sent."""

    kind: str
    turns: list[Turn]
    fake: Any
    scripted: list[ScriptedWholeChatModel] = field(default_factory=list)
    keys: list[str] = field(default_factory=list)

    def model(self, turns: list[Turn] | None = None, keep_alive: bool = False) -> Any:
        """A fresh model playing `turns` (the ending's by default); the fake server keeps its connections open
        between calls only when asked (`keep_alive`)."""
        turns = self.turns if turns is None else turns
        if self.kind.startswith("scripted"):
            model_class = ScriptedStreamingChatModel if self.kind == "scripted streaming" else ScriptedWholeChatModel
            scripted = model_class(replies=[chat_message(turn) for turn in turns])
            self.scripted.append(scripted)
            return scripted
        key = self.fake.script(*(provider_reply(turn) for turn in turns), keep_alive=keep_alive)
        self.keys.append(key)
        if self.kind == "invoker":
            model_id = f"openai-compatible/{self.fake.base_url}:test-model"
            return build_lm_invoker(model_id=model_id, credentials=key, config={})
        settings = CHAT_OPENAI_SETTINGS[self.kind]
        return ChatOpenAI(model="test-model", base_url=self.fake.base_url, api_key=key, max_retries=0, **settings)

    def tool_answers(self) -> list[str]:
        """The tool answers the models were sent."""
        answers = [
            str(message.content)
            for model in self.scripted
            for prompt in model.prompts
            for message in prompt
            if isinstance(message, ToolMessage)
        ]
        for key in self.keys:
            for body in self.fake.requests.get(key, []):
                answers += [str(message["content"]) for message in body["messages"] if message.get("role") == "tool"]
        return answers


@dataclass
class Outcome:
    succeeded: bool
    text: str  # the answer, or the failure's message
    streamed: str = ""  # text the caller received before the end
    records: list[Any] = field(default_factory=list)
    runs: int = 1  # runs made with the ending's turns
    next_turn: str | None = None  # the answer of the next turn on the same thread or session
    error: type[BaseException] | None = None  # the class of the error raised, where the entry raises one
    artifacts: dict[str, str] = field(default_factory=dict)  # a served task's artifact texts by name, at its end


def user_message() -> Message:
    return Message(role=Role.user, parts=[Part(root=TextPart(text=QUERY))], message_id=uuid.uuid4().hex)


def artifact_texts(artifact_events: list[Any]) -> dict[str, str]:
    """Artifact texts by name, pieces appended or replaced as the events say."""
    artifacts: dict[str, str] = {}
    for event in artifact_events:
        artifact = event.artifact if isinstance(event, TaskArtifactUpdateEvent) else event
        name = artifact.name or ""
        text = "".join(part.root.text for part in artifact.parts if isinstance(part.root, TextPart))
        append = getattr(event, "append", False)
        artifacts[name] = artifacts.get(name, "") + text if append else text
    return artifacts


async def streamed_task_outcome(url: str) -> Outcome:
    """How a task served at `url` ends when the query is sent with `message/stream`."""
    async with httpx.AsyncClient(timeout=30) as client:
        transport = JsonRpcTransport(client, url=url)
        events = [event async for event in transport.send_message_streaming(MessageSendParams(message=user_message()))]
    artifacts = artifact_texts([event for event in events if isinstance(event, TaskArtifactUpdateEvent)])
    last = events[-1]
    assert isinstance(last, TaskStatusUpdateEvent) and last.final
    # Read ahead of the end: the streamed answer, or the progress notes that are not a tool step's.
    notes = [
        get_message_text(event.status.message)
        for event in events
        if isinstance(event, TaskStatusUpdateEvent)
        and event.status.state == TaskState.working
        and event.status.message is not None
        and "tool_info" not in (event.status.message.metadata or {})
    ]
    streamed = artifacts.get("streaming_response", "") or "".join(notes)
    if last.status.state == TaskState.failed:
        return Outcome(False, get_message_text(last.status.message), streamed, events, artifacts=artifacts)
    succeeded = last.status.state == TaskState.completed
    return Outcome(succeeded, artifacts.get("final_response", streamed), streamed, events, artifacts=artifacts)


async def blocking_send_outcome(url: str) -> Outcome:
    """How a task served at `url` ends by a blocking `message/send`, then `tasks/get`: both tell the same ending."""
    async with httpx.AsyncClient(timeout=30) as client:
        transport = JsonRpcTransport(client, url=url)
        params = MessageSendParams(message=user_message(), configuration=MessageSendConfiguration(blocking=True))
        task = await transport.send_message(params)
        assert isinstance(task, Task), task
        fetched = await transport.get_task(TaskQueryParams(id=task.id))
    assert fetched.status.state == task.status.state
    artifacts = artifact_texts(task.artifacts or [])
    assert artifact_texts(fetched.artifacts or []) == artifacts
    if task.status.state == TaskState.failed:
        return Outcome(False, get_message_text(task.status.message), records=[task], artifacts=artifacts)
    succeeded = task.status.state == TaskState.completed
    answer = artifacts.get("final_response", artifacts.get("streaming_response", ""))
    return Outcome(succeeded, answer, records=[task], artifacts=artifacts)


def delegating_model(tool: str = "delegate_to_worker") -> ScriptedStreamingChatModel:
    """A coordinator's model: it hands the query to the agent "worker" once through `tool` (its delegation tool by
    default), then answers "Relayed."."""
    return ScriptedStreamingChatModel(
        replies=[
            AIMessage(
                content="",
                tool_calls=[{"name": tool, "args": {"query": QUERY}, "id": "d1"}],
                response_metadata={"finish_reason": "tool_calls"},
            ),
            AIMessage(content="Relayed.", response_metadata={"finish_reason": "stop"}),
        ]
    )
