"""The messages the executor streams for its calls: one shape for every kind of call (the call's text from the
assistant, the tool's answer from the user), whatever the call carries, as streamed and as a host stores and loads
them back with LangChain's serializer; the actions keep what the next turn sends back."""

import warnings

import pytest
from langchain_core._api.beta_decorator import LangChainBetaWarning
from langchain_core.load import dumps, loads
from langchain_core.messages import convert_to_openai_messages
from qorv_inference.schema import ToolCall

from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.utils.model_tool_calls import unreadable_call_answer
from tests.gemini_wire import SIGNATURE, SignedGemini

QUESTION = "Weather?"

# Each kind of call: the call, its text and input, the tool's answer.
PLAIN = (
    ToolCall(id="c1", name="get_weather", args={"city": "Oslo"}),
    "\nInvoking: `get_weather` with `{'city': 'Oslo'}`\n\n",
    {"city": "Oslo"},
    "Sunny in Oslo",
)
SIGNED = (
    ToolCall(id="c2", name="get_weather", args={"city": "Rome"}, provider_data={"thought_signature": SIGNATURE}),
    "\nInvoking: `get_weather` with `{'city': 'Rome'}`\n\n",
    {"city": "Rome"},
    "Sunny in Rome",
)
UNREADABLE = (
    # No id, and a signature beside the arguments that could not be read.
    ToolCall(name="get_weather", unreadable_args="[5]", provider_data={"thought_signature": SIGNATURE}),
    "\nInvoking: `get_weather` with `{}`\n\n",
    {},
    unreadable_call_answer("get_weather", "[5]"),
)


def _model(source, calls, scripted):
    """The model's invoker and what it was sent each turn so far."""
    if source == "gemini":
        gemini = SignedGemini(city="Rome", answer="done")
        return gemini.invoker(), lambda: gemini.bodies
    invoker = scripted("calls", [[call for call, *_ in calls], "done", "done again"])
    return invoker, lambda: invoker.prompts


# kind: the model it comes from, the calls of its one turn
KINDS = {
    "plain": ("scripted", [PLAIN]),
    "signed": ("scripted", [SIGNED]),
    "unreadable": ("scripted", [UNREADABLE]),
    "several calls in one turn": ("scripted", [PLAIN, SIGNED, UNREADABLE]),
    "signed by Gemini's invoker": ("gemini", [SIGNED]),
}


async def _by_astream(executor):
    return [chunk async for chunk in executor.astream({"input": QUESTION})]


async def _by_events(executor):
    # The run's own chunks: the stream events of the executor itself, not of its tools.
    events = executor.astream_events({"input": QUESTION}, version="v2")
    return [
        event["data"]["chunk"]
        async for event in events
        if event["event"] == "on_chain_stream" and not event["parent_ids"]
    ]


def _loaded(value, allowed_objects):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", LangChainBetaWarning)  # `loads` is marked beta
        return loads(dumps(value), allowed_objects=allowed_objects)


def _as_streamed(messages, actions):
    return messages, actions


def _stored_and_loaded(messages, actions):
    # Messages alone load under LangChain's setting for untrusted input; actions under its core classes.
    return _loaded(messages, "messages"), _loaded(actions, "core")


@pytest.mark.parametrize("reading", [_as_streamed, _stored_and_loaded], ids=["as streamed", "stored and loaded back"])
@pytest.mark.parametrize("stream", [_by_astream, _by_events], ids=["astream", "astream_events"])
@pytest.mark.parametrize("kind", KINDS)
async def test_every_call_streams_its_text_and_its_answer_in_one_shape(kind, stream, reading, scripted, weather_tools):
    source, calls = KINDS[kind]
    invoker, sent = _model(source, calls, scripted)
    executor = AgentExecutor("Answer.", invoker, weather_tools)

    chunks = await stream(executor)
    steps = [step for chunk in chunks for step in chunk.get("steps", [])]
    messages, actions = reading(
        [message for chunk in chunks for message in chunk["messages"]],
        [action for chunk in chunks for action in chunk.get("actions", [])],
    )

    texts = [{"role": "assistant", "content": text} for _, text, _, _ in calls]
    answers = [{"role": "user", "content": answer} for *_, answer in calls]
    # What a host sends a chat model when it keeps the run's messages as history: text only, no call left
    # without its answer, whatever the call carried.
    assert convert_to_openai_messages(messages) == [*texts, *answers, {"role": "assistant", "content": "done"}]
    # LangChain's own reading of the stream: each action, its messages, each step's answer.
    assert [(action.tool, action.tool_input) for action in actions] == [("get_weather", args) for *_, args, _ in calls]
    assert convert_to_openai_messages([message for action in actions for message in action.messages]) == texts
    assert [step.observation for step in steps] == [answer for *_, answer in calls]
    # The actions keep what the next turn sends back: planned from them, it is the run's own second turn.
    await executor.agent.aplan([(action, step.observation) for action, step in zip(actions, steps)], input=QUESTION)
    assert sent()[-1] == sent()[1]
