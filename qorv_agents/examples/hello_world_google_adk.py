"""Minimal example demonstrating the GoogleADKAgent with tool usage and async operation.

This example shows how to create a simple calculator agent using Google's ADK
which automatically handles tool calling and conversation flow.
"""

import asyncio

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import failed_run_line
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.adk_arithmetic_tools import sum_numbers

AGENT_NAME = "GoogleADKCalculator"
QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def google_adk_example():
    """Demonstrates the GoogleADKAgent's arun method."""
    agent = GoogleADKAgent(
        name=AGENT_NAME,
        instruction=(
            "You are a calculator assistant. When asked math problems,\n"
            "        extract numbers and call sum_numbers tool to add them.\n"
            "        For multi-step problems, use multiple tool calls."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[sum_numbers],
        max_iterations=5,
    )

    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun...")
    response = await agent.arun(query=QUERY)
    # The ADK agent returns a failed run as a record with "error"; it is no answer.
    if "error" in response:
        raise SystemExit(failed_run_line(response))
    print(f"[arun] Final Response: {response['output']}")
    print("--- End of Google ADK Example ---")


if __name__ == "__main__":
    asyncio.run(google_adk_example())
