"""Masking of personal data in log records, found by regular expressions.

The masking is a filter on the logger that rewrites each record's message before
any handler sees it, so every handler writes the masked text.
"""

from __future__ import annotations

import logging
import re

# Order matters: the tax number holds digit runs that the other patterns would cut up.
PII_PATTERNS: tuple[tuple[str, re.Pattern[str]], ...] = (
    ("[NPWP]", re.compile(r"(?<!\d)\d{2}\.\d{3}\.\d{3}\.\d-\d{3}\.\d{3}(?!\d)")),
    ("[EMAIL]", re.compile(r"[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}")),
    ("[NIK]", re.compile(r"(?<!\d)\d{16}(?!\d)")),
    ("[PHONE]", re.compile(r"(?<![\w+])(?:\+62|62|0)8\d{1,3}(?:[\s-]?\d{3,4}){1,2}[\s-]?\d{2,5}(?!\d)")),
)


def mask_pii(text: str) -> str:
    """The text with every identity number, e-mail address, phone number and tax number replaced."""
    for replacement, pattern in PII_PATTERNS:
        text = pattern.sub(replacement, text)
    return text


class RegexPIIFilter(logging.Filter):
    """Rewrites a record's message with its personal data masked; never drops a record."""

    def filter(self, record: logging.LogRecord) -> bool:
        message = record.getMessage()
        masked = mask_pii(message)
        if masked != message:
            record.msg = masked
            record.args = None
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
