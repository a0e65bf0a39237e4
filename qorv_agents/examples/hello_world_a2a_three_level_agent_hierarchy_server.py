"""Example A2A server hosting a hierarchical agent system of three levels.

- Level 1, the coordinator: the main orchestrator that handles complex requests; the only agent served
  over A2A.
- Level 2, two specialists that handle domain-specific tasks: ResearchSpecialist and ContentSpecialist.
- Level 3, four workers that perform atomic operations: WebSearchWorker and DataAnalysisWorker (table
  tool) under research, WritingWorker and FormattingWorker (image tool) under content.

A parent reaches its children only through the delegation tools the graph agent makes for its sub-agents.
All seven agents share one OpenAI chat model (key from OPENAI_API_KEY, which may come from a .env file).
By default the server listens on localhost, port 8888:

    python -m qorv_agents.examples.hello_world_a2a_three_level_agent_hierarchy_server [--host HOST] [--port PORT]
"""

from qorv_agents.examples.stopping import stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take seconds: a Ctrl-C meanwhile is the one line "Stopped."

import click
import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from dotenv import load_dotenv

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.failures import serving
from qorv_agents.examples.openai_chat_model import bounded_chat_openai
from qorv_agents.examples.tools.image_artifact_tool import ImageArtifactTool
from qorv_agents.examples.tools.table_generator_tool import TableGeneratorTool
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

load_dotenv()

SERVER_AGENT_NAME = "HierarchicalCoordinator"

WORKER_COUNT = 4
SPECIALIST_COUNT = 2


def _exactly(agents, expected: int, what: str) -> tuple[LangGraphAgent, ...]:
    # Checked up front so a wrong list fails with a clear message before any agent is built.
    agents = tuple(agents)
    if len(agents) != expected:
        raise ValueError(f"Expected exactly {expected} {what}, got {len(agents)}")
    return agents


def create_worker_agents(llm) -> tuple[LangGraphAgent, LangGraphAgent, LangGraphAgent, LangGraphAgent]:
    """Create Level 3 worker agents that perform atomic operations."""
    web_search_worker = LangGraphAgent(
        name="WebSearchWorker",
        instruction=(
            "You are a web search specialist. You excel at finding information online. "
            "When given a topic, provide comprehensive research findings with sources and key insights. "
            "Format your responses clearly with bullet points and structured information."
        ),
        model=llm,
        tools=[],
    )

    table_tool = TableGeneratorTool()
    data_analysis_worker = LangGraphAgent(
        name="DataAnalysisWorker",
        instruction=(
            "You are a data analysis expert. You specialize in creating tables, charts, and analyzing patterns. "
            "Use the table_generator tool to create structured data representations. "
            "Always provide insights and interpretations of the data you generate."
        ),
        model=llm,
        tools=[table_tool],
    )

    writing_worker = LangGraphAgent(
        name="WritingWorker",
        instruction=(
            "You are a content writing specialist. You excel at creating engaging, well-structured content. "
            "Focus on clarity, readability, and meeting the specific requirements provided. "
            "Always maintain a professional yet engaging tone."
        ),
        model=llm,
        tools=[],
    )

    image_tool = ImageArtifactTool()
    formatting_worker = LangGraphAgent(
        name="FormattingWorker",
        instruction=(
            "You are a formatting and presentation specialist. You excel at creating visual content. "
            "Use the image_generator tool to create visual elements and graphics. "
            "Focus on clean, professional layouts and visual appeal."
        ),
        model=llm,
        tools=[image_tool],
    )

    return web_search_worker, data_analysis_worker, writing_worker, formatting_worker


def create_specialist_agents(llm, worker_agents) -> tuple[LangGraphAgent, LangGraphAgent]:
    """Create Level 2 specialist agents that coordinate worker agents."""
    web_search_worker, data_analysis_worker, writing_worker, formatting_worker = _exactly(
        worker_agents, WORKER_COUNT, "worker agents (web search, data analysis, writing, formatting)"
    )

    research_specialist = LangGraphAgent(
        name="ResearchSpecialist",
        instruction=(
            "You are a research coordinator who manages research and data analysis tasks. "
            "You delegate web research to WebSearchWorker and data analysis to DataAnalysisWorker. "
            "For research requests, use WebSearchWorker to gather information. "
            "For data analysis or table creation requests, use DataAnalysisWorker. "
            "Synthesize results from your workers into comprehensive research reports."
        ),
        model=llm,
        agents=[web_search_worker, data_analysis_worker],
    )

    content_specialist = LangGraphAgent(
        name="ContentSpecialist",
        instruction=(
            "You are a content creation coordinator who manages writing and formatting tasks. "
            "You delegate writing tasks to WritingWorker and visual/formatting tasks to FormattingWorker. "
            "For text content requests, use WritingWorker to create written material. "
            "For visual content or formatting requests, use FormattingWorker. "
            "Ensure all content is cohesive and meets quality standards."
        ),
        model=llm,
        agents=[writing_worker, formatting_worker],
    )

    return research_specialist, content_specialist


def create_coordinator_agent(llm, specialist_agents) -> LangGraphAgent:
    """Create Level 1 coordinator agent that orchestrates everything."""
    research_specialist, content_specialist = _exactly(
        specialist_agents, SPECIALIST_COUNT, "specialist agents (research, content)"
    )

    return LangGraphAgent(
        name=SERVER_AGENT_NAME,
        instruction="\n".join(
            [
                "You are a hierarchical coordinator that manages complex multi-step projects. "
                "You oversee two specialist teams:",
                "- ResearchSpecialist: Handles research, data analysis, and information gathering",
                "- ContentSpecialist: Handles content creation, writing, and visual formatting",
                "",
                "For each request, analyze what needs to be done and delegate appropriately:",
                "- Research tasks → ResearchSpecialist",
                "- Content creation tasks → ContentSpecialist",
                "- Complex requests may require both specialists",
                "",
                "Always provide a comprehensive summary of the coordinated work "
                "and ensure all deliverables meet the user's requirements.",
            ]
        ),
        model=llm,
        agents=[research_specialist, content_specialist],
    )


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8888, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the Three-Level Agent Hierarchy A2A server."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description=(
            "A hierarchical coordinator managing 3 levels of specialized agents "
            "for complex research and content tasks."
        ),
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="hierarchical_coordination",
                name="Hierarchical Task Coordination",
                description="Coordinates complex multi-step projects across 3 levels of specialized agents.",
                examples=[
                    "Research market trends and create a presentation",
                    "Analyze data and write a comprehensive report",
                    "Create educational content with visuals and data tables",
                ],
                tags=["coordination", "hierarchy", "multi-level", "delegation"],
            ),
            AgentSkill(
                id="research_management",
                name="Research & Analysis Management",
                description="Manages research specialists and data analysis workers for information gathering.",
                examples=[
                    "Research renewable energy trends and create data tables",
                    "Analyze market competition and generate insights",
                    "Gather information on AI developments",
                ],
                tags=["research", "analysis", "data", "information"],
            ),
            AgentSkill(
                id="content_management",
                name="Content Creation Management",
                description="Manages content specialists and formatting workers for content creation.",
                examples=[
                    "Create engaging blog posts with visual elements",
                    "Develop training materials with graphics",
                    "Write reports with professional formatting",
                ],
                tags=["content", "writing", "formatting", "visual"],
            ),
        ],
    )

    llm = bounded_chat_openai(model="gpt-4.1", temperature=0, streaming=True)

    logger.info("Creating Level 3 worker agents...")
    worker_agents = create_worker_agents(llm)

    logger.info("Creating Level 2 specialist agents...")
    specialist_agents = create_specialist_agents(llm, worker_agents)

    logger.info("Creating Level 1 coordinator agent...")
    coordinator_agent = create_coordinator_agent(llm, specialist_agents)

    app = coordinator_agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    logger.info("Hierarchy: 1 Coordinator → 2 Specialists → 4 Workers")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
