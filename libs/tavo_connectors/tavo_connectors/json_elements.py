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

# The text is looked through in pieces of this many characters: each piece is split at its quotes (a list
# as long as its quotes, so bounded memory), and its pieces outside strings counted with `str.count`.
_PIECE_CHARS = 64 * 1024
_NOT_BACKSLASH = re.compile(r"[^\\]")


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
    """The elements `text` holds, weighed, or None as soon as they are more than `limit`.

    Counted at C speed, whatever the text holds, piece by piece: a piece's escaped backslashes and quotes
    are taken out first (a backslash only escapes inside a string in JSON; a piece never ends inside a run
    of backslashes), so every quote left opens or closes a string. Then the parts outside strings are
    joined and their `{`, `[` and `,` counted; each closed string counts once. A text that is no JSON is
    counted somehow, never above `rough_json_elements`.
    """
    count = 0
    inside = False  # whether the piece begins inside a string
    start = 0
    while start < len(text):
        end = start + _PIECE_CHARS
        if end < len(text) and text[end - 1] == "\\":  # to the character the run of backslashes escapes
            after = _NOT_BACKSLASH.search(text, end)
            end = after.end() if after is not None else len(text)
        piece = text[start:end]
        start = end
        if "\\" in piece:
            piece = piece.replace("\\\\", "").replace('\\"', "")
        split = piece.split('"')
        outside = "".join(split[1 if inside else 0 :: 2])
        closed = (len(split) - (0 if inside else 1)) // 2  # the quotes in it that close a string
        inside ^= (len(split) - 1) % 2 == 1
        count += (
            (outside.count("{") + outside.count("[")) * weights.container
            + outside.count(",") * weights.entry
            + closed * weights.string
        )
        del piece, split, outside
        if count > limit:
            return None
    return count
