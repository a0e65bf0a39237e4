"""Coordinator example with the GoogleADKAgent.

A coordinator hands weather questions to a weather sub-agent and sums to a math sub-agent, all in
this process; the ADK runtime does the handing over.
"""

import asyncio

import nest_asyncio  # type: ignore[import-untyped]  # ships no annotations

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.examples.failures import setup_failure_reason
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.examples.tools.adk_arithmetic_tools import sum_numbers
from qorv_agents.examples.tools.adk_weather_tool import get_weather

nest_asyncio.apply()


async def multi_agent_example():
    """Demonstrates a GoogleADKAgent coordinator delegating to two sub-agents."""
    weather_agent = GoogleADKAgent(
        name="WeatherAgent",
        instruction=(
            "You are a weather expert. You must use the weather_tool to find weather information for a given city. "
            "Always include the city name in your response."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[get_weather],
        max_iterations=3,
    )
    math_agent = GoogleADKAgent(
        name="MathAgent",
        instruction=(
            "You are a math expert. You must use the sum_numbers tool to perform addition. "
            "The tool takes two integer arguments: 'a' and 'b'. "
            "For example, to add 5 and 7, you would call sum_numbers(a=5, b=7). "
            "Always state the numbers you're adding in your response."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        tools=[sum_numbers],
        max_iterations=3,
    )
    coordinator_agent = GoogleADKAgent(
        name="CoordinatorAgent",
        instruction=(
            "You are a helpful assistant that coordinates between specialized agents.\n"
            "When asked about weather, delegate to WeatherAgent.\n"
            "When asked to do math, delegate to MathAgent.\n"
            "If asked multiple questions, break them down and handle each one separately.\n"
            "Always be concise and helpful in your responses."
        ),
        model="gemini-2.0-flash",
        config=bounded_model_wait(),
        agents=[weather_agent, math_agent],
        max_iterations=3,
    )

    print("\n--- Running query 1: What is the weather in Tokyo? ---")
    weather_response = await coordinator_agent.arun(query="What is the weather in Tokyo?")
    print("Weather Response:", weather_response.get("output"))

    print("\n--- Running query 2: What is 5 + 7? ---")
    math_response = await coordinator_agent.arun(query="What is 5 + 7?")
    print("Math Response:", math_response.get("output"))

    # The ADK agent returns a failed run as a record with "error", its text printed above as the answer:
    # both queries run, and the program still ends as failed.
    return [response for response in (weather_response, math_response) if "error" in response]


def failed_queries_line(failed):
    """The program's last line: how many queries failed and, for a key or a provider the program could not use,
    what to check, as every example says it."""
    causes = (getattr(response, "cause", None) for response in failed)
    reason = next((setup_failure_reason(cause) for cause in causes if isinstance(cause, Exception)), None)
    return f"Error: {len(failed)} of 2 queries failed{': ' + reason if reason else ''}"


if __name__ == "__main__":
    # The exit is left to the main block: raised inside the coroutine, it is logged as an exception of a
    # task nobody retrieved before the program ends.
    failed = asyncio.run(multi_agent_example())
    if failed:
        raise SystemExit(failed_queries_line(failed))
