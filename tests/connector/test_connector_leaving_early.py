"""A caller that leaves a stream early, in a process of its own, as a host's `asyncio.run` does.

The remote keeps streaming (or holds its stream open) when the caller breaks out, raises inside its
loop or is cancelled; the process must end at once, with nothing on stderr.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap
import time

import pytest

CALLER = textwrap.dedent(
    """
    import asyncio, logging, sys
    from qorv_agents.utils.a2a_connector import A2AConnector
    from tests.agent_cards import text_agent_card

    logging.getLogger("httpx").setLevel(logging.WARNING)  # its request lines are not what this looks for
    url, scenario, way = sys.argv[1:4]
    card = text_agent_card(url, "scripted")

    async def read(stop_after):
        seen = 0
        async for record in A2AConnector.astream_to_agent(card, scenario):
            seen += 1
            if seen == stop_after:
                if way == "raise":
                    raise ValueError("the caller's own error")
                if way == "break":
                    break
        return seen

    async def main():
        if way == "cancel":
            reader = asyncio.create_task(read(stop_after=-1))
            await asyncio.sleep(0.5)
            reader.cancel()
            try:
                await reader
            except asyncio.CancelledError:
                pass
            return
        try:
            await read(stop_after=1)
        except ValueError:
            pass

    asyncio.run(main())
    print("done")
    """
)


@pytest.mark.parametrize("scenario", ["many-chunks", "hang"])
@pytest.mark.parametrize("way", ["break", "raise", "cancel"])
def test_leaving_a_stream_early_ends_quietly(a2a_server_url, scenario, way):
    started = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", CALLER, a2a_server_url, scenario, way], capture_output=True, text=True, timeout=60
    )
    assert (done.returncode, done.stdout.strip(), done.stderr) == (0, "done", "")
    assert time.monotonic() - started < 30  # not held by the remote's open stream
