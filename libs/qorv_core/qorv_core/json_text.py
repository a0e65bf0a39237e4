"""JSON text of a value that may hold what JSON cannot write, and the distinct texts of a map's keys.

One rule for every writer: a tool's answer to the graph agent, a tool's result sent to a model, the keys a log
record's walk rewrites.
"""

import json
from typing import Any

# The keys JSON writes as they are; any other key of a map is written as its text.
_JSON_KEYS = (str, int, float, bool, type(None))


def distinct_keys(keys: list[Any], masked: list[Any]) -> list[Any]:
    """The masked keys of one mapping (or one record's attribute names), none of them lost to another: two keys that
    mask to the same text (two e-mails, two identity numbers) or a masked key meeting a key already written as that
    text would keep one entry of the two. A key the walk left as it was keeps its text; each masked key that meets
    a key taken before it gets the first free "#2", "#3", ... after its text, in the mapping's order. Linear in the
    number of keys: the next number of each text is remembered, and each taken key is met at most once."""
    kept = [new is key or (isinstance(key, str) and type(new) is str and new == key) for key, new in zip(keys, masked)]
    if all(kept):
        return masked
    taken = {key for key, keep in zip(keys, kept) if keep}
    following: dict[str, int] = {}
    distinct = []
    for key, text, keep in zip(keys, masked, kept):
        if keep:
            distinct.append(key)
            continue
        if type(text) is str and text in taken:
            number = following.get(text, 2)
            while f"{text}#{number}" in taken:
                number += 1
            following[text] = number + 1
            text = f"{text}#{number}"
        taken.add(text)
        distinct.append(text)
    return distinct


def json_text(value: Any) -> str:
    """`value` as JSON, a value or a map's key JSON cannot write (a time, a set, bytes, a date or a pair as a key) as
    its text; two keys written as one text are both kept ("2026-01-01#2"). Raises ValueError for a value holding
    itself, as JSON's writer does."""
    try:
        written = _with_text_keys(value, set())
    except RecursionError:
        # Nested deeper than a walk in Python goes: JSON's own writer, which goes deeper, writes it as it is.
        written = value
    return json.dumps(written, ensure_ascii=False, default=_as_text)


def _with_text_keys(value: Any, open_containers: set[int]) -> Any:
    """`value` with every map in it whose keys are not all text rebuilt with its keys as their text; `value`
    itself where it holds none."""
    if isinstance(value, dict):
        items: Any = value.items()
    elif isinstance(value, list | tuple):
        items = enumerate(value)
    else:
        return value
    if id(value) in open_containers:
        raise ValueError("a value holding itself")
    open_containers.add(id(value))
    changed = {key: written for key, item in items if (written := _with_text_keys(item, open_containers)) is not item}
    open_containers.discard(id(value))
    if isinstance(value, dict):
        # Keys that are all text are written as they are (a map holds each once).
        if not changed and all(isinstance(key, str) for key in value):
            return value
        # Each other key as the text JSON writes for it (`1`, `true`) or its own text; one that meets another
        # key's text is told apart by a number ("2026-01-01#2"), so that no value is written over.
        keys = list(value)
        written = distinct_keys(keys, [key if isinstance(key, str) else _key_text(key) for key in keys])
        return {text: changed.get(key, item) for text, (key, item) in zip(written, value.items(), strict=True)}
    if not changed:
        return value
    return [changed.get(index, item) for index, item in enumerate(value)]


def _key_text(key: Any) -> str:
    return json.dumps(key) if isinstance(key, _JSON_KEYS) else _as_text(key)


def _as_text(value: Any) -> str:
    """A value JSON cannot write, as text: its `str`, or its `repr` where `str` fails (a closed session's row)."""
    try:
        return str(value)
    except Exception:  # noqa: BLE001 - any failure of a value's own str
        return repr(value)
