"""Example A2A server for a currency-exchange agent with default tool settings.

The agent is built from the model identifier "openai/gpt-4o-mini" (key from OPENAI_API_KEY, which may come
from a .env file) with the example currency tool. The agent's `tool_configs` give the tool its default
tenant; a request may replace them for itself with {"tool_configs": {"currency_exchange": {...}}} in its
metadata. The default tenant key is read from CURRENCY_EXCHANGE_AUTH_KEY_PREMIUM_CORP when set. By default the server
listens on localhost, port 8885:

    python -m qorv_agents.examples.hello_world_a2a_with_metadata_langchain_server_lm_invoker [--host HOST] [--port PORT]
"""

from qorv_agents.examples.stopping import stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take seconds: a Ctrl-C meanwhile is the one line "Stopped."

import os

import click
import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from dotenv import load_dotenv

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.examples.failures import serving
from qorv_agents.examples.tools.langchain_currency_exchange_tool import (
    AUTH_KEY_ENV_PREFIX,
    DEFAULT_TENANT_AUTH_KEYS,
    CurrencyExchangeTool,
)
from qorv_agents.examples.model_wait import bounded_model_wait
from qorv_agents.utils.logger_manager import LoggerManager

load_dotenv()

logger = LoggerManager().get_logger(__name__)

SERVER_AGENT_NAME = "CurrencyAgent"

DEFAULT_TENANT_ID = "premium_corp"
# The demo tenant's key is a setting, so a deployment can keep its own key out of the source;
# it is the same setting the tool checks the key against.
AUTH_KEY_ENV_VAR = f"{AUTH_KEY_ENV_PREFIX}{DEFAULT_TENANT_ID.upper()}"
DEFAULT_AUTH_KEY = DEFAULT_TENANT_AUTH_KEYS[DEFAULT_TENANT_ID]


@click.command()
@click.option("--host", default="localhost", help="Host to bind the server to.")
@click.option("--port", default=8885, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the CurrencyAgent A2A server with default currency tool settings."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="A currency exchange agent that converts amounts between currencies with tenant-specific rates.",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="currency_exchange",
                name="Currency Exchange",
                description="Provides current currency exchange information for cities.",
                examples=["What's the currency exchange in Tokyo?", "Get currency exchange for London"],
                tags=["currency_exchange"],
            )
        ],
    )

    currency_tool = CurrencyExchangeTool()
    agent = LangGraphReactAgent(
        name=SERVER_AGENT_NAME,
        instruction="You are a currency exchange agent. Use the currency_exchange tool for conversions.",
        model="openai/gpt-4o-mini",
        config=bounded_model_wait(),
        tools=[currency_tool],
        tool_configs={
            "currency_exchange": {
                "tenant_id": DEFAULT_TENANT_ID,
                "auth_key": os.environ.get(AUTH_KEY_ENV_VAR, DEFAULT_AUTH_KEY),
            }
        },
    )

    app = agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
