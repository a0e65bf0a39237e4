"""Masking of personal data in log records, found by regular expressions.

The masking is a filter on the logger that rewrites each record before any handler sees
it, so every handler writes the masked text: the message, the error of the record (a
caller's `error` attribute, or the text and traceback of the exception it carries) and
the caller's extra attributes, with the keys and text forms of whatever they hold.
Handlers whose formatter masks what it writes itself (it says so with a true
`masks_personal_data` attribute) need no rewritten record: when every handler a record
will reach is one of them, the filter leaves the record as it is.

A host that has a faster or wider masker (one that also hides secrets in URLs) hands it to
`use_text_masker`; `mask_pii` is the default.

The filter never raises into the code that logs and never drops a record: a value it
cannot walk (a container that holds itself, nesting past the interpreter's depth, a
container another thread is changing) is replaced by its masked text form.
"""

from __future__ import annotations

import logging
import re
import traceback
from collections.abc import Callable
from typing import Any

# The tax number is found first: it holds digit runs that the other patterns would cut up. The
# text between tax numbers is then scanned from left to right, and at each position the first of
# the other patterns that matches wins. Only ASCII digits and blanks count; letters are ASCII too,
# apart from the letters and digits of other scripts in e-mail addresses ("josé@mail.com",
# "ana@müller.de"). A phone number's groups are written apart with a blank, a dash or a dot; its
# first group may stand in brackets ("(0812) 3456-7890", "+62 (812) 3456-7890"), and it may follow
# letters ("hp081234567890", "cust_081234567890") but not a digit.
_NPWP = re.compile(r"(?<![0-9])[0-9]{2}\.[0-9]{3}\.[0-9]{3}\.[0-9]-[0-9]{3}\.[0-9]{3}(?![0-9])")
_LABEL = r"(?:[^\W_]|-)"  # a letter (of any script), a digit or a dash
_EMAIL_PATTERN = rf"[\w.%+-]+@{_LABEL}+(?:\.{_LABEL}+)*\.[A-Za-z]{{2,}}"
_EMAIL = re.compile(_EMAIL_PATTERN)
# An address can start anywhere, but one that starts inside a run of address characters also
# matches from the run's start, which comes first, unless the scan resumed inside the run: the
# search only tries run starts (one pass over each run, not one per position), and the scan tries
# the resume point itself.
_SEPARATOR = r"[ \t\n\r\f\v.-]"
_PII = re.compile(
    rf"(?P<email>(?<![\w.%+-]){_EMAIL_PATTERN})"
    r"|(?P<nik>(?<![0-9])[0-9]{16}(?![0-9]))"
    rf"|(?P<phone>(?<![0-9+])(?:(?:\+62|62){_SEPARATOR}?(?:8[0-9]{{1,3}}|\(8[0-9]{{1,3}}\))|08[0-9]{{1,3}}|\(08[0-9]{{1,3}}\))"
    rf"(?:{_SEPARATOR}?[0-9]{{3,4}}){{1,2}}{_SEPARATOR}?[0-9]{{2,5}}(?![0-9]))"
)
_TAGS = {"email": "[EMAIL]", "nik": "[NIK]", "phone": "[PHONE]"}

# Sixteen digits are an identity number unless they read as a time: microseconds since 1970, from
# 2001 (the first sixteen-digit time) to 2050, with no birth date where an identity number has one (digits 7-8 a day,
# 01-31, or 41-71 as written for women; digits 9-10 a month, 01-12). A time whose digits happen to
# hold such a date is masked all the same: hiding a time is the safe mistake.
_FIRST_MICROSECOND_TIME, _LAST_MICROSECOND_TIME = "1000000000000000", "2524608000000000"  # 2001-09-09, 2050-01-01


def is_microsecond_time(digits: str) -> bool:
    """Whether sixteen digits read as a time in microseconds rather than as an identity number."""
    if not _FIRST_MICROSECOND_TIME <= digits < _LAST_MICROSECOND_TIME:
        return False
    day, month = int(digits[6:8]), int(digits[8:10])
    return not ((1 <= day <= 31 or 41 <= day <= 71) and 1 <= month <= 12)


# Generated identifiers (task, message and run ids) are no personal data, but their digit groups
# can look like a phone number ("...-0812-3456-7890-..."): a match that lies wholly inside one is
# part of the id. A match that reaches past an id (an e-mail address built around one) is masked.
_GENERATED_ID = re.compile(
    r"(?<![A-Za-z0-9_-])(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-fA-F]{32})"
    r"(?![A-Za-z0-9_-])"
)


def _scan(text: str, start: int, end: int, found: list[tuple[int, int, str]]) -> None:
    position = start
    while position < end:
        match = _EMAIL.match(text, position, end)
        tag = "[EMAIL]"
        if match is None:
            match = _PII.search(text, position, end)
            if match is None:
                return
            tag = _TAGS[match.lastgroup or ""]
            if tag == "[NIK]" and is_microsecond_time(match.group()):
                position = match.start() + 1  # nothing else starts inside the digits
                continue
        found.append((match.start(), match.end(), tag))
        position = match.end()


def _found(text: str) -> list[tuple[int, int, str]]:
    found: list[tuple[int, int, str]] = []
    start = 0
    for tax_number in _NPWP.finditer(text):
        _scan(text, start, tax_number.start(), found)
        found.append((tax_number.start(), tax_number.end(), "[NPWP]"))
        start = tax_number.end()
    _scan(text, start, len(text), found)
    return found


def mask_pii(text: str) -> str:
    """The text with every identity number, e-mail address, phone number and tax number replaced."""
    found = _found(text)
    if not found:
        return text
    ids = [generated_id.span() for generated_id in _GENERATED_ID.finditer(text)]
    pieces = []
    start = 0
    next_id = 0  # both lists are in order of position, and ids do not overlap
    for match_start, match_end, tag in found:
        while next_id < len(ids) and ids[next_id][1] <= match_start:
            next_id += 1
        if next_id < len(ids) and ids[next_id][0] <= match_start and match_end <= ids[next_id][1]:
            continue
        pieces += [text[start:match_start], tag]
        start = match_end
    pieces.append(text[start:])
    return "".join(pieces)


_mask_text: Callable[[str], str] = mask_pii


def use_text_masker(masker: Callable[[str], str]) -> None:
    """Have the filter mask texts with `masker` (one that masks at least what `mask_pii` masks) from now on."""
    global _mask_text
    _mask_text = masker


# What every record has; anything else on a record came from the caller's `extra`.
_RECORD_ATTRIBUTES = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {
    "message", "asctime", "taskName", "error",
}


def _masked_text(value: Any) -> str:
    try:
        return _mask_text(str(value))
    except Exception:
        return f"<{type(value).__name__} that cannot be shown>"


def _masked_value(value: Any, open_containers: set[int]) -> Any:
    """Texts masked; containers copied with keys and items masked; other values kept unless their text form
    holds personal data, in which case that masked text replaces them."""
    if isinstance(value, str):
        return _mask_text(value)
    if value is None:
        return value
    if isinstance(value, (dict, list, tuple)):
        if id(value) in open_containers:
            return _masked_text(value)
        open_containers.add(id(value))
        try:
            # A snapshot first: another thread may be changing the container while it is walked.
            if isinstance(value, dict):
                return {_masked_value(k, open_containers): _masked_value(v, open_containers) for k, v in list(value.items())}
            items = [_masked_value(item, open_containers) for item in list(value)]
            return tuple(items) if isinstance(value, tuple) else items
        except Exception:  # a walk that failed (nesting too deep, an items() that raises) keeps the text form
            return _masked_text(value)
        finally:
            open_containers.discard(id(value))
    try:
        text = str(value)
    except Exception:
        return _masked_text(value)
    masked = _mask_text(text)
    return value if masked == text else masked


def _mask_attribute(record: logging.LogRecord, name: str) -> None:
    # A copy replaces the value only when something was masked: the caller's own objects stay untouched.
    value = record.__dict__[name]
    masked = _masked_value(value, set())
    try:
        unchanged = masked is value or (type(masked) is type(value) and bool(masked == value))
    except Exception:
        unchanged = False
    if not unchanged:
        record.__dict__[name] = masked


def _mask_exception(record: logging.LogRecord) -> None:
    """Mask the text of the exception the record carries, as every formatter will write it."""
    if not record.exc_info:
        return
    exc_type, exc_value, exc_traceback = record.exc_info
    if exc_value is None:
        return
    message = _masked_text(exc_value)
    try:
        stacktrace = _mask_text("".join(traceback.format_exception(exc_type, exc_value, exc_traceback)))
    except Exception:
        stacktrace = message
    # Plain formatters write the cached text when there is one (without the final line break).
    record.exc_text = stacktrace.removesuffix("\n")
    if record.levelno >= logging.ERROR and "error" not in record.__dict__:
        # The standardized line's error object, built as its formatter builds it from the exception.
        record.error = {"message": message, "code": "EXCEPTION", "stacktrace": stacktrace}


def _message(record: logging.LogRecord) -> tuple[str, bool]:
    """The merged message, and whether merging worked; arguments that do not fit are written after it."""
    try:
        return str(record.getMessage()), True
    except Exception:
        return f"{_masked_text(record.msg)} {_masked_text(record.args)}", False


def _every_writer_masks(logger: logging.Logger) -> bool:
    """Whether every handler a record of this logger reaches masks what it writes (and there is one)."""
    found = False
    node: logging.Logger | None = logger
    while node is not None:
        for handler in node.handlers:
            if not getattr(handler.formatter, "masks_personal_data", False):
                return False
            found = True
        if not node.propagate:
            break
        node = node.parent
    return found


class RegexPIIFilter(logging.Filter):
    """Rewrites a record with its personal data masked; never drops a record, never raises.

    Given the logger it is installed on, it leaves records alone that only reach handlers
    which mask what they write.
    """

    def __init__(self, logger: logging.Logger | None = None) -> None:
        super().__init__()
        self._logger = logger

    def filter(self, record: logging.LogRecord) -> bool:
        try:
            if self._logger is not None and _every_writer_masks(self._logger):
                return True
            self._mask(record)
        except Exception:
            record.msg, record.args = "<log record that could not be masked>", None
        return True

    @staticmethod
    def _mask(record: logging.LogRecord) -> None:
        message, merged = _message(record)
        masked = _mask_text(message)
        if masked != message or not merged:
            record.msg = masked
            record.args = None
        if "error" in record.__dict__:
            _mask_attribute(record, "error")
        if record.exc_info:
            _mask_exception(record)
        for name in [name for name in list(record.__dict__) if name not in _RECORD_ATTRIBUTES]:
            masked_name = _mask_text(name) if isinstance(name, str) else _masked_text(name)
            if masked_name != name:
                record.__dict__[masked_name] = record.__dict__.pop(name)
                name = masked_name
            _mask_attribute(record, name)


def init_regex_pii_logging_handler(logger_name: str | None = None, pii_regex_process_enabled: bool = True) -> None:
    """Install the masking filter on a logger (the root logger when no name is given).

    Calling it again for the same logger changes nothing; with the flag off, masking is removed.
    """
    logger = logging.getLogger(logger_name or None)
    installed = [f for f in logger.filters if isinstance(f, RegexPIIFilter)]
    if not pii_regex_process_enabled:
        for existing in installed:
            logger.removeFilter(existing)
        return
    if not installed:
        logger.addFilter(RegexPIIFilter(logger))
