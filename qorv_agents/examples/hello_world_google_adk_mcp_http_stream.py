"""Example showing Google ADK agent with MCP tools integration.

Transport: Streamable HTTP
Streaming: Yes

This example demonstrates how to create a Google ADK agent that can use tools from MCP servers
via Streamable HTTP transport while streaming the response in real-time.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import GEMINI, stream_error_text
from qorv_agents.examples.mcp_configs.configs import mcp_config_http
from qorv_agents.examples.model_wait import bounded_model_wait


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
        config=bounded_model_wait(),
        max_iterations=5,
    )
    agent.add_mcp_server(mcp_config_http)

    failure = None
    async for chunk in agent.arun_stream(query="What's the weather forecast for monday?"):
        # A failed run ends the stream with an error map ({"error": "Streaming failed: ..."}): a failure, not an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\n{stream_error_text(chunk['error'], GEMINI)}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)


if __name__ == "__main__":
    asyncio.run(main())
