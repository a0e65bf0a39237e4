"""A map not a dict anywhere a record holds it is read once, within the walk's bounds, and the line shows it.

One table: each place of a record (the message object, its arguments, an extra attribute, the exception it carries,
an exception as an argument, the exceptions chained to either) x a map over a cursor that never ends and a map whose
entries can be read once. A second: a group of about as many members as the walk looks into and of many more, one
of them holding such a map or quoting a password, carried or logged as an argument through the package's logger and
a host's, is written by its own text in a line of bounded length. Each row is logged in a thread the test waits a
few seconds for, so that a read without end fails the row rather than hangs the run.
"""

from __future__ import annotations

import collections
import collections.abc
import json
import logging
import re
import threading
from collections.abc import Callable
from types import MappingProxyType
from typing import Any

import pytest

from qorv_agents.utils.logger_manager import LoggerManager, StandardizedFormatter
from qorv_core.json_text import _MAP_ENTRIES_READ as ENTRIES_READ
from tests.logging.test_record_masking import Keeping, Rows


class ReadOnce(collections.abc.Mapping):
    """A map over a cursor whose rows are given once: a second read finds none."""

    def __init__(self) -> None:
        self._rows = [("kept", "first-row"), ("count", 2)]

    def _take(self) -> list[tuple[str, Any]]:
        rows, self._rows = self._rows, []
        return rows

    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter([key for key, _ in self._take()])

    def items(self):
        return iter(self._take())

    def __len__(self):
        return 2

    def __repr__(self):
        return f"ReadOnce({dict(self.items())!r})"


class HostError(Exception):
    """A host's exception whose own text shows a map it holds as an attribute."""

    def __init__(self, rows: object) -> None:
        super().__init__("host lookup failed")
        self.rows = rows

    def __str__(self) -> str:
        return f"host lookup failed over {self.rows!r}"


def _raised(error: BaseException) -> BaseException:
    try:
        raise error
    except BaseException as caught:  # noqa: BLE001 - the raised exception, with its traceback
        return caught


def _chained(value: object, explicit: bool) -> BaseException:
    try:
        try:
            raise KeyError(value)
        except KeyError as inner:
            if explicit:
                raise RuntimeError("outer failure") from inner
            raise RuntimeError("outer failure")  # noqa: B904 - chained implicitly, as the context
    except RuntimeError as outer:
        return outer


# Where the map sits in a record, and whether the line shows it (a host's exception is shown by its arguments: its own
# text may read the map without end).
PLACES: dict[str, tuple[Callable[[logging.Logger, Any], None], bool]] = {
    "message object": (lambda log, value: log.warning(value), True),
    "argument": (lambda log, value: log.warning("read %s", value), True),
    "extra attribute": (lambda log, value: log.warning("read", extra={"rows": value}), True),
    "exc_info": (lambda log, value: log.error("failed", exc_info=_raised(ValueError(value))), True),
    "exception as argument": (lambda log, value: log.warning("failed: %s", _raised(ValueError(value))), True),
    "cause": (lambda log, value: log.error("failed", exc_info=_chained(value, explicit=True)), True),
    "context": (lambda log, value: log.error("failed", exc_info=_chained(value, explicit=False)), True),
    "exception among an argument's arguments": (
        lambda log, value: log.warning("failed: %s", ValueError("lookup failed", KeyError(value))), True
    ),
    "cause of an argument": (lambda log, value: log.warning("failed: %r", _chained(value, explicit=True)), False),
    "host exception's attribute": (lambda log, value: log.error("failed", exc_info=_raised(HostError(value))), False),
    "host exception as argument": (lambda log, value: log.warning("failed: %s", HostError(value)), False),
}
MAPS = {"endless": Rows, "read once": ReadOnce}


def _logged(
    log: logging.Logger, handler: logging.Handler, call: Callable[..., None], value: Any, wait: float = 10
) -> None:
    """`call(log, value)` run with the records of `log` reaching `handler` alone, in a thread the test waits a few
    seconds for, so that a read without end fails the row rather than hangs the run."""
    log.addHandler(handler)
    propagate, log.propagate = log.propagate, False
    logged = threading.Thread(target=call, args=(log, value), daemon=True)
    try:
        logged.start()
        logged.join(wait)
    finally:
        log.removeHandler(handler)
        log.propagate = propagate
    assert not logged.is_alive(), "the record was read without end"


@pytest.mark.parametrize("make_map", MAPS.values(), ids=MAPS.keys())
@pytest.mark.parametrize(("place", "shows_map"), PLACES.values(), ids=PLACES.keys())
def test_a_map_is_read_once_within_bounds_wherever_a_record_holds_it(place, shows_map, make_map):
    log = LoggerManager().get_logger("qorv_agents.tests.map_reads")
    handler = Keeping()
    handler.setFormatter(logging.Formatter("%(message)s"))
    _logged(log, handler, place, make_map())
    text = handler.text()
    assert "row0" not in text and "read past the guard" not in text
    if make_map is Rows and shows_map:
        assert "<a Rows that cannot be shown>" in text
    elif shows_map:
        assert "ReadOnce({'kept': 'first-row', 'count': 2})" in text
    assert "ReadOnce({})" not in text and ("failed" in text or "read" in text)


class CountedRows(Rows):
    """`Rows` keeping the most rows one reading of them took."""

    def __init__(self) -> None:
        self.longest_read = 0

    def __iter__(self):
        for read, key in enumerate(super().__iter__(), start=1):
            self.longest_read = max(self.longest_read, read)
            yield key


@pytest.mark.parametrize(("place", "shows_map"), PLACES.values(), ids=PLACES.keys())
def test_a_chain_of_maps_over_an_endless_one_is_read_within_bounds(place, shows_map):
    """A ChainMap's own reading takes every key of every map before its first: read map by map, the bound holds."""
    rows = CountedRows()
    log = LoggerManager().get_logger("qorv_agents.tests.map_reads")
    handler = Keeping()
    handler.setFormatter(logging.Formatter("%(message)s"))
    # Each of the walk's readings takes up to the bound (about a second each): a loaded machine is given time.
    _logged(log, handler, place, collections.ChainMap({"kept": 1}, rows), wait=60)
    assert rows.longest_read <= ENTRIES_READ + 1
    assert "row0" not in handler.text() and (not shows_map or "<a ChainMap that cannot be shown>" in handler.text())


class Lines(logging.Handler):
    """Keeps each line its formatter writes."""

    def __init__(self) -> None:
        super().__init__()
        self.setFormatter(StandardizedFormatter())
        self.lines: list[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.lines.append(self.format(record))


# The first member of a group, shown in its traceback: a member as any other, one holding a map over a cursor that
# never ends, one whose text quotes a password.
FIRST_MEMBERS: dict[str, Callable[[], Exception]] = {
    "plain members": lambda: ValueError("task 0 failed"),
    "a member holding an endless map": lambda: ValueError(Rows()),
    "a member quoting a password": lambda: ValueError("login failed password=Hunter2secret"),
}
LOGGERS: dict[str, Callable[[], logging.Logger]] = {
    "package logger": lambda: LoggerManager().get_logger("qorv_agents.tests.wide_groups"),
    "host logger": lambda: logging.getLogger("host_app.tests.wide_groups"),
}


def _task_group_failing(first: Exception, size: int) -> BaseException:
    """The group a task group raises whose `size` tasks all fail, the first with `first`, as raised."""
    members = [first, *(ValueError(f"task {number} failed") for number in range(1, size))]
    return _raised(ExceptionGroup("unhandled errors in a TaskGroup", members))


# How a record carries the group, and the text the line shows of it.
WAYS: dict[str, tuple[Callable[[logging.Logger, BaseException], None], Callable[[dict[str, Any]], str]]] = {
    "exc_info": (lambda log, group: log.error("tasks failed", exc_info=group), lambda line: line["error"]["message"]),
    "argument": (
        lambda log, group: log.error("tasks failed: %s", group),
        lambda line: line["message"].removeprefix("tasks failed: "),
    ),
}


@pytest.mark.parametrize(("carry", "shown"), WAYS.values(), ids=WAYS.keys())
@pytest.mark.parametrize("make_logger", LOGGERS.values(), ids=LOGGERS.keys())
@pytest.mark.parametrize("make_first", FIRST_MEMBERS.values(), ids=FIRST_MEMBERS.keys())
@pytest.mark.parametrize("size", [99, 100, 101, 10_000])
def test_a_wide_group_is_written_by_its_own_text_in_a_bounded_line(size, make_first, make_logger, carry, shown):
    group = _task_group_failing(make_first(), size)
    log = make_logger()
    handler = Lines()
    _logged(log, handler, carry, group)
    [line] = handler.lines
    entry = json.loads(re.sub(r"\x1b\[\d+m", "", line))
    assert shown(entry) == f"unhandled errors in a TaskGroup ({size} sub-exceptions)"
    assert len(line) < 10_000 and "Hunter2secret" not in line and "row0" not in line
    assert "error" not in entry or f"and {size - 15} more exceptions" in entry["error"]["stacktrace"]


class Settings(collections.ChainMap):
    """A host's chain of settings whose own lookup hides what it must not show."""

    def __getitem__(self, key):
        return "<hidden>" if key.endswith("password") else super().__getitem__(key)


class IterHides(collections.ChainMap):
    """A host's chain that leaves its secrets out of its own reading, and refuses them on lookup."""

    def __iter__(self):
        return (key for key in super().__iter__() if not key.endswith("password"))

    def __getitem__(self, key):
        if key.endswith("password"):
            raise KeyError(key)
        return super().__getitem__(key)


@pytest.mark.parametrize("chained", [
    lambda: Settings({"user": "alice"}, {"db_password": "Kp9-fv2-Lm7"}),
    lambda: collections.ChainMap({"user": "alice"}, Settings({"db_password": "Kp9-fv2-Lm7"})),
    lambda: IterHides({"user": "alice"}, {"db_password": "Kp9-fv2-Lm7"}, MappingProxyType({"id": 7})),
], ids=["the chain", "a chain among its maps", "a chain hiding by its own reading"])
def test_a_chain_of_maps_is_written_by_its_own_lookup(chained):
    from qorv_core.json_text import json_text

    written = json.loads(json_text({"settings": chained()}))["settings"]
    assert "Kp9-fv2-Lm7" not in written.values() and written["user"] == "alice"


def test_exceptions_held_in_one_anothers_arguments_are_written_in_a_bounded_line():
    """Each level quotes the text below it again: cut, the text stays bounded however deep they go."""
    from qorv_core.json_text import shown_text

    error: BaseException = KeyError(Rows())
    for _ in range(40):
        error = ValueError("a", error)
    assert len(shown_text(error)) < 100_000
