"""Example of integrating A2A and MCP servers with a LangGraphAgent.

One local agent uses the tools of the example MCP weather server (served over SSE on port 8000) and the
stock agent served over A2A on port 8002, side by side. Start both servers and set OPENAI_API_KEY, then
run this example. The exit status is 1 when neither server could be connected, or when a test of a
connected server failed (the test of a server that could not be connected is skipped).
"""

import asyncio
import os
import sys
import traceback


import qorv_agents.examples  # noqa: F401 - run by its path as well: a set-up failure is one line
from qorv_agents.agent import LangGraphAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.mcp_configs.configs import MCP_WAIT_SECONDS
from qorv_agents.examples.openai_chat_model import bounded_chat_openai

A2A_SERVER_PORT = 8002
A2A_AGENT_NAME = "StockAgent"
MCP_SERVER_PORT = 8000
MCP_AGENT_NAME = "weather_tools"
MODEL_NAME = "gpt-4.1"


async def create_agent():
    """Build the integration agent, without tools of its own; return it with a fresh connection record."""
    if not os.getenv("OPENAI_API_KEY"):
        raise ValueError("OPENAI_API_KEY environment variable not set")

    print("\nCreating LangGraphAgent...")
    # The model reads OPENAI_API_KEY itself.
    llm = bounded_chat_openai(model=MODEL_NAME, temperature=0)
    agent = LangGraphAgent(
        name="IntegrationAgent",
        instruction="\n        ".join(
            [
                "You are a helpful assistant that can use various tools.",
                "For stock-related queries (price, news, etc.), use the StockAgent tool.",
                "For weather-related queries, use the get_weather_forecast tool.",
                "Choose the appropriate tool based on the user's request.",
            ]
        ),
        model=llm,
        tools=[],
    )
    return agent, {"mcp": False, "a2a": False}


async def connect_to_mcp_server(agent: LangGraphAgent) -> bool:
    """Give the agent the MCP weather server; its tools are fetched when the agent runs."""
    try:
        print(f"\nConnecting to MCP server on port {MCP_SERVER_PORT}...")
        agent.add_mcp_server(
            {
                MCP_AGENT_NAME: {
                    "url": f"http://localhost:{MCP_SERVER_PORT}/sse",
                    "transport": "sse",
                    "api_key": "",
                    "read_timeout": MCP_WAIT_SECONDS,  # a server that never answers ends the test within a minute
                }
            }
        )
        # Only the settings are stored here: the agent first connects when it runs.
        print(f"✅ MCP server configured: {MCP_AGENT_NAME} (connected when the agent runs)")
        return True
    except Exception as e:
        print(f"⚠️ Failed to connect to MCP server: {e}")
        print("Continuing without MCP tools...")
        return False


async def connect_to_a2a_server(agent: LangGraphAgent) -> bool:
    """Discover the A2A server and register what it serves as tools of the agent."""
    try:
        print(f"\nConnecting to A2A server on port {A2A_SERVER_PORT}...")
        a2a_config = A2AClientConfig(discovery_urls=[f"http://localhost:{A2A_SERVER_PORT}"])
        print("Discovering A2A agents...")
        agent_cards = agent.discover_agents(a2a_config)
        print(f"Discovered {len(agent_cards)} A2A agents")
        if not agent_cards:
            print("⚠️ No A2A agents discovered")
            return False
        print(f"Registering A2A agent: {agent_cards[0].name}")
        agent.register_a2a_agents(agent_cards)
        print("✅ Successfully registered A2A agent")
        return True
    except Exception as e:
        print(f"⚠️ Failed to connect to A2A server: {e}")
        print("Continuing without A2A tools...")
        return False


async def test_mcp_weather_tool(agent: LangGraphAgent) -> bool:
    """Ask the agent a weather question, which it answers with the MCP server's tool; true when it answered."""
    print("\n=== Testing MCP Weather Tool ===")
    query = "What's the weather forecast for tomorrow in London?"
    print(f"\nQuery: {query}")
    try:
        response = await agent.arun(query)
    except Exception as e:
        print(f"❌ Error testing MCP weather tool: {e}")
        return False
    print(f"✅ Response: {response.get('output', 'No output')}")
    return True


async def test_stock_agent(agent: LangGraphAgent) -> bool:
    """Call the remote stock agent's tool directly; true when it answered."""
    print("\n=== Testing Stock Agent ===")
    stock_tool = next((tool for tool in agent.resolved_tools if tool.name == A2A_AGENT_NAME), None)
    if stock_tool is None:
        print(f"⚠️ {A2A_AGENT_NAME} tool not found in agent's tools")
        return False

    print("\nQuery: What is the current stock price of AAPL?")
    try:
        response = await stock_tool.arun({"query": "Get current stock price for AAPL"})
    except Exception as e:
        print(f"❌ Error testing Stock Agent: {e}")
        traceback.print_exc()
        return False
    # The tool hands back a failed send as text rather than raising it.
    if str(response).startswith(f"A2A communication with '{A2A_AGENT_NAME}' failed: "):
        print(f"❌ Error testing Stock Agent: {response}")
        return False
    print(f"✅ Response: {response}")
    return True


async def main():
    """Connect to both servers, test what connected, and exit with status 1 when nothing did or a test failed."""
    try:
        agent, connected_servers = await create_agent()
        connected_servers["mcp"] = await connect_to_mcp_server(agent)
        connected_servers["a2a"] = await connect_to_a2a_server(agent)

        if not connected_servers["mcp"] and not connected_servers["a2a"]:
            print("❌ Error: Could not connect to any servers. Exiting...")
            sys.exit(1)

        passed = True
        if connected_servers["mcp"]:
            passed = await test_mcp_weather_tool(agent) and passed
        else:
            print("\nSkipping MCP weather tool tests - MCP server not connected")

        if connected_servers["a2a"]:
            passed = await test_stock_agent(agent) and passed
        else:
            print("\nSkipping Stock Agent tests - A2A server not connected")
    except Exception as e:
        print(f"\nError: {e}")
        raise
    if not passed:
        print("\n❌ At least one test failed.")
        sys.exit(1)


if __name__ == "__main__":
    asyncio.run(main())
