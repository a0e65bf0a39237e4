"""Minimal LangGraph agent example demonstrating streaming capabilities.

Text chunks are written as they arrive; tool outputs and other map chunks are not shown.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

AGENT_NAME = "LangGraphArithmeticStreamAgent"
QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."
THREAD_ID = "lgraph_arith_stream_example"


async def langgraph_stream_example():
    """Demonstrates the LangGraphAgent's arun_stream method."""
    langgraph_agent = LangGraphAgent(
        name=AGENT_NAME,
        instruction=(
            "You are a helpful assistant that can add two numbers using the add_numbers tool\n"
            "        and stream the results."
        ),
        model=create_openai_chat_model(),
        tools=[add_numbers],
    )

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun_stream...")
    failure = None
    async for chunk in langgraph_agent.arun_stream(query=QUERY, configurable={"thread_id": THREAD_ID}):
        # A failed run ends the stream with an error map: report it as a failure, not as an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\nError: {stream_error_text(chunk['error'])}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)
    print("\n\n--- End of LangGraph Stream Example ---")


if __name__ == "__main__":
    asyncio.run(langgraph_stream_example())
