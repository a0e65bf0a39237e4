"""Masking of personal data in log records, found by regular expressions.

The masking is a filter on the logger that rewrites each record before any handler sees
it, so every handler writes the masked text: the message, the error of the record (a
caller's `error` attribute, or the text and traceback of the exception it carries) and
the caller's extra attributes.
"""

from __future__ import annotations

import logging
import re
import traceback
from typing import Any

# Order matters: the tax number holds digit runs that the other patterns would cut up.
PII_PATTERNS: tuple[tuple[str, re.Pattern[str]], ...] = (
    ("[NPWP]", re.compile(r"(?<!\d)\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}(?!\d)")),
    ("[EMAIL]", re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}")),
    ("[NIK]", re.compile(r"(?<!\d)\d{16}(?!\d)")),
    ("[PHONE]", re.compile(r"(?<![\w+])(?:\+62|62|0)8\d{1,3}(?:[\s-]?\d{3,4}){1,2}[\s-]?\d{2,5}(?!\d)")),
)


# Generated identifiers (task, message and run ids) are no personal data, but their digit groups
# can look like a phone number ("...-0812-3456-7890-..."): they are left whole.
_GENERATED_ID = re.compile(
    r"(?<![\w-])(?:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{32})(?![\w-])",
    re.IGNORECASE,
)


def _mask_pii_in(text: str) -> str:
    for replacement, pattern in PII_PATTERNS:
        text = pattern.sub(replacement, text)
    return text


def mask_pii(text: str) -> str:
    """The text with every identity number, e-mail address, phone number and tax number replaced."""
    pieces = []
    start = 0
    for generated_id in _GENERATED_ID.finditer(text):
        pieces += [_mask_pii_in(text[start : generated_id.start()]), generated_id.group()]
        start = generated_id.end()
    pieces.append(_mask_pii_in(text[start:]))
    return "".join(pieces)


# What every record has; anything else on a record came from the caller's `extra`.
_RECORD_ATTRIBUTES = frozenset(logging.LogRecord("", 0, "", 0, "", (), None).__dict__) | {
    "message", "asctime", "taskName", "error",
}


def _masked_value(value: Any) -> Any:
    """Text masked; maps and lists copied with their texts masked; anything else as it is."""
    if isinstance(value, str):
        return mask_pii(value)
    if isinstance(value, dict):
        return {key: _masked_value(item) for key, item in value.items()}
    if type(value) in (list, tuple):
        return type(value)(_masked_value(item) for item in value)
    return value


def _mask_attribute(record: logging.LogRecord, name: str) -> None:
    # A copy replaces the value only when something was masked: the caller's own objects stay untouched.
    value = record.__dict__[name]
    masked = _masked_value(value)
    if masked != value:
        setattr(record, name, masked)


def _mask_exception(record: logging.LogRecord) -> None:
    """Mask the text of the exception the record carries, as every formatter will write it."""
    if not record.exc_info:
        return
    exc_type, exc_value, exc_traceback = record.exc_info
    if exc_value is None:
        return
    message = str(exc_value)
    stacktrace = "".join(traceback.format_exception(exc_type, exc_value, exc_traceback))
    masked_message, masked_stacktrace = mask_pii(message), mask_pii(stacktrace)
    if masked_message == message and masked_stacktrace == stacktrace:
        return
    # Plain formatters write the cached text when there is one (without the final line break).
    record.exc_text = masked_stacktrace.removesuffix("\n")
    if record.levelno >= logging.ERROR and "error" not in record.__dict__:
        # The standardized line's error object, built as its formatter builds it from the exception.
        record.error = {"message": masked_message, "code": "EXCEPTION", "stacktrace": masked_stacktrace}


class RegexPIIFilter(logging.Filter):
    """Rewrites a record with its personal data masked; never drops a record."""

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        masked = mask_pii(message)
        if masked != message:
            record.msg = masked
            record.args = None
        if "error" in record.__dict__:
            _mask_attribute(record, "error")
        if record.exc_info:
            _mask_exception(record)
        for name in [name for name in record.__dict__ if name not in _RECORD_ATTRIBUTES]:
            _mask_attribute(record, name)
        return True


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
        logger.addFilter(RegexPIIFilter())
