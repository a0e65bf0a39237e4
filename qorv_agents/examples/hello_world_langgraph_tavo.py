"""Minimal LangGraph agent with tavo support example demonstrating asynchronous run.

The agent reads GitHub pull requests through the connector platform's GitHub app with
`GitHubPRDetailsTool`; `TAVO_API_BASE_URL` and `TAVO_API_KEY` must be set.
"""

import asyncio

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.openai_chat_model import create_openai_chat_model
from qorv_agents.examples.tools.pr_details_tavo_tool import GitHubPRDetailsTool

# A bare repository name: the tool places it under its default owner organisation.
QUERY = "Get me PR data for PR numbers 1000 and 1500 in the repository qorv-agents"


async def langgraph_example_tavo():
    """Demonstrates the LangGraphAgent's arun method with TAVO tools."""
    model = create_openai_chat_model()
    tools = [GitHubPRDetailsTool()]
    langgraph_agent = LangGraphAgent(
        name="GitHubPRDetailsAgent",
        instruction="You are a helpful assistant for retrieving PR data based on PR numbers",
        model=model,
        tools=tools,
    )

    print(f"--- Agent: {langgraph_agent.name} ---")
    print(f"Query: {QUERY}")
    print("\nRunning arun...")
    response = await langgraph_agent.arun(query=QUERY)
    print(f"[arun] Final Response: {response['output']}")
    print("--- End of LangGraph TAVO Example ---")


if __name__ == "__main__":
    asyncio.run(langgraph_example_tavo())
