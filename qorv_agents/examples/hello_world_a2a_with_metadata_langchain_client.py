"""Simple A2A client demonstrating RunnableConfig tool configuration.

It streams the same currency question to the currency agent server twice: first without metadata, so the
server's tool uses the agent's default tenant, then with per-request "tool_configs" metadata that selects
the other tenant. The two answers are converted at different rates.

The second tenant's key is read from CURRENCY_EXCHANGE_AUTH_KEY_STANDARD_BUSINESS (a .env file is loaded), with the
demo tenant's key as the default. Start the currency server on port 8885 first
(`python -m qorv_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker`), then run this client.
"""

import asyncio
import os

from dotenv import load_dotenv
from qorv_core.text_masking import names_credential

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.a2a_failures import error_text
from qorv_agents.examples.model_wait import bounded_model_wait

load_dotenv()

# The override tenant's key is a setting, so a deployment can keep its own key out of the source.
OVERRIDE_AUTH_KEY_ENV_VAR = "CURRENCY_EXCHANGE_AUTH_KEY_STANDARD_BUSINESS"
DEFAULT_OVERRIDE_AUTH_KEY = "basic_pass_code7"

CURRENCY_AGENT_NAME = "CurrencyAgent"
CURRENCY_SERVER_COMMAND = "python -m qorv_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker"


def masked_secrets(value):
    """A copy of `value` in which every map entry whose key names a credential has its value replaced by "***" (the
    server echoes the request's metadata back)."""
    if isinstance(value, dict):
        return {
            key: "***" if names_credential(str(key)) else masked_secrets(item)
            for key, item in value.items()
        }
    if isinstance(value, list):
        return [masked_secrets(item) for item in value]
    return value


def print_record(chunk):
    """Print a streamed record's text and metadata as they arrive; say whether it reports a failure."""
    if chunk.get("status") == "error":
        print(f"❌ {error_text(chunk)}", flush=True)
        return False
    if chunk.get("content"):
        print(chunk["content"], flush=True)
    if chunk.get("metadata"):
        print(f"Metadata: {masked_secrets(chunk['metadata'])}\n", flush=True)
    return True


async def main():
    """Demonstrate RunnableConfig with agent defaults and runtime overrides."""
    client = LangGraphReactAgent(
        name="Client",
        instruction="You request currency services.",
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
    )

    client_a2a_config = A2AClientConfig(discovery_urls=["http://localhost:8885"])
    agent_cards = client.discover_agents(client_a2a_config)
    looked_at = ", ".join(client_a2a_config.discovery_urls or [])
    if not agent_cards:
        raise SystemExit(
            f"No agent found at {looked_at}: start its server first "
            "(python -m qorv_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker)."
        )
    server_card = agent_cards[0]
    # The second request carries a tenant's key: it goes to the currency agent and to no other.
    if server_card.name != CURRENCY_AGENT_NAME:
        raise SystemExit(
            f"Found agent '{server_card.name}' at {looked_at}, not {CURRENCY_AGENT_NAME}: "
            f"start the currency server ({CURRENCY_SERVER_COMMAND}) there first."
        )

    query = "Convert 100 USD to EUR"
    succeeded = True

    print("🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides")
    print("=" * 60)
    print("📊 Test 1: Agent Defaults")
    print(f"Query: {query}")
    async for chunk in client.astream_to_agent(server_card, query):
        succeeded = print_record(chunk) and succeeded
    print("\n")

    print("📊 Test 2: Runtime Override")
    print(f"Query: {query}")
    print("Metadata: Overriding to standard_business tenant")
    metadata = {
        "tool_configs": {
            "currency_exchange": {
                "tenant_id": "standard_business",
                "auth_key": os.environ.get(OVERRIDE_AUTH_KEY_ENV_VAR, DEFAULT_OVERRIDE_AUTH_KEY),
            }
        }
    }
    async for chunk in client.astream_to_agent(server_card, query, metadata=metadata):
        succeeded = print_record(chunk) and succeeded
    print("\n")

    if not succeeded:
        raise SystemExit("❌ Demo failed: the currency agent reported an error (see above).")
    print("✅ Demo completed! Notice different rates between premium_corp and standard_business.")


if __name__ == "__main__":
    asyncio.run(main())
