"""The package's loggers make, in the core, the very record logging makes, and hand it on as logging does.

Each case logs the same call, from the same line, through a package logger and through a plain logger of
logging's own (both carry the masking filter, so both records are masked alike); the two records must be
equal attribute for attribute, in the same order, apart from the logger's name and the clock. This runs
on whichever Python runs the tests: 3.11 records have no taskName, 3.12 records do, and logging's own
record is the reference either way. Then the cases where logging is not as the core knows it (a host's
record factory, logger class or replaced method, a frozen clock): the host's code is what runs.
"""

from __future__ import annotations

import asyncio
import gc
import io
import itertools
import re
import logging
import sys
import threading
from collections.abc import Callable, Iterator
from typing import Any
from unittest import mock

import pytest

from qorv_agents import _native
from qorv_agents.utils.log_record_masking import masked_message
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.package_logger import PackageLogger

_names = itertools.count()
# Attributes that differ between two records made one after the other.
CLOCK = ("created", "msecs", "relativeCreated")


class Keeping(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []
        self.attributes: list[dict[str, Any]] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)
        self.attributes.append(dict(vars(record)))


def _logger(name: str) -> tuple[logging.Logger, Keeping]:
    logger = logging.getLogger(name)
    handler = Keeping()
    logger.addHandler(handler)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    return logger, handler


@pytest.fixture
def pair() -> Iterator[tuple[logging.Logger, Keeping, logging.Logger, Keeping]]:
    """A package logger and a plain logger of a platform library's (masked, made by logging itself)."""
    number = next(_names)
    ours, ours_kept = _logger(f"qorv_agents.tests.package_logger.n{number}")
    LoggerManager().get_logger(ours.name)
    theirs, theirs_kept = _logger(f"httpx.tests.package_logger.n{number}")
    theirs.info("first record: the masking filter is put on the logger")
    theirs_kept.records.clear()
    theirs_kept.attributes.clear()
    assert type(ours) is PackageLogger and type(theirs) is logging.Logger
    yield ours, ours_kept, theirs, theirs_kept
    for logger in (ours, theirs):
        logger.handlers.clear()


def _same_records(ours: Keeping, theirs: Keeping) -> None:
    assert len(ours.attributes) == len(theirs.attributes) > 0
    for mine, reference in zip(ours.attributes, theirs.attributes):
        assert list(mine) == list(reference), "attributes in another order"
        for key in reference:
            if key == "name" or key in CLOCK:
                continue
            if key == "exc_info" and reference[key] is not None:
                assert mine[key][0] is reference[key][0] and mine[key][1] is reference[key][1]
                continue
            assert mine[key] == reference[key], key
        assert abs(mine["created"] - reference["created"]) < 5
        # The clock's derived attributes, as LogRecord.__init__ computes them from `created`.
        created = mine["created"]
        assert mine["msecs"] == int((created - int(created)) * 1000) + 0.0
        assert mine["relativeCreated"] == (created - logging._startTime) * 1000  # type: ignore[attr-defined]


def _caught() -> BaseException:
    try:
        raise ValueError("kept for the record")
    except ValueError as error:
        return error


CAUGHT = _caught()


def _deeper(log: logging.Logger, **kwargs: Any) -> None:
    def inner() -> None:
        log.info("from inside", **kwargs)

    inner()


def _in_except(call: Callable[[], None]) -> None:
    try:
        raise KeyError("while handling")
    except KeyError:
        call()


def _in_thread(call: Callable[[], None]) -> None:
    thread = threading.Thread(target=call, name="worker-7")
    thread.start()
    thread.join(10)


def _in_task(call: Callable[[], None]) -> None:
    async def main() -> None:
        await asyncio.create_task(asyncio.to_thread(lambda: None))
        await asyncio.create_task(_call_async(call), name="task-named")

    asyncio.run(main())


async def _call_async(call: Callable[[], None]) -> None:
    call()


def _loop_by_hand(call: Callable[[], None]) -> None:
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(_call_async(call))
    finally:
        loop.close()


def _loop_in_another_thread(call: Callable[[], None]) -> None:
    loop = asyncio.new_event_loop()
    thread = threading.Thread(target=loop.run_forever, name="loop-thread")
    thread.start()
    try:
        asyncio.run_coroutine_threadsafe(_call_async(call), loop).result(10)
        call()  # this thread, while the other runs its loop
    finally:
        loop.call_soon_threadsafe(loop.stop)
        thread.join(10)
        loop.close()


# Each case: how a logger is called; how the call is run.
CASES: dict[str, tuple[Callable[[logging.Logger], None], Callable[[Callable[[], None]], None] | None]] = {
    "arguments": (lambda log: log.info("agent %s used %d tools", "weather", 3), None),
    "a mapping as sole argument": (lambda log: log.info("agent %(name)s", {"name": "weather"}), None),
    "an empty mapping argument": (lambda log: log.info("agent %s", {}), None),
    "extra attributes": (lambda log: log.info("saved", extra={"tool_name": "get", "n": 2, "payload": {"a": [1]}}), None),
    "each level": (
        lambda log: (log.debug("d"), log.info("i"), log.warning("w"), log.error("e"), log.critical("c"), log.fatal("f")),
        None,
    ),
    "log with a level of its own": (lambda log: (log.log(25, "custom %s", 1), log.log(logging.ERROR, "error")), None),
    "stacklevel 2": (lambda log: _deeper(log, stacklevel=2), None),
    "stacklevel 3": (lambda log: _deeper(log, stacklevel=3), None),
    "stacklevel past the stack": (lambda log: _deeper(log, stacklevel=500), None),
    "stacklevel 0": (lambda log: log.info("zero", stacklevel=0), None),
    "exc_info=True in an except block": (lambda log: log.error("failed", exc_info=True), _in_except),
    "exc_info=True outside": (lambda log: log.error("failed", exc_info=True), None),
    "exc_info an exception": (lambda log: log.warning("failed", exc_info=CAUGHT), None),
    "exc_info a tuple": (lambda log: log.warning("failed", exc_info=sys.exc_info()), _in_except),
    "exception()": (lambda log: log.exception("failed %s", "here"), _in_except),
    "stack_info": (lambda log: log.info("with the stack", stack_info=True), None),
    "a named thread": (lambda log: log.info("from a thread"), _in_thread),
    "an asyncio task (asyncio.run)": (lambda log: log.info("from a task"), _in_task),
    "a loop run by hand": (lambda log: log.info("from a loop"), _loop_by_hand),
    "a running loop in another thread": (lambda log: log.info("loop elsewhere"), _loop_in_another_thread),
    "personal data masked alike": (
        lambda log: log.info("mail %s", "budi.s@example.co.id", extra={"phone": "081234567890", "nik": 3201234567890123}),
        None,
    ),
    "a LoggerAdapter": (lambda log: logging.LoggerAdapter(log, {"request": "r1"}).info("adapted %s", 1), None),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_record_is_logging_own(pair, case):
    ours, ours_kept, theirs, theirs_kept = pair
    call, run = CASES[case]
    both = lambda: [call(logger) for logger in (ours, theirs)]  # noqa: E731 - one line, one caller for both
    (run or (lambda f: f()))(both)
    _same_records(ours_kept, theirs_kept)


FLAGS = ["logThreads", "logProcesses", "logMultiprocessing"] + (["logAsyncioTasks"] if sys.version_info >= (3, 12) else [])


@pytest.mark.parametrize("flag", FLAGS + ["_srcfile"])
def test_logging_switches_are_followed(pair, monkeypatch, flag):
    ours, ours_kept, theirs, theirs_kept = pair
    monkeypatch.setattr(logging, flag, None if flag == "_srcfile" else False)
    both = lambda: [logger.info("switched %s", flag) for logger in (ours, theirs)]  # noqa: E731
    _in_task(both)
    _same_records(ours_kept, theirs_kept)


def test_extra_cannot_overwrite_a_record_attribute(pair):
    ours, _, theirs, _ = pair
    errors = []
    for logger in (ours, theirs):
        for key in ("message", "lineno"):
            with pytest.raises(KeyError) as raised:
                logger.info("x", extra={key: 1})
            errors.append(str(raised.value))
    assert errors[:2] == errors[2:] == ["\"Attempt to overwrite 'message' in LogRecord\"", "\"Attempt to overwrite 'lineno' in LogRecord\""]


def test_the_usual_record_is_made_in_the_core(pair):
    """Without this, every case above could pass by going through logging's own path."""
    ours, ours_kept, theirs, _ = pair
    assert _native.package_records_made_here() == (sys.version_info[:2] in ((3, 11), (3, 12)))
    ran: set[str] = set()

    def watch(frame: Any, event: str, arg: Any) -> None:
        if event == "call" and frame.f_code.co_filename == logging.__file__:
            ran.add(frame.f_code.co_name)

    for logger in (ours, theirs):
        # A collection during the call could run a finalizer left by an earlier test that logs
        # (a pending task destroyed, say): its calls into logging are not this record's.
        gc.collect()
        gc.disable()
        sys.setprofile(watch)
        try:
            logger.info("watched %s", 1, extra={"k": 2})
        finally:
            sys.setprofile(None)
            gc.enable()
        if logger is ours and _native.package_records_made_here():
            # (the Handler.handle that runs is the keeping handler's own: not a stream handler)
            assert not ran & {"info", "_log", "findCaller", "makeRecord", "__init__", "callHandlers"}, ran
        ran.clear()
    assert len(ours_kept.records) == 1


# What a host may change; each time, the host's code runs for the package's records too.
def _host_factory(monkeypatch: pytest.MonkeyPatch) -> Callable[[logging.LogRecord], None]:
    previous = logging.getLogRecordFactory()

    def factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
        record = previous(*args, **kwargs)
        record.host_mark = "factory"  # type: ignore[attr-defined]
        return record

    monkeypatch.setattr(logging, "_logRecordFactory", factory)
    return lambda record: None


def _patched(target: Any, name: str) -> Callable[[pytest.MonkeyPatch], Callable[[logging.LogRecord], None]]:
    def patch(monkeypatch: pytest.MonkeyPatch) -> Callable[[logging.LogRecord], None]:
        original = getattr(target, name)
        calls: list[str] = []

        def replaced(self: Any, *args: Any, **kwargs: Any) -> Any:
            calls.append(name)
            return original(self, *args, **kwargs)

        def check(record: logging.LogRecord) -> None:
            assert calls, f"the host's {name} did not run"
            calls.pop()
            record.host_mark = name  # type: ignore[attr-defined]

        monkeypatch.setattr(target, name, replaced)
        return check

    return patch


def _frozen_clock(monkeypatch: pytest.MonkeyPatch) -> Callable[[logging.LogRecord], None]:
    monkeypatch.setattr("time.time", lambda: 1_700_000_000.25)

    def check(record: logging.LogRecord) -> None:
        assert record.created == 1_700_000_000.25 and record.msecs == 250.0
        record.host_mark = "clock"  # type: ignore[attr-defined]

    return check


HOST_CHANGES: dict[str, Callable[[pytest.MonkeyPatch], Callable[[logging.LogRecord], None]]] = {
    "a record factory": _host_factory,
    "Logger.makeRecord": _patched(logging.Logger, "makeRecord"),
    "Logger.findCaller": _patched(logging.Logger, "findCaller"),
    "Logger.handle": _patched(logging.Logger, "handle"),
    "Logger.callHandlers (as an error tracker does)": _patched(logging.Logger, "callHandlers"),
    "Handler.handle": _patched(logging.Handler, "handle"),
    "StreamHandler.emit": _patched(logging.StreamHandler, "emit"),
    "LogRecord.__init__": _patched(logging.LogRecord, "__init__"),
    "a frozen clock": _frozen_clock,
}


@pytest.mark.parametrize("change", list(HOST_CHANGES), ids=list(HOST_CHANGES))
def test_a_host_change_runs_for_package_records(pair, monkeypatch, change):
    ours, ours_kept, theirs, theirs_kept = pair
    check = HOST_CHANGES[change](monkeypatch)
    for logger in (ours, theirs):
        logger.addHandler(logging.StreamHandler(io.StringIO()))
    for logger, kept in ((ours, ours_kept), (theirs, theirs_kept)):
        logger.info("changed %s", change)
        check(kept.records[0])
    _same_records(ours_kept, theirs_kept)


def test_an_instance_method_replaced_by_a_test_is_called(pair):
    ours, ours_kept, _, _ = pair
    for name in ("handle", "makeRecord", "findCaller", "_log", "isEnabledFor"):
        with mock.patch.object(ours, name, wraps=getattr(ours, name)) as replaced:
            ours.info("patched %s", name)
        assert replaced.call_count == 1, name
    assert len(ours_kept.records) == 5


def test_a_host_logger_class_is_kept(monkeypatch):
    class HostLogger(logging.Logger):
        pass

    monkeypatch.setattr(logging.Logger.manager, "loggerClass", HostLogger)
    logger = logging.getLogger(f"qorv_agents.tests.package_logger.host{next(_names)}")
    logger.warning("first record")
    assert type(LoggerManager().get_logger(logger.name)) is HostLogger


def test_a_failing_stream_is_reported_by_handle_error(pair):
    """StreamHandler.emit's `except Exception: self.handleError(record)`, the error being handled meanwhile."""

    class Broken:
        def write(self, text: str) -> None:
            raise OSError("disk full")

    class Reporting(logging.StreamHandler):
        seen: list[Any] = []

        def handleError(self, record: logging.LogRecord) -> None:  # noqa: N802 - logging's name
            self.seen.append((sys.exc_info()[1], record.getMessage()))

    ours, _, theirs, _ = pair
    for logger in (ours, theirs):
        logger.addHandler(Reporting(Broken()))  # type: ignore[arg-type]
        logger.info("lost %s", 1)
    assert [(type(e), str(e), m) for e, m in Reporting.seen] == [(OSError, "disk full", "lost 1")] * 2
    assert sys.exc_info() == (None, None, None)


def test_threads_log_at_once(pair):
    ours, ours_kept, _, _ = pair
    stream_lines: list[str] = []

    class Lines:
        def write(self, text: str) -> None:
            stream_lines.append(text)

        def flush(self) -> None:
            pass

    ours.addHandler(logging.StreamHandler(Lines()))  # type: ignore[arg-type]
    threads = [threading.Thread(target=lambda i=i: [ours.info("n %d", j) for j in range(200)], name=f"t{i}") for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert len(ours_kept.records) == len(stream_lines) == 1600
    by_thread: dict[str, list[str]] = {}
    for record in ours_kept.records:
        by_thread.setdefault(record.threadName, []).append(record.getMessage())
    assert by_thread == {f"t{i}": [f"n {j}" for j in range(200)] for i in range(8)}


def test_handler_classes_past_the_cache_of_class_verdicts(pair):
    """The core remembers what it found in the last 8 classes; 9 handler classes, half replacing emit, alternate."""
    ours, _, _, _ = pair
    written: dict[int, list[str]] = {}

    def handler_class(number: int) -> type[logging.StreamHandler]:
        if number % 2:
            return type(f"Plain{number}", (logging.StreamHandler,), {})

        def emit(self: logging.StreamHandler, record: logging.LogRecord) -> None:
            written.setdefault(number, []).append(f"own {record.getMessage()}")

        return type(f"Own{number}", (logging.StreamHandler,), {"emit": emit})

    streams = [io.StringIO() for _ in range(9)]
    handlers = [handler_class(number)(stream) for number, stream in enumerate(streams)]
    for round_ in range(3):
        for number, handler in enumerate(handlers):
            ours.addHandler(handler)
            ours.info("round %d", round_)
            ours.removeHandler(handler)
    for number, stream in enumerate(streams):
        expected = [f"round {r}" for r in range(3)]
        if number % 2:
            assert stream.getvalue().splitlines() == expected
        else:
            assert stream.getvalue() == "" and written[number] == [f"own {line}" for line in expected]


class Unprintable:
    def __str__(self) -> str:
        raise RuntimeError("no text form")

    __repr__ = __str__


@pytest.mark.parametrize(
    "level, extra",
    [
        (logging.DEBUG, {}),
        (logging.INFO, {"tool": "get", "payload": {"mail": "budi.s@example.co.id"}}),
        (logging.WARNING, {"n": 3}),
        (25, {}),
        (logging.ERROR, {}),
        (logging.INFO, {"bad": Unprintable(), "worse": {Unprintable(): 1}}),
    ],
    ids=["debug", "info with data", "warning", "a level without colour", "error", "attributes without a text form"],
)
def test_the_core_writes_the_usual_record_as_the_python_format(level, extra):
    from qorv_agents.utils.logger_manager import StandardizedFormatter

    formatter = StandardizedFormatter()
    logger = LoggerManager().get_logger(f"qorv_agents.tests.package_logger.format{next(_names)}")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    lines = []

    class Both(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            assert masked_message(record) is not None  # the record the core writes itself below ERROR
            lines.append((formatter.format(record), formatter._format(record)))

    logger.addHandler(Both())
    logger.log(level, "sent to %s at %s", "budi.s@example.co.id", "081234567890", extra=extra)
    [(core, python)] = lines
    assert core == python and "[EMAIL]" in core


def _reading_setups() -> dict[str, Callable[[logging.Logger, logging.Handler, list], Callable[[], None]]]:
    """Set-ups where something reads a package record's template and arguments; each returns how to undo it."""

    class Reader(logging.Handler):
        def __init__(self, seen: list) -> None:
            super().__init__()
            self.seen = seen

        def emit(self, record: logging.LogRecord) -> None:
            self.seen.append((record.msg, record.args))

    def on(owner: Any, seen: list) -> Callable[[], None]:
        reader = Reader(seen)
        owner.addHandler(reader)
        return lambda: owner.removeHandler(reader)

    def filter_on(owner: logging.Filterer, seen: list) -> Callable[[], None]:
        def read(record: logging.LogRecord) -> bool:
            seen.append((record.msg, record.args))
            return True

        owner.addFilter(read)  # on a logger: after the masking filter
        return lambda: owner.removeFilter(read)

    def host_format(handler: logging.Handler, seen: list) -> Callable[[], None]:
        handler.setFormatter(logging.Formatter("%(msg)s|%(args)s"))
        return lambda: seen.append(handler.stream.getvalue())  # type: ignore[attr-defined]

    return {
        "a host handler on the root": lambda logger, handler, seen: on(logging.getLogger(), seen),
        "a host handler on the logger": lambda logger, handler, seen: on(logger, seen),
        "a filter on the package handler": lambda logger, handler, seen: filter_on(handler, seen),
        "a host filter on the logger": lambda logger, handler, seen: filter_on(logger, seen),
        "a host's format on the package handler": lambda logger, handler, seen: host_format(handler, seen),
    }


READING = _reading_setups()


def _standard_logger(propagate: bool) -> tuple[logging.Logger, logging.StreamHandler]:
    """A package logger whose own handler writes the standardized line, as the manager's handler does."""
    from qorv_agents.utils.logger_manager import StandardizedFormatter

    logger = LoggerManager().get_logger(f"qorv_agents.tests.package_logger.reading{next(_names)}")
    logger.propagate = propagate
    handler = logging.StreamHandler(io.StringIO())
    handler.setFormatter(StandardizedFormatter())
    logger.addHandler(handler)
    return logger, handler


@pytest.mark.parametrize("setup", list(READING), ids=list(READING))
def test_template_and_arguments_stay_apart_where_something_reads_them(setup):
    """Only where nothing but the standardized line gets a record does the masking filter leave out keeping its
    template and arguments apart; wherever a handler, a filter or another format could read them, they are apart,
    each masked."""
    logger, handler = _standard_logger(propagate=setup.endswith("on the root"))
    seen: list = []
    undo = READING[setup](logger, handler, seen)
    try:
        logger.warning("sent to %s at %s", "budi.s@example.co.id", "081234567890")
    finally:
        undo()
        logger.removeHandler(handler)
    if setup.startswith("a host's format"):
        assert seen == ["sent to %s at %s|('[EMAIL]', '[PHONE]')\n"]
    else:
        assert seen == [("sent to %s at %s", ("[EMAIL]", "[PHONE]"))]


def test_the_line_is_the_same_whether_or_not_something_reads_the_arguments():
    lines = []
    for with_reader in (False, True):
        logger, handler = _standard_logger(propagate=False)
        reader = logging.Handler()
        reader.emit = lambda record: None  # type: ignore[method-assign]
        if with_reader:
            logger.addHandler(reader)
        logger.warning("sent to %s at %s", "budi.s@example.co.id", "081234567890", extra={"k": "v"})
        lines.append(re.sub(r'"timestamp": "[^"]*"', "", handler.stream.getvalue()))  # type: ignore[attr-defined]
        logger.handlers.clear()
    assert lines[0] == lines[1] and "[EMAIL]" in lines[0] and "[PHONE]" in lines[0]
