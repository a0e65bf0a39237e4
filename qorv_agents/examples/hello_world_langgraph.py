"""Minimal LangGraph agent example demonstrating asynchronous run."""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

AGENT_NAME = "LangGraphArithmeticAgent"
QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."
THREAD_ID = "lgraph_arith_example_arun"


async def langgraph_example():
    """Demonstrates the LangGraphAgent's arun method."""
    langgraph_agent = LangGraphAgent(
        name=AGENT_NAME,
        instruction="You are a helpful assistant that can add two numbers using the add_numbers tool.",
        model=create_openai_chat_model(),
        tools=[add_numbers],
    )

    # Printed through print() so a caller that swaps standard output receives every line.
    print(f"--- Agent: {AGENT_NAME} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun...")
    response = await langgraph_agent.arun(query=QUERY, configurable={"thread_id": THREAD_ID})
    print(f"[arun] Final Response: {response['output']}")
    print("--- End of LangGraph Example ---")


if __name__ == "__main__":
    asyncio.run(langgraph_example())
