"""The A2A connector against the A2A SDK's own client, each against a server in its own process.

Run by hand:  .venv/bin/python benchmarks/connector_call.py [--calls 200] [--streams 20] [--chunks 500] [--repeats 5]

1. Short call: one question, one short answer, from a bare SDK server whose executor answers at
   once. Ours: `A2AConnector.asend_to_agent` and `astream_to_agent`; peer: the SDK's client
   (`ClientFactory`, streaming) over one reused HTTP connection. Median time per call.
2. 500-chunk stream: ours is a `LangGraphReactAgent` served with `to_a2a` whose run streams its
   answer in `--chunks` pieces, read with `astream_to_agent`; the peer is a bare SDK
   server whose executor sends the same number of artifact chunks, read with the SDK's client.
   Median time per whole stream.
Servers run under uvicorn on 127.0.0.1; rounds of ours and the peer alternate, and each ratio is
ours against the peer measured in the same run.
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import os
import socket
import statistics
import subprocess
import sys
import time
import uuid
from typing import Any

ANSWER = "Sunny in Oslo."


# Served side (runs in the server process)


def card(url: str) -> Any:
    from a2a.types import AgentCapabilities, AgentCard

    return AgentCard(
        name="weather",
        description="Forecasts.",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


def bare_app(url: str, chunks: int) -> Any:
    """An SDK server: one answer artifact, or `chunks` appended pieces of one, then completion."""
    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler
    from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
    from a2a.types import Part, TextPart

    class BareExecutor(AgentExecutor):
        async def execute(self, context: Any, event_queue: Any) -> None:
            updater = TaskUpdater(event_queue, context.task_id, context.context_id)
            await updater.submit()
            await updater.start_work()
            if chunks <= 1:
                await updater.add_artifact([Part(root=TextPart(text=ANSWER))], name="final_response", last_chunk=True)
            else:
                artifact_id = uuid.uuid4().hex
                for index in range(chunks):
                    await updater.add_artifact(
                        [Part(root=TextPart(text=f"w{index} "))],
                        artifact_id=artifact_id,
                        name="streaming_response",
                        append=index > 0,
                        last_chunk=index == chunks - 1,
                    )
            await updater.complete()

        async def cancel(self, context: Any, event_queue: Any) -> None:
            raise NotImplementedError

    handler = DefaultRequestHandler(agent_executor=BareExecutor(), task_store=InMemoryTaskStore())
    return A2AStarletteApplication(agent_card=card(url), http_handler=handler).build()


def our_app(url: str, chunks: int) -> Any:
    """A ReAct agent served with `to_a2a` whose run streams its answer in `chunks` pieces.

    The run's event stream is scripted (content chunks, then the final answer), so the figure is
    that of the served agent's executor and the connector, not of a model.
    """
    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.types.a2a_events import A2AStreamEventType

    def event(kind: Any, content: str, is_final: bool) -> dict[str, Any]:
        return {
            "event_type": kind,
            "content": content,
            "tool_info": None,
            "metadata": {},
            "is_final": is_final,
            "artifacts": None,
            "references": None,
        }

    class ChunkedAnswerAgent(LangGraphReactAgent):
        async def arun_a2a_stream(self, query: str, **kwargs: Any) -> Any:
            for index in range(chunks - 1):
                yield event(A2AStreamEventType.CONTENT_CHUNK, f"w{index} ", False)
            yield event(A2AStreamEventType.FINAL_RESPONSE, f"w{chunks - 1} ", True)

    agent = ChunkedAnswerAgent(name="weather", instruction="Give forecasts.", model=None, tools=[])
    return agent.to_a2a(card(url))


def serve(kind: str, chunks: int, port: int) -> None:
    import uvicorn

    url = f"http://127.0.0.1:{port}/"
    app = our_app(url, chunks) if kind == "ours" else bare_app(url, chunks)
    logging.disable(logging.INFO)  # the same log volume for both: warnings and errors only
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False, lifespan="off")


# Client side


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    def __init__(self, kind: str, chunks: int) -> None:
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}/"
        command = [sys.executable, __file__, "--serve", kind, "--chunks", str(chunks), "--port", str(self.port)]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    async def wait_ready(self) -> None:
        import httpx

        deadline = time.monotonic() + 60
        async with httpx.AsyncClient() as client:
            while time.monotonic() < deadline:
                try:
                    if (await client.get(self.url + ".well-known/agent-card.json")).status_code == 200:
                        return
                except httpx.HTTPError:
                    pass
                await asyncio.sleep(0.1)
        raise RuntimeError(f"server on {self.url} did not start")

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


def sdk_client(http_client: Any, url: str) -> Any:
    from a2a.client import ClientConfig, ClientFactory

    return ClientFactory(ClientConfig(httpx_client=http_client, streaming=True)).create(card(url))


async def sdk_call(client: Any) -> int:
    """One question through the SDK client, read to the end; the number of events."""
    from a2a.types import Message, Part, Role, TextPart

    message = Message(role=Role.user, parts=[Part(root=TextPart(text="Weather in Oslo?"))], message_id=uuid.uuid4().hex)
    events = 0
    async for _ in client.send_message(message):
        events += 1
    return events


async def connector_send(url: str) -> None:
    from qorv_agents.utils.a2a_connector import A2AConnector

    result = await A2AConnector.asend_to_agent(card(url), "Weather in Oslo?")
    if result["status"] != "success":
        raise RuntimeError(f"connector call failed: {result}")


async def connector_stream(url: str) -> int:
    from qorv_agents.utils.a2a_connector import A2AConnector

    records = 0
    async for record in A2AConnector.astream_to_agent(card(url), "Weather in Oslo?"):
        if record["status"] != "success":
            raise RuntimeError(f"connector stream failed: {record}")
        records += 1
    return records


async def per_call(call: Any, count: int) -> float:
    """Median seconds per call of `count` calls."""
    times = []
    for _ in range(count):
        start = time.perf_counter()
        await call()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


async def short_call(args: argparse.Namespace) -> dict[str, float]:
    import httpx

    server = Server("bare", 1)
    try:
        await server.wait_ready()
        async with httpx.AsyncClient(timeout=None) as http_client:
            client = sdk_client(http_client, server.url)
            contenders = {
                "connector asend_to_agent": lambda: connector_send(server.url),
                "connector astream_to_agent": lambda: connector_stream(server.url),
                "SDK client": lambda: sdk_call(client),
            }
            for call in contenders.values():
                await per_call(call, 20)  # warm-up
            measured: dict[str, list[float]] = {name: [] for name in contenders}
            for repeat in range(args.repeats):
                order = list(contenders.items())
                for name, call in order if repeat % 2 == 0 else reversed(order):
                    measured[name].append(await per_call(call, args.calls))
            return {name: statistics.median(values) for name, values in measured.items()}
    finally:
        server.stop()


async def long_stream(args: argparse.Namespace) -> tuple[dict[str, float], dict[str, int]]:
    import httpx

    ours, bare = Server("ours", args.chunks), Server("bare", args.chunks)
    try:
        await ours.wait_ready()
        await bare.wait_ready()
        async with httpx.AsyncClient(timeout=None) as http_client:
            client = sdk_client(http_client, bare.url)
            counts = {"ours": await connector_stream(ours.url), "peer": await sdk_call(client)}
            contenders = {"ours": lambda: connector_stream(ours.url), "peer": lambda: sdk_call(client)}
            for call in contenders.values():
                await per_call(call, 3)  # warm-up
            measured: dict[str, list[float]] = {name: [] for name in contenders}
            for repeat in range(args.repeats):
                order = list(contenders.items())
                for name, call in order if repeat % 2 == 0 else reversed(order):
                    measured[name].append(await per_call(call, args.streams))
            return {name: statistics.median(values) for name, values in measured.items()}, counts
    finally:
        ours.stop()
        bare.stop()


async def main(args: argparse.Namespace) -> None:
    from qorv_agents.utils.a2a_connector import aclose_http_clients

    short = await short_call(args)
    peer = short["SDK client"]
    print(f"Short call, median of {args.repeats} rounds of {args.calls} calls")
    for name, seconds in short.items():
        print(f"  {name:<28}{seconds * 1e3:>9.2f} ms{seconds / peer:>8.2f}x")

    streams, counts = await long_stream(args)
    print(f"\n{args.chunks}-chunk stream, median of {args.repeats} rounds of {args.streams} streams")
    print(f"  ours (to_a2a + connector)   {streams['ours'] * 1e3:>9.2f} ms  ({counts['ours']} records: the streamed answer's first piece, then the final record)")
    print(f"  peer (SDK server + client)  {streams['peer'] * 1e3:>9.2f} ms  ({counts['peer']} events)")
    print(f"  ratio                       {streams['ours'] / streams['peer']:>9.2f}x")
    await aclose_http_clients()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", choices=["ours", "bare"])
    parser.add_argument("--port", type=int)
    parser.add_argument("--chunks", type=int, default=500)
    parser.add_argument("--calls", type=int, default=200)
    parser.add_argument("--streams", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=5)
    arguments = parser.parse_args()
    if arguments.serve:
        serve(arguments.serve, arguments.chunks, arguments.port)
    else:
        os.environ.setdefault("PYTHONWARNINGS", "ignore")
        logging.disable(logging.INFO)
        asyncio.run(main(arguments))
