"""Small utilities of the core library."""

from __future__ import annotations

import logging
import threading


class LoggerManager:
    """Process-wide access point to named standard loggers.

    Every construction returns the same instance. It hands out loggers and leaves the
    logging set-up (root logger, handlers, levels) to the host.
    """

    _instance: LoggerManager | None = None
    _lock = threading.Lock()

    def __new__(cls) -> LoggerManager:
        with cls._lock:
            if cls._instance is None:
                cls._instance = super().__new__(cls)
            return cls._instance

    def get_logger(self, name: str) -> logging.Logger:
        if not isinstance(name, str) or not name:
            raise ValueError(f"Logger name must be non-empty text, got {name!r}")
        return logging.getLogger(name)


__all__ = ["LoggerManager"]
