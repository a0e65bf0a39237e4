"""Example A2A server for a multi-agent coordinator system.

"CoordinatorAgent" has two specialised sub-agents and delegates each part of a request to the right one:
"ImageAgent" generates images and "TableAgent" generates data tables. All three are LangGraph agents on
the model identifier "openai/gpt-4o-mini" (key from OPENAI_API_KEY); only the coordinator is served, and
the artifacts its sub-agents make reach the client through it. By default the server listens on
localhost, port 8999:

    python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server [--host HOST] [--port PORT]
"""

from qorv_agents.examples.stopping import stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take seconds: a Ctrl-C meanwhile is the one line "Stopped."

import click
import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.failures import serving
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.image_artifact_tool import ImageArtifactTool
from qorv_agents.examples.tools.table_generator_tool import TableGeneratorTool
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

SERVER_AGENT_NAME = "CoordinatorAgent"


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8999, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the Multi-Agent Coordinator A2A server."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="A coordinator agent that manages specialized sub-agents for image and table generation tasks.",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="coordination",
                name="Task Coordination",
                description="Coordinates and delegates tasks between specialized image and table generation agents.",
                examples=[
                    "Generate a table and an image",
                    "Create data visualization artifacts",
                    "Coordinate multiple artifact generation tasks",
                ],
                tags=["coordination", "delegation", "multi-agent"],
            ),
            AgentSkill(
                id="table_generation",
                name="Table Generation",
                description="Delegates table generation tasks to specialized TableAgent.",
                examples=["Generate a data table with 5 rows and 3 columns", "Create a table with customer data"],
                tags=["table", "data", "csv"],
            ),
            AgentSkill(
                id="image_generation",
                name="Image Generation",
                description="Delegates image generation tasks to specialized ImageAgent.",
                examples=["Create an image", "Generate a simple graphic"],
                tags=["image", "graphics", "png"],
            ),
        ],
    )

    image_agent = LangGraphAgent(
        name="ImageAgent",
        instruction=(
            "You are an expert image generator. You specialize in creating images based on user specifications. "
            "Always use the image_generator tool to create images. "
            "Pay attention to details like dimensions, colors, and text content requested by the user."
        ),
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
        tools=[ImageArtifactTool()],
    )

    table_agent = LangGraphAgent(
        name="TableAgent",
        instruction=(
            "You are an expert data table generator. You specialize in creating structured data tables. "
            "Always use the table_generator tool to create tables. "
            "Pay attention to the number of rows, column names, and table structure requested by the user."
        ),
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
        tools=[TableGeneratorTool()],
    )

    coordinator_agent = LangGraphAgent(
        name=SERVER_AGENT_NAME,
        instruction="\n".join(
            [
                "You are a helpful coordinator that manages specialized agents for artifact generation. "
                "Your role is to analyze user requests and delegate tasks to the appropriate agents:",
                "- For image generation requests, delegate to ImageAgent",
                "- For table/data generation requests, delegate to TableAgent",
                "- If a request involves both images and tables, delegate to both agents",
                "- Always provide a comprehensive summary of the work completed by your sub-agents.",
                "- Handle and present any artifacts generated by the sub-agents.",
                "- Be professional and clear in your communication.",
            ]
        ),
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
        agents=[image_agent, table_agent],
    )

    app = coordinator_agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
