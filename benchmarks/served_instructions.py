"""Instructions per served request: our served agent against the two peers of served_agent.py.

Run by hand:  .venv/bin/python benchmarks/served_instructions.py [--rounds 1,10] [--requests 3]

Timings on a shared machine move by a tenth from run to run; instruction counts do not. Each
figure is the number of CPU instructions that the A2A SDK's request handler spends on one blocking
`message/send` (in process, no HTTP), counted by valgrind's callgrind over `--requests` requests
after three warm-up requests, with garbage collection off. Served: the same agent, model and tool
as served_agent.py (ours: a `LangGraphReactAgent` behind its A2A executor and task store; hand:
LangGraph's prebuilt graph streamed behind an SDK executor that sends the same tool-progress
status updates; bare: the prebuilt graph's `ainvoke` behind a minimal SDK executor that sends
none), each with the SDK's OpenTelemetry
instrumentation on (the default) and off (`OTEL_INSTRUMENTATION_A2A_SDK_ENABLED=false`).
Needs valgrind and a C compiler (for the few lines that switch counting on and off).
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import gc
import os
import re
import subprocess
import sys
import tempfile
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import served_agent

KINDS = served_agent.KINDS

# Valgrind's client requests: count only what runs between these two calls.
COUNTER_SOURCE = """
#include <valgrind/callgrind.h>
void count_start(void) { CALLGRIND_ZERO_STATS; CALLGRIND_START_INSTRUMENTATION; CALLGRIND_TOGGLE_COLLECT; }
void count_stop(void) { CALLGRIND_TOGGLE_COLLECT; CALLGRIND_DUMP_STATS; CALLGRIND_STOP_INSTRUMENTATION; }
"""


def request_handler(kind: str, rounds: int):
    """The SDK's request handler around our agent's executor and task store (as `to_a2a` composes
    them), or around a peer's executor and store."""
    from a2a.server.request_handlers import DefaultRequestHandler

    if kind in served_agent.PEER_EXECUTORS:
        executor = served_agent.PEER_EXECUTORS[kind](rounds)
        return DefaultRequestHandler(agent_executor=executor, task_store=served_agent.peer_task_store())
    from qorv_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor
    from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore

    executor = LangGraphA2AExecutor(served_agent.our_agent(rounds))
    return DefaultRequestHandler(agent_executor=executor, task_store=BoundedInMemoryTaskStore())


def measure(kind: str, rounds: int, requests: int, counter: str) -> None:
    """Child process under callgrind: warm up, then count `requests` requests."""
    from a2a.server.context import ServerCallContext
    from a2a.types import Message, MessageSendConfiguration, MessageSendParams, Part, Role, TextPart

    handler = request_handler(kind, rounds)
    switch = ctypes.CDLL(counter)

    async def one() -> None:
        parts = [Part(root=TextPart(text="Weather in Oslo?"))]
        message = Message(role=Role.user, parts=parts, message_id=uuid.uuid4().hex)
        params = MessageSendParams(message=message, configuration=MessageSendConfiguration(blocking=True))
        task = await handler.on_message_send(params, ServerCallContext())
        if task.status.state.value != "completed":
            raise RuntimeError(f"request did not complete: {task}")

    async def run() -> None:
        for _ in range(3):
            await one()
        gc.collect()
        gc.disable()
        switch.count_start()
        for _ in range(requests):
            await one()
        switch.count_stop()

    asyncio.run(run())


def build_counter(folder: str) -> str:
    source, library = Path(folder, "counter.c"), Path(folder, "counter.so")
    source.write_text(COUNTER_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return str(library)


def count(kind: str, rounds: int, tracing: bool, requests: int, counter: str, folder: str) -> float:
    """Instructions per request (millions) of one configuration."""
    env = dict(os.environ, PYTHONHASHSEED="0", OTEL_INSTRUMENTATION_A2A_SDK_ENABLED=str(tracing).lower())
    out = Path(folder, f"{kind}-{rounds}-{tracing}.out")
    valgrind = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--collect-atstart=no"]
    arguments = ["--measure", kind, "--rounds", str(rounds), "--requests", str(requests), "--counter", counter]
    command = [*valgrind, f"--callgrind-out-file={out}", sys.executable, __file__, *arguments]
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    collected = re.findall(r"Collected : (\d+)", result.stderr)
    if result.returncode != 0 or not collected:
        raise RuntimeError(f"{kind} ({rounds} rounds) failed:\n{result.stderr[-2000:]}")
    return int(collected[-1]) / requests / 1e6


def main(args: argparse.Namespace) -> None:
    rounds_list = [int(value) for value in args.rounds.split(",")]
    with tempfile.TemporaryDirectory() as folder:
        counter = build_counter(folder)
        configurations = [
            (kind, rounds, tracing) for rounds in rounds_list for tracing in (True, False) for kind in KINDS
        ]
        with ThreadPoolExecutor(max_workers=os.cpu_count()) as pool:
            counts = pool.map(lambda c: count(*c, args.requests, counter, folder), configurations)
            figures = dict(zip(configurations, counts))
    print(f"millions of instructions per message/send request, {args.requests} counted after 3 warm-up requests")
    print(f"  {'tool rounds':<12}{'SDK tracing':<13}{'ours':>9}{'hand':>9}{'bare':>9}{'vs hand':>9}{'vs bare':>9}")
    for rounds in rounds_list:
        for tracing in (True, False):
            ours, hand, bare = (figures[(kind, rounds, tracing)] for kind in KINDS)
            label = "on" if tracing else "off"
            print(
                f"  {rounds:<12}{label:<13}{ours:>9.2f}{hand:>9.2f}{bare:>9.2f}"
                f"{ours / hand:>8.3f}x{ours / bare:>8.3f}x"
            )


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--measure", choices=KINDS)
    parser.add_argument("--rounds", default="1,10")
    parser.add_argument("--requests", type=int, default=3)
    parser.add_argument("--counter")
    arguments = parser.parse_args()
    if arguments.measure:
        os.environ.setdefault("PYTHONWARNINGS", "ignore")
        import logging

        logging.disable(logging.INFO)
        measure(arguments.measure, int(arguments.rounds), arguments.requests, arguments.counter)
    else:
        main(arguments)
