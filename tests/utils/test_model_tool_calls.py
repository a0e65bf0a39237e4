"""Tool calls judged from the argument text the model sent, and histories that answer every call."""

import pytest
from langchain_core.callbacks import BaseCallbackHandler, CallbackManager
from langchain_core.messages import AIMessage, AIMessageChunk, HumanMessage, ToolMessage
from langchain_core.outputs import ChatGenerationChunk
from langchain_core.runnables import RunnableLambda
from langchain_core.runnables.config import ensure_config, merge_configs

from qorv_agents.utils.model_tool_calls import (
    RawToolArguments,
    config_with_handler,
    with_every_call_answered,
    with_raw_arguments_judged,
)

CUT = '{"amount": 5, "to": "bo'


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
