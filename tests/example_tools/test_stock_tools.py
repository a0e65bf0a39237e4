import logging
from decimal import Decimal

import pytest

from qorv_agents.examples.tools.stock_tools import StockNewsInput, StockPriceInput, get_stock_news, get_stock_price

LOGGER = "qorv_agents.examples.tools.stock_tools"
HEADLINES = [
    "AAPL announces breakthrough in AI technology",
    "Analysts raise price target for AAPL",
    "AAPL reports better than expected earnings",
    "New product launch boosts AAPL shares",
    "AAPL partners with a major tech firm",
    "Regulatory changes impact AAPL's sector",
    "AAPL to release new sustainability report",
]


def two_places(number: float) -> bool:
    return Decimal(str(number)).as_tuple().exponent >= -2


def test_prices_stay_in_their_ranges():
    for _ in range(300):
        record = get_stock_price.invoke({"symbol": "msft"})
        assert list(record) == ["symbol", "price", "change", "change_percent", "currency"]
        assert (record["symbol"], record["currency"]) == ("MSFT", "USD")
        assert 100 <= record["price"] <= 1000 and -10 <= record["change"] <= 10
        assert all(two_places(record[key]) for key in ("price", "change", "change_percent"))
        assert record["change_percent"] == round(record["change"] / record["price"] * 100, 2)
        assert abs(record["change_percent"]) <= 10


@pytest.mark.parametrize(
    ("args", "count", "days"), [({}, 7, 7), ({"days": 3}, 3, 3), ({"days": 30}, 7, 30), ({"days": 0}, 0, 0)]
)
def test_news_picks_distinct_headlines(args, count, days):
    record = get_stock_news.invoke({"symbol": "aapl", **args})
    assert (record["symbol"], record["days"]) == ("AAPL", days)
    assert len(record["news"]) == len(set(record["news"])) == count
    assert set(record["news"]) <= set(HEADLINES)


def test_negative_days_fail_naming_the_argument():
    with pytest.raises(ValueError, match="days must be 0 or more, got -1"):
        get_stock_news.invoke({"symbol": "aapl", "days": -1})


def test_log_lines_carry_the_symbol_as_given(caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER):
        get_stock_price.invoke({"symbol": "aapl"})
        get_stock_news.invoke({"symbol": "aapl", "days": 2})
    assert caplog.messages == ["Getting stock price for aapl", "Getting stock news for aapl for the last 2 days"]


def test_published_schemas_and_tool_descriptions():
    assert get_stock_price.name == "get_stock_price"
    assert get_stock_price.description == "Get current stock price and performance data for a given symbol."
    assert get_stock_news.description == "Get recent news for a stock for a specified number of days."
    assert StockPriceInput.model_json_schema()["required"] == ["symbol"]
    news = StockNewsInput.model_json_schema()
    assert news["description"] == "Input for the stock news tool."
    assert news["required"] == ["symbol"]
    assert news["properties"]["days"] == {
        "default": 7,
        "description": "Number of days of news to retrieve.",
        "title": "Days",
        "type": "integer",
    }
