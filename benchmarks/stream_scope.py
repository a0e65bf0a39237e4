"""A run's stream read through its own Sentry scope against the same stream with no scope of its own.

Run by hand:  .venv/bin/python benchmarks/stream_scope.py [--items 1000] [--repeats 15] [--telemetry off|on|both]

Ours: `LangGraphReactAgent.arun_stream` on a scripted model that answers with `--items` words, streamed one
piece each. Peer: the same method with the run-scope layer taken out (the reader-stream layer kept), so both
make the same run and yield the same items; the peer's caller scope is left unguarded, which is what the
layer costs to prevent. Telemetry on is the package's Sentry-only set-up, with a DSN on a loopback port that
nothing serves (envelopes are dropped by a transport that sends nothing). Before timing, both sides' items
must be equal. Each figure is the median over the repeats, the sides alternating.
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
    scoped: Any = LangGraphReactAgent.arun_stream  # reader_stream(in_own_scope(body))
    body = scoped.__wrapped__.__wrapped__
    unscoped = reader_stream(body)

    def ours() -> Any:
        return agent.arun_stream("go")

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


async def _measure(items: int, repeats: int) -> tuple[float, float]:
    ours, peer = _sides(items)
    got, expected = await _read(ours), await _read(peer)
    if got != expected or len(got) != items:
        sys.exit(f"the sides differ: {len(got)} items against {len(expected)}")
    for _ in range(3):  # warm-up
        await _time(ours), await _time(peer)
    times: dict[str, list[float]] = {"ours": [], "peer": []}
    for _ in range(repeats):
        times["ours"].append(await _time(ours))
        times["peer"].append(await _time(peer))
    return statistics.median(times["ours"]), statistics.median(times["peer"])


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
    if args.telemetry == "on":
        _telemetry_on()
    ours, peer = asyncio.run(_measure(args.items, args.repeats))
    print(f"telemetry {args.telemetry}: {args.items} items  ours {ours * 1000:.1f} ms  "
          f"without the scope {peer * 1000:.1f} ms  ours/peer {ours / peer:.3f}")


if __name__ == "__main__":
    main()
