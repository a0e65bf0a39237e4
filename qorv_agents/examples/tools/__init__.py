"""Example tools for the demonstration agents.

Only the weather tools, the mock web search tool and the time tool are re-exported here; every
other example tool is imported by its own module path.
"""

from qorv_agents.examples.tools.adk_weather_tool import get_weather as weather_tool_adk
from qorv_agents.examples.tools.langchain_weather_tool import weather_tool as weather_tool_langchain
from qorv_agents.examples.tools.serper_tool import MockGoogleSerperTool as google_serper_tool
from qorv_agents.examples.tools.time_tool import TimeTool as time_tool

__all__ = ["weather_tool_langchain", "weather_tool_adk", "time_tool", "google_serper_tool"]
