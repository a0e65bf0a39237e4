"""A handler that hands emitted events to one reader as JSON texts."""

from __future__ import annotations

import asyncio
from collections.abc import AsyncGenerator
from typing import cast

from qorv_core.event.handler.event_handler import BaseEventHandler
from qorv_core.event.schema import Event

_END = object()


class StreamEventHandler(BaseEventHandler):
    """Buffers every event until `stream()` reads it; the stream ends once the handler is closed.

    The buffer is unbounded so the emitting side never waits for the reader. A reader that
    stops early gives up the rest: what is buffered is dropped and later events are not kept.
    """

    def __init__(self, name: str | None = None) -> None:
        super().__init__(name)
        self._queue: asyncio.Queue[object] = asyncio.Queue()
        self._closed = False
        self._abandoned = False
        self._reading = False

    @property
    def closed(self) -> bool:
        return self._closed

    async def emit(self, event: Event) -> None:
        if self._closed or self._abandoned:
            return
        # Serialised now, so a value changed later by its producer does not change the event.
        self._queue.put_nowait(event.to_json())

    async def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._queue.put_nowait(_END)

    async def stream(self) -> AsyncGenerator[str, None]:
        """Yield one JSON text per event, in emission order, until the handler is closed."""
        if self._reading:
            raise RuntimeError(f"Stream of event handler {self.name!r} is already being read")
        self._reading = True
        finished = False
        try:
            while True:
                if self._closed and self._queue.empty():
                    finished = True
                    return
                item = await self._queue.get()
                if item is _END:
                    finished = True
                    return
                yield cast(str, item)  # only texts and _END are queued
        finally:
            self._reading = False
            if not finished:
                self._abandoned = True
                while not self._queue.empty():
                    self._queue.get_nowait()
