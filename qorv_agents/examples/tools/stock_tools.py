"""Stock price and news tools with made-up market data."""

import random
from typing import Any, Dict

from langchain_core.tools import tool
from pydantic import BaseModel, Field

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

NEWS_PATTERNS = (
    "{symbol} announces breakthrough in AI technology",
    "Analysts raise price target for {symbol}",
    "{symbol} reports better than expected earnings",
    "New product launch boosts {symbol} shares",
    "{symbol} partners with a major tech firm",
    "Regulatory changes impact {symbol}'s sector",
    "{symbol} to release new sustainability report",
)


class StockPriceInput(BaseModel):
    """Input for the stock price tool."""

    symbol: str = Field(..., description="The stock symbol (e.g., AAPL, MSFT) to get the price for.")


class StockNewsInput(BaseModel):
    """Input for the stock news tool."""

    symbol: str = Field(..., description="The stock symbol (e.g., AAPL, MSFT) to get news for.")
    days: int = Field(default=7, description="Number of days of news to retrieve.")


@tool(args_schema=StockPriceInput)
def get_stock_price(symbol: str) -> Dict[str, Any]:
    """Get current stock price and performance data for a given symbol."""
    logger.info(f"Getting stock price for {symbol}")
    price = round(random.uniform(100, 1000), 2)
    change = round(random.uniform(-10, 10), 2)
    return {
        "symbol": symbol.upper(),
        "price": price,
        "change": change,
        "change_percent": round(change / price * 100, 2),
        "currency": "USD",
    }


@tool(args_schema=StockNewsInput)
def get_stock_news(symbol: str, days: int = 7) -> Dict[str, Any]:
    """Get recent news for a stock for a specified number of days."""
    logger.info(f"Getting stock news for {symbol} for the last {days} days")
    if days < 0:
        raise ValueError(f"days must be 0 or more, got {days}")
    headlines = [pattern.format(symbol=symbol.upper()) for pattern in NEWS_PATTERNS]
    return {"symbol": symbol.upper(), "news": random.sample(headlines, min(days, len(headlines))), "days": days}
