"""Example showing Google ADK agent with MCP tools integration using stdio transport and streaming capabilities.

This example demonstrates how to create a Google ADK agent that can use tools from an MCP
server over stdio; the MCP server runs as a subprocess that the agent starts itself.
Run it from the directory that holds the qorv_agents package folder.
The response is streamed in real time.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import GEMINI, stream_error_text
from qorv_agents.examples.mcp_configs.configs import mcp_config_stdio
from qorv_agents.examples.model_wait import bounded_model_wait

AGENT_NAME = "GoogleADKMCPStdioStream"
QUERY = "What's the weather forecast for monday?"


async def main():
    """Demonstrates the GoogleADKAgent with MCP tools via stdio transport and streaming."""
    agent = GoogleADKAgent(
        name=AGENT_NAME,
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday').\n"
            "        Explain your steps clearly for streaming demonstration."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[],
        max_iterations=5,
    )
    agent.add_mcp_server(mcp_config_stdio)

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun_stream with MCP stdio tools...")
    print("Streaming response:")
    failure = None
    async for chunk in agent.arun_stream(query=QUERY):
        # A failed run ends the stream with an error map ({"error": "Streaming failed: ..."}): a failure, not an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\n{stream_error_text(chunk['error'], GEMINI)}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)
    print("\n--- End of Google ADK MCP Stdio Streaming Example ---")


if __name__ == "__main__":
    asyncio.run(main())
