"""Keys that mask to the same text keep every entry: two e-mails, two identity numbers, two URLs with passwords as
a mapping's keys (or as a record's attribute names) each keep their value, the later one numbered ("[EMAIL]#2"),
and a key already written as that text keeps it.

A table of key kinds (`KEY_KINDS`) x each place a mapping stands in a record (`PLACES`) x each handler that gets
the record (the sinks of the record-masking table) x a package logger or a host's own one (written by the package's
handler), then the core's walk and the plain-Python one giving the same keys, and 10,000 colliding keys walked in
linear time.
"""

from __future__ import annotations

import json
import logging
import time
from collections.abc import Callable
from typing import Any

import pytest

from qorv_agents.utils.logger_manager import LoggerManager
from tests.logging.test_record_masking import COLOR, SINKS, open_logging  # noqa: F401  # the fixture

EMAIL, OTHER_EMAIL = "budi.s@example.co.id", "ani.w@example.co.id"

# Each kind: two keys that mask to one text, and the keys the walk makes of them. The last two meet a key already
# written as that text, which keeps it.
KEY_KINDS: dict[str, tuple[tuple[Any, Any], tuple[str, str]]] = {
    "identity number": (("3201234567890123", "3201234567890124"), ("[NIK]", "[NIK]#2")),
    "identity number as int": ((3201234567890123, 3201234567890124), ("[NIK]", "[NIK]#2")),
    "e-mail": ((EMAIL, OTHER_EMAIL), ("[EMAIL]", "[EMAIL]#2")),
    "phone": (("081234567890", "+62 812-3456-7891"), ("[PHONE]", "[PHONE]#2")),
    "url with a password": (("http://alice:pw-S3CRET-a@db.internal/x", "http://bob:pw-S3CRET-b@db.internal/x"),
                            ("http://***@db.internal/x", "http://***@db.internal/x#2")),
    "a key equal to another's masked text": (("[EMAIL]", EMAIL), ("[EMAIL]", "[EMAIL]#2")),
    "a masked key before a key equal to its text": ((EMAIL, "[EMAIL]"), ("[EMAIL]#2", "[EMAIL]")),
}
LEAKS = [str(key) for keys, _ in KEY_KINDS.values() for key in keys if "[" not in str(key)]


def _entries(index: int) -> dict[Any, str]:
    keys, _ = list(KEY_KINDS.values())[index]
    return {key: f"kept-{index}-{place}" for place, key in enumerate(keys)}


# Where the mapping stands: each logs the two entries of one kind.
PLACES: dict[str, Callable[[logging.Logger, dict[Any, str]], None]] = {
    "extra's mapping": lambda log, entries: log.warning("saved", extra={"payload": {"rows": [entries]}}),
    "extra's names": lambda log, entries: log.warning("saved", extra=entries),
    "argument's mapping": lambda log, entries: log.warning("saved %s of %s", [entries], "rows"),
    "argument, a mapping": lambda log, entries: log.warning("saved %s", entries),
}
# Where records come from: a logger of the package, to every handler; and a host's own logger, whose records only
# the package's formatters mask (from a masked copy: the host's other handlers get its records as it made them).
SOURCES = {
    "package logger": lambda: LoggerManager().get_logger("qorv_agents.tests.masked_keys"),
    "host's logger": lambda: logging.getLogger("host.tests.masked_keys"),
}
# The traditional line writes the message alone: the extra attributes are no part of it.
CELLS = [
    pytest.param(place, sink, source, id=f"{place}-{sink_name}-{source}")
    for place in PLACES
    for sink_name, sink in SINKS.items()
    for source in SOURCES
    if not (sink_name == "package handler, traditional" and place.startswith("extra"))
    and (source == "package logger" or sink_name.startswith("package handler"))
]


def _read(text: str) -> str:
    """What arrived, each JSON line read as JSON would read it: two members under one key keep the last."""
    lines = []
    for line in COLOR.sub("", text).splitlines():
        try:
            lines.append(repr(json.loads(line)))
        except ValueError:
            lines.append(line)
    return "\n".join(lines)


@pytest.mark.parametrize(("place", "sink", "source"), CELLS)
def test_keys_masking_to_one_text_keep_every_entry(open_logging, place, sink, source):
    log = SOURCES[source]()
    with sink(log) as arrived:
        for index in range(len(KEY_KINDS)):
            PLACES[place](log, _entries(index))
        log.warning("end of the colliding keys")
        text = _read(arrived())
    assert "end of the colliding keys" in text
    lost = [value for index in range(len(KEY_KINDS)) for value in _entries(index).values() if value not in text]
    assert lost == [] and [leak for leak in LEAKS if leak in text] == []


# ---- the core's walk and the plain-Python one ------------------------------------------------------------------


def _walks() -> dict[str, tuple[Callable[[Any], Any], Callable[[dict[Any, Any]], None]]]:
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes, masked_value

    from qorv_agents import _native
    from qorv_agents.utils import log_record_masking  # noqa: F401  # the plain walk told the core's text masker

    return {
        "core": (_native.masked_structure, _native.mask_record_attributes),
        "plain-Python walk": (masked_value, mask_attributes),
    }


# The keys of one mapping and what the walk makes of them, in order.
NUMBERED = {
    **KEY_KINDS,
    "three, the second number taken": ([EMAIL, "[EMAIL]#2", OTHER_EMAIL, "c.d@example.com"],
                                       ["[EMAIL]", "[EMAIL]#2", "[EMAIL]#3", "[EMAIL]#4"]),
    "a numbered key masked": ([EMAIL, OTHER_EMAIL, f"{EMAIL}#2"], ["[EMAIL]", "[EMAIL]#2", "[EMAIL]#2#2"]),
    "kinds apart": ([EMAIL, "3201234567890123", OTHER_EMAIL, 3201234567890124],
                    ["[EMAIL]", "[NIK]", "[EMAIL]#2", "[NIK]#2"]),
    "nothing masked": (["a", 1, "b"], ["a", 1, "b"]),
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize(("keys", "shown"), NUMBERED.values(), ids=NUMBERED.keys())
def test_the_walks_number_colliding_keys_alike(walk, keys, shown):
    masked_value, mask_attributes = _walks()[walk]
    values = [f"value {index}" for index in range(len(keys))]
    walked = masked_value({"rows": [dict(zip(keys, values))]})
    assert list(walked["rows"][0].items()) == list(zip(shown, values))
    # A record's attribute names, beside the attributes a record is made with.
    attributes = {"name": "qorv_agents.tests", "msg": "saved", **dict(zip(keys, values))}
    mask_attributes(attributes)
    assert list(attributes.items()) == [("name", "qorv_agents.tests"), ("msg", "saved"), *zip(shown, values)]


# ---- one past the size ---------------------------------------------------------------------------------------

def _best_seconds(work: Callable[[], Any], repeats: int = 3) -> float:
    # The process's own time: a machine loaded by other work stretches the clock on the wall, not this.
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        work()
        best = min(best, time.process_time() - start)
    return max(best, 1e-4)


COLLIDING = {
    "e-mails": lambda count: {f"user{index}@example.com": index for index in range(count)},
    "e-mails after their numbered texts": lambda count: {
        **{f"[EMAIL]#{index}": -index for index in range(2, count // 2)},
        **{f"user{index}@example.com": index for index in range(count // 2)},
    },
}


@pytest.mark.parametrize("walk", ["core", "plain-Python walk"])
@pytest.mark.parametrize("make", COLLIDING.values(), ids=COLLIDING.keys())
def test_ten_thousand_colliding_keys_are_walked_in_linear_time(walk, make):
    """Every entry is kept, and ten times the keys take about ten times as long (the bound leaves room for a loaded
    machine; a square would take 100x)."""
    masked_value, mask_attributes = _walks()[walk]
    small, large = make(1_000), make(10_000)
    walked = masked_value(large)
    assert len(walked) == len(large) and sorted(walked.values()) == sorted(large.values())
    for walk_once in (masked_value, lambda mapping: mask_attributes(dict(mapping))):
        base = _best_seconds(lambda: walk_once(small))
        assert _best_seconds(lambda: walk_once(large), repeats=2) < 40 * base
