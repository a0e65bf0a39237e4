"""Compiling patterns that use possessive quantifiers ("*+", "++", "?+", "{m,n}+") on every supported Python.

Before Python 3.11.5 the re module matched a possessive repeat of a subpattern holding a choice or a lookaround
wrongly: `(?:[^&]|&(?!amp;))*+` may run on past the "&amp;" it must stop at. There each possessive repeat is
compiled as the greedy repeat inside an atomic group, which matches the same texts and is what later Pythons do
themselves.
"""

from __future__ import annotations

import re
import sys
from typing import Any

_POSSESSIVE_REPEATS_SOUND = sys.version_info >= (3, 11, 5)


def compile_regex(pattern: str, flags: int = 0) -> re.Pattern[str]:
    """`re.compile(pattern, flags)`, its possessive repeats matched soundly on this Python."""
    if _POSSESSIVE_REPEATS_SOUND:
        return re.compile(pattern, flags)
    return compile_possessive_as_atomic(pattern, flags)


def compile_possessive_as_atomic(pattern: str, flags: int = 0) -> re.Pattern[str]:
    """`pattern` compiled with each possessive repeat written as the greedy repeat in an atomic group."""
    from re import _compiler, _parser  # type: ignore[attr-defined]  # the re module's own parts (3.11 on)

    tree = _parser.parse(pattern, flags)
    _rewrite(tree, _parser)
    compiled: re.Pattern[str] = _compiler.compile(tree, flags)
    return compiled


def _rewrite(node: Any, parser: Any) -> None:
    for index, (op, arguments) in enumerate(node.data):
        arguments = _rewritten(arguments, parser)
        if op is parser.POSSESSIVE_REPEAT:
            op, arguments = parser.ATOMIC_GROUP, parser.SubPattern(node.state, [(parser.MAX_REPEAT, arguments)])
        node.data[index] = (op, arguments)


def _rewritten(arguments: Any, parser: Any) -> Any:
    # A node's arguments hold its subpatterns directly, or in tuples and lists (a choice's, a repeat's).
    if isinstance(arguments, parser.SubPattern):
        _rewrite(arguments, parser)
        return arguments
    if isinstance(arguments, tuple):
        return tuple(_rewritten(part, parser) for part in arguments)
    if isinstance(arguments, list):
        return [_rewritten(part, parser) for part in arguments]
    return arguments
