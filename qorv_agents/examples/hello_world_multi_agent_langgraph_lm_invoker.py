"""Coordinator example with the LangGraphAgent, given a model identifier.

The coordinator's model sees one delegation tool per sub-agent and hands each part of the question
to the weather or the math sub-agent, both running in this process. Each agent builds its own
model invoker from the identifier; the model keys may come from a dotenv file.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.dotenv_loading import load_env_file
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools import weather_tool_langchain as weather_tool
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers

load_env_file(override=True)


async def main():
    """Demonstrates a LangGraphAgent coordinator delegating to two sub-agents."""
    llm = "openai/gpt-4o"

    weather_agent = LangGraphAgent(
        name="WeatherAgent",
        instruction="You are a weather expert. You must use the get_weather tool to find weather information.",
        model=llm,
        config=bounded_model_wait(),
        tools=[weather_tool],
    )
    math_agent = LangGraphAgent(
        name="MathAgent",
        instruction=(
            "You are a math expert. You must use the 'add_numbers' tool to perform addition. "
            "The tool takes two integer arguments: 'a' and 'b'.\n"
            "For example, to add 5 and 7, you would call add_numbers(a=5, b=7)."
        ),
        model=llm,
        config=bounded_model_wait(),
        tools=[add_numbers],
    )
    coordinator_agent = LangGraphAgent(
        name="CoordinatorAgent",
        instruction=(
            "You are a coordinator agent. Your primary role is to delegate tasks to specialized agents. "
            "Based on the user's query, decide which agent (WeatherAgent or MathAgent) is best suited. "
            "If a query involves multiple aspects, delegate accordingly. Synthesize their responses."
        ),
        model=llm,
        config=bounded_model_wait(),
        agents=[weather_agent, math_agent],
    )
    print("--- Agents Initialized ---")

    query = "What is the weather in Tokyo and what is 5 + 7?"
    print(f"\n--- Running query: {query} ---")
    response = await coordinator_agent.arun(query=query)
    print("Response:", response.get("output"))


if __name__ == "__main__":
    asyncio.run(main())
