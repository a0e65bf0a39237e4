"""Example of a general assistant Google ADK agent that can delegate tasks to specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating a specific task to a specialized agent over A2A,
- handling the response.

Start a weather agent server on port 8002 first (for example
`python -m qorv_agents.examples.hello_world_a2a_google_adk_server`), then run this client.
"""

import json

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure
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
    looked_at = ", ".join(client_a2a_config.discovery_urls or [])
    if not agent_cards:
        raise SystemExit(
            f"No agent found at {looked_at}: start its server first "
            "(python -m qorv_agents.examples.hello_world_a2a_google_adk_server)."
        )

    query = "What is the weather in Jakarta?"
    logger.info(f"Processing Query: {query}")
    response = assistant_agent.send_to_agent(agent_cards[0], message=query)
    logger.info(f"Raw response: \n\n{json.dumps(response, indent=4)}")
    if is_failure(response):
        raise SystemExit(f"Error: {error_text(response)}")
    logger.info(f"Agent Response: {response['content']}")


if __name__ == "__main__":
    main()
