"""Tool calls judged from the argument text the model sent, and histories that answer every call."""

import asyncio
import sys
import time
import traceback
from contextvars import ContextVar
from typing import Any

import pytest
from langchain_core.callbacks import BaseCallbackHandler, CallbackManager
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatGenerationChunk, ChatResult
from langchain_core.runnables import RunnableLambda
from langchain_core.runnables.config import ensure_config, merge_configs
from langchain_core.tools import tool
from langchain_core.tracers.context import register_configure_hook
from langchain_openai import ChatOpenAI
from langgraph.graph import START, MessagesState, StateGraph

from qorv_agents.utils.model_tool_calls import (
    RawToolArguments,
    config_with_handler,
    may_stream,
    non_object_arguments_refused,
    unreadable_arguments_error,
    unreadable_call_answer,
    with_every_call_answered,
    with_raw_arguments_judged,
)

from tests.abandoned_work import collect_abandoned_work
from tests.unfinished_turns import ScriptedStreamingChatModel, ScriptedWholeChatModel, transfer

CUT = '{"amount": 5, "to": "bo'
_transfer = tool(transfer)


def turn(*calls: tuple[str, dict], invalid: tuple[str, ...] = (), **kwargs) -> AIMessage:
    return AIMessage(
        content="",
        tool_calls=[{"name": "transfer", "args": args, "id": call_id} for call_id, args in calls],
        invalid_tool_calls=[{"name": "transfer", "args": "{", "id": call_id, "error": "x"} for call_id in invalid],
        **kwargs,
    )


def streamed(*pieces: dict) -> RawToolArguments:
    """What the collector saw of a stream whose chunks carried these tool-call pieces."""
    collector = RawToolArguments()
    collector.on_chat_model_start({}, [], run_id="run")
    for piece in pieces:
        chunk = ChatGenerationChunk(message=AIMessageChunk(content="", tool_call_chunks=[piece]))
        collector.on_llm_new_token("", chunk=chunk, run_id="run")
    return collector


JUDGED = {
    # case: (the merged turn, the raw calls, ids of the calls that must become invalid)
    "streamed, cut in the second piece": (
        turn(("a", {"amount": 5, "to": "bo"})),
        streamed({"index": 0, "id": "a", "name": "transfer", "args": '{"amount": 5,'}, {"index": 0, "args": ' "to": "bo'}),
        ["a"],
    ),
    "streamed, whole": (
        turn(("a", {"amount": 5})),
        streamed({"index": 0, "id": "a", "name": "transfer", "args": '{"amount"'}, {"index": 0, "args": ": 5}"}),
        [],
    ),
    "streamed, no arguments at all": (turn(("a", {})), streamed({"index": 0, "id": "a", "args": ""}), []),
    "streamed, a JSON list is no arguments record": (turn(("a", {})), streamed({"index": 0, "id": "a", "args": "[1]"}), ["a"]),
    "two calls, only the second cut": (
        turn(("a", {"amount": 1}), ("b", {"amount": 5, "to": "bo"})),
        streamed({"index": 0, "id": "a", "args": '{"amount": 1}'}, {"index": 1, "id": "b", "args": CUT}),
        ["b"],
    ),
    "pieces without ids, matched by place": (
        turn(("a", {"amount": 5, "to": "bo"})),
        streamed({"index": 0, "args": CUT}),
        ["a"],
    ),
    "provider's record of the calls": (
        turn(
            ("a", {"amount": 5, "to": "bo"}),
            additional_kwargs={"tool_calls": [{"id": "a", "function": {"name": "transfer", "arguments": CUT}}]},
        ),
        RawToolArguments(),
        ["a"],
    ),
    "nothing raw to read: kept as merged": (turn(("a", {"amount": 5})), RawToolArguments(), []),
}


@pytest.mark.parametrize(("message", "collector", "refused"), JUDGED.values(), ids=JUDGED.keys())
def test_a_call_whose_raw_arguments_are_not_a_json_object_becomes_invalid(message, collector, refused):
    judged = with_raw_arguments_judged(message, collector.streamed())

    assert [call["id"] for call in judged.invalid_tool_calls] == refused
    assert [call["id"] for call in judged.tool_calls] == [
        call["id"] for call in message.tool_calls if call["id"] not in refused
    ]
    for call in judged.invalid_tool_calls:
        # The model is told what it sent, not what a merge made of it.
        assert call["args"] != "" and "transfer" in call["error"]
    if not refused:
        assert judged is message


def test_pieces_of_an_earlier_attempt_do_not_count():
    collector = streamed({"index": 0, "id": "a", "args": CUT})
    collector.on_chat_model_start({}, [], run_id="retry")
    collector.on_llm_new_token("", chunk=ChatGenerationChunk(message=AIMessageChunk(
        content="", tool_call_chunks=[{"index": 0, "id": "a", "args": '{"amount": 5}'}])), run_id="retry")

    assert collector.streamed() == [("a", '{"amount": 5}')]


def answers(messages):
    return [(m.tool_call_id, m.status) for m in messages if isinstance(m, ToolMessage)]


ANSWERED = {
    "no calls": ([HumanMessage("hi"), AIMessage("hello")], []),
    "every call answered": (
        [HumanMessage("hi"), turn(("a", {})), ToolMessage("ok", tool_call_id="a"), AIMessage("done")],
        [("a", "success")],
    ),
    "a cut turn at the end": ([HumanMessage("hi"), turn(("a", {})), HumanMessage("again")], [("a", "error")]),
    "one of two answered": (
        [turn(("a", {}), ("b", {})), ToolMessage("ok", tool_call_id="b"), HumanMessage("again")],
        [("b", "success"), ("a", "error")],
    ),
    "an invalid call unanswered": ([turn(invalid=("c",)), HumanMessage("again")], [("c", "error")]),
    "an answer after another message does not count": (
        [turn(("a", {})), HumanMessage("x"), ToolMessage("late", tool_call_id="a")],
        [("a", "error"), ("a", "success")],
    ),
}


@pytest.mark.parametrize(("history", "expected"), ANSWERED.values(), ids=ANSWERED.keys())
def test_every_call_gets_an_answer_right_after_its_turn(history, expected):
    repaired = with_every_call_answered(history)

    assert answers(repaired) == expected
    # Nothing of the history is lost or moved; answers are only added.
    assert [m for m in repaired if not (isinstance(m, ToolMessage) and m.status == "error")] == history
    if not any(status == "error" for _, status in expected):
        assert repaired == history


ENDED = {
    # The turn was cut off: its calls never went to the tools.
    "cut off": ({"finish_reason": "length"}, "was not run"),
    # A finished turn's calls went to the tools; the run stopped before their answers were kept.
    "finished with calls": ({"finish_reason": "tool_calls"}, "may have run"),
    "no finish reason": ({}, "may have run"),
}


@pytest.mark.parametrize(("metadata", "told"), ENDED.values(), ids=ENDED.keys())
def test_an_unanswered_call_is_told_as_run_or_not_by_how_its_turn_ended(metadata, told):
    history = [HumanMessage("hi"), turn(("a", {}), response_metadata=metadata), HumanMessage("again")]

    [answer] = [m for m in with_every_call_answered(history) if isinstance(m, ToolMessage)]

    assert told in answer.content and "'transfer'" in answer.content, answer.content


class _HostHandler(BaseCallbackHandler):
    """A host's own handler, already in the run configuration."""


def _handlers(callbacks):
    if callbacks is None:
        return None
    if isinstance(callbacks, list):
        return [type(handler).__name__ for handler in callbacks]
    return (
        [type(handler).__name__ for handler in callbacks.handlers],
        [type(handler).__name__ for handler in callbacks.inheritable_handlers],
        callbacks.parent_run_id,
        callbacks.tags,
    )


def _comparable(config):
    """What a model run reads of a configuration, with the default recursion limit filled in as it fills it in."""
    filled = ensure_config(config)
    return {**filled, "callbacks": _handlers(filled["callbacks"])}


def _manager():
    return CallbackManager(handlers=[_HostHandler()], inheritable_handlers=[_HostHandler()], tags=["t"])


CONFIGURATIONS = {
    "no configuration": lambda: None,
    "empty": lambda: {},
    "handler list": lambda: {"callbacks": [_HostHandler()]},
    "callback manager": lambda: {"callbacks": _manager()},
    "tags, metadata, limit, configurable": lambda: {
        "tags": ["b", "a", "b"], "metadata": {"user": "u1"}, "recursion_limit": 7, "configurable": {"k": 1}
    },
}


@pytest.mark.parametrize("make_config", CONFIGURATIONS.values(), ids=CONFIGURATIONS.keys())
@pytest.mark.parametrize("in_a_run", [False, True], ids=["given", "of the run that calls the model"])
def test_a_handler_joins_the_configuration_as_langchains_merge_adds_it(make_config, in_a_run):
    """As a graph node calls its model: with the configuration of the node's own run, which is also
    the current one (or with one given outside any run)."""
    handler = RawToolArguments()

    def both(config):
        before = _handlers((config or {}).get("callbacks"))
        ours = config_with_handler(config, handler)
        # The caller's configuration keeps its own callbacks.
        assert _handlers((config or {}).get("callbacks")) == before
        return _comparable(ours), _comparable(merge_configs(config, {"callbacks": [handler]}))

    def node(question, config):
        return both(config)

    if in_a_run:
        ours, merged = RunnableLambda(node).invoke("question", make_config())
    else:
        ours, merged = both(make_config())

    assert ours == merged
    assert "RawToolArguments" in str(ours["callbacks"])


# Whether a model call may stream: LangChain's decision, read before the call


class _TokenCount(BaseCallbackHandler):
    """Counts the pieces a streamed model call hands the run's handlers (it does not ask for streaming)."""

    def __init__(self) -> None:
        self.pieces = 0

    def on_llm_new_token(self, token, **kwargs) -> None:
        self.pieces += 1


class _StreamingByDefaultModel(ScriptedWholeChatModel):
    """A model class set to stream by its own default, which it does inside its generation (LangChain's
    rule reads only a `streaming` the caller set, so LangChain itself does not stream it)."""

    streaming: bool = True

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs) -> ChatResult:
        reply = self._next(messages)
        if run_manager is not None:
            piece = ChatGenerationChunk(message=AIMessageChunk(content=reply.content))
            await run_manager.on_llm_new_token(str(reply.content), chunk=piece)
        return ChatResult(generations=[ChatGeneration(message=reply)])


class _HookStreamer(BaseCallbackHandler):
    """A streaming handler as `astream_events` installs one, here added to every run by a configuration hook."""

    def tap_output_aiter(self, run_id, output):
        return output

    def tap_output_iter(self, run_id, output):
        return output


# A host's configuration hook: LangChain adds its handler to each run it configures while the variable is set
# (not inherited: the run of the model call gets it from the hook, not from the run it is made in).
_HOOK_HANDLER: ContextVar[_HookStreamer | None] = ContextVar("test_hook_streamer", default=None)
register_configure_hook(_HOOK_HANDLER, inheritable=False)

REPLY = AIMessage(content="Hello there.")


def _chat_openai(fake, **settings):
    key = fake.script({"text": "Hello there.", "finish": "stop"})
    return ChatOpenAI(model="test-model", base_url=fake.base_url, api_key=key, max_retries=0, **settings)


# model: (build, when LangChain streams it: "never", "always" or "handler" (with a streaming handler), whether
# may_stream answers "may" whatever LangChain decides)
MODEL_CALLS = {
    "scripted with no _stream": (lambda fake: ScriptedWholeChatModel(replies=[REPLY]), "never", False),
    "scripted streaming": (lambda fake: ScriptedStreamingChatModel(replies=[REPLY]), "handler", False),
    "scripted streaming, bound stream=True": (
        lambda fake: ScriptedStreamingChatModel(replies=[REPLY]).bind(stream=True), "always", False
    ),
    "scripted streaming, bound stream=False": (
        lambda fake: ScriptedStreamingChatModel(replies=[REPLY]).bind(stream=False), "never", False
    ),
    "ChatOpenAI": (lambda fake: _chat_openai(fake), "handler", False),
    "ChatOpenAI with tools bound": (lambda fake: _chat_openai(fake).bind_tools([_transfer]), "handler", False),
    "ChatOpenAI streaming": (lambda fake: _chat_openai(fake, streaming=True), "always", False),
    "ChatOpenAI streaming=False": (lambda fake: _chat_openai(fake, streaming=False), "never", False),
    "ChatOpenAI disable_streaming": (lambda fake: _chat_openai(fake, disable_streaming=True), "never", False),
    "ChatOpenAI disable_streaming for tool calls, tools bound": (
        lambda fake: _chat_openai(fake, disable_streaming="tool_calling").bind_tools([_transfer]), "never", False
    ),
    # Doubts: the collector stays.
    "a model class streaming by its own default": (
        lambda fake: _StreamingByDefaultModel(replies=[REPLY]), "always", True
    ),
    "scripted streaming with a configuration of its own": (
        lambda fake: ScriptedStreamingChatModel(replies=[REPLY]).with_config(tags=["host"]), "handler", True
    ),
    "scripted streaming with retries": (
        lambda fake: ScriptedStreamingChatModel(replies=[REPLY]).with_retry(), "handler", True
    ),
    "scripted streaming, a hook adding a streaming handler": (
        lambda fake: ScriptedStreamingChatModel(replies=[REPLY]), "always", True
    ),
}


async def _run_in(setup: str, call) -> None:
    """Make the model call inside a run as a host would: invoked, streamed as events, or as a node of a graph
    streamed for its state or for the messages of its models."""
    question = [HumanMessage(content="Hi")]
    if setup in ("invoked", "astream_events"):

        async def step_call(messages, config):
            await call(messages, config)

        step = RunnableLambda(step_call)
        if setup == "invoked":
            await step.ainvoke(question)
        else:
            async for _ in step.astream_events(question, version="v2"):
                pass
        return

    async def graph_node(state, config):
        await call(state["messages"], config)
        return {}

    builder = StateGraph(MessagesState)
    builder.add_node("model", graph_node)
    builder.add_edge(START, "model")
    mode = "values" if setup == "graph streamed for its state" else "messages"
    async for _ in builder.compile().astream({"messages": question}, stream_mode=mode):
        pass


# setup: whether the run has a streaming handler
SETUPS = {
    "invoked": False,
    "graph streamed for its state": False,
    "astream_events": True,
    "graph streamed for messages": True,
}


@pytest.mark.parametrize("setup", SETUPS, ids=SETUPS)
@pytest.mark.parametrize("model", MODEL_CALLS, ids=MODEL_CALLS)
async def test_a_model_call_streams_pieces_only_where_may_stream_says_it_may(setup, model, fake_openai):
    build, streams, doubt = MODEL_CALLS[model]
    runnable = build(fake_openai)
    seen: dict[str, Any] = {}

    async def call(messages, config):
        seen["may"] = may_stream(runnable, config)
        count = _TokenCount()
        await runnable.ainvoke(messages, config_with_handler(config, count))
        seen["pieces"] = count.pieces

    token = _HOOK_HANDLER.set(_HookStreamer() if "hook" in model else None)
    try:
        await _run_in(setup, call)
    finally:
        _HOOK_HANDLER.reset(token)

    streamed = streams == "always" or (streams == "handler" and SETUPS[setup])
    # The decision is LangChain's: a call said not to stream hands no piece to any handler.
    assert (seen["pieces"] > 0) == streamed, seen
    assert seen["may"] == (streamed or doubt), seen


DOUBTS = {
    "no configuration": (lambda: ScriptedWholeChatModel(replies=[]), lambda: None),
    "a configuration without callbacks": (lambda: ScriptedWholeChatModel(replies=[]), lambda: {"tags": ["t"]}),
    "callbacks of an unknown kind": (lambda: ScriptedWholeChatModel(replies=[]), lambda: {"callbacks": object()}),
    "not a chat model": (lambda: RunnableLambda(lambda messages: REPLY), lambda: {"callbacks": []}),
}


@pytest.mark.parametrize(("build", "make_config"), DOUBTS.values(), ids=DOUBTS)
def test_a_call_that_cannot_be_read_may_stream(build, make_config):
    assert may_stream(build(), make_config()) is True
    # The same model in a run with callbacks given cannot stream.
    assert may_stream(ScriptedWholeChatModel(replies=[]), {"callbacks": []}) is False


def test_langchain_failing_to_decide_means_the_call_may_stream(monkeypatch):
    model = ScriptedStreamingChatModel(replies=[])
    assert may_stream(model, {"callbacks": []}) is False

    def fails(self, **kwargs):
        raise TypeError("unexpected keyword argument")

    monkeypatch.setattr(ScriptedStreamingChatModel, "_should_stream", fails)
    assert may_stream(model, {"callbacks": []}) is True
    monkeypatch.undo()
    # A LangChain release without one of the methods the rule is read from.
    monkeypatch.delattr(BaseChatModel, "_should_use_protocol_streaming")
    assert may_stream(model, {"callbacks": []}) is True


def _collected_seconds(pieces: int) -> float:
    """The best time of the collector taking one call's arguments streamed in `pieces` pieces of 100 characters."""
    chunk = ChatGenerationChunk(message=AIMessageChunk(content="", tool_call_chunks=[{"index": 0, "args": "x" * 100}]))
    best = float("inf")
    for _ in range(3):
        collector = RawToolArguments()
        collector.on_chat_model_start({}, [], run_id="run")
        started = time.process_time()  # the process's own time: a loaded machine stretches the wall clock
        for _ in range(pieces):
            collector.on_llm_new_token("", chunk=chunk, run_id="run")
        [(_, arguments)] = collector.streamed()
        best = min(best, time.process_time() - started)
    assert len(arguments) == 100 * pieces
    return max(best, 1e-4)


def test_long_streamed_arguments_are_collected_in_linear_time():
    # Ten times the pieces take about ten times as long (the bound leaves room for caches and allocation); a
    # collector that copied the text so far at each piece takes 100x. From 10,000 pieces on: a base of a
    # thousand took half a millisecond, where a loaded machine's noise alone passed the bound.
    base = _collected_seconds(10_000)
    assert _collected_seconds(100_000) < 40 * base


# langchain-openai's reading of a whole turn: the rule holds in an agent's turn only


# JSON that is no object; LangChain's parser reads the last five (JSON it counts as false) as no arguments at all.
NO_OBJECTS = pytest.mark.parametrize(
    "arguments",
    ['"{\\"amount\\": 5}"', "[5]", "5", "null", "false", "0", '""', "[]"],
    ids=["quoted object", "list", "number", "null", "false", "zero", "empty string", "empty list"],
)


# What the model hears of a call whose arguments could not be read: what is wrong with them, and what it sent.
WHAT_IS_WRONG = {
    "cut short": (CUT, "are not valid JSON: "),
    "no JSON": ("amount=5", "are not valid JSON: "),
    "list": ("[5]", "are not a JSON object: "),
    "quoted object": ('"{\\"amount\\": 5}"', "are not a JSON object: "),
    "null": ("null", "are not a JSON object: "),
    "not known (the model class dropped them)": (None, "are not a valid JSON object"),
}


@pytest.mark.parametrize("case", WHAT_IS_WRONG)
def test_an_unreadable_call_is_answered_with_what_is_wrong_with_its_arguments(case):
    arguments, said = WHAT_IS_WRONG[case]
    answer = unreadable_call_answer("transfer", arguments)
    expected = said if arguments is None else f"{said}{arguments!r}"
    assert answer == f"Error executing tool 'transfer': its arguments {expected}"
    if arguments is not None:
        # The invalid call's own error says the same.
        object_or_text = "a JSON object" if "object" in said else "a complete JSON object"
        assert unreadable_arguments_error("transfer", arguments).endswith(f"not {object_or_text}: {arguments!r}")


def chat_completions_call(arguments: str) -> dict[str, Any]:
    return {"id": "call_1", "type": "function", "function": {"name": "transfer", "arguments": arguments}}


def responses_reply(arguments: str) -> Any:
    from openai.types.responses import Response

    call = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "transfer", "arguments": arguments,
            "status": "completed"}
    return Response.model_validate(
        {"id": "resp_1", "object": "response", "created_at": 0, "model": "m", "status": "completed", "output": [call],
         "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
    )


def outcome(read: Any, *args: Any, **kwargs: Any) -> Any:
    """What a reading gives, or the class of what it raises."""
    try:
        return read(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the comparison is the point
        return type(e)


@NO_OBJECTS
def test_in_an_agents_turn_a_call_whose_arguments_are_no_object_is_read_as_an_invalid_call(arguments):
    from langchain_core.exceptions import OutputParserException
    from langchain_openai.chat_models import base

    with non_object_arguments_refused():
        with pytest.raises(OutputParserException, match="arguments are not a JSON object"):
            base.parse_tool_call(chat_completions_call(arguments), return_id=True)
        message = base._construct_lc_result_from_responses_api(responses_reply(arguments)).generations[0].message
    assert isinstance(message, AIMessage) and message.tool_calls == []
    [invalid] = message.invalid_tool_calls
    assert (invalid["id"], invalid["args"]) == ("call_1", arguments)


@NO_OBJECTS
def test_a_hosts_own_use_of_langchain_openai_reads_replies_as_the_library_does(arguments):
    """Once an agent's turn has run, the host's own calls of the model, in this task or another, are read by
    langchain-openai's own functions, unchanged."""
    from langchain_openai.chat_models import base

    with non_object_arguments_refused():
        pass
    parse: Any = base.parse_tool_call
    construct: Any = base._construct_lc_result_from_responses_api
    assert parse is not parse.__wrapped__ and construct is not construct.__wrapped__
    raw, reply = chat_completions_call(arguments), responses_reply(arguments)
    assert outcome(parse, raw, return_id=True) == outcome(parse.__wrapped__, raw, return_id=True)
    assert outcome(construct, reply) == outcome(construct.__wrapped__, reply)


def test_a_model_turn_left_on_a_loop_closed_by_hand_is_finalized_without_an_error(monkeypatch):
    """A host that closes its loop without `shutdown_asyncgens` while a stream is in the middle of a model turn:
    the turn is closed later, by the collector, from another context, and must not report an error there."""
    from qorv_agents.agent import LangGraphReactAgent

    unraisable: list[Any] = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    agent = LangGraphReactAgent(
        name="worker",
        instruction="Answer.",
        model=ScriptedStreamingChatModel(replies=[AIMessage("one two three", response_metadata={"finish_reason": "stop"})]),
    )

    async def first_piece() -> Any:
        async for piece in agent.arun_stream("Hello?"):
            return piece

    loop = asyncio.new_event_loop()
    try:
        assert loop.run_until_complete(first_piece()) == "one "
    finally:
        loop.close()
    collect_abandoned_work(unraisable=unraisable.append)
    ours = [hook for hook in unraisable if "qorv_agents" in "".join(traceback.format_tb(hook.exc_traceback))]
    assert ours == [], [f"{hook.exc_type.__name__}: {hook.exc_value}" for hook in ours]
