"""The interface every event handler implements."""

from __future__ import annotations

from abc import ABC, abstractmethod

from qorv_core.event.schema import Event


class BaseEventHandler(ABC):
    """Receives the events of an emitter. `emit` must not wait on a consumer."""

    def __init__(self, name: str | None = None) -> None:
        if name is not None and not isinstance(name, str):
            raise TypeError(f"Event handler name must be text, got {type(name).__name__}")
        self.name = name or type(self).__name__

    @abstractmethod
    async def emit(self, event: Event) -> None:
        """Take one event."""

    async def close(self) -> None:
        """Release what the handler holds; called once by its emitter."""

    def __repr__(self) -> str:
        return f"{type(self).__name__}(name={self.name!r})"
