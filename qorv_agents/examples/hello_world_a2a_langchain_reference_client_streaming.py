"""Streaming A2A client of the time and mock Google search server.

It asks a question that needs both the current time and a web search, and prints every streamed
record whole, so the references that the server attaches to its answer can be seen.

Start the reference server on port 8001 first
(`python -m qorv_agents.examples.hello_world_a2a_langchain_reference_server`), then run this client.
"""

import asyncio
from pprint import pprint

from langchain_openai import ChatOpenAI

from qorv_agents.agent import LangChainAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure

START_HINT = "python -m qorv_agents.examples.hello_world_a2a_langchain_reference_server"


async def main():
    """Main function demonstrating streaming A2A client for the reference server."""
    llm = ChatOpenAI(model="gpt-4.1", streaming=True, temperature=0)
    client_agent = LangChainAgent(
        name="ReferenceClientAgent",
        instruction="You are a helpful assistant that can delegate tasks to specialized agents.\n"
        "        You can ask the time tool server for current time information or mock Google search results.",
        model=llm,
    )

    server_url = "http://localhost:8001"
    agent_cards = client_agent.discover_agents(A2AClientConfig(discovery_urls=[server_url]))
    if not agent_cards:
        print(f"No agents discovered. Make sure the reference server is running on {server_url}")
        print(f"Start server with: {START_HINT}")
        raise SystemExit(1)

    agent_card = agent_cards[0]
    print(f"Discovered agent: {agent_card.name}")
    print(f"Description: {agent_card.description}")
    print(f"Skills: {[skill.name for skill in agent_card.skills]}")

    query = "Search for information about NeoAI and what's the current time?"
    print("\n" + "=" * 60)
    print(f"Query: {query}")
    print("=" * 60)

    failure = None
    async for chunk in client_agent.astream_to_agent(agent_card=agent_card, message=query):
        print("-" * 50)
        pprint(chunk)
        print("-" * 50)
        if is_failure(chunk):
            failure = error_text(chunk)

    if failure is not None:
        raise SystemExit(f"Error: {failure}")


if __name__ == "__main__":
    asyncio.run(main())
