"""Example of a general assistant LangGraph agent that can delegate tasks to specialized agents.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating specific tasks to specialized agents over A2A,
- handling the artifacts (a CSV table, an image) that come with the response.

Start the artifact server (`python -m qorv_agents.examples.hello_world_a2a_langgraph_artifact_server`)
or the multi-agent coordinator server on port 8999 first, then run this client.
"""

import asyncio
import base64

from langchain_openai import ChatOpenAI

from qorv_agents.agent import LangGraphAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text, is_failure


def _print_file_preview(mime_type, file_data):
    """Print a short account of an artifact's Base64 file data: a CSV's beginning or an image's size."""
    if not file_data:
        return
    try:
        if mime_type == "text/csv":
            csv_text = base64.b64decode(file_data).decode("utf-8")
            print(f"CSV Preview (first 200 chars): {csv_text[:200]}...")
        elif mime_type.startswith("image/"):
            print(f"Image size: {len(base64.b64decode(file_data))} bytes")
        else:
            print("File data available (base64 encoded)")
    except Exception as e:
        print(f"Could not decode file data: {e}")


async def main():
    """Main function demonstrating the General Assistant agent with A2A capabilities."""
    llm = ChatOpenAI(model="gpt-4.1", streaming=True)
    assistant_agent = LangGraphAgent(
        name="AssistantAgent",
        instruction="You are a helpful assistant that can help with various tasks\n"
        "        by delegating to specialized agents.",
        model=llm,
        tools=[],
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8999"])
    agent_cards = assistant_agent.discover_agents(client_a2a_config)
    looked_at = ", ".join(client_a2a_config.discovery_urls or [])
    if not agent_cards:
        raise SystemExit(
            f"No agent found at {looked_at}: start its server first "
            "(python -m qorv_agents.examples.hello_world_a2a_langgraph_artifact_server)."
        )

    response = await assistant_agent.asend_to_agent(
        agent_card=agent_cards[0],
        message="Generate a data table with 5 rows and 3 columns showing Name, Age, and City "
        "and Create a simple image.",
    )
    print(f"Result: {response}")
    if is_failure(response):
        raise SystemExit(f"Error: {error_text(response)}")

    artifacts = response.get("artifacts", [])
    if not artifacts:
        return

    print(f"\n--- {len(artifacts)} Artifacts Received ---")
    for artifact in artifacts:
        name = artifact.get("name", "unknown")
        mime_type = artifact.get("mime_type", "unknown")
        file_data = artifact.get("file_data")
        print(f"Name: {name}")
        print(f"Type: {mime_type}")
        _print_file_preview(mime_type, file_data)
        print("---")
    print("--- End Artifacts ---\n")


if __name__ == "__main__":
    asyncio.run(main())
