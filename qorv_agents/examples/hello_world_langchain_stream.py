"""Minimal LangChain agent example demonstrating streaming capabilities.

Text chunks are written as they arrive; tool outputs and other map chunks are not shown.
"""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def langchain_stream_example():
    """Demonstrates the LangChainAgent's arun_stream method with async execution."""
    langchain_agent = LangChainAgent(
        name="LangChainStreamingCalculator",
        instruction=(
            "You are a helpful calculator assistant that can add numbers. When asked to add numbers, "
            "use the add_numbers tool. Explain your steps clearly for streaming demonstration."
        ),
        model=create_openai_chat_model(),
        tools=[add_numbers],
    )

    failure = None
    async for chunk in langchain_agent.arun_stream(query=QUERY):
        # A failed run ends the stream with an error map: report it as a failure, not as an answer.
        if isinstance(chunk, dict) and "error" in chunk:
            failure = f"\nError: {stream_error_text(chunk['error'])}"
            continue
        if isinstance(chunk, str):
            print(chunk, end="", flush=True)
    if failure is not None:
        raise SystemExit(failure)


if __name__ == "__main__":
    asyncio.run(langchain_stream_example())
