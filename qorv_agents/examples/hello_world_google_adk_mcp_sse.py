"""Example showing Google ADK agent with MCP tools integration using SSE transport.

This example demonstrates how to create a Google ADK agent that can use tools from an MCP
server reached over SSE. Start the SSE example server first.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import failed_run_line
from qorv_agents.examples.mcp_configs.configs import mcp_config_sse
from qorv_agents.examples.model_wait import bounded_model_wait

AGENT_NAME = "GoogleADKMCPSSE"
QUERY = "What's the weather forecast for monday?"


async def main():
    """Demonstrates the GoogleADKAgent with MCP tools via SSE transport."""
    agent = GoogleADKAgent(
        name=AGENT_NAME,
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[],
        max_iterations=5,
    )
    agent.add_mcp_server(mcp_config_sse)

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun with MCP SSE tools...")
    response = await agent.arun(query=QUERY)
    # The ADK agent returns a failed run as a record with "error"; it is no answer.
    if "error" in response:
        raise SystemExit(failed_run_line(response))
    print(f"[arun] Final Response: {response.get('output')}")
    print("--- End of Google ADK MCP SSE Example ---")


if __name__ == "__main__":
    asyncio.run(main())
