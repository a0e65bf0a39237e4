"""Example clients against a scripted A2A agent on 127.0.0.1: exact record sequences, and what our own
servers never send (a card that points elsewhere). Runs against our own servers are in tests/examples."""

import logging
from typing import Any

import pytest
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater
from a2a.types import (
    Artifact,
    Message,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TextPart,
)

from qorv_agents.examples import (
    hello_world_a2a_langchain_client_streaming,
    hello_world_a2a_langgraph_client_streaming,
    hello_world_a2a_mcp_langgraph,
    hello_world_a2a_three_level_agent_hierarchy_client,
)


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


def answer_with(text: str):
    """A play that reports one working step, then answers `text`."""

    async def play(context: RequestContext, event_queue: EventQueue, updater: TaskUpdater) -> None:
        await updater.submit()
        await updater.start_work(agent_message("Thinking about it"))
        await send_final_answer(context, event_queue, updater, text)

    return play


ANSWER = "Jakarta: 30°C,\nsunny"


def logged(caplog, logger_name: str) -> list[str]:
    return [record.getMessage() for record in caplog.records if record.name == logger_name]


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


async def fail_the_task(context, event_queue, updater):
    """End the task as the framework's executor ends a failed run."""
    await updater.submit()
    await updater.start_work()
    await updater.failed(message=agent_message("Error: provider down"))


async def test_hierarchy_client_runs_every_task_and_fails_when_one_failed(
    openai_key, scripted_server, point_discovery, capsys
):
    client = hello_world_a2a_three_level_agent_hierarchy_client
    with scripted_server(fail_the_task, name="HierarchicalCoordinator") as server:
        point_discovery(client, "http://localhost:8888", server.base_url)
        with pytest.raises(SystemExit) as exit_info:
            await client.main()

    assert exit_info.value.code == "4 of 4 tasks failed"
    assert len(server.executor.requests) == 4
    out = capsys.readouterr().out
    assert out.count("\nError: ") == 4
    assert "Response: " not in out and "None" not in out
