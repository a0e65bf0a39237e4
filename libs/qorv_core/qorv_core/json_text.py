"""JSON text of a value that may hold what JSON cannot write, and the distinct texts of a map's keys.

One rule for every writer: a tool's answer to the graph agent, a tool's result sent to a model, the keys a log
record's walk rewrites.
"""

import dataclasses
import json
import sys
import sysconfig
from collections import ChainMap, deque
from collections.abc import Callable, Iterable, Iterator, Mapping
from itertools import islice
from typing import Any, TypeGuard

import pydantic

# The keys JSON writes as they are; any other key of a map is written as its text.
_JSON_KEYS = (str, int, float, bool, type(None))

# A map not a dict may make a new map on every read (a lazily loaded tree), which no check of the maps already open
# finds to be endless: one inside this many other such maps, or read after this many of them, is written as a
# placeholder naming its type (`_unshown`), so that the walk ends. Far past a real record (10,000 read-only files,
# 100,000 with their fields' maps).
_MAPS_DEEP = 10_000
_MAPS_READ = 100_000
# The entries read from such maps by one walk, so that a wide one made fresh on every read does not write its width
# times the maps read: past them, every further map not a dict (one read in part among them) is a placeholder too.
# Never its own text there: a map over a cursor that never ends may list its rows in it, read until memory runs out.
# Ten for each of the maps read above.
_MAP_ENTRIES_READ = 1_000_000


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


def json_text(value: Any, form: Callable[[Any], Any] | None = None) -> str:
    """`value` as JSON, a value or a map's key JSON cannot write (a time, a set, bytes, a date or a pair as a key) as
    its text; two keys written as one text are both kept ("2026-01-01#2"). Written as `json.dumps` writes (", ",
    ": ", not ASCII-escaped), at any depth: the walk keeps its own stack, so a value nested deeper than Python's
    recursion goes is written as a shallow one is. Raises ValueError for a value holding itself, as JSON's writer
    does, so that it is shown by its Python text, which marks where it meets itself; one also holding a map not a
    dict (whose Python text may list a cursor's rows, or read a map read once again) is written with "..." where it
    meets itself, as that text would mark it, and the rest as JSON. A writer with forms of its own gives `form`: a
    value JSON cannot write that holds no map not a dict (a set, a dataclass; one in such a map's entries too) is
    written as what `form` returns for it, or as its text where that is the value itself."""
    try:
        # JSON's own writer, about six times faster than the walk, writes the same text unless the value is deeper
        # than it goes, has a key it cannot write, or one map's keys are written as one text (1 and "1"): reading
        # the text back finds those maps.
        # The maps JSON's writer read are kept for the walk, so that each is read once (a cursor's rows only once).
        reads = _MapReads(form)
        text = json.dumps(value, ensure_ascii=False, default=reads.as_json)
        json.loads(text, object_pairs_hook=_keys_apart)
        return text
    except (TypeError, ValueError, RecursionError):
        reads.again()
        return _walked_text(value, reads)


def _keys_apart(pairs: list[tuple[str, Any]]) -> None:
    if len(pairs) > 1 and len({key for key, _ in pairs}) != len(pairs):
        raise ValueError("two keys of one map written as one text")


def _walked_text(value: Any, reads: "_MapReads | None" = None, marks_itself: bool | None = None) -> str:
    """`json_text`, written by a walk that keeps its own stack, reading maps not dicts by `reads`. A container met
    again inside itself is written "..." where `marks_itself` (None: where the value holds a map not a dict), else
    raises ValueError."""
    pieces: list[str] = []
    # Values still to write, and the texts (_Piece) and closing brackets (_Close) between them, last first.
    stack: list[Any] = [value]
    # The containers being written, kept alive until closed: the id of a map made fresh on a read and let go would
    # be taken by the next fresh one, which would be read as a map holding itself.
    open_containers: dict[int, Any] = {}
    maps_open = 0
    reads = reads if reads is not None else _MapReads()
    while stack:
        item = stack.pop()
        kind = type(item)
        if kind is _Piece:
            pieces.append(item)
        elif kind is _Close:
            pieces.append(item.bracket)
            del open_containers[item.ident]
            maps_open -= item.not_dict
        elif item is None:
            pieces.append("null")
        elif item is True:
            pieces.append("true")
        elif item is False:
            pieces.append("false")
        elif isinstance(item, str):
            pieces.append(_string_text(item))
        elif isinstance(item, int):
            pieces.append(_int_text(item))
        elif isinstance(item, float):
            pieces.append(_float_text(item))
        elif isinstance(item, list | tuple | Mapping) or reads.holds_map(item):
            container = reads.opened(item, maps_open)
            if isinstance(container, str):  # a map past the bounds, or failing as it is read
                pieces.append(_string_text(container))
                continue
            not_dict = isinstance(item, Mapping) and not isinstance(item, dict)
            if not container:
                pieces.append("{}" if isinstance(container, dict) else "[]")
                continue
            # The map as it was given stands for its copy: a read-only map holding itself is found.
            ident = id(item)
            if ident in open_containers:
                if marks_itself is None:
                    marks_itself = holds_map(value)
                if not marks_itself:
                    raise ValueError("a value holding itself")
                pieces.append(_ITSELF)
                continue
            open_containers[ident] = item
            maps_open += not_dict
            item = container
            if isinstance(item, dict):
                stack.append(_Close(ident, "}", not_dict))
                entries = list(item.items())
                keys = [key for key, _ in entries]
                texts = keys if all(isinstance(key, str) for key in keys) else _text_keys(keys, reads)
                for index in range(len(entries) - 1, -1, -1):
                    stack.append(entries[index][1])
                    stack.append(_Piece(("{" if index == 0 else ", ") + _string_text(texts[index]) + ": "))
            else:
                stack.append(_Close(ident, "]", not_dict))
                for index in range(len(item) - 1, 0, -1):
                    stack.append(item[index])
                    stack.append(_COMMA)
                stack.append(item[0])
                stack.append(_OPEN_LIST)
        else:
            shaped = reads.form(item) if reads.form is not None else item
            if shaped is not item:
                stack.append(shaped)
                continue
            pieces.append(_string_text(_as_text(item, reads)))
    return "".join(pieces)


def shown_text(value: Any) -> str:
    """`value`'s own text (`str`), or where that fails its JSON text (a map or list nested deeper than Python's text
    goes), its repr or a placeholder (a value whose own `str` raises, a set with no text), so that showing a value to
    a reader or a log never ends a run. A map not a dict is never shown by its own text where it holds more entries
    than `map_read_once` reads or its entries cannot be read (its placeholder), nor where it holds or lies in a
    dict, list or tuple, a set, deque, dataclass or pydantic model (the container's JSON text, as `json_text` writes
    it within its bounds, a set or deque as a list, a dataclass or model as an object of its fields, "..." where it
    meets itself): that text may list a cursor's rows without end, and would read a map read once a second time."""
    return _shown(value, _ExceptionsLeft())


def _shown(value: Any, exceptions: "_ExceptionsLeft") -> str:
    """`shown_text`, the exceptions it writes from their arguments counted by `exceptions`."""
    if isinstance(value, Mapping) and not isinstance(value, dict):
        try:
            read = map_read_once(value)
        except Exception:  # noqa: BLE001 - entries that cannot be read: its own text may read them without end
            return _unshown(value)
        if isinstance(read, str):
            return read
        if holds_map(read) or holds_unread_map(read):
            return _json_or_unshown(read, value)
        if not _host_map(value):
            return _own_text(value)  # a library's map, held in memory: its text is written for a reader
        # Its type and the entries as read: its own text would read it again (one read once would show none).
        return f"{type(value).__name__}({_own_text(read)})"
    if isinstance(value, BaseException) and holds_unread_map(value):
        return _exception_text(value, exceptions)
    if _is_container(value) and holds_map(value):
        return _json_or_unshown(value, value)
    return _own_text(value)


class _ExceptionsLeft:
    """How many more exceptions one showing of a value writes from their arguments (`_exception_text`): past them,
    each is its placeholder, so that exceptions held in one another's arguments without end are shown in bounded
    time, depth and length."""

    __slots__ = ("left",)

    def __init__(self) -> None:
        self.left = _MOST_EXCEPTIONS

    def take(self) -> bool:
        self.left -= 1
        return self.left >= 0


def _exception_text(exception: BaseException, exceptions: _ExceptionsLeft | None = None) -> str:
    """An exception's text made as a built-in exception's is, never by its own text (a host's class's too), which
    may read a map it or an exception chained to it holds without end: a group's from its message and the count of
    its members, none of which it reads ("failed (250 sub-exceptions)"); any other's from its arguments, each as
    `shown_text` shows it. Past the exceptions one showing writes (`exceptions`), its placeholder."""
    exceptions = exceptions if exceptions is not None else _ExceptionsLeft()
    if not exceptions.take():
        return _unshown(exception)
    if isinstance(exception, BaseExceptionGroup):
        # The group's own fields, as its built-in text reads them (a subclass's attributes of those names aside).
        message = _GROUP_MESSAGE.__get__(exception)
        count = len(_GROUP_MEMBERS.__get__(exception))
        shown = message if type(message) is str else _shown(message, exceptions)
        return f"{shown} ({count} sub-exception{'s' if count > 1 else ''})"
    args = exception.args if type(exception.args) is tuple else ()
    if not args:
        return ""
    if len(args) == 1:
        return _shown(args[0], exceptions)
    if not any(isinstance(arg, BaseException) and holds_unread_map(arg) for arg in args):
        return _shown(args, exceptions)
    # Written as the arguments' own text would be, but an exception among them by its arguments: that text reads
    # the exception's repr, and so the map it holds, without end.
    return f"({', '.join(_argument_text(arg, exceptions) for arg in args)})"


def _argument_text(argument: Any, exceptions: _ExceptionsLeft) -> str:
    """One of an exception's arguments as its arguments' text shows it (its repr), an exception by `_exception_text`."""
    if isinstance(argument, BaseException):
        inner = _exception_text(argument, exceptions)
        if len(inner) > _ARGUMENT_SHOWN:
            # Quoted again at each level of exceptions held in one another, the text would double per level: cut at
            # a blank, so that no key is left too short for the maskers to know.
            inner = inner[: max(inner.rfind(" ", 0, _ARGUMENT_SHOWN), 0)] + "…"
        return f"{type(argument).__name__}({inner!r})"
    shown = _shown(argument, exceptions)
    return repr(shown) if isinstance(argument, str) else shown


_GROUP_MESSAGE = BaseExceptionGroup.__dict__["message"]
_GROUP_MEMBERS = BaseExceptionGroup.__dict__["exceptions"]


def _own_text(value: Any) -> str:
    try:
        return str(value)
    except Exception:  # noqa: BLE001 - RecursionError, or a value's own str failing
        pass
    if not isinstance(value, dict | list | tuple):
        return _as_text(value)  # its repr, else a placeholder: unquoted, as its text would be
    try:
        return json_text(value)
    except Exception:  # noqa: BLE001 - nested that deep and holding itself
        return _unshown(value)


def _json_or_unshown(written: Any, value: Any) -> str:
    """A container holding a map not a dict as `json_text` writes it ("..." where it meets itself), or where even
    that fails its placeholder: Python's text of it would read the maps' own texts."""
    try:
        return json_text(written)
    except Exception:  # noqa: BLE001 - no text for it at all
        return _unshown(value)


def _held(item: Any) -> list[Any]:
    # The values of a dict (its keys too: a pair as a key), list or tuple, as a walk of them meets them.
    return [*item.keys(), *item.values()] if isinstance(item, dict) else list(item)


# The containers whose own text is the texts of what they hold: the walk writes a dict, list or tuple itself, and
# any other of them (a set, a deque, a dataclass, a pydantic model) as its text.
_CONTAINERS = (dict, list, tuple, set, frozenset, deque)


def _is_container(value: Any) -> bool:
    return isinstance(value, _CONTAINERS) or _is_record(value)


def _is_record(value: Any) -> bool:
    """Whether a value is a dataclass or a pydantic model (not such a class) whose own text is its fields' texts: its
    class writes it as the library does. One with a text of its own (a `__repr__` or `__str__` of the host's) is
    written by that text: it may hide what its fields hold."""
    kind = type(value)
    if isinstance(value, pydantic.BaseModel):
        return kind.__repr__ is pydantic.BaseModel.__repr__ and kind.__str__ is pydantic.BaseModel.__str__
    if not dataclasses.is_dataclass(value) or isinstance(value, type):
        return False
    # The text the dataclass wrote for it: its function's code is the wrapper in the dataclasses module.
    generated = getattr(getattr(kind.__repr__, "__code__", None), "co_filename", None) == dataclasses.__file__
    return generated and kind.__str__ is object.__str__


def _contents(item: Any) -> list[Any]:
    """What a container's own text shows: a dict's keys and values, the items of the others, a record's fields."""
    if isinstance(item, _CONTAINERS):
        return _held(item)
    return [value for _, value in _fields(item)]


def _fields(item: Any) -> list[tuple[str, Any]]:
    """A dataclass's or a pydantic model's fields (a model's extra fields after them) by name and their values, as
    its own text shows them."""
    # Only those its own text shows: a field declared with repr=False (a password, a connection string) never is.
    if isinstance(item, pydantic.BaseModel):
        shown = [name for name, info in type(item).model_fields.items() if info.repr]
        names = [*shown, *(item.__pydantic_extra__ or {})]
    else:
        names = [field.name for field in dataclasses.fields(item) if field.repr]
    fields = []
    for name in names:
        try:
            fields.append((name, getattr(item, name)))
        except Exception:  # noqa: BLE001 - a field never set: its text shows no value either
            pass
    return fields


def holds_map(value: Any) -> bool:
    """Whether a container (a dict, list, tuple, set, deque, dataclass or pydantic model) holds a map not a dict at
    any depth, by a walk keeping its own stack that enters each container once, so that one holding itself ends:
    linear in what it holds."""
    entered: set[int] = set()
    stack: list[Any] = [value]
    while stack:
        item = stack.pop()
        if _is_container(item):
            if id(item) not in entered:
                entered.add(id(item))
                stack.extend(_contents(item))
        elif isinstance(item, Mapping):
            return True
    return False


# How many exceptions (those chained to one another, a group's members, those held) `holds_unread_map` looks into:
# past them, a value is taken to hold such a map.
_MOST_EXCEPTIONS = 100
# How much of an exception held among another's arguments that one's text shows.
_ARGUMENT_SHOWN = 2_000


def holds_unread_map(value: Any) -> bool:
    """Whether a value is or holds a map not a dict whose own text must not be read: one of the host's own classes
    (`_host_map`: told without reading it), or any other past the bounds on such maps or whose entries cannot be
    read (`_MapReads`), at any depth through dicts, lists, tuples and the entries of the maps it reads within those
    bounds, through an exception's arguments, attributes, the exceptions chained to it and a group's members (past
    `_MOST_EXCEPTIONS` exceptions, it is taken to hold one), or a set, deque or dataclass holding a map at all (told
    without reading the map: `shown_text` writes that container from one reading of it). That map's own text, and
    the text of any container or exception holding it, may list a cursor's rows without end, or read a map read once
    a second time. A walk keeping its own stack that enters each value once: linear in what it holds, the maps'
    entries counted against the writer's bounds."""
    reads = _MapReads()
    entered: dict[int, Any] = {}  # each held while the walk lasts: a map read fresh is not taken for one let go
    stack: list[Any] = [value]
    exceptions = 0
    while stack:
        item = stack.pop()
        if type(item) in _JSON_KEYS or id(item) in entered:
            continue
        if isinstance(item, Mapping) and not isinstance(item, dict):
            if _host_map(item):
                return True
            entered[id(item)] = item
            read = reads.opened(item, 0)
            if isinstance(read, str):
                return True
            stack.extend(_held(read))
        elif isinstance(item, BaseException):
            exceptions += 1
            if exceptions > _MOST_EXCEPTIONS:
                return True
            entered[id(item)] = item
            stack.extend(_exception_contents(item))
        elif _is_container(item):
            if reads.holds_map(item):
                return True  # a set, deque or dataclass holding one: written as JSON from the one reading of it
            entered[id(item)] = item
            stack.extend(_contents(item))
    return False


# Where the standard library and installed libraries lie: a map of a class defined elsewhere is the host's own.
_LIBRARY_PATHS = tuple(
    {path for name, path in sysconfig.get_paths().items() if name in ("stdlib", "platstdlib", "purelib", "platlib")}
)


def _host_map(value: Mapping[Any, Any]) -> bool:
    """Whether a map not a dict is of a class the host wrote (in a script, a notebook, its own modules), which may
    read a cursor once, and is shown by one reading of its entries: a map of the standard library or of an installed
    library (a client's headers, a cookie jar) holds its entries in memory, and its own text is written for a
    reader, within the bounds on such maps."""
    module = sys.modules.get(type(value).__module__)
    if module is None or module.__name__ == "__main__":
        return True
    path = getattr(module, "__file__", None)
    return isinstance(path, str) and not path.startswith(_LIBRARY_PATHS)


def _exception_contents(exception: BaseException) -> list[Any]:
    """What an exception's text or its traceback may show: its arguments, its attributes (a host's class may show
    them), the exceptions chained to it and a group's members."""
    held: list[Any] = list(exception.args) if type(exception.args) is tuple else []
    try:
        attributes = vars(exception)
    except TypeError:  # a class with slots only
        attributes = {}
    if isinstance(attributes, dict):
        held.extend(attributes.values())
    held.extend(linked for linked in (exception.__cause__, exception.__context__) if linked is not None)
    if isinstance(exception, BaseExceptionGroup):
        held.extend(exception.exceptions)
    return held


def _unshown(value: Any) -> str:
    name = type(value).__name__
    return f"<{'an' if name[:1].lower() in 'aeiou' else 'a'} {name} that cannot be shown>"


class _Piece(str):
    """Text written as it is between a walk's values, told apart from a string value of the same text."""


_COMMA = _Piece(", ")
_OPEN_LIST = _Piece("[")
# Where a container meets itself, as Python's text marks it.
_ITSELF = '"..."'


class _Close:
    """A map's or a list's closing bracket: written, the container is no longer open."""

    __slots__ = ("ident", "bracket", "not_dict")

    def __init__(self, ident: int, bracket: str, not_dict: bool) -> None:
        self.ident = ident
        self.bracket = bracket
        self.not_dict = not_dict


# JSON's own writers of a string (not ASCII-escaped) and of a number, so that the text is json.dumps' own.
_string_text = json.encoder.encode_basestring


def _float_text(number: float) -> str:
    if number != number:
        return "NaN"
    if number == float("inf"):
        return "Infinity"
    if number == -float("inf"):
        return "-Infinity"
    return float.__repr__(number)


def _text_keys(keys: list[Any], reads: "_MapReads") -> list[Any]:
    """Each key of a map as the text JSON writes for it (`1`, `true`) or its own text; one that meets another key's
    text is told apart by a number ("2026-01-01#2"), so that no value is written over."""
    return distinct_keys(keys, [key if isinstance(key, str) else _key_text(key, reads) for key in keys])


def _int_text(number: int) -> str:
    """An int as JSON writes it, or where it is longer than Python writes an int as text (4300 digits unless set),
    a placeholder in its place, so that the values beside it are still written."""
    try:
        return int.__repr__(number)
    except ValueError:
        return _string_text(_unshown(number))


def _key_text(key: Any, reads: "_MapReads") -> str:
    if not isinstance(key, _JSON_KEYS):
        return _as_text(key, reads)  # a map as a key read within the writer's bounds, as one in a set is
    try:
        return json.dumps(key)
    except ValueError:  # an int key past the digits Python writes as text
        return _unshown(key)


class _MapReads:
    """The maps not dicts one writing of a value has read, and the entries of theirs it may still read."""

    __slots__ = ("maps_read", "entries_left", "read", "holders", "form")

    def __init__(self, form: Callable[[Any], Any] | None = None) -> None:
        # The form a value JSON cannot write that holds no such map is written in (`json_text`'s `form`).
        self.form = form
        self.maps_read = 0
        self.entries_left = _MAP_ENTRIES_READ
        # Each map's entries as read (None: unreadable; True: more than the entries then left), held so its id is
        # not taken by another: read once, however often it is met (JSON's writer first, then the walk; a map held
        # twice), each meeting counted against the bounds as a read.
        self.read: dict[int, tuple[Any, list[tuple[Any, Any]] | None, bool]] = {}
        # Whether each set, deque or dataclass met holds a map not a dict, told once for all it holds.
        self.holders: dict[int, tuple[Any, bool]] = {}

    def holds_map(self, item: Any) -> bool:
        """Whether a set, frozenset, deque or dataclass holds a map not a dict (or holds itself), so that the walk
        writes it as JSON (`opened`) and never by its own text. Every container it holds is told in the same pass,
        once: linear in what the value holds, however deep such containers are nested."""
        if not _is_container(item) or isinstance(item, list | tuple | dict):
            return False
        known = self.holders.get(id(item))
        if known is not None:
            return known[1]
        # A pass after its contents: a container holds a map if one of its contents is one or holds one; one met
        # again while still open (holding itself) counts as holding one, so that the walk finds it holding itself.
        open_ids: set[int] = set()
        stack: list[tuple[Any, bool]] = [(item, False)]
        found: dict[int, bool] = {}
        while stack:
            current, leaving = stack.pop()
            ident = id(current)
            if leaving:
                open_ids.discard(ident)
                holds = any(
                    (isinstance(held, Mapping) and not isinstance(held, dict))
                    or found.get(id(held), False)
                    or id(held) in open_ids
                    or (id(held) in self.holders and self.holders[id(held)][1])
                    for held in _contents(current)
                    if _is_container(held) or isinstance(held, Mapping)
                )
                found[ident] = holds
                self.holders[ident] = (current, holds)
            elif ident not in found and ident not in open_ids and ident not in self.holders:
                open_ids.add(ident)
                stack.append((current, True))
                stack.extend((held, False) for held in _contents(current) if _is_container(held))
        return self.holders[id(item)][1]

    def opened(
        self, container: list[Any] | tuple[Any, ...] | Mapping[Any, Any], maps_open: int
    ) -> list[Any] | tuple[Any, ...] | dict[Any, Any] | str:
        """A list or tuple as it is, a set, frozenset or deque as a list of its items, a dataclass or pydantic model
        as a dict of its fields, any map as a dict (a read-only map or a UserDict is written as an object, as a dict
        is), or the text a map is written as: a placeholder naming its type where its entries cannot be read or past
        the bounds on such maps. A map's read takes at most one entry past those left, so that a map with endless
        entries ends, and its own text is not read past them (it may list those entries). A map met again is not read
        again."""
        if isinstance(container, list | tuple | dict):
            return container
        if not isinstance(container, Mapping):
            if isinstance(container, set | frozenset | deque):
                return list(container)
            return dict(_fields(container))
        if maps_open >= _MAPS_DEEP or self.maps_read >= _MAPS_READ or self.entries_left <= 0:
            return _unshown(container)
        known = self.read.get(id(container))
        if known is None:
            try:
                read: list[tuple[Any, Any]] | None = list(islice(_entries(container), self.entries_left + 1))
            except Exception:  # noqa: BLE001 - any failure of a map's own items: its text may list them without end
                read = None
            known = (container, read, read is not None and len(read) > self.entries_left)
            self.read[id(container)] = known
        _, read, past = known
        if read is None:
            return _unshown(container)
        self.entries_left -= len(read)
        if past or self.entries_left < 0:
            return _unshown(container)
        self.maps_read += 1
        return dict(read)

    def again(self) -> None:
        """The bounds as at the start, for a second writing of the same value: its maps are not read again."""
        self.maps_read = 0
        self.entries_left = _MAP_ENTRIES_READ

    def as_json(self, value: Any) -> Any:
        """What JSON's writer writes for a value it cannot write itself: a map not a dict as a dict, by the same
        bounds as the walk (its own depth ends sooner), a set, deque or dataclass holding one as a list or an
        object, any other value in the writer's `form`, or as its text."""
        if isinstance(value, Mapping) or self.holds_map(value):
            return self.opened(value, 0)
        if self.form is not None:
            shaped = self.form(value)
            if shaped is not value:
                return shaped
        return _as_text(value, self)


def _entries(value: Mapping[Any, Any]) -> Iterable[tuple[Any, Any]]:
    """A map's entries, read one by one: its own (a ChainMap of dicts alone too, in its own order, and one of a class
    with its own reading or lookup, which may hide entries), but a plain ChainMap over any other map's by
    `_chain_entries`."""
    return _chain_entries(value) if _plain_chain(value) and not _of_dicts(value) else value.items()


def _plain_chain(value: object) -> TypeGuard[ChainMap[Any, Any]]:
    """Whether `value` is a ChainMap read and looked up as ChainMap itself does."""
    return isinstance(value, ChainMap) and all(
        getattr(type(value), name) is getattr(ChainMap, name) for name in ("__getitem__", "__iter__", "keys", "items")
    )


def _of_dicts(chain: ChainMap[Any, Any]) -> bool:
    """Whether a ChainMap's maps, and theirs where they are ChainMaps, are all dicts (held in memory, read whole)."""
    seen, maps = {id(chain)}, list(chain.maps)
    while maps:
        current = maps.pop()
        if isinstance(current, ChainMap):
            if id(current) not in seen:
                seen.add(id(current))
                maps.extend(current.maps)
        elif not isinstance(current, dict):
            return False
    return True


def _chain_entries(value: ChainMap[Any, Any]) -> Iterator[tuple[Any, Any]]:
    """A plain ChainMap's keys read from its maps in turn, each key's value from the first map holding it, as its
    lookup finds it: its own reading takes every key of every map before giving the first, so a bound on the entries
    read never ends a read of one over a cursor that never ends."""
    keys: set[Any] = set()
    chains = {id(value)}  # a ChainMap among its own maps is read once
    maps: list[Mapping[Any, Any]] = list(reversed(value.maps))
    while maps:
        current = maps.pop()
        if _plain_chain(current):
            if id(current) not in chains:
                chains.add(id(current))
                maps.extend(reversed(current.maps))
            continue
        for key, item in current.items():
            if key not in keys:
                keys.add(key)
                yield key, item


def map_read_once(value: Mapping[Any, Any], entries: int = _MAP_ENTRIES_READ) -> dict[Any, Any] | str:
    """A map not a dict read once into a dict, within the entries a walk reads of such maps (one over a cursor that
    never ends would fill memory), or fewer `entries` (`MapEntries`), or past them a placeholder naming its type: its
    own text may list those entries without end. What its own read raises reaches the caller."""
    bound = max(0, min(entries, _MAP_ENTRIES_READ))
    read = list(islice(_entries(value), bound + 1))
    return dict(read) if len(read) <= bound else _unshown(value)


class MapEntries:
    """One bound of entries for several maps not dicts each read with `map_read_once` (the files of one answer), so
    that many maps over cursors that never end are read in about the time of one. Each is still read for `least`
    entries once the bound is spent (a file's few keys), so that a small map listed after such ones is kept."""

    def __init__(self, least: int = 0) -> None:
        self.left = _MAP_ENTRIES_READ
        self.least = least

    def read_once(self, value: Mapping[Any, Any]) -> dict[Any, Any] | str:
        read = map_read_once(value, max(self.left, self.least))
        self.left = max(0, self.left - len(read)) if isinstance(read, dict) else 0
        return read


def _as_text(value: Any, reads: _MapReads | None = None) -> str:
    """A value JSON cannot write, as text: its `str`, or its `repr` where `str` fails (a closed session's row), or a
    placeholder where both fail (a set holding a value nested deeper than Python's text goes). A map not a dict, or
    a container holding one (a set, a deque, a dataclass, a pair as a key), is its JSON text written from the
    entries the writer's `reads` take (such a map past them, or unreadable, its placeholder; "..." where a container
    meets itself): that map's own text may list a cursor's rows without end, or show none of the rows once read."""
    if isinstance(value, Mapping) or (_is_container(value) and holds_map(value)):
        reads = reads if reads is not None else _MapReads()
        opened = reads.opened(value, 0) if isinstance(value, Mapping) else value
        if isinstance(opened, str):
            return opened
        return _walked_text(opened, reads, marks_itself=True)
    if isinstance(value, BaseException) and holds_unread_map(value):
        return _exception_text(value)
    try:
        return str(value)
    except Exception:  # noqa: BLE001 - any failure of a value's own str
        pass
    try:
        return repr(value)
    except Exception:  # noqa: BLE001 - RecursionError, or a value's own repr failing
        return _unshown(value)
