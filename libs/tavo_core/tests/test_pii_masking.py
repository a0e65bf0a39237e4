import logging
import sys

import pytest

from qorv_core.text_masking import names_credential

from tavo_core.logger import regex_pii_logger_handler
from tavo_core.logger.regex_pii_logger_handler import (
    RegexPIIFilter,
    init_regex_pii_logging_handler,
    mask_pii,
    mask_pii_and_secrets,
)
from tavo_core.telemetry import SentryConfig
from tavo_core.telemetry.scrub import is_credential_under
from tavo_core.telemetry.sentry_options import error_text_scrubber


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("nik 3201234567890123 ok", "nik [NIK] ok"),
        ("mail budi.s@example.co.id now", "mail [EMAIL] now"),
        ("call +6281234567890", "call [PHONE]"),
        ("call 081234567890.", "call [PHONE]."),
        ("call 0812-3456-7890", "call [PHONE]"),
        ("call 0812.3456.7890.", "call [PHONE]."),
        ("npwp 01.234.567.8-901.234", "npwp [NPWP]"),
        ("order 12345 of 2024", "order 12345 of 2024"),
        ("seventeen 32012345678901234", "seventeen 32012345678901234"),
        # Generated ids stay whole, even where a digit group looks like a phone number.
        ("task 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a done", "task 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a done"),
        ("message 081234567890aa00bb11cc22dd33ee44", "message 081234567890aa00bb11cc22dd33ee44"),
        (
            "task 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a call 0812-3456-7890",
            "task 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a call [PHONE]",
        ),
        ("call 0812-3456-7890-0b1c2d3e4f5a", "call [PHONE]-0b1c2d3e4f5a"),
        # A microsecond time without a birth date where an identity number has one is a time.
        ("at 1765612345678901 us", "at 1765612345678901 us"),
        ("at 1765610101678901 us", "at [NIK] us"),
    ],
)
def test_mask_pii(text, expected):
    assert mask_pii(text) == expected


class ListHandler(logging.Handler):
    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        self.lines.append(self.format(record))


@pytest.fixture
def logger():
    logger = logging.getLogger("tests.pii")
    logger.propagate = False
    handlers = [ListHandler(), ListHandler()]
    for handler in handlers:
        logger.addHandler(handler)
    yield logger, handlers
    for handler in handlers:
        logger.removeHandler(handler)
    logger.filters.clear()


def test_every_handler_writes_masked_message_and_set_up_is_idempotent(logger):
    log, handlers = logger
    init_regex_pii_logging_handler(logger_name="tests.pii")
    init_regex_pii_logging_handler(logger_name="tests.pii")
    assert sum(isinstance(f, RegexPIIFilter) for f in log.filters) == 1

    log.warning("user %s wrote", "a@b.io")
    assert [h.lines for h in handlers] == [["user [EMAIL] wrote"], ["user [EMAIL] wrote"]]


def test_disabled_flag_removes_masking(logger):
    log, handlers = logger
    init_regex_pii_logging_handler(logger_name="tests.pii")
    init_regex_pii_logging_handler(logger_name="tests.pii", pii_regex_process_enabled=False)
    log.warning("a@b.io")
    assert handlers[0].lines == ["a@b.io"]


def test_no_name_means_root_logger():
    root = logging.getLogger()
    try:
        init_regex_pii_logging_handler()
        assert any(isinstance(f, RegexPIIFilter) for f in root.filters)
    finally:
        root.filters[:] = [f for f in root.filters if not isinstance(f, RegexPIIFilter)]


PERSONAL = "budi.s@example.co.id 3201234567890123 +6281234567890 01.234.567.8-901.234"
MASKED = "[EMAIL] [NIK] [PHONE] [NPWP]"


def _record(level, *, exc=False, **extra):
    log = logging.getLogger("tests.pii")
    exc_info = None
    if exc:
        try:
            try:
                raise KeyError(PERSONAL)
            except KeyError as cause:
                raise ValueError(f"lookup failed for {PERSONAL}") from cause
        except ValueError:
            exc_info = sys.exc_info()
    return log.makeRecord("tests.pii", level, __file__, 1, "no personal data here", (), exc_info, extra=extra or None)


def test_exception_text_is_masked_for_every_formatter():
    record = _record(logging.ERROR, exc=True)
    assert RegexPIIFilter().filter(record) is True

    assert record.error["message"] == f"lookup failed for {MASKED}"
    assert record.error["code"] == "EXCEPTION"
    assert record.error["stacktrace"].startswith("Traceback (most recent call last):")
    assert "KeyError" in record.error["stacktrace"]  # the cause is there, masked too
    assert PERSONAL.split()[0] not in record.error["stacktrace"]
    plain = logging.Formatter("%(message)s").format(record)
    assert "ValueError: lookup failed for [EMAIL] [NIK] [PHONE] [NPWP]" in plain
    assert not any(item in plain for item in PERSONAL.split())


def test_a_warning_with_an_exception_gets_no_error_object():
    record = _record(logging.WARNING, exc=True)
    RegexPIIFilter().filter(record)
    assert "error" not in record.__dict__
    assert "[EMAIL]" in record.exc_text


def test_error_and_extra_attributes_are_masked_on_copies():
    error = {"message": f"refused {PERSONAL}", "code": "E42", "details": [PERSONAL, 7]}
    record = _record(logging.ERROR, error=error, customer=PERSONAL, count=3)
    RegexPIIFilter().filter(record)
    assert record.error == {"message": f"refused {MASKED}", "code": "E42", "details": [MASKED, 7]}
    assert record.customer == MASKED and record.count == 3
    assert error["message"] == f"refused {PERSONAL}"  # the caller's own object is untouched


def test_records_without_personal_data_are_left_alone():
    record = _record(logging.ERROR, exc=False, order="12345")
    before = dict(record.__dict__)
    RegexPIIFilter().filter(record)
    assert record.__dict__ == before


def test_numbers_held_as_ints_are_masked_and_times_kept():
    record = _record(logging.INFO, nik=3201234567890123, phone=6281234567890, micros=1765612345678901)
    RegexPIIFilter().filter(record)
    assert (record.nik, record.phone, record.micros) == ("[NIK]", "[PHONE]", 1765612345678901)


@pytest.fixture
def used_alone(monkeypatch):
    """The filter's own rules, as in a process where no host handed it a masker (one may have, in this one)."""
    monkeypatch.setattr(regex_pii_logger_handler, "_mask_text", mask_pii_and_secrets)
    monkeypatch.setattr(regex_pii_logger_handler, "_is_credential_name", names_credential)


KEY = "sk-live-51Habc"


@pytest.mark.parametrize(
    ("args", "extra", "message", "attribute"),
    [
        ((), {"api_key": KEY}, "no personal data here", "***"),
        ((), {"headers": {"x-api-key": KEY, "accept": "json"}}, "no personal data here",
         {"x-api-key": "***", "accept": "json"}),
        ((), {"pair": ("Authorization", KEY)}, "no personal data here", ("Authorization", "***")),
        (({"PGPASSWORD": KEY, "user": "budi"},), {}, "sent {'PGPASSWORD': '***', 'user': 'budi'}", None),
        ((f"password={KEY} to http://alice:Pw9x@db.example/?api_key={KEY} for budi.s@example.co.id",), {},
         "sent password=*** to http://***@db.example/?api_key=*** for [EMAIL]", None),
        # Readable controls: names of other things keep their values.
        ((), {"token_count": 512}, "no personal data here", 512),
        ((), {"author": "budi"}, "no personal data here", "budi"),
    ],
)
def test_used_alone_a_value_under_a_credential_s_name_is_hidden(used_alone, args, extra, message, attribute):
    record = logging.getLogger("tests.pii").makeRecord(
        "tests.pii", logging.INFO, __file__, 1, "sent %s" if args else "no personal data here", args, None, extra=extra
    )
    RegexPIIFilter().filter(record)
    assert record.getMessage() == message
    if extra:
        [name] = extra
        assert getattr(record, name) == attribute


@pytest.mark.parametrize(
    ("key", "hidden"),
    [("password", True), ("http.request.header.x-api-key", True), ("api_key", True), ("token_count", False),
     ("keyboard", False)],
)
def test_used_alone_telemetry_hides_a_value_under_a_credential_s_name(used_alone, key, hidden):
    assert is_credential_under(key, KEY) is hidden


def test_used_alone_telemetry_masks_the_secrets_an_error_text_quotes():
    scrub = error_text_scrubber(SentryConfig())
    assert scrub is not None
    text = f"login failed: password={KEY} at http://alice:Pw9x@db.example/ for budi.s@example.co.id"
    assert scrub(text, RuntimeError(text)) == "login failed: password=*** at http://***@db.example/ for [EMAIL]"
