import io
import logging
import re

import pytest

from qorv_agents.utils import logger_manager as lm
from qorv_agents.utils.logger_manager import (
    DEFAULT_DATE_FORMAT,
    DEFAULT_LOG_FORMAT,
    ColoredFormatter,
    LoggerManager,
    StandardizedFormatter,
)
from qorv_agents.utils.log_record_masking import RecordMaskingFilter


@pytest.fixture
def manager(monkeypatch):
    """A manager created afresh for the test; the process's logging set-up is restored afterwards."""
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    for field, value in [("_instance", None), ("_root_logger", None), ("_handlers", None), ("_formatter", None),
                         ("_output_format", "standardized")]:
        monkeypatch.setattr(LoggerManager, field, value)
    stray = logging.NullHandler()
    root.addHandler(stray)
    manager_instance = LoggerManager()
    # Seen before pytest adds its own capture handlers for the test's call.
    manager_instance.handlers_after_takeover = root.handlers[:]
    yield manager_instance, stray
    root.handlers[:] = saved_handlers
    root.setLevel(saved_level)


def capture(manager_instance):
    stream = io.StringIO()
    manager_instance._handlers[0].setStream(stream)
    return stream


def test_state_fields_start_empty():
    """A fresh copy of the module, before any manager exists, has every state field, unset."""
    import importlib.util

    spec = importlib.util.spec_from_file_location("fresh_logger_manager", lm.__file__)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    fields = {name: getattr(fresh.LoggerManager, name) for name in ("_instance", "_root_logger", "_handlers", "_formatter")}
    assert fields == dict.fromkeys(fields)
    assert fresh.LoggerManager._output_format == "standardized"


def test_takeover_happens_once(manager):
    first, stray = manager
    root = logging.getLogger()
    [handler] = first.handlers_after_takeover
    assert stray not in root.handlers
    assert type(handler) is logging.StreamHandler and isinstance(handler.formatter, StandardizedFormatter)
    assert root.level == logging.INFO

    later = logging.NullHandler()
    root.addHandler(later)
    assert LoggerManager() is first
    assert root.handlers.count(handler) == 1 and later in root.handlers


def test_failed_takeover_is_tried_again(monkeypatch):
    root = logging.getLogger()
    saved_handlers, saved_level = root.handlers[:], root.level
    # Every field the takeover sets comes back afterwards: a later test's manager must own the root's handler.
    for field in ("_instance", "_root_logger", "_handlers", "_formatter", "_output_format"):
        monkeypatch.setattr(LoggerManager, field, getattr(LoggerManager, field) if field == "_output_format" else None)
    real = LoggerManager._initialize_root_logger.__func__
    attempts = []

    def flaky(cls):
        attempts.append(1)
        if len(attempts) == 1:
            raise OSError("stderr unavailable")
        real(cls)

    monkeypatch.setattr(LoggerManager, "_initialize_root_logger", classmethod(flaky))
    try:
        with pytest.raises(OSError):
            LoggerManager()
        assert LoggerManager._instance is None
        manager_instance = LoggerManager()
        assert LoggerManager._instance is manager_instance and len(attempts) == 2
    finally:
        root.handlers[:] = saved_handlers
        root.setLevel(saved_level)


def _masking_filters(logger):
    return [f for f in logger.filters if isinstance(f, RecordMaskingFilter)]


@pytest.mark.parametrize("name", [None, ""])
def test_no_name_gives_root_and_still_masks(manager, name):
    manager_instance, _ = manager
    root = logging.getLogger()
    saved = root.filters[:]
    try:
        assert manager_instance.get_logger(name) is root
        assert len(_masking_filters(root)) == 1
    finally:
        root.filters[:] = saved


def test_same_name_same_logger_masked_once(manager):
    manager_instance, _ = manager
    a = manager_instance.get_logger("qorv_agents.some.module")
    assert manager_instance.get_logger("qorv_agents.some.module") is a
    assert a.name == "qorv_agents.some.module" and not a.handlers
    assert len(_masking_filters(a)) == 1


@pytest.mark.parametrize("value", ["Traditional", "STANDARDIZED", "json", ""])
def test_unknown_output_format_is_refused(manager, value):
    manager_instance, _ = manager
    formatter = manager_instance._formatter
    with pytest.raises(ValueError, match=r"^output_format must be either 'standardized' or 'traditional'$"):
        manager_instance.set_output_format(value)
    assert manager_instance._formatter is formatter and manager_instance._output_format == "standardized"


@pytest.mark.parametrize(("setter", "name"), [("set_log_format", "set_log_format"), ("set_date_format", "set_date_format")])
def test_format_setters_need_traditional_mode(manager, setter, name):
    manager_instance, _ = manager
    with pytest.raises(ValueError) as error:
        getattr(manager_instance, setter)("%(message)s")
    assert str(error.value) == f"{name} is only available in traditional mode. Use set_output_format('traditional') first."


def test_traditional_formats_reach_managed_handlers_only(manager):
    manager_instance, _ = manager
    added, direct = logging.NullHandler(), logging.NullHandler()
    own = logging.Formatter("%(message)s")
    direct.setFormatter(own)
    manager_instance.add_handler(added)
    logging.getLogger().addHandler(direct)

    manager_instance.set_output_format("traditional")
    manager_instance.set_date_format("%H:%M")
    manager_instance.set_log_format("%(message)s")
    for handler in manager_instance._handlers:
        assert isinstance(handler.formatter, ColoredFormatter)
        assert (handler.formatter._fmt, handler.formatter.datefmt) == ("%(message)s", "%H:%M")
    assert direct.formatter is own

    manager_instance.set_output_format("traditional")
    assert (added.formatter._fmt, added.formatter.datefmt) == (DEFAULT_LOG_FORMAT, DEFAULT_DATE_FORMAT)
    with pytest.raises(ValueError):
        manager_instance.set_log_format("%(nonsense")
    assert added.formatter._fmt == DEFAULT_LOG_FORMAT


def test_set_level_reaches_handed_out_loggers(manager):
    manager_instance, _ = manager
    stream = capture(manager_instance)
    log = manager_instance.get_logger("qorv_agents.level")
    log.debug("hidden")
    manager_instance.set_level(logging.DEBUG)
    log.debug("shown")
    assert "hidden" not in stream.getvalue() and "shown" in stream.getvalue()


def test_traditional_line_names_logger_and_colours_message(manager):
    manager_instance, _ = manager
    stream = capture(manager_instance)
    manager_instance.set_output_format("traditional")
    manager_instance.get_logger("qorv_agents.demo").warning("héllo %s", "there")
    assert re.fullmatch(
        r"\x1b\[90m\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} qorv_agents\.demo WARNING\]\x1b\[0m "
        r"\x1b\[33mhéllo there\x1b\[0m\n",
        stream.getvalue(),
    )


def test_colored_formatter_leaves_the_record_alone():
    record = logging.LogRecord("x", logging.ERROR, __file__, 1, "text %s", ("arg",), None)
    first = ColoredFormatter("%(message)s").format(record)
    second = ColoredFormatter("%(message)s").format(record)
    assert first == second == "\x1b[31mtext arg\x1b[0m"
    assert record.msg == "text %s"
