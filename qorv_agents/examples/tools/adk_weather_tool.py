"""Weather lookup in function form, for agents that wrap plain callables as tools."""

from typing import Any

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

WEATHER_DATA: dict[str, dict[str, str]] = {
    "Jakarta": {"temperature": "32°C", "conditions": "Partly cloudy with high humidity", "humidity": "78%"},
    "Singapore": {"temperature": "30°C", "conditions": "Scattered thunderstorms", "humidity": "85%"},
    "Tokyo": {"temperature": "25°C", "conditions": "Clear skies", "humidity": "65%"},
    "London": {"temperature": "18°C", "conditions": "Light rain", "humidity": "82%"},
    "New York": {"temperature": "22°C", "conditions": "Sunny", "humidity": "60%"},
    "Sydney": {"temperature": "24°C", "conditions": "Clear", "humidity": "70%"},
}


def _not_found_entry() -> dict[str, str]:
    return {"temperature": "Unknown", "conditions": "No data available", "humidity": "Unknown"}


def _failure_entry() -> dict[str, str]:
    return {"temperature": "Error", "conditions": "Error retrieving data", "humidity": "Error"}


def get_weather(location: str) -> dict[str, Any]:
    """Gets detailed weather information for a specified location.

    Args:
        location: The name of the city to get weather for.

    Returns:
        A dictionary containing:
            - location: The requested location name
            - weather: A dictionary with temperature, conditions, and humidity
    """
    try:
        city = location.split(",")[0].strip().title()
        if city in WEATHER_DATA:
            weather = WEATHER_DATA[city]
            logger.info(f"Found weather for {city}: {weather}")
            # A copy, so that a caller changing its result cannot change the table.
            return {"location": city, "weather": dict(weather)}
        message = f"Weather data not available for {location}"
        logger.warning(message)
        return {"location": city, "weather": _not_found_entry(), "message": message}
    except Exception as e:
        error_message = f"Error getting weather for {location}: {e}"
        logger.error(error_message)
        return {"location": location, "error": error_message, "weather": _failure_entry()}


weather_tool = get_weather
