"""The offline scripted model that other tests drive agents with."""

import json

import pytest

from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_inference.builder import build_lm_invoker
from qorv_inference.exceptions import ScriptError
from qorv_inference.lm_invoker import clear_scripts, register_script
from qorv_inference.schema import LMOutput, PromptRole, ToolCall

PROMPT = [(PromptRole.SYSTEM, ["Be brief."]), (PromptRole.USER, ["What is the weather?"])]


@pytest.fixture(autouse=True)
def _clean_registry():
    yield
    clear_scripts()


async def _streamed(invoker, prompt=PROMPT):
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    output = await invoker.invoke(prompt=prompt, event_emitter=emitter)
    await emitter.close()
    return output, [json.loads(i)["value"] async for i in handler.stream()]


async def test_plays_texts_and_tool_calls_in_order_streaming_word_by_word():
    register_script("weather", [
        ToolCall(name="get_weather", args={"city": "Oslo"}),
        {"response": "Let me check both.", "tool_calls": [{"name": "a"}, {"id": "mine", "name": "b", "args": {"x": 1}}]},
        "It is  sunny in Oslo.",
    ])
    model = build_lm_invoker(model_id="scripted/weather", config={"output_analytics": True})

    first, pieces = await _streamed(model)
    assert first.tool_calls == [ToolCall(id="call_0_0", name="get_weather", args={"city": "Oslo"})] and pieces == []

    second, pieces = await _streamed(model)
    assert [c.id for c in second.tool_calls] == ["call_1_0", "mine"]
    assert pieces == ["Let ", "me ", "check ", "both."]

    third, pieces = await _streamed(model)
    assert third.response == "It is  sunny in Oslo." == "".join(pieces)
    assert (third.token_usage.input_tokens, third.token_usage.output_tokens) == (6, 5)
    assert model.prompts[-1] == PROMPT


async def test_a_call_given_its_id_keeps_what_else_it_carries():
    register_script("carried", [[ToolCall(name="pay", unreadable_args="[5]", provider_data={"thought_signature": "c2ln"})]])
    output = await build_lm_invoker(model_id="scripted/carried", config={"output_analytics": True}).invoke(prompt=PROMPT)

    assert output.tool_calls == [
        ToolCall(id="call_0_0", name="pay", unreadable_args="[5]", provider_data={"thought_signature": "c2ln"})
    ]


async def test_each_invoker_plays_its_own_copy_and_runs_out_clearly():
    register_script("once", ["only answer"])
    first = build_lm_invoker(model_id="scripted/once", config={})
    second = build_lm_invoker(model_id="scripted/once", config={})

    assert await first.invoke(prompt=PROMPT) == "only answer"  # plain text without analytics
    assert await second.invoke(prompt=PROMPT) == "only answer"
    with pytest.raises(ScriptError, match="played all 1"):
        await first.invoke(prompt=PROMPT)


async def test_script_from_config_and_registration_after_build():
    from_config = build_lm_invoker(model_id="scripted/x", config={"script": [LMOutput(response="configured")]})
    assert await from_config.invoke(prompt=PROMPT) == "configured"

    late = build_lm_invoker(model_id="scripted/late", config={})
    register_script("late", ["registered after build"])
    assert await late.invoke(prompt=PROMPT) == "registered after build"


async def test_scripted_exception_is_raised_as_is_at_its_turn():
    failure = RuntimeError("provider down")
    register_script("flaky", [failure, "recovered"])
    model = build_lm_invoker(model_id="scripted/flaky", config={"retry_config": {"max_retries": 3, "timeout": 1.0}})
    with pytest.raises(RuntimeError) as info:
        await model.invoke(prompt=PROMPT)
    assert info.value is failure
    assert await model.invoke(prompt=PROMPT) == "recovered"


async def test_a_scripted_exception_played_again_holds_only_its_last_traceback():
    failure = RuntimeError("provider down")
    register_script("down", [failure])

    def frames():
        count, frame = 0, failure.__traceback__
        while frame:
            count, frame = count + 1, frame.tb_next
        return count

    held = []
    for _ in range(3):
        with pytest.raises(RuntimeError):
            await build_lm_invoker(model_id="scripted/down").invoke(prompt=PROMPT)
        held.append(frames())
    assert held[0] == held[1] == held[2] > 0


async def test_unregistered_script_names_the_fix():
    with pytest.raises(ScriptError, match=r"register_script\('nothing'"):
        await build_lm_invoker(model_id="scripted/nothing", config={}).invoke(prompt=PROMPT)


@pytest.mark.parametrize("outputs, message", [
    ("just text", "must be a list"),
    ([42], "cannot script int"),
    ([{"respons": "typo"}], "unknown keys"),
    ([[{"args": {}}]], "record with 'name'"),
])
def test_bad_scripts_are_refused_when_registered(outputs, message):
    with pytest.raises(ValueError, match=message):
        register_script("bad", outputs)


async def test_a_failing_emitter_surfaces_its_own_error():
    from qorv_core.event.handler import BaseEventHandler

    class Broken(BaseEventHandler):
        async def emit(self, event):
            raise LookupError("handler broke")

    model = build_lm_invoker(model_id="scripted/x", config={"script": ["some words"]})
    with pytest.raises(LookupError, match="handler broke"):
        await model.invoke(prompt=PROMPT, event_emitter=EventEmitter(handlers=[Broken()]))
