"""Example showing LangChain agent with MCP tools integration.

Transport: Streamable HTTP
Streaming: Yes

This example demonstrates how to create a LangChain agent that can use tools
from MCP servers via Streamable HTTP transport while streaming the response
in real-time.
"""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.mcp_configs.configs import mcp_config_http
from qorv_agents.examples.openai_chat_model import create_openai_chat_model


async def main():
    """Demonstrates the LangChainAgent with MCP tools via Streamable HTTP transport and streaming capabilities."""
    langchain_agent = LangChainAgent(
        name="langchain_mcp_stream_example",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model=create_openai_chat_model(),
    )
    langchain_agent.add_mcp_server(mcp_config_http)

    failure = None
    async for chunk in langchain_agent.arun_stream(query="What's the weather forecast for monday?"):
        # A failed run ends the stream with an error map: report it as a failure, not as an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\nError: {stream_error_text(chunk['error'])}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)


if __name__ == "__main__":
    asyncio.run(main())
