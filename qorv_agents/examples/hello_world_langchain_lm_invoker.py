"""Minimal LangChain agent example demonstrating asynchronous run."""

from qorv_agents.agent import LangChainAgent
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.langchain_weather_tool import weather_tool

if __name__ == "__main__":
    # The blocking run makes an event loop of its own, so no asyncio entry is needed here.
    langchain_agent = LangChainAgent(
        name="LangChainWeatherAgent",
        instruction="You are a helpful assistant that can get the weather in a given city using the get_weather tool.",
        model="openai/gpt-4o",
        config=bounded_model_wait(),
        tools=[weather_tool],
    )
    response = langchain_agent.run(query="What is the weather in Tokyo?")
    print(response["output"])
