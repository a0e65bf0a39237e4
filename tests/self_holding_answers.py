"""Tool answers holding themselves (a back-reference), a small read-only map, or both, in each container a tool
returns, and what the model reads of each: "..." where the answer meets itself, a read-only map as an object."""

from __future__ import annotations

import dataclasses
from collections import deque
from collections.abc import Callable
from types import MappingProxyType
from typing import Any

from pydantic import BaseModel, ConfigDict


@dataclasses.dataclass(eq=False)
class Node:
    name: str
    meta: Any = None
    parent: Any = None


class NodeModel(BaseModel):
    model_config = ConfigDict(arbitrary_types_allowed=True)
    name: str
    meta: Any = None
    parent: Any = None


def _meta(with_map: bool) -> Any:
    return MappingProxyType({"a": 1}) if with_map else None


def _node(with_map: bool, itself: bool) -> Node:
    node = Node("n", _meta(with_map))
    node.parent = node if itself else None
    return node


def _model(with_map: bool, itself: bool) -> NodeModel:
    model = NodeModel(name="n", meta=_meta(with_map))
    model.parent = model if itself else None
    return model


def _deque(with_map: bool, itself: bool) -> deque[Any]:
    held: deque[Any] = deque(["n", _meta(with_map)])
    if itself:
        held.append(held)
    return held


def _list(with_map: bool, itself: bool) -> list[Any]:
    held: list[Any] = ["n", _meta(with_map)]
    if itself:
        held.append(held)
    return held


def _dict(with_map: bool, itself: bool) -> dict[str, Any]:
    held: dict[str, Any] = {"name": "n", "meta": _meta(with_map)}
    if itself:
        held["parent"] = held
    return held


def _set(with_map: bool, itself: bool) -> set[Any]:
    # A set holding a record (hashed by identity) that points back at the set.
    held: set[Any] = set()
    held.add(Node("n", _meta(with_map), held if itself else None))
    return held


MAKERS: dict[str, Callable[[bool, bool], Any]] = {
    "dataclass": _node, "pydantic model": _model, "deque": _deque, "list": _list, "dict": _dict,
    "set of records": _set,
}
SHAPES = {"holding itself": (False, True), "holding a read-only map": (True, False), "both": (True, True)}

# What the model reads of each answer: one holding itself and no map not a dict its Python text (which marks where
# it meets itself); one holding a read-only map as JSON, "..." where it meets itself.
TEXTS = {
    ("dataclass", "holding itself"): "Node(name='n', meta=None, parent=...)",
    ("dataclass", "holding a read-only map"): '{"name": "n", "meta": {"a": 1}, "parent": null}',
    ("dataclass", "both"): '{"name": "n", "meta": {"a": 1}, "parent": "..."}',
    ("pydantic model", "holding itself"): "name='n' meta=None parent='<Recursion on NodeModel with id={id}>'",
    ("pydantic model", "holding a read-only map"): '{"name": "n", "meta": {"a": 1}, "parent": null}',
    ("pydantic model", "both"): '{"name": "n", "meta": {"a": 1}, "parent": "..."}',
    ("deque", "holding itself"): "deque(['n', None, [...]])",
    ("deque", "holding a read-only map"): '["n", {"a": 1}]',
    ("deque", "both"): '["n", {"a": 1}, "..."]',
    ("list", "holding itself"): "['n', None, [...]]",
    ("list", "holding a read-only map"): '["n", {"a": 1}]',
    ("list", "both"): '["n", {"a": 1}, "..."]',
    ("dict", "holding itself"): "{'name': 'n', 'meta': None, 'parent': {...}}",
    ("dict", "holding a read-only map"): '{"name": "n", "meta": {"a": 1}}',
    ("dict", "both"): '{"name": "n", "meta": {"a": 1}, "parent": "..."}',
    ("set of records", "holding itself"): "{{Node(name='n', meta=None, parent=set(...))}}",
    ("set of records", "holding a read-only map"): '[{"name": "n", "meta": {"a": 1}, "parent": null}]',
    ("set of records", "both"): '[{"name": "n", "meta": {"a": 1}, "parent": "..."}]',
}
ROWS = [(kind, shape) for kind in MAKERS for shape in SHAPES]




def answer_and_text(kind: str, shape: str) -> tuple[Any, str]:
    """A fresh answer of the row and the text the model reads of it."""
    made = MAKERS[kind](*SHAPES[shape])
    text = TEXTS[kind, shape]
    return made, text.format(id=id(made)) if (kind, shape) in _FORMATTED else text


# Rows whose text names the answer's id, or holds a brace of Python's own text.
_FORMATTED = {("pydantic model", "holding itself"), ("set of records", "holding itself")}
