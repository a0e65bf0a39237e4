"""The connector's three operations, each giving the record a caller takes for the answer."""

from __future__ import annotations

import asyncio
import re
from collections.abc import Callable
from typing import Any

from a2a.types import AgentCard

from qorv_agents.utils.a2a_connector import A2AConnector


async def streamed(agent_card: AgentCard, text: str) -> dict[str, Any]:
    """The stream's final record, which must be its one final record and its last."""
    records = [record async for record in A2AConnector.astream_to_agent(agent_card, text)]
    finals = [record for record in records if record.get("final")]
    assert len(finals) == 1 and finals[0] is records[-1], records
    return finals[0]


async def awaited(agent_card: AgentCard, text: str) -> dict[str, Any]:
    return await A2AConnector.asend_to_agent(agent_card, text)


async def blocking(agent_card: AgentCard, text: str) -> dict[str, Any]:
    return await asyncio.to_thread(A2AConnector.send_to_agent, agent_card, text)


OPERATIONS = [streamed, awaited, blocking]
Operation = Callable[[AgentCard, str], Any]

# How a text for a model names the remote task a call gave up on or that ended without an answer.
TASK_NAMED = " (remote task <id>, context <id>)"


def task_ids_named(text: str) -> str:
    """`text` with the ids of the remote task it names made `<id>`, to compare with a text that has `TASK_NAMED`."""
    return re.sub(r" \(remote task [\w-]+, context [\w-]+\)", TASK_NAMED, text)
