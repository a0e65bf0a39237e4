"""Example showing LangGraph agent with MCP tools integration using stdio transport.

The weather tool comes from the stdio example server, which the agent's MCP client starts
as a subprocess; run this from the directory that holds the qorv_agents package folder.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.mcp_configs.configs import mcp_config_stdio
from qorv_agents.examples.openai_chat_model import create_openai_chat_model

QUERY = "What's the weather forecast for monday?"


async def main():
    """Demonstrates the LangGraphAgent with MCP tools via stdio transport."""
    langgraph_agent = LangGraphAgent(
        name="langgraph_mcp_example",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model=create_openai_chat_model(),
        tools=[],
    )
    langgraph_agent.add_mcp_server(mcp_config_stdio)

    print(f"\nQuery: {QUERY}")
    response = await langgraph_agent.arun(query=QUERY)
    print(f"Response: {response['output']}")


if __name__ == "__main__":
    asyncio.run(main())
