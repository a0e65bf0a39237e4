import importlib
from pathlib import Path
from urllib.parse import urlsplit

import pytest
from mcp.server.fastmcp import FastMCP

from qorv_agents.examples.mcp_configs import configs
from qorv_agents.examples.tools.weather_forecast_tool import get_weather_forecast

REPO_ROOT = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize(
    ("day", "forecast"),
    [
        ("monday", "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"),
        ("tuesday", "Weather forecast for Tuesday: Partly cloudy with temperatures between 25°C and 28°C"),
        ("thursday", "Weather forecast for Thursday: Light rain with temperatures between 20°C and 23°C"),
        ("sunday", "Weather forecast for Sunday: Partly cloudy with temperatures between 24°C and 27°C"),
    ],
)
def test_forecast_text(day, forecast):
    assert get_weather_forecast(day) == forecast


@pytest.mark.parametrize("day", ["Monday", " monday", "funday"])
def test_unknown_day_fails_naming_it(day):
    with pytest.raises(KeyError, match=repr(day)):
        get_weather_forecast(day)


@pytest.mark.parametrize(
    ("module", "tool_name"),
    [
        ("mcp_server_stdio", "get_weather_forecast"),
        ("mcp_server_sse", "get weather forecast"),
        ("mcp_server_http", "get_weather_forecast"),
    ],
)
async def test_server_registers_one_forecast_tool(module, tool_name):
    server = importlib.import_module(f"qorv_agents.examples.mcp_servers.{module}").mcp
    [tool] = await server.list_tools()

    assert server.name == "Weather_Forecast"
    assert tool.name == tool_name
    assert tool.description.startswith("Get the weather forecast for a specific day of the week.")
    assert tool.inputSchema["required"] == ["day"]
    assert tool.inputSchema["properties"]["day"]["enum"] == [
        "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
    ]


def test_stdio_settings_start_the_stdio_server_script():
    settings = configs.mcp_config_stdio["weather_tools"]
    assert settings["transport"] == "stdio"
    [script] = settings["args"]
    assert (REPO_ROOT / script).resolve() == (
        REPO_ROOT / "qorv_agents/examples/mcp_servers/mcp_server_stdio.py"
    ).resolve()


@pytest.mark.parametrize(
    ("settings", "transport", "server_path"),
    [
        (configs.mcp_config_sse, "sse", FastMCP("x").settings.sse_path),
        (configs.mcp_config_http, "streamable-http", FastMCP("x").settings.streamable_http_path + "/"),
    ],
)
def test_http_settings_point_at_the_servers_default_address(settings, transport, server_path):
    # A server that takes the connection and never answers ends the program within a minute, not five.
    assert settings["weather_tools"]["read_timeout"] == 60
    defaults = FastMCP("x").settings
    url = urlsplit(settings["weather_tools"]["url"])
    assert settings["weather_tools"]["transport"] == transport
    assert (url.scheme, url.hostname, url.port, url.path) == ("http", defaults.host, defaults.port, server_path)
