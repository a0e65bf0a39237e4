"""Weather Forecast MCP by STDIO."""

from qorv_agents.examples.stopping import run_until_stopped, stop_while_loading

if __name__ == "__main__":
    stop_while_loading()  # the libraries below take a second: a Ctrl-C meanwhile is the one line "Stopped."

from mcp.server.fastmcp import FastMCP

from qorv_agents.examples.tools.weather_forecast_tool import get_weather_forecast

mcp = FastMCP("Weather_Forecast")
mcp.add_tool(get_weather_forecast)

if __name__ == "__main__":
    run_until_stopped(lambda: mcp.run(transport="stdio"))
