"""Patterns with possessive repeats match the same texts on every supported Python, and the plain masker's are
compiled so."""

import ast
import inspect
import re

import pytest

from qorv_core import url_secrets
from qorv_core.regexes import compile_possessive_as_atomic, compile_regex

# (pattern, text, what a match at its start holds): repeats of a choice or over a lookaround stop where they must.
POSSESSIVE_ROWS = [
    (r"(?:[^&]|&(?!amp;))*+", "ab&x&amp;c", "ab&x"),
    (r"""(?:[^&#\\]|(?!\\[uU]0026)\\(?!["']))*+""", r"C1\u0026sid=S2", "C1"),
    (r"(((?!C).)++)", "ABC", "AB"),
    (r"(?:a|ab)++c", "ababc", None),
    (r"(?:(?=[ab])[ab])*+b", "aab", None),
    (r"(?P<k>a)?+(?(k)b|c)", "ab", "ab"),
    (r"x{2,3}+y", "xxxy", "xxxy"),
    (r"(?i:%(?:25)*+3D)", "%25253dx", "%25253d"),
    (r"(?>a|ab)*+(?:[^c]|c(?!d))*+", "abacx cd", "abacx "),
]


@pytest.mark.parametrize("compile_", [compile_regex, compile_possessive_as_atomic])
@pytest.mark.parametrize(("pattern", "text", "matched"), POSSESSIVE_ROWS)
def test_possessive_repeats_match_as_an_atomic_greedy_repeat(compile_, pattern, text, matched):
    found = compile_(pattern).match(text)
    assert (found and found.group()) == matched
    atomic = re.sub(r"(\*|\+|\?|\})\+", r"\1", pattern) if matched is None else None
    assert atomic is None or re.match(atomic, text)  # the greedy repeat alone would match: the row means something


def test_the_plain_masker_compiles_no_possessive_pattern_with_the_bare_re_module():
    # Before Python 3.11.5 a bare re.compile matches possessive repeats wrongly: only a literal without one may skip
    # compile_regex.
    calls = [node for node in ast.walk(ast.parse(inspect.getsource(url_secrets))) if isinstance(node, ast.Call)
             and isinstance(node.func, ast.Attribute) and isinstance(node.func.value, ast.Name)
             and node.func.value.id == "re" and node.func.attr not in ("escape", "error")]
    bare = [ast.unparse(call) for call in calls if not (
        call.args and isinstance(call.args[0], ast.Constant) and not re.search(r"[*+?}]\+", call.args[0].value))]
    assert bare == []
