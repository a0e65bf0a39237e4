"""How a base URL is read: where a model identifier's base URL ends and its model begins, and whether a base
URL can be sent as written, its password kept out of every text.

A URL form of a model identifier is `<base URL>:<model>`. A model's name may carry tags after ":"
("llama3.1:8b") and a base URL's query may hold a raw ":" ("exp=2025-01-01T00:00:00Z"). Where both readings
fit, the identifier is refused rather than split at a guess.
"""

from __future__ import annotations

import re
from typing import Annotated
from urllib.parse import urlsplit

import httpx
from pydantic import BeforeValidator, ValidationError, ValidatorFunctionWrapHandler, WrapValidator
from pydantic_core import InitErrorDetails, PydanticCustomError
from qorv_core.text_masking import (
    AUTHORITY_END,
    BLANK_IN_HOST,
    CONTROL_CHARACTER,
    QUERY_START,
    blank_in_host_or_port,
    has_unsendable_user_part,
    length_past_limit,
    port_past_limit,
    strip_blanks,
    unprintable_user_parts,
)
# How a refused base URL is named: one rule with the libraries that take base URLs without this package.
from qorv_core.text_masking import refused_base_url_as as refused_as

_HTTP_SCHEMES = ("http", "https")
# A model name: a name (that may hold "/") and its tags after ":", none holding a blank or a query's "?",
# "#", "=" or "&"; a tag holds no "/" either.
_NAME = re.compile(r"[^\s?#=&:]+")
_TAG = re.compile(r"[^\s?#=&:/]+")

# Why a base URL is refused, in words that quote none of it.
NOT_A_VALID_URL = (
    "not a valid URL (its host or port cannot be read: a password's '@', '/', '?' and '#' must be percent-encoded "
    "as %40, %2F, %3F and %23)"
)
READS_TWO_WAYS = (
    "not a valid URL: it reads two ways, as an '@' after a '/', '?' or '#' ends either a password holding that "
    "character or nothing (an '@' of the path or query); one of them must be percent-encoded: an '@' of the path "
    "or query as %40, or a password's '@', '/', '?' and '#' as %40, %2F, %3F and %23"
)

NO_HTTP_SCHEME = "not a URL: expected 'http://' or 'https://' before its host"
EMPTY = "empty: expected an address such as 'http://127.0.0.1:8000/v1'"
BLANK_AROUND = (
    "not a valid URL: it has a blank, a line break or an invisible character (a byte order mark, a zero-width "
    "space) before or after it"
)
NO_HOST = "not a valid URL: it names no host after its scheme"
BLANK_IN_USER_PART = (
    "not a valid URL: its user part holds a blank, which must be percent-encoded (a space as %20, a tab as %09)"
)


class UnreadableBaseUrl(ValueError):
    """A text whose base URL and model cannot be told apart; its text says why, without the text itself."""


def split_base_url_and_model(text: str) -> tuple[str, str] | None:
    """`<base URL>:<model>` split at the ":" that ends the base URL; None when it holds no http(s) URL.

    The model is everything after that ":", so model names with ":" tags ("llama3.1:8b") and "/" stay
    whole. The base URL ends at a ":" right after its host and port; else at the first ":" after them when
    that one is in its path (a path's own ":" is written %3A); else at the one of its query's ":" after which
    the rest reads as a model name (see `_NAME` and `_TAG`). Where no ":" leaves a model name, or several do,
    `UnreadableBaseUrl` says so. The scheme is read in any letter case and written in lower case.
    """
    scheme, sep, _ = text.partition("://")
    if not sep or scheme.lower() not in _HTTP_SCHEMES:
        return None
    start = len(scheme) + len(sep)
    authority_end = match.start() if (match := AUTHORITY_END.search(text, start)) else len(text)
    # The host starts after the user part: its password may hold ":" and "@".
    host = text.rfind("@", start, authority_end) + 1 or start
    if text.startswith("[", host):  # an IPv6 address
        end = text.find("]", host, authority_end) + 1
        if not end:
            return None
    else:
        end = colon if (colon := text.find(":", host, authority_end)) >= 0 else authority_end
    # A sign before the digits too: the HTTP client reads ":-1" as a port (refused later), not a model's name.
    digits = end + 2 if text.startswith((":-", ":+"), end) else end + 1
    port_end = digits
    while port_end < authority_end and text[port_end].isdigit():
        port_end += 1
    if port_end > digits and (port_end == authority_end or text[port_end] == ":"):
        end = port_end  # ":8000" is the port; a model named by digits alone needs a path before it
    if end < authority_end:
        if text[end] != ":":
            return None
        candidates = [end]  # the authority runs on after the host and port: no later ":" can end the base URL
    else:
        candidates = [i for i, char in enumerate(text) if char == ":" and i >= authority_end]
        if not candidates:
            return None
        query = match.start() if (match := QUERY_START.search(text, authority_end)) else len(text)
        if candidates[0] < query:
            candidates = candidates[:1]  # a ":" in the path ends the base URL
    fitting = sorted(_model_name_starts(text, candidates[0]).intersection(candidates))
    # A model part typed with a blank beside its "@" ("gpt-4o @localhost:<key>") is no model name, yet reads as
    # one but for that blank: behind a query it would leave only the ":" after it, its key sent as the name.
    loose = _model_name_starts(_BLANKS_BESIDE_AT.sub(_same_length_at, text), candidates[0]).intersection(candidates)
    if len(fitting) > 1 or len(loose.union(fitting)) > 1:
        raise UnreadableBaseUrl(
            "where its base URL ends is unclear: a ':' in its query and a ':' before a model name's tag read alike "
            "(write the query's ':' as %3A; for a tagged model behind a query, give the base URL apart: "
            "ModelId(path=...), or the agent configuration's lm_base_url)"
        )
    if not fitting:
        raise UnreadableBaseUrl(
            "no model name follows its base URL: expected '<base URL>:<model>', where the model name holds no "
            "blank, '?', '#', '=' or '&' (a ':' in the base URL's path or query is written %3A)"
        )
    split = fitting[0]
    return scheme.lower() + text[len(scheme) : split], text[split + 1 :].lstrip()


# Blanks on either side of an "@"; written over by `_same_length_at` so that each ":" keeps its place.
_BLANKS_BESIDE_AT = re.compile(r"\s*@\s*")


def _same_length_at(match: re.Match[str]) -> str:
    return "@" * len(match.group())


def _model_name_starts(text: str, first: int) -> set[int]:
    """The ":" from `first` on after which the rest of `text` reads as a model name: a name, then tags after
    each later ":". Read once from the end, so that a text of many ":" costs linear time."""
    starts: set[int] = set()
    end = len(text)
    colon = text.rfind(":", first, end)
    while colon >= 0:
        segment = text[colon + 1 : end]
        # A blank before the name (": llama3.1:8b") is left out, as blanks around the identifier are; not in a tag.
        if _NAME.fullmatch(segment.lstrip()):
            starts.add(colon)
        if not _TAG.fullmatch(segment):
            break  # no model name runs over this segment: it can be no tag
        end = colon
        colon = text.rfind(":", first, end)
    return starts


def unsendable_reason(url: str) -> str | None:
    """Why `url` cannot be sent as a base URL as written (None: it can): it has no http(s) scheme, its user part
    reads two ways
    (`has_unsendable_user_part`: a password holding a raw "/", "?" or "#" would be sent as a piece of the path or
    port; an "@" of the path, query or fragment with no user part before the host is sent as written), its user part holds a raw blank (no URL does; other libraries' maskers would show the password), or the
    HTTP client cannot read it (its own message would quote the piece: "Invalid port: 'pw'")."""
    if not strip_blanks(url):
        return EMPTY
    if url != strip_blanks(url):
        # Taken in by a record, a base URL is stripped first; a caller sending it as given would send the blank.
        return BLANK_AROUND
    if url.partition("://")[0].lower() not in _HTTP_SCHEMES:
        # "127.0.0.1:8000/v1", "u:pw@host/v1", "http//host": the client would fail each call as a connection error.
        return NO_HTTP_SCHEME
    if _user_part_holds_blank(url):
        return BLANK_IN_USER_PART
    if has_unsendable_user_part(url, version_tags=False):
        return READS_TWO_WAYS
    if blank := blank_in_host_or_port(url):
        return blank
    try:
        urlsplit(url)  # the provider SDKs split it too: a host part the standard library refuses fails every call
        parsed = httpx.URL(url)
    except (httpx.InvalidURL, ValueError):
        # The client refuses any character below " " and DEL, wherever it stands: say so rather than blame a password.
        if any(ord(char) < 0x20 or char == "\x7f" for char in url):
            return CONTROL_CHARACTER
        if invisible := _invisible_in_host_or_port(url):
            return invisible
        return f"not a valid URL: {too_long}" if (too_long := length_past_limit(url)) else NOT_A_VALID_URL
    # The client takes these and fails each call late: after its retries as a connection error (no host), or
    # with an OverflowError hidden in an exception group (a port past the last one).
    if not parsed.host:
        return NO_HOST
    if "%5b" in parsed.host.lower():  # "http://[bad/v1": an IPv6 host's "[" left unclosed, read as a name
        return NOT_A_VALID_URL
    if past := port_past_limit(parsed.port):
        return f"not a valid URL: {past}"
    return None


def _invisible_in_host_or_port(url: str) -> str | None:
    """Why `url` cannot be sent for a character that does not show in its host or port (a zero-width space, a byte
    order mark: the HTTP client cannot read a host holding one), named by its code point; None when it holds none."""
    authority = AUTHORITY_END.split(url.partition("://")[2], maxsplit=1)[0].rpartition("@")[2]
    invisible = next((char for char in authority if not (char.isprintable() or char.isspace())), None)
    if invisible is None:
        return None
    code = f"U+{ord(invisible):04X}"
    return f"not a valid URL: its host or port holds an invisible character ({code}), which must be removed"


def _user_part_holds_blank(url: str) -> bool:
    """Whether a user part of `url` holds a blank or a line break, read as `hide_blank_user_part` reads it."""
    return any(any(char.isspace() for char in part) for part in unprintable_user_parts(url))


def check_base_url(url: str) -> str:
    """`url` when it can be sent as a base URL as written; else ValueError saying why, its secrets masked."""
    if reason := unsendable_reason(url):
        raise ValueError(f"Base URL {refused_as(url)!r} is {reason}")
    return url


def _validated_base_url(value: object, handler: ValidatorFunctionWrapHandler) -> str:
    """A base URL taken in by a record or a type adapter: refused as `check_base_url` refuses it, the error's input
    (which pydantic quotes and `errors()` hands out) the URL as the message names it, never as given."""
    # Blanks around it are left by reading it from a file or a mounted secret (a line break at its end), a list
    # split at ", " or a variable: none is sent. Every Unicode blank is stripped (a no-break space would be sent
    # percent-encoded in the path), and a byte order mark or zero-width space (sent in the path, or refused as no
    # URL); a line break or control character inside it stays refused.
    url: str = strip_blanks(handler(value))
    try:
        return check_base_url(url)
    except ValueError as e:
        error = PydanticCustomError("value_error", "Value error, {error}", {"error": str(e)})
        raise ValidationError.from_exception_data(
            "BaseUrl", [InitErrorDetails(type=error, loc=(), input=refused_as(url))]
        ) from None


# A base URL as records take it in (a model identifier's path, an agent's model base URL, a discovery URL):
# refused when it cannot be sent as written.
BaseUrl = Annotated[str, WrapValidator(_validated_base_url)]


def _unset_when_blank(value: object) -> object:
    return None if isinstance(value, str) and not strip_blanks(value) else value


# A base URL a record may leave unset: "" or blanks alone (as `os.getenv(name, "")` gives) read as unset, as the
# agent reads them.
OptionalBaseUrl = Annotated[BaseUrl | None, BeforeValidator(_unset_when_blank)]
