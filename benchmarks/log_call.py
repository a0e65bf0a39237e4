"""Whole `log.info` calls of a package logger against a plain-Python logger written for speed.

Run by hand:  .venv/bin/python benchmarks/log_call.py

Ours: a logger from the logger manager, with what the package puts on its loggers and the manager's handler,
whose formatter renders and masks the line in the C++ core.

Plain: what a competent engineer would write in plain Python for the same rules and the same line. Its
formatter masks each string of the record (message, attribute names, texts inside dicts and lists, text forms
of other objects) with patterns compiled once: the URL's user part and credential query values (the credential
verdict of a key cached), then one combined personal-data pattern (tax number, e-mail, identity number, phone,
generated ids kept, a microsecond time kept), each string scanned once per family; an int long enough to be an
identity number or a phone is masked as its text, as the core masks it. It renders the line with json.dumps. Both handlers
write to a stream that drops what it gets, so the calls differ only in their work. To stay linear, the plain
pattern starts an e-mail address only at the start of a run of address characters: where data are glued together
with no separator ("01.234.567.8-901.234x@mail.com"), the core's left-to-right scan masks the second datum too.

Before timing, every row is logged once through each side into a captured stream: the two lines must be the
same (timestamps aside), or the run stops with a non-zero exit and both lines shown. A third logger, whose
formatter returns a constant, shows what Python's logging machinery costs alone: no side can beat
plain / machinery.
"""

from __future__ import annotations

import datetime as dt
import io
import json
import logging
import re
import sys
import time
from typing import Any

from qorv_agents.utils.logger_manager import LOG_COLORS, LoggerManager

GREY, RESET, WHITE = "\x1b[90m", "\x1b[0m", "\x1b[37m"
UTC = dt.timezone.utc
# Record attributes that never become members of the line.
EXCLUDED = frozenset(
    "name msg args levelname levelno pathname filename module lineno funcName created msecs relativeCreated "
    "thread threadName processName process getMessage exc_info exc_text stack_info".split()
)

# ---- URL secrets: two patterns -----------------------------------------------------------------------------
# A URL ends at a blank or control character or at a closing quote (one followed by neither letter nor digit,
# possibly backslash-escaped); a quote followed by a letter or digit, or a backslash not before a closing quote,
# is part of it.
_IN_URL = r"""(?:[^\x00-\x20\x7f"'\\{stop}]|["'](?=[A-Za-z0-9])|\\(?!["'](?![A-Za-z0-9])))"""
# The user part: from "://" up to the authority's last "@" (the authority ends at "/", "?" or "#").
URL_USER = re.compile(r"(?<=://)" + _IN_URL.format(stop="/?#") + "*@")
# A query or fragment key and its value (up to "&" or "#").
URL_QUERY = re.compile(r"(?<=[?&#])([A-Za-z0-9_.%+\[\]-]*)=(" + _IN_URL.format(stop="&#") + "*)")
CREDENTIAL_WORDS = frozenset(
    "key apikey accesskey secretkey privatekey masterkey token accesstoken refreshtoken idtoken authtoken apitoken "
    "sessiontoken bearer jwt secret clientsecret password passwd pass passphrase pwd pw auth authorization sig "
    "signature credential credentials session sessionid".split()
)
# Keys whose value signs in where a URL's query carries it, and a URL's path parameters naming a session.
SESSION_PARAMETERS = frozenset({"jsessionid", "phpsessid", "sid", "sessionid", "session"})
SIGN_IN_KEYS = SESSION_PARAMETERS | {"code", "client_assertion", "samlresponse", "samlart", "ticket"}
URL_SESSION = re.compile(r"(?<=;)((?i:jsessionid|phpsessid|sid|sessionid|session))=(" + _IN_URL.format(stop=";/?#&") + "*)")
_PERCENT = re.compile(r"%([0-9A-Fa-f]{2})")
# Words of a key: runs of letters and digits, also cut where a lower-case letter meets an upper-case one.
_KEY_WORD = re.compile(r"[A-Za-z0-9]+?(?=[^A-Za-z0-9]|(?<=[a-z])[A-Z]|$)")
TRAILING = ".,;:!?)]}>"
_credential_keys: dict[str, bool] = {}


def _decoded(match: re.Match[str]) -> str:
    char = chr(int(match[1], 16))
    return char if char.isascii() and char.isalnum() else " "


def names_credential(key: str) -> bool:
    verdict = _credential_keys.get(key)
    if verdict is None:
        words = _KEY_WORD.findall(_PERCENT.sub(_decoded, key))
        verdict = key.lower() in SIGN_IN_KEYS or any(word.lower() in CREDENTIAL_WORDS for word in words)
        if len(_credential_keys) < 4096:
            _credential_keys[key] = verdict
    return verdict


def _query_value(match: re.Match[str]) -> str:
    key, value = match[1], match[2]
    if names_credential(key):
        kept = value.rstrip(TRAILING)
        return f"{key}=***{value[len(kept):]}"
    # The value is not a secret, but a "?" in it starts a key of its own.
    return match[0] if "?" not in value else f"{key}={URL_QUERY.sub(_query_value, value)}"


def _session_value(match: re.Match[str]) -> str:
    kept = match[2].rstrip(TRAILING)
    return f"{match[1]}=***{match[2][len(kept):]}"


# ---- credentials of headers written as text, and tokens after "Bearer"/"Basic": one pattern ----------------
# A header whose name is or ends in "authorization", "api-key" or "apikey" ("_" as "-"), then ":" or "=" (or ","
# after a quoted name), then the value, quoted or not: the value goes, an authorization scheme before it stays.
# A header whose name is or ends in "cookie": each cookie's value goes (of a set-cookie header, the first pair's
# and no attribute's). Free text: "Bearer"/"Basic" and a token of six characters or more that holds a digit, a
# symbol or a case change.
_HEADER_PIECE = re.compile(r"(?ai:izat|[-_io]k(?:ey|ie)|arer|asic)")  # a wider net than needed: same result
HEADER = re.compile(
    r"""(?ai)(?<![a-z0-9_-])(?:"""
    r"""(?P<name>(?:[a-z][a-z0-9_-]*[-_])?(?:(?P<auth>authorization)|api[-_]?key|(?P<cookie>cookie)))(?![a-z0-9_-])"""
    r"""(?P<nq>\\?["'])?[ \t]*(?P<sep>[:=,])[ \t]*(?:b(?=["']))?(?P<open>\\?["'])?"""
    r"""|(?:bearer|basic)[ \t]+(?P<token>[a-z0-9._~+/=-]+))"""
)
_SCHEME = re.compile(r"[A-Za-z]+[ \t]+")
_UNQUOTED_VALUE = re.compile(r"""[^\x00-\x20\x7f"',;&\\]*""")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_CREDENTIAL_LIKE = re.compile(r"[0-9\-_~+/]|[a-z][A-Z]")
_CODE = re.compile(r"[A-Za-z_][A-Za-z0-9_.]*[(\[]|[{[(]")  # a call, a subscript, or a structure opening


_PAIR_OPENING = re.compile(r"\(b?\\?[\"']")
_COOKIE_NAME = re.compile(r"[A-Za-z0-9_!#$%&*+.^`|~-]+")
_COOKIE_VALUE_UNQUOTED = re.compile(r"""[^\x00-\x20\x7f"',;\\]*""")
_COOKIE_VALUE_DQUOTED = re.compile(r'"([^\x00-\x1f\x7f";]*)"?')
_COOKIE_VALUE_IN = {q: re.compile(rf"(?:\\[^\x00-\x1f\x7f]|[^\x00-\x1f\x7f;{q}])*") for q in "'\""}
_COOKIE_VALUE_IN_ESCAPED = {q: re.compile(rf"(?:[^\x00-\x1f\x7f;\\]|\\(?!{q}))*") for q in "'\""}
_COOKIE_GAP = re.compile(r";[ \t]*")
SET_COOKIE_ATTRIBUTES = frozenset("path domain expires max-age samesite secure httponly partitioned priority".split())


def _cookie_spans(text: str, match: re.Match[str]) -> tuple[list[tuple[int, int]], int]:
    """The values of a cookie header's list to mask, and where the list's last value ends (-1: no list)."""
    name = match["name"].lower().replace("_", "-")
    set_cookie = name == "set-cookie" or name.endswith("-set-cookie")
    opening = match["open"]
    quote = opening[-1] if opening else None
    if quote is None:
        pattern = _COOKIE_VALUE_UNQUOTED
    else:
        pattern = (_COOKIE_VALUE_IN_ESCAPED if len(opening) == 2 else _COOKIE_VALUE_IN)[quote]
    spans: list[tuple[int, int]] = []
    i, read, first = match.end(), -1, True
    while cookie := _COOKIE_NAME.match(text, i):
        has_value = cookie.end() < len(text) and text[cookie.end()] == "="
        if first and not has_value:
            break
        i = cookie.end()
        if has_value:
            start = i + 1
            dquoted = _COOKIE_VALUE_DQUOTED.match(text, start) if quote is None else None
            if dquoted:
                start, shown_end, i = start + 1, dquoted.end(1), dquoted.end()
            else:
                i = shown_end = pattern.match(text, start).end()  # type: ignore[union-attr]
                if quote is None:
                    while shown_end > start and text[shown_end - 1] in TRAILING:
                        shown_end -= 1
            read = i
            if shown_end > start and not (set_cookie and not first and cookie[0].lower() in SET_COOKIE_ATTRIBUTES):
                spans.append((start, shown_end))
        first = False
        gap = _COOKIE_GAP.match(text, i)
        if gap is None:
            break
        i = gap.end()
    return spans, read


def _header_value_span(text: str, match: re.Match[str]) -> tuple[list[tuple[int, int]], int]:
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    start = match.start()
    if match["sep"] == "," and not (
        match["nq"] and any(start >= k and _PAIR_OPENING.fullmatch(text, start - k, start) for k in (2, 3, 4))
    ):
        return nothing  # a list of names, not a pair
    if match["cookie"] is not None:
        return _cookie_spans(text, match)
    if match["sep"] == "=" and start and text[start - 1] in "?&#":
        return nothing  # a URL's query key: the URL patterns did it
    start, opening = match.end(), match["open"]
    scheme = _SCHEME.match(text, start)
    if scheme and (match["auth"] or scheme[0].rstrip().lower() in ("bearer", "basic", "token")):
        start = scheme.end()
    end = _value_end(text, start, opening)
    return ([(start, end)], end) if end > start else nothing


def _value_end(text: str, start: int, opening: str | None) -> int:
    """Where a credential's value written at `start` ends: at the closing quote (the opening one, escaped as it
    was) or a control character; unquoted, as a header's value ends, trailing punctuation left out. -1: no
    credential (None, null, or a call or subscript: code fetching one, "self._api_key()")."""
    if opening:
        end = text.find(opening, start)
        control = _CONTROL.search(text, start)
        if control and (end < 0 or control.start() < end):
            return control.start()
        return len(text) if end < 0 else end
    if _CODE.match(text, start):
        return -1
    end = _UNQUOTED_VALUE.match(text, start).end()  # type: ignore[union-attr]
    while end > start and text[end - 1] in TRAILING:
        end -= 1
    return -1 if text[start:end] in ("None", "null") else end


def _header_secrets(text: str) -> str:
    pieces, copied, scanned = [], 0, 0
    for match in HEADER.finditer(text):
        if match.start() < scanned:
            continue
        if match["token"] is not None:
            token = match["token"].rstrip(".")
            if len(token) < 6 or not _CREDENTIAL_LIKE.search(token):
                continue
            end = match.start("token") + len(token)
            spans, read = [(match.start("token"), end)], end
        else:
            spans, read = _header_value_span(text, match)
        for start, end in spans:
            pieces += [text[copied:start], "***"]
            copied = end
        scanned = max(scanned, read)
    return "".join(pieces) + text[copied:] if pieces else text


# ---- the value after any other name that says credential: one pattern -------------------------------------
# A name (at a word's start, or after an escaped line break or tab), its quote if quoted, then ":", "=" (not
# "==") or "," (after a quoted name opening a pair): its value goes when the name's last word is a credential
# word or "cookie" and it is no header above. Calls and subscripts ("self._api_key()"), None and null stay; a
# name of one short word before ":" needs its quote.
NAMED = re.compile(
    r"""(?:(?<=\\[nrt])|(?<![A-Za-z0-9_\\-])|(?<=\\)(?![nrt]))(?P<name>[A-Za-z][A-Za-z0-9_-]*)(?P<nq>\\?["'])?[ \t]*"""
    r"""(?P<sep>[:,]|=(?!=))[ \t]*(?:b(?=["']))?(?P<open>\\?["'])?"""
)
_NAME_PIECE = re.compile(r"(?i:key|token|bearer|jwt|secret|pass|pw|auth|sig|credential|session|cookie)")
_HEADER_NAME = re.compile(r"(?ai)(?:.*[-_])?(?:authorization|api[-_]?key|cookie)")
PROSE_NAMES = frozenset("key pass session auth sig bearer".split())


def _says_credential(name: str) -> bool:
    words = [w for part in re.split(r"[^A-Za-z0-9]+", name) if part for w in re.split(r"(?<=[a-z])(?=[A-Z])", part)]
    return bool(words) and words[-1].lower() in CREDENTIAL_WORDS | {"cookie"}


def _named_secrets(text: str) -> str:
    pieces, copied, scanned = [], 0, 0
    for match in NAMED.finditer(text):
        start, name = match.start("name"), match["name"]
        if start < scanned or _HEADER_NAME.fullmatch(name) or not _says_credential(name):
            continue
        quote = match["nq"]
        if quote and not (start >= len(quote) and text[start - len(quote) : start] == quote):
            continue  # a quote after the name that opened nothing before it
        if match["sep"] == "," and not (
            quote and any(start >= k and _PAIR_OPENING.fullmatch(text, start - k, start) for k in (2, 3, 4))
        ):
            continue
        if match["sep"] == ":" and not quote and name.lower() in PROSE_NAMES:
            continue
        value = match.end()
        end = _value_end(text, value, match["open"])
        if end > value:
            pieces += [text[copied:value], "***"]
            copied = scanned = end
    return "".join(pieces) + text[copied:] if pieces else text


# ---- personal data: one pattern ----------------------------------------------------------------------------
# At each position the first alternative that matches wins: a generated id (a UUID or 32 hex digits, kept
# whole, unless it starts an e-mail address), a tax number, an e-mail address, an identity number, a phone.
_SEP = r"[ \t\n\r\f\v.-]"
PERSONAL_DATA = re.compile(
    r"(?P<id>(?<![A-Za-z0-9_-])(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}"
    r"|[0-9a-fA-F]{32})(?![A-Za-z0-9_-])(?![A-Za-z0-9._%+-]*@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2}))"
    r"|(?P<npwp>(?<![0-9])[0-9]{2}\.[0-9]{3}\.[0-9]{3}\.[0-9]-[0-9]{3}\.[0-9]{3}(?![0-9]))"
    r"|(?P<email>(?<![\w.%+-])[\w.%+-]+@(?:[^\W_]|-)+(?:\.(?:[^\W_]|-)+)*\.[A-Za-z]{2,})"
    r"|(?P<nik>(?<![0-9])[0-9]{16}(?![0-9]))"
    rf"|(?P<phone>(?<![0-9+])(?:(?:(?:\+62|62){_SEP}?(?:8[0-9]{{1,3}}|\(8[0-9]{{1,3}}\))|08[0-9]{{1,3}}|\(08[0-9]{{1,3}}\))"
    rf"(?:{_SEP}?[0-9]{{3,4}}){{1,2}}{_SEP}?[0-9]{{2,5}}(?![0-9])"
    r"|(?<!-)(?:\+1[ -]?)?(?:\([2-9][0-9]{2}\) ?|[2-9][0-9]{2}-)[2-9][0-9]{2}-[0-9]{4}(?![0-9-])"
    r"|\+44[ -]?(?:\(0\)[ -]?|0)?[1-9](?:[ -]?[0-9]){9}(?![0-9])))"
)
TAGS = {"id": None, "npwp": "[NPWP]", "email": "[EMAIL]", "nik": "[NIK]", "phone": "[PHONE]"}


def _tag(match: re.Match[str]) -> str:
    kind = match.lastgroup or ""
    if kind == "nik" and "1000000000000000" <= match[0] < "2524608000000000":
        # A microsecond time (2001-2050) without a birth date in digits 7-10 is no identity number.
        day, month = int(match[0][6:8]), int(match[0][8:10])
        if not ((1 <= day <= 31 or 41 <= day <= 71) and 1 <= month <= 12):
            return match[0]
    return TAGS[kind] or match[0]


def mask(text: str) -> str:
    if "://" in text:
        text = URL_USER.sub("***@", text)
    if "=" in text:
        text = URL_QUERY.sub(_query_value, text)
        if ";" in text:
            text = URL_SESSION.sub(_session_value, text)
    if _HEADER_PIECE.search(text):
        text = _header_secrets(text)
    if (":" in text or "=" in text or "," in text) and _NAME_PIECE.search(text):
        text = _named_secrets(text)
    return PERSONAL_DATA.sub(_tag, text)


def masked(value: Any) -> Any:
    kind = type(value)
    if kind is str:
        return mask(value)
    if value is None or kind is bool or kind is float:
        return value
    if kind is int:  # an identity number or a phone kept as an int; shorter ints hold neither
        if -10**8 < value < 10**8:
            return value
        text = str(value)
        masked_text = mask(text)
        return value if masked_text == text else masked_text
    if kind is dict:
        return {mask(k) if type(k) is str else k: masked(v) for k, v in value.items()}
    if kind is list or kind is tuple:
        return [masked(item) for item in value]
    return mask(str(value))


# ---- the line ------------------------------------------------------------------------------------------------
NESTED_MESSAGE = re.compile(r'"message": "((?:[^"\\]|\\.)*)"')


class PlainJsonFormatter(logging.Formatter):
    """The standardized line of a record without exception: grey JSON, the message in its level's colour."""

    def format(self, record: logging.LogRecord) -> str:
        color = LOG_COLORS.get(record.levelno, WHITE)
        timestamp = dt.datetime.fromtimestamp(record.created, UTC).isoformat()
        message = json.dumps(mask(record.getMessage()), ensure_ascii=False)
        rest = {mask(k): masked(v) for k, v in record.__dict__.items() if k not in EXCLUDED}
        members = json.dumps(rest, ensure_ascii=False, default=str)[1:-1]
        if '"message": "' in members:  # a nested "message" text is coloured too
            members = NESTED_MESSAGE.sub(lambda m: f'"message": "{color}{m[1]}{RESET}"', members)
        return (
            f'{GREY}{{"level": "{record.levelname}", "timestamp": "{timestamp}", '
            f'"message": "{color}{message[1:-1]}{RESET}"{", " if members else ""}{members}}}{RESET}'
        )


class ConstantFormatter(logging.Formatter):
    def format(self, record: logging.LogRecord) -> str:
        return "-"


class Dropped(io.TextIOBase):
    def write(self, text: str) -> int:
        return len(text)


def standalone_logger(name: str, formatter: logging.Formatter, stream: io.TextIOBase) -> logging.Logger:
    logger = logging.Logger(name)  # out of the registry: only its own handler
    handler = logging.StreamHandler(stream)
    handler.setFormatter(formatter)
    logger.addHandler(handler)
    return logger


# The rows: message template, arguments, extra attributes.
CALLS = {
    "typical": (
        "Agent '%s' sent the reply to %s (phone %s)",
        ("weather_agent", "budi.s@example.co.id", "+62 812-3456-7890"),
        {"tool_name": "get_weather", "duration": 0.4213, "thread_id": "5f1c8e4e-7a7d-4b8e-9a55-21f1f5d2c0aa"},
    ),
    "personal data": (
        "Sending reply to %s",
        ("budi.s@example.co.id",),
        {
            "customer": {"phone": "081234567890", "nik": "3201234567890123", "npwp": "01.234.567.8-901.234"},
            "contacts": ["(0812) 3456-7890", "hp081234567890", "josé@mail.com"],
            "url": "http://u:pw@host/v1?api_key=k",
        },
    ),
    "url": (
        "Calling %s",
        ('{"url": "http://alice:Pw@Tail@127.0.0.1:8000/v1?token=T-1", "n": 1}',),
        {"base_url": "https://h/v1?keyword=weather&apiKey=K-2#access_token=T3.", "attempt": 2},
    ),
    "headers": (
        "Model call refused: %s",
        ("401 Unauthorized (Bearer sk-proj-Ab3dE5)",),
        {
            "request_headers": "{'authorization': 'Bearer eyJhbGciOi.eyJzdWIi.c2ln', 'x-api-key': 'K-4', 'accept': '*/*'}",
            "curl": "curl -H 'Authorization: Basic dXNlcjpwYXNz' -H 'Cookie: theme=dark; session=s-9f2' https://h/v1",
            "response_headers": "Headers([('set-cookie', 'sid=S-7; Path=/; HttpOnly'), ('set-cookie', 'b=2')])",
            "note": "the bearer of this letter",
            "settings": "Settings(password='Pw-1', token=None, client_secret='CS-3', api_key=load_key())",
        },
    ),
    "number": (
        "Customer %d saved in %.3f s",
        (7, 0.0421),
        {"nik": 3201234567890123, "phone": 6281234567890, "count": 12, "score": 0.5, "ok": True, "micros": 1765612345678901},
    ),
}
TIMESTAMP = re.compile(r'"timestamp": "[^"]*"')


def same_lines_or_stop(manager_handler: logging.StreamHandler, ours: logging.Logger) -> None:
    differ = False
    for name, (message, args, extra) in CALLS.items():
        ours_stream, plain_stream = io.StringIO(), io.StringIO()
        previous = manager_handler.setStream(ours_stream)
        try:
            ours.info(message, *args, extra=extra)
        finally:
            manager_handler.setStream(previous)
        standalone_logger("plain.check", PlainJsonFormatter(), plain_stream).info(message, *args, extra=extra)
        ours_line, plain_line = (TIMESTAMP.sub('"timestamp": "T"', s.getvalue()) for s in (ours_stream, plain_stream))
        if ours_line != plain_line:
            differ = True
            at = next((i for i, (a, b) in enumerate(zip(ours_line, plain_line)) if a != b), min(map(len, (ours_line, plain_line))))
            print(f"The two sides write different lines for the {name!r} row (first difference at {at}):", file=sys.stderr)
            print(f"  ours:  {ours_line!r}\n  plain: {plain_line!r}", file=sys.stderr)
    if differ:
        sys.exit(1)


def seconds_per_call(logger: logging.Logger, call: tuple, seconds: float = 0.3) -> float:
    message, args, extra = call
    info = logger.info
    count, start = 0, time.perf_counter()
    while (elapsed := time.perf_counter() - start) < seconds:
        for _ in range(200):
            info(message, *args, extra=extra)
        count += 200
    return elapsed / count


def main() -> None:
    manager = LoggerManager()
    handler = manager._handlers[0]
    ours = manager.get_logger("qorv_agents.agent.langgraph_react_agent")
    same_lines_or_stop(handler, ours)
    print("Every row: both sides write the same line.")
    handler.setStream(Dropped())
    sides = {
        "ours": ours,
        "plain": standalone_logger("plain.bench", PlainJsonFormatter(), Dropped()),
        "logging alone": standalone_logger("machinery.bench", ConstantFormatter(), Dropped()),
    }
    for name, call in CALLS.items():
        best = dict.fromkeys(sides, float("inf"))
        # Alternating rounds, so that load on the machine hits every side alike; each side's best round counts.
        for _ in range(7):
            for side, logger in sides.items():
                best[side] = min(best[side], seconds_per_call(logger, call))
        print(
            f"{name:>13}: ours {best['ours'] * 1e6:5.1f} us/call, plain {best['plain'] * 1e6:5.1f} us/call, "
            f"ratio {best['plain'] / best['ours']:.2f}x   (logging alone {best['logging alone'] * 1e6:.1f} us: "
            f"no side beats {best['plain'] / best['logging alone']:.2f}x)"
        )


if __name__ == "__main__":
    main()
