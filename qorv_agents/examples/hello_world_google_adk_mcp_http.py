"""Example showing Google ADK agent with MCP tools integration using Streamable HTTP transport.

This example demonstrates how to create a Google ADK agent that can use tools from an MCP
server reached over Streamable HTTP. Start the Streamable HTTP example server first.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import failed_run_line
from qorv_agents.examples.mcp_configs.configs import mcp_config_http
from qorv_agents.examples.model_wait import bounded_model_wait


async def main():
    """Demonstrates the GoogleADKAgent with MCP tools via Streamable HTTP transport."""
    agent = GoogleADKAgent(
        name="GoogleADKMCPHTTP",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        max_iterations=5,
    )
    agent.add_mcp_server(mcp_config_http)

    response = await agent.arun(query="What's the weather forecast for monday?")
    # The ADK agent returns a failed run as a record with "error"; it is no answer.
    if "error" in response:
        raise SystemExit(failed_run_line(response))
    print(f"Response: {response.get('output')}")


if __name__ == "__main__":
    asyncio.run(main())
