"""Enumerations shared by event producers and consumers."""

from __future__ import annotations

from enum import StrEnum


class EventType(StrEnum):
    """What an event carries. Members equal their text, which is what goes on the wire."""

    DATA = "data"
    RESPONSE = "response"
    STATUS = "status"
    ERROR = "error"


class EventLevel(StrEnum):
    """How important an event is, in the order of the standard logging levels."""

    DEBUG = "debug"
    INFO = "info"
    WARNING = "warning"
    ERROR = "error"
