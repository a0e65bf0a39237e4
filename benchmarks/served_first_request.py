"""How long a served agent's first request stalls the server's event loop, against a warm request.

Run by hand:  .venv/bin/python benchmarks/served_first_request.py [--kind graph|adk] [--repeats 3]

Each repeat starts a fresh server process (so nothing is imported yet) that serves one agent with
`to_a2a` under uvicorn on 127.0.0.1, with a zero-latency scripted model and one tool. A ticker on the
server's loop wakes every 5 ms and records the longest time the loop went without serving it. The
client sends two blocking `message/send` requests, one after the other; the server reports the
longest stall during each and how many modules the first request imported. The honest peer is the
second (warm) request of the same server: the ratio says how much longer the loop stalls on a first
request than on any later one.
"""

from __future__ import annotations

import argparse
import json
import socket
import statistics
import subprocess
import sys
import time
import uuid

TICK_SECONDS = 0.005


def serve(kind: str, port: int) -> None:
    """Server process: serve the agent, measure the loop, print one JSON line per request on stdout."""
    import asyncio

    import uvicorn
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    from a2a.types import AgentCapabilities, AgentCard

    card = AgentCard(
        name="weather",
        description="Gives forecasts.",
        url=f"http://127.0.0.1:{port}/",
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=[],
    )
    agent = _graph_agent() if kind == "graph" else _adk_agent()
    longest = [0.0]

    async def ticker() -> None:
        loop = asyncio.get_running_loop()
        last = loop.time()
        while True:
            await asyncio.sleep(TICK_SECONDS)
            now = loop.time()
            longest[0] = max(longest[0], now - last - TICK_SECONDS)
            last = now

    modules_before = [0]

    async def probe(request: Request) -> JSONResponse:
        # Start of a measured request: reset the meter; end: read it.
        if request.query_params.get("start"):
            longest[0] = 0.0
            modules_before[0] = len(sys.modules)
            return JSONResponse({})
        return JSONResponse({"stall": longest[0], "modules": len(sys.modules) - modules_before[0]})

    app = agent.to_a2a(card, routes=[Route("/probe", probe)])
    config = uvicorn.Config(app, host="127.0.0.1", port=port, log_level="warning", lifespan="on")
    server = uvicorn.Server(config)

    async def main() -> None:
        tick = asyncio.create_task(ticker())
        await server.serve()
        tick.cancel()

    asyncio.run(main())


def _graph_agent():
    from langchain_core.language_models import BaseChatModel
    from langchain_core.messages import AIMessage, ToolMessage
    from langchain_core.outputs import ChatGeneration, ChatResult
    from langchain_core.tools import tool

    from qorv_agents.agent import LangGraphReactAgent

    @tool
    def get_weather(city: str) -> str:
        """Gives the weather for a city."""
        return f"Sunny in {city}."

    class OneRoundModel(BaseChatModel):
        @property
        def _llm_type(self) -> str:
            return "scripted-one-round"

        def bind_tools(self, tools, **kwargs):
            return self

        def _generate(self, messages, stop=None, run_manager=None, **kwargs):
            if not any(isinstance(message, ToolMessage) for message in messages):
                reply = AIMessage(content="", tool_calls=[{"name": "get_weather", "args": {"city": "Oslo"}, "id": "c1"}])
            else:
                reply = AIMessage(content="Sunny.", response_metadata={"finish_reason": "stop"})
            return ChatResult(generations=[ChatGeneration(message=reply)])

    return LangGraphReactAgent(name="weather", instruction="Give forecasts.", model=OneRoundModel(), tools=[get_weather])


def _adk_agent():
    from google.adk.models.base_llm import BaseLlm
    from google.adk.models.llm_response import LlmResponse
    from google.adk.models.registry import LLMRegistry
    from google.genai import types

    from qorv_agents.agent import GoogleADKAgent

    class OneRoundLlm(BaseLlm):
        @classmethod
        def supported_models(cls) -> list[str]:
            return [r"one-round-.*"]

        async def generate_content_async(self, llm_request, stream: bool = False):
            answered = any(part.function_response for content in llm_request.contents for part in content.parts or [])
            if answered:
                part = types.Part(text="Sunny.")
            else:
                part = types.Part(function_call=types.FunctionCall(name="get_weather", args={"city": "Oslo"}))
            yield LlmResponse(content=types.Content(role="model", parts=[part]))

    LLMRegistry.register(OneRoundLlm)

    def get_weather(city: str) -> str:
        """Gives the weather for a city."""
        return f"Sunny in {city}."

    return GoogleADKAgent("weather", "Give forecasts.", "one-round-model", tools=[get_weather])


def _free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def measure_once(kind: str) -> tuple[float, float, int]:
    import httpx

    port = _free_port()
    server = subprocess.Popen([sys.executable, __file__, "--serve", kind, "--port", str(port)])
    try:
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            try:
                httpx.get(base + "/probe", timeout=1)
                break
            except httpx.HTTPError:
                if time.monotonic() > deadline:
                    raise RuntimeError("the server did not start")
                time.sleep(0.1)
        stalls = []
        modules = []
        with httpx.Client(base_url=base, timeout=60) as client:
            for _ in range(2):
                client.get("/probe?start=1")
                message = {"role": "user", "parts": [{"kind": "text", "text": "Weather?"}], "messageId": uuid.uuid4().hex}
                request = {"jsonrpc": "2.0", "id": "1", "method": "message/send", "params": {"message": message}}
                answer = client.post("/", json=request).json()
                assert answer["result"]["status"]["state"] == "completed", answer
                reading = client.get("/probe").json()
                stalls.append(reading["stall"])
                modules.append(reading["modules"])
        return stalls[0], stalls[1], modules[0]
    finally:
        server.terminate()
        server.wait(timeout=10)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kind", choices=["graph", "adk"], default="graph")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--serve", choices=["graph", "adk"])
    parser.add_argument("--port", type=int)
    args = parser.parse_args()
    if args.serve:
        serve(args.serve, args.port)
        return
    readings = [measure_once(args.kind) for _ in range(args.repeats)]
    first = statistics.median(reading[0] for reading in readings)
    warm = statistics.median(reading[1] for reading in readings)
    modules = statistics.median(reading[2] for reading in readings)
    print(
        json.dumps(
            {
                "kind": args.kind,
                "first_request_longest_stall_s": round(first, 3),
                "warm_request_longest_stall_s": round(warm, 3),
                "ratio_first_to_warm": round(first / warm, 1) if warm else None,
                "modules_imported_by_first_request": modules,
                "repeats": args.repeats,
            }
        )
    )


if __name__ == "__main__":
    main()
