"""The emitter that producers write events into."""

from __future__ import annotations

import logging
from collections.abc import Sequence
from typing import Any

from qorv_core.constants import EventLevel, EventType
from qorv_core.event.handler.event_handler import BaseEventHandler
from qorv_core.event.schema import Event

logger = logging.getLogger(__name__)


class EventEmitter:
    """Hands each event to every handler, in the handlers' order."""

    def __init__(self, handlers: Sequence[BaseEventHandler] | None = None) -> None:
        handlers = list(handlers or [])
        for handler in handlers:
            if not isinstance(handler, BaseEventHandler):
                raise TypeError(
                    f"EventEmitter handlers must be event handlers, got {type(handler).__name__}: {handler!r}"
                )
        self._handlers: tuple[BaseEventHandler, ...] = tuple(handlers)
        self._closed = False

    @property
    def handlers(self) -> tuple[BaseEventHandler, ...]:
        return self._handlers

    @property
    def closed(self) -> bool:
        return self._closed

    async def emit(
        self,
        event_type: EventType | str,
        event_level: EventLevel | str = EventLevel.INFO,
        value: Any = None,
    ) -> None:
        if not isinstance(event_type, str) or not event_type:
            raise ValueError(f"event_type must be non-empty text or an EventType, got {event_type!r}")
        if not isinstance(event_level, str) or not event_level:
            raise ValueError(f"event_level must be non-empty text or an EventLevel, got {event_level!r}")
        if self._closed:
            # Readers have been told the stream is over; a late event has nowhere to go.
            logger.debug("Event of type %s emitted after close was dropped", event_type)
            return
        event = Event(type=str(event_type), level=str(event_level), value=value)
        for handler in self._handlers:
            await handler.emit(event)

    async def close(self) -> None:
        """Close every handler once; later calls do nothing."""
        if self._closed:
            return
        self._closed = True
        errors: list[Exception] = []
        for handler in self._handlers:
            # One failing handler must not leave the others (and their readers) open.
            try:
                await handler.close()
            except Exception as exc:
                errors.append(exc)
        if errors:
            raise errors[0]
