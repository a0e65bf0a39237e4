# Types of the compiled module built from native/; tests/test_native_stub.py keeps the two in step.
import logging
from collections.abc import Callable
from typing import Any

def render_standard_line(
    levelname: object,
    created: object,
    message: object,
    error: object | None,
    attributes: dict[str, Any],
    message_color: str,
    fallback_task_name: object | None,
    add_task_name: bool,
    mask: bool = True,
) -> str:
    """Render the standardized JSON log line of one record."""
def mask_text(text: str) -> str:
    """The text with its secrets and personal data masked."""
def mask_secrets(text: str) -> str:
    """The text with its secrets masked (URLs' user parts and credential query values, credentials' values after their names, cookies' values, tokens after Bearer/Basic); personal data kept."""
def is_credential_name(name: str) -> bool:
    """Whether a name (a header's, a field's, a mapping's key) says that its value is a credential."""
def small_number_of_a_key(name: str, shown: str) -> bool:
    """Whether `shown` is a number of at most four digits under a name of a key of data ("sort_key"): an index or a count, kept readable under that credential-like name."""
def masked_structure(value: object, name: object = None, shown: Callable[[str], object] | None = None) -> Any:
    """A value as a log record or a repr shows it, the record walk's rules applied to the structures it holds (a credential's name masks its value: mapping keys, named tuples' fields, pairs, name/value records, command lines); under `name` when it names a credential. `shown` (for a repr) makes an object whose repr is a given text: other objects are then shown by their masked repr, deep nesting as '[...]'."""
def mask_record_attributes(attributes: dict[Any, Any]) -> None:
    """Mask, in place, every attribute of a log record's __dict__ that is not one a record is made with."""
def mask_record(record: logging.LogRecord) -> str | None:
    """Mask a record carrying no exception in place and mark it; its masked message, else None."""
def mark_masked(record: logging.LogRecord, message: str) -> None:
    """Remember the record as the one masked last in this thread, with its merged message."""
def masked_message(record: logging.LogRecord) -> str | None:
    """The merged message of the record masked last in this thread, if it is this one and unchanged."""

class RecordFilter:
    """The masking filter of a logger: masks each record once, in place, before any handler sees it."""

    def __init__(self, rest: Callable[[logging.LogRecord], str]) -> None: ...
    def filter(self, record: logging.LogRecord) -> bool: ...

def set_up_package_logger(cls: type) -> None:
    """Give a logging.Logger subclass the core's _log, which makes logging's own record in the core."""
def package_records_made_here() -> bool:
    """Whether this Python's logging is one whose records the core makes (else logging makes them)."""
def set_up_standardized_formatter(
    cls: type, colors: dict[int, str], default_color: str, without_attributes: Callable[..., str], max_length: int
) -> None:
    """Give the standardized formatter the core's format for the usual record; others go to its _format."""
