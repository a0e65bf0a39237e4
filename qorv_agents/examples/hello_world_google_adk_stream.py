"""Minimal example demonstrating the GoogleADKAgent's streaming capabilities with async execution.

The calculator agent streams its explanation and answer as it produces them.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import GEMINI, stream_error_text
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.adk_arithmetic_tools import add_numbers

AGENT_NAME = "GoogleADKStreamingCalculator"
QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def google_adk_example_stream():
    """Demonstrates the GoogleADKAgent's arun_stream method."""
    agent = GoogleADKAgent(
        name=AGENT_NAME,
        instruction=(
            "You are a calculator assistant. When asked math problems,\n"
            "        extract numbers and call add_numbers tool to add them.\n"
            "        Explain your steps clearly for streaming demonstration."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[add_numbers],
        max_iterations=5,
    )

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun_stream...")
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
    print("\n--- End of Google ADK Streaming Example ---")


if __name__ == "__main__":
    asyncio.run(google_adk_example_stream())
