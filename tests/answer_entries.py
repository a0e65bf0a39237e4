"""A graph agent's answer to the shared query through each entry point: run, arun, arun_stream, arun_a2a_stream
and a served task (`message/stream`)."""

import asyncio
from collections.abc import Awaitable, Callable
from typing import Any

from qorv_agents.types import A2AStreamEventType

from tests.agent_cards import text_agent_card
from tests.unfinished_turns import QUERY, streamed_task_outcome


async def answer_via_run(agent: Any, serve_on_loopback: Any) -> Any:
    # The blocking form: called from a thread that runs no loop.
    return (await asyncio.to_thread(agent.run, QUERY))["output"]


async def answer_via_arun(agent: Any, serve_on_loopback: Any) -> Any:
    return (await agent.arun(QUERY))["output"]


async def answer_via_arun_stream(agent: Any, serve_on_loopback: Any) -> Any:
    chunks = [chunk async for chunk in agent.arun_stream(QUERY)]
    # The answer's pieces come as text; a tool's answer is shown on the way as a record of its own.
    assert all(isinstance(chunk, str) or list(chunk) == ["tool_output"] for chunk in chunks), chunks
    return "".join(chunk for chunk in chunks if isinstance(chunk, str))


async def answer_via_arun_a2a_stream(agent: Any, serve_on_loopback: Any) -> Any:
    records = [record async for record in agent.arun_a2a_stream(QUERY)]
    [final] = [record for record in records if record.get("event_type") == A2AStreamEventType.FINAL_RESPONSE]
    return final["content"]


async def answer_via_served_task(agent: Any, serve_on_loopback: Any) -> Any:
    card = lambda url: text_agent_card(url + "/", "worker")  # noqa: E731
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(card(url)), lifespan="off") as url:
        outcome = await streamed_task_outcome(url + "/")
    assert outcome.succeeded, outcome
    return outcome.text


ANSWER_ENTRIES: dict[str, Callable[[Any, Any], Awaitable[Any]]] = {
    "run": answer_via_run,
    "arun": answer_via_arun,
    "arun_stream": answer_via_arun_stream,
    "arun_a2a_stream": answer_via_arun_a2a_stream,
    "served task": answer_via_served_task,
}
