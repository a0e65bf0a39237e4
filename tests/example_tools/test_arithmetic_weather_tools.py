import inspect
import logging

import pytest

from qorv_agents.examples.tools import adk_arithmetic_tools, adk_weather_tool
from qorv_agents.examples.tools.langchain_arithmetic_tools import add_numbers as lc_add_numbers
from qorv_agents.examples.tools.langchain_weather_tool import weather_tool

ADK_WEATHER_LOGGER = "qorv_agents.examples.tools.adk_weather_tool"
NOT_FOUND = {"temperature": "Unknown", "conditions": "No data available", "humidity": "Unknown"}
FAILURE = {"temperature": "Error", "conditions": "Error retrieving data", "humidity": "Error"}
TOKYO = {"temperature": "25°C", "conditions": "Clear skies", "humidity": "65%"}

ADD_NUMBERS = [adk_arithmetic_tools.add_numbers, lc_add_numbers.func]


@pytest.mark.parametrize("add", ADD_NUMBERS)
@pytest.mark.parametrize(("a", "b", "text"), [(23, 47, "70"), (-50, 3, "-47")])
def test_add_numbers_returns_the_sum_as_text(add, a, b, text):
    assert add(a, b) == text


@pytest.mark.parametrize("add", ADD_NUMBERS)
def test_add_numbers_reports_a_failed_addition_as_text(add):
    result = add(1, "x")
    assert result.startswith("Error: Could not add numbers. Reason: ")
    assert "unsupported operand" in result


def test_langchain_add_numbers_takes_integers_from_the_signature():
    assert lc_add_numbers.name == "add_numbers"
    assert lc_add_numbers.invoke({"a": 23, "b": 47}) == "70"
    assert set(lc_add_numbers.args) == {"a", "b"}
    assert lc_add_numbers.description.startswith("Adds two numbers and returns the result as a string.")


def test_sum_numbers_prints_its_trace_and_returns_an_integer(capsys):
    assert adk_arithmetic_tools.sum_numbers(23, 47) == 70
    assert capsys.readouterr().out == "Tool executed: sum_numbers(23, 47)\n"


def test_function_tool_descriptions_are_the_documented_texts():
    assert adk_arithmetic_tools.sum_numbers.__doc__ == (
        "Adds two integer numbers together and returns the integer result.\n\n"
        "    Used specifically in Google ADK examples where an integer return is expected.\n\n"
        "    Args:\n        a: The first number.\n        b: The second number.\n\n"
        "    Returns:\n        The sum of the two numbers as an integer.\n    "
    )
    assert adk_weather_tool.get_weather.__doc__ == (
        "Gets detailed weather information for a specified location.\n\n"
        "    Args:\n        location: The name of the city to get weather for.\n\n"
        "    Returns:\n        A dictionary containing:\n"
        "            - location: The requested location name\n"
        "            - weather: A dictionary with temperature, conditions, and humidity\n    "
    )
    assert inspect.signature(adk_weather_tool.get_weather).parameters["location"].annotation is str
    assert adk_weather_tool.weather_tool is adk_weather_tool.get_weather


@pytest.mark.parametrize("location", ["tokyo", "Tokyo, Japan", "  TOKYO  "])
def test_get_weather_normalises_the_city(location, caplog):
    with caplog.at_level(logging.INFO, logger=ADK_WEATHER_LOGGER):
        assert adk_weather_tool.get_weather(location) == {"location": "Tokyo", "weather": TOKYO}
    assert caplog.messages == [f"Found weather for Tokyo: {TOKYO}"]


@pytest.mark.parametrize(
    ("location", "normalised"),
    [("Paris", "Paris"), ("paris, france", "Paris"), ("", "")],
)
def test_get_weather_outside_the_table_names_the_argument_as_passed(location, normalised, caplog):
    with caplog.at_level(logging.WARNING, logger=ADK_WEATHER_LOGGER):
        result = adk_weather_tool.get_weather(location)
    message = f"Weather data not available for {location}"
    assert result == {"location": normalised, "weather": NOT_FOUND, "message": message}
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.WARNING, message)]


def test_get_weather_failure_record_keeps_the_argument(caplog):
    with caplog.at_level(logging.ERROR, logger=ADK_WEATHER_LOGGER):
        result = adk_weather_tool.get_weather(42)
    assert result["location"] == 42
    assert result["weather"] == FAILURE
    assert result["error"].startswith("Error getting weather for 42: ")
    assert caplog.messages == [result["error"]]


def test_results_never_share_their_entries():
    first = adk_weather_tool.get_weather("Atlantis")
    first["weather"]["temperature"] = "changed"
    assert adk_weather_tool.get_weather("Atlantis")["weather"] == NOT_FOUND
    found = adk_weather_tool.get_weather("Tokyo")
    found["weather"]["temperature"] = "changed"
    assert adk_weather_tool.WEATHER_DATA["Tokyo"] == TOKYO


@pytest.mark.parametrize(
    ("city", "answer"),
    [
        ("  london ", "18°C, Light rain"),
        ("new york", "22°C, Sunny"),
        # The LangChain table has no Sydney and does not split at commas.
        ("Sydney", "Weather data not available for Sydney"),
        ("New York, USA", "Weather data not available for New York, USA"),
    ],
)
def test_langchain_weather_tool(city, answer):
    assert weather_tool.invoke({"city": city}) == answer


def test_langchain_weather_tool_schema():
    assert weather_tool.name == "weather_tool"
    assert weather_tool.args_schema.__name__ == "WeatherToolInputSchema"
    assert weather_tool.args_schema.model_json_schema()["required"] == ["city"]


def test_package_re_exports_the_weather_search_and_time_tools():
    import qorv_agents.examples.tools as tools
    from qorv_agents.examples.tools.serper_tool import MockGoogleSerperTool
    from qorv_agents.examples.tools.time_tool import TimeTool

    assert tools.__all__ == ["weather_tool_langchain", "weather_tool_adk", "time_tool", "google_serper_tool"]
    assert tools.weather_tool_adk is adk_weather_tool.get_weather
    assert tools.weather_tool_langchain is weather_tool
    assert tools.google_serper_tool is MockGoogleSerperTool
    assert tools.time_tool is TimeTool
    assert tools.time_tool() is not tools.time_tool()
