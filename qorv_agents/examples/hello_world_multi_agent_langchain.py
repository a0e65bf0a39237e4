"""Coordinator example with the LangChainAgent.

The coordinator's model sees one delegation tool per sub-agent and hands each part of the question
to the weather or the math sub-agent, both running in this process.
"""

import asyncio

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools import weather_tool_langchain as weather_tool
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers


async def main():
    """Demonstrates a LangChainAgent coordinator delegating to two sub-agents."""
    model = create_openai_chat_model()

    weather_agent = LangChainAgent(
        name="Weather Agent",
        instruction="You are a weather expert. You must use the get_weather tool to find weather information.",
        model=model,
        tools=[weather_tool],
    )
    math_agent = LangChainAgent(
        name="Math Agent",
        instruction="You are a math expert. Use the 'add_numbers' tool to add two numbers.",
        model=model,
        tools=[add_numbers],
    )
    coordinator_agent = LangChainAgent(
        name="Coordinator Agent",
        instruction="Delegate each query to suitable agent (Weather Agent or Math Agent) and combine their results.",
        model=model,
        agents=[weather_agent, math_agent],
    )

    query = "What is the weather in Tokyo and what is 5 + 7?"
    response = await coordinator_agent.arun(query=query)
    print("Response:", response.get("output"))


if __name__ == "__main__":
    asyncio.run(main())
