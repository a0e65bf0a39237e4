"""Process-wide logging: the two record formatters and the logger manager.

The default output is one JSON object per line on standard error (see
`StandardizedFormatter`); `ColoredFormatter` gives the traditional bracketed text.
Every module of the package takes its logger from `LoggerManager().get_logger`.

Records of the package's loggers, of its libraries' and of the platform libraries it drives are
masked before any handler sees them (`log_record_masking`); both formatters write any other
record (a host's own logger's, one changed after it was masked) from a copy the same masking made, the
record itself left as it is, and neither raises: a record whose message,
attributes or exception cannot be written as they are is written with their text forms.
"""

from __future__ import annotations

import copy
import logging
import sys
import threading
import traceback
from typing import Any, cast

from colorama import Fore, Style  # type: ignore[import-untyped]  # colorama ships no annotations

from qorv_agents import _native

from qorv_agents.utils.log_record_masking import install, mask_records_of, masked_copy, masked_message
from qorv_agents.utils.package_logger import use_package_logger

# The package's records are masked before any handler sees them from the moment its logging is imported.
install()

DEFAULT_LOG_FORMAT = f"{Fore.LIGHTBLACK_EX}[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]{Style.RESET_ALL} %(message)s"
DEFAULT_DATE_FORMAT = "%d/%m/%Y %H:%M:%S"
LOG_COLORS = {
    logging.DEBUG: Style.RESET_ALL,
    logging.INFO: Fore.GREEN,
    logging.WARNING: Fore.YELLOW,
    logging.ERROR: Fore.RED,
    logging.CRITICAL: Fore.MAGENTA,
}
TRUNCATED_MESSAGE = "... [TRUNCATED]"
MAX_MESSAGE_LENGTH = 500_000 - len(TRUNCATED_MESSAGE)

STANDARDIZED_OUTPUT = "standardized"
TRADITIONAL_OUTPUT = "traditional"

_render_line = _native.render_standard_line
_mask_text = _native.mask_text

# Before 3.12 a record has no taskName; the line carries it all the same.
_RECORDS_HAVE_TASK_NAME = sys.version_info >= (3, 12)


def _current_task_name() -> str | None:
    asyncio = sys.modules.get("asyncio")
    if asyncio is None:
        return None
    try:
        task = asyncio.current_task()
    except Exception:
        return None
    return task.get_name() if task is not None else None


def _text_form(value: object) -> str:
    try:
        return str(value)
    except Exception:
        return f"<{type(value).__name__} that cannot be shown>"


class StandardizedFormatter(logging.Formatter):
    """One coloured JSON line per record: level, UTC timestamp, message, error, then attributes."""

    masks_personal_data = True

    # `format` is the core's (set up below): the usual record, just masked by the filter and below ERROR, is
    # written there in the same steps; every other record is written here.
    def _format(self, record: logging.LogRecord) -> str:
        # A record the masking filter has just masked is written as it is; any other from a masked copy.
        message = masked_message(record)
        if message is None:
            record, message = masked_copy(record)
        if len(message) > MAX_MESSAGE_LENGTH:
            message = message[:MAX_MESSAGE_LENGTH] + TRUNCATED_MESSAGE
        level = record.levelno
        error = StandardizedFormatter._extract_error_info(record) if level >= logging.ERROR else None
        add_task_name = not _RECORDS_HAVE_TASK_NAME and "taskName" not in record.__dict__
        color = LOG_COLORS.get(level, Fore.WHITE)
        task_name = _current_task_name() if add_task_name else None
        if task_name is not None:
            task_name = _mask_text(task_name)
        try:
            return _render_line(
                record.levelname, record.created, message, error or None, record.__dict__, color, task_name, add_task_name, False
            )
        except Exception:
            # Attributes that defeat even their text forms: the record is written without them.
            return _render_line(record.levelname, record.created, message, error or None, {}, color, _current_task_name(), True)

    @staticmethod
    def _extract_error_info(record: logging.LogRecord) -> dict[str, Any] | None:
        error = getattr(record, "error", None)
        if isinstance(error, dict):
            return error
        if record.exc_info:
            if not (isinstance(record.exc_info, tuple) and len(record.exc_info) == 3):
                # Not one logging makes (a text put on the record): written as its text.
                text = record.exc_text or _text_form(record.exc_info)
                return {"message": text, "code": "EXCEPTION", "stacktrace": text}
            exc_type, exc_value, exc_traceback = record.exc_info
            if exc_value is not None:
                message = _text_form(exc_value)
                try:
                    stacktrace = "".join(traceback.format_exception(exc_type, exc_value, exc_traceback))
                except Exception:
                    stacktrace = message
                return {"message": message, "code": "EXCEPTION", "stacktrace": stacktrace}
        return None


def _line_without_attributes(record: logging.LogRecord, message: str, color: str) -> str:
    """The line of a record whose attributes defeat even their text forms: written without them."""
    return _render_line(record.levelname, record.created, message, None, {}, color, _current_task_name(), True)


_native.set_up_standardized_formatter(
    StandardizedFormatter, LOG_COLORS, Fore.WHITE, _line_without_attributes, MAX_MESSAGE_LENGTH
)


class ColoredFormatter(logging.Formatter):
    """Traditional text: a grey header, then the message in the colour of its level; masked like the JSON line."""

    masks_personal_data = True

    def format(self, record: logging.LogRecord) -> str:
        color = LOG_COLORS.get(record.levelno, Fore.WHITE)
        # Colour a copy: other handlers of the same record must see its message unchanged. The message is
        # masked before it is coloured: a datum at its start or end, glued to a colour code, is not found
        # in the whole text (and masking there would eat the code). A record the masking filter has just
        # masked is written as it is; any other from a masked copy, the header's fields masked with the rest.
        message = masked_message(record)
        mask = message is None
        if message is None:
            colored, message = masked_copy(record)
        else:
            colored = copy.copy(record)
        colored.msg, colored.args = f"{color}{message}{Style.RESET_ALL}", None
        try:
            text = super().format(colored)
        except Exception:  # a format string the record cannot fill: the message alone
            text = colored.msg
        return _mask_text(text) if mask else text


class LoggerManager:
    """The single owner of the process's logging set-up."""

    _instance: LoggerManager | None = None
    # Set by _initialize_root_logger before the first instance exists.
    _root_logger: logging.Logger | None = None
    _handlers: list[logging.Handler] | None = None
    _formatter: logging.Formatter | None = None
    _output_format: str = STANDARDIZED_OUTPUT
    _lock = threading.Lock()

    def __new__(cls) -> LoggerManager:
        with cls._lock:
            if cls._instance is None:
                instance = super().__new__(cls)
                cls._initialize_root_logger()
                # Recorded only once the takeover worked, so a failed one is tried again.
                cls._instance = instance
            return cls._instance

    @classmethod
    def _initialize_root_logger(cls) -> None:
        root = logging.getLogger()
        root.handlers.clear()
        formatter = StandardizedFormatter()
        handler = logging.StreamHandler()
        handler.setFormatter(formatter)
        root.addHandler(handler)
        root.setLevel(logging.INFO)
        install()
        cls._root_logger = root
        cls._formatter = formatter
        cls._handlers = [handler]

    def get_logger(self, name: str | None = None) -> logging.Logger:
        """The logger of this name (the root logger without one), its records masked before any handler sees them
        and made in the core (a logger of a host's own class keeps it)."""
        logger = self._root().getChild(name) if name else self._root()
        use_package_logger(logger)
        mask_records_of(logger)
        return logger

    # The takeover that made the instance set the fields the methods below read.
    def _root(self) -> logging.Logger:
        return cast(logging.Logger, self._root_logger)

    def _current_formatter(self) -> logging.Formatter:
        return cast(logging.Formatter, self._formatter)

    def _managed_handlers(self) -> list[logging.Handler]:
        return cast(list[logging.Handler], self._handlers)

    def set_level(self, level: int) -> None:
        self._root().setLevel(level)

    def set_output_format(self, output_format: str) -> None:
        if output_format == STANDARDIZED_OUTPUT:
            formatter: logging.Formatter = StandardizedFormatter()
        elif output_format == TRADITIONAL_OUTPUT:
            formatter = ColoredFormatter(DEFAULT_LOG_FORMAT, DEFAULT_DATE_FORMAT)
        else:
            raise ValueError("output_format must be either 'standardized' or 'traditional'")
        LoggerManager._output_format = output_format
        self._use_formatter(formatter)

    def set_log_format(self, log_format: str) -> None:
        if self._output_format != TRADITIONAL_OUTPUT:
            raise ValueError(
                "set_log_format is only available in traditional mode. Use set_output_format('traditional') first."
            )
        self._use_formatter(ColoredFormatter(log_format, self._current_formatter().datefmt))

    def set_date_format(self, date_format: str) -> None:
        if self._output_format != TRADITIONAL_OUTPUT:
            raise ValueError(
                "set_date_format is only available in traditional mode. Use set_output_format('traditional') first."
            )
        self._use_formatter(ColoredFormatter(self._current_formatter()._fmt, date_format))

    def add_handler(self, handler: logging.Handler) -> None:
        handler.setFormatter(self._formatter)
        self._root().addHandler(handler)
        self._managed_handlers().append(handler)

    def _use_formatter(self, formatter: logging.Formatter) -> None:
        LoggerManager._formatter = formatter
        for handler in self._managed_handlers():
            handler.setFormatter(formatter)
