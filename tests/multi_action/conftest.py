"""Scripted models, recorded events and small tools for the multi-action executor tests."""

from collections.abc import Callable, Sequence
from typing import Any

import pytest
from langchain_core.tools import BaseTool, tool
from qorv_core.event import Event, EventEmitter
from qorv_core.event.handler import BaseEventHandler
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import clear_scripts, register_script


class RecordingHandler(BaseEventHandler):
    def __init__(self) -> None:
        super().__init__("recording")
        self.events: list[Event] = []

    async def emit(self, event: Event) -> None:
        self.events.append(event)

    @property
    def pairs(self) -> list[tuple[str, Any]]:
        return [(event.type, event.value) for event in self.events]


@tool
def get_weather(city: str) -> str:
    """Weather of a city."""
    return f"Sunny in {city}"


@tool
def get_time() -> str:
    """The local time."""
    return "12:00"


@pytest.fixture(autouse=True)
def _no_scripts_left_over():
    clear_scripts()
    yield
    clear_scripts()


@pytest.fixture
def recorder() -> RecordingHandler:
    return RecordingHandler()


@pytest.fixture
def emitter(recorder: RecordingHandler) -> EventEmitter:
    return EventEmitter(handlers=[recorder])


@pytest.fixture
def scripted() -> Callable[..., Any]:
    """Register a script under `name` and build its invoker."""

    def make(name: str, outputs: Sequence[Any], output_analytics: bool = False) -> Any:
        register_script(name, outputs)
        return build_lm_invoker(model_id=f"scripted/{name}", config={"output_analytics": output_analytics})

    return make


@pytest.fixture
def weather_tools() -> list[BaseTool]:
    return [get_weather, get_time]
