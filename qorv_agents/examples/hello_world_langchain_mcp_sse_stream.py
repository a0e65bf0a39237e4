"""Example showing LangChain agent with MCP tools integration and streaming capabilities using SSE transport."""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.mcp_configs.configs import mcp_config_sse
from qorv_agents.examples.openai_chat_model import create_openai_chat_model


async def main():
    """Demonstrates the LangChainAgent with MCP tools via SSE transport and streaming capabilities."""
    langchain_agent = LangChainAgent(
        name="langchain_mcp_stream_example",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model=create_openai_chat_model(),
    )
    langchain_agent.add_mcp_server(mcp_config_sse)

    full_response = ""
    failure = None
    async for chunk in langchain_agent.arun_stream(query="What's the weather forecast for monday?"):
        # A failed run ends the stream with an error map: report it as a failure, not as an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\nError: {stream_error_text(chunk['error'])}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
            full_response += chunk
        elif isinstance(chunk, dict) and "messages" in chunk:
            print("\n(Stream finished with final state object)")
    if failure is not None:
        raise SystemExit(failure)
    print(full_response)


if __name__ == "__main__":
    asyncio.run(main())
