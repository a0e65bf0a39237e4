"""Example of a general assistant Google ADK agent that can delegate tasks to specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating specific tasks to specialized agents over A2A: every discovered agent becomes a tool,
- handling the responses.

Start a weather agent server on port 8002 first (for example
`python -m qorv_agents.examples.hello_world_a2a_google_adk_server`), then run this client.
"""

import qorv_agents.examples  # noqa: F401 - run by its path as well: a set-up failure is one line
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.failures import failed_run_line
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


def main():
    """Main function demonstrating the General Assistant agent with A2A capabilities."""
    agent_name = "GoogleAssistantAgent"
    assistant_agent = GoogleADKAgent(
        name=agent_name,
        instruction="You are a helpful assistant that can help with various tasks by delegating to specialized agents.",
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[],
        max_iterations=5,
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8002"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    if not agent_cards:
        # The run still goes ahead, on the local model alone: say so, and where discovery looked.
        logger.warning(
            f"No agent found at {', '.join(client_a2a_config.discovery_urls or [])}: the answer is the local "
            "model's alone (start a weather agent server first: "
            "python -m qorv_agents.examples.hello_world_a2a_google_adk_server)"
        )
    assistant_agent.register_a2a_agents(agent_cards)

    query = "What is the weather in Jakarta?"
    logger.info(f"Processing Query: {query}")
    response = assistant_agent.run(query)
    # The ADK agent returns a failed run as a record with "error"; it is no answer, said once as the last line.
    if "error" in response:
        raise SystemExit(failed_run_line(response))
    logger.info(f"Assistant Agent Response: {response['output']}")


if __name__ == "__main__":
    main()
