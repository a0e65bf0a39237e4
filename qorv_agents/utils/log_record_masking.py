"""Masking of log records before any handler sees them: the filter, and the loggers it sits on.

Python runs a logger's own filters on each record the logger makes, before any handler sees it (ours,
a host's, one that ships the record, an error tracker's hook on the logging calls), and what a filter
changes on the record every later handler gets. Filters run only on the logger that made the record, not
on the loggers it propagates to, so the masking filter sits on every logger of the package, of its own
libraries and of every library it installs (`library_loggers`): on those that exist when logging is set
up, and on each one made later, as logging's manager puts it in its dict of loggers. The filter does
not depend on how a record is made, so a record factory or record class a host sets, before or after
the package's set-up, chaining or not, changes nothing; and the host's own loggers carry no step of ours.
Records a library makes through the root logger (module-level `logging.warning(...)`) are told by the file
that made them: the root logger's filter masks those whose file lies inside a library the package installs,
and lets the host's own root records pass untouched.

A record is masked once. The filter remembers, per thread, the last record it masked and that record's
merged message, so the package's own formatters write it without masking it again (masking a masked text
a second time is wasted work, and could join a tag to what follows it). A record changed after the filter
saw it is masked again by those formatters, as is any record that did not pass the filter.
"""

from __future__ import annotations

import copy
import logging
import threading
from collections.abc import Callable
from typing import Any

from tavo_core.logger.regex_pii_logger_handler import (
    RegexPIIFilter,
    use_credential_names,
    use_text_masker,
    use_value_walker,
)

from qorv_agents import _native
from qorv_agents.utils.library_loggers import library_logger_names, library_paths
from qorv_agents.utils.package_logger import use_package_logger

# The filter masks texts as the log line does: the core's masker, URL secrets included.
use_text_masker(_native.mask_text)
# The value of a name that says credential (a mapping's key, a pair's first item) is masked as that credential.
use_credential_names(_native.is_credential_name)
# A record's arguments and an exception's structures are walked by the core's record walk, as its attributes are.
use_value_walker(_native.masked_structure)

# Top-level names of the loggers whose records are masked, each with every logger below it.
_NAMES = library_logger_names()


def is_masked_logger_name(name: object) -> bool:
    """Whether records of the logger of this name are masked by `install`."""
    return isinstance(name, str) and name.partition(".")[0] in _NAMES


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
# logging's own lock, which its manager holds while it makes a logger.
_logging_lock: Any = getattr(logging, "_lock")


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


def masked_copy(record: logging.LogRecord) -> tuple[logging.LogRecord, str]:
    """A copy of a record the filter did not mask (a host's own logger's, one changed after the filter ran),
    masked by the filter, and its merged message, masked: a formatter of the package writes what it would write
    of the package's own record, names meeting their values (extra={"api_key": K}, a command line's "--token",
    a header mapping), while the record itself stays as it was made for every other handler."""
    try:
        masked = copy.copy(record)
    except Exception:  # a record class that refuses copying: its attributes on a plain record
        masked = logging.makeLogRecord(dict(record.__dict__))
    _FILTER.filter(masked)
    message = masked_message(masked)
    if message is None:  # an attribute whose text form may still change: the masked template and arguments merged
        try:
            message = str(masked.getMessage())
        except Exception:  # a host's getMessage that fails: the template, which the filter masked
            message = masked.msg if isinstance(masked.msg, str) else f"<{type(masked.msg).__name__} that cannot be shown>"
    return masked, message


class _LibraryRootRecords:
    """The root logger's filter: masks the records a library the package drives makes through the root logger
    (MCP's `logging.warning(...)`, `logging.exception(...)`), told by the file that made them; a host's own root
    records pass untouched, at the cost of one prefix test."""

    __slots__ = ("_paths",)

    def __init__(self, paths: tuple[str, ...]) -> None:
        self._paths = paths

    def filter(self, record: logging.LogRecord) -> bool:
        pathname = record.pathname
        if isinstance(pathname, str) and pathname.startswith(self._paths):
            return bool(_FILTER.filter(record))
        return True


_ROOT_FILTER = _LibraryRootRecords(library_paths(_NAMES))


class _MaskingLoggerDict(dict[str, Any]):
    """The logging manager's dict of loggers: a masked logger gets the filter as the manager puts it in,
    whoever asks for it (getLogger, getChild, a placeholder made into a logger). Reads are dict's own."""

    __slots__ = ()

    def __setitem__(self, name: str, logger: Any) -> None:
        super().__setitem__(name, logger)
        if isinstance(logger, logging.Logger) and is_masked_logger_name(name):
            mask_records_of(logger)


def install() -> None:
    """Mask the records of every library logger, those made from now on included. Idempotent."""
    manager = logging.Logger.manager
    with _logging_lock:
        if type(manager.loggerDict) is not _MaskingLoggerDict:
            manager.loggerDict = _MaskingLoggerDict(manager.loggerDict)
        loggers = list(manager.loggerDict.items())
    for name, logger in loggers:
        if isinstance(logger, logging.Logger) and is_masked_logger_name(name):
            mask_records_of(logger)
    root = logging.getLogger()
    if _ROOT_FILTER not in root.filters:
        with _lock:
            if _ROOT_FILTER not in root.filters:
                root.addFilter(_ROOT_FILTER)
