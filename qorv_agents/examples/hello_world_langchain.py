"""Minimal LangChain agent example demonstrating asynchronous run."""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

QUERY = "What is the sum of 23 and 47? And then add 10 to that, then add 5 more."


async def langchain_example():
    """Demonstrates the LangChainAgent's arun method."""
    langchain_agent = LangChainAgent(
        name="LangChainArithmeticAgent",
        instruction="You are a helpful assistant that can add two numbers using the add_numbers tool.",
        model=create_openai_chat_model(),
        tools=[add_numbers],
    )

    response = await langchain_agent.arun(query=QUERY)
    print(response["output"])


if __name__ == "__main__":
    asyncio.run(langchain_example())
