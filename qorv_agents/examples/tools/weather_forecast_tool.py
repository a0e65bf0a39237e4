"""Weather Forecast Tool."""

from typing import Literal, TypedDict


class DayForecast(TypedDict):
    condition: str
    temp_low: int
    temp_high: int


DAILY_WEATHER: dict[str, DayForecast] = {
    "monday": {"condition": "sunny", "temp_low": 28, "temp_high": 32},
    "tuesday": {"condition": "partly cloudy", "temp_low": 25, "temp_high": 28},
    "wednesday": {"condition": "cloudy", "temp_low": 22, "temp_high": 25},
    "thursday": {"condition": "light rain", "temp_low": 20, "temp_high": 23},
    "friday": {"condition": "windy", "temp_low": 19, "temp_high": 24},
    "saturday": {"condition": "sunny", "temp_low": 27, "temp_high": 31},
    "sunday": {"condition": "partly cloudy", "temp_low": 24, "temp_high": 27},
}

DayOfWeek = Literal["monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"]


def get_weather_forecast(day: DayOfWeek) -> str:
    """Get the weather forecast for a specific day of the week.

    Args:
        day: The day of the week (monday, tuesday, wednesday, etc.)

    Returns:
        str: A weather forecast message including conditions and temperature.
    """
    forecast = DAILY_WEATHER[day]
    return (
        f"Weather forecast for {day.capitalize()}: {forecast['condition'].capitalize()} "
        f"with temperatures between {forecast['temp_low']}°C and {forecast['temp_high']}°C"
    )
