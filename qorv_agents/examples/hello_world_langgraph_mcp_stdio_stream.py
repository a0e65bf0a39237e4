"""Example showing LangGraph agent with MCP tools integration and streaming capabilities using stdio transport.

The weather tool comes from the stdio example server, which the agent's MCP client starts
as a subprocess; run this from the directory that holds the qorv_agents package folder.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.mcp_configs.configs import mcp_config_stdio
from qorv_agents.examples.openai_chat_model import create_openai_chat_model

QUERY = "What's the weather forecast for monday?"


async def main():
    """Demonstrates the LangGraphAgent with MCP tools via stdio transport and streaming."""
    langgraph_agent = LangGraphAgent(
        name="langgraph_mcp_stream_example",
        instruction=(
            "You are a helpful assistant that can provide weather forecasts.\n"
            "        For weather, specify the day in lowercase (e.g., 'monday')."
        ),
        model=create_openai_chat_model(),
        tools=[],
    )
    langgraph_agent.add_mcp_server(mcp_config_stdio)

    print(f"\nQuery: {QUERY}")
    print("Streaming response:")
    full_response = ""
    stream_thread_id = "langgraph_mcp_stream_example"
    failure = None
    async for chunk in langgraph_agent.arun_stream(query=QUERY, configurable={"thread_id": stream_thread_id}):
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
    print(f"\nFull response collected: {full_response}")


if __name__ == "__main__":
    asyncio.run(main())
