"""Example of a general assistant Google ADK agent that can delegate tasks to specialized agents, with streaming.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating a specific task to a specialized agent over A2A with streaming,
- handling the streaming responses.

Start a weather agent server on port 8002 first (for example
`python -m qorv_agents.examples.hello_world_a2a_google_adk_server`), then run this client.
"""

import asyncio

from a2a.types import TaskState

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


async def main():
    """Main function demonstrating the General Assistant agent with streaming A2A capabilities."""
    assistant_agent = GoogleADKAgent(
        name="GoogleADKWeatherAgent",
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

    agent_result = ""
    failure = None
    async for chunk in assistant_agent.astream_to_agent(agent_card=agent_cards[0], message=query):
        task_state = chunk.get("task_state")
        content = chunk.get("content", "")
        if is_failure(chunk):
            failure = error_text(chunk)
        elif task_state == TaskState.working and content:
            logger.info(f"Event Working: {content}")
        elif task_state == TaskState.completed and content:
            agent_result += content

    if failure is not None:
        raise SystemExit(f"Error: {failure}")
    logger.info(f"Agent Response: {agent_result}")
    return agent_result


if __name__ == "__main__":
    asyncio.run(main())
