"""A run's stream read through its own Sentry scope against the same stream with no scope of its own.

Run by hand:  .venv/bin/python benchmarks/stream_scope.py [--items 1000] [--repeats 15] [--telemetry off|on|both]

Ours: `LangGraphReactAgent.arun_stream` on a scripted model that answers with `--items` words, streamed one
piece each. Peer: the same method with the run-scope layer taken out (the reader-stream layer kept), read whole
inside a fork of the caller's scope entered once, so both make the same run in a scope of its own (the same
work for Sentry) and yield the same items; only ours leaves the scope at each item, so that the reader's own
code between items never runs in it. Telemetry on is the package's Sentry-only set-up, with a DSN on a loopback port that
nothing serves (envelopes are dropped by a transport that sends nothing). Before timing, both sides' items
must be equal. Each time is the median over the repeats, the sides alternating; the ratio is the median of
each round's ours/peer.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import statistics
import sys
import time
from typing import Any


def _sides(items: int) -> tuple[Any, Any]:
    from qorv_inference.lm_invoker import register_script

    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.utils.thread_turns import reader_stream

    register_script("bench", ["word " * (items - 1) + "end."] * 10_000)
    agent = LangGraphReactAgent("bench", model="scripted/bench")
    # Taken before telemetry's set-up wraps the method in a traced layer of its own, alike for both sides.
    scoped: Any = LangGraphReactAgent.arun_stream  # reader_stream(in_own_scope(body))
    body = scoped.__wrapped__.__wrapped__
    unscoped = reader_stream(body)

    def ours() -> Any:
        return scoped(agent, "go")

    def peer() -> Any:
        return unscoped(agent, "go")

    return ours, peer


async def _read(make: Any) -> list[Any]:
    return [item async for item in make()]


async def _time(make: Any) -> float:
    start = time.perf_counter()
    async for _ in make():
        pass
    return time.perf_counter() - start


async def _time_in_a_fork(make: Any) -> float:
    import sentry_sdk
    from sentry_sdk.scope import use_scope

    with use_scope(sentry_sdk.get_current_scope().fork()):
        return await _time(make)


def _telemetry_on() -> None:
    import sentry_sdk
    from fastapi import FastAPI

    import qorv_agents.sentry.sentry as telemetry

    telemetry.SENTRY_DSN = "http://public@127.0.0.1:25701/1"
    telemetry.USE_OPENTELEMETRY = False
    telemetry.setup_telemetry(FastAPI())
    client = sentry_sdk.get_client()
    assert client.is_active(), "telemetry did not start"
    setattr(client.transport, "capture_envelope", lambda envelope: None)  # sends nothing


async def _measure(ours: Any, peer: Any, items: int, repeats: int) -> tuple[float, float, float]:
    got, expected = await _read(ours), await _read(peer)
    if got != expected or len(got) != items:
        sys.exit(f"the sides differ: {len(got)} items against {len(expected)}")
    for _ in range(3):  # warm-up
        await _time(ours), await _time_in_a_fork(peer)
    times: dict[str, list[float]] = {"ours": [], "peer": []}
    for _ in range(repeats):
        times["ours"].append(await _time(ours))
        times["peer"].append(await _time_in_a_fork(peer))
    # The ratio of each round's adjacent pair: a load spike touches both sides of a pair alike.
    ratio = statistics.median(ours / peer for ours, peer in zip(times["ours"], times["peer"], strict=True))
    return statistics.median(times["ours"]), statistics.median(times["peer"]), ratio


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--items", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=15)
    parser.add_argument("--telemetry", choices=["off", "on", "both"], default="both")
    args = parser.parse_args()
    if args.telemetry == "both":
        import subprocess

        for setting in ("off", "on"):
            command = [sys.executable, __file__, "--items", str(args.items), "--repeats", str(args.repeats)]
            subprocess.run([*command, "--telemetry", setting], check=True, env=os.environ)
        return
    sides = _sides(args.items)
    if args.telemetry == "on":
        _telemetry_on()
    ours, peer, ratio = asyncio.run(_measure(*sides, args.items, args.repeats))
    print(f"telemetry {args.telemetry}: {args.items} items  ours {ours * 1000:.1f} ms  "
          f"in a fork entered once {peer * 1000:.1f} ms  ours/peer {ratio:.3f} (median of the rounds' ratios)")


if __name__ == "__main__":
    main()
