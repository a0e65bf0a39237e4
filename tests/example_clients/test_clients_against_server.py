"""Example clients run end to end against a scripted A2A agent served on 127.0.0.1."""

import base64
import json
import logging
from typing import Any

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater
from a2a.types import (
    Artifact,
    FilePart,
    FileWithBytes,
    Message,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TaskState,
    TextPart,
)

from qorv_agents.examples import (
    hello_world_a2a_langchain_client_streaming,
    hello_world_a2a_langgraph_client,
    hello_world_a2a_langgraph_client_streaming,
    hello_world_a2a_mcp_langgraph,
    hello_world_a2a_multi_agent_coordinator_client,
)

CSV_TEXT = "Name,Age,City\nAda,36,London\nLin,29,Tokyo\n"
CSV_DATA = base64.b64encode(CSV_TEXT.encode()).decode()
PNG_BYTES = b"\x89PNG\r\n\x1a\n" + bytes(24)
PNG_DATA = base64.b64encode(PNG_BYTES).decode()


def text_part(text: str) -> Part:
    return Part(root=TextPart(text=text))


def agent_message(text: str | None, metadata: dict[str, Any] | None = None) -> Message:
    parts = [text_part(text)] if text is not None else []
    return Message(role=Role.agent, parts=parts, message_id=f"m-{id(parts)}", metadata=metadata)


async def send_final_answer(
    context: RequestContext, event_queue: EventQueue, updater: TaskUpdater, text: str, metadata: dict | None = None
) -> None:
    """Close the task the way the framework's executor does: "final_response", then the completed status."""
    await event_queue.enqueue_event(
        TaskArtifactUpdateEvent(
            task_id=context.task_id,
            context_id=context.context_id,
            artifact=Artifact(artifact_id="final-1", name="final_response", parts=[text_part(text)]),
            last_chunk=True,
            metadata=metadata,
        )
    )
    await updater.complete(agent_message("Task completed successfully."))


async def send_file(updater: TaskUpdater, artifact_id: str, name: str, mime_type: str, data: str) -> None:
    file = FileWithBytes(bytes=data, mime_type=mime_type, name=name)
    await updater.add_artifact([Part(root=FilePart(file=file))], artifact_id=artifact_id, name=name)


def answer_with(text: str):
    """A play that reports one working step, then answers `text`."""

    async def play(context: RequestContext, event_queue: EventQueue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.start_work(agent_message("Thinking about it"))
        await send_final_answer(context, event_queue, updater, text)

    return play


async def answer_with_table_and_image(context: RequestContext, event_queue: EventQueue, updater: TaskUpdater) -> None:
    await updater.submit()
    await updater.start_work()
    await updater.update_status(
        TaskState.working, agent_message(None, {"tool_info": {"tool_calls": [{"name": "table_generator"}]}})
    )
    await send_file(updater, "table-1", "sample_data.csv", "text/csv", CSV_DATA)
    await send_file(updater, "image-1", "generated_image.png", "image/png", PNG_DATA)
    await send_final_answer(context, event_queue, updater, "Here are your table and image.")


ANSWER = "Jakarta: 30°C,\nsunny"


def logged(caplog, logger_name: str) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.name == logger_name]


def test_blocking_send_client_logs_the_raw_record_and_the_answer(
    openai_key, scripted_server, point_discovery, caplog
):
    client = hello_world_a2a_langgraph_client
    caplog.set_level(logging.INFO)
    with scripted_server(answer_with(ANSWER)) as server:
        point_discovery(client, "http://localhost:8001", server.base_url)
        client.main()

    assert server.executor.requests == [("What is the weather in Jakarta?", {})]
    query_line, raw_line, answer_line = logged(caplog, client.__name__)
    assert query_line == "Processing Query: What is the weather in Jakarta?"
    assert raw_line.startswith("Raw response: \n\n{\n    \"status\": \"success\",")
    assert "30\\u00b0C" in raw_line  # non-ASCII escaped in the JSON ...
    record = json.loads(raw_line.removeprefix("Raw response: \n\n"))
    keys = ["status", "task_state", "content", "task_id", "context_id", "final", "artifacts", "metadata"]
    assert list(record) == keys
    assert (record["task_state"], record["content"], record["artifacts"]) == ("completed", ANSWER, [])
    assert answer_line == f"Agent Response: {ANSWER}"  # ... and plain in the answer line


async def test_streaming_client_logs_progress_and_returns_the_completed_text(
    openai_key, scripted_server, point_discovery, caplog
):
    client = hello_world_a2a_langgraph_client_streaming
    caplog.set_level(logging.INFO)
    with scripted_server(answer_with(ANSWER)) as server:
        point_discovery(client, "http://localhost:8001", server.base_url)
        result = await client.main()

    assert result == ANSWER
    assert logged(caplog, client.__name__) == [
        "Processing Query: What is the weather in Jakarta?",
        "Event Working: Thinking about it",
        f"Agent Response: {ANSWER}",
    ]


async def test_streaming_client_shows_why_the_exchange_failed(
    openai_key, scripted_server, point_discovery, free_port, capsys
):
    client = hello_world_a2a_langchain_client_streaming
    # The card sends the client to a port where nothing listens.
    with scripted_server(answer_with(ANSWER), card_url=f"http://127.0.0.1:{free_port()}") as server:
        point_discovery(client, "http://localhost:8001", server.base_url)
        with pytest.raises(SystemExit) as exit_info:
            await client.main()

    assert str(exit_info.value.code).startswith("Error: An unexpected error occurred: ")
    assert capsys.readouterr().out == ""
    assert server.executor.requests == []


async def test_coordinator_client_prints_the_record_and_the_artifact_report(
    openai_key, scripted_server, point_discovery, capsys
):
    client = hello_world_a2a_multi_agent_coordinator_client
    with scripted_server(answer_with_table_and_image, name="CoordinatorAgent", skills=3) as server:
        point_discovery(client, "http://localhost:8999", server.base_url)
        await client.main()  # the blocking send runs inside this running loop

    lines = capsys.readouterr().out.splitlines()
    assert lines[:7] == [
        "=== Multi-Agent Coordinator Client ===",
        "",
        "Discovering available agents...",
        "Found coordinator: CoordinatorAgent",
        "Description: A scripted agent for client tests.",
        "Skills: 3 available",
        "",
    ]
    assert lines[7] == "--- Test 1: Combined Request (Image + Table) ---"
    result_line = lines[9]
    assert result_line.startswith("Result: {'status': 'success', 'task_state': 'completed', ")
    assert CSV_DATA in result_line
    csv_lines = CSV_TEXT.split("\n")
    assert lines[10:] == [
        "",
        "--- 2 Artifacts Received from Combined Request ---",
        "Artifact 1:",
        "  Name: sample_data.csv",
        "  Type: text/csv",
        "  Description: None",
        f"  CSV Content ({len(csv_lines)} lines):",
        *[f"    {line}" for line in csv_lines[:3]],
        "    ... and 1 more lines",
        "",
        "Artifact 2:",
        "  Name: generated_image.png",
        "  Type: image/png",
        "  Description: None",
        f"  Image size: {len(PNG_BYTES)} bytes",
        "  Image format: image/png",
        "",
        "--- End Artifacts ---",
        "",
    ]


async def test_integration_example_calls_the_stock_agent_tool(
    openai_key, scripted_server, free_port, monkeypatch, capsys
):
    example = hello_world_a2a_mcp_langgraph
    monkeypatch.setattr(example, "MCP_SERVER_PORT", free_port())
    with scripted_server(answer_with("AAPL trades at 190.12 USD."), name="StockAgent") as server:
        monkeypatch.setattr(example, "A2A_SERVER_PORT", int(server.base_url.rsplit(":", 1)[1]))
        with pytest.raises(SystemExit) as exit_info:
            await example.main()

    assert server.executor.requests == [("Get current stock price for AAPL", {})]
    assert exit_info.value.code == 1  # the weather test found no MCP server
    out = capsys.readouterr().out
    assert "Registering A2A agent: StockAgent\n✅ Successfully registered A2A agent" in out
    assert out.endswith(
        "\n=== Testing Stock Agent ===\n\nQuery: What is the current stock price of AAPL?\n"
        "✅ Response: AAPL trades at 190.12 USD.\n\n❌ At least one test failed.\n"
    )
    assert "❌ Error testing MCP weather tool: " in out
