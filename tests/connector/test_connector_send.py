"""Sending to a remote agent: the three entry points against a real A2A server."""

from __future__ import annotations

import asyncio
import base64
import json

import httpx
import pytest

from qorv_agents.utils import a2a_connector
from qorv_agents.utils.a2a_connector import A2AConnector

pytestmark = pytest.mark.filterwarnings("ignore:A2AClient is deprecated:DeprecationWarning")


async def stream(card, message, **kwargs) -> list[dict]:
    return [record async for record in A2AConnector.astream_to_agent(card, message, **kwargs)]


# -- the three forms ----------------------------------------------------------


async def test_stream_reports_status_tool_progress_and_streamed_answer(agent_card):
    records = await stream(agent_card, "tools")
    assert [(r["task_state"], r["content"], r["final"]) for r in records] == [
        ("working", "Thinking", False),
        ("working", "Processing with tools: get_weather", False),
        ("working", "Completed get_weather", False),
        ("working", "The weather ", False),
        ("working", ".", True),
    ]
    call, result = records[1]["metadata"], records[2]["metadata"]
    assert (call["kind"], call["status"]) == ("agent_step", "running")
    assert (result["kind"], result["status"], result["time"]) == ("agent_step", "finished", 1.5)
    # the step time of the tool result adds up into the final record
    assert records[-1]["metadata"]["kind"] == "final_response"
    assert records[-1]["metadata"]["time"] == 1.5
    assert [a["artifact_id"] for a in records[-1]["artifacts"]] == ["stream-1"]
    assert len({r["task_id"] for r in records}) == 1


async def test_asend_aggregates_files_and_final_answer(agent_card):
    result = await A2AConnector.asend_to_agent(agent_card, "files")
    assert list(result) == ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "Here are your files",
        True,
    )
    assert [(a["artifact_id"], a["file_name"]) for a in result["artifacts"]] == [
        ("table-1", "t.csv"),
        ("chart-1", "c.png"),
        ("table-2", "u.csv"),
    ]
    assert result["artifacts"][1]["file_uri"] == "http://files.invalid/c.png"
    assert result["metadata"]["source"] == "scripted"
    assert result["task_id"] and result["context_id"]


async def test_stream_lists_each_artifact_under_its_own_id(agent_card):
    records = await stream(agent_card, "files")
    second_table = records[2]
    assert second_table["content"] == "File artifact: u.csv (12 bytes base64 data)"
    assert [(a["artifact_id"], a["file_data"]) for a in second_table["artifacts"]] == [("table-2", base64.b64encode(b"x,y\n3,4").decode())]


def test_blocking_send_without_running_loop(agent_card):
    result = A2AConnector.send_to_agent(agent_card, "whole-task")
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "whole answer",
        True,
    )
    assert [(a["artifact_id"], a["parts"]) for a in result["artifacts"]] == [("a-1", 1)]


async def test_blocking_send_inside_running_loop_blocks_the_loop(agent_card):
    progressed = []
    asyncio.get_running_loop().call_soon(progressed.append, True)
    result = A2AConnector.send_to_agent(agent_card, "files")
    assert progressed == []
    expected = await A2AConnector.asend_to_agent(agent_card, "files")
    drop_ids = lambda record: {k: v for k, v in record.items() if k not in ("task_id", "context_id")}  # noqa: E731
    assert drop_ids(result) == drop_ids(expected)


async def test_plain_message_answer_is_not_final(agent_card):
    result = await A2AConnector.asend_to_agent(agent_card, "message")
    assert (result["status"], result["task_state"], result["content"], result["final"], result["artifacts"]) == (
        "success",
        "working",
        "plain reply",
        False,
        [],
    )


async def test_answer_in_completed_status_message_reaches_the_caller(agent_card):
    # A status update never makes the final record; the caller still gets the answer as content.
    last = (await stream(agent_card, "answer-in-status"))[-1]
    assert (last["status"], last["task_state"], last["content"], last["final"]) == (
        "success",
        "completed",
        "The answer is 42.",
        False,
    )
    result = await A2AConnector.asend_to_agent(agent_card, "answer-in-status")
    assert (result["status"], result["task_state"], result["content"], result["final"]) == (
        "success",
        "completed",
        "The answer is 42.",
        False,
    )


async def test_request_metadata_reaches_the_remote_agent(agent_card):
    metadata = {"tool_configs": {"get_weather": {"units": "metric"}}}
    result = await A2AConnector.asend_to_agent(agent_card, "echo", metadata=metadata, unused_option=1)
    assert json.loads(result["content"])["metadata"] == metadata


# -- remote failures ------------------------------------------------------------


@pytest.mark.parametrize(
    ("scenario", "state", "content"),
    [
        ("fail", "failed", "disk full"),
        ("fail-silent", "failed", "Remote task failed"),
        ("cancel-silent", "canceled", "Remote task canceled"),
        ("reject", "rejected", "not allowed here"),
    ],
)
async def test_remote_task_that_ends_without_answer(agent_card, scenario, state, content):
    last = (await stream(agent_card, scenario))[-1]
    assert (last["status"], last["task_state"], last["content"], last["final"]) == ("error", state, content, True)

    result = await A2AConnector.asend_to_agent(agent_card, scenario)
    assert (result["status"], result["task_state"], result["content"], result["final"]) == ("error", state, content, True)
    assert result["task_id"]


@pytest.mark.parametrize(
    ("scenario", "options", "code", "text"),
    [
        ("bogus", {}, -32602, "unknown scenario 'bogus'"),
        ("tools", {"task_id": "no-such-task"}, -32001, "Task no-such-task was specified but does not exist"),
    ],
)
async def test_jsonrpc_error_ends_stream_with_its_code_and_message(agent_card, scenario, options, code, text):
    records = await stream(agent_card, scenario, **options)
    assert len(records) == 1
    assert records[0]["status"] == "error"
    assert records[0]["code"] == code
    assert text in records[0]["message"] and str(code) in records[0]["message"]

    result = await A2AConnector.asend_to_agent(agent_card, scenario, **options)
    assert (result["status"], result["task_state"], result["final"]) == ("error", "failed", True)
    assert result["content"] == records[0]["message"]


async def test_remote_without_events_gives_no_response_received(agent_card):
    assert await stream(agent_card, "silent") == []
    result = await A2AConnector.asend_to_agent(agent_card, "silent")
    assert result == {
        "status": "error",
        "task_state": "failed",
        "content": "No response received",
        "task_id": "",
        "context_id": "",
        "final": True,
        "artifacts": [],
        "metadata": {"kind": "final_response", "message": {"en": "Agent execution finished"}, "status": "stopped", "time": 0.0},
    }


async def test_unreachable_agent(dead_agent_card):
    records = await stream(dead_agent_card, "tools")
    assert len(records) == 1
    assert records[0]["error_type"] == "client_side_exception"
    assert records[0]["message"].startswith("An unexpected error occurred: ")

    result = await A2AConnector.asend_to_agent(dead_agent_card, "tools")
    assert (result["status"], result["task_id"], result["context_id"]) == ("error", "", "")
    assert result["content"].startswith("An unexpected error occurred: ")


async def test_unusable_http_kwargs_give_error_record(agent_card):
    records = await stream(agent_card, "tools", http_kwargs=None)
    assert [r["status"] for r in records] == ["error"]


# -- time limits ------------------------------------------------------------------


@pytest.mark.parametrize(
    ("options", "timeout"),
    [
        ({}, httpx.Timeout(None)),
        ({"http_kwargs": {"headers": {"x-test": "1"}}}, httpx.Timeout(None)),
        ({"http_kwargs": {"timeout": 7.0}}, httpx.Timeout(7.0)),
    ],
)
async def test_send_has_no_time_limit_beyond_given_options(agent_card, monkeypatch, options, timeout):
    opened = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            opened.append(self)

    monkeypatch.setattr(a2a_connector.httpx, "AsyncClient", RecordingClient)
    result = await A2AConnector.asend_to_agent(agent_card, "whole-task", **options)
    assert result["status"] == "success"
    assert [client.timeout for client in opened] == [timeout]
    assert opened[0].is_closed


@pytest.mark.parametrize(("http_kwargs", "timeout"), [(None, httpx.Timeout(None)), ({"timeout": 3.0}, httpx.Timeout(3.0))])
async def test_client_pair_follows_the_same_time_limit_rule(agent_card, http_kwargs, timeout):
    http_client, a2a_client = A2AConnector._create_a2a_client(agent_card, http_kwargs)
    try:
        assert http_client.timeout == timeout
        assert a2a_client is not None
    finally:
        await http_client.aclose()


async def test_given_timeout_cuts_a_quiet_stream(agent_card):
    records = await stream(agent_card, "slow", http_kwargs={"timeout": 0.2})
    assert [r["status"] for r in records] == ["error"]
    assert "timed out" in records[0]["message"]


# -- aggregation ------------------------------------------------------------------


def final(content, artifacts=None, **extra):
    record = {"status": "success", "task_state": "completed", "content": content, "task_id": "t", "context_id": "c", "final": True}
    if artifacts is not None:
        record["artifacts"] = artifacts
    record["metadata"] = {"kind": "final_response", "n": content}
    return {**record, **extra}


def working(content, **extra):
    record = {"status": "success", "task_state": "working", "content": content, "task_id": "t", "context_id": "c", "final": False}
    record["metadata"] = {"kind": "agent_default", "n": content}
    return {**record, **extra}


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        (
            [final("first", ["A"]), working("later")],
            {"content": "later", "final": False, "artifacts": ["A"], "metadata": {"kind": "agent_default", "n": "later"}},
        ),
        ([final("one", ["A"]), final("two", ["B"])], {"content": "two", "artifacts": ["B"]}),
        ([final("one", ["A"]), final("two")], {"artifacts": []}),
        ([working("a"), {"status": "success", "content": "b", "final": False}], {"task_id": "", "task_state": "working"}),
        ([working("a"), working("b", metadata={})], {"content": "b", "metadata": {"kind": "agent_default", "n": "a"}}),
        ([working("a", task_id=None)], {"task_id": None}),
        (
            [working("a"), {"status": "error", "error_type": "x", "message": "remote broke"}, final("never")],
            {"status": "error", "task_state": "failed", "content": "remote broke", "task_id": "", "final": True},
        ),
        ([{"status": "error", "error_type": "x", "task_id": "t9"}], {"content": "Unknown error", "task_id": "t9"}),
        (
            [working("a"), final("disk full", status="error", task_state="failed"), final("never")],
            {"status": "error", "task_state": "failed", "content": "disk full", "task_id": "t", "final": True},
        ),
    ],
)
async def test_asend_aggregation(monkeypatch, records, expected):
    async def scripted(agent_card, message, **kwargs):
        for record in records:
            yield record

    monkeypatch.setattr(A2AConnector, "astream_to_agent", staticmethod(scripted))
    result = await A2AConnector.asend_to_agent(None, "q")
    assert {key: result[key] for key in expected} == expected


async def test_asend_turns_raised_error_into_failure_record(monkeypatch, caplog):
    async def broken(agent_card, message, **kwargs):
        yield {"status": "success", "content": "partial", "final": False}
        raise RuntimeError("boom")

    monkeypatch.setattr(A2AConnector, "astream_to_agent", staticmethod(broken))
    result = await A2AConnector.asend_to_agent(None, "q")
    assert (result["status"], result["content"], result["final"], result["metadata"]["status"]) == (
        "error",
        "Error during message sending: boom",
        True,
        "stopped",
    )
    assert "Error in asend_to_agent: boom" in caplog.text
