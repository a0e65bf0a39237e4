"""Example of a general assistant LangChain agent, built on a model invoker, that can delegate tasks to
specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating a specific task to a specialized agent over A2A,
- handling the response.

Start a weather agent server on port 8001 first (for example
`python -m qorv_agents.examples.hello_world_a2a_langchain_server_lm_invoker`), then run this client.
"""

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure
from qorv_agents.examples.model_wait import bounded_model_wait


def main():
    """Main function demonstrating the General Assistant agent with A2A capabilities."""
    assistant_agent = LangChainAgent(
        name="AssistantAgentLangChain",
        instruction="You are a helpful assistant that can help with various tasks\n"
        "        by delegating to specialized agents.",
        model="openai/gpt-4o",
        config=bounded_model_wait(),
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8001"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    looked_at = ", ".join(client_a2a_config.discovery_urls or [])
    if not agent_cards:
        raise SystemExit(
            f"No agent found at {looked_at}: start its server first "
            "(python -m qorv_agents.examples.hello_world_a2a_langchain_server_lm_invoker)."
        )

    response = assistant_agent.send_to_agent(agent_cards[0], message="What is the weather in Jakarta?")
    if is_failure(response):
        raise SystemExit(f"Error: {error_text(response)}")
    print(response.get("content", response))


if __name__ == "__main__":
    main()
