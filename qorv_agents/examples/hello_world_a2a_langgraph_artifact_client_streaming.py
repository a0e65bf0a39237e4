"""Example of a general assistant LangGraph agent that can delegate tasks to specialized agents, with streaming.

It demonstrates:
- configuring A2A settings for a client agent,
- creating a general assistant agent,
- delegating specific tasks to specialized agents over A2A,
- handling the streaming responses and the artifacts (a CSV table, an image) they carry.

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
    """Main function demonstrating the General Assistant agent with streaming A2A capabilities."""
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

    failure = None
    async for chunk in assistant_agent.astream_to_agent(
        agent_card=agent_cards[0], message="Generate me just 1 single image and a table data of 10 rows"
    ):
        if is_failure(chunk):
            failure = error_text(chunk)
            continue
        content = chunk.get("content", "")
        if content:
            print(content)

        if chunk.get("status") == "success" and chunk.get("artifacts"):
            for artifact in chunk.get("artifacts", []):
                artifact_name = artifact.get("name", "unknown")
                mime_type = artifact.get("mime_type", "unknown")
                file_data = artifact.get("file_data")
                print("\n--- Artifact Received ---")
                print(f"Name: {artifact_name}")
                print(f"Type: {mime_type}")
                _print_file_preview(mime_type, file_data)
            print("--- End Artifact ---\n")

    if failure is not None:
        raise SystemExit(f"Error: {failure}")


if __name__ == "__main__":
    asyncio.run(main())
