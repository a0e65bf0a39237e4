"""Masking of log records before any handler sees them: the filter, and the loggers it sits on.

Python runs a logger's own filters on each record the logger makes, before any handler sees it (ours,
a host's, one that ships the record, an error tracker's hook on the logging calls), and what a filter
changes on the record every later handler gets. Filters run only on the logger that made the record, not
on the loggers it propagates to, so the masking filter sits on every logger of the package, of its own
libraries and of the platform libraries it drives (`MASKED_LOGGERS`): on those that exist when logging
is set up, and on each one made later, which gets it as it makes its first record (a record factory that
looks at the record's logger name and changes no record).

A record is masked once. The filter remembers, per thread, the last record it masked and that record's
merged message, so the package's own formatters write it without masking it again (masking a masked text
a second time is wasted work, and could join a tag to what follows it). A record changed after the filter
saw it is masked again by those formatters, as is any record that did not pass the filter.
"""

from __future__ import annotations

import logging
import threading
from collections.abc import Callable
from typing import Any

from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter, use_text_masker

from qorv_agents import _native
from qorv_agents.utils.package_logger import use_package_logger

# The filter masks texts as the log line does: the core's masker, URL secrets included.
use_text_masker(_native.mask_text)

# Logger names whose records are masked, each with every logger below it: the package (and the loggers
# its nested-agent tools are named with), its own libraries, and the platform libraries it drives.
MASKED_LOGGERS = (
    "qorv_agents", "NestedAgentTool", "qorv_core", "qorv_inference", "qorv_tools", "tavo_core", "tavo_connectors",
    "httpx", "httpcore", "a2a", "uvicorn", "mcp", "sse_starlette",  # the last writes what MCP and A2A servers stream
)
_NAMES = frozenset(MASKED_LOGGERS)
_PREFIXES = tuple(f"{name}." for name in MASKED_LOGGERS)


def is_masked_logger_name(name: object) -> bool:
    """Whether records of the logger of this name are masked by `install`."""
    return isinstance(name, str) and (name in _NAMES or name.startswith(_PREFIXES))


masked_message = _native.masked_message
"""The merged message of the record the filter masked last in this thread, if it is this record and nothing
was put on it or taken off it since (a formatter's message and time aside); else None."""


class _Rest(RegexPIIFilter):
    """What the core leaves to Python (a record carrying an exception or a stack, or whose message cannot be
    merged) is masked as tavo_core's filter masks it, its attributes walked by the core."""

    @staticmethod
    def mask_attributes(attributes: dict[Any, Any]) -> None:
        _native.mask_record_attributes(attributes)


RecordMaskingFilter = _native.RecordFilter
"""The masking filter: masks each record once, in place, in the C++ core, before any handler sees it."""

_FILTER = RecordMaskingFilter(_Rest().mask)
_lock = threading.Lock()


def mask_records_of(logger: logging.Logger) -> None:
    """Put the masking filter on a logger; a logger that has it already is left as it is. A logger of the
    package (under "qorv_agents") becomes a package logger."""
    if logger.name == "qorv_agents" or logger.name.startswith("qorv_agents."):
        use_package_logger(logger)
    if _FILTER in logger.filters:
        return
    with _lock:
        if _FILTER not in logger.filters:
            logger.addFilter(_FILTER)


def install() -> None:
    """Mask the records of every logger in `MASKED_LOGGERS`, those made from now on included. Idempotent."""
    with _lock:
        previous = logging.getLogRecordFactory()
        if not isinstance(previous, _native.RecordFactory):
            logging.setLogRecordFactory(
                _native.RecordFactory(
                    previous, _NAMES, _PREFIXES, _FILTER, mask_records_of, logging.Logger.manager.loggerDict, logging.Logger
                )
            )
    for name, logger in list(logging.Logger.manager.loggerDict.items()):
        if isinstance(logger, logging.Logger) and is_masked_logger_name(name):
            mask_records_of(logger)
