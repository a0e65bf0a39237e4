"""Example showing Google ADK agent with MCP tools integration.

Transport: Streamable HTTP
Streaming: Yes

This example demonstrates how to create a Google ADK agent that can use tools from MCP servers
via Streamable HTTP transport while streaming the response in real-time.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.mcp_configs.configs import mcp_config_http

# A failed ADK stream ends with one text that starts with one of these.
STREAM_ERROR_PREFIXES = ("Error in streaming: ", "Error in streaming setup: ", "Unexpected error in arun_stream setup: ")


async def main():
    """Demonstrates the GoogleADKAgent with MCP tools via Streamable HTTP transport and streaming."""
    agent = GoogleADKAgent(
        name="GoogleADKMCPHTTPStream",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday').\n"
            "        Explain your steps clearly for streaming demonstration."
        ),
        model="gemini-2.0-flash",
        max_iterations=5,
    )
    agent.add_mcp_server(mcp_config_http)

    failure = None
    async for chunk in agent.arun_stream(query="What's the weather forecast for monday?"):
        if isinstance(chunk, dict):
            failure = f"\n{chunk['error']}"  # an answer the model did not finish: {"error": "Streaming failed: ..."}
            continue
        if chunk.startswith(STREAM_ERROR_PREFIXES):
            failure = f"\n{chunk}"  # the chunk names the failure: "Error in streaming: ..."
            continue
        print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)


if __name__ == "__main__":
    asyncio.run(main())
