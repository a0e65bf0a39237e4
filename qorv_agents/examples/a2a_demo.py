"""An agent answering a question, served over A2A and called over A2A, in one process.

    python -m qorv_agents.examples.a2a_demo [--model MODEL] [--query TEXT]

The server side is a ReAct agent with the weather-forecast tool, served by uvicorn on a free
127.0.0.1 port. The client side discovers it by its agent card and streams the question to it.
By default the agent runs on an offline scripted model (no key, no network beyond loopback);
give a model identifier such as "openai/gpt-4o-mini" to use a real provider (its key comes
from the provider's environment variable).
"""

from __future__ import annotations

import argparse
import asyncio
import logging
import socket
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from typing import NoReturn

import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from langchain_core.tools import tool
from qorv_core.utils.retry import RetryConfig
from qorv_inference.lm_invoker import register_script

from qorv_agents.agent import BaseAgent, LangGraphReactAgent
from qorv_agents.agent.types import A2AClientConfig, AgentConfig
from qorv_agents.exceptions import AgentBuildError
from qorv_agents.examples.tools.weather_forecast_tool import get_weather_forecast
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.logger_manager import LoggerManager

SCRIPTED_MODEL = "scripted/weather-demo"
DEMO_RETRY_CONFIG = RetryConfig(max_retries=1, timeout=45.0)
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
    try:
        yield base_url
    finally:
        server.should_exit = True
        thread.join(timeout=5)
        sock.close()


class AgentFailed(RuntimeError):
    """The served agent answered with an error (a missing model key, a model that failed...)."""


async def ask(card: AgentCard, query: str) -> str:
    """Stream the question to the served agent, print its progress, and return the final answer."""
    answer = ""
    async for record in A2AConnector.astream_to_agent(card, query):
        if record.get("status") == "error":
            reason = str(record.get("message") or record.get("content") or "no reason given")
            raise AgentFailed(reason.removeprefix("Error: "))
        if record.get("final"):
            answer = record.get("content") or ""
        elif record.get("content"):
            print(f"  [{record.get('task_state') or record.get('status')}] {record['content']}")
    return answer


def main(argv: list[str] | None = None) -> str:
    parser = argparse.ArgumentParser(description="Serve an agent over A2A and ask it a question.")
    parser.add_argument("--model", default=SCRIPTED_MODEL, help="model identifier (default: offline scripted model)")
    parser.add_argument("--query", default=DEFAULT_QUERY)
    parser.add_argument("--verbose", action="store_true", help="show the library's log lines and tracebacks")
    args = parser.parse_args(argv)
    if args.verbose:
        LoggerManager().set_level(logging.INFO)
        return _serve_and_ask(args.model, args.query)
    # Without --verbose the terminal shows the demo's own lines only: no log record (ours or a library's)
    # and no traceback; a failure is one line with its reason.
    disabled_before = logging.root.manager.disable
    logging.disable(logging.CRITICAL)
    try:
        return _serve_and_ask(args.model, args.query)
    except AgentBuildError as exc:
        _fail(f"The agent could not be built: {exc}")
    except AgentFailed as exc:
        _fail(f"The agent could not answer: {exc}")
    except Exception as exc:  # noqa: BLE001 - a demo reports any other failure in one line too
        _fail(f"The demo failed: {type(exc).__name__}: {exc} (--verbose shows the details)")
    except KeyboardInterrupt:
        print("Stopped.", file=sys.stderr)
        raise SystemExit(130) from None
    finally:
        logging.disable(disabled_before)


def _fail(reason: str) -> NoReturn:
    print(reason, file=sys.stderr)
    raise SystemExit(1)


def _serve_and_ask(model: str, query: str) -> str:
    with serve(build_agent(model)) as base_url:
        print(f"Serving WeatherAgent over A2A at {base_url}")
        [card] = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url]))
        print(f"Discovered '{card.name}'. Asking: {query}")
        answer = asyncio.run(ask(card, query))
    print(f"Answer: {answer}")
    return answer


if __name__ == "__main__":
    main()
