"""The class of the package's loggers: logging.Logger, its records made in the C++ core.

A package logger makes the record logging.Logger makes, attribute for attribute and in the same order
(caller, times, thread, process and task names, extra attributes), and hands it to its handle as
logging does; only the making is done in the core, where Python's own LogRecord.__init__ and findCaller
cost most of a log call. Whenever logging is not as the core knows it (another record factory, a
replaced findCaller, makeRecord, _log or LogRecord.__init__, a stack asked for, a Python version whose
records differ), the record is made by logging.Logger._log as it stands, a host's replacement included;
a host's replacement of logging.Logger.debug, info, warning, error, critical or log runs as it would for
a plain logger. Stream handlers get the record through logging's own StreamHandler.emit, so an error in
writing is reported by handleError exactly as logging reports it. What a host can tell apart is speed,
the class's qualified name, and the stack: logging's own frames for the work the core does are absent.

Only loggers of the plain class become package loggers: a logger of a host's own class keeps it.
"""

from __future__ import annotations

import logging

from qorv_agents import _native


class PackageLogger(logging.Logger):
    """A logger of the package; see the module docstring."""


# What Logger.__repr__ shows ("<Logger name (LEVEL)>"), as for any plain logger.
PackageLogger.__name__ = "Logger"


_native.set_up_package_logger(PackageLogger)


def use_package_logger(logger: logging.Logger) -> None:
    """Make a logger of the plain class a package logger; any other logger is left as it is."""
    if type(logger) is logging.Logger:
        logger.__class__ = PackageLogger
