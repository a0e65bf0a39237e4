"""The executor's loop driven by the scripted model: answers, tool turns, nested agents and failures."""

import asyncio
import logging

import pytest
from langchain_core.tools import StructuredTool, tool
from qorv_inference.schema import PromptRole, ToolCall, ToolResult

from qorv_agents.executor.agent_executor import STOPPED_RESPONSE, AgentExecutor
from qorv_agents.tools.nested_agent_tool import NestedAgentTool

INSTRUCTION = "Answer about the weather."
WEATHER_OSLO = "Invoking: `get_weather` with `{'city': 'Oslo'}`\n"

LOOP_CASES = {
    "plain answer": dict(
        script=["Hello there."],
        output="Hello there.",
        events=[("response", "Hello "), ("response", "there.")],
        steps=[],
    ),
    "one tool call then answer": dict(
        script=[ToolCall(name="get_weather", args={"city": "Oslo"}), "Sunny."],
        output="Sunny.",
        events=[("data", WEATHER_OSLO), ("response", "Sunny.")],
        steps=[("call_get_weather_0", "get_weather", {"city": "Oslo"}, "Sunny in Oslo")],
    ),
    "several tool calls in one turn": dict(
        script=[
            {"response": "Checking.", "tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}, {"name": "get_time"}]},
            "Sunny at noon.",
        ],
        output="Sunny at noon.",
        events=[
            ("response", "Checking."),
            ("data", WEATHER_OSLO),
            ("data", "Invoking: `get_time` with `{}`\n"),
            ("response", "Sunny "),
            ("response", "at "),
            ("response", "noon."),
        ],
        steps=[
            ("call_get_weather_0", "get_weather", {"city": "Oslo"}, "Sunny in Oslo"),
            ("call_get_time_1", "get_time", {}, "12:00"),
        ],
    ),
    "unknown tool": dict(
        script=[ToolCall(name="get_stock", args={"symbol": "ACME"}), "No stock tool."],
        output="No stock tool.",
        events=[("data", "Invoking: `get_stock` with `{'symbol': 'ACME'}`\n"), ("response", "No "), ("response", "stock "), ("response", "tool.")],
        steps=[
            ("call_get_stock_0", "get_stock", {"symbol": "ACME"}, "get_stock is not a valid tool, try one of [get_weather, get_time]."),
        ],
    ),
}


@pytest.mark.parametrize("output_analytics", [False, True], ids=["text-output", "analytics-output"])
@pytest.mark.parametrize("case", LOOP_CASES.values(), ids=LOOP_CASES.keys())
async def test_scripted_runs(case, output_analytics, scripted, emitter, recorder, weather_tools):
    invoker = scripted("loop", case["script"], output_analytics=output_analytics)
    executor = AgentExecutor(INSTRUCTION, invoker, weather_tools, event_emitter=emitter, return_intermediate_steps=True)

    result = await executor.ainvoke({"input": "Weather in Oslo?"})

    assert result["output"] == case["output"]
    assert recorder.pairs == case["events"]
    assert [(a.tool, a.tool_input, obs) for a, obs in result["intermediate_steps"]] == [
        (name, args, obs) for _, name, args, obs in case["steps"]
    ]
    # Every turn rebuilds the prompt; the last one carries each step as one call and its result.
    expected_steps = []
    for call_id, name, args, observation in case["steps"]:
        expected_steps += [
            (PromptRole.ASSISTANT, [ToolCall(id=call_id, name=name, args=args)]),
            (PromptRole.USER, [ToolResult(id=call_id, output=observation)]),
        ]
    assert invoker.prompts[-1] == [
        (PromptRole.SYSTEM, [INSTRUCTION]),
        (PromptRole.USER, ["Weather in Oslo?"]),
        *expected_steps,
    ]
    assert invoker.remaining == 0


async def test_unknown_tool_is_logged_and_the_run_goes_on(scripted, weather_tools, caplog):
    invoker = scripted("unknown", [ToolCall(name="get_stock"), "Done."])
    executor = AgentExecutor(INSTRUCTION, invoker, weather_tools)

    with caplog.at_level(logging.WARNING, logger="qorv_agents.executor.agent_executor"):
        result = await executor.ainvoke({"input": "ACME?"})

    assert result["output"] == "Done."
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == [
        "Invalid tool requested: get_stock. Observation: get_stock is not a valid tool, try one of [get_weather, get_time]."
    ]


class ExecutorBackedAgent:
    """An agent whose own run is a multi-action executor over a scripted model."""

    name = "Weather Researcher"
    description = "Looks up the weather."

    def __init__(self, invoker, tools):
        self.invoker, self.tools = invoker, tools
        self.emitters: list = []

    async def arun(self, query, event_emitter=None, **kwargs):
        self.emitters.append(event_emitter)
        executor = AgentExecutor("Research.", self.invoker, self.tools, event_emitter=event_emitter)
        return await executor.ainvoke({"input": query})


async def test_nested_agent_events_reach_the_executors_emitter(scripted, emitter, recorder, weather_tools):
    nested_invoker = scripted("nested", [ToolCall(name="get_weather", args={"city": "Rome"}), "Warm in Rome."])
    nested_agent = ExecutorBackedAgent(nested_invoker, weather_tools[:1])
    researcher = NestedAgentTool(nested_agent)
    invoker = scripted("parent", [ToolCall(name="weather_researcher", args={"query": "Rome"}), "Rome is warm."])
    executor = AgentExecutor(
        INSTRUCTION, invoker, [researcher, *weather_tools], event_emitter=emitter, return_intermediate_steps=True
    )

    result = await executor.ainvoke({"input": "And Rome?"})

    assert result["output"] == "Rome is warm."
    assert nested_agent.emitters == [emitter]
    assert [obs for _, obs in result["intermediate_steps"]] == ["Warm in Rome."]
    assert recorder.pairs == [
        ("data", "Invoking: `weather_researcher` with `{'query': 'Rome'}`\n"),
        ("data", "Invoking: `get_weather` with `{'city': 'Rome'}`\n"),
        ("response", "Warm "),
        ("response", "in "),
        ("response", "Rome."),
        ("response", "Rome "),
        ("response", "is "),
        ("response", "warm."),
    ]


async def test_nested_agent_gets_none_from_an_executor_without_emitter(scripted, weather_tools):
    nested_agent = ExecutorBackedAgent(scripted("nested", ["Warm."]), [])
    invoker = scripted("parent", [ToolCall(name="weather_researcher", args={"query": "Rome"}), "Warm."])
    executor = AgentExecutor(INSTRUCTION, invoker, [NestedAgentTool(nested_agent)])

    assert executor.event_emitter is None and executor.agent.event_emitter is None
    assert (await executor.ainvoke({"input": "Rome?"}))["output"] == "Warm."
    assert nested_agent.emitters == [None]


@tool
def broken_tool(city: str) -> str:
    """Always fails."""
    raise ValueError(f"station for {city} offline")


FAILURE_CASES = {
    "model error on the first turn": ([RuntimeError("provider down")], RuntimeError, "provider down", []),
    "model error after a tool turn": (
        [ToolCall(name="get_weather", args={"city": "Oslo"}), RuntimeError("provider down")],
        RuntimeError,
        "provider down",
        [("data", WEATHER_OSLO)],
    ),
    "tool error": (
        [ToolCall(name="broken_tool", args={"city": "Oslo"}), "never reached"],
        ValueError,
        "station for Oslo offline",
        [("data", "Invoking: `broken_tool` with `{'city': 'Oslo'}`\n")],
    ),
}


@pytest.mark.parametrize(("script", "error", "message", "events"), FAILURE_CASES.values(), ids=FAILURE_CASES.keys())
async def test_failures_propagate_instead_of_answering(script, error, message, events, scripted, emitter, recorder, weather_tools):
    executor = AgentExecutor(INSTRUCTION, scripted("failing", script), [*weather_tools, broken_tool], event_emitter=emitter)

    with pytest.raises(error, match=message):
        await executor.ainvoke({"input": "Oslo?"})
    assert recorder.pairs == events


async def test_a_failed_tool_ends_the_other_tools_of_its_turn_with_the_run(scripted):
    ended = []
    never = asyncio.Event()

    @tool
    async def waiting_lookup(city: str) -> str:
        """Waits for an answer that never comes."""
        try:
            await never.wait()
        finally:
            ended.append(city)
        return "never"

    turn = {"tool_calls": [{"name": "waiting_lookup", "args": {"city": "Rome"}}, {"name": "broken_tool", "args": {"city": "Oslo"}}]}
    executor = AgentExecutor(INSTRUCTION, scripted("one-fails", [turn, "never reached"]), [waiting_lookup, broken_tool])

    with pytest.raises(ValueError, match="station for Oslo offline"):
        await executor.ainvoke({"input": "Rome and Oslo?"})
    # Nothing of the failed run keeps working after it has been reported.
    assert ended == ["Rome"]
    assert [task for task in asyncio.all_tasks() if task is not asyncio.current_task()] == []


async def test_overlapping_runs_on_one_executor_keep_their_own_steps(scripted):
    both_waiting = asyncio.Barrier(2)

    @tool
    async def meeting_lookup(city: str) -> str:
        """Answers once both runs are inside it."""
        await both_waiting.wait()
        return f"Sunny in {city}"

    # The shared model answers in call order: each run's tool turn, then the two answers.
    script = [ToolCall(name="meeting_lookup", args={"city": "Oslo"}), ToolCall(name="meeting_lookup", args={"city": "Rome"}), "first", "second"]
    invoker = scripted("overlap", script)
    executor = AgentExecutor(INSTRUCTION, invoker, [meeting_lookup], return_intermediate_steps=True)

    oslo, rome = await asyncio.wait_for(
        asyncio.gather(executor.ainvoke({"input": "Oslo?"}), executor.ainvoke({"input": "Rome?"})), 5
    )

    assert [obs for _, obs in oslo["intermediate_steps"]] == ["Sunny in Oslo"]
    assert [obs for _, obs in rome["intermediate_steps"]] == ["Sunny in Rome"]
    assert {oslo["output"], rome["output"]} == {"first", "second"}
    last_prompts = {prompt[1][1][0]: prompt[-1][1][0].output for prompt in invoker.prompts[2:]}
    assert last_prompts == {"Oslo?": "Sunny in Oslo", "Rome?": "Sunny in Rome"}


@tool
async def timed_out_lookup(city: str) -> str:
    """Its own upstream call times out."""
    return await asyncio.wait_for(asyncio.sleep(5), 0.001)


TIME_OUT_CASES = {
    "model times out": [TimeoutError("provider read timed out")],
    "tool times out": [ToolCall(name="timed_out_lookup", args={"city": "Oslo"}), "never reached"],
}


async def _stream_to_end(executor, inputs):
    return [chunk async for chunk in executor.astream(inputs)]


@pytest.mark.parametrize("run", [AgentExecutor.ainvoke, _stream_to_end], ids=["ainvoke", "astream"])
@pytest.mark.parametrize("script", TIME_OUT_CASES.values(), ids=TIME_OUT_CASES.keys())
async def test_a_time_out_inside_the_run_fails_it_instead_of_reporting_a_reached_limit(run, script, scripted):
    # No limit is set: a time-out of the model or of a tool is their failure, not the run's limit.
    executor = AgentExecutor(INSTRUCTION, scripted("timing-out", script), [timed_out_lookup])

    with pytest.raises(TimeoutError):
        await run(executor, {"input": "Oslo?"})


@tool
async def slow_lookup(city: str) -> str:
    """Takes its time."""
    await asyncio.sleep(5)
    return "late"


@pytest.mark.parametrize(
    ("limits", "script", "calls"),
    [
        ({"max_iterations": 2}, [ToolCall(name="get_weather", args={"city": "Oslo"})] * 3, 2),
        ({"max_execution_time": 0.05}, [ToolCall(name="slow_lookup", args={"city": "Oslo"}), "unused"], 1),
    ],
    ids=["iteration limit", "time limit"],
)
async def test_a_reached_limit_forces_the_stopped_answer(limits, script, calls, scripted, weather_tools):
    invoker = scripted("looping", script)
    executor = AgentExecutor(INSTRUCTION, invoker, [*weather_tools, slow_lookup], **limits)

    result = await executor.ainvoke({"input": "Oslo?"})

    assert result["output"] == STOPPED_RESPONSE
    assert len(invoker.prompts) == calls


async def test_blocking_runs_are_refused(scripted, weather_tools, caplog):
    executor = AgentExecutor(INSTRUCTION, scripted("sync", ["never"]), weather_tools)

    with pytest.raises(NotImplementedError, match="Please use the 'aplan' method."):
        executor.invoke({"input": "Oslo?"})
    assert "QORVMultiActionAgent synchronous 'plan' method was called" in caplog.text


@tool("get_weather")
def get_weather_copy(city: str) -> str:
    """Another weather source under the same name."""
    return f"Rainy in {city}"


@pytest.mark.parametrize(
    ("tools", "extra", "error", "message"),
    [
        (None, {}, TypeError, "tools must be a sequence of LangChain tools, got NoneType"),
        ([], {"agent": object()}, TypeError, "multiple values for keyword argument 'agent'"),
        ([], {"early_stopping_method": "generate"}, ValueError, "only early_stopping_method 'force', got 'generate'"),
        ([], {"max_iterations": 0}, ValueError, "max_iterations must be a positive number or None, got 0"),
        ([], {"max_iterations": -3}, ValueError, "max_iterations must be a positive number or None, got -3"),
        ([], {"max_execution_time": 0.0}, ValueError, "max_execution_time must be a positive number or None, got 0.0"),
        ([], {"max_execution_time": -1}, ValueError, "max_execution_time must be a positive number or None, got -1"),
    ],
    ids=[
        "no tools sequence", "agent given", "unsupported stopping method", "no iterations", "negative iterations",
        "no time", "negative time",
    ],
)
def test_construction_refuses_bad_arguments(tools, extra, error, message, scripted):
    with pytest.raises(error, match=message):
        AgentExecutor(INSTRUCTION, scripted("bad", ["x"]), tools, **extra)


def test_two_tools_of_one_name_are_refused_but_one_tool_given_twice_is_not(scripted, weather_tools):
    # The model could reach only one of two tools sharing a name; the other would be silently dropped.
    with pytest.raises(ValueError, match="two different tools are named 'get_weather'"):
        AgentExecutor(INSTRUCTION, scripted("dup", ["x"]), [*weather_tools, get_weather_copy])
    assert AgentExecutor(INSTRUCTION, scripted("same", ["x"]), [*weather_tools, weather_tools[0]]).agent.tools


def test_construction_shares_tools_and_passes_settings(scripted, weather_tools, emitter):
    given = tuple(weather_tools)
    memory = [(PromptRole.USER, ["earlier"])]
    executor = AgentExecutor(
        INSTRUCTION, scripted("build", ["x"]), given, max_iterations=3, event_emitter=emitter, prompt_memory=memory,
        return_intermediate_steps=True,
    )

    agent = executor.agent
    assert isinstance(agent.tools, list) and agent.tools == list(given)
    assert agent.get_allowed_tools() == ["get_weather", "get_time"]
    assert (agent.event_emitter, executor.event_emitter, agent.prompt_memory) == (emitter, emitter, memory)
    assert (executor.max_iterations, executor.max_execution_time, executor.handle_parsing_errors) == (3, None, True)
    assert executor.return_intermediate_steps is True


def _lookup_tool(return_direct, ran):
    def lookup(city: str) -> str:
        """Facts about a city."""
        ran.append(city)
        if city == "Atlantis":
            raise ValueError("no such city")
        return f"found {city}"

    return StructuredTool.from_function(lookup, return_direct=return_direct)


async def _run_to_output(executor, mode):
    if mode == "invoke":
        return (await executor.ainvoke({"input": "Tell me"}))["output"]
    chunks = [chunk async for chunk in executor.astream({"input": "Tell me"})]
    return next(chunk["output"] for chunk in chunks if "output" in chunk)


# A return_direct tool answers for the run only when it ran: a call it never ran goes back to the model as for
# any tool; a tool that raised fails the run either way.
@pytest.mark.parametrize("mode", ["invoke", "stream"])
@pytest.mark.parametrize("return_direct", [True, False], ids=["return_direct", "plain"])
@pytest.mark.parametrize(
    ("call", "ran", "refused"),
    [
        (ToolCall(id="c1", name="lookup", unreadable_args='{"city": "Osl'), [], True),
        (ToolCall(id="c1", name="lookup", args={"city": "Atlantis"}), ["Atlantis"], False),
        (ToolCall(id="c1", name="lookup", args={"city": "Oslo"}), ["Oslo"], False),
    ],
    ids=["unreadable", "raised", "valid"],
)
async def test_a_return_direct_tool_answers_only_when_it_ran(scripted, mode, return_direct, call, ran, refused):
    runs = []
    invoker = scripted("direct", [call, "from the model"])
    executor = AgentExecutor(INSTRUCTION, invoker, [_lookup_tool(return_direct, runs)])
    if ran == ["Atlantis"]:
        with pytest.raises(ValueError, match="no such city"):
            await _run_to_output(executor, mode)
    else:
        output = await _run_to_output(executor, mode)
        assert output == ("found Oslo" if return_direct and not refused else "from the model")
        second_prompt = str(invoker.prompts[1]) if len(invoker.prompts) > 1 else ""
        assert ("arguments are not valid JSON" in second_prompt) is refused
    assert runs == ran
