"""The A2A event stream of a graph agent, checked record by record over scripted graph turns."""

import asyncio
import json
import logging
import threading
from typing import Any

import pytest
from langchain_core.messages import AIMessage, HumanMessage, SystemMessage, ToolMessage
from langgraph.config import get_stream_writer
from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from qorv_core.schema import Chunk

from qorv_agents.types import A2AStreamEventType as Kind
from qorv_agents.utils.artifact_helpers import file_identity
from qorv_agents.utils.metadata_helper import Status

MAPPING_LOGGER = "qorv_agents.agent.a2a_event_mapping"
REQUEST = {"tool_configs": {"search": {"depth": 2}}, "user": "u1"}
# The request metadata the events carry: the tools' own settings are for the tools only.
SHOWN = {"user": "u1"}
U1 = {"input_tokens": 3, "output_tokens": 2, "total_tokens": 5}
U2 = {"input_tokens": 10, "output_tokens": 4, "total_tokens": 14}
REF_A = Chunk(id="a", content="alpha")
REF_A_AGAIN = Chunk(id="a2", content="alpha")
REF_B = Chunk(id="b", content="beta")
CHART = {"name": "chart.png", "data": "iVBOR", "mime_type": "image/png"}
TABLE = {"name": "table.csv", "data": "a,b", "mime_type": "text/csv"}
LINK_A = {"uri": "https://files.test/a.pdf"}
LINK_B = {"uri": "https://files.test/b.pdf"}
SUB_AGENT_CALL = {"event_type": Kind.TOOL_CALL, "content": "Processing with tools: add", "metadata": {"sub": True}}


def stop(content: Any, usage: dict[str, int] | None = None) -> AIMessage:
    return AIMessage(content=content, response_metadata={"finish_reason": "stop"}, usage_metadata=usage)


def asks(*calls: tuple[str, dict[str, Any]], usage=None) -> AIMessage:
    tool_calls = [{"name": name, "args": args, "id": f"c{i}"} for i, (name, args) in enumerate(calls)]
    return AIMessage(content="Let me check.", tool_calls=tool_calls, usage_metadata=usage)


def result(name: str, args: dict[str, Any], output: Any, seconds: float, call_id: str = "c0", **extra) -> ToolMessage:
    record = {"name": name, "args": args, "output": output, "time": seconds}
    return ToolMessage(content=str(output), tool_call_id=call_id, tool_calls=record, **extra)


def event(kind, content, tool_info=None, metadata=None, is_final=False, artifacts=None, references=None,
          step_usage=None, **total) -> dict[str, Any]:
    record = {
        "event_type": kind,
        "content": content,
        "tool_info": tool_info,
        "metadata": metadata if metadata is not None else {},
        "is_final": is_final,
        "artifacts": artifacts,
        "references": references,
        "step_usage": step_usage,
    }
    record.update(total)
    return record


def completion(artifacts=None, references=None, total_usage=None) -> dict[str, Any]:
    # The closing words are flagged as no answer: readers take the flag, not the text.
    return event(Kind.FINAL_RESPONSE, "Stream finished.", is_final=True, artifacts=artifacts,
                 references=references, step_usage=None, total_usage=total_usage, no_answer=True)


def emit_custom(*records):
    def turn(state):
        writer = get_stream_writer()
        for record in records:
            writer(record)
        return {}

    return turn


def fail(error: Exception):
    def turn(state):
        raise error

    return turn


def assert_records(records: list[dict[str, Any]], expected: list[dict[str, Any]]) -> None:
    """Equal records with their keys in the same order."""
    assert [list(record.items()) for record in records] == [list(record.items()) for record in expected]


async def collect(stream) -> list[dict[str, Any]]:
    return [record async for record in stream]


CASES = [
    pytest.param(
        [{"messages": [stop("Hello.", U1)], "total_usage": U1, "references": [REF_A, REF_A_AGAIN]}],
        [
            event(Kind.FINAL_RESPONSE, "Hello.", metadata=SHOWN, is_final=True,
                  references=[REF_A, REF_A_AGAIN], step_usage=U1, total_usage=U1),
        ],
        id="final-answer-carries-state-references-unvalidated-and-total-usage",
    ),
    pytest.param(
        [
            {"messages": [asks(("search", {"q": "rain"}), ("search", {"q": "snow"}), ("delegate_to_math", {}),
                               usage=U1)], "total_usage": U1},
            {
                "messages": [result("search", {"q": "rain"}, "wet", 0.25),
                             result("delegate_to_math", {}, "[math] 4", 1.5, "c2")],
                "artifacts": [CHART],
            },
            {"messages": [stop("Rain, then snow.", U2)], "total_usage": U2, "artifacts": [CHART]},
        ],
        [
            event(Kind.TOOL_CALL, "Processing with sub-agents: search, delegate_to_math",
                  tool_info={"tool_calls": [{"name": "search", "args": {"q": "rain"}},
                                            {"name": "search", "args": {"q": "snow"}},
                                            {"name": "delegate_to_math", "args": {}}], "status": "running"},
                  metadata={**SHOWN, "status": Status.RUNNING}, step_usage=U1),
            event(Kind.TOOL_RESULT, "Processing with tools: search",
                  tool_info={"name": "search", "args": {"q": "rain"}, "output": "wet", "execution_time": 0.25},
                  metadata={**SHOWN, "status": Status.FINISHED, "time": 0.25}, artifacts=[CHART]),
            event(Kind.TOOL_RESULT, "Processing with sub-agents: delegate_to_math",
                  tool_info={"name": "delegate_to_math", "args": {}, "output": "[math] 4", "execution_time": 1.5},
                  metadata={**SHOWN, "status": Status.FINISHED, "time": 1.5}),
            event(Kind.FINAL_RESPONSE, "Rain, then snow.", metadata=SHOWN, is_final=True, step_usage=U2,
                  total_usage=U2),
        ],
        id="tool-round-artifact-rides-once-on-first-result",
    ),
    pytest.param(
        [
            {"messages": [AIMessage(content="Partial", response_metadata={"model": "m"})],
             "references": [REF_A, REF_A_AGAIN, "not a chunk", REF_B], "total_usage": U2},
            {"artifacts": [TABLE, dict(TABLE, mime_type="text/plain")]},
        ],
        [
            event(Kind.CONTENT_CHUNK, "Partial", metadata=SHOWN),
            completion(artifacts=[TABLE, dict(TABLE, mime_type="text/plain")], references=[REF_A, REF_B],
                       total_usage=U2),
        ],
        id="unfinished-answer-closes-with-validated-completion",
    ),
    pytest.param(
        [{"artifacts": [LINK_A, LINK_B]}],
        [completion(artifacts=[LINK_A, LINK_B])],
        id="links-in-one-record-each-pass",
    ),
    pytest.param(
        [{"artifacts": [LINK_A]}, {"artifacts": [LINK_A, LINK_B, {"note": "kept"}]}],
        [completion(artifacts=[LINK_A, LINK_B, {"note": "kept"}])],
        id="a-link-from-each-call-and-a-note-pass",
    ),
    pytest.param(
        [{"artifacts": [LINK_A, dict(LINK_A), CHART, dict(CHART, description="again")]}, {"artifacts": [LINK_A]}],
        [completion(artifacts=[LINK_A, CHART])],
        id="the-same-file-twice-passes-once",
    ),
    pytest.param(
        [{"artifacts": [dict(LINK_A, name="r.pdf"), dict(LINK_B, name="r.pdf"), dict(LINK_A, name="a.pdf")]}],
        [completion(artifacts=[dict(LINK_A, name="r.pdf"), dict(LINK_B, name="r.pdf"), dict(LINK_A, name="a.pdf")])],
        id="named-links-pass-by-link-and-name",
    ),
    pytest.param(
        [{"messages": [AIMessage(content="", response_metadata={"finish_reason": "stop"})]}],
        [completion()],
        id="empty-answer-is-no-event-and-not-final",
    ),
    pytest.param(
        [{"messages": [AIMessage(content=[{"type": "text", "text": "Hi"}])]}],
        [event(Kind.CONTENT_CHUNK, [{"type": "text", "text": "Hi"}], metadata=SHOWN), completion()],
        id="content-blocks-pass-unchanged-without-finish-reason",
    ),
    pytest.param(
        [{"messages": [stop([{"type": "text", "text": "Hi, "}, {"type": "refusal", "refusal": "no more."}])]}],
        [event(Kind.FINAL_RESPONSE, "Hi, no more.", metadata=SHOWN, is_final=True)],
        id="final-answer-in-text-blocks-is-its-text",
    ),
    pytest.param(
        [{"messages": [ToolMessage(content="raw", tool_call_id="x",
                                   response_metadata={"usage_metadata": U1})]}],
        [
            event(Kind.TOOL_RESULT, "Processing with tools: unknown",
                  tool_info={"name": "unknown", "args": {}, "output": "raw", "execution_time": None},
                  metadata={**SHOWN, "status": Status.FINISHED, "time": None}, step_usage=U1),
            completion(),
        ],
        id="tool-message-without-call-record-uses-defaults",
    ),
    pytest.param(
        [
            emit_custom(SUB_AGENT_CALL,
                        {"event_type": Kind.STATUS_UPDATE, "content": "  "},
                        {"event_type": Kind.STATUS_UPDATE, "content": "working"},
                        {"event_type": "status_update", "content": ""}),
            {"messages": [stop("Done.")]},
        ],
        [
            SUB_AGENT_CALL,
            {"event_type": Kind.STATUS_UPDATE, "content": "working"},
            {"event_type": "status_update", "content": ""},
            event(Kind.FINAL_RESPONSE, "Done.", metadata=SHOWN, is_final=True),
        ],
        id="custom-records-pass-unchanged-blank-status-dropped",
    ),
    pytest.param(
        [{"messages": [stop("First.")]}, {"messages": [stop("Second.")]}],
        [
            event(Kind.FINAL_RESPONSE, "First.", metadata=SHOWN, is_final=True),
            event(Kind.FINAL_RESPONSE, "Second.", metadata=SHOWN, is_final=True),
        ],
        id="final-event-does-not-end-the-stream",
    ),
    pytest.param(
        [{"messages": [stop("Done.")]}, {"artifacts": [CHART]}],
        [
            event(Kind.FINAL_RESPONSE, "Done.", metadata=SHOWN, is_final=True),
            event(Kind.STATUS_UPDATE, "", metadata=SHOWN, artifacts=[CHART]),
        ],
        id="artifacts-found-after-the-answer-ride-on-a-trailing-record",
    ),
    pytest.param(
        [{"artifacts": [CHART]}, fail(ValueError("model down"))],
        [{"status": "failed", "content": "Error: model down", "artifacts": [CHART]}],
        id="failure-record-carries-pending-artifacts",
    ),
    pytest.param(
        [{"messages": [stop("Hi.")]}, {"messages": [result("search", {}, "x", 0.1)]}, fail(KeyError("boom"))],
        [
            event(Kind.FINAL_RESPONSE, "Hi.", metadata=SHOWN, is_final=True),
            event(Kind.TOOL_RESULT, "Processing with tools: search",
                  tool_info={"name": "search", "args": {}, "output": "x", "execution_time": 0.1},
                  metadata={**SHOWN, "status": Status.FINISHED, "time": 0.1}),
            {"status": "failed", "content": "Error: 'boom'"},
        ],
        id="failure-after-events-ends-with-failure-record",
    ),
]


@pytest.mark.parametrize(("script", "expected"), CASES)
async def test_a2a_stream_records(gd, script, expected):
    agent = gd.ScriptedGraphAgent(script=script)

    records = await collect(agent.arun_a2a_stream("question", metadata=REQUEST, configurable={"thread_id": "t"}))

    assert_records(records, expected)


async def test_failure_is_logged_with_traceback(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(script=[fail(ValueError("model down"))])

    await collect(agent.arun_a2a_stream("q"))

    [failure] = [r for r in agent_logs.records if r.levelno == logging.ERROR]
    assert failure.getMessage() == "Error in agent stream: model down"
    assert failure.exc_info is not None


async def test_a2a_stream_through_a_chat_model_and_tool(gd):
    """A real model turn with a tool call, the tool's run, then the final answer."""
    model = gd.MessagesModel(responses=[
        AIMessage(content="", tool_calls=[{"name": "get_weather", "args": {"city": "Oslo"}, "id": "w1"}]),
        AIMessage(content="It is sunny.", response_metadata={"finish_reason": "stop"}),
    ])
    agent = gd.chat_agent(model, tools=[gd.get_weather])

    records = await collect(agent.arun_a2a_stream("Weather in Oslo?"))

    assert_records(records, [
        event(Kind.TOOL_CALL, "Processing with tools: get_weather",
              tool_info={"tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}], "status": "running"},
              metadata={"status": Status.RUNNING}),
        event(Kind.TOOL_RESULT, "Processing with tools: get_weather",
              tool_info={"name": "get_weather", "args": {"city": "Oslo"}, "output": "Sunny in Oslo",
                         "execution_time": 0.5},
              metadata={"status": Status.FINISHED, "time": 0.5}),
        event(Kind.FINAL_RESPONSE, "It is sunny.", is_final=True),
    ])


async def test_history_passed_in_is_not_reported_again(gd):
    """Only this run's messages become events: an earlier answer in the history is no answer now."""
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("New.")]}])
    earlier = [HumanMessage(content="before"), stop("Old answer."), SystemMessage(content="sys")]
    snapshot = [message.model_copy() for message in earlier]

    records = await collect(agent.arun_a2a_stream("q", messages=earlier))

    assert [(r["event_type"], r["content"]) for r in records] == [(Kind.FINAL_RESPONSE, "New.")]
    assert earlier == snapshot


async def test_a2a_stream_keeps_running_with_a_live_event_emitter_in_the_state(gd):
    """A snapshot holding an emitter that is being read cannot be deep-copied; the run goes on."""
    handler = StreamEventHandler(name="live")
    emitter = EventEmitter(handlers=[handler])
    reader = asyncio.create_task(collect(handler.stream()))
    await asyncio.sleep(0)
    agent = gd.ScriptedGraphAgent(script=[
        {"event_emitter": emitter},
        {"messages": [AIMessage(content="half", response_metadata={"model": "m"})],
         "total_usage": U1},
    ])

    records = await collect(agent.arun_a2a_stream("q"))

    await emitter.close()
    await reader
    assert records[-1] == completion(total_usage=U1)


async def test_input_errors_reach_the_consumer_before_any_record(gd):
    agent = gd.ScriptedGraphAgent(script=[{}])
    stream = agent.arun_a2a_stream("q", configurable="not a mapping")

    with pytest.raises(TypeError):
        await anext(stream)


# Message-to-event mapping details


@pytest.mark.parametrize(
    ("names", "text"),
    [
        (["search", "search", "fetch"], "Processing with tools: search, fetch"),
        (["search", "delegate_to_math"], "Processing with sub-agents: search, delegate_to_math"),
        (["delegate_math"], "Processing with tools: delegate_math"),
        (["delegate_toolbox"], "Processing with sub-agents: delegate_toolbox"),
    ],
)
def test_tool_processing_text(gd, names, text):
    agent = gd.ScriptedGraphAgent()
    assert agent._get_tool_processing_content(names) == text


@pytest.mark.parametrize(
    ("message", "expected_kind", "is_final"),
    [
        (AIMessage(content="x", response_metadata={"finish_reason": "stop"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"stop_reason": "end_turn"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"stop_reason": "stop_sequence"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"finish_reason": "STOP"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"done_reason": "stop"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"stopReason": "end_turn"}), Kind.FINAL_RESPONSE, True),
        (AIMessage(content="x", response_metadata={"finish_reason": "length"}), Kind.STATUS_UPDATE, False),
        (AIMessage(content="x", response_metadata={"stop_reason": "max_tokens"}), Kind.STATUS_UPDATE, False),
        (AIMessage(content="x", response_metadata={"finish_reason": "MAX_TOKENS"}), Kind.STATUS_UPDATE, False),
        (AIMessage(content="x", response_metadata={"finish_reason": "content_filter"}), Kind.STATUS_UPDATE, False),
        (AIMessage(content="x", response_metadata={"model": "m"}), Kind.CONTENT_CHUNK, False),
        (HumanMessage(content="x"), None, False),
        (AIMessage(content="", tool_calls=[]), None, False),
    ],
    ids=[
        "openai-stop", "anthropic-end-turn", "anthropic-stop-sequence", "gemini-STOP", "ollama-done-stop",
        "bedrock-end-turn", "openai-length", "anthropic-max-tokens", "gemini-MAX_TOKENS", "content-filter",
        "no-finish-reason", "human", "empty-ai",
    ],
)
def test_message_kinds(gd, message, expected_kind, is_final):
    agent = gd.ScriptedGraphAgent()

    built, final = agent._parse_a2a_stream_message(message)

    assert final is is_final
    assert (built["event_type"] if built else None) == expected_kind


def test_metadata_merge_keeps_request_order_and_event_values(gd):
    agent = gd.ScriptedGraphAgent()
    built = {"metadata": {"status": Status.RUNNING, "time": 1.0}}

    agent._merge_event_metadata(built, {"metadata": {"status": "client", "user": "u1"}})

    assert list(built["metadata"].items()) == [("status", Status.RUNNING), ("user", "u1"), ("time", 1.0)]


def test_artifacts_are_deduplicated_by_their_contents(gd, caplog):
    caplog.set_level(logging.INFO, logger=MAPPING_LOGGER)
    agent = gd.ScriptedGraphAgent()
    pending: list[dict[str, Any]] = []
    seen: set[str] = set()
    raw = {"name": "blob", "data": b"\x00\x01"}

    agent._process_artifacts({"artifacts": [CHART, raw]}, pending, seen)
    agent._process_artifacts({"artifacts": [CHART, raw, dict(CHART, description="same")]}, pending, seen)

    assert pending == [CHART, raw]
    assert pending[0] is CHART
    assert seen == {file_identity(CHART), file_identity(raw)}
    assert [record.getMessage() for record in caplog.records if record.name == MAPPING_LOGGER] == [
        "Agent 'scripted': Artifacts: 2",
        "Agent 'scripted': Artifacts: 3",
    ]


# Closing, and the MCP preparation in front of the stream


async def test_closing_the_stream_early_with_mcp_servers_logs_once(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("One.")]}, {"messages": [stop("Two.")]}])
    agent.mcp_config = {"weather": {"url": "http://127.0.0.1:9/mcp"}}
    agent._register_mcp_tools = _no_mcp_tools
    stream = agent.arun_a2a_stream("q")

    first = await anext(stream)
    await stream.aclose()

    assert first["content"] == "One."
    assert "A2A stream closed by client. MCP cleanup handled." in gd.lines(agent_logs, logging.INFO)


async def _no_mcp_tools(client=None):
    return None


def _raising(error: Exception):
    async def register(client=None):
        raise error

    return register


@pytest.mark.parametrize(
    ("error", "records", "raised"),
    [
        (ValueError("bad server"), [{"status": "failed", "content": "MCP Error: bad server"}], None),
        (RuntimeError("Failed to register MCP tools: down"), [], RuntimeError),
        (RuntimeError("Attempted to exit cancel scope in a different task"), [], None),
    ],
    ids=["value-error-becomes-record", "runtime-error-raised", "cancel-scope-cleanup-suppressed"],
)
async def test_mcp_preparation_failures(gd, error, records, raised):
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("never")]}])
    agent.mcp_config = {"weather": {"url": "http://127.0.0.1:9/mcp"}}
    agent._register_mcp_tools = _raising(error)

    if raised:
        with pytest.raises(raised, match="down"):
            await collect(agent.arun_a2a_stream("q"))
    else:
        assert await collect(agent.arun_a2a_stream("q")) == records


async def test_input_error_with_mcp_servers_becomes_mcp_record(gd):
    """Without a record for it the executor would never hear of the failure."""
    agent = gd.ScriptedGraphAgent(script=[{}])
    agent.mcp_config = {"weather": {"url": "http://127.0.0.1:9/mcp"}}
    agent._register_mcp_tools = _no_mcp_tools

    records = await collect(agent.arun_a2a_stream("q", configurable=5))

    assert records == [
        {
            "status": "failed",
            "content": "MCP Error: configurable must be a mapping of run settings"
            " (such as {'thread_id': ...}), got int",
        }
    ]


async def test_coordinator_streams_its_sub_agents_tool_events_after_registration(gd):
    helper = gd.ScriptedGraphAgent(name="helper", script=[
        {"messages": [asks(("add", {"a": 1}))]},
        {"messages": [result("add", {"a": 1}, 2, 0.1)]},
        {"messages": [stop("Two.")]},
    ])
    model = gd.MessagesModel(responses=[
        AIMessage(content="", tool_calls=[{"name": "delegate_to_helper", "args": {"query": "1+1"}, "id": "d"}]),
        stop("The helper says two."),
    ])
    coordinator = gd.chat_agent(model)
    coordinator.register_delegation_agents([helper])

    records = await collect(coordinator.arun_a2a_stream("What is 1+1?", metadata={"user": "u1"}))

    add_call = {"tool_calls": [{"name": "add", "args": {"a": 1}}], "status": "running"}
    add_result = {"name": "add", "args": {"a": 1}, "output": 2, "execution_time": 0.1}
    rest = {"is_final": False, "artifacts": None, "references": None}
    assert_records(records, [
        event(Kind.TOOL_CALL, "Processing with sub-agents: delegate_to_helper",
              tool_info={"tool_calls": [{"name": "delegate_to_helper", "args": {"query": "1+1"}}],
                         "status": "running"},
              metadata={"status": Status.RUNNING}),
        # The sub-agent's events, as the delegation tool writes them into the custom stream: of their
        # metadata, only how the step stands (its time is part of the delegation's).
        {"event_type": Kind.TOOL_CALL, "content": "Processing with tools: add", "metadata": {"status": Status.RUNNING},
         "tool_info": add_call, **rest},
        {"event_type": Kind.TOOL_RESULT, "content": "Processing with tools: add",
         "metadata": {"status": Status.FINISHED}, "tool_info": add_result, **rest},
        event(Kind.TOOL_RESULT, "Processing with sub-agents: delegate_to_helper",
              tool_info={"name": "delegate_to_helper", "args": {"query": "1+1"}, "output": "[helper] Two.",
                         "execution_time": 0.5},
              metadata={"status": Status.FINISHED, "time": 0.5}),
        event(Kind.FINAL_RESPONSE, "The helper says two.", is_final=True),
    ])
    assert helper.graph_inputs[0][1]["configurable"]["thread_id"].startswith("delegation_to_helper")


async def test_closing_the_stream_early_without_mcp_servers_is_quiet(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("One.")]}, {"messages": [stop("Two.")]}])
    stream = agent.arun_a2a_stream("q")

    await anext(stream)
    agent_logs.clear()
    await stream.aclose()

    assert gd.lines(agent_logs) == []


def test_the_mapping_state_turns_cumulative_snapshots_into_each_event_once():
    """Fed directly, without a graph: earlier messages, repeated snapshots and the closing record."""
    from qorv_agents.agent.a2a_event_mapping import A2AEventMapping, EarlierState

    old_answer, question = stop("Old answer."), HumanMessage(content="q")
    partial = AIMessage(content="Partial", response_metadata={"model": "m"})
    mapping = A2AEventMapping(
        agent_name="scripted",
        earlier=EarlierState(message_ids=frozenset({old_answer.id}), total_usage=U1, reference_count=1),
    )
    first = {"messages": [old_answer, question, partial], "total_usage": U1, "references": [REF_A]}
    second = {**first, "total_usage": {"input_tokens": 13, "output_tokens": 6, "total_tokens": 19},
              "references": [REF_A, REF_B], "artifacts": [CHART]}

    assert [event["content"] for event in mapping.feed(first)] == ["Partial"]
    assert mapping.feed(second) == []
    assert mapping.finish() == [completion(artifacts=[CHART], references=[REF_B], total_usage=U2)]


async def test_artifacts_found_after_the_answer_reach_a_served_client_before_the_task_ends(gd, serve_on_loopback):
    import uuid

    import httpx
    from a2a.client.transports.jsonrpc import JsonRpcTransport
    from a2a.types import (
        AgentCapabilities,
        AgentCard,
        FilePart,
        Message,
        MessageSendParams,
        Part,
        Role,
        TaskArtifactUpdateEvent,
        TaskQueryParams,
        TaskStatusUpdateEvent,
        TextPart,
    )

    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler
    from a2a.server.tasks import InMemoryTaskStore

    from qorv_agents.a2a.server import LangGraphA2AExecutor

    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("Done.")]}, {"artifacts": [CHART]}])

    def build_app(url: str):
        card = AgentCard(
            name="charts", description="Draws.", url=url + "/", version="1.0.0",
            capabilities=AgentCapabilities(streaming=True), default_input_modes=["text"],
            default_output_modes=["text"], skills=[],
        )
        handler = DefaultRequestHandler(agent_executor=LangGraphA2AExecutor(agent), task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=card, http_handler=handler).build()

    with serve_on_loopback(build_app=build_app, lifespan="off") as url:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text="Draw."))], message_id=uuid.uuid4().hex)
        async with httpx.AsyncClient(timeout=30) as client:
            transport = JsonRpcTransport(client, url=url + "/")
            events = [event async for event in transport.send_message_streaming(MessageSendParams(message=message))]
            task = await transport.get_task(TaskQueryParams(id=events[0].task_id))

    seen = [
        (event.artifact.name, type(event.artifact.parts[0].root).__name__)
        if isinstance(event, TaskArtifactUpdateEvent)
        else (event.status.state.value, event.final)
        for event in events
        if isinstance(event, TaskArtifactUpdateEvent | TaskStatusUpdateEvent)
    ]
    # The answer, then the chart, then the task's end.
    assert seen[-3:] == [("final_response", "TextPart"), ("chart.png", FilePart.__name__), ("completed", True)]
    assert sorted(artifact.name for artifact in task.artifacts or []) == ["chart.png", "final_response"]


PLANTED_URL = "http://reader:pw-PLANTED@127.0.0.1:9/mcp?api_key=key-PLANTED"


@pytest.mark.parametrize(
    ("message", "output"),
    [
        # A host's tool node (LangGraph's own) answers a failed call with an error-status message.
        (
            ToolMessage(content=f"Error: refused at {PLANTED_URL}", tool_call_id="c0", status="error"),
            "Error: refused at http://***@127.0.0.1:9/mcp?api_key=***",
        ),
        # A tool's answer is the tool's business: a link it returns reaches the caller as it is.
        (ToolMessage(content=f"Share {PLANTED_URL}", tool_call_id="c0"), f"Share {PLANTED_URL}"),
    ],
    ids=["failed-call", "answer"],
)
def test_a_tool_result_event_shows_a_failed_calls_text_masked(message, output):
    from qorv_agents.agent.a2a_event_mapping import tool_result_event

    assert tool_result_event(message)["tool_info"]["output"] == output


class HostClient:
    """A host's client: an object JSON has no form for."""


@pytest.mark.parametrize(
    "host_object", [pytest.param(threading.Lock, id="lock"), pytest.param(HostClient, id="client")]
)
@pytest.mark.parametrize("with_saver", [pytest.param(False, id="no-checkpointer"), pytest.param(True, id="in-memory")])
async def test_a_files_host_objects_reach_the_stream_as_their_text(host_object, with_saver):
    from langchain_core.tools import StructuredTool
    from langgraph.checkpoint.memory import MemorySaver
    from langgraph.types import Command

    from qorv_agents.agent import LangGraphReactAgent
    from tests.unfinished_turns import ScriptedStreamingChatModel

    held = host_object()
    made = {"name": "r.txt", "data": "QUJD", "mime_type": "text/plain", "metadata": {"client": held, "n": [1]}}
    tool = StructuredTool.from_function(
        func=lambda x: Command(update={"result": "ok", "artifacts": [made]}), name="t", description="Makes a file."
    )
    model = ScriptedStreamingChatModel(replies=[
        AIMessage(content="", tool_calls=[{"name": "t", "args": {"x": 1}, "id": "c1"}],
                  response_metadata={"finish_reason": "tool_calls"}),
        AIMessage(content="done", response_metadata={"finish_reason": "stop"}),
    ] * 2)
    saver = MemorySaver() if with_saver else None
    agent = LangGraphReactAgent("w", "x", model=model, tools=[tool], checkpointer=saver)

    records = await collect(agent.arun_a2a_stream("go", thread_id="t1"))

    [handed_on] = [artifact for record in records for artifact in record.get("artifacts") or []]
    assert handed_on == dict(made, metadata={"client": str(held), "n": [1]})
    json.dumps(handed_on)
    assert made["metadata"]["client"] is held
