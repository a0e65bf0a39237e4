"""Secrets of URLs in a text: the one masker every repr, error text and log line uses.

A URL may carry a password or a key: errors, reprs and logs show where, never what.

- The user part of a URL ("scheme://user:password@host") becomes "***@". It is read as
  httpx and urllib read it: the authority runs from "://" to the first "/", "?" or "#",
  and the user part is everything in it up to its last "@" (a password may hold a raw
  "@": in "http://alice:Pw@Tail@host/" the password is "Pw@Tail").
- The value of a query (or fragment) key that names a credential ("?api_key=K",
  "#access_token=T") becomes "***". A key names a credential when one of its words is a
  credential word ("api_key", "apiKey", "X-Amz-Signature", "user[password]", "api%5Fkey"),
  so that "keyword", "passage", "signal" or "monkey" stay. The value runs to the next
  "&" or "#"; trailing punctuation (".,;:!?)]}>") is left outside it.

Where a URL sits inside other text, its end is where the text says the URL ends, so that
nothing after it is taken: a blank or control character, or a closing quote (a quote
followed by anything but a letter or digit, possibly escaped with a backslash), as in
`"url": "https://h/v1?token=T", "n": 1` or `Options(url='https://h/?token=T', n=1)`.

The text is scanned once from left to right; at each position the first rule that applies
wins, and the scan goes on after what it replaced. Cost is linear in the text. The C++ core
of qorv_agents writes the same masking into its log lines and is compared with this one.
"""

from __future__ import annotations

import re

# Each position that can start a secret: right after "://" (a user part) or after "?", "&", "#" (a query key).
_START = re.compile(r"://|[?&#]")
# A quote that closes what it surrounds (followed by neither a letter nor a digit), alone or escaped.
_NOT_AN_END = r"""(?:["'](?=[A-Za-z0-9])|\\(?!["'](?![A-Za-z0-9])))"""
_AUTHORITY = re.compile(rf"""(?:[^/?#\x00-\x20\x7f"'\\]|{_NOT_AN_END})*+""")
_QUERY_KEY = re.compile(r"[A-Za-z0-9_.%+\[\]-]*+=")
_QUERY_VALUE = re.compile(rf"""(?:[^&#\x00-\x20\x7f"'\\]|{_NOT_AN_END})*+""")
TRAILING_PUNCTUATION = ".,;:!?)]}>"

# Words that make a key a credential's name. A word is a run of letters and digits, cut at separators and
# where a lower-case letter is followed by an upper-case one ("apiKey" is "api", "Key").
CREDENTIAL_WORDS = frozenset(
    {
        "key", "apikey", "accesskey", "secretkey", "privatekey", "masterkey",
        "token", "accesstoken", "refreshtoken", "idtoken", "authtoken", "apitoken", "sessiontoken", "bearer", "jwt",
        "secret", "clientsecret",
        "password", "passwd", "pass", "passphrase", "pwd", "pw",
        "auth", "authorization",
        "sig", "signature",
        "credential", "credentials",
        "session", "sessionid",
    }
)
_PERCENT_BYTE = re.compile(r"%([0-9A-Fa-f]{2})")
_CAMEL = re.compile(r"(?<=[a-z])(?=[A-Z])")
_SEPARATOR = re.compile(r"[^A-Za-z0-9]+")


def _decoded(match: re.Match[str]) -> str:
    char = chr(int(match[1], 16))
    return char if char.isascii() and char.isalnum() else " "


def names_credential(key: str) -> bool:
    """Whether a key (of a query, a mapping, a command-line option) names a credential.

    Percent-encoded letters and digits count as themselves; any other character separates words.
    """
    if key.isascii() and key.isalnum() and key.islower():  # one word: most keys
        return key in CREDENTIAL_WORDS
    decoded = _PERCENT_BYTE.sub(_decoded, key)
    return any(
        word.lower() in CREDENTIAL_WORDS
        for part in _SEPARATOR.split(decoded)
        for word in _CAMEL.split(part)
    )


def mask_url_secrets(text: str) -> str:
    """The text with the user part of every URL in it, and the values of credential query keys, as "***"."""
    pieces: list[str] = []
    copied = 0
    for start in _START.finditer(text):
        position = start.end()
        if position < copied:
            continue
        if start.group() == "://":
            authority = _AUTHORITY.match(text, position)
            at = authority.group().rfind("@") if authority else -1
            if at < 0:
                continue
            pieces += [text[copied:position], "***@"]
            copied = position + at + 1
            continue
        key = _QUERY_KEY.match(text, position)
        if key is None or not names_credential(text[position : key.end() - 1]):
            continue
        value = _QUERY_VALUE.match(text, key.end())
        end = key.end() + len(value.group().rstrip(TRAILING_PUNCTUATION)) if value else key.end()
        pieces += [text[copied : key.end()], "***"]
        copied = end
    if not pieces:
        return text
    pieces.append(text[copied:])
    return "".join(pieces)
