"""Parsed JSON from a remote (a data part, metadata, whole tasks) digested and sized without recursion.

A remote's JSON may be nested as deep as the JSON parser reads (hundreds of levels), past what recursive
serializers take (pydantic's ends at about 250 levels): walked with a list instead, so such an answer is
read with the rest of the call rather than failing it.
"""

from __future__ import annotations

import hashlib
from collections.abc import Iterator
from typing import Any

from pydantic import BaseModel


class _Bracket(str):
    """An object's or a list's bracket among a walk's tokens, told apart from a string of the same text."""


_OBJECT = (_Bracket("{"), _Bracket("}"))
_LIST = (_Bracket("["), _Bracket("]"))


def json_tokens(value: Any) -> Iterator[Any]:
    """The scalars, keys and brackets of a parsed JSON value (models by their fields), in order."""
    stack: list[Any] = [value]
    while stack:
        item = stack.pop()
        if isinstance(item, BaseModel):
            item = item.__dict__
        if isinstance(item, dict):
            stack.append(_OBJECT[1])
            for key, child in reversed(item.items()):
                stack += [child, key]
            yield _OBJECT[0]
        elif isinstance(item, list | tuple):
            stack.append(_LIST[1])
            stack += reversed(item)
            yield _LIST[0]
        else:
            yield item


def json_digest(value: Any) -> bytes:
    """A digest telling apart any two different values (1, 1.0, true and "1" too)."""
    digest = hashlib.blake2b(digest_size=16)
    for token in json_tokens(value):
        text = str(token)
        digest.update(f"{type(token).__name__}:{len(text)}:".encode())
        digest.update(text.encode("utf-8", "surrogatepass"))
    return digest.digest()


def json_text_size(value: Any) -> int:
    """About the length of the value's JSON text: a quoted string or key and its separator, a number's digits."""
    return sum(
        2 if isinstance(token, _Bracket) else len(token) + 4 if isinstance(token, str) else len(str(token)) + 2
        for token in json_tokens(value)
    )
