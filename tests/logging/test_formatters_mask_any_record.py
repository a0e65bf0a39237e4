"""The package's formatters mask every field they write, whatever logger made the record.

A host may put the package's formatter on its own handler, and the package's handler sits on the root, where a
host's own loggers' records arrive unmasked (the package leaves those loggers alone). One table: where a
credential sits in a record (under a name that says credential, in a command line, a header mapping, pairs, a
name/value record, an argument, an exception's structure) x which logger made it (a host's, a library's the
package does not drive, the package's, the package's with an attribute a host filter filled after the masking
filter ran) x which handler writes it (the package's handler, a host handler with the JSON or the text
formatter). The record itself stays as it was made: the host's other handlers see it unchanged.
"""

from __future__ import annotations

import io
import logging
import logging.handlers
import time
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest

from qorv_agents.utils.logger_manager import ColoredFormatter, LoggerManager, StandardizedFormatter

KEY = "QK3Y-s3cr3t-9f8e7d6c"


def _raised() -> tuple[Any, ...]:
    try:
        raise KeyError({"api_key": KEY})
    except KeyError as error:
        return (type(error), error, error.__traceback__)


# Where the credential sits: the extra attributes, then the message's arguments and exc_info as logged.
PLACES: dict[str, tuple[dict[str, Any], tuple[Any, ...], Any]] = {
    "under a credential's name": ({"api_key": KEY}, (), None),
    "a command line": ({"cmdline": ["tool", "--token", KEY]}, (), None),
    "a header mapping": ({"headers": {"X-Api-Key": KEY, "accept": "json"}}, (), None),
    "header pairs": ({"pairs": [["authorization", f"Bearer {KEY}"]]}, (), None),
    "a name/value record": ({"setting": {"name": "DB_PASSWORD", "value": KEY}}, (), None),
    "an argument's mapping": ({}, ({"password": KEY},), None),
    "an exception's structure": ({}, (), _raised()),
}

SOURCES: dict[str, Callable[[], logging.Logger]] = {
    "a host's logger": lambda: logging.getLogger(f"host_app.billing_{time.monotonic_ns()}"),
    "a library's logger the package does not drive": lambda: logging.getLogger(f"somelib.io_{time.monotonic_ns()}"),
    "the package's logger": lambda: LoggerManager().get_logger(f"qorv_agents.tests.any_record_{time.monotonic_ns()}"),
}


class _Filling(logging.Filter):
    """A host's filter on a package logger, after the masking filter: fills the record's attributes."""

    def __init__(self, attributes: dict[str, Any]) -> None:
        super().__init__()
        self.attributes = attributes

    def filter(self, record: logging.LogRecord) -> bool:
        record.__dict__.update(self.attributes)
        return True


@contextmanager
def _package_handler(logger: logging.Logger, attributes: list[str]) -> Iterator[io.StringIO]:
    handler = LoggerManager()._handlers[0]
    stream = io.StringIO()
    previous = handler.setStream(stream)
    root = logging.getLogger()
    added = handler not in root.handlers
    if added:  # another test's set-up took it off
        root.addHandler(handler)
    try:
        yield stream
    finally:
        handler.setStream(previous)
        if added:
            root.removeHandler(handler)


def _host_handler(make_formatter: Callable[[list[str]], logging.Formatter]):
    @contextmanager
    def make(logger: logging.Logger, attributes: list[str]) -> Iterator[io.StringIO]:
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(make_formatter(attributes))
        logger.addHandler(handler)
        try:
            yield stream
        finally:
            logger.removeHandler(handler)

    return make


def _text_formatter(attributes: list[str]) -> logging.Formatter:
    return ColoredFormatter(" ".join(["%(name)s %(message)s", *(f"%({name})s" for name in attributes)]))


SINKS = {
    "the package's handler": _package_handler,
    "a host handler, JSON formatter": _host_handler(lambda attributes: StandardizedFormatter()),
    "a host handler, text formatter": _host_handler(_text_formatter),
}


@pytest.mark.parametrize("sink", SINKS.values(), ids=SINKS.keys())
@pytest.mark.parametrize("source", [*SOURCES, "the package's logger, filled later"])
@pytest.mark.parametrize("place", PLACES.values(), ids=PLACES.keys())
def test_a_written_record_shows_no_credential_and_the_record_stays(sink, source, place, monkeypatch):
    extra, args, exc_info = place
    filled_later = source == "the package's logger, filled later"
    logger = SOURCES["the package's logger" if filled_later else source]()
    monkeypatch.setattr(logging.getLogger(), "level", logging.INFO)
    kept = logging.handlers.BufferingHandler(capacity=100)  # a host's other handler: keeps the records it gets
    logger.addHandler(kept)
    if filled_later:
        logger.addFilter(_Filling(extra))
    level = logging.ERROR if exc_info else logging.INFO
    message = "connect %s" if args else "connect"
    try:
        with sink(logger, list(extra)) as stream:
            logger.log(level, message, *args, exc_info=exc_info, extra=None if filled_later else extra)
    finally:
        logger.removeHandler(kept)
    written = stream.getvalue()
    assert "connect" in written and "***" in written
    assert KEY not in written
    [record] = kept.buffer
    if source in ("a host's logger", "a library's logger the package does not drive"):
        # The host's other handlers get the record as the host made it.
        assert record.msg == message and record.getMessage() == (message % args if args else message)
        assert record.exc_info == exc_info
        assert all(record.__dict__[name] is value for name, value in extra.items())


class _Refused(Exception):
    pass


# An exception among a message's arguments: "%r" keeps its type, its structures' credentials hidden.
EXCEPTION_ARGUMENTS = {
    "KeyError of a mapping": (KeyError({"api_key": KEY}), "KeyError({'api_key': '***'}) / {'api_key': '***'}"),
    "a host's class, two arguments": (
        _Refused({"password": KEY}, 3), "_Refused({'password': '***'}, 3) / ({'password': '***'}, 3)"
    ),
    "a command line": (ValueError(["tool", "--token", KEY]), "ValueError(['tool', '--token', '***']) / ['tool', '--token', '***']"),
}


def _oracle_message(record: logging.LogRecord) -> str:
    from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter

    return RegexPIIFilter().mask(record)


def _core_message(record: logging.LogRecord) -> str:
    from qorv_agents import _native

    return _native.mask_record(record)


@pytest.mark.parametrize("mask", [_core_message, _oracle_message], ids=["core", "oracle"])
@pytest.mark.parametrize(("exception", "shown"), EXCEPTION_ARGUMENTS.values(), ids=EXCEPTION_ARGUMENTS.keys())
def test_an_exception_argument_keeps_its_type(mask, exception, shown):
    record = logging.LogRecord("qorv_agents.tests", logging.INFO, __file__, 1, "%r / %s", (exception, exception), None)
    assert mask(record) == shown
