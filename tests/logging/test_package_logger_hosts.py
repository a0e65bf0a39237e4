"""A host cannot tell a package logger from a plain one, whatever it set up: one table, two runs per row.

Each row sets up a host's logging (handlers on the root, on the package or on a child logger, filters,
levels, switches, broken streams, replaced methods...) and logs through the same package logger twice: once
as a package logger (its record made and handed on in the core) and once as a plain logging.Logger (logging's
own path, the reference). Everything a host can see must be the same: what every stream and sys.stderr got
(logging's own error reports included), the records handlers got, attribute for attribute, and what the call
raised. Only the clock may differ.
"""

from __future__ import annotations

import _thread
import asyncio
import difflib
import gc
import io
import itertools
import logging
import logging.handlers
import os
import pprint
import re
import subprocess
import sys
import threading
import time
import warnings
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any
from unittest import mock

import pytest

from qorv_agents.utils.logger_manager import LoggerManager, StandardizedFormatter
from qorv_agents.utils.package_logger import PackageLogger

_names = itertools.count()
CLOCK = ("created", "msecs", "relativeCreated")
TIMESTAMP = re.compile(r'"timestamp": "[^"]*"')
DUMMY_THREAD = re.compile(r"Dummy-\d+")  # a thread threading did not start is named by a process-wide count
# The one thing a package logger cannot give: frames of logging's own functions whose work the core does
# are not on the stack, so a stack a handler shows from inside its emit lacks them.
CORE_FRAMES = re.compile(
    r'  File "' + re.escape(logging.__file__) + r'", line \d+, in (debug|info|warning|error|critical|log|_log|handle|callHandlers)\n.*\n'
)
# A line with every attribute a record is made with, the clock aside.
FORMAT = (
    "%(name)s|%(levelname)s|%(levelno)s|%(message)s|%(pathname)s:%(lineno)d|%(filename)s|%(module)s|%(funcName)s|"
    "%(threadName)s|%(processName)s|%(process)s"
) + ("|%(taskName)s" if sys.version_info >= (3, 12) else "")


@dataclass
class Host:
    """What a row's set-up and call use: the logger, a place for output, a patcher undone after the run."""

    logger: logging.Logger
    patch: pytest.MonkeyPatch
    out: io.StringIO = field(default_factory=io.StringIO)
    records: list[dict[str, Any]] = field(default_factory=list)
    stop: Callable[[], None] = lambda: None

    def stream_handler(self, stream: Any = None, level: int = logging.NOTSET, fmt: str = FORMAT) -> logging.StreamHandler:
        handler = logging.StreamHandler(self.out if stream is None else stream)
        handler.setFormatter(logging.Formatter(fmt))
        handler.setLevel(level)
        return handler

    def keeping(self) -> logging.Handler:
        host = self

        class Keeping(logging.Handler):
            def emit(self, record: logging.LogRecord) -> None:
                host.records.append(dict(vars(record)))

        return Keeping()

    def on(self, logger: logging.Logger, *handlers: logging.Handler) -> None:
        self.patch.setattr(logger, "handlers", list(handlers))


def _root_and_package() -> tuple[logging.Logger, logging.Logger]:
    return logging.getLogger(), logging.getLogger("qorv_agents")


def _child_of(logger: logging.Logger) -> logging.Logger:
    return logging.getLogger(f"{logger.name}.child")


def _exc_info_form(value: Any) -> Any:
    if isinstance(value, tuple) and len(value) == 3:
        return (value[0], repr(value[1]))
    return value


def _record_form(attributes: dict[str, Any], calling_thread: int | None) -> dict[str, Any]:
    form = {key: value for key, value in attributes.items() if key not in CLOCK}
    if form.get("thread") == calling_thread:
        form["thread"] = "the calling thread"
    elif isinstance(form.get("thread"), int):
        form["thread"] = f"the ident of {form.get('threadName')}"  # a thread of the row's own, made per run
    if "exc_info" in form:
        form["exc_info"] = _exc_info_form(form["exc_info"])
    # Compared by their text forms: a message may be an object made anew by each call.
    return {
        "order": list(attributes),
        **{key: TIMESTAMP.sub("(time)", DUMMY_THREAD.sub("Dummy", repr(value))) for key, value in form.items()},
    }


def _run(logger: logging.Logger, cls: type, set_up: Callable[[Host], Any], call: Callable[[Host], Any]) -> dict[str, Any]:
    patch = pytest.MonkeyPatch()
    host = Host(logger, patch)
    stderr = io.StringIO()
    root, package = _root_and_package()
    try:
        patch.setattr(sys, "stderr", stderr)
        for one in (root, package, logger):
            # The row's handlers only; the level and switches each row sets are put back after it.
            patch.setattr(one, "handlers", [])
            patch.setattr(one, "level", one.level)
            patch.setattr(one, "propagate", one.propagate)
            patch.setattr(one, "disabled", one.disabled)
            patch.setattr(one, "filters", list(one.filters))
        logger.setLevel(logging.DEBUG)
        for name in ("raiseExceptions", "logThreads", "logProcesses", "logMultiprocessing", "lastResort"):
            patch.setattr(logging, name, getattr(logging, name))
        patch.setattr(logging.Logger.manager, "emittedNoHandlerWarning", False)
        patch.setattr(logging.Logger.manager, "disable", logging.Logger.manager.disable)
        set_up(host)
        logging.Logger.manager._clear_cache()  # type: ignore[attr-defined]
        logger.__class__ = cls
        outcome: dict[str, Any] = {}
        # In a thread of its own: a stack a report shows is short, and the same on both runs.
        thread = threading.Thread(target=_call, args=(call, host, outcome), name="host-call")
        thread.start()
        thread.join(30)
        assert not thread.is_alive(), "the log call did not return"
        host.stop()  # a listener the row started hands on what it has
    finally:
        logger.__class__ = PackageLogger
        patch.undo()
        logging.Logger.manager._clear_cache()  # type: ignore[attr-defined]
    return {
        "output": CORE_FRAMES.sub("", DUMMY_THREAD.sub("Dummy", TIMESTAMP.sub("(time)", host.out.getvalue()))),
        "stderr": CORE_FRAMES.sub("", stderr.getvalue()),
        "records": [_record_form(r, outcome.get("thread")) for r in host.records],
        "raised": outcome.get("raised"),
    }


def _call(call: Callable[[Host], Any], host: Host, outcome: dict[str, Any]) -> None:
    try:
        call(host)
    except Exception as error:
        outcome["raised"] = (type(error), str(error))
    outcome["thread"] = threading.get_ident()


def _same_for_host(set_up: Callable[[Host], Any], call: Callable[[Host], Any]) -> dict[str, Any]:
    logger = LoggerManager().get_logger(f"tests.hosts.n{next(_names)}")
    assert type(logger) is PackageLogger
    # From one line, so that a stack shown reads the same.
    ours, reference = [_run(logger, cls, set_up, call) for cls in (PackageLogger, logging.Logger)]
    for key in reference:
        if ours[key] != reference[key]:
            shown = "\n".join(difflib.unified_diff(pprint.pformat(reference[key], width=160).splitlines(),
                                                   pprint.pformat(ours[key], width=160).splitlines(),
                                                   "logging's own path", "package logger", lineterm=""))
            raise AssertionError(f"{key} differs:\n{shown}")
    return ours


# ---- host set-ups --------------------------------------------------------------------------------------------


def nothing(host: Host) -> None:
    pass


def keep(host: Host) -> None:
    host.on(host.logger, host.keeping())


def stream_on_root(host: Host) -> None:
    host.on(logging.getLogger(), host.stream_handler(), host.keeping())


def stream_on_package(host: Host) -> None:
    host.on(logging.getLogger("qorv_agents"), host.stream_handler(), host.keeping())


def stream_on_logger(host: Host) -> None:
    host.on(host.logger, host.stream_handler(), host.keeping())


def stream_on_child_and_root(host: Host) -> None:
    host.on(_child_of(host.logger), host.stream_handler(fmt="child " + FORMAT))
    host.on(logging.getLogger(), host.stream_handler(), host.keeping())


def package_handler(host: Host) -> None:
    handler = host.stream_handler()
    handler.setFormatter(StandardizedFormatter())
    host.on(logging.getLogger(), handler, host.keeping())


def no_propagation(host: Host) -> None:
    host.on(host.logger, host.stream_handler(fmt="mine " + FORMAT))
    host.on(logging.getLogger(), host.stream_handler(), host.keeping())
    host.logger.propagate = False


def no_handler_anywhere(host: Host) -> None:
    pass  # lastResort writes to sys.stderr


def no_handler_no_last_resort(host: Host) -> None:
    logging.lastResort = None


def no_handler_no_last_resort_quiet(host: Host) -> None:
    logging.lastResort = None
    logging.raiseExceptions = False


def levels(logger_level: int, handler_level: int, parent_level: int | None = None) -> Callable[[Host], None]:
    def set_up(host: Host) -> None:
        host.on(logging.getLogger(), host.stream_handler(level=handler_level), host.keeping())
        host.logger.setLevel(logger_level)
        if parent_level is not None:
            host.patch.setattr(logging.getLogger("qorv_agents"), "level", parent_level)
            logging.getLogger().setLevel(logging.CRITICAL)

    return set_up


def disabled_by_logging(level: int) -> Callable[[Host], None]:
    def set_up(host: Host) -> None:
        stream_on_root(host)
        logging.disable(level)

    return set_up


def logger_disabled(host: Host) -> None:
    stream_on_root(host)
    host.logger.disabled = True


def flags_off(host: Host) -> None:
    stream_on_root(host)
    logging.logThreads = False
    logging.logProcesses = False
    logging.logMultiprocessing = False


def filter_on(where: str, filter_: Any) -> Callable[[Host], None]:
    def set_up(host: Host) -> None:
        handler = host.stream_handler()
        host.on(logging.getLogger(), handler, host.keeping())
        owner = host.logger if where == "logger" else handler
        owner.addFilter(filter_)

    return set_up


def _changing(record: logging.LogRecord) -> bool:
    record.msg = "changed " + str(record.msg)
    record.host_mark = 1
    return True


def _replacing(record: logging.LogRecord) -> logging.LogRecord:
    copy = logging.makeLogRecord(dict(vars(record)))
    copy.msg = "replaced " + str(record.msg)
    return copy


class _Falsy(logging.LogRecord):
    def __bool__(self) -> bool:
        return False


def _replacing_with_falsy(record: logging.LogRecord) -> logging.LogRecord:
    copy = _Falsy.__new__(_Falsy)
    copy.__dict__.update(vars(record))
    return copy


class _Dropping(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        return record.levelno >= logging.WARNING


class _Raising(logging.Filter):
    def filter(self, record: logging.LogRecord) -> bool:
        raise RuntimeError("filter broke")


def _broken_stream(failing: str) -> Callable[[Host], None]:
    class Stream(io.StringIO):
        def write(self, text: str) -> int:
            if failing == "write":
                raise OSError("disk full")
            return super().write(text)

        def flush(self) -> None:
            if failing == "flush":
                raise OSError("flush failed")

    def set_up(host: Host) -> None:
        host.on(logging.getLogger(), host.stream_handler(Stream()), host.keeping())

    return set_up


def closed_stream(host: Host) -> None:
    stream = io.StringIO()
    stream.close()
    host.on(logging.getLogger(), host.stream_handler(stream), host.keeping())


def closed_stream_quiet(host: Host) -> None:
    closed_stream(host)
    logging.raiseExceptions = False


def stream_set_later(host: Host) -> None:
    handler = host.stream_handler(io.StringIO())
    handler.setStream(host.out)
    host.on(logging.getLogger(), handler, host.keeping())


def stream_attribute_replaced(host: Host) -> None:
    handler = host.stream_handler(io.StringIO())
    handler.stream = host.out
    host.on(logging.getLogger(), handler, host.keeping())


def stderr_handler_then_swapped(host: Host) -> None:
    handler = logging.StreamHandler()  # sys.stderr as it is now (the run's)
    handler.setFormatter(logging.Formatter(FORMAT))
    host.on(logging.getLogger(), handler, host.keeping())
    host.patch.setattr(sys, "stderr", host.out)


def handler_subclass(method: str) -> Callable[[Host], None]:
    def set_up(host: Host) -> None:
        out = host.out

        class Sub(logging.StreamHandler):
            def emit(self, record: logging.LogRecord) -> None:
                out.write("emit> ")
                super().emit(record)

            def format(self, record: logging.LogRecord) -> str:
                return "format> " + super().format(record)

            def handle(self, record: logging.LogRecord) -> Any:
                out.write("handle> ")
                return super().handle(record)

            def handleError(self, record: logging.LogRecord) -> None:  # noqa: N802 - logging's name
                out.write(f"handleError> {sys.exc_info()[1]!r}\n")

        for name in ("emit", "format", "handle", "handleError"):
            if name != method:
                delattr(Sub, name)
        handler = Sub(host.out)
        handler.setFormatter(logging.Formatter(FORMAT))
        host.on(logging.getLogger(), handler, host.keeping())

    return set_up


def emit_raises(host: Host) -> None:
    class Failing(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            raise ValueError("emit failed")

    host.on(logging.getLogger(), Failing(), host.stream_handler(), host.keeping())


def emit_raises_and_reports(host: Host) -> None:
    class Failing(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            try:
                raise ValueError("emit failed")
            except ValueError:
                self.handleError(record)

    host.on(logging.getLogger(), Failing(), host.stream_handler(), host.keeping())


def caplog_like(host: Host) -> None:
    from _pytest.logging import LogCaptureHandler

    handler = LogCaptureHandler()
    handler.setFormatter(logging.Formatter(FORMAT))
    handler.stream = host.out
    host.on(logging.getLogger(), handler, host.keeping())


def shipped_by_a_queue(host: Host) -> None:
    """A QueueHandler with the package's formatter (as LoggerManager().add_handler sets it) and a
    QueueListener handing the shipped records to a host's handlers, in another thread."""
    queue: Any = __import__("queue").Queue()
    sender = logging.handlers.QueueHandler(queue)
    sender.setFormatter(StandardizedFormatter())
    listener = logging.handlers.QueueListener(queue, host.stream_handler(), host.keeping())
    host.on(logging.getLogger(), sender)
    listener.start()
    host.patch.setattr(host, "stop", listener.stop, raising=False)


def shipped_by_a_socket(host: Host) -> None:
    """A SocketHandler: what it would send (the record's pickled attributes) is kept."""
    import pickle
    import struct

    class Shipping(logging.handlers.SocketHandler):
        def send(self, data: Any) -> None:
            (length,) = struct.unpack(">L", data[:4])
            host.records.append(pickle.loads(data[4 : 4 + length]))

    handler = Shipping("127.0.0.1", 9)
    handler.setFormatter(StandardizedFormatter())
    host.on(logging.getLogger(), handler)


def host_record_factory(host: Host) -> None:
    stream_on_root(host)
    previous = logging.getLogRecordFactory()

    def factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
        record = previous(*args, **kwargs)
        record.host_mark = "factory"
        return record

    host.patch.setattr(logging, "_logRecordFactory", factory)


def replaced_level_method(name: str) -> Callable[[Host], None]:
    def set_up(host: Host) -> None:
        stream_on_root(host)
        original = getattr(logging.Logger, name)

        def replaced(self: logging.Logger, *args: Any, **kwargs: Any) -> Any:
            host.out.write(f"host's {name}\n")
            return original(self, *args, **kwargs)

        host.patch.setattr(logging.Logger, name, replaced)

    return set_up


def info_mocked(host: Host) -> None:
    stream_on_root(host)
    # A mock is no descriptor: logger.info(...) calls it without the logger.
    host.patch.setattr(logging.Logger, "info", mock.Mock(side_effect=lambda *args, **kwargs: host.out.write(f"{args} {kwargs}\n")))


def handler_lock_held_elsewhere(host: Host) -> None:
    handler = host.stream_handler()
    host.on(logging.getLogger(), handler, host.keeping())
    release = threading.Event()
    held = threading.Event()

    def hold() -> None:
        handler.acquire()
        held.set()
        release.wait(10)
        handler.release()

    thread = threading.Thread(target=hold)
    thread.start()
    held.wait(10)
    threading.Timer(0.2, release.set).start()


def reentrant_formatter(host: Host) -> None:
    handler = host.stream_handler()
    logger = host.logger

    class Reentering(logging.Formatter):
        depth = 0

        def format(self, record: logging.LogRecord) -> str:
            Reentering.depth += 1
            try:
                if Reentering.depth == 1:
                    logger.warning("from inside the formatter")
                return super().format(record)
            finally:
                Reentering.depth -= 1

    handler.setFormatter(Reentering(FORMAT))
    host.on(logging.getLogger(), handler, host.keeping())


def handler_removed_by_filter(host: Host) -> None:
    first, second = host.stream_handler(fmt="first " + FORMAT), host.stream_handler(fmt="second " + FORMAT)
    root = logging.getLogger()

    def remove_second(record: logging.LogRecord) -> bool:
        if second in root.handlers:
            root.removeHandler(second)
        return True

    first.addFilter(remove_second)
    host.on(root, first, second, host.keeping())


# ---- calls ----------------------------------------------------------------------------------------------------


def info(host: Host) -> None:
    host.logger.info("agent %s used %d tools", "weather", 3)


def each_level(host: Host) -> None:
    log = host.logger
    log.debug("d %s", 1)
    log.info("i")
    log.warning("w")
    log.error("e")
    log.critical("c")
    log.log(25, "custom")
    log.log(5, "below")


def format_error(host: Host) -> None:
    host.logger.info("two %s %s", "only one")


def not_a_str(host: Host) -> None:
    host.logger.info(["a", 1])
    host.logger.info(ValueError("as message %s"), "x")
    host.logger.info(42)


def calls_logging_refuses(host: Host) -> None:
    log: Any = host.logger
    for call in (lambda: log.info(), lambda: log.log(20), lambda: log.log("INFO", "x"), lambda: log.info("x", bad=1)):
        try:
            call()
        except TypeError as error:
            host.out.write(f"{error}\n")


def keyword_arguments(host: Host) -> None:
    host.logger.info(msg="by keyword")
    host.logger.log(level=30, msg="level and message by keyword %s", extra={"k": 1})
    host.out.write(repr(host.logger) + "\n")


def reserved_extra(host: Host) -> None:
    host.logger.info("x", extra={"lineno": 1})


def exc_info_forms(host: Host) -> None:
    host.logger.error("outside", exc_info=True)
    try:
        raise KeyError("while handling")
    except KeyError as error:
        host.logger.error("true", exc_info=True)
        host.logger.error("exception", exc_info=error)
        host.logger.error("tuple", exc_info=sys.exc_info())
        host.logger.exception("exception()")


def stacklevels(host: Host) -> None:
    def inner() -> None:
        for level in (1, 2, 3, 500):
            host.logger.info("level %d", level, stacklevel=level)

    inner()


def stack_info(host: Host) -> None:
    host.logger.info("stack", stack_info=True)


def in_a_thread(host: Host) -> None:
    thread = threading.Thread(target=info, args=(host,), name="worker-7")
    thread.start()
    thread.join(10)


def in_a_task(host: Host) -> None:
    async def log() -> None:
        info(host)

    async def main() -> None:
        await asyncio.create_task(asyncio.to_thread(lambda: None))
        await asyncio.create_task(log(), name="task-named")

    asyncio.run(main())


def in_a_thread_without_python_frames(host: Host) -> None:
    for count, (method, args) in enumerate([(host.logger.info, ("no frame calls %s", 1)), (host.logger.log, (30, "log"))]):
        _thread.start_new_thread(method, args)  # type: ignore[call-overload]
        for _ in range(1000):
            if len(host.records) > count:
                break
            time.sleep(0.01)


def in_a_forked_child(host: Host) -> None:
    read, write = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # forking while other threads run: the child logs at once
        pid = os.fork()
    if pid == 0:
        try:
            info(host)
            os.write(write, (host.out.getvalue() + repr(_record_form(host.records[-1], threading.get_ident()))).encode())
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, encoding="utf-8") as pipe:
        text = pipe.read()
    os.waitpid(pid, 0)
    host.out.write(text.replace(str(pid), "(the child's pid)"))


ROWS: dict[str, tuple[Callable[[Host], Any], Callable[[Host], Any]]] = {
    "records only": (keep, info),
    "host StreamHandler on the root": (stream_on_root, each_level),
    "host handler on the package logger": (stream_on_package, info),
    "host handler on the logger itself": (stream_on_logger, info),
    "handler on a child logger (not reached)": (stream_on_child_and_root, info),
    "the package's own formatter": (package_handler, each_level),
    "propagate=False": (no_propagation, info),
    "no handler: lastResort": (no_handler_anywhere, each_level),
    "no handler, no lastResort": (no_handler_no_last_resort, each_level),
    "no handler, no lastResort, raiseExceptions off": (no_handler_no_last_resort_quiet, info),
    "logger level above": (levels(logging.ERROR, logging.NOTSET), each_level),
    "handler level above": (levels(logging.DEBUG, logging.ERROR), each_level),
    "NOTSET chain to the package logger": (levels(logging.NOTSET, logging.NOTSET, logging.WARNING), each_level),
    "NOTSET chain to the root": (levels(logging.NOTSET, logging.NOTSET, logging.NOTSET), each_level),
    "logging.disable(INFO)": (disabled_by_logging(logging.INFO), each_level),
    "logging.disable(CRITICAL)": (disabled_by_logging(logging.CRITICAL), each_level),
    "logger.disabled": (logger_disabled, each_level),
    "logThreads/logProcesses/logMultiprocessing off": (flags_off, info),
    "logger filter refusing": (filter_on("logger", _Dropping()), each_level),
    "handler filter refusing": (filter_on("handler", _Dropping()), each_level),
    "logger filter changing the record": (filter_on("logger", _changing), info),
    "handler filter changing the record": (filter_on("handler", _changing), info),
    "logger filter returning a new record": (filter_on("logger", _replacing), info),
    "handler filter returning a new record": (filter_on("handler", _replacing), info),
    "logger filter returning a false record": (filter_on("logger", _replacing_with_falsy), info),
    "handler filter returning a false record": (filter_on("handler", _replacing_with_falsy), info),
    "logger filter raising": (filter_on("logger", _Raising()), info),
    "handler filter raising": (filter_on("handler", _Raising()), info),
    "%-format error reported by handleError": (stream_on_root, format_error),
    "%-format error, raiseExceptions off": (closed_stream_quiet, format_error),
    "messages that are not str": (stream_on_root, not_a_str),
    "extra with a reserved key": (stream_on_root, reserved_extra),
    "calls logging refuses": (stream_on_root, calls_logging_refuses),
    "keyword arguments, the logger's repr": (stream_on_root, keyword_arguments),
    "exc_info forms": (stream_on_root, exc_info_forms),
    "stacklevels": (stream_on_root, stacklevels),
    "stack_info": (stream_on_root, stack_info),
    "a thread": (stream_on_root, in_a_thread),
    "an asyncio task": (stream_on_root, in_a_task),
    "a forked child": (stream_on_root, in_a_forked_child),
    "a thread without Python frames": (stream_on_root, in_a_thread_without_python_frames),
    "stream raising on write": (_broken_stream("write"), info),
    "stream raising on flush": (_broken_stream("flush"), info),
    "closed stream": (closed_stream, info),
    "setStream": (stream_set_later, info),
    "stream attribute replaced": (stream_attribute_replaced, info),
    "sys.stderr swapped after the handler was made": (stderr_handler_then_swapped, info),
    "handler overriding emit": (handler_subclass("emit"), info),
    "handler overriding format": (handler_subclass("format"), info),
    "handler overriding handle": (handler_subclass("handle"), info),
    "handler overriding handleError": (handler_subclass("handleError"), format_error),
    "a handler whose emit raises": (emit_raises, info),
    "a handler whose emit reports its error": (emit_raises_and_reports, info),
    "pytest's LogCaptureHandler": (caplog_like, info),
    "QueueHandler with a QueueListener": (shipped_by_a_queue, each_level),
    "SocketHandler": (shipped_by_a_socket, exc_info_forms),
    "a host record factory": (host_record_factory, info),
    "Logger.info replaced": (replaced_level_method("info"), info),
    "Logger.info mocked": (info_mocked, info),
    "Logger.error replaced": (replaced_level_method("error"), exc_info_forms),
    "Logger.log replaced": (replaced_level_method("log"), each_level),
    "Logger._log replaced": (replaced_level_method("_log"), info),
    "Logger.isEnabledFor replaced": (replaced_level_method("isEnabledFor"), info),
    "handler lock held by another thread": (handler_lock_held_elsewhere, info),
    "a formatter logging again": (reentrant_formatter, info),
    "a filter removing another handler": (handler_removed_by_filter, info),
}
# pytest's LogCaptureHandler raises from handleError: that is pytest's own choice, the same on both paths.


@pytest.mark.parametrize("row", list(ROWS), ids=list(ROWS))
def test_host_sees_what_logging_gives(row):
    set_up, call = ROWS[row]
    _same_for_host(set_up, call)


def test_handlers_come_and_go_while_threads_log():
    """callHandlers walks the live handler lists, as logging does: a handler added or removed meanwhile is
    seen or not, the others get every record, and nothing breaks."""
    logger = LoggerManager().get_logger(f"tests.hosts.n{next(_names)}")
    records: list[logging.LogRecord] = []
    keeping = logging.Handler()
    keeping.emit = records.append  # type: ignore[method-assign,assignment]
    logger.addHandler(keeping)
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    stop = threading.Event()

    def churn() -> None:
        while not stop.is_set():
            extra = logging.StreamHandler(io.StringIO())
            logger.addHandler(extra)
            logger.removeHandler(extra)

    threads = [threading.Thread(target=churn) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        for i in range(3000):
            logger.info("n %d", i)
    finally:
        stop.set()
        for thread in threads:
            thread.join(10)
        logger.handlers.clear()
    assert [record.getMessage() for record in records] == [f"n {i}" for i in range(3000)]


# A Python whose logging lacks what the core follows (here, no _is_internal_frame): the
# package imports, and its loggers' records are made by logging.
UNKNOWN_LOGGING_PROGRAM = """
import logging
kept = logging._is_internal_frame
del logging._is_internal_frame
from qorv_agents import _native
from qorv_agents.utils.logger_manager import LoggerManager
logging._is_internal_frame = kept
assert not _native.package_records_made_here()
LoggerManager().get_logger("host").warning("made by %s", "logging")
"""

HOST_PROGRAM = """
import atexit, importlib, logging, sys
previous = logging.getLogRecordFactory()

def factory(*args, **kwargs):
    record = previous(*args, **kwargs)
    record.host_mark = "host factory"
    return record

logging.setLogRecordFactory(factory)  # before the package sets its logging up
from qorv_agents.utils.logger_manager import LoggerManager
import qorv_agents.utils.package_logger as package_logger

def plain(logger):
    if sys.argv[1] == "logging":
        logger.__class__ = logging.Logger
    return logger

log = plain(LoggerManager().get_logger("host"))
handler = logging.StreamHandler(sys.stdout)
handler.setFormatter(logging.Formatter("%(name)s|%(message)s|%(host_mark)s|%(funcName)s|%(lineno)d"))
logging.getLogger().handlers[:] = [handler]
log.info("one %s", 1)
importlib.reload(package_logger)  # a second set-up
other = plain(LoggerManager().get_logger("other"))
log.info("two")
other.warning("three %s %s", "too few")
logging.setLogRecordFactory(logging.LogRecord)  # the host takes its factory back: no host_mark
log.info("four")
atexit.register(lambda: log.warning("at exit"))  # runs after logging.shutdown
"""


def test_no_reference_is_kept_per_call():
    """What a call is given (message, arguments, extra, exception) is held no longer than the call, on the
    core's path, on its error paths and on logging's own path where a host replaced a method."""
    logger = LoggerManager().get_logger(f"tests.hosts.n{next(_names)}")
    logger.propagate = False
    closed = io.StringIO()
    closed.close()
    logger.handlers = [logging.StreamHandler(io.StringIO()), logging.StreamHandler(closed)]
    message, argument, value, error = "kept %s %s", object(), object(), ValueError("e")
    extra = {"value": value}

    def calls(times: int) -> None:
        for _ in range(times):
            logger.info(message, argument, "x", extra=extra)
            logger.warning(message, argument, exc_info=error)
            logger.log(25, "%s", argument)
            logger.info("%s %s", argument)  # a format error
            with pytest.raises(KeyError):
                logger.info(message, extra={"lineno": argument})

    def counts() -> list[int]:
        gc.collect()
        return [sys.getrefcount(held) for held in (message, argument, value, error, extra)] + [len(gc.get_objects())]

    patch = pytest.MonkeyPatch()
    try:
        patch.setattr(logging, "raiseExceptions", False)
        for replace in (False, True):
            if replace:
                patch.setattr(logging.Logger, "info", lambda self, *args, **kwargs: logging.Logger.log(self, 20, *args, **kwargs))
            calls(100)
            before = counts()
            calls(1000)
            after = counts()
            assert after[:-1] == before[:-1] and after[-1] - before[-1] < 100
    finally:
        patch.undo()
        logger.handlers.clear()


def test_host_programs():
    """A host program run with package loggers and with plain ones writes the same: a record factory set
    before the package's set-up, the package's logging set up again (a reload), format errors reported, and
    a record logged at exit, after logging.shutdown ran. And a logging the core does not know."""
    programs = [(HOST_PROGRAM, "core"), (HOST_PROGRAM, "logging"), (UNKNOWN_LOGGING_PROGRAM, "")]
    processes = [
        subprocess.Popen([sys.executable, "-c", program, mode], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for program, mode in programs
    ]
    ours, reference, unknown = [process.communicate(timeout=60) for process in processes]
    assert [process.returncode for process in processes] == [0, 0, 0], (ours[1], unknown[1])
    assert ours == reference
    assert "Message: 'at exit'" in ours[1] and ours[1].count("--- Logging error ---") == 2
    assert "made by logging" in unknown[1]
