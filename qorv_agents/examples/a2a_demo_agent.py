"""The demo's agent: a ReAct agent with the weather-forecast tool, served over A2A on a free 127.0.0.1 port
by uvicorn in a background thread, and asked a question over A2A: it is discovered by its agent card and
the question is streamed to it. `qorv_agents.examples.a2a_demo` runs it from the command line.
"""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager

import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from langchain_core.tools import tool
from qorv_core.utils.retry import RetryConfig
from qorv_inference.lm_invoker import register_script
from qorv_inference.schema import printable_model

from qorv_agents.agent import BaseAgent, LangGraphReactAgent
from qorv_agents.agent.types import A2AClientConfig, AgentConfig
from qorv_agents.examples.demo_output import OutputLost, say
from qorv_agents.examples.tools.weather_forecast_tool import get_weather_forecast
from qorv_agents.utils.a2a_connector import A2AConnector

SCRIPTED_MODEL = "scripted/weather-demo"
DEMO_RETRY_CONFIG = RetryConfig(max_retries=1, timeout=45.0)
# A model that has said nothing for this long is named, with how long the demo waits for it: a slow or
# unanswering model server should not look like a demo that hangs.
WAITING_LINE_AFTER_SECONDS = 5.0
DEFAULT_QUERY = "What is the weather forecast for Monday?"
INSTRUCTION = "You answer questions about the weather. Use the weather forecast tool, then answer in one sentence."


def _script_offline_model() -> None:
    """A scripted model that calls the tool for Monday, then answers with what the tool reports."""
    forecast = get_weather_forecast("monday")
    register_script(
        SCRIPTED_MODEL.split("/", 1)[1],
        [{"response": "", "tool_calls": [{"name": "get_weather_forecast", "args": {"day": "monday"}}]}, f"{forecast}."],
    )


def build_agent(model: str) -> LangGraphReactAgent:
    if model == SCRIPTED_MODEL:
        _script_offline_model()
    return LangGraphReactAgent(
        name="WeatherAgent",
        instruction=INSTRUCTION,
        model=model,
        tools=[tool(get_weather_forecast)],
        # A demo should fail within a minute or two on a model server that never answers, not after the
        # agents' default of six attempts of four minutes each.
        config=AgentConfig(lm_retry_config=DEMO_RETRY_CONFIG),
    )


def agent_card(base_url: str) -> AgentCard:
    return AgentCard(
        name="WeatherAgent",
        description="Answers questions about the weather forecast of the week.",
        url=base_url,
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="weather_forecast",
                name="Weather forecast",
                description="The forecast for a day of the week.",
                tags=["weather"],
                examples=[DEFAULT_QUERY],
            )
        ],
    )


@contextmanager
def serve(agent: LangGraphReactAgent) -> Iterator[str]:
    """Serve the agent over A2A on a free loopback port in a background thread; yield its base URL."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    base_url = f"http://127.0.0.1:{sock.getsockname()[1]}/"
    app = agent.to_a2a(agent_card(base_url))
    server = uvicorn.Server(uvicorn.Config(app, log_level="warning", lifespan="off"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("the A2A server did not start")
        time.sleep(0.01)
    wait = 5.0
    try:
        yield base_url
    except KeyboardInterrupt:
        # Stopped by the user: the server does not wait for the work in flight (a model call may take a
        # minute), and its thread, a daemon, ends with the process.
        server.force_exit = True
        wait = 0.5
        raise
    finally:
        server.should_exit = True
        thread.join(timeout=wait)
        sock.close()


class AgentFailed(RuntimeError):
    """The served agent answered with an error (a missing model key, a model that failed...)."""


def model_wait_seconds() -> float:
    """The longest one model call of the demo may take: every attempt its full time."""
    return (DEMO_RETRY_CONFIG.max_retries + 1) * (DEMO_RETRY_CONFIG.timeout or 0.0)


async def ask(card: AgentCard, query: str, model: str) -> str:
    """Stream the question to the served agent, print its progress, and return the final answer.

    When nothing is printed for a while, one line says the demo waits for the model, and for how long at most.
    """
    answer = ""
    waiting = f"Waiting for the model {printable_model(model)} to answer (at most {model_wait_seconds():.0f} s a call)..."
    loop = asyncio.get_running_loop()
    asking = asyncio.current_task()
    lost: list[OutputLost] = []

    def say_waiting() -> None:
        # A callback's error would only reach asyncio's handler: a lost output ends the question, as any line's.
        try:
            say(waiting)
        except OutputLost as exc:
            lost.append(exc)
            if asking is not None:
                asking.cancel()

    notice = loop.call_later(WAITING_LINE_AFTER_SECONDS, say_waiting)
    try:
        async for record in A2AConnector.astream_to_agent(card, query):
            if record.get("status") == "error":
                reason = str(record.get("message") or record.get("content") or "no reason given")
                raise AgentFailed(reason.removeprefix("Error: "))
            if record.get("final"):
                answer = record.get("content") or ""
            elif record.get("content"):
                say(f"  [{record.get('task_state') or record.get('status')}] {record['content']}")
                if notice.when() > loop.time():  # not said yet
                    notice.cancel()  # progress shown: wait afresh before saying the model is slow
                    notice = loop.call_later(WAITING_LINE_AFTER_SECONDS, say_waiting)
    except asyncio.CancelledError:
        if lost:
            raise lost[0] from lost[0].error
        raise
    finally:
        notice.cancel()
    return answer


def serve_and_ask(model: str | None = None, query: str | None = None) -> str:
    """Serve the agent on `model`, ask it `query` over A2A, print what happens and return its answer.

    The defaults: the offline scripted model, and the question about Monday's forecast.
    """
    model = SCRIPTED_MODEL if model is None else model
    query = DEFAULT_QUERY if query is None else query
    with serve(build_agent(model)) as base_url:
        say(f"Serving WeatherAgent over A2A at {base_url}")
        [card] = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url]))
        say(f"Discovered '{card.name}'. Asking: {query}")
        asking = ask(card, query, model)
        try:
            answer = asyncio.run(asking)
        finally:
            asking.close()  # a Ctrl-C before the run started it: no "never awaited" warning after "Stopped."
    say(f"Answer: {answer}")
    return answer

