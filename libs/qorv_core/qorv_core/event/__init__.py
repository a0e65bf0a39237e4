"""Events: an emitter that producers write into and handlers that deliver them."""

from qorv_core.event.event_emitter import EventEmitter
from qorv_core.event.schema import Event

__all__ = ["Event", "EventEmitter"]
