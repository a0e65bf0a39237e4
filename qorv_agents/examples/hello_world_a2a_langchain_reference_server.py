"""Example A2A server for an agent whose answers come with references.

The agent runs on an OpenAI chat model (key from OPENAI_API_KEY) with two reference-producing tools: a
clock ("time_tool") and a mocked web search ("google_serper"). Each tool turns its output into reference
chunks, which the served stream carries with the final answer. By default the server listens on
localhost, port 8001:

    python -m qorv_agents.examples.hello_world_a2a_langchain_reference_server [--host HOST] [--port PORT]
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
from qorv_agents.examples.tools import google_serper_tool, time_tool
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

SERVER_AGENT_NAME = "Google Search Tool and Time Tool Server"


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8001, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the time and mock Google search reference A2A server."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="A server that provides time and mock google search information",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="time",
                name="Time Lookup",
                description="Provides current time information.",
                examples=["What's the time?", "Get time"],
                tags=["time"],
            ),
            AgentSkill(
                id="google_serper",
                name="Mock Google Search",
                description="Provides mock google search information.",
                examples=["What is NeoAI?", "Get NeoAI"],
                tags=["google serper"],
            ),
        ],
    )

    agent = LangChainAgent(
        name=SERVER_AGENT_NAME,
        instruction=(
            "You are a reference tool agent that provides time and mock google search information.\n"
            "        Always use the time_tool for looking up time data. "
            "Always use the google_serper_tool to search the web.\n"
            "        Format your responses clearly and professionally."
        ),
        model=bounded_chat_openai(model="gpt-4.1", temperature=0, streaming=True),
        tools=[time_tool(), google_serper_tool()],
    )

    app = agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
