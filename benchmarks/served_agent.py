"""A served ReAct agent against LangGraph's prebuilt ReAct graph behind two A2A SDK executors.

Run by hand:  .venv/bin/python benchmarks/served_agent.py [--rounds 1,10] [--clients 32] [--repeats 5]

Every server runs in its own process under uvicorn on 127.0.0.1 with the same zero-latency
scripted chat model (it reports token usage for each turn) and one tool; the client is the A2A
SDK's JSON-RPC transport with `message/send`.
- ours: `LangGraphReactAgent(...).to_a2a(card)`, as a host serves an agent;
- hand: the same job written by hand, with the same output: the prebuilt graph streamed with
  `stream_mode=["updates", "custom"]` behind an SDK executor that sends a working status
  "Processing with tools: <names>" per model turn that calls tools and "Completed <name>" per tool
  result, each with the tool information, time and usage ours puts in its metadata, then the
  answer as an artifact with the run's usage (on the artifact and on its update), then completes the
  task with a closing message;
- bare: the prebuilt graph's `ainvoke` behind a minimal SDK executor that completes the task with
  the answer as an artifact (no progress messages: it does less than ours).
Both peers keep the last 1000 finished tasks, as ours does.
Before measuring, one streamed request, one blocking request and the stored task are read from
ours and from hand: the run stops when they differ in anything but ids, clocks and measured seconds.
Measured per tool-round count: sequential p50 latency, requests per second with concurrent clients,
and the server's CPU time per request (read from the server process before and after the burst).
All servers run side by side and their rounds rotate; each figure is the median over the rounds,
and each ratio is ours against that peer in the same run.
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

CARD_NAME = "weather"
STREAMING_DESCRIPTION = "Streaming response from the agent."
# Token usage the scripted model reports for each of its turns.
TURN_USAGE = {"input_tokens": 12, "output_tokens": 5, "total_tokens": 17}


# Served side (runs in the server process)


def scripted_model(rounds: int):
    from langchain_core.language_models import BaseChatModel
    from langchain_core.messages import AIMessage, ToolMessage
    from langchain_core.outputs import ChatGeneration, ChatResult

    class RoundsModel(BaseChatModel):
        """Calls the tool `rounds` times in a row, then answers; keeps no state between requests."""

        @property
        def _llm_type(self) -> str:
            return "scripted-rounds"

        def bind_tools(self, tools: Any, **kwargs: Any) -> RoundsModel:
            return self

        def _generate(self, messages: Any, stop: Any = None, run_manager: Any = None, **kwargs: Any) -> ChatResult:
            done = sum(isinstance(message, ToolMessage) for message in messages)
            if done < rounds:
                call = {"name": "get_weather", "args": {"city": "Oslo"}, "id": f"call-{done}"}
                reply = AIMessage(content="", tool_calls=[call], usage_metadata=dict(TURN_USAGE))
            else:
                reply = AIMessage(
                    content="Sunny in Oslo.", response_metadata={"finish_reason": "stop"}, usage_metadata=dict(TURN_USAGE)
                )
            return ChatResult(generations=[ChatGeneration(message=reply)])

        async def _agenerate(self, messages: Any, stop: Any = None, run_manager: Any = None, **kwargs: Any):
            return self._generate(messages, stop, run_manager, **kwargs)

    return RoundsModel()


def weather_tool():
    from langchain_core.tools import tool

    @tool
    def get_weather(city: str) -> str:
        """Gives the weather for a city."""
        return f"Sunny in {city}."

    return get_weather


def card(url: str):
    from a2a.types import AgentCapabilities, AgentCard

    return AgentCard(
        name=CARD_NAME,
        description="Forecasts.",
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )


def cpu_route():
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route

    async def cpu_seconds(request: Any) -> PlainTextResponse:
        return PlainTextResponse(repr(time.process_time()))

    return Route("/cpu", cpu_seconds)


def our_agent(rounds: int):
    from qorv_agents.agent import LangGraphReactAgent

    return LangGraphReactAgent(
        name=CARD_NAME, instruction="Give forecasts.", model=scripted_model(rounds), tools=[weather_tool()]
    )


def our_app(rounds: int, url: str):
    return our_agent(rounds).to_a2a(card(url), routes=[cpu_route()])


def bare_executor(rounds: int):
    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.tasks import TaskUpdater
    from a2a.types import Part, TextPart
    from langgraph.prebuilt import create_react_agent

    graph = create_react_agent(scripted_model(rounds), [weather_tool()])

    class BareExecutor(AgentExecutor):
        async def execute(self, context: Any, event_queue: Any) -> None:
            updater = TaskUpdater(event_queue, context.task_id, context.context_id)
            await updater.submit()
            await updater.start_work()
            state = await graph.ainvoke(
                {"messages": [("user", context.get_user_input())]},
                config={"configurable": {"thread_id": context.task_id}},
            )
            answer = state["messages"][-1].content
            await updater.add_artifact([Part(root=TextPart(text=answer))], name="final_response")
            await updater.complete()

        async def cancel(self, context: Any, event_queue: Any) -> None:
            raise NotImplementedError

    return BareExecutor()


def hand_executor(rounds: int):
    """The served job written by hand on the SDK, with the same output as ours.

    LangGraph's prebuilt graph, its tool calls timed by a tool-node wrapper, streamed with
    `stream_mode=["updates", "custom"]`. Per model turn that calls tools, a working status
    "Processing with tools: <names>" whose metadata holds the calls and the turn's token usage;
    per tool result a working status "Completed <name>" whose metadata holds the call, its output
    and its time; records a tool writes become working statuses; the answer goes out as a text
    artifact with the turn's and the run's usage (on the artifact itself, which the task store keeps,
    and on its update); the task completes with a closing message. As
    ours does, each status and the answer also carry the request's metadata; how a step ended and
    its time stay on that step's own status.
    """
    import time as clock

    from a2a.server.agent_execution import AgentExecutor
    from a2a.server.tasks import TaskUpdater
    from a2a.types import Message, Part, Role, TaskArtifactUpdateEvent, TaskState, TextPart
    from a2a.utils import new_agent_text_message, new_text_artifact
    from langchain_core.messages import AIMessage, ToolMessage
    from langchain_core.messages.ai import add_usage
    from langgraph.prebuilt import ToolNode, create_react_agent

    async def timed(request: Any, execute: Any) -> Any:
        started = clock.time()
        result = await execute(request)
        if isinstance(result, ToolMessage):
            result.response_metadata["time"] = clock.time() - started
        return result

    tools = ToolNode([weather_tool()], awrap_tool_call=timed)
    graph = create_react_agent(scripted_model(rounds), tools, prompt="Give forecasts.")

    class HandExecutor(AgentExecutor):
        async def execute(self, context: Any, event_queue: Any) -> None:
            task_id, context_id = context.task_id, context.context_id
            updater = TaskUpdater(event_queue, task_id, context_id)
            await updater.submit()
            await updater.start_work()
            carried = context.metadata

            async def progress(text: str, step: dict[str, Any], details: dict[str, Any]) -> None:
                message = Message(
                    role=Role.agent,
                    parts=[Part(root=TextPart(text=text))],
                    message_id=str(uuid.uuid4()),
                    task_id=task_id,
                    context_id=context_id,
                    metadata={**carried, **step, **details},
                )
                await updater.update_status(TaskState.working, message=message)

            calls: dict[str, dict[str, Any]] = {}
            answer, answer_usage, total_usage = "", None, None
            async for mode, data in graph.astream(
                {"messages": [("user", context.get_user_input())]},
                config={"configurable": {"thread_id": task_id}},
                stream_mode=["updates", "custom"],
            ):
                if mode == "custom":
                    await progress(str(data.get("content", "")), {}, {})
                    continue
                for node_update in data.values():
                    for message in node_update.get("messages", []):
                        if isinstance(message, AIMessage):
                            usage = message.usage_metadata
                            total_usage = add_usage(total_usage, usage) if usage else total_usage
                        if isinstance(message, AIMessage) and message.tool_calls:
                            names = ", ".join(dict.fromkeys(call["name"] for call in message.tool_calls))
                            made = [{"name": call["name"], "args": call["args"]} for call in message.tool_calls]
                            calls.update((call["id"], call) for call in message.tool_calls)
                            details: dict[str, Any] = {"tool_info": {"tool_calls": made, "status": "running"}}
                            if usage:
                                details["step_usage"] = usage
                            await progress(f"Processing with tools: {names}", {"status": "running"}, details)
                        elif isinstance(message, ToolMessage):
                            took = message.response_metadata.get("time")
                            args = calls[message.tool_call_id]["args"]
                            info = {"name": message.name, "args": args, "output": message.content, "execution_time": took}
                            await progress(
                                f"Completed {message.name}", {"status": "finished", "time": took}, {"tool_info": info}
                            )
                        elif isinstance(message, AIMessage):
                            answer, answer_usage = message.content, usage
            answer_metadata = dict(carried)
            if answer_usage:
                answer_metadata["step_usage"] = answer_usage
            if total_usage:
                answer_metadata["total_usage"] = total_usage
            artifact = new_text_artifact(name="final_response", description=STREAMING_DESCRIPTION, text=answer)
            if answer_metadata:
                # Kept on the artifact itself too: the task store keeps an artifact's metadata, not its update's.
                artifact.metadata = dict(answer_metadata)
            await event_queue.enqueue_event(
                TaskArtifactUpdateEvent(
                    append=False,
                    context_id=context_id,
                    task_id=task_id,
                    last_chunk=True,
                    artifact=artifact,
                    metadata=answer_metadata,
                )
            )
            closing = new_agent_text_message("Task completed successfully.", context_id=context_id, task_id=task_id)
            await updater.complete(message=closing)

        async def cancel(self, context: Any, event_queue: Any) -> None:
            raise NotImplementedError

    return HandExecutor()


PEER_EXECUTORS = {"bare": bare_executor, "hand": hand_executor}


# Finished tasks a server keeps, as ours does by default: a store that keeps them all would make
# its server's heap, and every full garbage collection, grow through the run.
KEPT_FINISHED_TASKS = 1000


def peer_task_store():
    """The SDK's in-memory store, keeping the last `KEPT_FINISHED_TASKS` finished tasks."""
    from collections import OrderedDict

    from a2a.server.tasks import InMemoryTaskStore
    from a2a.types import TaskState

    finished_states = {TaskState.completed, TaskState.failed, TaskState.canceled, TaskState.rejected}

    class KeepLastFinished(InMemoryTaskStore):
        def __init__(self) -> None:
            super().__init__()
            self.finished: OrderedDict[str, None] = OrderedDict()

        async def save(self, task: Any, context: Any = None) -> None:
            async with self.lock:
                self.tasks[task.id] = task
                if task.status.state in finished_states:
                    self.finished.setdefault(task.id)
                    while len(self.finished) > KEPT_FINISHED_TASKS:
                        self.tasks.pop(self.finished.popitem(last=False)[0], None)

    return KeepLastFinished()


def peer_app(kind: str, rounds: int, url: str):
    from a2a.server.apps import A2AStarletteApplication
    from a2a.server.request_handlers import DefaultRequestHandler

    handler = DefaultRequestHandler(agent_executor=PEER_EXECUTORS[kind](rounds), task_store=peer_task_store())
    app = A2AStarletteApplication(agent_card=card(url), http_handler=handler).build()
    app.router.routes.append(cpu_route())
    return app


def serve(kind: str, rounds: int, port: int) -> None:
    import uvicorn

    url = f"http://127.0.0.1:{port}/"
    app = our_app(rounds, url) if kind == "ours" else peer_app(kind, rounds, url)
    logging.disable(logging.INFO)  # the same log volume for both: warnings and errors only
    uvicorn.run(app, host="127.0.0.1", port=port, log_level="warning", access_log=False, lifespan="off")


# Client side


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    def __init__(self, kind: str, rounds: int) -> None:
        self.kind, self.port = kind, free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        command = [sys.executable, __file__, "--serve", kind, "--rounds", str(rounds), "--port", str(self.port)]
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    async def wait_ready(self, client: Any) -> None:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                command = f"{sys.executable} {__file__} --serve {self.kind} --rounds ROUNDS --port PORT"
                raise RuntimeError(f"{self.kind} server exited with {self.process.returncode}; run `{command}` to see why")
            try:
                if (await client.get(self.url + "/cpu")).status_code == 200:
                    return
            except Exception:
                await asyncio.sleep(0.1)
        raise RuntimeError(f"{self.kind} server did not start")

    async def cpu_seconds(self, client: Any) -> float:
        return float((await client.get(self.url + "/cpu")).text)

    def stop(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


async def send(transport: Any, text: str) -> None:
    from a2a.types import Message, MessageSendConfiguration, MessageSendParams, Part, Role, Task, TextPart

    message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], message_id=uuid.uuid4().hex)
    params = MessageSendParams(message=message, configuration=MessageSendConfiguration(blocking=True))
    result = await transport.send_message(params)
    if not isinstance(result, Task) or result.status.state.value != "completed":
        raise RuntimeError(f"request did not complete: {result}")


# Names whose values differ between any two runs: ids, clocks and measured seconds.
_RUN_VALUES = {"id", "messageId", "artifactId", "taskId", "contextId", "timestamp", "time", "execution_time"}


def comparable(value: Any) -> Any:
    """A JSON form of what a server sent, with the values that differ between runs named, not given."""
    if hasattr(value, "model_dump"):
        value = value.model_dump(mode="json", exclude_none=True)
    if isinstance(value, dict):
        return {key: f"<{key}>" if key in _RUN_VALUES else comparable(item) for key, item in value.items()}
    if isinstance(value, list):
        return [comparable(item) for item in value]
    return value


async def served_output(server: Server, client: Any) -> dict[str, Any]:
    """What a client reads of one request: the streamed events, the answer of a blocking send and
    the task as stored (read back after the send)."""
    from a2a.client.transports.jsonrpc import JsonRpcTransport
    from a2a.types import Message, MessageSendConfiguration, MessageSendParams, Part, Role, TaskQueryParams, TextPart

    transport = JsonRpcTransport(client, url=server.url + "/")

    def params(blocking: bool) -> MessageSendParams:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text="Weather in Oslo?"))], message_id="m")
        return MessageSendParams(message=message, configuration=MessageSendConfiguration(blocking=blocking))

    streamed = [comparable(event) async for event in transport.send_message_streaming(params(blocking=False))]
    answer = await transport.send_message(params(blocking=True))
    stored = await transport.get_task(TaskQueryParams(id=answer.id))
    return {"streamed": streamed, "answer": comparable(answer), "stored": comparable(stored)}


async def check_same_output(servers: list[Server], client: Any) -> None:
    """Fail unless ours and the by-hand peer send and store the same thing (bare does less, on purpose)."""
    import json

    outputs = {server.kind: await served_output(server, client) for server in servers if server.kind != "bare"}
    if outputs["ours"] != outputs["hand"]:
        for key in outputs["ours"]:
            if outputs["ours"][key] != outputs["hand"][key]:
                print(f"ours and hand differ in what a client reads ({key}):", file=sys.stderr)
                for kind in ("ours", "hand"):
                    print(f"--- {kind}\n{json.dumps(outputs[kind][key], indent=1)}", file=sys.stderr)
        raise SystemExit("the by-hand peer does not do the same job as ours: the comparison would mean nothing")
    if outputs["ours"]["answer"] != outputs["ours"]["stored"]:
        raise SystemExit("the stored task differs from the answer of the blocking send")


async def one_round(server: Server, client: Any, sequential: int, requests: int, clients: int) -> dict[str, float]:
    """Sequential latencies, then a burst of concurrent clients with the server's CPU time around it."""
    from a2a.client.transports.jsonrpc import JsonRpcTransport

    transport = JsonRpcTransport(client, url=server.url + "/")
    latencies = []
    for _ in range(sequential):
        start = time.perf_counter()
        await send(transport, "Weather in Oslo?")
        latencies.append(time.perf_counter() - start)

    per_client = requests // clients

    async def one_client() -> None:
        for _ in range(per_client):
            await send(transport, "Weather in Oslo?")

    cpu_before = await server.cpu_seconds(client)
    start = time.perf_counter()
    await asyncio.gather(*(one_client() for _ in range(clients)))
    elapsed = time.perf_counter() - start
    cpu = await server.cpu_seconds(client) - cpu_before
    done = per_client * clients
    return {"p50_ms": statistics.median(latencies) * 1e3, "rps": done / elapsed, "cpu_ms": cpu / done * 1e3}


KINDS = ("ours", "hand", "bare")


async def compare(rounds: int, args: argparse.Namespace) -> dict[str, dict[str, float]]:
    """All servers up at once; the order of their rounds rotates so that machine load falls on all alike."""
    import httpx

    servers = [Server(kind, rounds) for kind in KINDS]
    limits = httpx.Limits(max_connections=args.clients, max_keepalive_connections=args.clients)
    measured: dict[str, list[dict[str, float]]] = {kind: [] for kind in KINDS}
    try:
        async with httpx.AsyncClient(timeout=120, limits=limits) as client:
            for server in servers:
                await server.wait_ready(client)
            await check_same_output(servers, client)
            for server in servers:
                await one_round(server, client, 20, args.clients, args.clients)  # warm-up
            for repeat in range(args.repeats):
                shift = repeat % len(servers)
                for server in servers[shift:] + servers[:shift]:
                    measured[server.kind].append(
                        await one_round(server, client, args.sequential, args.requests, args.clients)
                    )
    finally:
        for server in servers:
            server.stop()

    def medians(rows: list[dict[str, float]]) -> dict[str, float]:
        return {key: statistics.median(row[key] for row in rows) for key in rows[0]}

    return {kind: medians(rows) for kind, rows in measured.items()}


def report(rounds: int, figures: dict[str, dict[str, float]]) -> None:
    ours, hand, bare = figures["ours"], figures["hand"], figures["bare"]
    print(f"\n{rounds} tool round(s)")
    print(f"  {'measure':<28}{'ours':>9}{'hand':>9}{'bare':>9}{'vs hand':>9}{'vs bare':>9}")
    rows = [
        ("sequential p50 (ms)", "p50_ms"),
        ("concurrent requests/s", "rps"),
        ("server CPU per request (ms)", "cpu_ms"),
    ]
    for label, key in rows:
        print(
            f"  {label:<28}{ours[key]:>9.2f}{hand[key]:>9.2f}{bare[key]:>9.2f}"
            f"{ours[key] / hand[key]:>8.2f}x{ours[key] / bare[key]:>8.2f}x"
        )


async def main(args: argparse.Namespace) -> None:
    print(f"{args.clients} concurrent clients, {args.requests} requests a burst, medians of {args.repeats} rounds each")
    for rounds in (int(value) for value in args.rounds.split(",")):
        report(rounds, await compare(rounds, args))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve", choices=KINDS)
    parser.add_argument("--port", type=int)
    parser.add_argument("--rounds", default="1,10")
    parser.add_argument("--sequential", type=int, default=50)
    parser.add_argument("--requests", type=int, default=320)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--clients", type=int, default=32)
    arguments = parser.parse_args()
    if arguments.serve:
        serve(arguments.serve, int(arguments.rounds), arguments.port)
    else:
        os.environ.setdefault("PYTHONWARNINGS", "ignore")
        asyncio.run(main(arguments))
