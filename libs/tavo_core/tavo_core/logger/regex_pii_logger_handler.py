"""Masking of personal data in log records, found by regular expressions.

The masking is a filter on the logger that rewrites each record before any handler sees it, so
every handler writes, ships or forwards the masked record: the message (its template and
arguments each masked, kept apart where they still give the masked message), the exception it
carries (a stand-in of the same name with the masked texts, and the masked traceback cached for
plain formatters and in the standardized line's error object), and the caller's extra attributes, with the keys and text forms of whatever
they hold. A record without personal data is left as it is.

A host that has a faster or wider masker hands it to `use_text_masker`; by default the libraries' secrets
masker and `mask_pii` mask each text (`mask_pii_and_secrets`), and a value under a credential's name is hidden.

The filter never raises into the code that logs and never drops a record: a value it
cannot walk (a container that holds itself, nesting past the interpreter's depth, a
container another thread is changing) is replaced by its masked text form.
"""

from __future__ import annotations

import collections
import datetime
import decimal
import enum
import fractions
import http.cookies
import logging
import pathlib
import re
import traceback
import uuid
import weakref
from collections.abc import Callable, Mapping
from typing import Any

from qorv_core.json_text import distinct_keys, holds_unread_map, shown_text
from qorv_core.text_masking import mask_text, names_credential
from qorv_core.url_secrets import (
    JSON_TYPES, RECORD_NAME_FIELDS, RECORD_VALUE_FIELDS, SCHEMA_KEYWORDS, SCHEMA_MARKS, SCHEMA_VALUE_KEYWORDS,
    ListName, describes_security_scheme, is_record_field, is_tokens_option, list_name, option_value_masked,
    scheme_field_value_start, small_number_of_a_key,
)

# The tax number is found first: it holds digit runs that the other patterns would cut up. The
# text between tax numbers is then scanned from left to right, and at each position the first of
# the other patterns that matches wins. Only ASCII digits and blanks count; letters are ASCII too,
# apart from the letters and digits of other scripts in e-mail addresses ("josé@mail.com",
# "ana@müller.de"). A phone number's groups are written apart with a blank, a dash or a dot; its
# first group may stand in brackets ("(0812) 3456-7890", "+62 (812) 3456-7890"), and it may follow
# letters ("hp081234567890", "cust_081234567890") but not a digit.
_NPWP = r"(?<![0-9])[0-9]{2}\.[0-9]{3}\.[0-9]{3}\.[0-9]-[0-9]{3}\.[0-9]{3}(?![0-9])"
# A payment card's number in groups (4-4-4-4, or 4-6-5) split by separators: a blank, a no-break space, a dash, or a
# blank as a URL writes it ("+", "%20"; "%C2%A0" for a no-break space), kept only when its digits pass the Luhn check
# (ordinary numbers in that shape seldom do). Other groups beside it do not make it readable ("4111 1111 1111 1111
# 1227" is a card and its expiry), but for a run of five or more groups of four joined by dashes alone
# ("4111-1111-1111-1111-1111"): an id. A percent escape's digit may stand before it ("card%204111%20..."). A US
# social security number.
_CARD_SEPARATOR = r"(?:[ +\u00a0-]|%20|%[cC]2%[aA]0)"
_CARD = (
    rf"(?:(?<![0-9])|(?<=%[0-9A-Fa-f]{{2}}))"
    rf"(?:[0-9]{{4}}{_CARD_SEPARATOR}[0-9]{{4}}{_CARD_SEPARATOR}[0-9]{{4}}{_CARD_SEPARATOR}[0-9]{{4}}"
    rf"|[0-9]{{4}}{_CARD_SEPARATOR}[0-9]{{6}}{_CARD_SEPARATOR}[0-9]{{5}})(?![0-9])"
)
_CARD_SEPARATORS = re.compile(_CARD_SEPARATOR)
_DASHED_CARD = re.compile(r"[0-9]{4}(?:-[0-9]{4}){3}")
_DASH_GROUP_BEFORE = re.compile(r"(?<![0-9])[0-9]{4}-\Z")
_DASH_GROUP_AFTER = re.compile(r"-[0-9]{4}(?![0-9])")
_SSN = r"(?<![0-9-])[0-9]{3}-[0-9]{2}-[0-9]{4}(?![0-9-])"
# Found before the other patterns, whose digit runs they hold: at each position the first of them that matches.
_FIRST = re.compile(rf"(?P<npwp>{_NPWP})|(?P<card>{_CARD})|(?P<ssn>{_SSN})")
_FIRST_TAGS = {"npwp": "[NPWP]", "card": "[CARD]", "ssn": "[SSN]"}
_LABEL = r"(?:[^\W_]|-)"  # a letter (of any script), a digit or a dash
_EMAIL_PATTERN = rf"[\w.%+-]+@{_LABEL}+(?:\.{_LABEL}+)*\.[A-Za-z]{{2,}}"
_EMAIL = re.compile(_EMAIL_PATTERN)
# An address can start anywhere, but one that starts inside a run of address characters also
# matches from the run's start, which comes first, unless the scan resumed inside the run: the
# search only tries run starts (one pass over each run, not one per position), and the scan tries
# the resume point itself.
_SEPARATOR = r"[ \t\n\r\f\v.-]"
# Phone numbers of two other plans, in the shapes people write them. A North American one: "(212) 555-0147",
# "212-555-0147", after "+1" too ("+1 212-555-0147"), or "+1" and ten digits in a row ("+12125550147", as an
# international number is stored); its area code and exchange start with 2-9, and no digit or dash
# stands beside it, so that "123-456-7890" and longer dashed ids stay. A British one: "+44", then ten digits (the
# first no zero, the trunk's zero written before it or not), single blanks or dashes between them ("+44 20 7946 0958",
# "+44 (0)20 7946 0958", "+44 7700 900123"). Dates, versions, prices and plain digit runs have neither shape.
_NORTH_AMERICAN_PHONE = (
    r"(?<!-)(?:(?:\+1[ -]?)?(?:\([2-9][0-9]{2}\) ?|[2-9][0-9]{2}-)[2-9][0-9]{2}-[0-9]{4}"
    r"|\+1[2-9][0-9]{2}[2-9][0-9]{6})(?![0-9-])"
)
_BRITISH_PHONE = r"\+44[ -]?(?:\(0\)[ -]?|0)?[1-9](?:[ -]?[0-9]){9}(?![0-9])"
_PII = re.compile(
    rf"(?P<email>(?<![\w.%+-]){_EMAIL_PATTERN})"
    r"|(?P<nik>(?<![0-9])[0-9]{16}(?![0-9]))"
    rf"|(?P<phone>(?<![0-9+])(?:(?:(?:\+62|62){_SEPARATOR}?(?:8[0-9]{{1,3}}|\(8[0-9]{{1,3}}\))|08[0-9]{{1,3}}|\(08[0-9]{{1,3}}\))"
    rf"(?:{_SEPARATOR}?[0-9]{{3,4}}){{1,2}}{_SEPARATOR}?[0-9]{{2,5}}(?![0-9])|{_NORTH_AMERICAN_PHONE}|{_BRITISH_PHONE}))"
)
_TAGS = {"email": "[EMAIL]", "nik": "[NIK]", "phone": "[PHONE]"}

# Sixteen digits are an identity number unless they read as a time: microseconds since 1970, from
# 2001 (the first sixteen-digit time) to 2050, with no birth date where an identity number has one (digits 7-8 a day,
# 01-31, or 41-71 as written for women; digits 9-10 a month, 01-12). A time whose digits happen to
# hold such a date is masked all the same: hiding a time is the safe mistake.
_FIRST_MICROSECOND_TIME, _LAST_MICROSECOND_TIME = "1000000000000000", "2524608000000000"  # 2001-09-09, 2050-01-01


def is_microsecond_time(digits: str) -> bool:
    """Whether sixteen digits read as a time in microseconds rather than as an identity number."""
    if not _FIRST_MICROSECOND_TIME <= digits < _LAST_MICROSECOND_TIME:
        return False
    day, month = int(digits[6:8]), int(digits[8:10])
    return not ((1 <= day <= 31 or 41 <= day <= 71) and 1 <= month <= 12)


# Generated identifiers (task, message and run ids) are no personal data, but their digit groups
# can look like a phone number ("...-0812-3456-7890-..."): a match that lies wholly inside one is
# part of the id. A match that reaches past an id (an e-mail address built around one) is masked.
_GENERATED_ID = re.compile(
    r"(?<![A-Za-z0-9_-])(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}|[0-9a-fA-F]{32})"
    r"(?![A-Za-z0-9_-])"
)


def _scan(text: str, start: int, end: int, found: list[tuple[int, int, str]]) -> None:
    position = start
    while position < end:
        match = _EMAIL.match(text, position, end)
        tag = "[EMAIL]"
        if match is None:
            match = _PII.search(text, position, end)
            if match is None:
                return
            tag = _TAGS[match.lastgroup or ""]
            if tag == "[NIK]" and is_microsecond_time(match.group()):
                position = match.start() + 1  # nothing else starts inside the digits
                continue
        found.append((match.start(), match.end(), tag))
        position = match.end()


def passes_luhn(number: str) -> bool:
    """Whether the digits of `number` pass the Luhn check that payment card numbers carry."""
    total = 0
    for place, char in enumerate(reversed([char for char in number if "0" <= char <= "9"])):
        digit = int(char) * (2 if place % 2 else 1)
        total += digit - 9 if digit > 9 else digit
    return total % 10 == 0


def _is_card_number(text: str, start: int, end: int) -> bool:
    """Whether the card's shape at text[start:end] passes the Luhn check and is no part of a dashed id's run."""
    in_dashed_run = _DASHED_CARD.fullmatch(text, start, end) is not None and (
        _DASH_GROUP_BEFORE.search(text, max(0, start - 5), start) is not None
        or _DASH_GROUP_AFTER.match(text, end) is not None
    )
    return not in_dashed_run and passes_luhn(_CARD_SEPARATORS.sub("", text[start:end]))


def _found(text: str) -> list[tuple[int, int, str]]:
    found: list[tuple[int, int, str]] = []
    start = position = 0
    while (first := _FIRST.search(text, position)) is not None:
        kind = first.lastgroup or ""
        if kind == "card" and not _is_card_number(text, first.start(), first.end()):
            position = first.start() + 1
            continue
        _scan(text, start, first.start(), found)
        found.append((first.start(), first.end(), _FIRST_TAGS[kind]))
        start = position = first.end()
    _scan(text, start, len(text), found)
    return found


def mask_pii(text: str) -> str:
    """The text with every identity number, e-mail address, phone number, tax number, payment card number and
    social security number replaced."""
    found = _found(text)
    if not found:
        return text
    ids = [generated_id.span() for generated_id in _GENERATED_ID.finditer(text)]
    pieces = []
    start = 0
    next_id = 0  # both lists are in order of position, and ids do not overlap
    for match_start, match_end, tag in found:
        while next_id < len(ids) and ids[next_id][1] <= match_start:
            next_id += 1
        if next_id < len(ids) and ids[next_id][0] <= match_start and match_end <= ids[next_id][1]:
            continue
        pieces += [text[start:match_start], tag]
        start = match_end
    pieces.append(text[start:])
    return "".join(pieces)


def mask_pii_and_secrets(text: str) -> str:
    """The text with its secrets masked by the libraries' masker (a URL's password, "password=K", "api_key=K", a
    bearer token), then its personal data by `mask_pii`: what a host that hands no masker of its own gets."""
    return mask_pii(mask_text(text))


_mask_text: Callable[[str], str] = mask_pii_and_secrets


def use_text_masker(masker: Callable[[str], str]) -> None:
    """Have the filter mask texts with `masker` (one that masks at least what `mask_pii_and_secrets` masks) from
    now on."""
    global _mask_text
    _mask_text = masker


# Which names say that their value is a credential ("api_key", "Authorization", "PGPASSWORD"; not "token_count" or
# "session_id"): the libraries' one rule, unless a host hands its own. A logger used alone then still hides
# `extra={"api_key": K}`, and telemetry a span attribute named "password".
_is_credential_name: Callable[[str], bool] = names_credential


def use_credential_names(is_credential_name: Callable[[str], bool]) -> None:
    """Have the filter mask the value under a mapping key, or after a pair's first item, that
    `is_credential_name` says names a credential, as that credential (the text masker's rule for such a
    name and its value)."""
    global _is_credential_name
    _is_credential_name = is_credential_name


# The attributes every record is made with. None holds a caller's text apart from the message and the
# exception, which are masked on their own; every other attribute (the caller's `extra`, `taskName`, an
# `error` object, the `message` and `asctime` a formatter left) is walked.
RECORD_ATTRIBUTES = frozenset(
    {
        "name", "msg", "args", "levelname", "levelno", "pathname", "filename", "module", "exc_info", "exc_text",
        "stack_info", "lineno", "funcName", "created", "msecs", "relativeCreated", "thread", "threadName",
        "processName", "process",
    }
)


# Kinds of values whose text form cannot change once made: kept as they are unless that text holds personal data.
_IMMUTABLE_KINDS = (
    int, float, complex, bytes, frozenset, decimal.Decimal, fractions.Fraction, uuid.UUID, datetime.date,
    datetime.time, datetime.timedelta, datetime.tzinfo, enum.Enum, pathlib.PurePath,
)


def _own_text(value: Any) -> str:
    """The value's text; a map not a dict's, or a container's holding one the writer does not read
    (`holds_unread_map`: a set's, a deque's, a dataclass's too), as `shown_text` gives it (within the bounds one
    reading takes, past them a placeholder naming its type): its own text may list a cursor's rows without end."""
    if (isinstance(value, Mapping) and not isinstance(value, dict)) or holds_unread_map(value):
        return shown_text(value)
    return str(value)


def _masked_text(value: Any) -> str:
    try:
        return _mask_text(_own_text(value))
    except Exception:
        return f"<{type(value).__name__} that cannot be shown>"


def _text_replaced(value: Any) -> Any:
    """The value, unless its text form holds personal data: then that masked text. One holding a map not a dict whose
    text is not read (`holds_unread_map`) is never kept: written later, its own text would read the map's."""
    try:
        text = _own_text(value)
    except Exception:
        return _masked_text(value)
    masked = _mask_text(text)
    return value if masked == text and not holds_unread_map(value) else masked


def _masked_key(key: Any) -> Any:
    """A text masked; any other key kept, unless its text form holds personal data: then that masked text."""
    return _mask_text(key) if isinstance(key, str) else _text_replaced(key)


def _masked_mapping(items: list[tuple[Any, Any]], masked: Callable[[Any, Any], Any]) -> dict[Any, Any]:
    """A mapping's items as a new dict: each key masked (`distinct_keys`), each value as `masked(key, value)` makes it."""
    keys = [key for key, _ in items]
    values = [masked(key, value) for key, value in items]
    return dict(zip(distinct_keys(keys, [_masked_key(key) for key in keys]), values))


def _names_credential(name: Any) -> bool:
    if isinstance(name, bytes):
        name = name.decode("latin-1")
    return isinstance(name, str) and _is_credential_name(name)


def _names_token_ids(name: Any) -> bool:
    """Whether `name` is "tokens", a list under which holds credentials and a model's token ids (`list_name`)."""
    if isinstance(name, bytes):
        name = name.decode("latin-1")
    return isinstance(name, str) and list_name(name) is ListName.TOKENS


# The values under "tokens" that hold no credential: a text alone and a count. Any other is masked as a credential's:
# a list, a tuple, a set, a deque read as a list (token ids kept), a mapping hidden whole, any other collection
# hidden unless it holds token ids alone (`_token_ids_text`).
TOKEN_PLAIN_KINDS = (str, int, float, type(None))
# The collections shown, when they hold token ids alone, as their text (a list of them shows them too).
_TOKEN_ID_COLLECTIONS: tuple[type, ...] = (set, frozenset, collections.deque, type({}.keys()), type({}.values()))


def _names_credential_value(name: Any, value: Any) -> bool:
    """Whether the value under `name` is masked as a credential's: under a credential's name, or anything but a
    text or a number under "tokens" ({"tokens": ["T1", "T2"]}, {"tokens": {"T"}}, {"tokens": {"access": "T"}};
    `list_name`)."""
    return _names_credential(name) or (_names_token_ids(name) and not isinstance(value, TOKEN_PLAIN_KINDS))


def _text_under_name(name: Any, value: Any, open_containers: set[int] | None = None) -> Any:
    """The value standing right under `name` (an attribute's, a mapping's key, a pair's first item): a text under
    "tokens" masked as the text 'tokens=<text>' is (a JSON or Python mapping or list written there has its texts
    hidden, its counts and token ids kept; a plain text stays), any other as `_named_value` masks it."""
    if isinstance(value, str) and _names_token_ids(name):
        return option_value_masked("tokens", value, _mask_text)
    return _named_value(name, value, open_containers if open_containers is not None else set())


def _token_ids_text(value: Any) -> str | None:
    """The text of a set, a deque or a dict's keys or values holding a model's token ids alone ("deque([464])"),
    else None."""
    if type(value) not in _TOKEN_ID_COLLECTIONS:
        return None
    try:
        items = list(value)  # a snapshot: another thread may be changing it
    except Exception:
        return None
    return str(value) if all(type(item) is int for item in items) else None


# A name/value record ({"name": "x-api-key", "value": K}, an environment list's items): the fields that say which
# setting it is, and those that hold its value (the text rule's table).
_NAME_FIELDS = RECORD_NAME_FIELDS
_VALUE_FIELDS = RECORD_VALUE_FIELDS
# A JSON schema describing a property: under a credential's name it holds no credential but for its literals.
_SCHEMA_KEYWORDS = SCHEMA_KEYWORDS
_SCHEMA_MARKS = SCHEMA_MARKS
_SCHEMA_LITERALS = SCHEMA_VALUE_KEYWORDS


def _record_credential(fields: list[Any], items: list[Any]) -> Any:
    """The item under a name/value record's name field when it names a credential; None otherwise."""
    for field, item in zip(fields, items):
        if isinstance(field, str) and field.isascii() and is_record_field(field, _NAME_FIELDS) and isinstance(item, str | bytes) and _names_credential(item):
            return item
    return None


def _is_value_field(field: Any) -> bool:
    return isinstance(field, str) and field.isascii() and is_record_field(field, _VALUE_FIELDS)


def _is_name_field(field: Any) -> bool:
    return isinstance(field, str) and field.isascii() and is_record_field(field, _NAME_FIELDS)


def _is_credential_option(item: Any) -> bool:
    """Whether a command line's item is an option naming a credential whose value is the next item ("--api-key")."""
    return isinstance(item, str) and len(item) > 1 and item[0] == "-" and "=" not in item and _names_credential(item)


def _is_schema(value: dict[Any, Any]) -> bool:
    """Keys all schema keywords, a type or a combinator among them, the type a JSON type or a list of them (the
    text rule's verdict: {"type": "bearer", "description": K} is a token)."""
    kind = value.get("type", "string") if type(value) is dict else None
    return (
        type(value) is dict
        and not _SCHEMA_MARKS.isdisjoint(value)
        and all(isinstance(key, str) and key in _SCHEMA_KEYWORDS for key in value)
        and (isinstance(kind, list) or (isinstance(kind, str) and kind in JSON_TYPES))
    )


def _held_record(value: Any) -> tuple[list[tuple[Any, Any]], Any]:
    """An object's attributes and the credential they name when they hold a name/value record (a dataclass's, a
    model's: name="x-api-key", value=K); the credential None otherwise."""
    if isinstance(value, str | int | float | bytes) or value is None:
        return [], None
    try:
        attributes = vars(value)
    except Exception:
        return [], None
    items = list(attributes.items()) if isinstance(attributes, dict) else []
    return items, _record_credential([name for name, _ in items], [item for _, item in items])


def _record_form(value: Any) -> str:
    """Any other object by its masked text; one holding a name/value record in its attributes (a dataclass's, a
    model's: name="x-api-key", value=K) with that value masked in it too."""
    if isinstance(value, BaseException):
        return _masked_exception_text(value)
    items, credential = _held_record(value)
    text = _masked_text(value)
    if credential is None:
        return text
    for name, item in items:
        if _is_value_field(name) and not holds_unread_map(item):  # such an item's text is never read
            masked = _credential_value(credential, item, set())
            for show in (repr, str):
                found = show(item)
                if found:
                    text = text.replace(found, show(masked))
    return text


def _credential_value(name: Any, value: Any, open_containers: set[int]) -> Any:
    """The value under a name that names a credential (a mapping's key, a pair's first item, an attribute's
    name): a text is "***" whole; another object's text is masked as a header's value of that name ("Bearer ***"),
    and is "***" whole where that rule leaves it; a number is "***"; the items of a list or tuple are each
    masked as that credential; None, bools and a small number of a key ("sort_key=3") stay; a mapping is "***"
    whole unless it is a schema describing the credential (shown, its literals "***") or a security scheme's
    descriptor (walked as any mapping)."""
    if value is None or isinstance(value, bool):
        return masked_value(value, open_containers)
    if type(value) is dict and describes_security_scheme(value, value.get("type")):
        return masked_value(value, open_containers)
    if isinstance(value, dict) and _names_token_ids(name) and not _is_schema(value):
        if id(value) in open_containers:
            return "***"
        open_containers.add(id(value))
        try:  # its counts ({"prompt": 57}) kept as token ids are, its other values hidden as a credential's
            return _masked_dict(value, open_containers, name)
        except Exception:  # a walk that failed (nesting too deep, an items() that raises)
            return "***"
        finally:
            open_containers.discard(id(value))
    if isinstance(value, dict):
        if not _is_schema(value) or id(value) in open_containers:
            return "***"
        open_containers.add(id(value))
        try:  # the schema of its items describes the credential too
            return _masked_mapping(
                list(value.items()),
                lambda k, v: "***" if k in _SCHEMA_LITERALS
                else _credential_value(name, v, open_containers) if k == "items" and _is_schema(v)
                else _named_value(k, v, open_containers),
            )
        finally:
            open_containers.discard(id(value))
    if type(value) is int and isinstance(name, str) and small_number_of_a_key(name, str(value)):
        return value
    if type(value) is int and _names_token_ids(name):
        return value  # a model's token ids in a list under "tokens" stay
    if isinstance(value, (int, float)):
        return "***"
    if isinstance(value, (list, tuple)):
        if id(value) in open_containers:
            return "***"
        open_containers.add(id(value))
        try:
            return _masked_sequence(value, open_containers, name)
        except Exception:
            return "***"
        finally:
            open_containers.discard(id(value))
    if isinstance(value, (bytes, bytearray)):
        return "***" if value else value
    ids = _token_ids_text(value) if _names_token_ids(name) else None
    if ids is not None:
        return ids
    if isinstance(value, str):
        # A text under a credential's name is the credential itself, blanks and punctuation included.
        return "***" if value else value
    try:
        text = _own_text(value)
    except Exception:
        return "***"
    if not text:
        return text
    head = f"{name.decode('latin-1') if isinstance(name, bytes) else str(name)}: "
    # The text masked alone first: read as the name's value its first word is hidden ("password: token: T" hides
    # "token:"), and what the text alone hides after it ("T") must stay hidden.
    line = head + _mask_text(text)
    masked = _mask_text(line)
    if masked.startswith(head) and masked[len(head):] != text:
        return masked[len(head):]
    return "***"


def _masked_sequence(value: list[Any] | tuple[Any, ...], open_containers: set[int], credential: Any = None) -> Any:
    """A list or tuple masked; `credential` (when not None) the credential's name it stands under, which masks
    each of its items as that credential."""
    old = list(value)
    names: list[Any] = [credential] * len(old)
    options: list[Any] = [None] * len(old)
    fields = None
    if credential is None:
        if isinstance(value, tuple) and type(value) is not tuple:
            fields = getattr(type(value), "_fields", None)
            if not (isinstance(fields, tuple) and len(fields) == len(old)):
                fields = None
        if fields is not None:
            # A named tuple's fields are names: one that names a credential masks its item; so does a name/value
            # record's name field its value fields.
            record = _record_credential(list(fields), old)
            names = [
                record if record is not None and _is_value_field(field)
                else None if record is not None and _is_name_field(field)  # the credential's name stays readable
                else field if _names_credential_value(field, item) else None
                for field, item in zip(fields, old)
            ]
        else:
            # Read as a command line, the item after an option naming a credential (["serve", "--api-key", K]).
            names = [None] + [item if _is_credential_option(item) else None for item in old[:-1]]
            # The item after "--tokens" is masked as the text '--tokens=<item>' is (counts and token ids kept).
            options = [None] + [item if is_tokens_option(item) else None for item in old[:-1]]
        if len(old) == 2 and _names_credential_value(old[0], old[1]):
            # A pair whose first item names a credential (a header as a list, a tuple or a named tuple) has its
            # value masked as one.
            names = [names[0], old[0]]
        elif fields is None and len(old) == 2 and isinstance(old[1], str) and _names_token_ids(old[0]):
            options = [options[0], "tokens"]  # ("tokens", '{"access": T}') as 'tokens={"access": T}'
        if fields is not None:
            options = [
                "tokens" if name is None and isinstance(item, str) and _names_token_ids(field) else option
                for name, option, field, item in zip(names, options, fields, old)
            ]
    new = [
        option_value_masked(option, item, _mask_text) if name is None and option is not None and isinstance(item, str)
        else masked_value(item, open_containers) if name is None
        else _credential_value(name, item, open_containers)
        for name, option, item in zip(names, options, old)
    ]
    if isinstance(value, list):
        return new
    if all(a is b for a, b in zip(new, old)):
        return value
    # A named tuple stays one, its fields' names written with their masked items.
    return type(value)._make(new) if fields is not None else tuple(new)  # type: ignore[attr-defined]


def masked_value(value: Any, open_containers: set[int] | None = None) -> Any:
    """The value with its secrets and personal data masked.

    Texts are masked; dicts and lists are copied (so that the copy stays as it was when logged, whatever the
    caller does to its own later) and tuples copied when an item changed, keys and items masked (a masked key
    meeting another key's text numbered, "[EMAIL]#2", so that no entry is lost); the value
    under a key naming a credential, or after a pair's first item naming one, is masked as that credential;
    a cookie object becomes its masked text; a float is kept; a number or other value whose text form cannot
    change (`_IMMUTABLE_KINDS`) is kept unless that text holds personal data, in which case that masked text
    replaces it; any other object becomes its masked text form, so that the record keeps it as it was when
    logged.
    """
    if isinstance(value, str):
        return _mask_text(value)
    if value is None or value is True or value is False or type(value) is float:
        return value  # a float is a measure, not an identity: its digits are no one's number
    if isinstance(value, (http.cookies.BaseCookie, http.cookies.Morsel)):
        return _masked_text(value)  # its items do not hold the cookies' values; its text does
    if isinstance(value, (dict, list, tuple)):
        if open_containers is None:
            open_containers = set()
        if id(value) in open_containers:
            return _masked_text(value)
        open_containers.add(id(value))
        try:
            # A snapshot first: another thread may be changing the container while it is walked.
            if isinstance(value, dict):
                return _masked_dict(value, open_containers)
            return _masked_sequence(value, open_containers)
        except Exception:  # a walk that failed (nesting too deep, an items() that raises) keeps the text form
            return _masked_text(value)
        finally:
            open_containers.discard(id(value))
    if isinstance(value, _IMMUTABLE_KINDS):
        return _text_replaced(value)
    # Any other object (a set, a deque, a bytearray, a caller's own object) may change after it was logged: its
    # masked text form, as it is now, takes its place.
    return _record_form(value)


_walk: Callable[[Any], Any] = masked_value


def use_value_walker(walker: Callable[[Any], Any]) -> None:
    """Have the filter walk a record's arguments and an exception's structures with `walker` from now on: one that
    masks a value as `masked_value` does (a host's faster walk of the same rules)."""
    global _walk
    _walk = walker


def walked(value: Any) -> Any:
    """The value as the filter's walk shows it in a record: by the walk a host handed (`use_value_walker`), else by
    `masked_value`."""
    return _walk(value)


def _masked_dict(value: dict[Any, Any], open_containers: set[int], tokens: Any = None) -> dict[Any, Any]:
    """A dict masked (a snapshot of its items first: another thread may be changing it); `tokens` (when not None)
    the "tokens" it stands under, which masks each of its values but under a credential's own name as its items."""
    items = list(value.items())
    # A name/value record ({"name": "DB_PASSWORD", "value": K}): its value fields masked as that credential.
    record = _record_credential([k for k, _ in items], [v for _, v in items])
    return _masked_mapping(
        items,
        lambda k, v: _credential_value(record, v, open_containers) if record is not None and _is_value_field(k)
        # the credential's name ("ParameterKey": "DbPassword") stays readable
        else masked_value(v, open_containers) if record is not None and _is_name_field(k)
        else _credential_value(tokens, v, open_containers) if tokens is not None and not _names_credential_value(k, v)
        else _text_under_name(k, v, open_containers),
    )


def _named_value(name: Any, value: Any, open_containers: set[int]) -> Any:
    """A value under a name: masked as that credential's value when the name names one, else as any value; a text
    opening with an authorization scheme and ":" ("Basic: T") is a credential after its ":"."""
    if _names_credential_value(name, value):
        return _credential_value(name, value, open_containers)
    scheme_field = _scheme_field_masked(value)
    return masked_value(value, open_containers) if scheme_field is None else scheme_field


def _scheme_field_masked(value: Any) -> str | None:
    """A text under a name opening with an authorization scheme and ":" ("Basic: T") with the credential after its
    ":" hidden ("Basic: ***"), as such a text quoted after a field's name is; None for any other value."""
    credential = scheme_field_value_start(value) if isinstance(value, str) else -1
    return value[:credential] + "***" if credential >= 0 else None


def mask_attributes(attributes: dict[Any, Any]) -> None:
    """Mask, in place, every attribute of a record's `__dict__` that is not one a record is made with.

    A value holding personal data is replaced by a masked copy (the caller's own object stays untouched);
    a name holding some is replaced in its place.
    """
    renamed = False
    changed: list[tuple[Any, Any, Any]] = []
    for name, value in list(attributes.items()):
        if isinstance(name, str) and name in RECORD_ATTRIBUTES:
            continue
        # An attribute's name is a name like a mapping's key: one that names a credential masks its value.
        masked_name = _masked_key(name)
        masked = _text_under_name(name, value)
        if masked_name is not name or masked is not value:
            changed.append((name, masked_name, masked))
            renamed = renamed or masked_name is not name
    if not renamed:
        for name, _, masked in changed:
            attributes[name] = masked
        return
    # Rebuilt in the same order, which they are written in, no two of them under one name.
    replaced = {name: (masked_name, masked) for name, masked_name, masked in changed}
    items = list(attributes.items())
    names = distinct_keys([name for name, _ in items], [replaced.get(name, (name,))[0] for name, _ in items])
    values = [replaced[name][1] if name in replaced else value for name, value in items]
    attributes.clear()
    attributes.update(zip(names, values))


def _merged_message(record: logging.LogRecord) -> tuple[str, bool]:
    """The merged message, and whether merging worked; arguments that do not fit are written after it. A message
    object or arguments holding a map not a dict are merged as the walk shows them: never by the map's own text."""
    try:
        if not isinstance(record.msg, str) and holds_unread_map(record.msg):
            record.msg = _walk(record.msg)
        if holds_unread_map(record.args):
            record.args = _walk(record.args)
        return str(record.getMessage()), True
    except Exception:
        return f"{_masked_text(record.msg)} {_masked_text(record.args)}", False


def _structured_arguments(record: logging.LogRecord) -> bool:
    """Whether the record's arguments carry names the merged message loses: a mapping ("%(api_key)s"), or a
    mapping, list or tuple among them ([["x-api-key", K]]), whose names say which values are credentials."""
    args = record.args
    if not isinstance(record.msg, str):
        return False
    if isinstance(args, dict):
        return bool(args) and _has_names(args)
    return isinstance(args, tuple) and any(_has_names(item) for item in args)


def _has_names(item: Any) -> bool:
    """Whether the item is a mapping, list or tuple, or holds a name/value record: its names say which values are
    credentials. (A cookie
    object's own text form is masked as the message's text: it is no mapping of names to values.)"""
    if isinstance(item, (dict, list, tuple)):
        return not isinstance(item, (http.cookies.BaseCookie, http.cookies.Morsel))
    if isinstance(item, BaseException):  # an exception made with any of these
        return any(not isinstance(arg, BaseException) and _has_names(arg) for arg in _arguments_with_names(item))
    return _held_record(item)[1] is not None  # an object holding a name/value record


_HEAP_TYPE = 1 << 9  # a class made by Python code, not built in


def _plain_exception_class(kind: type) -> bool:
    """Whether an exception's class makes, shows and writes it as a built-in exception does (no class of Python
    code overrides __new__, __init__, __str__ or __repr__): made again from its arguments, it reads as it did."""
    if type(kind) is not type:
        return False
    for name in ("__new__", "__init__", "__str__", "__repr__"):
        defining = next(k for k in kind.__mro__ if name in vars(k))
        if defining.__flags__ & _HEAP_TYPE:
            return False
    return True


def _walked_exception(exception: BaseException) -> Any:
    """An exception among a record's arguments, walked: one of a plain class is made again from its walked
    arguments, so that "%r" still shows its type (KeyError({'api_key': '***'})); any other, or one whose class
    refuses the walked arguments, is its masked text form."""
    if _plain_exception_class(type(exception)) and type(exception.args) is tuple:
        walked = _walk(exception.args)
        if isinstance(walked, tuple):
            try:
                return type(exception)(*walked)
            except Exception:
                pass
    return _walk(exception)


def _named_values(args: tuple[Any, ...] | dict[Any, Any]) -> tuple[Any, ...] | dict[Any, Any]:
    """The arguments with what their names tell masked: a value under a credential's name ("%(api_key)s"), and
    the mapping, list or tuple among them walked; any other value kept, for the merged message's masking."""

    def walked(item: Any) -> Any:
        if not _has_names(item):
            return item
        return _walked_exception(item) if isinstance(item, BaseException) else _walk(item)

    if isinstance(args, dict):
        items = list(args.items())
        # A mapping may be a name/value record the message shows whole ("%s" with {"ParameterKey": "DbPassword",
        # "ParameterValue": K}): its value fields are masked as that credential.
        record = _record_credential([k for k, _ in items], [v for _, v in items])

        def named(k: Any, v: Any) -> Any:
            if record is not None and _is_value_field(k):
                return _credential_value(record, v, set())
            if record is not None and _is_name_field(k):
                return v
            if isinstance(v, str) and _names_token_ids(k):
                return _text_under_name(k, v)
            if _names_credential_value(k, v):
                return _credential_value(k, v, set())
            scheme_field = _scheme_field_masked(v)
            return walked(v) if scheme_field is None else scheme_field

        return {k: named(k, v) for k, v in items}
    return tuple(walked(item) for item in args)


def _named_message(record: logging.LogRecord) -> str | None:
    """The merged message of a record whose arguments have names, made from its arguments with what their names
    tell masked; None where it cannot be made."""
    args = record.args
    try:
        record.args = _named_values(args)  # type: ignore[arg-type]
        return str(record.getMessage())
    except Exception:
        return None
    finally:
        record.args = args


# A field of a %-template: '%%', or a conversion with its flags, width, precision and length.
_FIELD = re.compile(r"%(?:%|(\([^)]*\))?([#0 +-]*)(\*|[0-9]+)?(?:\.(\*|[0-9]*))?[hlL]?([diouxXeEfFgGcrsa]))")


def _aligned_arguments(template: str, args: tuple[Any, ...], masked: str) -> tuple[Any, ...] | None:
    """The arguments with which `template` gives `masked`, where masking changed a text only the merged message
    shows (a key-shaped query piece of a server's request line, its path one argument; a credential's name and
    value in two): each plain '%s' argument becomes the text `masked` holds in its place, read between the
    template's own texts. None where the template is not read so (a named or starred field, two fields with no
    text between them); the caller checks that the template gives `masked` with them."""
    texts, plain, last = [""], [], 0
    for field in _FIELD.finditer(template):
        texts[-1] += template[last : field.start()]
        last = field.end()
        if field.group() == "%%":
            texts[-1] += "%"
            continue
        name, _, width, precision, _ = field.groups()
        if name is not None or "*" in (width, precision):
            return None
        plain.append(field.group() == "%s")
        texts.append("")
    texts[-1] += template[last:]
    if len(plain) != len(args) or not masked.startswith(texts[0]):
        return None
    aligned, position = list(args), len(texts[0])
    for i, text in enumerate(texts[1:]):
        if i == len(args) - 1:
            end = len(masked) - len(text)
            if end < position or not masked.endswith(text):
                return None
        elif not text or (end := masked.find(text, position)) < 0:
            return None
        if plain[i] and str(args[i]) != masked[position:end]:
            aligned[i] = masked[position:end]
        position = end + len(text)
    return tuple(aligned)


def mask_message(record: logging.LogRecord) -> str:
    """Mask the record's message in place and return it merged.

    Where the template and the arguments, each masked, still give the masked message, they stay apart, so
    that a handler reading the arguments (a formatter that unpacks them, a tracker grouping by template)
    works as before. Otherwise the masked message replaces the template, without arguments.
    """
    message, merged = _merged_message(record)
    named = _named_message(record) if merged and _structured_arguments(record) else None
    # The names among the arguments tell which of their values are credentials, which the merged message no
    # longer shows: the message is merged from the arguments with those masked.
    masked = _mask_text(message if named is None else named)
    if merged and masked == message:
        return message
    if merged and record.args and isinstance(record.msg, str):
        msg, args = record.msg, record.args
        masked_args: Any = _walk(args) if isinstance(args, (tuple, dict)) else None
        if masked_args is not None:
            record.msg, record.args = _mask_text(msg), masked_args
            try:
                if str(record.getMessage()) == masked:
                    return masked
                if isinstance(masked_args, tuple) and isinstance(record.msg, str):
                    aligned = _aligned_arguments(record.msg, masked_args, masked)
                    if aligned is not None:
                        record.args = aligned
                        if str(record.getMessage()) == masked:
                            return masked
            except Exception:
                pass
    record.msg, record.args = masked, None
    return masked


# A stand-in class for each exception class whose text was masked, named as it is, so that every
# rendering of the stand-in reads as the original's did.
_STAND_IN_CLASSES: weakref.WeakKeyDictionary[type, type[Exception]] = weakref.WeakKeyDictionary()


def _stand_in_class(original: type) -> type[Exception]:
    try:
        return _STAND_IN_CLASSES[original]
    except (KeyError, TypeError):
        pass
    # A group's stand-in is a group, so that its members' stand-ins are shown where its members were.
    stand_in = type(
        original.__name__,
        (ExceptionGroup if issubclass(original, BaseExceptionGroup) else Exception,),
        {"__module__": original.__module__, "__qualname__": original.__qualname__, "__doc__": original.__doc__},
    )
    try:
        _STAND_IN_CLASSES[original] = stand_in
    except TypeError:  # a class that takes no weak reference gets a class of its own each time
        pass
    return stand_in


# How many exceptions (chained ones and a group's members, at any depth) the walks below read of one exception.
_MOST_EXCEPTIONS = 100


def _linked(exception: BaseException) -> list[BaseException]:
    """The exceptions a traceback of `exception` shows beside it: the one it is chained to, and a group's members."""
    chained = exception.__cause__ or exception.__context__
    members = list(exception.exceptions) if isinstance(exception, BaseExceptionGroup) else []
    return [linked for linked in (chained, *members) if isinstance(linked, BaseException)]


def _exceptions_shown(exception: BaseException) -> list[BaseException]:
    """The exception and those its traceback shows with it (chained ones, a group's members), at any depth, each
    once, up to `_MOST_EXCEPTIONS`."""
    shown: dict[int, BaseException] = {}
    pending = [exception]
    while pending and len(shown) < _MOST_EXCEPTIONS:
        current = pending.pop()
        if id(current) not in shown:
            shown[id(current)] = current
            pending.extend(reversed(_linked(current)))
    return list(shown.values())


def _arguments_with_names(exception: BaseException) -> list[Any]:
    """The arguments the exception and those shown with it were made with, a group's members left out (they are
    exceptions of their own)."""
    found: list[Any] = []
    for current in _exceptions_shown(exception):
        args = current.args if isinstance(current.args, tuple) else ()
        found.extend(args[:1] if isinstance(current, BaseExceptionGroup) else args)
    return found


def _structures_shown(exception: BaseException, text: str) -> str:
    """The text of an exception (its message or its traceback) with each structure the exception, those chained
    to it and a group's members were made with (a mapping, a list, a record of a name and a value among their
    arguments) written as the walk masks it: the names a structure holds tell which of its values are
    credentials, which its text alone does not ({'name': 'DB_PASSWORD', 'value': K})."""
    for item in _arguments_with_names(exception):
        if isinstance(item, BaseException) or not _has_names(item) or holds_unread_map(item):
            continue  # one holding a map not a dict is shown as the walk writes it: its own text is never read
        masked = _walk(item)
        for show in (repr, str):
            found = show(item)
            shown = masked if isinstance(masked, str) and not isinstance(item, str) else show(masked)
            if found and found != shown:
                text = text.replace(found, shown)
    return text


def _masked_exception_text(exception: BaseException) -> str:
    try:
        return _mask_text(_structures_shown(exception, _own_text(exception)))
    except Exception:
        return _masked_text(exception)


def _bare_stand_in(exception: BaseException, made: dict[int, BaseException], unlinked: list[BaseException]) -> BaseException:
    """The stand-in of `exception` with its masked text (a group's with its members' stand-ins), not yet linked to
    the stand-ins of the exceptions chained to it; each exception given one is added to `unlinked`."""
    if id(exception) in made:
        return made[id(exception)]
    stand_in_class = _stand_in_class(type(exception))
    if isinstance(exception, BaseExceptionGroup) and issubclass(stand_in_class, ExceptionGroup):
        # Members are the group's own, fixed when it was made: no group holds itself among them.
        members = [_bare_stand_in(member, made, unlinked) for member in exception.exceptions]
        message = _mask_text(_structures_shown(exception, str(exception.message)))
        stand_in: BaseException = stand_in_class(message, members)
    else:
        stand_in = stand_in_class(_masked_exception_text(exception))
    made[id(exception)] = stand_in
    unlinked.append(exception)
    return stand_in


def _stand_in(exception: BaseException, made: dict[int, BaseException]) -> BaseException:
    """An exception with the masked texts of `exception`, its notes, chained exceptions and a group's members, and
    no traceback: a handler that walks a traceback's frames (an error tracker reading their variables) would find
    the data there, unmasked. The masked traceback is in the record's cached text. Past `_MOST_EXCEPTIONS`
    exceptions, a chain ends."""
    unlinked: list[BaseException] = []
    first = _bare_stand_in(exception, made, unlinked)
    while unlinked:
        original = unlinked.pop()
        stand_in = made[id(original)]
        if len(made) < _MOST_EXCEPTIONS:
            if original.__cause__ is not None:
                stand_in.__cause__ = _bare_stand_in(original.__cause__, made, unlinked)
            if original.__context__ is not None:
                stand_in.__context__ = _bare_stand_in(original.__context__, made, unlinked)
        stand_in.__suppress_context__ = original.__suppress_context__
        notes = getattr(original, "__notes__", None)
        if isinstance(notes, list):
            stand_in.__notes__ = [_masked_text(note) for note in notes]
    return first


def _walked_chain(exception: BaseException) -> BaseException:
    """A stand-in for an exception and for each one chained to it or a member of its group, up to
    `_MOST_EXCEPTIONS`: made with its arguments as the walk writes them, with its traceback (its frames are written,
    then dropped with the stand-in `_stand_in` ships) and its notes, linked as the originals are. No exception's
    own text is read."""
    made: dict[int, BaseException] = {}
    pending: list[BaseException] = []

    def bare(original: BaseException) -> BaseException:
        if id(original) in made:
            return made[id(original)]
        stand_in_class = _stand_in_class(type(original))
        if isinstance(original, BaseExceptionGroup) and issubclass(stand_in_class, ExceptionGroup):
            members = [bare(member) for member in original.exceptions]  # fixed when the group was made
            stand_in: BaseException = stand_in_class(_masked_text(original.message), members)
        else:
            walked_args = _walk(original.args) if type(original.args) is tuple else ()
            stand_in = stand_in_class(*(walked_args if isinstance(walked_args, tuple) else (walked_args,)))
        stand_in.__traceback__ = original.__traceback__
        stand_in.__suppress_context__ = original.__suppress_context__
        notes = getattr(original, "__notes__", None)
        if isinstance(notes, list):
            stand_in.__notes__ = [_masked_text(note) for note in notes]
        made[id(original)] = stand_in
        pending.append(original)
        return stand_in

    first = bare(exception)
    while pending:
        original = pending.pop()
        if len(made) < _MOST_EXCEPTIONS:
            for name in ("__cause__", "__context__"):
                linked = getattr(original, name)
                if isinstance(linked, BaseException):
                    setattr(made[id(original)], name, bare(linked))
    return first


def reportable_exception(exception: BaseException) -> BaseException:
    """The exception as it may be handed to a reader of its text (a span, an error tracker, a server's log): itself,
    or where its own text or that of one chained to it would read a map not a dict (a cursor's rows without end, a
    map read once a second time), the stand-ins the log records show it by (`_walked_chain`): the same type name,
    module, traceback, notes and chain, their texts bounded."""
    return _walked_chain(exception) if holds_unread_map(exception) else exception


def _mask_exception(record: logging.LogRecord) -> None:
    """Mask the exception the record carries, as every formatter will write it and every handler ship it.

    When its text (message, chained exceptions, notes) holds personal data: the masked traceback is cached
    for plain formatters, a record at ERROR or above gets the standardized line's error object, and the
    exception is replaced by a stand-in of the same name with the masked texts and no traceback.
    """
    exc_info = record.exc_info
    if isinstance(exc_info, BaseException):  # as logging takes an exception given for exc_info
        exc_info = record.exc_info = (type(exc_info), exc_info, exc_info.__traceback__)
    elif exc_info and not (isinstance(exc_info, tuple) and len(exc_info) == 3 and isinstance(exc_info[1], BaseException)):
        # One logging would not have made (a text, another tuple), put on the record directly: masked as any
        # value, and its text cached as the exception's, which formatters write instead of failing on it.
        record.exc_info = _walk(exc_info)
        if not record.exc_text:
            record.exc_text = _masked_text(record.exc_info)
    if exc_info and isinstance(exc_info, tuple) and len(exc_info) == 3 and isinstance(exc_info[1], BaseException):
        exc_type, exc_value, exc_traceback = exc_info
        unread = holds_unread_map(exc_value)
        if unread:
            # Its own text, or one chained to it, would read a map's rows without end (or a map read once a second
            # time): each is shown by its type and its arguments as the walk writes them, and never shipped itself.
            exc_value = _walked_chain(exc_value)
        try:
            stacktrace = "".join(traceback.format_exception(exc_type, exc_value, exc_traceback))
        except Exception:
            stacktrace = _masked_text(exc_value)
        try:
            masked = _mask_text(_structures_shown(exc_value, stacktrace))
        except Exception:
            masked = _mask_text(stacktrace)
        if masked != stacktrace or unread:
            # Plain formatters write the cached text when there is one (without the final line break).
            record.exc_text = masked.removesuffix("\n")
            if record.levelno >= logging.ERROR and "error" not in record.__dict__:
                # The standardized line's error object, built as its formatter builds it from the exception.
                record.error = {"message": _masked_exception_text(exc_value), "code": "EXCEPTION", "stacktrace": masked}
            try:
                stand_in = _stand_in(exc_value, {})
            except Exception:  # a chain too long to copy: the exception's masked text alone
                stand_in = _stand_in_class(type(exc_value))(_masked_exception_text(exc_value))
            record.exc_info = (exc_type, stand_in, None)
    for name in ("exc_text", "stack_info"):
        text = record.__dict__.get(name)
        if isinstance(text, str):
            masked_text = _mask_text(text)
            if masked_text != text:
                record.__dict__[name] = masked_text


class RegexPIIFilter(logging.Filter):
    """Rewrites a record with its personal data masked, for every handler; never drops a record, never raises."""

    def __init__(self, logger: logging.Logger | None = None) -> None:
        # `logger` is accepted as before; the record is masked whichever handlers it reaches.
        super().__init__()
        self._logger = logger

    def filter(self, record: logging.LogRecord) -> bool:
        self.mask(record)
        return True

    def mask(self, record: logging.LogRecord) -> str:
        """Mask the record in place; the merged message, masked."""
        try:
            message = mask_message(record)
            self.mask_attributes(record.__dict__)
            if record.exc_info or record.exc_text or record.stack_info:
                _mask_exception(record)
            return message
        except Exception:
            record.msg, record.args = "<log record that could not be masked>", None
            return record.msg

    @staticmethod
    def mask_attributes(attributes: dict[Any, Any]) -> None:
        mask_attributes(attributes)


def init_regex_pii_logging_handler(logger_name: str | None = None, pii_regex_process_enabled: bool = True) -> None:
    """Install the masking filter on a logger (the root logger when no name is given).

    Calling it again for the same logger changes nothing; with the flag off, masking is removed.
    """
    logger = logging.getLogger(logger_name or None)
    installed = [f for f in logger.filters if isinstance(f, RegexPIIFilter)]
    if not pii_regex_process_enabled:
        for existing in installed:
            logger.removeFilter(existing)
        return
    if not installed:
        logger.addFilter(RegexPIIFilter(logger))
