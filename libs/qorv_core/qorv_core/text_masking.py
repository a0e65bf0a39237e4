"""The masker every library below the agent package applies to the texts it shows: reprs, error texts, retry
lines, tool failures a model reads. The libraries mask through here only, never through `url_secrets` itself.

Used alone, a library masks the secrets of a text (`mask_url_secrets`) and tells credential names by
`url_secrets.is_credential_name`. The agent package hands its own masker (personal data and secrets, one pass in
its core) and its core's rule for credential names when it is imported, so that a provider's error quoting the
prompt's e-mail address reads the same as the package's own log line, and a command line's setting is hidden
under the names the package's own lines hide.
"""

from __future__ import annotations

import base64
import binascii
import re
from collections.abc import Callable, Iterable, Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from urllib.parse import unquote, urlsplit

# Where a URL's authority (user part, host and port) ends as the HTTP client reads it: one rule for every reader of
# base URLs and model identifiers.
AUTHORITY_END = re.compile(r"[/?#]")
# An authority that reads as a host and a port of digits: no user part runs on past it ("http://my host:80/x@y").
_HOST_AND_PORT = re.compile(r"[^:]*:[0-9]+")

# A URL's scheme and "://" opening a text, its authority right after ("http:///u:pw@h" or "http:// u:pw@h" has none a
# host reads: no more tells where its user part starts than with no scheme).
_SCHEME_START = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://(?![/\\\s])")
# Characters a URL never holds raw (besides white space): a text cut short is read to the last of them.
_NOT_IN_URLS = frozenset('"<>{}|\\^`')
# A quoted value left open at the end of a cut text, all of it hidden ("{'password': '***").
_OPEN_HIDDEN_VALUE = re.compile(r"(['\"])\**$")

_masker: Callable[[str], str] | None = None
_credential_name: Callable[[str], bool] | None = None
_command_line_masker: Callable[[list[str]], list[str]] | None = None


def use_text_masker(
    masker: Callable[[str], str],
    *,
    is_credential_name: Callable[[str], bool],
    mask_command_line: Callable[[list[str]], list[str]],
) -> None:
    """Mask with `masker` from now on (one that masks at least what `mask_url_secrets` masks), tell credential
    names by `is_credential_name`, the rule that masker applies to a name before its value, and show command lines
    by `mask_command_line`. Handed together: a library then hides a setting's value under exactly the names the
    masker hides in text, and a command line's values as the package's own lines hide them."""
    global _masker, _credential_name, _command_line_masker
    _masker = masker
    _credential_name = is_credential_name
    _command_line_masker = mask_command_line


# Set while a rule decides on a text as the libraries' own masker shows it (see `masking_by_own_rules`).
_own_rules_only: ContextVar[bool] = ContextVar("own_rules_only", default=False)


@contextmanager
def masking_by_own_rules() -> Iterator[None]:
    """Within it, `mask_text` masks by the libraries' own rules (secrets and addresses) whatever masker a host handed
    over: a rule that decides on what a text shows (a model's name taken or refused) then answers alike whether the
    agent package, whose masker hides personal data too, is imported or not."""
    token = _own_rules_only.set(True)
    try:
        yield
    finally:
        _own_rules_only.reset(token)


def mask_text(text: str) -> str:
    """The text as a host, a log or a model may be shown it."""
    if _masker is not None and not _own_rules_only.get():
        return _masker(text)
    # Imported on first use: its patterns cost an import that a host of the agent package never needs.
    from qorv_core.url_secrets import mask_url_secrets

    return mask_url_secrets(text)


def without_secrets(text: str, secrets: Iterable[str]) -> str:
    """`text` with each of `secrets` (the values a model's calls send as credentials) hidden by its value, whatever
    its form: a key with no prefix the masker knows, echoed by the provider that refused it."""
    # The longest first, so that a secret inside another is not masked half.
    for secret in sorted(set(secrets), key=len, reverse=True):
        if len(secret) >= 8:  # a shorter "key" would mask ordinary words
            text = text.replace(secret, "***")
    return text


def sent_credential_forms(value: str, name: str = "") -> list[str]:
    """The forms in which a credential sent as `value` (a header's, under `name`) may be echoed: the value, the
    words after its scheme ("Bearer T"), the "user:password" a Basic token decodes to and its password (its user
    where it has none: a token sent as "TOKEN:"), and a Cookie header's values after each "name=" (a server may
    quote one cookie)."""
    forms = [value, *value.split()[1:]]
    scheme, _, token = value.strip().partition(" ")
    if scheme.lower() == "basic" and token.strip():
        try:
            pair = base64.b64decode(token.strip(), validate=True).decode("utf-8")
        except (binascii.Error, UnicodeDecodeError):
            pair = ""
        user, colon, password = pair.partition(":")
        if colon and (password or user):
            forms += [pair, password or user]
    if name.strip().lower() == "cookie":
        for cookie in value.split(";"):
            _, equals, cookie_value = cookie.partition("=")
            if equals and cookie_value.strip():
                forms += [cookie_value.strip(), cookie_value.strip().strip('"')]
    return forms


def user_part_credentials(url: str | None) -> list[str]:
    """The credentials a URL's user part sends: its password as written and decoded (with no password, the user
    part itself, a token an HTTP client sends as "TOKEN:"), and the Basic credentials an HTTP client sends for
    it, in each form `sent_credential_forms` names (the token, the decoded "user:password"). None for a URL
    without a user part."""
    if not url:
        return []
    try:
        parts = urlsplit(url)
        user, password = parts.username or "", parts.password or ""
    except ValueError:  # a host part this parser refuses ("[::1", a character NFKC reads as "#"): read by hand
        userinfo, at, _ = url.partition("://")[2].split("/", 1)[0].rpartition("@")
        if not at:
            return []
        user, _, password = userinfo.partition(":")
    if not (user or password):
        return []
    token = base64.b64encode(f"{unquote(user)}:{unquote(password)}".encode()).decode("ascii")
    secret = password or user
    return [secret, unquote(secret), *sent_credential_forms(f"Basic {token}")]


def quoted_start(text: str, limit: int, *, whole: bool) -> str:
    """The start of a text a remote sent (an error's message, a first event), as an error quotes it: masked with
    its lines as sent, then made one line, at most `limit` characters, and "..." where there was more (on a line
    of its own after a value hidden to its line's end, as `followed_by` writes it). A key
    opening its line ('auth:\n  bearer: T') or a value under its key ('password: |\n  T') reads as one only with
    its lines; after the error's own words it reads as prose. `whole`: `text` is all the remote sent; else it is
    the part read, and what follows its last character no URL holds raw is left out: the rest could have shown it
    to be a secret (a URL's password before its "@"), and once the secrets before it are masked shorter it would
    be shown."""
    if not whole:
        end = len(text)
        while end and not (text[end - 1].isspace() or text[end - 1] in _NOT_IN_URLS):
            end -= 1
        text = text[:end]
    start = " ".join(mask_text(text).split())
    return start if whole and len(start) <= limit else followed_by(start[:limit], "...", own_line=True)


def followed_by(masked: str, words: str, *, own_line: bool = False) -> str:
    """`masked`, a text masked already, and a library's own `words` after it, written so that masking the whole
    again (a log record's masking, a copy of an error) keeps the words. A quoted value left open at its end and
    hidden ("{'password': '***") is shown closed ("{'password': '***'..."): an open one is read to the end of the
    text. `own_line`: where that does not do (a value hidden to its line's end, "Basic: ***"), the words go on a
    line of their own; else they are put after it as they are."""
    shown = masked + words
    if not words or mask_text(shown) == shown:
        return shown
    opened = _OPEN_HIDDEN_VALUE.search(masked)
    if opened:
        closed = f"{masked[: opened.start()]}{opened[1]}***{opened[1]}{words}"
        if mask_text(closed) == closed:
            return closed
    return f"{masked}\n{words.lstrip()}" if own_line else shown


# What stands for the part of an address a refusal or a shown identifier leaves out.
ADDRESS_LEFT_OUT = " (the rest of its address not shown)"


def mask_base_url(url: str) -> str:
    """A base URL alone as a host, a log or a model may be shown it: no model's version tag follows it, so an "@"
    after a raw "/", "?" or "#" ends its password ("http://u:pa/ss@10" is shown "http://***@10"), and a user part
    holding a blank is "***" (`hide_blank_user_part`)."""
    from qorv_core.url_secrets import base_url_without_user_part
    from qorv_core.url_secrets import has_ambiguous_user_part as ambiguous
    from qorv_core.url_secrets import has_unsendable_user_part as unsendable

    text = hide_schemeless_user_part(hide_blank_user_part(url))
    if ambiguous(text, version_tags=False) and not unsendable(text, version_tags=False):
        # Sent as written ("http://127.0.0.1:8000/@owner/v1"), where the maskers read "127.0.0.1:8000/" as a user
        # part and "owner" as the host: named by its scheme alone, as no host it never goes to is named.
        return f"{mask_text(text.partition('://')[0])}://{ADDRESS_LEFT_OUT}"
    return mask_text(base_url_without_user_part(text))


def refused_base_url_as(url: str, shown: str | None = None) -> str:
    """A refused base URL as its error names it, masked: a query or a fragment is left out (with no scheme, none is
    read as one: "t=pw"), and a text shaped as no address (a key pasted in its place) is named by its length.
    `shown`: the URL as its caller masks it (a model identifier's base URL and model), `mask_base_url`'s by default."""
    if not url:
        return url  # nothing to hide: named as the empty text it is
    if url.partition("://")[0].lower() not in ("http", "https") and not _shaped_as_address(url):
        return f"(a text of {len(url)} characters, not shown)"
    shown = mask_base_url(url) if shown is None else shown
    if (cut_at := _unreadable_authority_cut(shown)) is not None:
        shown = shown[:cut_at] + ADDRESS_LEFT_OUT
    elif cut := QUERY_START.search(shown, shown.find("://") + 1):
        shown = shown[: cut.start()] + ADDRESS_LEFT_OUT
    return address_cut(shown, len(url))


# How much of an address an error or a refusal names: a host's setting or a peer's card may hold one of megabytes,
# and the text goes to the model and the log.
ADDRESS_SHOWN_MOST = 200


def address_cut(shown: str, length: int) -> str:
    """`shown`, an address as an error names it (masked already), whole within `ADDRESS_SHOWN_MOST` characters;
    else cut where a path's segment ends, with `length`, the whole address's, said. Never inside a segment: a key
    cut short there would be too short for the maskers to know, and shown. A host longer than the limit leaves its
    scheme alone; a "://" past the limit is no scheme's."""
    if len(shown) <= ADDRESS_SHOWN_MOST:
        return shown
    start = scheme_end + 3 if (scheme_end := shown.find("://", 0, ADDRESS_SHOWN_MOST)) >= 0 else 0
    cut = max(shown.rfind("/", start, ADDRESS_SHOWN_MOST + 1), start)
    return f"{shown[:cut]}… (an address of {length} characters)"


# A port as written after a host: digits, with the sign the HTTP client reads too ("-1", refused for its value), and
# after a model identifier's base URL of a host alone, its model's name after a second ":".
_URL_PORT = re.compile(r"[-+]?[0-9]*(?::.*)?", re.DOTALL)


def _unreadable_authority_cut(shown: str) -> int | None:
    """Where to cut a URL with a scheme whose host reads as a key or whose port is no number (a key typed in the
    host's or the port's place: "https://h.example:sk9Q9Xzz9Ab12Cd34Ef56/v1"): after its scheme for such a host,
    after its host for such a port. None when neither is."""
    scheme_end = shown.find("://")
    if scheme_end < 0:
        return None
    start = scheme_end + 3
    end = match.start() if (match := AUTHORITY_END.search(shown, start)) else len(shown)
    host_start = shown.rfind("@", start, end) + 1 or start  # a user part is masked by then
    if shown.startswith("[", host_start):  # an IPv6 address, its "]" missing too
        host_end = shown.find("]", host_start, end) + 1 or end
    else:
        host_end = colon if (colon := shown.find(":", host_start, end)) >= 0 else end
    if any(key_shaped(piece) for piece in re.split(r"[^A-Za-z0-9]", shown[host_start:host_end])):
        return start
    port = shown[host_end + 1 : end] if shown.startswith(":", host_end) else ""
    if len(digits := port.partition(":")[0].lstrip("+-")) > 5 and digits.isdigit():
        return host_end  # no port has more than 5 digits: a key of digits typed in its place
    if _URL_PORT.fullmatch(port) and not any(key_shaped(piece) for piece in re.split(r"[^A-Za-z0-9]", port)):
        return None
    # Refused for its port, the host too may be a key of one letter case ("http://3f9a…2c:x/v1").
    return start if holds_key_of_one_case(shown[host_start:host_end]) else host_end


def holds_key_of_one_case(text: str) -> bool:
    """Whether a host or a model's name as typed holds a long run of letters and digits, of one letter case or not:
    no host's label is typed so, so before a port that is no number or after a port read as a user part it is a key;
    nor is a model's name."""
    pieces = re.split(r"[^A-Za-z0-9]", text)
    return any(len(piece) >= 16 and not piece.isdigit() and not piece.isalpha() for piece in pieces)


# Why a base URL holding a blank or a control character is refused, in words that quote none of it.
CONTROL_CHARACTER = (
    "not a valid URL: it holds a line break, a tab or another control character, which must be removed or "
    "percent-encoded"
)
BLANK_IN_HOST = "not a valid URL: a blank stands in its host or port, which must be removed"


def blank_in_host_or_port(url: str) -> str | None:
    """Why `url` cannot be sent for a blank in its host or port ("http://localhost: 8000/v1"), None when it holds none:
    the HTTP client reads past a blank (port 8000), a model identifier's reader ends the base URL before it (the
    host alone, then the model "8000/v1:m"). A tab or line break there is named as the control character it is."""
    authority = AUTHORITY_END.split(url.partition("://")[2], maxsplit=1)[0].rpartition("@")[2]
    blanks = [char for char in authority if char.isspace()]
    if not blanks:
        return None
    return CONTROL_CHARACTER if any(ord(char) < 0x20 for char in blanks) else BLANK_IN_HOST


# The longest URL the HTTP client takes.
LONGEST_URL = 65_536


def length_past_limit(url: str) -> str | None:
    """Why the HTTP client refuses `url` for its length ("it is longer than the 65,536 characters the HTTP client
    takes"); None when it does not."""
    return f"it is longer than the {LONGEST_URL:,} characters the HTTP client takes" if len(url) > LONGEST_URL else None


def port_past_limit(port: int | None) -> str | None:
    """Why no connection can go to a port as the HTTP client read it ("its port 99999 is past 65535", "its port -1
    is not between 0 and 65535": it reads a port's sign too); None when one can. A port of more than 5 digits, a key
    of digits typed in its place, is named by its number of digits, as its address is named up to its host."""
    if port is None or 0 <= port <= 65535:
        return None
    if port < 0:
        return f"its port {port} is not between 0 and 65535"
    if len(digits := str(port)) > 5:
        return f"its port ({len(digits)} digits) is past 65535"
    return f"its port {port} is past 65535"


def key_shaped(piece: str) -> bool:
    """Whether a piece of an address (a host's label, a port) is a long run mixing upper case, lower case and digits,
    as keys are made."""
    return len(piece) >= 16 and not piece.islower() and not piece.isupper() and any(c.isdigit() for c in piece)


# Where a URL's path ends and its query or fragment starts.
QUERY_START = re.compile(r"[?#]")
# A host and port as written: names or numbers parted by ".", or an IPv6 address in brackets, then ":" and digits.
_ADDRESS_HOST_AND_PORT = re.compile(r"(?:\[[0-9A-Fa-f:.]*\]|[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*)(?::\d*)?")


def _shaped_as_address(text: str) -> bool:
    """Whether a text with no scheme reads as an address ("127.0.0.1:8000/v1", "localhost/v1", "u:pw@h.example"): a host
    and port with a ".", ":" or "/" about them, no piece of them a long run mixing upper case, lower case and digits
    as keys are made ("S3CRETkeyWithNoShape0123456789", a JWT's "eyJhbGciOiJIUzI1NiJ9." pieces)."""
    # With no scheme, a user part's start is unknown: the host is read after the last "@", as the maskers read it.
    host_and_port = AUTHORITY_END.split(text.rpartition("@")[2], maxsplit=1)[0]
    if not _ADDRESS_HOST_AND_PORT.fullmatch(host_and_port) or not any(mark in text for mark in ".:/"):
        return False
    # With no user part, a host has a dot or a port, or is "localhost" or an IPv6 literal: a key holding "/"
    # ("wJalrXUtnFEMI/K7MDENG/b") has a first piece that is none of them.
    port = re.search(r":[0-9]+$", host_and_port)
    host = host_and_port[: port.start()] if port else host_and_port
    if "@" not in text and not (port or "." in host or host.lower() == "localhost" or host.startswith("[")):
        return False
    return not any(key_shaped(piece) for piece in re.split(r"[.:\[\]]", host_and_port))


def hide_schemeless_user_part(text: str) -> str:
    """`text` written "***@" and what follows its last "@" when it holds an "@" and opens with no scheme and "://"
    ("u:pw@host/v1", "http//u:pw@host", "//u:pw@host"), or its authority is no host after a slash too many or a blank
    ("http:///u:pw@host"): no scheme tells where a user part starts. Others unchanged."""
    if "@" in text and not _SCHEME_START.match(text):
        return "***@" + text.rpartition("@")[2]
    return text


def hide_blank_user_part(text: str) -> str:
    """`text` with the user part of each of its URLs written "***" when that user part holds a blank, a line
    break or another character that is not printable, whatever a masker reads of it: such a password may run over
    blanks a masker takes for prose, and over a "/", "?" or "#" after them ("http://u:a b/c@h", whose authority
    the HTTP client ends at the "/"). Every URL counts, wherever it stands (a model identifier
    "openai-compatible/http://u:a b/c@h/v1:m", a list's repr, a second URL after a blank). Other texts are
    returned unchanged."""
    spans = _unprintable_user_part_spans(text)
    if not spans:
        return text
    pieces, done = [], 0
    for start, end in spans:
        pieces += [text[done:start], "***"]
        done = end
    return "".join(pieces) + text[done:]


def unprintable_user_parts(text: str) -> list[str]:
    """The user parts of the URLs in `text` that `hide_blank_user_part` writes "***"."""
    return [text[start:end] for start, end in _unprintable_user_part_spans(text)]


def hide_blank_user_parts_in(value: object, depth: int = 128, _walked: dict[int, object] | None = None) -> object:
    """`value` with `hide_blank_user_part` applied to each text it holds: a text, or the items, keys and values of
    its lists, tuples, sets and mappings, copied, `depth` levels down (past the 100 levels a masked repr shows). A
    list or mapping holding itself holds its copy, as a repr shows it ("[...]")."""
    if isinstance(value, str):
        return hide_blank_user_part(value)
    if depth <= 0 or not isinstance(value, Mapping | list | tuple | set | frozenset):
        return value
    walked = {} if _walked is None else _walked
    if id(value) in walked:
        return walked[id(value)]

    def hidden(item: object) -> object:
        return hide_blank_user_parts_in(item, depth - 1, walked)

    if isinstance(value, Mapping):
        mapping: dict[object, object] = {}
        walked[id(value)] = mapping
        mapping.update((hidden(key), hidden(item)) for key, item in value.items())
        return mapping
    if isinstance(value, list):
        items: list[object] = []
        walked[id(value)] = items
        items.extend(hidden(item) for item in value)
        return items
    copied = [hidden(item) for item in value]
    if isinstance(value, tuple):
        # a named tuple keeps its field names, which may name a credential
        return value._make(copied) if hasattr(value, "_make") else tuple(copied)
    return set(copied)


def _unprintable_user_part_spans(text: str) -> list[tuple[int, int]]:
    """Where the user parts that `hide_blank_user_part` hides stand in `text`. Each URL is read up to the next
    "://" at most, so that a text of many URLs costs linear time and one URL's "@" never ends another's user part."""
    spans = []
    scheme_end = text.find("://")
    while scheme_end >= 0:
        start = scheme_end + 3
        next_scheme = text.find("://", start)
        limit = next_scheme if next_scheme >= 0 else len(text)
        authority_end = match.start() if (match := AUTHORITY_END.search(text, start, limit)) else limit
        user_end = text.rfind("@", start, authority_end)
        authority = text[start:authority_end]
        if user_end < 0 and ":" in authority and _breaks_text(authority) and not _HOST_AND_PORT.fullmatch(authority):
            user_end = text.find("@", authority_end, limit)  # a password holding a blank, then a raw "/", "?" or "#"
        if user_end >= 0 and _breaks_text(text[start:user_end]):
            spans.append((start, user_end))
        scheme_end = next_scheme
    return spans


def _breaks_text(text: str) -> bool:
    """Whether `text` holds a blank, a line break or another character a masker may read as ending a word."""
    return any(char.isspace() or not char.isprintable() for char in text)


def mask_command_line(args: Iterable[str]) -> list[str]:
    """A command line's items as a host, a log or a model may be shown them: the value of a setting whose name
    names a credential ("--api-key=K", "--token K", "API_KEY=K") as "***", and each item's secrets masked."""
    items = list(args)
    if _command_line_masker is not None:
        return list(_command_line_masker(items))
    from qorv_core.url_secrets import mask_command_line as rule

    return rule(items)


def names_credential(name: str) -> bool:
    """Whether a name (a command-line option's, a setting's) says that its value is a credential ("api_key",
    "--auth-token", "X-Auth-Token"; not "token_count" or "session_id"), as the masker reads a name before its
    value."""
    if _credential_name is not None:
        return _credential_name(name)
    from qorv_core.url_secrets import is_credential_name

    return is_credential_name(name)


def has_unsendable_user_part(url: str, *, version_tags: bool = True) -> bool:
    """Whether the URL `url` holds a user part that reads two ways where it is sent: refused by every caller that
    sends one. An "@" of the path, query or fragment, with no user part before the host, is sent as written
    ("http://127.0.0.1:8000/@owner/mcp"); a password holding a raw "/", "?" or "#" is not."""
    from qorv_core.url_secrets import has_unsendable_user_part as rule

    return rule(url, version_tags=version_tags)


def has_ambiguous_user_part(url: str, *, version_tags: bool = True) -> bool:
    """Whether the URL `url` holds a user part that the masker and the HTTP client can read two ways (a password
    holding a raw "/", "?" or "#"): refused where such a URL would be sent. `version_tags=False` for a base URL
    alone, which no model's name and version tag follow."""
    from qorv_core.url_secrets import has_ambiguous_user_part as rule

    return rule(url, version_tags=version_tags)


# What is stripped from around a base URL or a model identifier: every blank `str.strip` strips, and the invisible
# characters a file or a paste leaves there (the byte order mark a UTF-8 file may open with, a zero-width space,
# joiner or non-joiner, a word joiner), which would otherwise be sent or refused as no URL.
_AROUND = "".join(chr(code) for code in range(0x3001) if chr(code).isspace()) + "\u200b\u200c\u200d\u2060\ufeff"


def strip_blanks(text: str) -> str:
    """`text` without the blanks and invisible characters around it (see `_AROUND`)."""
    return text.strip(_AROUND)
