"""A host process that meets lingering failure statuses under one way of running loops.

Run as `python -m tests.connector.refusal_host URL HOST` from the repository root (hosts as in
`early_exit_host`). For each lingering refusal the peer at URL gives (its body lasts a minute) and each
caller (one that waits for the answer, one cancelled while the refusal's detail is read), it prints one
JSON line: how long the call took, what it read, and the tasks still pending on a loop that lives on.
"""

from __future__ import annotations

import asyncio
import json
import logging
import sys
import time
from typing import Any

from qorv_agents.utils.a2a_connector import A2AConnector
from tests.agent_cards import text_agent_card
from tests.connector.early_exit_host import host_runner

# The peer's lingering refusals, each with its status.
REFUSALS = {"event stream of keep-alive comments with HTTP 401": 401, "HTML 503 that goes silent": 503}
CALLERS = ("waits", "cancelled")
# How long after the call starts the cancelled caller is cancelled: while the refusal's detail is read.
CANCEL_AFTER_SECONDS = 0.2


async def call(url: str, refusal: str, caller: str, seen: dict[str, Any]) -> None:
    card = text_agent_card(url, "remote", streaming=True)
    task = asyncio.create_task(A2AConnector.asend_to_agent(card, refusal))
    if caller == "cancelled":
        await asyncio.sleep(CANCEL_AFTER_SECONDS)
        task.cancel()
    try:
        record = await task
    except asyncio.CancelledError:
        seen["read"] = "cancelled"
    else:
        seen["read"] = str(record["content"])


def main() -> None:
    url, host = sys.argv[1:3]
    logging.getLogger("httpx").setLevel(logging.WARNING)  # its request lines are not what this looks for
    run, notebook = host_runner(host)
    for refusal in REFUSALS:
        for caller in CALLERS:
            seen: dict[str, Any] = {}
            started = time.monotonic()
            run(lambda: call(url, refusal, caller, seen))
            report = {"refusal": refusal, "caller": caller, "seconds": round(time.monotonic() - started, 2), **seen}
            if notebook is not None:
                report["pending_tasks"] = notebook.pending_tasks()
            print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
