import logging

import pytest

from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter, init_regex_pii_logging_handler, mask_pii


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("nik 3201234567890123 ok", "nik [NIK] ok"),
        ("mail budi.s@example.co.id now", "mail [EMAIL] now"),
        ("call +6281234567890", "call [PHONE]"),
        ("call 081234567890.", "call [PHONE]."),
        ("call 0812-3456-7890", "call [PHONE]"),
        ("npwp 01.234.567.8-901.234", "npwp [NPWP]"),
        ("order 12345 of 2024", "order 12345 of 2024"),
        ("seventeen 32012345678901234", "seventeen 32012345678901234"),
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
