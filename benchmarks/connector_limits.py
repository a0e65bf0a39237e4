"""The connector's HTTP clients at and past their limits: a load check run by hand, printing figures.

Run by hand:  .venv/bin/python benchmarks/connector_limits.py [--sends 2000] [--configurations 300] [--loops 300]

Against a bare A2A SDK server in its own process (its scenarios: "quick" answers at once, "slow"
after a second, "hang" never), on 127.0.0.1:
1. In flight: 100 hanging streams open, then one call to "quick" and 150 concurrent calls to "slow".
   Also 250 calls to "slow" alone.
2. Nested pair on one loop: callers, a relay agent whose executor awaits `asend_to_agent`, and the
   agent it relays to, all served by the caller's loop; 120 concurrent calls, answered within 15 s.
3. Blocking sends: `--sends` calls of `send_to_agent`, then 8 threads of `--sends / 8` each: RSS
   growth per call and event loops left alive.
4. Configurations: `--configurations` calls on one loop, each with its own request header: clients
   left open and sockets left open.
5. Hand-run loops: `--loops` rounds of new_event_loop / run_until_complete / close, loops dropped:
   sockets left open.
Each figure is printed with what it is measured against; there is no peer for limits.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import logging
import os
import socket
import subprocess
import sys
import time
import warnings
from concurrent.futures import ThreadPoolExecutor
from typing import Any

# Served side (runs in the server process)


def card(url: str, name: str = "remote") -> Any:
    from a2a.types import AgentCapabilities, AgentCard

    return AgentCard(
        name=name,
        description="Load check.",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


def answering_app(url: str, relay_to: Any = None) -> Any:
    """An SDK server that answers by scenario; with `relay_to`, it answers with that agent's answer."""
    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler
    from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
    from a2a.types import Part, TextPart

    class Executor(AgentExecutor):
        async def execute(self, context: Any, event_queue: Any) -> None:
            updater = TaskUpdater(event_queue, context.task_id, context.context_id)
            await updater.submit()
            await updater.start_work(updater.new_agent_message([Part(root=TextPart(text="Waiting"))]))
            scenario = context.get_user_input()
            if relay_to is not None:
                from qorv_agents.utils.a2a_connector import A2AConnector

                answer = (await A2AConnector.asend_to_agent(relay_to, scenario))["content"]
            elif scenario == "hang":
                await asyncio.sleep(600)
                return
            else:
                await asyncio.sleep(1.0 if scenario == "slow" else 0)
                answer = scenario
            await updater.add_artifact([Part(root=TextPart(text=answer))], name="final_response", last_chunk=True)
            await updater.complete()

        async def cancel(self, context: Any, event_queue: Any) -> None:
            raise NotImplementedError

    handler = DefaultRequestHandler(agent_executor=Executor(), task_store=InMemoryTaskStore())
    return A2AStarletteApplication(agent_card=card(url), http_handler=handler).build()


def serve(port: int) -> None:
    import uvicorn

    logging.disable(logging.INFO)
    app = answering_app(f"http://127.0.0.1:{port}/")
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False, lifespan="off")


# Client side


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def open_sockets() -> int:
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}").startswith("socket:")
        except OSError:
            pass
    return count


def rss_kib() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def live_loops() -> int:
    gc.collect()
    return sum(isinstance(thing, asyncio.AbstractEventLoop) for thing in gc.get_objects())


async def in_flight(url: str) -> None:
    from qorv_agents.utils.a2a_connector import A2AConnector

    remote = card(url)
    streams = [A2AConnector.astream_to_agent(remote, "hang") for _ in range(100)]
    first = await asyncio.gather(*(anext(stream) for stream in streams))
    waiting = sum(record.get("content") == "Waiting" for record in first)
    print(f"  streams open to the hanging agent: {waiting}/100")
    started = time.monotonic()
    try:
        healthy = await asyncio.wait_for(A2AConnector.asend_to_agent(remote, "quick"), 15)
        print(f"  healthy call during 100 hanging streams: {healthy['status']} in {time.monotonic() - started:.2f} s")
    except TimeoutError:
        print("  healthy call during 100 hanging streams: not answered in 15 s")
    started = time.monotonic()
    try:
        slow = await asyncio.wait_for(asyncio.gather(*(A2AConnector.asend_to_agent(remote, "slow") for _ in range(150))), 60)
        answered = sum(result["status"] == "success" for result in slow)
        print(f"  150 concurrent calls to a 1 s remote, 100 streams hanging: {answered}/150 in {time.monotonic() - started:.2f} s")
    except TimeoutError:
        print("  150 concurrent calls to a 1 s remote, 100 streams hanging: not all answered in 60 s")
    for stream in streams:
        await stream.aclose()
    started = time.monotonic()
    alone = await asyncio.gather(*(A2AConnector.asend_to_agent(remote, "slow") for _ in range(250)))
    answered = sum(result["status"] == "success" for result in alone)
    print(f"  250 concurrent calls to a 1 s remote: {answered}/250 in {time.monotonic() - started:.2f} s")


async def nested_pair(inner_url: str) -> None:
    import uvicorn

    from qorv_agents.utils.a2a_connector import A2AConnector

    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    relay_url = f"http://127.0.0.1:{sock.getsockname()[1]}/"
    server = uvicorn.Server(
        uvicorn.Config(answering_app(relay_url, relay_to=card(inner_url)), log_level="critical", lifespan="off")
    )
    serving = asyncio.create_task(server.serve(sockets=[sock]))
    while not server.started:
        await asyncio.sleep(0.01)
    started = time.monotonic()
    calls = [asyncio.create_task(A2AConnector.asend_to_agent(card(relay_url), "slow")) for _ in range(120)]
    done, pending = await asyncio.wait(calls, timeout=15)
    answered = sum(call.result()["status"] == "success" for call in done)
    print(f"  120 concurrent calls through a relay on the same loop: {answered}/120 answered in {time.monotonic() - started:.2f} s (limit 15 s)")
    for call in pending:
        call.cancel()
    await asyncio.gather(*pending, return_exceptions=True)
    server.should_exit = server.force_exit = True
    await serving


def blocking_sends(url: str, sends: int) -> None:
    from qorv_agents.utils.a2a_connector import A2AConnector

    remote = card(url)

    def send_many(count: int) -> None:
        for _ in range(count):
            A2AConnector.send_to_agent(remote, "quick")

    send_many(50)  # warm-up
    loops, rss = live_loops(), rss_kib()
    send_many(sends)
    print(
        f"  {sends} blocking sends: RSS {(rss_kib() - rss) / sends:+.2f} KiB per call, "
        f"{live_loops() - loops} more event loops alive"
    )
    loops, rss = live_loops(), rss_kib()
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(send_many, [sends // 8] * 8))
    print(
        f"  {sends // 8 * 8} blocking sends in 8 threads: RSS {(rss_kib() - rss) / (sends // 8 * 8):+.2f} KiB per call, "
        f"{live_loops() - loops} more event loops alive"
    )


async def configurations(url: str, count: int) -> None:
    import httpx

    from qorv_agents.utils import a2a_connector

    made: list[httpx.AsyncClient] = []

    class CountedClient(httpx.AsyncClient):
        def __init__(self, **kwargs: Any) -> None:
            super().__init__(**kwargs)
            made.append(self)

    before = open_sockets()
    original = httpx.AsyncClient
    a2a_connector.http_clients.httpx.AsyncClient = CountedClient  # type: ignore[misc]
    try:
        failures = 0
        for index in range(count):
            result = await a2a_connector.A2AConnector.asend_to_agent(
                card(url), "quick", http_kwargs={"headers": {"x-request": str(index)}}
            )
            failures += result["status"] != "success"
    finally:
        a2a_connector.http_clients.httpx.AsyncClient = original  # type: ignore[misc]
    open_clients = sum(not client.is_closed for client in made)
    print(
        f"  {count} configurations on one loop: {open_clients} clients open, "
        f"{open_sockets() - before} more sockets open, {failures} failed calls"
    )
    await a2a_connector.aclose_http_clients()
    made.clear()


def hand_run_loops(url: str, rounds: int) -> None:
    from qorv_agents.utils.a2a_connector import A2AConnector

    before = open_sockets()
    warnings.simplefilter("ignore", ResourceWarning)
    for _ in range(rounds):
        loop = asyncio.new_event_loop()
        loop.run_until_complete(A2AConnector.asend_to_agent(card(url), "quick"))
        loop.close()
    del loop
    gc.collect()
    print(f"  {rounds} hand-run loops, closed and dropped: {open_sockets() - before} more sockets open")


def main(args: argparse.Namespace) -> None:
    port = free_port()
    url = f"http://127.0.0.1:{port}/"
    process = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("server did not start") from None
                time.sleep(0.1)
        print("Calls in flight")
        asyncio.run(in_flight(url))
        print("Nested pair")
        asyncio.run(nested_pair(url))
        print("Blocking sends")
        blocking_sends(url, args.sends)
        print("Configurations")
        asyncio.run(configurations(url, args.configurations))
        print("Hand-run loops")
        hand_run_loops(url, args.loops)
    finally:
        process.terminate()
        process.wait(timeout=10)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", type=int)
    parser.add_argument("--sends", type=int, default=2000)
    parser.add_argument("--configurations", type=int, default=300)
    parser.add_argument("--loops", type=int, default=300)
    arguments = parser.parse_args()
    if arguments.serve:
        serve(arguments.serve)
    else:
        logging.disable(logging.CRITICAL)
        main(arguments)
