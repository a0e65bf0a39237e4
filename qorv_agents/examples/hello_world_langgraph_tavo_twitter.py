"""Minimal LangGraph agent with tavo support example demonstrating asynchronous run.

The agent gets the tools that the connector platform generates for its "twitter" app;
`TAVO_API_BASE_URL` and `TAVO_API_KEY` must be set.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.tools import TAVO_AUTOMATED_TOOLS

AGENT_NAME = "TAVOConnectorTwitterAgent"
QUERY = "Get 3 tweets about the latest Air India Incident"


async def langgraph_tavo_example():
    """Demonstrates the LangGraphAgent's arun method."""
    model = create_openai_chat_model()
    # The first lookup fetches the platform's app list and generates the app's tools.
    twitter_tools = TAVO_AUTOMATED_TOOLS["twitter"]
    langgraph_agent = LangGraphAgent(
        name=AGENT_NAME,
        instruction="You are a helpful assistant that use TAVO connector to connect with Twitter API.",
        model=model,
        tools=twitter_tools,
    )

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun...")
    response = await langgraph_agent.arun(query=QUERY, configurable={"thread_id": "lgraph_arith_example_arun"})
    print(f"[arun] Final Response: {response['output']}")
    print("--- End of LangGraph Example ---")


if __name__ == "__main__":
    asyncio.run(langgraph_tavo_example())
