"""Tool results nested one level past the interpreter's recursion limit and ten times it, with a text key or a date
(a key JSON cannot write) innermost, and a check that a text shows every level and the innermost value."""

import sys
from collections.abc import Callable
from datetime import date
from typing import Any

INNERMOST_VALUE = "BOTTOM"

# Each row: (the number of levels, taken when the test runs; the innermost map).
DEEP_RESULTS: dict[str, tuple[Callable[[], int], dict[Any, str]]] = {
    f"{key_kind}, {depth}": (levels, {key: INNERMOST_VALUE})
    for key_kind, key in (("a text key", "sky"), ("a date key", date(2026, 1, 1)))
    for depth, levels in (("limit + 1", lambda: sys.getrecursionlimit() + 1),
                          ("10 x limit", lambda: 10 * sys.getrecursionlimit()))
}


def nested(levels: int, innermost: dict[Any, str]) -> dict[Any, Any]:
    value: dict[Any, Any] = innermost
    for _ in range(levels):
        value = {"a": value}
    return value


def shows_whole(text: str, levels: int) -> bool:
    """Whether `text` writes every level of `nested(levels, ...)` and its innermost value, as JSON or as Python's
    text."""
    return levels in (text.count('"a": {'), text.count("'a': {")) and INNERMOST_VALUE in text
