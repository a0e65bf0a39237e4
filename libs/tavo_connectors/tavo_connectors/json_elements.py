"""Counting the elements of a JSON text before it is parsed.

A parsed JSON value costs far more memory than its text (`{},` is 3 bytes of text and about 70 bytes
as a Python object), so a bound on an answer's bytes alone lets it parse to many times its size. The
elements counted here are strings, the openings of objects and arrays, and the commas before entries:
never more than the strings, objects, arrays and entries the text holds, and every Python object a
parse makes is one of them or an entry.
"""

from __future__ import annotations

import re
from typing import NamedTuple

# One counted element: a string (escapes included, so that nothing inside it counts), or the
# opening of an object or array, or the comma before an entry.
# Possessive: a repeat that keeps no way back keeps no memory per escape either.
_JSON_ELEMENT = re.compile(r'"[^"\\]*+(?:\\.[^"\\]*+)*+"|[{\[,]', re.DOTALL)


class ElementWeights(NamedTuple):
    """What each kind of element counts for, where some cost far more than others once parsed."""

    container: int = 1  # the opening of an object or array
    string: int = 1
    entry: int = 1  # the comma before an entry (a number in a list, say)


EVERY_ELEMENT_ONCE = ElementWeights()


def rough_json_elements(content: bytes | bytearray, weights: ElementWeights = EVERY_ELEMENT_ONCE) -> int:
    """At least the elements `content` holds, weighed, counted at C speed (commas and quotes inside
    strings too)."""
    return (
        (content.count(b"{") + content.count(b"[")) * weights.container
        + content.count(b",") * weights.entry
        + content.count(b'"') // 2 * weights.string
    )


def json_elements_within(text: str, limit: int, weights: ElementWeights = EVERY_ELEMENT_ONCE) -> int | None:
    """The elements `text` holds, weighed, or None as soon as they are more than `limit`."""
    count = 0
    if weights == EVERY_ELEMENT_ONCE:
        for count, _ in enumerate(_JSON_ELEMENT.finditer(text), start=1):
            if count > limit:
                return None
        return count
    for match in _JSON_ELEMENT.finditer(text):
        first = text[match.start()]
        count += weights.string if first == '"' else weights.entry if first == "," else weights.container
        if count > limit:
            return None
    return count
