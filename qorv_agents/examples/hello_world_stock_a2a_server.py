"""Stock-market A2A server example.

"StockAgent" provides stock information (prices and news, made up by the example stock tools) and can be
used as an A2A agent by other agents. It runs on an OpenAI chat model whose key comes from
OPENAI_API_KEY. It listens on 127.0.0.1, by default on port 8002 (`--host` opens it to other machines):

    python -m qorv_agents.examples.hello_world_stock_a2a_server --port 8002
"""

from qorv_agents.examples.stopping import stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take seconds: a Ctrl-C meanwhile is the one line "Stopped."

import click
import uvicorn
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from langchain_core.tools import BaseTool

from qorv_agents.agent import LangGraphAgent
from qorv_agents.examples.failures import serving
from qorv_agents.examples.openai_chat_model import bounded_chat_openai
from qorv_agents.examples.tools.stock_tools import (
    get_stock_news,
    get_stock_price,
)
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

SERVER_AGENT_NAME = "StockAgent"

stock_tools: list[BaseTool] = [get_stock_price, get_stock_news]


@click.command()
# Loopback by default: the agent calls a paid model for anyone who can reach it.
@click.option("--host", default="127.0.0.1", help="Host to bind the server to.")
@click.option("--port", default=8002, type=click.IntRange(1, 65535), help="Port to bind the server to.")
def main(host: str, port: int) -> None:
    """Runs the StockAgent A2A server."""
    logger.info(f"Starting {SERVER_AGENT_NAME} on http://{host}:{port}")

    agent_card = AgentCard(
        name=SERVER_AGENT_NAME,
        description="Provides stock market information including prices and news.",
        url=f"http://{host}:{port}",
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(
                id="get_stock_price",
                name="Get Stock Price",
                description="Retrieves the current stock price and performance data for a given symbol.",
                examples=["What's the price of AAPL?", "Stock price for MSFT"],
                tags=["finance", "stocks", "price"],
            ),
            AgentSkill(
                id="get_stock_news",
                name="Get Stock News",
                description="Fetches recent news articles for a specified stock symbol.",
                examples=["Latest news for GOOGL", "Stock news for TSLA over last 3 days"],
                tags=["finance", "stocks", "news"],
            ),
        ],
    )

    llm = bounded_chat_openai(
        model="gpt-4.1",
        temperature=0,
        streaming=True,
    )

    agent = LangGraphAgent(
        name=SERVER_AGENT_NAME,
        instruction="You are a Stock Agent. You can get stock prices and news. Use your tools to answer user queries.",
        model=llm,
        tools=stock_tools,
        verbose=True,
    )

    app = agent.to_a2a(agent_card=agent_card)

    logger.info("A2A application configured. Starting Uvicorn server...")
    serving()  # a failed request's error record stays in the server's log
    uvicorn.run(app, host=host, port=port)


if __name__ == "__main__":
    # Ctrl-C stays the one line "Stopped." until the web server takes it over as it serves, and again once it
    # has shut down (it hands the Ctrl-C back): no moment in between ends with the command line's "Aborted!".
    main()
