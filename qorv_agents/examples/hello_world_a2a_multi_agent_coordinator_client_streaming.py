"""Streaming client of the multi-agent coordinator server.

It demonstrates:
- connecting to a coordinator agent through A2A discovery,
- sending a request that needs coordination between specialized agents, with streaming responses,
- handling the artifacts in real time as they arrive,
- simple single-query testing with streaming output.

Start the coordinator server first (`python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server`),
then run this client.
"""

import asyncio
import pprint

from dotenv import load_dotenv

from qorv_agents.agent import LangGraphAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure
from qorv_agents.examples.model_wait import bounded_model_wait

load_dotenv()


async def main():
    """Main function demonstrating the Multi-Agent Coordinator streaming client."""
    client_agent = LangGraphAgent(
        name="StreamingClientAgent",
        instruction="You are a helpful client that can communicate with specialized agents via A2A streaming.",
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
        tools=[],
    )
    server_url = "http://localhost:8999"
    client_a2a_config = A2AClientConfig(discovery_urls=[server_url])
    start_hint = "python -m qorv_agents.examples.hello_world_a2a_multi_agent_coordinator_server"
    separator = "-" * 50

    print("=== Multi-Agent Coordinator Streaming Client ===\n")
    print("Discovering available agents...")

    try:
        agent_cards = client_agent.discover_agents(client_a2a_config)
        if not agent_cards:
            print(f"No agents found. Make sure the server is running on {server_url}")
            print(f"Start server with: {start_hint}")
            raise SystemExit(1)

        coordinator_card = agent_cards[0]
        print(f"Found coordinator: {coordinator_card.name}")
        print(f"Description: {coordinator_card.description}\n")

        query = "Generate a data table with 5 rows and create a blue image with text 'Hello World'"
        print(f"Query: {query}\n")

        print("Streaming response:")
        print(separator)
        failure = None
        async for chunk in client_agent.astream_to_agent(agent_card=coordinator_card, message=query):
            print(separator)
            pprint.pprint(chunk)
            print(separator)
            if is_failure(chunk):
                failure = error_text(chunk)
        print(separator)
        print("Streaming completed.")
    except Exception as e:
        print(f"Error connecting to coordinator: {e}")
        print(f"Make sure the server is running: {start_hint}")
        raise SystemExit(1) from e
    if failure is not None:
        print(f"Error: {failure}")
        raise SystemExit(1)


if __name__ == "__main__":
    asyncio.run(main())
