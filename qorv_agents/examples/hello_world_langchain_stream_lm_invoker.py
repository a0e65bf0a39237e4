"""Minimal LangChain agent example demonstrating streaming capabilities.

The agent is given a model identifier, so its model invoker streams the answer; map chunks
(the invoker's own events, or the stream's error) are shown on lines of their own.
"""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.dotenv_loading import load_env_file
from qorv_agents.examples.failures import stream_error_text
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

load_env_file(override=True)

QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def langchain_stream_example():
    """Demonstrates the LangChainAgent's arun_stream method with async execution."""
    langchain_agent = LangChainAgent(
        name="LangChainStreamingCalculator",
        instruction=(
            "You are a helpful calculator assistant that can add numbers. When asked to add numbers, "
            "use the add_numbers tool. Explain your steps clearly for streaming demonstration."
        ),
        model="openai/gpt-4o",
        config=bounded_model_wait(),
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
        elif isinstance(chunk, dict):
            print(f"Dict chunk: {chunk}")
    if failure is not None:
        raise SystemExit(failure)


if __name__ == "__main__":
    asyncio.run(langchain_stream_example())
