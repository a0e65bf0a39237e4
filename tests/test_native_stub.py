"""The hand-written type stub of the compiled module names the same functions and parameters."""

import ast
from pathlib import Path

import qorv_agents
from qorv_agents import _native

STUB = Path(qorv_agents.__file__).with_name("_native.pyi")


def _parameters(source: str) -> dict[str, list[str]]:
    tree = ast.parse(source)
    return {node.name: [a.arg for a in node.args.args] for node in tree.body if isinstance(node, ast.FunctionDef)}


def _module_source() -> str:
    # nanobind keeps each function's header, "def name(a: T, ...) -> R", as its first signature entry.
    headers = [
        getattr(_native, name).__nb_signature__[0][0] + ": ..."
        for name in dir(_native)
        if not name.startswith("_") and callable(getattr(_native, name))
    ]
    return "\n".join(headers)


def test_stub_matches_the_compiled_module():
    module = _parameters(_module_source())
    assert module, "the compiled module offers no functions"
    assert module == _parameters(STUB.read_text(encoding="utf-8"))
