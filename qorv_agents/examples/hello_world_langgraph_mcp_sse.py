"""Example showing LangGraph agent with MCP tools integration.

The weather tool comes from the SSE example server, which must already listen on
127.0.0.1:8000 (path /sse).
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.mcp_configs.configs import mcp_config_sse
from qorv_agents.examples.openai_chat_model import create_openai_chat_model

QUERY = "What's the weather forecast for monday?"


async def main():
    """Demonstrates the LangGraphAgent with MCP tools via SSE transport."""
    langgraph_agent = LangGraphAgent(
        name="langgraph_mcp_example",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model=create_openai_chat_model(),
        tools=[],
    )
    langgraph_agent.add_mcp_server(mcp_config_sse)

    print(f"\nQuery: {QUERY}")
    response = await langgraph_agent.arun(query=QUERY)
    print(f"Response: {response['output']}")


if __name__ == "__main__":
    asyncio.run(main())
