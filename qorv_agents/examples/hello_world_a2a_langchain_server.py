"""Example A2A server for a weather service on a LangChain agent with an OpenAI chat model.

The agent runs on a ChatOpenAI model (key from OPENAI_API_KEY) with the LangChain weather tool and is
served over A2A; by default it listens on localhost, port 8001:

    python -m qorv_agents.examples.hello_world_a2a_langchain_server [--host HOST] [--port PORT]
"""

from qorv_agents.examples.stopping import stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take seconds: a Ctrl-C meanwhile is the one line "Stopped."

import click
import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.failures import serving
from qorv_agents.examples.openai_chat_model import bounded_chat_openai
from qorv_agents.examples.tools.langchain_weather_tool import weather_tool
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

SERVER_AGENT_NAME = "Weather Agent LangChain"


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8001, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the LangChain Weather A2A server."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="A weather agent that provides weather information for cities",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="weather",
                name="Weather Lookup",
                description="Provides current weather information for cities.",
                examples=["What's the weather in Tokyo?", "Get weather for London"],
                tags=["weather"],
            )
        ],
    )

    agent = LangChainAgent(
        name=SERVER_AGENT_NAME,
        instruction=(
            "You are a weather agent that provides weather information for cities.\n"
            "        Always use the weather_tool for looking up weather data. "
            "Format your responses clearly and professionally."
        ),
        model=bounded_chat_openai(model="gpt-4.1", temperature=0),
        tools=[weather_tool],
    )

    app = agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
