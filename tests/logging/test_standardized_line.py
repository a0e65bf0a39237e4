"""The standardized log line, checked byte for byte against a plain-Python rendering."""

import asyncio
import collections
import datetime as dt
import decimal
import enum
import json
import json.encoder
import logging
import re
import sys

import pytest
from qorv_core.url_secrets import mask_url_secrets
from tavo_core.logger.regex_pii_logger_handler import mask_pii

from qorv_agents.utils.log_record_masking import masked_copy, masked_message
from qorv_agents.utils.logger_manager import MAX_MESSAGE_LENGTH, TRUNCATED_MESSAGE, StandardizedFormatter

GREY, RESET = "\x1b[90m", "\x1b[0m"
LEVEL_COLORS = {10: RESET, 20: "\x1b[32m", 30: "\x1b[33m", 40: "\x1b[31m", 50: "\x1b[35m"}
EXCLUDED = (
    "name msg args levelname levelno pathname filename module lineno funcName created msecs relativeCreated "
    "thread threadName processName process getMessage exc_info exc_text stack_info"
).split()
MESSAGE_VALUE = re.compile(r'"message":\s*"((?:[^"\\]|\\.)*)"')


def reference_mask(text: str) -> str:
    """The masking every written string gets: URL secrets, then personal data (plain-Python maskers)."""
    return mask_pii(mask_url_secrets(text))


def _masked_json_string(text: str) -> str:
    return json.encoder.encode_basestring(reference_mask(text))


def _numbers_masked(value, walking: set[int]):
    """The value with every int whose text holds personal data (an identity number kept as an int) as its
    masked text, as the masking filter leaves it on a record (a float is a measure and stays); containers are
    copied only where a number changed, and one that holds itself or nests too deep is left for the encoder
    to refuse."""
    if isinstance(value, bool):
        return value
    if isinstance(value, int):
        text = int.__repr__(value)
        masked = reference_mask(text)
        return value if masked == text else masked
    if not isinstance(value, (dict, list, tuple)) or id(value) in walking:
        return value
    walking.add(id(value))
    try:
        if isinstance(value, dict):
            pairs = list(value.items())
            masked_pairs = [(key, _numbers_masked(item, walking)) for key, item in pairs]
            changed = any(masked is not item for (_, item), (_, masked) in zip(pairs, masked_pairs))
            return dict(masked_pairs) if changed else value
        items = list(value)
        masked_items = [_numbers_masked(item, walking) for item in items]
        return masked_items if any(a is not b for a, b in zip(items, masked_items)) else value
    except RecursionError:
        return value
    finally:
        walking.discard(id(value))


def _dumps(value) -> str:
    """json.dumps(value, ensure_ascii=False, default=str) with json's own C encoder, except that every string
    it writes (keys and the text forms of other objects included) goes through the reference masker first,
    and so do the texts of ints."""
    encode = json.encoder.c_make_encoder({}, str, _masked_json_string, None, ": ", ", ", False, False, True)
    return "".join(encode(_numbers_masked(value, set()), 0))


def _text_form(value) -> str:
    try:
        return str(value)
    except Exception:
        return f"<{type(value).__name__} that cannot be shown>"


def plain_line(record: logging.LogRecord) -> str:
    """The reference rendering: json's encoder with a masking string encoder, and one pattern substitution.

    A record no masking filter has masked is rendered from its masked copy, as the formatter writes it (the
    names among its attributes mask their values: extra={"api_key": K}). When a value cannot be written (keys
    JSON refuses, a circular reference, nesting too deep, code that raises), the entry is written member by
    member and that value as its text form, so the line is kept.
    """
    import traceback

    if masked_message(record) is None:
        record, _ = masked_copy(record)

    try:
        message = str(record.getMessage())
    except Exception:
        message = f"{_text_form(record.msg)} {_text_form(record.args)}"
    if len(message) > MAX_MESSAGE_LENGTH:
        message = reference_mask(message)
        if len(message) > MAX_MESSAGE_LENGTH:
            message = message[:MAX_MESSAGE_LENGTH] + TRUNCATED_MESSAGE
    try:
        timestamp = dt.datetime.fromtimestamp(record.created, tz=dt.timezone.utc).isoformat()
    except Exception:
        timestamp = _text_form(record.created)
    entry = {"level": record.levelname, "timestamp": timestamp, "message": message}
    if record.levelno >= logging.ERROR:
        error = getattr(record, "error", None)
        if not isinstance(error, dict):
            error = None
            if record.exc_info and record.exc_info[1] is not None:
                error = {
                    "message": _text_form(record.exc_info[1]),
                    "code": "EXCEPTION",
                    "stacktrace": "".join(traceback.format_exception(*record.exc_info)),
                }
        if error:
            entry["error"] = error
    if "taskName" not in record.__dict__:
        task = asyncio.current_task() if _loop_running() else None
        entry["taskName"] = task.get_name() if task else None
    for key, value in record.__dict__.items():
        if key not in EXCLUDED:
            entry[key] = value
    try:
        output = _dumps(entry)
    except Exception:
        output = "{" + ", ".join(_plain_member(key, value) for key, value in entry.items()) + "}"
    color = LEVEL_COLORS.get(record.levelno, "\x1b[37m")
    output = MESSAGE_VALUE.sub(lambda m: f'"message": "{color}{m.group(1)}{RESET}"', output)
    return GREY + output + RESET


def _plain_member(key, value) -> str:
    try:
        return _dumps({key: value})[1:-1]
    except Exception:
        if not isinstance(key, (str, int, float)) and key is not None:
            key = _text_form(key)
        return _dumps({key: _text_form(value)})[1:-1]


def _loop_running() -> bool:
    try:
        asyncio.get_running_loop()
        return True
    except RuntimeError:
        return False


def make_record(msg="hello", level=logging.INFO, args=(), exc_info=None, extra=None, created=None, **attrs):
    record = logging.getLogger("tests.line").makeRecord("tests.line", level, __file__, 1, msg, args, exc_info, extra=extra)
    if created is not None:
        record.created = created
    for key, value in attrs.items():
        setattr(record, key, value)
    return record


class Color(enum.Enum):
    RED = "red"


class Number(enum.IntEnum):
    ONE = 1


class Shown:
    def __str__(self):
        return 'shown "object"\n'


class Reversed(list):
    """A list whose own iteration order is what json writes."""

    def __iter__(self):
        return iter(list.__reversed__(self))


class Pair(tuple):
    def __iter__(self):
        yield "from __iter__ budi.s@example.co.id"


def _cycle():
    items = []
    items.append({"self": items})
    return items


def _exc_info():
    try:
        raise RuntimeError("boom ✗")
    except RuntimeError:
        return sys.exc_info()


CASES = {
    "plain info": dict(),
    "three extras": dict(extra={"user": "ana", "count": 3, "ratio": 0.25}),
    "nested maps": dict(extra={"payload": {"message": "inner", "deep": {"message": "x", "list": [1, (2, 3), {}]}}}),
    "non-text keys": dict(extra={"keys": {7: "a", 2.5: "b", None: "c", True: "d", False: "e", float("nan"): 1, 10**30: 2}}),
    "no json form": dict(
        extra={"obj": Shown(), "raw": b"\x00b", "when": dt.date(2025, 1, 2), "enum": Color.RED, "dec": decimal.Decimal("1.10")}
    ),
    "numbers": dict(extra={"n": [0.1, -0.0, 1e16, 1e-7, float("inf"), float("-inf"), float("nan"), 10**40, -(2**63), 2**63 - 1, -5, Number.ONE, True, None]}),
    "message at cut length": dict(msg="a" * MAX_MESSAGE_LENGTH),
    "message over cut length": dict(msg="b" * (MAX_MESSAGE_LENGTH + 1)),
    "empty message": dict(msg=""),
    "args merged": dict(msg="%s has %d", args=("ana", 2)),
    "non-ascii and control": dict(msg='héllo ✓ 日本 \x00\x1f\x7f \u2028 \t\n\r\b\f "q" \\ end', extra={"k\x01": "v\u00e9"}),
    "lone surrogate": dict(msg="bad \ud800 text", extra={"s": "\udfff"}),
    "error with exception": dict(level=logging.ERROR, exc_info=_exc_info()),
    "error without exception": dict(level=logging.ERROR),
    "warning with exception": dict(level=logging.WARNING, exc_info=_exc_info()),
    "error dict attribute": dict(level=logging.ERROR, extra={"error": {"message": "given", "code": 7}}),
    "error text attribute below error": dict(extra={"error": "just text"}),
    "exception and non-dict error": dict(level=logging.ERROR, exc_info=_exc_info(), extra={"error": ["x"]}),
    "empty error dict": dict(level=logging.ERROR, extra={"error": {}}),
    "overriding keys": dict(extra={"level": "custom", "timestamp": 5}),
    "left by another formatter": dict(message="whole message", asctime="then"),
    "debug": dict(level=logging.DEBUG),
    "critical": dict(level=logging.CRITICAL),
    "unmapped level": dict(level=25),
    "message-like keys": dict(extra={"d": {'say "message': "quoted", "xmessage": "plain", "message": 5, "m": {"message": None}}}),
    "containers subclassed": dict(extra={"od": collections.OrderedDict(b=1, a=2), "dd": collections.defaultdict(list, x=[1])}),
    "whole second": dict(created=1_700_000_000.0),
    "rounding half": dict(created=1.0000005),
    "before the epoch": dict(created=-1.25),
    "far future": dict(created=253402300799.999),
    "tuple keys written as text": dict(extra={"bad": {(1, 2): "tuple key", "message": "x"}, "after": [1]}),
    "cycle written as text": dict(extra={"loop": _cycle(), "after": 2}),
    "sequence subclasses iterate their own way": dict(extra={"r": Reversed([1, 2, [3]]), "p": Pair((1, 2)), "e": Reversed()}),
    "personal data everywhere": dict(
        level=logging.ERROR,
        msg="mail %s",
        args=("budi.s@example.co.id",),
        exc_info=_exc_info(),
        extra={"3201234567890123": {"a@b.io": ["0812-3456-7890", {"x": Shown()}]}, "url": "http://u:p@h/?token=t"},
    ),
    "ids beside personal data": dict(msg="task 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a for john.doe+5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a@gmail.com"),
    "numbers holding personal data": dict(
        extra={
            "nik": 3201234567890123, "phone": 6281234567890, "float": 3201234567890123.0, "negative": -6281234567890,
            "micros": 1765612345678901, "d": {"message": 3201234567890123, "rows": [(6281234567890, 7)]}, "n": 10**40,
        }
    ),
    "keys masked into one text": dict(extra={"d": {"3201234567890123": 1, "3201234567890124": 2, 3201234567890125: 3}}),
    "refused error dict written as text": dict(level=logging.ERROR, extra={"error": {"message": "m", (1,): 2}}),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_line_equals_plain_rendering(case):
    record = make_record(**case)
    assert StandardizedFormatter().format(record) == plain_line(record)


async def test_line_inside_a_task_names_it():
    record = make_record()
    line = StandardizedFormatter().format(record)
    assert line == plain_line(record)
    assert f'"taskName": "{asyncio.current_task().get_name()}"' in line


def test_truncated_message_is_cut_with_marker():
    line = StandardizedFormatter().format(make_record(msg="b" * (MAX_MESSAGE_LENGTH + 1)))
    message = re.search(r'"message": "\x1b\[32m([^\x1b]*)\x1b\[0m"', line).group(1)
    assert len(message) == 500_000 and message.endswith("b... [TRUNCATED]")


def test_plain_info_line_layout():
    record = make_record(created=1753230545.091)
    assert StandardizedFormatter().format(record) == (
        '\x1b[90m{"level": "INFO", "timestamp": "2025-07-23T00:29:05.091000+00:00", '
        '"message": "\x1b[32mhello\x1b[0m", "taskName": null}\x1b[0m'
    )


def test_error_object_is_fourth_and_both_messages_red():
    line = StandardizedFormatter().format(make_record(level=logging.ERROR, exc_info=_exc_info()))
    entry = json.loads(re.sub(r"\x1b\[\d+m", "", line))
    assert list(entry)[:4] == ["level", "timestamp", "message", "error"]
    assert entry["error"]["code"] == "EXCEPTION" and entry["error"]["message"] == "boom ✗"
    assert entry["error"]["stacktrace"].startswith("Traceback (most recent call last):")
    assert line.count('"message": "\x1b[31m') == 2


@pytest.mark.parametrize(
    ("value", "written"),
    # A container that holds itself is written as far as it goes, where it meets itself as its text form.
    [({(1, 2): "tuple key"}, '"{(1, 2): \'tuple key\'}"'), (_cycle(), '[{"self": "[{\'self\': [...]}]"}]')],
    ids=["tuple keys", "cycle"],
)
def test_value_json_refuses_is_written_as_its_text(value, written):
    line = StandardizedFormatter().format(make_record(extra={"bad": value, "after": 1}))
    assert line.endswith(f'"taskName": null, "bad": {written}, "after": 1}}{RESET}')


def test_strings_written_keep_their_size():
    """Writing a string leaves no cached copy of its UTF-8 form on it."""
    message, value, key = "é" * 400_000, "✓ done " * 400_000, "ключ" * 100_000
    sizes = [sys.getsizeof(text) for text in (message, value, key)]
    StandardizedFormatter().format(make_record(msg=message, extra={"value": value, "nested": {key: 1}}))
    assert [sys.getsizeof(text) for text in (message, value, key)] == sizes
