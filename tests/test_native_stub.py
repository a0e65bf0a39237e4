"""The hand-written type stub of the compiled module names the same functions and parameters."""

import ast
from pathlib import Path

import qorv_agents
from qorv_agents import _native

STUB = Path(qorv_agents.__file__).with_name("_native.pyi")


def _parameters(source: str) -> dict[str, list[str]]:
    tree = ast.parse(source)
    return {node.name: [a.arg for a in node.args.args] for node in tree.body if isinstance(node, ast.FunctionDef)}


def _with_defaults(header: str, _doc: object, defaults: tuple | None = None) -> str:
    # nanobind writes each default as a backslash and N, the Nth entry of the defaults.
    for index, value in enumerate(defaults or ()):
        header = header.replace(f"\\{index}", repr(value))
    return header


def _module_source() -> str:
    # nanobind keeps each function's header, "def name(a: T, ...) -> R", as its first signature entry.
    headers = [
        _with_defaults(*getattr(_native, name).__nb_signature__[0]) + ": ..."
        for name in dir(_native)
        if not name.startswith("_") and hasattr(getattr(_native, name), "__nb_signature__")
    ]
    return "\n".join(headers)


def test_stub_matches_the_compiled_module():
    module = _parameters(_module_source())
    assert module, "the compiled module offers no functions"
    assert module == _parameters(STUB.read_text(encoding="utf-8"))


def test_stub_names_the_compiled_types():
    types = {name for name in dir(_native) if isinstance(getattr(_native, name), type)}
    stubbed = {node.name for node in ast.parse(STUB.read_text(encoding="utf-8")).body if isinstance(node, ast.ClassDef)}
    assert types and types == stubbed
