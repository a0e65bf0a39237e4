"""Example of a general assistant LangChain agent that can delegate tasks to specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating specific tasks to specialized agents over A2A: every discovered agent becomes a tool,
- handling the responses.

Start a weather agent server on port 8001 first (for example
`python -m qorv_agents.examples.hello_world_a2a_langchain_server`), then run this client.
"""

import sys


import qorv_agents.examples  # noqa: F401 - run by its path as well: a set-up failure is one line
from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.openai_chat_model import bounded_chat_openai


def main():
    """Main function demonstrating the General Assistant agent with A2A capabilities."""
    assistant_agent = LangChainAgent(
        name="AssistantAgentLangChain",
        instruction="You are a helpful assistant that can help with various tasks\n"
        "        by delegating to specialized agents.",
        model=bounded_chat_openai(model="gpt-4.1", temperature=0),
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8001"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    if not agent_cards:
        # The run still goes ahead, on the local model alone: say so on standard error, where discovery looked.
        print(
            f"Warning: no agent found at {', '.join(client_a2a_config.discovery_urls or [])}: the answer below "
            "is the local model's alone (start a weather agent server first: "
            "python -m qorv_agents.examples.hello_world_a2a_langchain_server)",
            file=sys.stderr,
        )
    assistant_agent.register_a2a_agents(agent_cards)

    response = assistant_agent.run("What is the weather in Jakarta?")
    print(response["output"])


if __name__ == "__main__":
    main()
