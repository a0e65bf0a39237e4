"""Event handlers: where emitted events go."""

from qorv_core.event.handler.event_handler import BaseEventHandler
from qorv_core.event.handler.stream_event_handler import StreamEventHandler

__all__ = ["BaseEventHandler", "StreamEventHandler"]
