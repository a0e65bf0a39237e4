"""Planning one turn: prompt layout, reading the model's answer, announcing actions."""

import logging

import pytest
from langchain_core.agents import AgentAction, AgentFinish
from qorv_inference.schema import LMOutput, PromptRole, ToolCall, ToolResult

from qorv_agents.executor.agent_executor import STOPPED_RESPONSE, QORVMultiActionAgent

INSTRUCTION = "Be brief."
MEMORY = [(PromptRole.USER, ["earlier question"]), (PromptRole.ASSISTANT, ["earlier answer"])]


@pytest.fixture
def make_agent(scripted):
    def make(tools=(), event_emitter=None, prompt_memory=None, script=("unused",)):
        return QORVMultiActionAgent(
            instruction=INSTRUCTION,
            invoker=scripted("agent", list(script)),
            tools=list(tools),
            event_emitter=event_emitter,
            prompt_memory=prompt_memory,
        )

    return make


def _step(tool, tool_input, observation):
    return (AgentAction(tool=tool, tool_input=tool_input, log=""), observation)


def _call(call_id, name, args, output):
    return [(PromptRole.ASSISTANT, [ToolCall(id=call_id, name=name, args=args)]),
            (PromptRole.USER, [ToolResult(id=call_id, output=output)])]


PROMPT_CASES = {
    "first turn": (None, {"input": "weather"}, [], [(PromptRole.USER, ["weather"])]),
    "memory before the input": (MEMORY, {"input": "weather"}, [], [*MEMORY, (PromptRole.USER, ["weather"])]),
    "no input key, text tool input": (
        [],
        {"question": "ignored"},
        [_step("search", "weather", {"hits": 2})],
        _call("call_search_0", "search", {"query": "weather"}, {"hits": 2}),
    ),
    "step ids number the whole list": (
        None,
        {"input": "weather"},
        [_step("get_weather", {}, "rain"), _step("get_weather", {"city": "Oslo"}, "sun")],
        [(PromptRole.USER, ["weather"]), *_call("call_get_weather_0", "get_weather", {}, "rain"),
         *_call("call_get_weather_1", "get_weather", {"city": "Oslo"}, "sun")],
    ),
}


@pytest.mark.parametrize(("memory", "inputs", "steps", "after_system"), PROMPT_CASES.values(), ids=PROMPT_CASES.keys())
def test_prompt_layout(memory, inputs, steps, after_system, make_agent):
    prompt = make_agent(prompt_memory=memory)._create_prompt(steps, **inputs)

    assert prompt == [(PromptRole.SYSTEM, [INSTRUCTION]), *after_system]


@pytest.mark.parametrize("with_emitter", [True, False], ids=["emitter", "no emitter"])
async def test_tool_calls_become_actions_announced_in_order(with_emitter, make_agent, emitter, recorder):
    calls = [ToolCall(id="model-1", name="get_weather", args={"city": "Oslo", "days": 2}),
             ToolCall(id="model-2", name="get_time", args={})]
    agent = make_agent(event_emitter=emitter if with_emitter else None)

    actions = await agent._parse_response(LMOutput(response="Let me check.", tool_calls=calls))

    texts = ["Invoking: `get_weather` with `{'city': 'Oslo', 'days': 2}`\n", "Invoking: `get_time` with `{}`\n"]
    assert [(a.tool, a.tool_input, a.log) for a in actions] == [
        ("get_weather", {"city": "Oslo", "days": 2}, f"\n{texts[0]}\n"),
        ("get_time", {}, f"\n{texts[1]}\n"),
    ]
    assert recorder.pairs == ([("data", t) for t in texts] if with_emitter else [])
    assert all(e.level == "info" for e in recorder.events)


@pytest.mark.parametrize(
    ("response", "output", "log"),
    [
        (LMOutput(response="Sunny."), "Sunny.", "Sunny."),
        (LMOutput(response="", tool_calls=[]), "", ""),
        ("Plain text.", "Plain text.", "Plain text."),
        # Not text: the answer passes on as it is; the log, which must be text, gets its text form.
        ({"answer": 42}, {"answer": 42}, "{'answer': 42}"),
    ],
    ids=["output without tool calls", "empty output", "plain text", "other value"],
)
async def test_answers_without_tool_calls_finish(response, output, log, make_agent):
    finish = await make_agent()._parse_response(response)

    assert isinstance(finish, AgentFinish)
    assert (finish.return_values, finish.log) == ({"output": output}, log)


async def test_aplan_hands_prompt_and_emitter_to_the_invoker(make_agent, emitter):
    agent = make_agent(event_emitter=emitter, script=[ToolCall(name="get_time")])

    actions = await agent.aplan([_step("get_weather", {"city": "Oslo"}, "sun")], input="Time?")

    assert [a.tool for a in actions] == ["get_time"]
    assert agent.invoker.prompts == [agent._create_prompt([_step("get_weather", {"city": "Oslo"}, "sun")], input="Time?")]


def test_stopped_response_only_forces(make_agent):
    agent = make_agent()

    first = agent.return_stopped_response("force", [])
    first.return_values["output"] = "changed"
    second = agent.return_stopped_response("force", [])

    assert (second.return_values, second.log) == ({"output": STOPPED_RESPONSE}, STOPPED_RESPONSE + "\n")
    with pytest.raises(ValueError, match="^Got unsupported early_stopping_method `generate`$"):
        agent.return_stopped_response("generate", [])


def test_interface_values(make_agent):
    agent = make_agent()
    first = agent.tool_run_logging_kwargs()
    first["llm_prefix"] = ""

    assert agent.tool_run_logging_kwargs() == {}
    assert (agent.input_keys, agent.return_values, agent.get_allowed_tools()) == (["input"], ["output"], [])


def test_plan_refuses_after_a_warning(make_agent, caplog):
    with caplog.at_level(logging.WARNING, logger="qorv_agents.executor.agent_executor"):
        with pytest.raises(NotImplementedError, match="^Synchronous planning is not implemented. Please use the 'aplan' method.$"):
            make_agent().plan([], input="x")
    assert caplog.messages == [
        "QORVMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead."
    ]


def test_invalid_fields_fail_validation():
    with pytest.raises(ValueError, match="invoker"):
        QORVMultiActionAgent(instruction=INSTRUCTION, invoker="openai/gpt-4o", tools=[])
