"""The standardized log line masks personal data in its error as well as in its message."""

import json
import logging
import re

from qorv_agents.utils.logger_manager import LoggerManager, StandardizedFormatter

EMAIL, NIK, PHONE, NPWP = "budi.s@example.co.id", "3201234567890123", "081234567890", "01.234.567.8-901.234"
ANSI = re.compile(r"\x1b\[[0-9;]*m")


class LineHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.setFormatter(StandardizedFormatter())
        self.lines = []

    def emit(self, record):
        self.lines.append(json.loads(ANSI.sub("", self.format(record))))


def test_error_text_and_traceback_of_the_line_are_masked():
    logger = LoggerManager().get_logger("tests.telemetry.masked_line")
    handler = LineHandler()
    logger.addHandler(handler)
    try:
        try:
            raise RuntimeError(f"customer {EMAIL} ({NIK}, {PHONE}, tax {NPWP}) not found")
        except RuntimeError:
            logger.exception(f"lookup for {EMAIL} failed")
    finally:
        logger.removeHandler(handler)

    [line] = handler.lines
    assert line["message"] == "lookup for [EMAIL] failed"
    assert line["error"]["message"] == "customer [EMAIL] ([NIK], [PHONE], tax [NPWP]) not found"
    assert line["error"]["code"] == "EXCEPTION"
    assert line["error"]["stacktrace"].endswith("RuntimeError: customer [EMAIL] ([NIK], [PHONE], tax [NPWP]) not found\n")
    written = json.dumps(line)
    assert not any(value in written for value in (EMAIL, NIK, PHONE, NPWP))
