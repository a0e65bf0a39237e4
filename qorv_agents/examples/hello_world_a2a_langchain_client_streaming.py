"""Example of a general assistant LangChain agent that can delegate tasks to specialized agents, with streaming.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating a specific task to a specialized agent over A2A with streaming,
- handling the streaming responses.

Start a weather agent server on port 8001 first (for example
`python -m qorv_agents.examples.hello_world_a2a_langchain_server`), then run this client.
"""

import asyncio

from langchain_openai import ChatOpenAI

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure


async def main():
    """Main function demonstrating the General Assistant agent with streaming A2A capabilities."""
    assistant_agent = LangChainAgent(
        name="AssistantAgentLangChain",
        instruction="You are a helpful assistant that can help with various tasks\n"
        "        by delegating to specialized agents.",
        model=ChatOpenAI(model="gpt-4.1", streaming=True, temperature=0),
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8001"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    looked_at = ", ".join(client_a2a_config.discovery_urls or [])
    if not agent_cards:
        raise SystemExit(
            f"No agent found at {looked_at}: start its server first "
            "(python -m qorv_agents.examples.hello_world_a2a_langchain_server)."
        )

    failure = None
    async for chunk in assistant_agent.astream_to_agent(
        agent_card=agent_cards[0], message="What is the weather in Jakarta?"
    ):
        if is_failure(chunk):
            failure = error_text(chunk)
            continue
        print(chunk.get("content", ""))

    if failure is not None:
        raise SystemExit(f"Error: {failure}")


if __name__ == "__main__":
    asyncio.run(main())
