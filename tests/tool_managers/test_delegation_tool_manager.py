import asyncio
import logging
import re
import threading
import uuid
from typing import Any, TypedDict

import pytest
from langgraph.graph import START, StateGraph
from langgraph.types import Command
from qorv_core.schema import Chunk

from qorv_agents.exceptions import run_error_result
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.langgraph.tool_call_output import ToolFailureText
from qorv_agents.utils.langgraph.tool_managers import DelegationToolManager
from qorv_agents.utils.langgraph.tool_managers import delegation_tool_manager

MANAGER_LOGGER = "qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager"

SEARCH_CALL_INFO = {"tool_calls": [{"name": "search", "args": {"q": "rain"}}], "status": "running"}
SEARCH_RESULT_INFO = {"name": "search", "args": {"q": "rain"}, "output": "wet", "execution_time": 0.1}


def sub_event(event_type, content="", **extra) -> dict[str, Any]:
    """An event as a graph sub-agent yields it: every key, with its own metadata and usage."""
    return {
        "event_type": event_type,
        "content": content,
        "metadata": {"langgraph_node": "agent", "thread_id": "sub-thread"},
        "tool_info": None,
        "is_final": False,
        "artifacts": None,
        "references": None,
        "step_usage": {"input_tokens": 1, "output_tokens": 1, "total_tokens": 2},
        "total_usage": None,
        **extra,
    }


TOOL_CALL = sub_event(A2AStreamEventType.TOOL_CALL, "Processing with tools: search", tool_info=SEARCH_CALL_INFO)
TOOL_RESULT = sub_event(
    A2AStreamEventType.TOOL_RESULT, "Completed search", tool_info=SEARCH_RESULT_INFO, artifacts=[{"id": "a1"}]
)
FINAL = sub_event(A2AStreamEventType.FINAL_RESPONSE, "It will rain.", is_final=True)


def forwarded(event_type, content, tool_info, artifacts=None, references=None) -> dict[str, Any]:
    return {
        "event_type": event_type,
        "content": content,
        "metadata": {},
        "tool_info": tool_info,
        "is_final": False,
        "artifacts": artifacts,
        "references": references,
    }


FORWARDED_CALL = forwarded(A2AStreamEventType.TOOL_CALL, "Processing with tools: search", SEARCH_CALL_INFO)
FORWARDED_RESULT = forwarded(
    A2AStreamEventType.TOOL_RESULT, "Processing with tools: search", SEARCH_RESULT_INFO, artifacts=[{"id": "a1"}]
)


def delegation_error(reason: str) -> dict[str, Any]:
    """The event a failed delegation writes: the reason once, the step marked stopped."""
    return {
        "event_type": A2AStreamEventType.ERROR,
        "content": f"Error in weather: {reason}",
        "metadata": {"status": "stopped"},
        "tool_info": {"name": "delegate_to_weather", "error": reason},
        "is_final": False,
    }


class ScriptedAgent:
    """A sub-agent that streams a fixed list of records, then optionally raises."""

    def __init__(self, name="weather", records=(), description="Answers weather questions", error=None, **attrs):
        self.name = name
        self.description = description
        self.records = list(records)
        self.error = error
        self.calls: list[tuple[str, dict[str, Any]]] = []
        for key, value in attrs.items():
            setattr(self, key, value)

    async def arun_a2a_stream(self, query, **kwargs):
        self.calls.append((query, kwargs))
        for record in self.records:
            yield record
        if self.error:
            raise self.error


class BlockingAgent:
    """A sub-agent with only a blocking `run`, which (like the real ones) runs its own loop."""

    def __init__(self, answer, name="legacy", **attrs):
        self.name = name
        self.description = "Old style"
        self.answer = answer
        self.calls: list[tuple[str, dict[str, Any]]] = []
        self.run_thread: threading.Thread | None = None
        for key, value in attrs.items():
            setattr(self, key, value)

    def run(self, query, **kwargs):
        self.calls.append((query, kwargs))
        self.run_thread = threading.current_thread()

        async def arun():
            await asyncio.sleep(0)
            if isinstance(self.answer, Exception):
                raise self.answer
            return self.answer

        return asyncio.run(arun())


class DelegationState(TypedDict):
    query: str
    result: Any


async def delegate_in_graph(agent, query="Will it rain?") -> tuple[Any, list[Any]]:
    """Run the agent's delegation tool from a graph node; return its result and the custom stream."""
    (tool,) = DelegationToolManager().register_resources([agent])

    async def call_tool(state: DelegationState) -> dict[str, Any]:
        return {"result": await tool.ainvoke({"query": state["query"]})}

    graph = StateGraph(DelegationState).add_node("delegate", call_tool).add_edge(START, "delegate").compile()
    custom: list[Any] = []
    final: dict[str, Any] = {}
    async for mode, data in graph.astream({"query": query}, stream_mode=["custom", "values"]):
        if mode == "custom":
            custom.append(data)
        else:
            final = data
    return final["result"], custom


@pytest.fixture
def written(monkeypatch) -> list[Any]:
    """Stand in for the graph run's writer where a test drives the tool outside a graph."""
    events: list[Any] = []
    monkeypatch.setattr(delegation_tool_manager, "get_stream_writer", lambda: events.append)
    return events


# Registration


def test_registration_makes_one_named_tool_per_agent_and_replaces_earlier_ones():
    manager = DelegationToolManager()
    agents = [ScriptedAgent("A"), ScriptedAgent("B", description="")]
    tools = manager.register_resources(agents)
    agents.clear()

    assert tools is manager.created_tools
    assert manager.get_resource_names() == ["A", "B"]
    assert [tool.name for tool in tools] == ["delegate_to_A", "delegate_to_B"]
    assert tools[0].description == (
        "Delegate tasks to internal agent 'A'. Use this when you need to: Answers weather questions"
    )
    assert tools[1].description == (
        "Delegate tasks to internal agent 'B'. Use this when you need to: coordinate with this agent"
    )
    assert list(tools[0].args) == ["query"]

    assert [tool.name for tool in manager.register_resources([ScriptedAgent("C")])] == ["delegate_to_C"]
    assert manager.get_resource_names() == ["C"]


def test_registering_nothing_logs_zero_counts(caplog):
    caplog.set_level(logging.INFO, logger=MANAGER_LOGGER)
    assert DelegationToolManager().register_resources([]) == []
    assert "DelegationToolManager: Created 0 streaming delegation tools for 0 agents" in caplog.messages


# Delegation inside a graph run


async def test_tool_events_are_forwarded_and_the_answer_is_prefixed():
    content = sub_event(A2AStreamEventType.CONTENT_CHUNK, "It will")
    status = sub_event(A2AStreamEventType.STATUS_UPDATE, "thinking")
    agent = ScriptedAgent(records=[status, TOOL_CALL, TOOL_RESULT, content, FINAL])

    result, custom = await delegate_in_graph(agent)

    assert custom == [FORWARDED_CALL, FORWARDED_RESULT]
    assert result == Command(update={"result": "[weather] It will rain.", "artifacts": [{"id": "a1"}]})
    assert agent.calls == [("Will it rain?", {})]


async def test_adk_style_sub_agent_forwards_nothing_and_answers_with_its_completed_record():
    agent = ScriptedAgent(
        records=[
            {"status": "working", "content": "Calling search"},
            {"status": "completed", "content": "Sunny."},
        ]
    )
    assert await delegate_in_graph(agent) == ("[weather] Sunny.", [])


async def test_final_record_carries_extras_as_a_state_update():
    usage = {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15}
    reference = Chunk(content="forecast page", metadata={"url": "http://example.invalid"})
    final = sub_event(
        A2AStreamEventType.FINAL_RESPONSE,
        "It will rain.",
        is_final=True,
        artifacts=[{"id": "chart"}],
        references=[reference],
        metadata={"langgraph_step": 3, "thread_id": "t", "checkpoint_ns": "", "kind": "answer"},
        total_usage=usage,
    )

    result, _ = await delegate_in_graph(ScriptedAgent(records=[final]))

    assert isinstance(result, Command)
    assert list(result.update.items()) == [
        ("result", "[weather] It will rain."),
        ("artifacts", [{"id": "chart"}]),
        ("metadata", {"kind": "answer"}),
        ("usage_metadata", usage),
        ("references", [reference]),
    ]


@pytest.mark.parametrize(
    ("error", "reason"),
    [
        pytest.param(ValueError("search backend down"), "search backend down", id="with-text"),
        # An error without text is named by its type, never an empty reason.
        pytest.param(TimeoutError(), "TimeoutError", id="without-text"),
    ],
)
async def test_sub_agent_error_after_tool_events_writes_one_error_event(error, reason):
    agent = ScriptedAgent(records=[TOOL_CALL, TOOL_RESULT], error=error)

    result, custom = await delegate_in_graph(agent)

    assert custom == [FORWARDED_CALL, FORWARDED_RESULT, delegation_error(reason)]
    assert result == f"Error calling agent weather: {reason}"


@pytest.mark.parametrize(
    ("records", "error_text"),
    [
        pytest.param(
            # "Error" is said once: the sub-agent's own text starts with it.
            [{"status": "failed", "content": "Error: model overloaded"}], "model overloaded", id="graph-failure"
        ),
        pytest.param(
            [{"status": "working", "content": "..."}, {"status": "canceled", "content": "The operation was canceled."}],
            "The operation was canceled.",
            id="canceled",
        ),
        pytest.param(
            [{"status": "auth_required", "content": {"message": "Sign in first.", "auth_url": "https://a.invalid/x"}}],
            "Sign in first. Visit https://a.invalid/x",
            id="auth-required",
        ),
        pytest.param([{"status": "failed", "content": ""}], "run ended with status 'failed'", id="failed-without-text"),
        pytest.param([{"status": "working", "content": "..."}], "run ended without a final response", id="no-final"),
        pytest.param([], "run ended without a final response", id="empty-stream"),
    ],
)
async def test_a_run_that_ends_without_an_answer_is_a_delegation_error(records, error_text):
    result, custom = await delegate_in_graph(ScriptedAgent(records=records))

    assert custom == [delegation_error(error_text)]
    assert result.endswith(error_text) and result.startswith("Error calling agent weather: ")


async def test_thread_ids_use_a_whole_fresh_uuid_per_call(written):
    agent = ScriptedAgent(records=[FINAL], thread_id_key="session")
    (tool,) = DelegationToolManager().register_resources([agent])

    await tool.ainvoke({"query": "one"})
    await tool.ainvoke({"query": "two"})

    thread_ids = []
    for _, kwargs in agent.calls:
        assert list(kwargs) == ["configurable"] and list(kwargs["configurable"]) == ["session"]
        thread_ids.append(kwargs["configurable"]["session"])
    for thread_id in thread_ids:
        match = re.fullmatch(r"delegation_to_weather_([0-9a-f]{32})", thread_id)
        assert match and uuid.UUID(hex=match.group(1)).version == 4
    assert thread_ids[0] != thread_ids[1]


async def test_fallback_run_goes_to_a_worker_thread():
    agent = BlockingAgent("Plain answer", thread_id_key="thread_id")

    result, custom = await delegate_in_graph(agent, query="old task")

    assert result == "[legacy] Plain answer"
    assert custom == []
    assert agent.run_thread is not threading.main_thread()
    ((query, kwargs),) = agent.calls
    assert query == "old task"
    assert re.fullmatch(r"delegation_to_legacy_[0-9a-f]{32}", kwargs["configurable"]["thread_id"])


@pytest.mark.parametrize(
    "answer",
    [
        pytest.param(RuntimeError("quota exceeded"), id="raised"),
        # An ADK agent's `run` gives its failure as an error record: no answer to hand on.
        pytest.param(run_error_result("Error in agent execution: quota exceeded", "quota exceeded", "s"), id="record"),
    ],
)
async def test_fallback_run_failure_is_a_delegation_error(answer):
    result, custom = await delegate_in_graph(BlockingAgent(answer))
    assert result == "Error calling agent legacy: quota exceeded"
    assert isinstance(result, ToolFailureText)
    assert [event["content"] for event in custom] == ["Error in legacy: quota exceeded"]


async def test_a_failing_error_writer_still_returns_the_error_text(monkeypatch, caplog):
    def broken_writer(event):
        raise OSError("stream closed")

    monkeypatch.setattr(delegation_tool_manager, "get_stream_writer", lambda: broken_writer)
    (tool,) = DelegationToolManager().register_resources([ScriptedAgent(error=ValueError("boom"))])

    assert await tool.ainvoke({"query": "q"}) == "Error calling agent weather: boom"
    assert not any("stream closed" in message for message in caplog.messages)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda tool: tool.ainvoke({"query": "q"}), id="invoked-outside-a-graph"),
        pytest.param(lambda tool: tool.coroutine(query="q"), id="called-outside-any-runnable"),
    ],
)
@pytest.mark.parametrize(
    ("records", "answer"),
    [
        pytest.param(
            [TOOL_CALL, TOOL_RESULT, FINAL],
            Command(update={"result": "[weather] It will rain.", "artifacts": [{"id": "a1"}]}),
            id="answers",
        ),
        pytest.param([TOOL_CALL], "Error calling agent weather: run ended without a final response", id="fails"),
    ],
)
async def test_outside_a_graph_run_the_delegation_runs_without_forwarding_events(call, records, answer):
    agent = ScriptedAgent(records=records)
    (tool,) = DelegationToolManager().register_resources([agent])

    assert await call(tool) == answer
    assert agent.calls == [("q", {})]


async def test_cancellation_passes_through_without_an_error_event(written):
    started = asyncio.Event()

    class StuckAgent(ScriptedAgent):
        async def arun_a2a_stream(self, query, **kwargs):
            yield TOOL_CALL
            started.set()
            await asyncio.Event().wait()
            yield FINAL

    (tool,) = DelegationToolManager().register_resources([StuckAgent()])
    call = asyncio.create_task(tool.ainvoke({"query": "q"}))
    await started.wait()
    call.cancel()

    with pytest.raises(asyncio.CancelledError):
        await call
    assert written == [FORWARDED_CALL]


# Streaming step


async def test_each_tool_event_is_written_before_the_next_record_is_read():
    written: list[Any] = []
    seen_when_resumed: list[int] = []

    class WatchingAgent(ScriptedAgent):
        async def arun_a2a_stream(self, query, **kwargs):
            for record in (TOOL_CALL, TOOL_RESULT, FINAL):
                yield record
                seen_when_resumed.append(len(written))

    final = await DelegationToolManager()._handle_delegation_streaming(WatchingAgent(), "q", {}, written.append)

    assert final == {**FINAL, "artifacts": [{"id": "a1"}]}
    assert seen_when_resumed == [1, 2, 2]


async def test_stream_is_drained_and_the_last_final_record_wins(written):
    second = sub_event(A2AStreamEventType.FINAL_RESPONSE, "second", is_final=True)
    agent = ScriptedAgent(records=[FINAL, "not a record", second, TOOL_CALL])

    final = await DelegationToolManager()._handle_delegation_streaming(agent, "q", {}, written.append)

    assert final is second
    assert written == [FORWARDED_CALL]


@pytest.mark.parametrize(
    ("chunk", "is_final"),
    [
        ({"status": "completed"}, True),
        ({"is_final": False, "status": "completed"}, True),
        ({"is_final": True, "status": "failed"}, True),
        ({"status": "working"}, False),
        ({"content": "x"}, False),
    ],
)
def test_final_record_test(chunk, is_final):
    assert DelegationToolManager()._is_delegation_chunk_final(chunk) is is_final


# Forwarding


@pytest.mark.parametrize(
    ("chunk", "expected"),
    [
        pytest.param(
            {
                "event_type": A2AStreamEventType.TOOL_CALL,
                "tool_info": {"tool_calls": [{"name": "A", "args": {}}, {"name": "B", "args": {}}]},
            },
            [
                forwarded(
                    A2AStreamEventType.TOOL_CALL,
                    "Processing with tools: A, B",
                    {"tool_calls": [{"name": "A", "args": {}}, {"name": "B", "args": {}}]},
                )
            ],
            id="call-member",
        ),
        pytest.param(
            {"event_type": "tool_call", "tool_info": {"tool_calls": [{"name": "A"}, {"name": "A"}, {"args": {}}]}},
            [
                forwarded(
                    A2AStreamEventType.TOOL_CALL,
                    "Processing with tools: A, A, unknown",
                    {"tool_calls": [{"name": "A"}, {"name": "A"}, {"args": {}}]},
                )
            ],
            id="call-text-repeated-and-unnamed",
        ),
        pytest.param(
            {"event_type": A2AStreamEventType.TOOL_CALL},
            [forwarded(A2AStreamEventType.TOOL_CALL, "Processing with tools: ", {})],
            id="call-without-tool-info",
        ),
        pytest.param(
            {"event_type": "tool_result", "tool_info": {"output": "x"}, "references": ["r"]},
            [
                forwarded(
                    A2AStreamEventType.TOOL_RESULT,
                    "Processing with tools: unknown_tool",
                    {"output": "x"},
                    references=["r"],
                )
            ],
            id="result-without-name",
        ),
        pytest.param({"event_type": "TOOL_CALL", "tool_info": {}}, [], id="member-name-text"),
        pytest.param({"event_type": "final_response", "content": "x"}, [], id="final-response"),
        pytest.param({"event_type": A2AStreamEventType.ERROR, "content": "x"}, [], id="error"),
        pytest.param({"status": "working", "content": "x"}, [], id="status-record"),
    ],
)
def test_forwarding(chunk, expected):
    written: list[Any] = []
    DelegationToolManager()._forward_sub_agent_chunk(chunk, written.append)
    assert written == expected
    if expected and "tool_info" in chunk:
        assert written[0]["tool_info"] is chunk["tool_info"]


def test_delegation_error_text_and_log(caplog):
    manager = DelegationToolManager()
    error = KeyError("missing")
    try:
        raise error
    except KeyError:
        text = manager._handle_delegation_error("N", error)

    assert text == "Error calling agent N: 'missing'"
    (record,) = [r for r in caplog.records if r.name == MANAGER_LOGGER]
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "DelegationToolManager: Error delegating to 'N': 'missing'"
    assert record.exc_info and record.exc_info[1] is error


# Results


@pytest.mark.parametrize(
    ("final_record", "expected"),
    [
        pytest.param(
            {"content": "T", "artifacts": None, "total_usage": None, "metadata": {"langgraph_node": "agent"}},
            "[N] T",
            id="nothing-worth-passing-on",
        ),
        pytest.param({"status": "completed", "content": "T"}, "[N] T", id="adk-completion"),
        pytest.param({"content": "T", "artifacts": "not a list"}, "[N] T", id="artifacts-not-a-list"),
    ],
)
def test_final_records_without_extras_give_plain_text(final_record, expected):
    manager = DelegationToolManager()
    result = manager._format_final_chunk_sub_agent_output(final_record)
    assert manager._handle_delegation_response_with_extras("N", result) == expected


def test_all_zero_usage_still_makes_a_state_update():
    manager = DelegationToolManager()
    usage = {"input_tokens": 0, "output_tokens": 0, "total_tokens": 0}
    result = manager._format_final_chunk_sub_agent_output({"content": "T", "total_usage": usage})

    command = manager._handle_delegation_response_with_extras("N", result)

    assert command.update == {"result": "[N] T", "usage_metadata": usage}


def test_final_record_without_content_answers_with_the_whole_record():
    manager = DelegationToolManager()
    output = manager._format_final_chunk_sub_agent_output({"is_final": True})
    assert output["output"] == str({"is_final": True})


def test_metadata_filter_drops_only_exact_internal_keys():
    metadata = {
        "langgraph_step": 1,
        "xlanggraph_step": 2,
        "Langgraph_node": 3,
        "thread_id": 4,
        "thread_id_2": 5,
        "checkpoint_ns": 6,
        "checkpoint_id": 7,
    }
    assert list(DelegationToolManager()._filter_metadata(metadata).items()) == [
        ("xlanggraph_step", 2),
        ("Langgraph_node", 3),
        ("thread_id_2", 5),
        ("checkpoint_id", 7),
    ]


def test_result_that_cannot_be_shaped_is_returned_in_printed_form(caplog):
    result = {"output": "X", "full_final_state": {"metadata": {1: "key that is not text"}}}

    shaped = DelegationToolManager()._handle_delegation_response_with_extras("N", result)

    assert shaped == str(result)
    warnings = [r.getMessage() for r in caplog.records if r.name == MANAGER_LOGGER and r.levelno == logging.WARNING]
    assert len(warnings) == 1
    assert warnings[0].startswith("DelegationToolManager: Error formatting delegation response from 'N': ")


# Blocking variant


def test_blocking_tool_runs_the_agent_and_reports_failures_as_text():
    manager = DelegationToolManager()
    ok = manager._create_delegation_tool(BlockingAgent("X"))
    failing = manager._create_delegation_tool(BlockingAgent(ValueError("nope"), name="bad"))
    failed_run = manager._create_delegation_tool(BlockingAgent(run_error_result("Error: nope", "nope", "s"), name="bad"))

    assert ok.name == "delegate_to_legacy"
    assert ok.invoke({"query": "q"}) == "[legacy] X"
    assert failing.invoke({"query": "q"}) == failed_run.invoke({"query": "q"}) == "Error calling agent bad: nope"


# A sub-agent starts clean


async def test_a_sub_agent_sees_nothing_of_the_calling_run_and_still_streams_its_events():
    from langchain_core.runnables import RunnableConfig
    from langchain_core.tools import tool
    from langgraph.checkpoint.memory import InMemorySaver
    from qorv_inference.lm_invoker import clear_scripts, register_script

    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    received: list[RunnableConfig] = []

    @tool
    def record_config(topic: str, config: RunnableConfig) -> str:
        """Records the run configuration it was called with."""
        received.append(config)
        return "recorded"

    def turn(response="", calls=()):
        tool_calls = [{"id": call_id, "name": name, "args": args} for call_id, name, args in calls]
        return {"response": response, "tool_calls": tool_calls, "token_usage": {"input_tokens": 1, "output_tokens": 1}}

    clear_scripts()
    register_script("clean-sub", [turn(calls=[("s1", "record_config", {"topic": "t"})]), turn("Recorded.")])
    register_script("clean-boss", [turn(calls=[("c1", "delegate_to_researcher", {"query": "go"})]), turn("Done.")])
    researcher = LangGraphReactAgent(name="researcher", model="scripted/clean-sub", tools=[record_config])
    boss = LangGraphReactAgent(
        name="boss", model="scripted/clean-boss", agents=[researcher], checkpointer=InMemorySaver()
    )
    parent = {"thread_id": "parent-thread-5521"}
    request = {"api_key": "SECRET-KEY-123", "user_id": "user-7731"}

    try:
        records = [r async for r in boss.arun_a2a_stream("q", metadata=request, configurable=parent)]
    finally:
        clear_scripts()

    [config] = received
    seen = repr({key: value for key, value in config.items() if key != "callbacks"})
    parent_checkpoints = [
        snapshot.config["configurable"]["checkpoint_id"]
        async for snapshot in boss._compiled_graph.aget_state_history({"configurable": parent})
    ]
    for secret in ("SECRET-KEY-123", "user-7731", "parent-thread-5521", *parent_checkpoints):
        assert secret not in seen
    assert "api_key" not in config["metadata"] and "user_id" not in config["metadata"]
    assert config["configurable"]["thread_id"].startswith("delegation_to_researcher_")
    assert [(record["event_type"], record["content"]) for record in records] == [
        (A2AStreamEventType.TOOL_CALL, "Processing with sub-agents: delegate_to_researcher"),
        (A2AStreamEventType.TOOL_CALL, "Processing with tools: record_config"),
        (A2AStreamEventType.TOOL_RESULT, "Processing with tools: record_config"),
        (A2AStreamEventType.TOOL_RESULT, "Processing with sub-agents: delegate_to_researcher"),
        (A2AStreamEventType.FINAL_RESPONSE, "Done."),
    ]


async def test_a_blocking_sub_agent_runs_without_the_calling_runs_configuration():
    from langchain_core.runnables.config import var_child_runnable_config

    seen: list[Any] = []

    class Recording(BlockingAgent):
        def run(self, query, **kwargs):
            seen.append(var_child_runnable_config.get())
            return super().run(query, **kwargs)

    result, _ = await delegate_in_graph(Recording("ok"))

    assert result == "[legacy] ok"
    assert seen == [None]


def files_on(event_type, *files, **extra) -> dict[str, Any]:
    return sub_event(event_type, "Done.", artifacts=list(files), tool_info=SEARCH_RESULT_INFO, **extra)


CHART = {"name": "chart.png", "data": "iVBOR", "mime_type": "image/png"}
CHART_DESCRIBED = {**CHART, "description": "the rain chart"}
CHART_REDRAWN = {**CHART, "data": "iVBOQ"}


@pytest.mark.parametrize(
    ("records", "files"),
    [
        pytest.param(
            [
                files_on(A2AStreamEventType.STATUS_UPDATE, {"id": "late"}),
                files_on(A2AStreamEventType.FINAL_RESPONSE, {"id": "a1"}, is_final=True),
                files_on(A2AStreamEventType.STATUS_UPDATE, {"id": "late"}),
            ],
            [{"id": "late"}, {"id": "a1"}],
            id="before-and-after-the-final-record-once",
        ),
        pytest.param(
            [files_on(A2AStreamEventType.TOOL_RESULT, CHART), FINAL],
            [CHART],
            id="on-a-tool-result-only",
        ),
        pytest.param(
            [
                files_on(A2AStreamEventType.TOOL_RESULT, CHART),
                files_on(A2AStreamEventType.FINAL_RESPONSE, CHART_DESCRIBED, CHART_REDRAWN, is_final=True),
            ],
            [CHART, CHART_REDRAWN],
            id="a-file-found-again-once-a-changed-file-kept",
        ),
        pytest.param(
            [files_on(A2AStreamEventType.TOOL_RESULT, CHART), {**FINAL, "artifacts": "not a list"}],
            [CHART],
            id="final-record-without-a-list",
        ),
    ],
)
async def test_the_files_of_every_record_join_the_final_one_each_once(written, records, files):
    final = next(record for record in records if record["is_final"])
    final_files = final["artifacts"]

    result = await DelegationToolManager()._handle_delegation_streaming(
        ScriptedAgent(records=records), "q", {}, written.append
    )

    assert result == {**final, "artifacts": files}
    assert final["artifacts"] is final_files
