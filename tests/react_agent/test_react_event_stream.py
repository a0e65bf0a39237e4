"""The ReAct agent's A2A event stream, event for event, through both model runtimes.

(a) the model invoker: the offline scripted model "scripted/<name>";
(b) a LangChain chat model: a scripted fake whose `bind_tools` returns itself.
"""

import json
from typing import Any
from unittest.mock import ANY

import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool, tool
from qorv_core.schema import Chunk
from qorv_inference.lm_invoker import register_script
from qorv_inference.schema import PromptRole, ToolCall, ToolResult

from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.artifact_helpers import create_artifact_command
from qorv_agents.utils.metadata_helper import Status

# Tools


@tool
def get_weather(city: str) -> str:
    """The weather in a city."""
    return f"rain in {city}"


@tool
def get_time(zone: str) -> str:
    """The time in a zone."""
    return f"noon in {zone}"


@tool
def broken(x: str) -> str:
    """Always fails."""
    raise ValueError("boom")


@tool
async def make_chart(title: str):
    """Draws a chart."""
    return create_artifact_command(
        result=f"chart {title} ready", artifact_data=b"png-bytes", artifact_name="chart.png", mime_type="image/png"
    )


@tool
def show_settings(topic: str, config: RunnableConfig) -> str:
    """Reports the settings this call received."""
    metadata = config.get("metadata", {})
    seen = {key: metadata[key] for key in ("api_timeout", "max_results", "user_id") if key in metadata}
    return json.dumps(seen, sort_keys=True)


class QuoteSearch(BaseTool):
    """A tool that keeps its outputs as reference chunks."""

    name: str = "quote_search"
    description: str = "Finds a quote."
    save_output_history: bool = True

    def _run(self, topic: str) -> str:
        return f"quote about {topic}"

    def _format_agent_reference(self, tool_output: Any) -> Chunk:
        return Chunk(id="ref-1", content=tool_output, metadata={"source": "quotes"})


REFERENCE = Chunk(id="ref-1", content="quote about rain", metadata={"source": "quotes"})

CHART_ARTIFACT = create_artifact_command(
    result="", artifact_data=b"png-bytes", artifact_name="chart.png", mime_type="image/png"
).update["artifacts"][0]


# Expected events, key for key. Execution times are measured, so any value matches them.


def usage(input_tokens: int, output_tokens: int) -> dict[str, int]:
    return {"input_tokens": input_tokens, "output_tokens": output_tokens, "total_tokens": input_tokens + output_tokens}


def turn(response: str = "", calls: tuple = (), tokens: tuple[int, int] = (1, 1)) -> dict[str, Any]:
    """One scripted model-invoker turn with fixed token usage."""
    return {
        "response": response,
        "tool_calls": [{"id": call_id, "name": name, "args": args} for call_id, name, args in calls],
        "token_usage": {"input_tokens": tokens[0], "output_tokens": tokens[1]},
    }


def tool_call_event(calls, content, step_usage, metadata=None) -> dict[str, Any]:
    return {
        "event_type": A2AStreamEventType.TOOL_CALL,
        "content": content,
        "tool_info": {"tool_calls": [{"name": n, "args": a} for n, a in calls], "status": "running"},
        "metadata": {**(metadata or {}), "status": "running"},
        "is_final": False,
        "artifacts": None,
        "references": None,
        "step_usage": step_usage,
    }


def tool_result_event(name, args, output, content=None, step_usage=None, artifacts=None, metadata=None, status="finished"):
    return {
        "event_type": A2AStreamEventType.TOOL_RESULT,
        "content": content or f"Processing with tools: {name}",
        "tool_info": {"name": name, "args": args, "output": output, "execution_time": ANY},
        "metadata": {**(metadata or {}), "status": status, "time": ANY},
        "is_final": False,
        "artifacts": artifacts,
        "references": None,
        "step_usage": step_usage,
    }


def final_event(content, step_usage, total_usage=None, references=None, metadata=None, event_type=None):
    event = {
        "event_type": event_type or A2AStreamEventType.FINAL_RESPONSE,
        "content": content,
        "tool_info": None,
        "metadata": dict(metadata or {}),
        "is_final": event_type is None,
        "artifacts": None,
        "references": references,
        "step_usage": step_usage,
    }
    if total_usage:
        event["total_usage"] = total_usage
    return event


def closing_event(total_usage=None, references=None, artifacts=None) -> dict[str, Any]:
    return {
        "event_type": A2AStreamEventType.FINAL_RESPONSE,
        "content": "Stream finished.",
        "tool_info": None,
        "metadata": {},
        "is_final": True,
        "artifacts": artifacts,
        "references": references,
        "step_usage": None,
        "total_usage": total_usage,
        "no_answer": True,
    }


async def collect(stream) -> list[dict[str, Any]]:
    return [event async for event in stream]


def react_agent(**kwargs):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    return LangGraphReactAgent(name="helper", instruction="Be brief.", **kwargs)


# (a) model invoker


INVOKER_CASES = {
    "plain answer": (
        [turn("Hello there.", tokens=(3, 2))],
        [],
        [final_event("Hello there.", usage(3, 2), usage(3, 2))],
    ),
    "tool call then answer": (
        [turn(calls=[("c1", "get_weather", {"city": "Oslo"})], tokens=(4, 1)), turn("Rain in Oslo.", tokens=(6, 3))],
        [get_weather],
        [
            tool_call_event([("get_weather", {"city": "Oslo"})], "Processing with tools: get_weather", usage(4, 1)),
            tool_result_event("get_weather", {"city": "Oslo"}, "rain in Oslo"),
            final_event("Rain in Oslo.", usage(6, 3), usage(10, 4)),
        ],
    ),
    "two tool calls in one turn run in model order": (
        [
            turn(calls=[("c1", "get_time", {"zone": "UTC"}), ("c2", "get_weather", {"city": "Rome"})]),
            turn("Noon, rain."),
        ],
        [get_weather, get_time],
        [
            tool_call_event(
                [("get_time", {"zone": "UTC"}), ("get_weather", {"city": "Rome"})],
                "Processing with tools: get_time, get_weather",
                usage(1, 1),
            ),
            tool_result_event("get_time", {"zone": "UTC"}, "noon in UTC"),
            tool_result_event("get_weather", {"city": "Rome"}, "rain in Rome"),
            final_event("Noon, rain.", usage(1, 1), usage(2, 2)),
        ],
    ),
    "tool error and unknown tool reach the model as text": (
        [turn(calls=[("c1", "broken", {"x": "a"}), ("c2", "missing", {})]), turn("Sorry.")],
        [broken],
        [
            tool_call_event([("broken", {"x": "a"}), ("missing", {})], "Processing with tools: broken, missing", usage(1, 1)),
            # The steps failed: they are reported stopped, not finished.
            tool_result_event("broken", {"x": "a"}, "Error executing tool 'broken': boom", status="stopped"),
            {
                **tool_result_event("missing", {}, "Error: Tool 'missing' not found."),
                "tool_info": {"name": "missing", "args": {}, "output": "Error: Tool 'missing' not found.", "execution_time": 0.0},
                "metadata": {"status": "stopped", "time": 0.0},
            },
            final_event("Sorry.", usage(1, 1), usage(2, 2)),
        ],
    ),
    "artifact from a command rides on the tool result": (
        [turn(calls=[("c1", "make_chart", {"title": "sales"})]), turn("Here it is.")],
        [make_chart],
        [
            tool_call_event([("make_chart", {"title": "sales"})], "Processing with tools: make_chart", usage(1, 1)),
            tool_result_event("make_chart", {"title": "sales"}, "chart sales ready", artifacts=[CHART_ARTIFACT]),
            final_event("Here it is.", usage(1, 1), usage(2, 2)),
        ],
    ),
    "references of a tool reach the final answer": (
        [turn(calls=[("c1", "quote_search", {"topic": "rain"})]), turn("A quote.")],
        [QuoteSearch()],
        [
            tool_call_event([("quote_search", {"topic": "rain"})], "Processing with tools: quote_search", usage(1, 1)),
            tool_result_event("quote_search", {"topic": "rain"}, "quote about rain"),
            final_event("A quote.", usage(1, 1), usage(2, 2), references=[REFERENCE]),
        ],
    ),
}


@pytest.mark.parametrize(("script", "tools", "expected"), INVOKER_CASES.values(), ids=INVOKER_CASES.keys())
async def test_invoker_event_stream(script, tools, expected):
    register_script("stream", script)
    agent = react_agent(model="scripted/stream", tools=tools)

    assert await collect(agent.arun_a2a_stream("question?")) == expected


async def test_invoker_sees_instruction_tool_calls_and_results():
    register_script("prompts", [turn(calls=[("c1", "get_weather", {"city": "Oslo"})]), turn("Rain.")])
    agent = react_agent(model="scripted/prompts", tools=[get_weather])

    result = await agent.arun("weather?")

    assert result["output"] == "Rain."
    second_prompt = agent.lm_invoker.prompts[1]
    assert second_prompt == [
        (PromptRole.SYSTEM, ["Be brief."]),
        (PromptRole.USER, ["weather?"]),
        (PromptRole.ASSISTANT, [ToolCall(id="c1", name="get_weather", args={"city": "Oslo"})]),
        (PromptRole.USER, [ToolResult(id="c1", output="rain in Oslo")]),
    ]
    assert [tool.name for tool in agent.lm_invoker.tools] == ["get_weather"]


async def test_model_failure_ends_the_stream_with_one_failure_record():
    register_script("down", [RuntimeError("provider down")])
    agent = react_agent(model="scripted/down")

    assert await collect(agent.arun_a2a_stream("hi")) == [{"status": "failed", "content": "Error: provider down"}]


class _RecordingEmitter:
    def __init__(self) -> None:
        self.values: list[Any] = []

    async def emit(self, event_type: Any = None, event_level: Any = None, value: Any = None) -> None:
        self.values.append(value)


async def test_run_emitter_wins_over_the_agent_emitter():
    register_script("emit", ["It is sunny.", "Still sunny."])
    own, per_run = _RecordingEmitter(), _RecordingEmitter()
    agent = react_agent(model="scripted/emit", event_emitter=own)

    await agent.arun("weather?", event_emitter=per_run)
    await agent.arun("again?")

    assert per_run.values == ["It ", "is ", "sunny."]
    assert own.values == ["Still ", "sunny."]


async def test_text_stream_relays_what_the_invoker_streams():
    register_script("text", [turn(calls=[("c1", "get_weather", {"city": "Oslo"})]), turn("Rain in Oslo.")])
    agent = react_agent(model="scripted/text", tools=[get_weather])

    assert await collect(agent.arun_stream("weather?")) == ["Rain ", "in ", "Oslo."]


async def test_text_stream_works_with_a_checkpointer_and_keeps_the_thread():
    from langgraph.checkpoint.memory import InMemorySaver

    register_script("saved", ["Rain in Oslo.", "Still rain."])
    agent = react_agent(model="scripted/saved", checkpointer=InMemorySaver())
    thread = {"thread_id": "t-1"}

    assert await collect(agent.arun_stream("weather?", configurable=thread)) == ["Rain ", "in ", "Oslo."]
    assert await collect(agent.arun_stream("and now?", configurable=thread)) == ["Still ", "rain."]
    saved = await agent._compiled_graph.aget_state({"configurable": thread})
    assert [m.content for m in saved.values["messages"]] == ["weather?", "Rain in Oslo.", "and now?", "Still rain."]


# Request metadata and per-tool configuration


async def test_request_tool_configs_reach_each_tool_but_no_event():
    register_script(
        "configs",
        [turn(calls=[("c1", "show_settings", {"topic": "a"}), ("c2", "get_weather", {"city": "Oslo"})]), turn("Done.")],
    )
    # The request names the tool as the host knows it; the agent matches it after sanitising.
    metadata = {"tool_configs": {"show settings": {"max_results": 3}}, "user_id": "u1"}
    agent = react_agent(
        model="scripted/configs",
        tools=[show_settings, get_weather],
        tool_configs={"api_timeout": 30, "show_settings": {"max_results": 10}},
    )

    events = await collect(agent.arun_a2a_stream("go", metadata=metadata))

    assert events[1] == tool_result_event(
        "show_settings",
        {"topic": "a"},
        '{"api_timeout": 30, "max_results": 3, "user_id": "u1"}',
        metadata={"user_id": "u1"},
    )
    assert ["tool_configs" in event["metadata"] for event in events] == [False] * 4
    assert events[-1]["metadata"] == {"user_id": "u1"}


async def test_tool_settings_do_not_leak_into_the_next_call_of_the_turn():
    register_script(
        "leak",
        [turn(calls=[("c1", "get_weather", {"city": "Oslo"}), ("c2", "show_settings", {"topic": "b"})]), turn("ok")],
    )
    metadata = {"tool_configs": {"get_weather": {"max_results": 99}}}
    agent = react_agent(model="scripted/leak", tools=[get_weather, show_settings])

    result = await agent.arun("go", metadata=metadata)

    show_message = result["full_final_state"]["messages"][3]
    assert show_message.content == "{}"


# Delegation


async def test_delegation_forwards_sub_agent_tool_events_and_returns_its_extras():
    register_script("sub", [turn(calls=[("s1", "quote_search", {"topic": "rain"})], tokens=(2, 1)), turn("Found one.", tokens=(3, 2))])
    register_script(
        "coordinator",
        [turn(calls=[("c1", "delegate_to_researcher", {"query": "rain quotes"})], tokens=(5, 1)), turn("Done.", tokens=(7, 2))],
    )
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    researcher = LangGraphReactAgent(name="researcher", model="scripted/sub", tools=[QuoteSearch()])
    coordinator = react_agent(model="scripted/coordinator", agents=[researcher])

    events = await collect(coordinator.arun_a2a_stream("find a quote"))

    sub_usage = usage(5, 3)
    assert events == [
        tool_call_event(
            [("delegate_to_researcher", {"query": "rain quotes"})],
            "Processing with sub-agents: delegate_to_researcher",
            usage(5, 1),
        ),
        {
            "event_type": A2AStreamEventType.TOOL_CALL,
            "content": "Processing with tools: quote_search",
            # Of the sub-agent's metadata, only how its step stands is forwarded (its time is the delegation's).
            "metadata": {"status": Status.RUNNING},
            "tool_info": {"tool_calls": [{"name": "quote_search", "args": {"topic": "rain"}}], "status": "running"},
            "is_final": False,
            "artifacts": None,
            "references": None,
        },
        {
            "event_type": A2AStreamEventType.TOOL_RESULT,
            "content": "Processing with tools: quote_search",
            "metadata": {"status": Status.FINISHED},
            "tool_info": {"name": "quote_search", "args": {"topic": "rain"}, "output": "quote about rain", "execution_time": ANY},
            "is_final": False,
            "artifacts": None,
            "references": None,
        },
        tool_result_event(
            "delegate_to_researcher",
            {"query": "rain quotes"},
            "[researcher] Found one.",
            content="Processing with sub-agents: delegate_to_researcher",
            step_usage=sub_usage,
        ),
        # The sub-agent's usage and references count for the coordinator's run.
        final_event("Done.", usage(7, 2), usage(17, 6), references=[REFERENCE]),
    ]


def _delegation_at_construction(researcher):
    return react_agent(model="scripted/coordinator", agents=[researcher])


def _delegation_registered_later(researcher):
    coordinator = react_agent(model="scripted/coordinator")
    coordinator.register_delegation_agents([researcher])
    return coordinator


def _delegation_tool_given_as_a_tool(researcher):
    from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

    return react_agent(model="scripted/coordinator", tools=DelegationToolManager().register_resources([researcher]))


def _delegation_tool_added_without_a_rebuild(researcher):
    from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

    coordinator = react_agent(model="scripted/coordinator", tools=[get_time])
    delegation_tools = DelegationToolManager().register_resources([researcher])
    coordinator.update_regular_tools([get_time, *delegation_tools], rebuild_graph=False)
    return coordinator


@pytest.mark.parametrize(
    "build_coordinator",
    [
        _delegation_at_construction,
        _delegation_registered_later,
        _delegation_tool_given_as_a_tool,
        _delegation_tool_added_without_a_rebuild,
    ],
)
async def test_sub_agent_tool_events_arrive_however_the_delegation_tool_joined(build_coordinator):
    register_script("sub", [turn(calls=[("s1", "quote_search", {"topic": "rain"})]), turn("Found one.")])
    register_script(
        "coordinator", [turn(calls=[("c1", "delegate_to_researcher", {"query": "rain quotes"})]), turn("Done.")]
    )
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    researcher = LangGraphReactAgent(name="researcher", model="scripted/sub", tools=[QuoteSearch()])
    events = await collect(build_coordinator(researcher).arun_a2a_stream("find a quote"))

    assert [(event["event_type"], event["content"]) for event in events] == [
        (A2AStreamEventType.TOOL_CALL, "Processing with sub-agents: delegate_to_researcher"),
        (A2AStreamEventType.TOOL_CALL, "Processing with tools: quote_search"),
        (A2AStreamEventType.TOOL_RESULT, "Processing with tools: quote_search"),
        (A2AStreamEventType.TOOL_RESULT, "Processing with sub-agents: delegate_to_researcher"),
        (A2AStreamEventType.FINAL_RESPONSE, "Done."),
    ]


@tool
def report_progress(step: str) -> str:
    """Report a step of a long job to whoever streams the run."""
    from langgraph.config import get_stream_writer

    get_stream_writer()(
        {"event_type": A2AStreamEventType.STATUS_UPDATE, "content": f"Working on {step}", "metadata": {}, "is_final": False}
    )
    return "reported"


async def test_a_record_a_host_tool_writes_to_the_stream_writer_reaches_the_event_stream():
    register_script("writer", [turn(calls=[("w1", "report_progress", {"step": "the index"})]), turn("Indexed.")])

    events = await collect(react_agent(model="scripted/writer", tools=[report_progress]).arun_a2a_stream("index it"))

    assert (A2AStreamEventType.STATUS_UPDATE, "Working on the index") in [
        (event["event_type"], event["content"]) for event in events
    ]
    assert events[-1]["content"] == "Indexed."


# (b) LangChain chat model


def ai(content="", calls=(), finish_reason=None, tokens=(2, 1)) -> AIMessage:
    return AIMessage(
        content=content,
        tool_calls=[{"id": call_id, "name": name, "args": args} for call_id, name, args in calls],
        response_metadata={"finish_reason": finish_reason} if finish_reason else {},
        usage_metadata=usage(*tokens),
    )


CHAT_CASES = {
    "plain answer": (
        [ai("Hello.", finish_reason="stop")],
        [],
        [final_event("Hello.", usage(2, 1), usage(2, 1))],
    ),
    "answer without a finish reason closes with the completion record": (
        [ai("Partial.")],
        [],
        [
            final_event("Partial.", usage(2, 1), event_type=A2AStreamEventType.CONTENT_CHUNK),
            closing_event(total_usage=usage(2, 1)),
        ],
    ),
    "answer cut off at the token limit fails naming the reason": (
        [ai("Partial.", finish_reason="length")],
        [],
        [
            # What the model wrote reaches the caller as a progress note, not as a chunk of the answer.
            final_event("Partial.", usage(2, 1), event_type=A2AStreamEventType.STATUS_UPDATE),
            {
                "status": "failed",
                "content": "Agent 'helper': the model's answer was cut off before it finished (finish reason 'length')",
            },
        ],
    ),
    "tool call then answer": (
        [ai(calls=[("c1", "get_weather", {"city": "Oslo"})], tokens=(4, 1)), ai("Rain.", finish_reason="stop")],
        [get_weather],
        [
            tool_call_event([("get_weather", {"city": "Oslo"})], "Processing with tools: get_weather", usage(4, 1)),
            tool_result_event("get_weather", {"city": "Oslo"}, "rain in Oslo"),
            final_event("Rain.", usage(2, 1), usage(6, 2)),
        ],
    ),
}


@pytest.mark.parametrize(("replies", "tools", "expected"), CHAT_CASES.values(), ids=CHAT_CASES.keys())
async def test_chat_model_event_stream(chat_model, replies, tools, expected):
    model = chat_model(*replies)
    agent = react_agent(model=model, tools=tools)

    assert await collect(agent.arun_a2a_stream("question?")) == expected
    # Bound once when the graph was built, not on every model turn.
    assert model.bound_tool_names == ([[t.name for t in tools]] if tools else [])


async def test_chat_model_prompt_starts_with_the_instruction(chat_model):
    model = chat_model(ai(calls=[("c1", "get_weather", {"city": "Oslo"})]), ai("Rain.", finish_reason="stop"))
    agent = react_agent(model=model, tools=[get_weather])

    await agent.arun("weather?")

    second = model.prompts[1]
    assert isinstance(second[0], SystemMessage) and second[0].content == "Be brief."
    assert [type(m).__name__ for m in second] == ["SystemMessage", "HumanMessage", "AIMessage", "ToolMessage"]


async def test_a_host_handler_of_the_calling_run_sees_every_model_turn(chat_model):
    """The agent adds its own handler to each model turn; the handlers of the run that calls the agent stay."""
    from langchain_core.callbacks import AsyncCallbackHandler
    from langchain_core.runnables import RunnableLambda

    class Recorder(AsyncCallbackHandler):
        def __init__(self) -> None:
            self.model_turns = 0

        async def on_chat_model_start(self, serialized: Any, messages: Any, **kwargs: Any) -> None:
            self.model_turns += 1

    model = chat_model(ai(calls=[("c1", "get_weather", {"city": "Oslo"})]), ai("Rain.", finish_reason="stop"))
    agent = react_agent(model=model, tools=[get_weather])
    recorder = Recorder()

    async def host_step(question: str) -> Any:
        return await agent.arun(question)

    result = await RunnableLambda(host_step).ainvoke("weather?", {"callbacks": [recorder]})

    assert result["output"] == "Rain."
    assert recorder.model_turns == 2


async def test_chat_model_prompt_follows_a_changed_instruction(chat_model):
    model = chat_model(ai("One.", finish_reason="stop"), ai("Two.", finish_reason="stop"))
    agent = react_agent(model=model)

    await agent.arun("first?")
    agent.instruction = "Be thorough."
    await agent.arun("second?")

    assert [prompt[0].content for prompt in model.prompts] == ["Be brief.", "Be thorough."]


@pytest.mark.parametrize("streaming", [True, False], ids=["ChatOpenAI streaming", "ChatOpenAI streaming=False"])
async def test_provider_model_is_sent_the_instruction_as_it_stands_on_each_turn(fake_openai, streaming):
    from langchain_openai import ChatOpenAI

    key = fake_openai.script(
        {"tool": "get_weather", "args": {"city": "Oslo"}}, {"text": "Rain."}, {"text": "Sun."}
    )
    # "Connection: close": a kept connection would belong to this test's loop, gone before the model is.
    model = ChatOpenAI(
        model="test-model",
        base_url=fake_openai.base_url,
        api_key=key,
        max_retries=0,
        streaming=streaming,
        default_headers={"Connection": "close"},
    )
    agent = react_agent(model=model, tools=[get_weather])

    await agent.arun("weather?")
    agent.instruction = "Be thorough."
    await agent.arun("again?")

    system_messages = [body["messages"][0] for body in fake_openai.requests[key]]
    assert system_messages == [
        {"role": "system", "content": "Be brief."},
        {"role": "system", "content": "Be brief."},
        {"role": "system", "content": "Be thorough."},
    ]


# Conversations kept by a checkpointer, and history passed in


async def test_a_second_turn_on_a_saved_thread_reports_only_its_own_events_usage_and_references():
    from langgraph.checkpoint.memory import InMemorySaver

    register_script(
        "thread",
        [
            turn(calls=[("c1", "quote_search", {"topic": "rain"})], tokens=(4, 1)),
            turn("A quote.", tokens=(6, 3)),
            turn("You are welcome.", tokens=(2, 2)),
        ],
    )
    agent = react_agent(model="scripted/thread", tools=[QuoteSearch()], checkpointer=InMemorySaver())
    thread = {"thread_id": "t-1"}

    first = await collect(agent.arun_a2a_stream("a quote?", configurable=thread))
    second = await collect(agent.arun_a2a_stream("thanks", configurable=thread))

    assert first[-1] == final_event("A quote.", usage(6, 3), usage(10, 4), references=[REFERENCE])
    assert second == [final_event("You are welcome.", usage(2, 2), usage(2, 2))]
    saved = await agent._compiled_graph.aget_state({"configurable": thread})
    assert saved.values["total_usage"] == usage(12, 6)


async def test_an_unfinished_second_turn_closes_with_its_own_usage_and_no_earlier_references(chat_model):
    from langgraph.checkpoint.memory import InMemorySaver

    model = chat_model(
        ai(calls=[("c1", "quote_search", {"topic": "rain"})], tokens=(4, 1)),
        ai("A quote.", finish_reason="stop", tokens=(6, 3)),
        ai("Partial", tokens=(5, 9)),
    )
    agent = react_agent(model=model, tools=[QuoteSearch()], checkpointer=InMemorySaver())
    thread = {"thread_id": "t-2"}
    await collect(agent.arun_a2a_stream("a quote?", configurable=thread))

    second = await collect(agent.arun_a2a_stream("more", configurable=thread))

    assert second == [
        final_event("Partial", usage(5, 9), event_type=A2AStreamEventType.CONTENT_CHUNK),
        closing_event(total_usage=usage(5, 9)),
    ]


async def test_history_passed_in_as_messages_is_not_reported_again(chat_model):
    earlier = [
        HumanMessage(content="Weather in Oslo?"),
        ai(calls=[("h1", "get_weather", {"city": "Oslo"})]),
        ToolMessage(content="rain in Oslo", tool_call_id="h1"),
        ai("Rain.", finish_reason="stop"),
    ]
    agent = react_agent(model=chat_model(ai("Still rain.", finish_reason="stop")), tools=[get_weather])

    events = await collect(agent.arun_a2a_stream("And now?", messages=earlier))

    assert events == [final_event("Still rain.", usage(2, 1), usage(2, 1))]


# Tools given in the configuration record


async def test_tools_given_only_in_the_configuration_record_run():
    from qorv_agents.agent.types import AgentConfig

    register_script("record", [turn(calls=[("c1", "get_weather", {"city": "Oslo"})]), turn("Rain in Oslo.")])
    record = AgentConfig(tools=[get_weather])
    agent = react_agent(model="scripted/record", config=record)
    other = react_agent(model="scripted/record", tools=[get_time], config=record)

    result = await agent.arun("weather?")

    assert result["full_final_state"]["messages"][2].content == "rain in Oslo"
    assert result["output"] == "Rain in Oslo."
    assert [tool.name for tool in agent.resolved_tools] == ["get_weather"]
    # The shared record was never written: the other agent has its own tools only.
    assert record.tools == [get_weather]
    assert [tool.name for tool in other.resolved_tools] == ["get_time"]


# Each provider's normal end


PROVIDER_ENDS = {
    "openai": {"finish_reason": "stop"},
    "anthropic": {"stop_reason": "end_turn"},
    "gemini": {"finish_reason": "STOP"},
}


@pytest.mark.parametrize("response_metadata", PROVIDER_ENDS.values(), ids=PROVIDER_ENDS.keys())
async def test_a_sub_agents_normal_end_is_its_answer_in_every_providers_spelling(chat_model, response_metadata):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    answer = AIMessage(content="Found one.", response_metadata=response_metadata, usage_metadata=usage(2, 1))
    researcher = LangGraphReactAgent(name="researcher", model=chat_model(answer))
    coordinator = react_agent(
        model=chat_model(
            ai(calls=[("c1", "delegate_to_researcher", {"query": "look"})]),
            AIMessage(content="Done.", response_metadata=response_metadata),
        ),
        agents=[researcher],
    )

    events = await collect(coordinator.arun_a2a_stream("find"))

    assert events[1]["tool_info"]["output"] == "[researcher] Found one."
    assert [event["content"] for event in events if event["is_final"]] == ["Done."]


async def test_the_invoker_is_given_its_tools_at_build_not_on_every_turn(monkeypatch):
    register_script("once", [turn(calls=[("c1", "get_weather", {"city": "Oslo"})]), turn("Rain."), turn("Still rain.")])
    agent = react_agent(model="scripted/once", tools=[get_weather])
    calls: list[list[str]] = []
    original = agent.lm_invoker.set_tools
    monkeypatch.setattr(agent.lm_invoker, "set_tools", lambda tools: (calls.append([t.name for t in tools]), original(tools)))

    await agent.arun("weather?")
    assert calls == []

    # Something else changed the shared invoker's tools: the next turn sets the agent's again.
    original([get_time])
    await agent.arun("again?")
    assert calls == [["get_weather"]]


async def test_tools_changed_without_a_rebuild_are_bound_at_the_next_turn(chat_model):
    model = chat_model(ai("Rain.", finish_reason="stop"), ai("Noon.", finish_reason="stop"))
    agent = react_agent(model=model, tools=[get_weather])

    await agent.arun("weather?")
    agent.update_regular_tools([get_weather, get_time], rebuild_graph=False)
    await agent.arun("time?")

    assert model.bound_tool_names == [["get_weather"], ["get_weather", "get_time"]]
