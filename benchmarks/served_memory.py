"""Memory of a served agent over many tasks, against the same graph behind a bare A2A SDK server.

Run by hand:  .venv/bin/python benchmarks/served_memory.py [--tasks 10000] [--concurrency 8]

Each server runs in a process of its own on 127.0.0.1 and answers `message/send` requests from
this process; its resident set size (RSS) is read from /proc after 1,000, 4,000 and all tasks.
Both serve one ReAct graph with the zero-latency scripted chat model of the task store tests, which
calls one tool once and then answers:
- ours: `LangGraphReactAgent.to_a2a(card)` with its defaults (its task store keeps the 1,000 most
  recently finished tasks);
- peer: the agent's compiled graph behind a bare SDK executor (submit, work, one answer artifact,
  complete) with the SDK's `InMemoryTaskStore`, which keeps every task.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import pathlib
import subprocess
import sys
import time
import uuid
from typing import Any

import httpx
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import AgentCapabilities, AgentCard, Message, MessageSendParams, Part, Role, TextPart
from langchain_core.messages import HumanMessage

# The scripted model and tool of the served task store tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "telemetry"))
from test_served_task_store import ToolRoundsModel, get_weather  # noqa: E402

CHECKPOINTS = (1000, 4000)
SETTLE_SECONDS = 0.5


def _card(url: str) -> AgentCard:
    return AgentCard(
        name="weather", description="Tells the weather.", url=url, version="1.0.0",
        capabilities=AgentCapabilities(streaming=True), default_input_modes=["text"],
        default_output_modes=["text"], skills=[],
    )


def _agent() -> Any:
    from qorv_agents.agent import LangGraphReactAgent

    return LangGraphReactAgent(name="weather", model=ToolRoundsModel(rounds=1), tools=[get_weather])


class BareGraphExecutor(AgentExecutor):
    """The compiled graph behind the SDK's own executor interface, nothing more."""

    def __init__(self, graph: Any) -> None:
        self.graph = graph

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        if context.current_task is None:
            await updater.submit()
        await updater.start_work()
        state = await self.graph.ainvoke({"messages": [HumanMessage(context.get_user_input())]})
        await updater.add_artifact([Part(root=TextPart(text=state["messages"][-1].content))], name="final_response")
        await updater.complete()

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


def serve(kind: str, port: int) -> None:
    import uvicorn

    from qorv_agents.utils.logger_manager import LoggerManager

    LoggerManager().set_level(logging.WARNING)
    card = _card(f"http://127.0.0.1:{port}/")
    agent = _agent()
    if kind == "ours":
        app = agent.to_a2a(card)
    else:
        handler = DefaultRequestHandler(agent_executor=BareGraphExecutor(agent._compiled_graph), task_store=InMemoryTaskStore())
        app = A2AStarletteApplication(agent_card=card, http_handler=handler).build()
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False)


def _free_port() -> int:
    import socket

    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def _rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS line")


async def _send_tasks(url: str, count: int, concurrency: int) -> None:
    remaining = iter(range(count))
    async with httpx.AsyncClient(timeout=60) as http:
        transport = JsonRpcTransport(http, url=url)

        async def worker() -> None:
            for _ in remaining:
                message = Message(
                    role=Role.user, parts=[Part(root=TextPart(text="Weather in Oslo?"))], message_id=uuid.uuid4().hex
                )
                await transport.send_message(MessageSendParams(message=message))

        await asyncio.gather(*(worker() for _ in range(concurrency)))


def measure(kind: str, tasks: int, concurrency: int) -> dict[int, int]:
    """RSS of one server process before any task and after each checkpoint, by task count."""
    port = _free_port()
    server = subprocess.Popen([sys.executable, __file__, "--serve", kind, "--port", str(port)])
    url = f"http://127.0.0.1:{port}/"
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                httpx.get(url + ".well-known/agent-card.json", timeout=1).raise_for_status()
                break
            except httpx.HTTPError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise RuntimeError(f"the {kind} server did not start") from None
                time.sleep(0.1)
        rss = {0: _rss_bytes(server.pid)}
        done = 0
        for checkpoint in [c for c in CHECKPOINTS if c < tasks] + [tasks]:
            started = time.perf_counter()
            asyncio.run(_send_tasks(url, checkpoint - done, concurrency))
            done = checkpoint
            time.sleep(SETTLE_SECONDS)
            rss[done] = _rss_bytes(server.pid)
            print(f"  {kind}: {done:>6} tasks, RSS {rss[done] / 2**20:7.1f} MiB "
                  f"({time.perf_counter() - started:.1f} s for this batch)", flush=True)
        return rss
    finally:
        server.terminate()
        server.wait(timeout=10)


def _per_task(rss: dict[int, int], first: int, last: int) -> float:
    return (rss[last] - rss[first]) / (last - first)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tasks", type=int, default=10_000)
    parser.add_argument("--concurrency", type=int, default=8)
    parser.add_argument("--serve", choices=["ours", "peer"], help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.port)
        return
    if args.tasks <= max(CHECKPOINTS):
        parser.error(f"--tasks must be above {max(CHECKPOINTS)}")

    # One log line per request would drown the figures.
    logging.getLogger("httpx").setLevel(logging.WARNING)
    print(f"{args.tasks} tasks per server, {args.concurrency} concurrent clients, pid {os.getpid()}")
    ours = measure("ours", args.tasks, args.concurrency)
    peer = measure("peer", args.tasks, args.concurrency)

    print()
    print(f"{'':34}{'ours':>12}{'peer':>12}{'ratio':>9}")
    for label, ours_value, peer_value, unit in [
        ("RSS before the first task", ours[0] / 2**20, peer[0] / 2**20, "MiB"),
        ("RSS after 1,000 tasks", ours[1000] / 2**20, peer[1000] / 2**20, "MiB"),
        (f"RSS after {args.tasks:,} tasks", ours[args.tasks] / 2**20, peer[args.tasks] / 2**20, "MiB"),
        ("growth per task, 1,000th-4,000th", _per_task(ours, 1000, 4000) / 1024,
         _per_task(peer, 1000, 4000) / 1024, "KB"),
        (f"growth per task, 4,000th-{args.tasks:,}th", _per_task(ours, 4000, args.tasks) / 1024,
         _per_task(peer, 4000, args.tasks) / 1024, "KB"),
    ]:
        ratio = f"{ours_value / peer_value:.2f}x" if peer_value > 0 else "-"
        print(f"{label:34}{ours_value:>8.2f} {unit:<3}{peer_value:>8.2f} {unit:<3}{ratio:>9}")


if __name__ == "__main__":
    main()
