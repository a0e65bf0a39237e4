"""Example of a general assistant LangGraph agent that can delegate tasks to specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating specific tasks to specialized agents over A2A: every discovered agent becomes a tool,
- handling the responses.

Start a weather agent server on port 8001 first (for example
`python -m qorv_agents.examples.hello_world_a2a_langgraph_server`), then run this client.
"""


import qorv_agents.examples  # noqa: F401 - run by its path as well: a set-up failure is one line
from qorv_agents.agent import LangGraphAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.examples.openai_chat_model import bounded_chat_openai

logger = LoggerManager().get_logger(__name__)


def main():
    """Main function demonstrating the General Assistant agent with A2A capabilities."""
    llm = bounded_chat_openai(model="gpt-4.1")
    assistant_agent = LangGraphAgent(
        name="AssistantAgent",
        instruction="You are a helpful assistant that can help with various tasks\n"
        "        by delegating to specialized agents.",
        model=llm,
        tools=[],
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8001"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    if not agent_cards:
        # The run still goes ahead, on the local model alone: say so, and where discovery looked.
        logger.warning(
            f"No agent found at {', '.join(client_a2a_config.discovery_urls or [])}: the answer is the local "
            "model's alone (start a weather agent server first: "
            "python -m qorv_agents.examples.hello_world_a2a_langgraph_server)"
        )
    assistant_agent.register_a2a_agents(agent_cards)

    query = "What is the weather in Jakarta?"
    logger.info(f"Processing Query: {query}")
    response = assistant_agent.run(query)
    logger.info(f"Assistant Agent Response: {response['output']}")


if __name__ == "__main__":
    main()
