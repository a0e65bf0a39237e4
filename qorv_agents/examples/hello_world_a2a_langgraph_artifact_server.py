"""Example A2A server for an agent that hands out tables and images as artifacts.

"ArtifactAgent" is a LangGraph agent on the model identifier "openai/gpt-4.1" (key from OPENAI_API_KEY)
with two tools: "table_generator", which makes a sample data table as a CSV file, and "image_generator",
which draws a simple PNG image. Every file a tool makes reaches the client as an A2A artifact. By default
the server listens on localhost, port 8999:

    python -m qorv_agents.examples.hello_world_a2a_langgraph_artifact_server [--host HOST] [--port PORT]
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

SERVER_AGENT_NAME = "ArtifactAgent"


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8999, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the ArtifactAgent A2A server, which generates tables (CSV) and images (PNG) as artifacts."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="An agent that can generate data tables and images as downloadable artifacts.",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="table_generation",
                name="Table Generation",
                description="Generates data tables and provides them as downloadable CSV files.",
                examples=["Generate a data table with 5 rows and 3 columns", "Create a table with customer data"],
                tags=["table", "data", "csv"],
            ),
            AgentSkill(
                id="image_generation",
                name="Image Generation",
                description="Creates simple images and provides them as downloadable PNG files.",
                examples=["Create an image", "Generate a simple graphic"],
                tags=["image", "graphics", "png"],
            ),
        ],
    )

    table_tool = TableGeneratorTool()
    image_tool = ImageArtifactTool()
    tools = [table_tool, image_tool]

    agent = LangGraphAgent(
        name=SERVER_AGENT_NAME,
        instruction=(
            "You are a helpful assistant that can generate data tables and images. "
            "When users ask for data tables, use the table_generator tool to create both a preview "
            "and a downloadable CSV file. "
            "When users ask for images, use the image_generator tool to create visual content. "
            "Always provide clear descriptions of what you're generating."
            "Format your responses clearly and professionally."
        ),
        model="openai/gpt-4.1",
        config=bounded_model_wait(),
        tools=tools,
    )

    app = agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
