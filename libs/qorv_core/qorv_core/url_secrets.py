"""Secrets in a text: the one masker every repr, error text and log line uses.

A URL may carry a password or a key, a header a token: errors, reprs and logs show where,
never what.

- The user part of a URL ("scheme://user:password@host") becomes "***@". It is read as
  httpx and urllib read it: the authority runs from "://" to the first "/", "?" or "#",
  and the user part is everything in it up to its last "@" (a password may hold a raw
  "@": in "http://alice:Pw@Tail@host/" the password is "Pw@Tail"). A password may also hold a raw "/", "?"
  or "#", which ends the authority as the HTTP client reads it ("http://alice:Pw/Tail@host/" reads as the host
  "alice" with the port "Pw"; "http://alice:P@a:1/Tail@host/" as the host "a"): where the authority holds a
  ":" and the rest of the URL an "@", the user part runs to that "@" and on to the last "@" of the authority
  after it, but for an "@" in a query's value or before digits alone after a model's name (a version tag:
  "h:8000/v1:claude@20240620"; "http://alice:2024/S3CRET@10" holds no model's name) (`_UserParts`). A base URL
  read so is refused where it would be sent (`has_ambiguous_user_part`).
- The value of a URL's path parameter naming a session (";jsessionid=S", ";sid=S", any case) becomes "***", up
  to the next ";", "/", "?", "#" or "&".
- The value of a query (or fragment) key that names a credential ("?api_key=K",
  "#access_token=T") becomes "***". A key names a credential when one of its words is a
  credential word ("api_key", "apiKey", "X-Amz-Signature", "user[password]", "api%5Fkey"), or ends in one of the
  long ones ("PGPASSWORD", "csrftoken"), digits glued to its end or not ("api_key2"),
  so that "keyword", "passage", "signal" or "monkey" stay; so does a sign-in value's key (`SIGN_IN_QUERY_KEYS`:
  "?code=C", "&SAMLResponse=R", "?sid=S"), there alone ("error code=5" stays). The value runs to the next
  "&" or "#"; trailing punctuation (".,;:!?)]}>") is left outside it.
- The value of an authorization or API-key header, written as text ("Authorization: Bearer T",
  "authorization=Basic T", '"x-api-key": "K"', a pair "('authorization', 'Bearer T')",
  "OPENAI_API_KEY=K") becomes "***"; an authorization scheme before it ("Bearer", "Basic",
  any word of letters for an authorization header) stays. A quoted value runs to its closing
  quote; an unquoted one to a blank, a quote, ",", ";" or "&", trailing punctuation left out.
  An unquoted `None` or `null` is no secret and stays.
- The values of a cookie header written as text ("Cookie: a=1; session=abc", "set-cookie=sid=S; Path=/", in
  the same JSON, dict and pair spellings as above) become "***", each one; the cookies' names stay, so that one
  can tell which were sent. Of a set-cookie header ("Set-Cookie", any name ending in "-set-cookie") the first
  value is the cookie's and goes; the values of its attributes ("Path", "Domain", "Expires", "Max-Age",
  "SameSite", "Priority") stay. Of any other header whose name is or ends in "cookie" every value goes. The
  list opens with a "name=value" pair ("Cookie: none" is no list) and runs from pair to pair over "; ". A
  value runs to ";" or the header value's end: in a quoted header value, its closing quote (a backslash and
  the character after it are part of the value: '"a=\\"v\\""', and so is a quote followed by a letter or
  digit); in an unquoted one, a blank, a closing quote (one followed by neither a letter nor a digit: "it's" is
  one value), ",", ";" or a backslash, trailing punctuation left out. An unquoted header value's cookie value
  may itself be quoted ('a="v w"', 'a="v\\"w"'): its quotes stay.
- The values in the text forms of cookie objects become "***", their names, domains, paths and attributes
  stay: a cookie jar's cookie ("<Cookie sid=S for example.com/>", "<Cookie sid=S for example.com />": the
  value runs to the " for " before the domain, blanks and all), a cookie's repr ("Cookie(version=0,
  name='sid', value='S', ...)"), a morsel ("<Morsel: sid=S; Path=/>", read as a set-cookie header) and a
  cookie mapping ("<SimpleCookie: a='1' sid='S'>"). Their reprs' quotes may be escaped, as in the repr of a
  text holding them.
- The value after any other name that says credential (`is_credential_name`: "password", "client_secret",
  "X-Auth-Token", "Ocp-Apim-Subscription-Key"; a number ending it leaves the word before to decide: "API_KEY_2",
  "password1", but not "SESSION_ID_2"; any word after a credential word but one naming something else:
  "API_KEY_FALLBACK", "password_confirmation", but not "token_count", "api_key_name") becomes "***" wherever the
  pair is written: a keyword ("Settings(password='P')", "token=T"), a mapping ("{'password': 'P'}",
  '"X-Auth-Token": "T"'), a pair ("('password', 'P')"), a header line ("X-Auth-Token: T", also after an escaped
  line break "\\r\\n" in the repr of raw HTTP bytes), a URL path parameter (";password=P"), a command line
  ("--api-key K", "--password 'P'", the next item of a list: "['--api-key',\\n 'K']", "['--password=', 'P']"). A
  quoted value runs to its closing quote (a string's prefix, "r'P'", left out), an unquoted one as a header's,
  after a scheme word if one opens it ("token: Bearer ***", as an authorization header). A record that pairs the
  name with its value ("{'name': 'DB_PASSWORD', 'value': 'P'}", "Header(name='x-api-key', value='K')",
  '{"ParameterKey": "DbPassword",
  "ParameterValue": "P"}': a field of RECORD_NAME_FIELDS, then one of RECORD_VALUE_FIELDS) masks the value the
  same way; within one object (a mapping, a keyword repr, either inside a quoted text with its quotes escaped) its
  fields may stand in any order with others between ('{"Value": "P", "Name": "DB_PASSWORD"}') and the name may be
  a path ("/prod/db/password"), the record's name staying readable (`_Objects`). A mapping or list under such a
  name ('"credentials": {"user": "bob", "token": "T"}', pretty-printed over lines or not) has every value in it
  masked, keys kept, unless it is a schema describing the credential (its keys all schema keywords, its "type" a
  JSON type: '{"type": "string", "description": ...}').
  The same structures written as YAML writes them are read by their lines' indents, each look bounded to its
  block: a mapping or list in the block under a credential's name ("password:\n  value: P", "api_keys:\n  - K",
  every value hidden, a schema's literals alone and a security scheme's descriptor left as they are), a record as
  a list's item ("- name: DB_PASSWORD\n  value: P", its fields in any order; "valueFrom:" with a block under it
  stays), a header pair as a list's item ("- [x-api-key, K]", "- - x-api-key\n  - K").
  A block scalar under a credential's name or a record's value field ("password: |\n  P", "value: >-\n    P") is
  hidden whole, every line below indented deeper than the key, as is a quoted text running over such lines.
  A help text's placeholder after an option ("--api-key API_KEY", "--token <token>") and the next option stay.
  Code and prose stay: "==" is a comparison, a value that is a call or a subscript ("api_key = self._api_key()",
  as a traceback's source line shows it) fetches a credential and is none, as are an attribute fetched from an
  object ("key = self._key") and a private attribute's own name handed on ("self._api_key = api_key"; any other
  value of a private name, "_password=hunter_two", is masked), and a name of one short word ("key", "session")
  before ": " needs quotes to count ("Invalid key: the file"). A number of at most four
  digits under a name ending in "key" ("sort_key=3", "sort_key_2=3") is an index or a count, and stays,
  unless the word before "key" says credential ("secret_key=4821", "apiKey", "otp_key").
- A token after "Bearer" or "Basic" in free text ("request failed: Bearer sk-T...") becomes
  "***" when it reads as a credential: six characters or more of a token ("A-Za-z0-9._~+/=-")
  holding a digit, one of "-_~+/", or a lower-case letter followed by an upper-case one, so
  that "the bearer of this letter", "Basic authentication" or a challenge's parameters
  ('Bearer realm="api"') stay.

Where a URL sits inside other text, its end is where the text says the URL ends, so that
nothing after it is taken: a blank or control character, or a closing quote (a quote
followed by anything but a letter or digit, possibly escaped with a backslash), as in
`"url": "https://h/v1?token=T", "n": 1` or `Options(url='https://h/?token=T', n=1)`.

The text is scanned once from left to right; at each position the first rule that applies
wins, and the scan goes on after what it replaced (after the last value of a cookie header or a
cookie object, masked or kept; a cookie jar's cookie ends where the next " for DOMAIN>" after it
does, found once for all the cookies before it). Cost is linear in the text.

qorv_agents masks with its C++ core (`qorv_agents._native.mask_secrets`, `is_credential_name`): its log lines,
error texts, reprs and telemetry. This module serves the libraries below qorv_agents (qorv_inference,
qorv_tools, tavo_connectors), which are installed without it and cannot import it; the tests compare the two on
random text.
"""

from __future__ import annotations

import bisect
import enum
import functools
import heapq
import itertools
import re
import threading
from collections.abc import Callable, Iterable

from qorv_core.regexes import compile_regex

# Each position that can start a secret: right after "://" (a user part), after "?", "&", "#" (a query key),
# after "<" (a cookie object's text form), or where a word starts (a header's name, an authorization scheme, a
# cookie's repr). Each start is looked at only where it can lead to a secret, so that most of a long text is
# passed over by the regular expression instead of position by position in Python: a "://" (in a text holding
# an "@"); a query key (followed by "=") holding a piece of a credential word or a percent sign; a "<"
# before "Cookie ", "Morsel: " or a class name ending in "Cookie" and ": "; a word that is a header's name
# ending in "authorization", "api-key", "api_key", "apikey" or "cookie" followed by what opens its value (":",
# "=", or the "," of a pair), "Cookie(version=", or the scheme "Bearer" or "Basic" followed by a token of six
# characters or more. These are wider than the rules below, never narrower, so the result is the same. Word
# starts are looked for only when the text holds a piece of a header's name or scheme ("izat", "-key", "_key",
# "ikey", "okie", "arer", "asic"), user parts only when it holds an "@", query keys and cookie objects only
# when it holds an "=": the C++ core skips the same work.
# A quote that closes what it surrounds (followed by neither a letter nor a digit), alone or escaped.
_NOT_AN_END = r"""(?:["'](?=[A-Za-z0-9])|\\(?!["'](?![A-Za-z0-9])))"""
_AUTHORITY = compile_regex(rf"""(?:[^/?#\x00-\x20\x7f"'\\]|{_NOT_AN_END})*+""")
# The rest of a password holding raw blanks, up to its "@" (or what ends it unread: a line break or other
# control character, a closing quote). A raw "/", "?" or "#" after the blank is the password's too, as a base URL
# reads it ("http://u:my K/x@h": the client ends the authority at the "/", so no other reading is meant).
_SPACED_PASSWORD = compile_regex(rf"""(?:[^@\x00-\x08\x0a-\x1f\x7f"'\\]|{_NOT_AN_END})*+""")
_QUERY_KEY = compile_regex(r"[A-Za-z0-9_.%+\[\]-]*+=")
# A query's value ends at an "&" JSON wrote as "\u0026" too.
_QUERY_VALUE = compile_regex(rf"""(?:[^&#\x00-\x20\x7f"'\\]|(?!\\[uU]0026){_NOT_AN_END})*+""")
TRAILING_PUNCTUATION = ".,;:!?)]}>"

_KEY_CHAR = r"[A-Za-z0-9_.%+\[\]-]"
_URL_START = "://"
# A URL written with backslashes for its "//" ("http:\\u:pw@h", JSON's "http:\/\/u:pw@h").
_BACKSLASHED_URL_START = r":\\[\\/]"
# What may stand between a URL's start and an authority no host reads: more slashes or backslashes, blanks, line
# breaks ("http:///u:pw@h", "http:// u:pw@h"). Its user part is hidden to the authority's last "@" all the same.
_AUTHORITY_GAP = compile_regex(r"[/\\\t-\r ]*+")
# A scheme's ":" that a slash or backslash follows other than as a URL's start ("http:/ /u:pw@h", "redis:/u:pw@h"):
# the gap rule after it too, as after "://". Its scheme is read back from the ":" (see `_slashed_scheme`).
_SLASHED_URL_START = r"(?<=[A-Za-z0-9+.-]):(?=[/\\])(?!//|\\[\\/])"
# The rest of a URL up to its first "@" (or its end).
_URL_UP_TO_AT = compile_regex(rf"""(?:[^@\x00-\x20\x7f"'\\]|{_NOT_AN_END})*+""")
_QUERY_KEY_PIECES = r"(?ai:%|key|tok|bearer|jwt|secret|pass|pw|auth|sig|cred|session|code|sid|ticket|assertion|saml|otp|verif)"
# A key character of a URL percent-encoded as a parameter's value ("?next=http%3A%2F%2Fx%2Fcb%3Fcode%3DC"): no
# encoded "?", "&", "#" or "=" ("%3F", "%26", "%23", "%3D"), which end it. Encoded twice or deeper (its "%" written
# "%25", as an HTTP client's request line writes a query holding an encoded URL: "%253Fcode%253DC", and again for each
# redirect that quotes it: "%25253F"), they end it too.
_ENCODED_KEY_CHAR = r"(?:[A-Za-z0-9_.+\[\]-]|%(?!(?i:(?:25)*+(?:3[FD]|2[63]))))"
# One layer of an "&"'s escape: "amp;" in any case, or its number, decimal or hex, with any leading zeros, its ";"
# written or not ("#38;", "#038", "#x26;").
_AMPERSAND_LAYER = r"(?:(?i:amp);|\#0*+38;?|\#[xX]0*+26;?)"
# An "&" as HTML writes it, a query key after it: an "&" (or JSON's "\u0026") and one or more layers of its escape
# ("&amp;", "&#38code=C", "&amp;amp;", "&#38;#x26;amp;", "\u0026#0038;"), or two or more layers from an "amp;" whose
# own "&" is lost ("amp;amp;"), where no number's digit stands before it (nor a layer, whose own start reads it).
# The "amp;" is read before what stands before it: looking behind first, at every character of a long text, cost
# the scan a quarter of its time.
_AMP = "[aA][mM][pP];"
_HTML_AMPERSAND = (
    rf"(?:&|\\[uU]0026){_AMPERSAND_LAYER}++"
    rf"|{_AMP}(?<![&0-9]{_AMP})(?<![0-9];{_AMP})(?<!{_AMP}{_AMP}){_AMPERSAND_LAYER}++"
)
_QUERY_START = (
    rf"(?:[?&#]|{_HTML_AMPERSAND})(?=(?>{_KEY_CHAR}*?{_QUERY_KEY_PIECES}){_KEY_CHAR}*+=)"
    r"|;(?=(?ai:jsessionid|phpsessid|sid|sessionid|session)=)"
    rf"|(?i:%(?:25)*+(?:3F|2[63]))(?=(?>{_ENCODED_KEY_CHAR}*?{_QUERY_KEY_PIECES}){_ENCODED_KEY_CHAR}*+(?i:%(?:25)*+3D))"
    r"|(?i:%(?:25)*+3B)(?=(?ai:jsessionid|phpsessid|sid|sessionid|session)(?i:%(?:25)*+3D))"
    # An "&" JSON wrote as "\u0026" where its writer escapes HTML's characters ("?a=1\u0026code=C").
    rf"|\\[uU]0026(?=(?>{_KEY_CHAR}*?{_QUERY_KEY_PIECES}){_KEY_CHAR}*+=)"
)
# A URL percent-encoded as a parameter's value, wholly or in part as quoting with any safe set writes it
# ("?next=http%3A%2F%2Fu%3AP%40h%2F", "http%3A//u%3AP%40h/", "http://u:P%40h/"): its user part runs to the first
# "%40" or "@" before its authority ends (an encoded or raw "/", "?" or "#", or what ends a query's value; a "+" and a
# ";" too, which stand for a blank and end a parameter in an encoded value). An encoded "&" is a password's: the outer
# query's "&" is raw.
# A password may hold encoded "@"s: the user part runs to the last "%40" ("u%3Apa%40ss%40h"), as its raw form's runs
# to the authority's last "@". A URL encoded twice ("http%253A%252F%252Fu%253AP%2540h%252F") ends its authority at an
# encoded "/", "?" or "#" of either depth, and its user part at its last "%2540"; one encoded deeper still (each
# redirect quoting it again: "%25253A", "%252540") alike, at its own depth: its depth is its deepest piece's.
# An encoded backslash stands for a "/" as well ("http%3A%5C%5Cu%3AP%40h"), and one alone too when no "/" or
# backslash follows it ("http%3A%5Cu%3AP%40h").
_ENCODED_URL_START = (
    "(?i:(?::|%(?:25)*+3A)(?:(?:/|%(?:25)*+(?:2F|5C)){2}|%(?:25)*+5C(?!/|%(?:25)*+(?:2F|5C))))"
)
_ENCODED_URL_START_TEXT = compile_regex(_ENCODED_URL_START)
_ENCODED_DEPTHS = compile_regex(r"%((?:25)*+)")
_ENCODED_QUERY_KEY = compile_regex(rf"{_ENCODED_KEY_CHAR}*+(?i:%(?:25)*+3D)")


@functools.lru_cache(maxsize=32)
def _encoded_user_run(depth: int) -> re.Pattern[str]:
    """The characters of the user part of a URL percent-encoded `depth` times: an encoded "/", "?" or "#" of its depth
    or shallower ends it, and so does a shallower "@" (of the query around it)."""
    shallower = f"(?:25){{0,{depth - 2}}}(?:2F|3F|23|40)|" if depth > 1 else ""
    return compile_regex(rf"(?:[A-Za-z0-9._~!$()*,=:-]|%(?!(?i:{shallower}(?:25){{{depth - 1}}}(?:2F|3F|23)))[0-9A-Fa-f]{{2}})++")


@functools.lru_cache(maxsize=32)
def _encoded_value(depth: int, ends: str) -> re.Pattern[str]:
    """A value after an "=" encoded `depth` times: it runs to the next character of `ends` (raw, or encoded as deep as
    the "=" or shallower: one encoded twice holds its own "%2526")."""
    raw = "".join(chr(int(code, 16)) for code in ends.split("|"))
    return compile_regex(
        rf"""(?:[^{re.escape(raw)}%\x00-\x20\x7f"'\\]|%(?!(?i:(?:25){{0,{depth - 1}}}(?:{ends})))|{_NOT_AN_END})*+"""
    )


_QUERY_VALUE_ENDS = "26|23"  # "&", "#"
# A URL's path parameter naming a session (";jsessionid=S"): its value runs to the next parameter, segment, query
# or fragment.
SESSION_PARAMETERS = frozenset({"jsessionid", "phpsessid", "sid", "sessionid", "session"})
_PATH_PARAMETER_VALUE = compile_regex(rf"""(?:[^;/?#&\x00-\x20\x7f"'\\]|{_NOT_AN_END})*+""")
# Encoded as a parameter's value once or deeper (";jsessionid=S" as "%3Bjsessionid%3DS"): it runs to the next encoded
# ";", "/", "?", "#" or "&" as deep as its "=" or shallower.
_PATH_PARAMETER_VALUE_ENDS = "3B|2F|3F|23|26"
# Keys whose value signs in where it stands in a URL's query or fragment only: an authorization code, an assertion,
# a ticket, a session's id ("?code=C"; "error code=5" and '{"code": 404}' stay, as "state" and "country_code" do).
SIGN_IN_QUERY_KEYS = SESSION_PARAMETERS | {"code", "client_assertion", "samlresponse", "samlart", "ticket"}
# Words that say which of several credentials a name means, not what it holds: an environment, a role, a state
# ("API_KEY_PROD", "DB_PASSWORD_PRIMARY", "TOKEN_OLD", "password_value").
QUALIFIER_WORDS = frozenset(
    {
        "prod", "production", "live", "test", "dev", "staging", "stage", "new", "old", "primary", "secondary",
        "backup", "value", "main", "default", "local", "current", "next", "prev",
    }
)
# Of a credential's name before ":", "=" or ",": every credential word and "cookie" holds one of these (a wider net
# than `is_credential_name`).
_NAME_PIECES = (
    "key", "token", "bearer", "jwt", "secret", "pass", "pw", "auth", "sig", "credential", "session", "cookie", "otp",
    "verif",
)
# A word starts after a character that is no part of a name, at a letter or at the "_" and "-" before one (a
# private attribute's "_api_key", an option's "--password"). Where the text holds a backslash, the letter of an
# escaped line break or tab is none either: a word starts after such an escape ("\\r\\nX-Auth-Token: T"), none at it.
_PLAIN_WORD_START = r"(?<![A-Za-z0-9_-])(?=[_-]*+[A-Za-z])"
_ESCAPED_WORD_START = r"(?=[_-]*+[A-Za-z])(?:(?<![A-Za-z0-9_-])(?!(?<=\\)[nrt])|(?<=\\[nrt]))"
_WORD_RULES = (
    r"(?ai:"
    # a name (a header's, a field's), then what may stand between it and its value, where the name holds a piece
    # of a credential word or "cookie" (`is_credential_name` decides: "API_KEY_FALLBACK", "TOKEN_READONLY")
    r"""(?=[A-Za-z0-9_-]*+(?:["']|\\["'])?[ \t]*+[:=,])(?=[A-Za-z0-9_-]*?(?:"""
    + "|".join(_NAME_PIECES)
    + r"))"
    # a name ending its line, as a record's name written as YAML writes it ("- name: DB_PASSWORD"), or before a
    # comment there ("? password  # old")
    r"""|(?=[A-Za-z0-9_-]*+["']?[ \t]*+(?:[\r\n]|\Z|(?<=[ \t])#))(?=[A-Za-z0-9_-]*?(?:"""
    + "|".join(_NAME_PIECES)
    + r"))"
    # a command-line option, then blanks before its value
    r"|(?=-[A-Za-z0-9_-]*+[ \t])"
    # a scheme in free text, then a token of six characters or more, or a Digest's first parameter
    r"|(?=(?:bearer|basic|negotiate|ntlm)[ \t]++[A-Za-z0-9._~+/=-]{6}|digest[ \t]++[A-Za-z_-]++[ \t]*+=)"
    # "Token" as a scheme is written so ("Token limits apply" is prose all the same, `_free_text_token` decides)
    r"|(?-i:(?=Token[ \t]++[A-Za-z0-9._~+/=-]{6}))"
    # a scheme before ":" as a field's value ("header: Basic: T", `_SCHEME_FIELDS`)
    r"|(?=(?:basic|digest|negotiate|ntlm)[ \t]*+:)"
    # a cookie's repr, as written (case counts)
    r"|(?-i:(?=Cookie\(version=)))"
)
_OBJECT_START = r"<(?=Cookie |Morsel: |[A-Za-z0-9_]*+(?<=Cookie): )"
# Where a command-line option may start: a "-" where a word starts.
_OPTION = compile_regex(r"(?<![A-Za-z0-9_-])-[A-Za-z0-9_-]")
_WORD_RULE_PIECES = ("izat", "-key", "_key", "ikey", "okie", "arer", "asic", "gest", "otiat", "ntlm", "token ", "token\t")


def _start_pattern(urls: bool, equals: bool, words: bool, escapes: bool) -> re.Pattern[str] | None:
    word_start = (_ESCAPED_WORD_START if escapes else _PLAIN_WORD_START) + _WORD_RULES
    kinds = ((f"{_URL_START}|{_ENCODED_URL_START}|{_BACKSLASHED_URL_START}|{_SLASHED_URL_START}", urls), (_QUERY_START, equals), (_OBJECT_START, equals), (word_start, words), ("[{(]", words))
    chosen = [start for start, on in kinds if on]
    return compile_regex("|".join(chosen)) if chosen else None


# By (an "@" in the text, an "=" in it, a piece of a header's or credential's name or a scheme in it, a backslash).
_STARTS = {kinds: _start_pattern(*kinds) for kinds in itertools.product((False, True), repeat=4)}


def _starts(text: str) -> re.Pattern[str] | None:
    """The positions worth a look in `text`, or None when no rule can apply anywhere in it."""
    folded = text.lower()  # ASCII letters fold in place; whatever else folds only widens the net
    words = any(piece in folded for piece in _WORD_RULE_PIECES) or (
        (any(separator in text for separator in ":=,") or _OPTION.search(text) is not None)
        and any(piece in folded for piece in _NAME_PIECES)
    )
    # "2540" and "253d" hold an "@" and an "=" encoded twice or deeper ("%2540", "%25252540").
    return _STARTS["@" in text or "%40" in folded or "2540" in folded, "=" in text or "%3d" in folded or "253d" in folded, words, "\\" in text]


# Words that make a key a credential's name. A word is a run of letters and digits, cut at separators and
# where a lower-case letter is followed by an upper-case one ("apiKey" is "api", "Key").
CREDENTIAL_WORDS = frozenset(
    {
        "key", "apikey", "accesskey", "secretkey", "privatekey", "masterkey",
        "token", "accesstoken", "refreshtoken", "idtoken", "authtoken", "apitoken", "sessiontoken", "bearer", "jwt",
        "secret", "clientsecret",
        "password", "passwd", "pass", "passphrase", "passkey", "pwd", "pw",
        "auth", "authorization",
        "sig", "signature",
        "credential", "credentials",
        "session", "sessionid",
        # a one-time code, a passcode, a PKCE or OAuth verifier: each signs in once
        "otp", "totp", "passcode", "codeverifier", "pkceverifier", "oauthverifier", "verificationcode",
    }
)
# Credential words of two words that say nothing of a credential alone ("code_verifier", "verificationCode"; not
# "code" or "verifier"): a name's two words making one are read as that one word.
_JOINED_WORDS = frozenset({"codeverifier", "pkceverifier", "oauthverifier", "verificationcode"})
_PERCENT_BYTE = compile_regex(r"%([0-9A-Fa-f]{2})")
_CAMEL = compile_regex(r"(?<=[a-z])(?=[A-Z])")
_SEPARATOR = compile_regex(r"[^A-Za-z0-9]+")


def _decoded(match: re.Match[str]) -> str:
    char = chr(int(match[1], 16))
    return char if char.isascii() and char.isalnum() else " "


# A credential word at the end of a longer word names a credential too ("PGPASSWORD", "--pgpassword", "csrftoken"):
# only the long words, which end no ordinary word ("monkey", "bypass" and "compass" stay).
_GLUED_WORDS = ("password", "passwd", "passphrase", "secret", "token", "apikey")


def _credential_word(word: str) -> bool:
    """Whether a word (lower-case) of a name says credential. Digits glued to its end leave it one ("key2",
    "password1": a second key's name says so as the first's does)."""
    word = word.rstrip(_DIGITS)
    return word in CREDENTIAL_WORDS or word.endswith(_GLUED_WORDS)


_DIGITS = "0123456789"


def names_credential(key: str) -> bool:
    """Whether a key (of a query, a mapping, a command-line option) names a credential.

    Percent-encoded letters and digits count as themselves; any other character separates words.
    """
    if key.isascii() and key.isalnum() and key.islower():  # one word: most keys
        return _credential_word(key)
    decoded = _PERCENT_BYTE.sub(_decoded, key)
    return any(_credential_word(word) for word in _joined(_words(decoded)))


def _words(name: str) -> list[str]:
    """The words of a name, lower-cased: cut at separators and where a lower-case letter is followed by an upper-case
    one."""
    return [word.lower() for part in _SEPARATOR.split(name) if part for word in _CAMEL.split(part) if word]


def _joined(words: list[str]) -> list[str]:
    """`words` with each two making a word of `_JOINED_WORDS` read as that one word ("code", "verifier")."""
    joined: list[str] = []
    for word in words:
        if joined and joined[-1] + word in _JOINED_WORDS:
            joined[-1] += word
        else:
            joined.append(word)
    return joined


_VERSION_OR_NUMBER = compile_regex(r"v?[0-9]+")


def _qualifier_word(word: str) -> bool:
    """Whether a word (lower-case) of a name qualifies the word before it: a number ("2"), a version ("v2") or a
    word of `QUALIFIER_WORDS`."""
    return word in QUALIFIER_WORDS or _VERSION_OR_NUMBER.fullmatch(word) is not None


# Words that, ending a name holding a credential word, say it names something else than the credential: its id,
# hash, count, file, type, time to live, whether it is required ("password_hash", "TOKEN_COUNT", "API_KEY_FILE",
# "token_type", "TOKEN_EXPIRES_AT", "api_key_required", "input_token_details").
OTHER_THING_WORDS = frozenset(
    {
        # what refers to it or tells it apart
        "id", "ids", "uuid", "guid", "arn", "ref", "refs", "name", "names", "label", "alias", "user", "username",
        "issuer", "audience", "scope", "scopes", "identifier", "resource", "origin",
        # what it is, what is known of it
        "type", "types", "kind", "format", "encoding", "algorithm", "algo", "alg", "method", "mode", "scheme",
        "version", "schema", "hint", "help", "description", "desc", "message", "msg", "error", "errors", "status",
        "state", "details", "detail", "metadata", "stats", "metrics", "usage", "count", "counts", "counter", "total",
        "num", "size", "length", "len", "bits", "strength", "limit", "limits", "max", "min", "budget", "quota",
        "rate", "cost", "threshold", "index", "idx", "offset", "position", "pos", "logprob", "logprobs", "prob",
        "probs", "embedding", "embeddings", "estimate", "ratio", "number", "counting", "chunk", "mapping",
        "hash", "hashes", "hashed", "digest", "fingerprint", "checksum",
        # where it is kept, read or sent
        "file", "files", "filename", "filepath", "path", "paths", "dir", "directory", "folder", "url", "urls", "uri",
        "endpoint", "host", "hostname", "port", "server", "location", "env", "var", "vars", "field", "fields",
        "header", "headers", "param", "params", "parameter", "arg", "args", "option", "options", "flag", "column",
        "attribute", "attr", "prefix", "suffix", "pattern", "regex", "template", "placeholder", "prompt", "source",
        "provider", "backend", "store", "storage", "manager", "handler", "callback", "fn", "func", "function",
        "factory", "class", "validator", "validation", "policy", "rule", "rules", "mount",
        # when
        "ttl", "expires", "expiry", "expiration", "exp", "lifetime", "timeout", "age", "duration", "interval",
        "period", "window", "time", "timestamp", "date", "seconds", "secs", "minutes", "hours", "days", "created",
        "updated", "at", "in", "until", "since", "after", "before", "ms", "reset", "rotation",
        # whether it is there
        "required", "enabled", "disabled", "configured", "set", "present", "missing", "provided", "exists", "valid",
        "invalid", "expired", "optional", "allowed", "needed", "supported", "revoked", "changed", "refreshed",
        # what it is read from, what measures or shows it without it ("--password-stdin", "token_bucket",
        # "api_key_last4": the digits a masked form shows)
        "stdin", "bucket", "estimator", "last", "last4",
        # a key of a keyboard ("on_key_press")
        "press", "pressed", "down", "up", "event", "events", "binding", "bindings",
    }
)
# Words after which the rest of a name says what the words before it are for: "TOKEN_COUNT_PER_REQUEST" names a
# count, "SECRET_FOR_USER_ID" a secret.
_PREPOSITIONS = frozenset({"per", "for", "by", "from", "of"})
# Credential words that say credential only ending a name (qualifiers after them or not): before other words they
# name other things as often ("pass_rate", "session_timeout", "auth_method", "sig_figs", "jwt_algorithm").
_ENDING_ONLY_WORDS = frozenset({"session", "auth", "sig", "signature", "bearer", "jwt"})
# Short credential words that say credential before other words only after a word of their own: "DB_PASS_FALLBACK",
# "MYSQL_PWD_READONLY", but not "pass_rate" or "pwd_dir".
_AFTER_A_WORD = frozenset({"pass", "pwd", "pw"})
# Words before "key" that say it is no secret ("public_key", "publishableKey").
_PUBLIC_KEY_WORDS = frozenset({"public", "publishable"})
# Words of OTHER_THING_WORDS that, right after a credential word, still hold it: a key file's contents are the key
# ("KEY_FILE_CONTENTS"). Any other such word names a thing of the credential's, not the credential
# ("SECRET_MANAGER_PROJECT", "token_limit_reached", "password_strength_meter").
_HOLDER_WORDS = frozenset({"file", "files"})
# Qualifiers that, after a bare "key" or "pass", name data: a pair's value ("key_value"), a test that passes
# ("pass_test").
_BARE_WORD_DATA = frozenset({"value", "test"})
# A name of one identifier's characters, which alone may say credential before its last word.
_IDENTIFIER = compile_regex(r"[A-Za-z0-9_.-]+")


def _credential_before(words: list[str], i: int) -> bool:
    """Whether the word at `i`, followed by other words, says credential: a credential word of its own, "key"
    after a word that is no key of data's ("API_KEY_FALLBACK", "STRIPE_KEY_READONLY"; not "KeyError",
    "sort_key_func"), a word of `_AFTER_A_WORD` after any word, no word of `_ENDING_ONLY_WORDS`."""
    word = words[i].rstrip(_DIGITS)
    following = words[i + 1]
    if following in OTHER_THING_WORDS and following not in _HOLDER_WORDS:
        return False
    if word == "key":
        return i > 0 and words[i - 1] not in _DATA_KEY_WORDS and words[i - 1] not in _PUBLIC_KEY_WORDS
    if word in _AFTER_A_WORD:
        return i > 0
    return word not in _ENDING_ONLY_WORDS and _credential_word(word)


def _without_qualifiers(words: list[str]) -> int:
    """How many words of `words` stand before the qualifiers ending it."""
    end = len(words)
    while end and _qualifier_word(words[end - 1]):
        end -= 1
    return end


def _plural_credential(words: list[str], end: int) -> bool:
    """Whether the word ending words[:end] is the plural of a credential word that holds credentials
    ("passwords", "secrets", "apiKeys", "api_keys", "access_tokens"): "keys" and "tokens" only after a word that
    makes one with them ("api" + "key"), so that "max_tokens", "input_tokens" and "sort_keys" stay."""
    last = words[end - 1]
    if not last.endswith("s"):
        return False
    singular = last[:-1]
    if singular in ("key", "token"):
        return end > 1 and words[end - 2] + singular in CREDENTIAL_WORDS
    return singular in CREDENTIAL_WORDS and singular not in _ENDING_ONLY_WORDS and singular not in _AFTER_A_WORD


def is_credential_name(name: str) -> bool:
    """Whether a name says that its value is a credential. The one rule for credential names wherever a name meets
    its value: in text, in mappings, in lists of pairs. A word is cut as in `names_credential`, percent escapes
    aside. Qualifiers ending the name (a number, a version, an environment, a role: "API_KEY_2", "--token-2",
    "GITHUB_TOKEN_V2", "API_KEY_PROD_V2") leave the words before them to decide; a name of qualifiers alone is
    none. Then:

    - a name ending in a credential word or "cookie" is one ("password", "client_secret", "X-Auth-Token",
      "Ocp-Apim-Subscription-Key", "Set-Cookie", "apiKey"), but for a bare "key" or "pass" followed by "value" or
      "test" ("key_value", "pass_test");
    - otherwise the words before a preposition decide, if one stands in it ("token_count_per_request",
      "SECRET_FOR_USER_ID"); a name whose last word names something else (`OTHER_THING_WORDS`: "password_hash",
      "token_count", "session_id", "KeyError", "API_KEY_FILE") is none;
    - any other name of one identifier's characters (letters, digits, "_", "-", ".") holding a credential word
      before its last word is one, whatever that word says of it ("API_KEY_FALLBACK", "TOKEN_READONLY",
      "password_confirmation", "SECRET_KEY_BASE"), but for the words of `_ENDING_ONLY_WORDS` and a bare "key" or "pass"
      ("pass_rate", "session_timeout", "key_func"); prose ("token expired") and a name written with its value
      ("--password=P") are none.
    """
    words = _joined(_words(name))
    end = _without_qualifiers(words)
    if not end:
        return False
    last = words[end - 1]
    if _credential_word(last) or last == "cookie":
        if last.rstrip(_DIGITS) == "key" and end > 1 and words[end - 2] in _PUBLIC_KEY_WORDS:
            return False
        bare = end == 1 and last.rstrip(_DIGITS) in ("key", "pass")
        return not (bare and not _BARE_WORD_DATA.isdisjoint(words[end:]))
    if _plural_credential(words, end):
        return True
    if _IDENTIFIER.fullmatch(name) is None:
        return False  # prose or a name written with its value ("token expired", "--password=P"): its last word decides
    preposition = next((i for i in range(1, end) if words[i] in _PREPOSITIONS), None)
    if preposition is not None:
        end = _without_qualifiers(words[:preposition])
        if not end:
            return False
        last = words[end - 1]
        if _credential_word(last) or last == "cookie":
            return True
    if last in OTHER_THING_WORDS:
        return False
    return any(_credential_before(words, i) for i in range(end - 1))


class ListName(enum.Enum):
    """How a name says the items of a list under it are credentials (`list_name`)."""

    NONE = enum.auto()
    CREDENTIALS = enum.auto()
    TOKENS = enum.auto()


def list_name(name: str) -> ListName:
    """How `name` says the items of a list under it are credentials, the one rule for a list's name in text and in a
    record's values: CREDENTIALS for a credential's name (`is_credential_name`: "api_keys", "access_tokens"),
    whatever its value; TOKENS for "tokens", which names credentials only over a list ('{"tokens": ["T1", "T2"]}',
    "tokens=['T']", "tokens:\\n- T"), its plain integers a model's token ids ("tokens: [464, 3797]") that stay; a
    count ("tokens: 5") or a mapping under it stays; NONE for any other name."""
    if is_credential_name(name):
        return ListName.CREDENTIALS
    # An option's dashes aside ("--tokens={...}").
    return ListName.TOKENS if name.lstrip("-").lower() == "tokens" else ListName.NONE


# Header names whose value is a credential, as the name ends (after "-" or "_", or the whole name).
_AUTHORIZATION_NAMES = ("authorization",)
_KEY_NAMES = ("api-key", "apikey")
# Schemes that may stand before a credential-named key's value ("x-auth=NTLM T"); an authorization header's value
# may start with any word.
_KEY_SCHEMES = frozenset({"bearer", "basic", "token", "negotiate", "ntlm"})
_FREE_TEXT_SCHEMES = frozenset({"bearer", "basic", "negotiate", "ntlm", "digest"})
# An authorization scheme's parameter, its name and "=" ('response="R"', "nonce=N", blanks around "=":
# "response = R"); not a token's "=" padding.
_AUTH_PARAMETER = compile_regex(r"[A-Za-z0-9_.-]++[ \t]*+=[ \t]*+(?=[^=\x00-\x20\x7f])")
_HEADER_NAME_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")
_LETTERS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
_DIGEST_NAME_CHARS = _LETTERS | frozenset("-_")
_TOKEN_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/=-")
_UNQUOTED_VALUE_STOPS = frozenset("\"',;&\\")
_QUOTES = ("\"", "'")
_SCHEME_GAP = frozenset(" \t")
_MIN_FREE_TEXT_TOKEN = 6
# A token reads as a credential when it holds a digit, one of "-_~+/", or a lower-case letter followed by an
# upper-case one (the token holds ASCII characters only).
_CREDENTIAL_LIKE = compile_regex(r"[0-9~+/_-]|[a-z][A-Z]")
_CAPITALS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZ")
# A cookie's name is an HTTP token (no blank, quote, separator or "="). Attributes of a set-cookie header:
# not cookies, their values stay.
_COOKIE_NAME_CHARS = _HEADER_NAME_CHARS | frozenset("!#$%&*+.^`|~")
_UNQUOTED_COOKIE_STOPS = frozenset(",;\\")  # and a blank, and a quote that closes (no letter or digit after it)
_ALNUM = _LETTERS | frozenset("0123456789")
_IDENTIFIER_CHARS = _ALNUM | frozenset("_")
_SET_COOKIE_ATTRIBUTES = frozenset({"path", "domain", "expires", "max-age", "samesite", "secure", "httponly", "partitioned", "priority"})


_RUNS: dict[frozenset[str], re.Pattern[str]] = {}


def _run_end(text: str, position: int, chars: frozenset[str]) -> int:
    """Where the run of `chars` starting at `position` ends (found by a regular expression: a long run is
    read at the speed of C)."""
    run = _RUNS.get(chars)
    if run is None:
        run = _RUNS[chars] = compile_regex("[" + "".join(re.escape(char) for char in sorted(chars)) + "]*+")
    return run.match(text, position).end()  # type: ignore[union-attr]  # matches the empty run too


def _named(name: str, known: str) -> bool:
    return name == known or name.endswith("-" + known)


def _header_kind(name: str) -> str | None:
    """ "authorization", "key", "set-cookie" or "cookie" when a header of that name holds a credential; None
    otherwise."""
    name = name.lower().replace("_", "-")
    for kind, names in (("authorization", _AUTHORIZATION_NAMES), ("key", _KEY_NAMES)):
        if any(_named(name, known) for known in names):
            return kind
    if _named(name, "set-cookie"):
        return "set-cookie"
    return "cookie" if _named(name, "cookie") else None


def _control(char: str) -> bool:
    return char <= "\x1f" or char == "\x7f"


def _opens_pair(text: str, start: int) -> bool:
    """Whether the name at `start` is the first of a quoted pair, "('name'" or "(b'name'", its quote escaped or
    not ("(\\'name\\'" in the repr of a text holding both quotes), a list in a list of pairs as JSON writes one
    ('[["x-api-key", "K"]]', '[["a", "1"], ["token", "T"]]'), or a quoted option whose value is the next item of
    a command line ("['--password', 'P']"), a list written as a list's item as YAML writes one, quoted or not
    ("- [x-api-key, K]"), or a list in a list of pairs written without quotes ("[[x-api-key, K]]", as YAML's flow
    style writes one); a list of names, "['api_key', 'limit']", is not a header."""
    if start < 1 or text[start - 1] not in _QUOTES:
        before = _run_back(text, start, _SCHEME_GAP) - 1
        return _opens_item_list(text, start) or (before >= 0 and text[before] == "[" and _inner_list(text, before))
    if text[start] == "-" or _opens_item_list(text, start - 1):
        return True
    if start < 2:
        return False
    before = start - 2
    if text[before] == "\\":
        before -= 1
    if before >= 0 and text[before] == "b":
        before -= 1
    while before >= 0 and text[before] in _PAIR_GAP:  # pretty-printed: '[\n  "x-api-key",\n  "K"\n]'
        before -= 1
    if before < 0:
        return False
    if text[before] == "(":
        return True
    return text[before] == "[" and _inner_list(text, before)


_SCHEME_CHARS = _ALNUM | frozenset("+.-")


def _slashed_scheme(text: str, colon: int) -> bool:
    """Whether a URL's scheme ends at the ":" at `colon`: a letter, then letters, digits, "+", "." or "-", two or more
    in all (a drive's letter alone opens a path: "C:/ dir")."""
    start = _run_back(text, colon, _SCHEME_CHARS)
    return colon - start >= 2 and text[start] in _LETTERS


def _run_back(text: str, end: int, chars: frozenset[str]) -> int:
    """Where the run of `chars` that ends at `end` starts."""
    while end > 0 and text[end - 1] in chars:
        end -= 1
    return end


def _inner_list(text: str, open_at: int) -> bool:
    """Whether the list opened at `open_at` stands first in a list, or after another list's "], "."""
    k = _run_back(text, open_at, _PAIR_GAP)
    if k > 0 and text[k - 1] == "[":
        return True
    if not (k > 0 and text[k - 1] == ","):
        return False
    k = _run_back(text, k - 1, _PAIR_GAP)
    return k > 0 and text[k - 1] == "]"


def _opens_item_list(text: str, first: int) -> bool:
    """Whether what stands at `first` is the first item of a list written as a list's item of its own line, as YAML
    writes one ("- [x-api-key, K]")."""
    k = first
    while k > 0 and text[k - 1] in _SCHEME_GAP:
        k -= 1
    if not (k > 0 and text[k - 1] == "["):
        return False
    k -= 1
    while k > 0 and text[k - 1] in _SCHEME_GAP:
        k -= 1
    if not (k > 0 and text[k - 1] == "-"):
        return False
    k -= 1
    while k > 0 and text[k - 1] in _SCHEME_GAP:
        k -= 1
    return k == 0 or text[k - 1] in "\r\n"


def _opening_quote(text: str, i: int) -> tuple[str | None, bool, int]:
    """The quote that opens the value written at `i`, whether it is escaped with a backslash ("\\'" in the repr of
    a text holding both quotes, '\\"' in JSON), and where the value starts; no quote: None."""
    if i < len(text) and text[i] in _QUOTES:
        return text[i], False, i + 1
    if i + 1 < len(text) and text[i] == "\\" and text[i + 1] in _QUOTES:
        return text[i + 1], True, i + 2
    return None, False, i


def _doubled(text: str, i: int) -> bool:
    """Whether the quote at `i` is doubled: the same quote follows it ("it''s", as YAML and SQL write one)."""
    return text[i] in _QUOTES and i + 1 < len(text) and text[i + 1] == text[i]


def _quoted_end(text: str, start: int, quote: str, escaped: bool, semicolon_ends: bool) -> int:
    """Where a value written inside quotes from `start` ends: at its closing quote (escaped with a backslash if
    the opening one was), a control character or the text's end, and in a cookie list at ";". Where the quotes
    are not escaped, a backslash and the character after it are part of the value, and so is a doubled quote
    ("'it''s'", as YAML writes one); and a quote followed by a letter or digit always is: a text nested in another may hold its own escaped quote as "\\\\'" ("it\\\\'s"),
    which no single reading tells from a closing quote otherwise."""
    n = len(text)
    end = start
    while end < n and not _control(text[end]) and not (semicolon_ends and text[end] == ";"):
        char = text[end]
        if escaped:
            if char == "\\" and end + 1 < n and text[end + 1] == quote and _closes(text, end + 1):
                break
        elif char == quote and _doubled(text, end):
            end += 1  # part of the value
        elif char == quote and _closes(text, end):
            break
        elif char == "\\" and end + 1 < n and not _control(text[end + 1]):
            end += 1  # an escaped character: part of the value, a quote too
        end += 1
    return end


def _header_values(text: str, start: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """Where the credentials in the header value written at `start` (a name's first letter) lie: the value of an
    authorization or API-key header, the values of a cookie header's cookies; and where the scan goes on (-1:
    no header value here)."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    i = _run_end(text, start, _HEADER_NAME_CHARS)
    name = text[start:i]
    kind = _header_kind(name)
    if kind is None:
        return nothing
    if i < n and text[i] in _QUOTES:
        i += 1
    elif i + 1 < n and text[i] == "\\" and text[i + 1] in _QUOTES:
        i += 2
    i = _run_end(text, i, _SCHEME_GAP)
    if i < n and text[i] in "\r\n#":
        i = _complex_key_colon(text, start, i)
    if not (i < n and (text[i] in ":=" or (text[i] == "," and _opens_pair(text, start)))):
        return nothing
    if text[i] == ":":
        block = _block_values(text, start, _run_end(text, i + 1, _SCHEME_GAP))
        if block is not None:
            return block
    i = _value_start(text, start, i)
    if i < 0:
        return nothing
    quote, escaped, i = _opening_quote(text, i)
    if kind in ("cookie", "set-cookie"):
        return _cookie_values(text, i, quote, escaped, set_cookie=kind == "set-cookie")

    def stop(j: int) -> bool:
        if j >= n or _control(text[j]):
            return True
        if quote is None:
            return j == _unquoted_end(text, j)
        if escaped:
            return text[j] == "\\" and j + 1 < n and text[j + 1] == quote
        return text[j] == quote and not _doubled(text, j)

    value = i
    word_end = _run_end(text, i, _LETTERS)
    scheme = text[i:word_end].lower()
    if word_end > i and (kind == "authorization" or scheme in _KEY_SCHEMES or scheme == "digest"):
        gap_end = _run_end(text, word_end, _SCHEME_GAP)
        if gap_end > word_end and not stop(gap_end):
            value = gap_end
    if quote is None and word_end > i and (kind == "authorization" or scheme == "digest"):
        # Its whole value is the credential: after a scheme and ":" ("Digest: R", as `_scheme_field_value` reads it
        # as any field's value), or a scheme's parameters ('Digest response="R", nonce="N"'), hidden to its line's end.
        colon = _run_end(text, word_end, _SCHEME_GAP)
        if colon < n and text[colon] == ":" and text[i:word_end].lower() in _SCHEME_FIELDS:
            return _scheme_field_value(text, colon)
        if value > i and _AUTH_PARAMETER.match(text, value):
            return _scheme_field_value(text, value - 1)
    end = _unquoted_end(text, value) if quote is None else value
    while quote is not None and not stop(end):
        # Inside quotes a backslash escapes the next character ('"Digest response=\\"R\\""', as JSON writes it), and a
        # doubled quote is one of the value's ("'a''K'", as YAML writes it).
        pair = not escaped and (
            (text[end] == "\\" and end + 1 < n and not _control(text[end + 1])) or _doubled(text, end)
        )
        end += 2 if pair else 1
    if quote is None:
        if (word_end := _bracketed_word_end(text, name, value)) >= 0:
            return [(value, word_end)], word_end
        if value < n and text[value] in "([":
            return _sequence_texts(text, value)
        if value < n and text[value] == "{":
            return _nested_values(text, value, objects)
        if (call := _object_repr_call(text, value)) >= 0:
            return _repr_texts(text, value, call)
        if _reads_as_code(text, value):
            return nothing
        while end > value and text[end - 1] in TRAILING_PUNCTUATION:
            end -= 1
        if text[value:end] in ("None", "null") or (end > value and _names_no_credential(text, name, value, end)):
            return nothing
        end = _credential_value_end(text, value, end)
    elif not escaped and end > value:
        # pprint splits a long value into adjacent literals ("'Bearer '\n 'T'"): read to the last, as a name's.
        end = _adjacent_literals_end(text, end, quote)
        if end < n and text[end] in _QUOTES and text[end] != quote:
            # Its last piece in the other quote: both outer quotes hidden with it, its scheme too (see
            # `_separated_value`).
            value, end = i - 1, end + 1
    return ([(value, end)], end) if end > value else nothing


_CODE_NAME_CHARS = _IDENTIFIER_CHARS | frozenset(".")


def _quote_closes_text(text: str, after: int) -> bool:
    """Whether the quote before `after`, right after an unquoted value's bracket, closes the text the value is written
    in rather than opening one inside it: the text's end, a blank or what closes follows it ('{"msg": "password=S(" }',
    "('password=S(',)", "ValueError('password=S(')"), or a sentence's stop before a blank ('error "password=S(";')."""

    def ends(i: int) -> bool:
        return i >= len(text) or text[i] <= " " or _control(text[i])

    if ends(after) or text[after] in ",)]}":
        return True
    return text[after] in ".;:" and ends(after + 1)


def _reads_as_code(text: str, value: int) -> bool:
    """Whether the unquoted value written at `value` is a call or a subscript ("self._api_key()",
    "os.environ['TOKEN']"): code that fetches a credential, such as a traceback's source line shows, not one; or
    opens a mapping ('"password": {"type": "string"}' in a tool's schema), whose own names decide."""
    if value < len(text) and text[value] == "{":
        return True
    if value >= len(text) or not (text[value] in _LETTERS or text[value] == "_"):
        return False
    end = _run_end(text, value, _CODE_NAME_CHARS)
    glued = value > 0 and text[value - 1] in "=:"
    if end >= len(text) or text[end] not in "([":
        return False
    # A quote after the bracket that closes the text the value is in: the bracket is the value's, opening nothing.
    if text[end + 1 : end + 2] in ("'", '"') and _quote_closes_text(text, end + 2):
        return False
    close = ")" if text[end] == "(" else "]"
    line_end = _LINE_BREAK.search(text, end + 1, end + 1 + _CLOSE_LOOK)
    close_at = text.find(close, end + 1, line_end.start() if line_end else end + 1 + _CLOSE_LOOK)
    # The first quote before that close, glued to a word and closing the text the value is in ("ValueError('password=
    # Pa(ss')"): the close past it is the text's caller's, the bracket the value's.
    quotes = [at for at in (text.find(q, end + 1, close_at) for q in _QUOTES) if at >= 0] if close_at >= 0 else []
    quote_at = min(quotes, default=-1)
    # One after a blank closes that text too when the text opened with that quote right before the value's name
    # ("ValueError('password=S(Zq7G2 ')"); "key=foo(a, ' ')" stays a call.
    name_at = _run_back(text, value - 1, _HEADER_NAME_CHARS)
    opened = glued and quote_at >= 0 and name_at > 0 and text[name_at - 1] == text[quote_at]
    if quote_at >= 0 and (text[quote_at - 1] in _IDENTIFIER_CHARS or opened) and _quote_closes_text(text, quote_at + 1):
        return False
    if close_at < 0:
        # No close on its line: a word right after the bracket ("ab(cdS") is a credential's; a call or subscript going
        # on to the next line ("get_secret(" ends a source line, its close below) is code, but a bracket that never
        # closes (looked for as far, brackets inside counted: "Hunter2(" at the text's end or before a blank) is a
        # credential's too.
        if not (end + 1 >= len(text) or text[end + 1] <= " " or _control(text[end + 1])):
            return False
        return _bracket_closes(text, end, end + 1)
    return not _goes_on_past_its_close(text, end, glued)


# How far past a call's "(" or a subscript's "[" its close is looked for: a bounded read keeps many names linear.
_CLOSE_LOOK = 256


# What follows a call's or a subscript's close in code: an attribute, another call, its caller's close or separator.
_AFTER_CODE_CLOSE = frozenset(".([)]},;:")


def _goes_on_past_its_close(text: str, opener: int, glued: bool) -> bool:
    """Whether the "(" or "[" at `opener` closes and a word character follows its close ("Pa(ss)w0rd", "ab[cd]X"), or,
    for a value `glued` to its "=" or ":", any other character but a blank or what follows a close in code
    ("password=Pa(ss)!X"): no call or subscript reads so, a credential does ("get(x).strip()", "f(a), b" stay)."""
    close = ")" if text[opener] == "(" else "]"
    end = text.find(close, opener + 1, opener + 1 + _CLOSE_LOOK)
    if not 0 <= end < len(text) - 1:
        return False
    after = text[end + 1]
    if glued:
        return after > " " and not _control(after) and after not in _AFTER_CODE_CLOSE and after not in "\\\"'"
    return after in _IDENTIFIER_CHARS


# An unquoted word alone inside brackets ("(S)", "[S]", "{S}", "((S))", "[(S)]"): no blank, quote, separator or inner
# bracket in it. The word is read whole, however long: one past any look, a value opening with a bracket is still a
# value.
_WORD_INSIDE = r"""[^\x00-\x20\x7f"'\\,;&:()\[\]{}]++"""
_BRACKETED_WORD = compile_regex(rf"([(\[{{]++)({_WORD_INSIDE})([)\]}}]++)")
_MIRRORED = str.maketrans("([{", ")]}")


def _bracketed_word_end(text: str, name: str, value: int) -> int:
    """Where the unquoted credential written at `value` ends when it opens with a word alone inside brackets
    ("password=(S)", "api_key=(S)x", "password: {S}"), to its blank, its close kept in it; -1 when it opens with
    none, or with YAML's flow list after ":" ("password: [S]"), or the word is a number ("tokens=[464]"), code or a
    placeholder ("{password}" in a template), whose list or mapping rules decide."""
    found = _BRACKETED_WORD.match(text, value)
    before = _run_back(text, value, _SCHEME_GAP)
    if text[value : value + 1] == "[" and before > 0 and text[before - 1] == ":":
        return -1
    # The brackets closed in the order they opened, each by its own kind ("((S))", "[(S)]").
    closes = found[1][::-1].translate(_MIRRORED) if found is not None else ""
    if found is None or not found[3].startswith(closes):
        return _unclosed_word_end(text, name, value)
    word, word_end = found[2], found.end(2)
    if (word.isascii() and word.isdigit()) or _names_no_credential(text, name, found.start(2), word_end):
        return -1
    closed = word_end + len(closes)
    # A close of a bracket opened past the word's kept ("password=(S)(x) next").
    return max(_inner_closes_kept(text, closed, _unquoted_end(text, value)), closed)


# A bracket or more, the blanks or separators after them, and the word they lead to ("(S", "( S", "(,S", "((S").
_OPENED_WORD = compile_regex(rf"[(\[{{]++[ \t,;&:]*+({_WORD_INSIDE})")
_OPENER_CHARS = frozenset("([{")


def _unclosed_word_end(text: str, name: str, value: int) -> int:
    """Where the unquoted credential written at `value` ends when it opens with a bracket (blanks or separators
    after it or not) and a word: to the word's end ("password=(S", "password=(S user=bob)", "password=(S]x", trailing
    punctuation left out) or, the word ended by a separator, a quote, a backslash or an opening bracket ("password=(S,
    user=bob)", '{"msg": "password=(S"}', "password=(S( x"), where the word as a value ends; -1 when the word is a
    number, code (a call: "password=(S(x))") or a placeholder, or a plain word whose bracket closes
    ("password=(see below)" is prose)."""
    found = _OPENED_WORD.match(text, value)
    if found is None:
        return -1
    start, end = found.start(1), found.end()
    opened = False  # a credential's however plain its word
    following = text[end : end + 1]
    if found.start(1) > value + 1 and text[value + 1] in _OPENERS:
        # Brackets opened one after another before the word ("password=((S next", "token=([S(x) next"): a sequence
        # whose rules decide when each closes, a credential's when one never does, hidden to its blank, the closes
        # of the brackets it opens kept in it.
        if (closes := _brackets_closed_in_turn(text, value)) is not None:
            # Each closing right after the one it holds ("password=((S-3:x)) for alice"): the innermost reads as one
            # bracket would, hidden through the last close; any other is the sequence's ("((get(x)) or y)").
            inner, close = closes
            inner_end = _unclosed_word_end(text, name, inner) if close >= 0 else -1
            return -1 if inner_end < 0 else max(inner_end, close + 1)
        opened = True
        word_end = end
        end = _inner_closes_kept(text, value, _unquoted_end(text, start))
    elif following and following in _OPENERS:
        # A word before another bracket. The value's bracket closing after the word, the inner one closed before it,
        # reads as the word alone would ("password=(S(x))", "password = (get(x) or y)" a call's), a value hidden
        # through that close or the word's end ("password=(S-6(x))"); one closing inside the word before the inner one,
        # or never, is a credential's, hidden to the word's end, the closes inside it kept ("password=(S(x) next",
        # "password=[S[0] next", "token=[S(x]y)", "password=(S(ss')", "password=(S( user=bob").
        word_end = end
        close = _bracket_close(text, value, end, quoted=True)
        inner = _bracket_close(text, end, end + 1, quoted=True)
        plain_end = _unquoted_end(text, start)
        opened = close < 0 or (close < plain_end and not 0 <= inner < close)
        if opened:
            end = _inner_closes_kept(text, start, plain_end)
        elif (end := _unquoted_value_end(text, name, start)) >= 0:
            end = max(end, close + 1 if close < plain_end else _inner_closes_kept(text, start, plain_end))
    elif following and following in "\"'\\,;&:":
        # A flow mapping's key ("{openai: K}") or an item under "tokens" ("tokens=[T1, 5]") whose bracket closes: the
        # mapping's or the token list's rules decide.
        key = following == ":" and (end + 1 >= len(text) or text[end + 1] <= " ")
        close = _bracket_close(text, value, end, quoted=True)
        # One holding a quoted text is a list or a mapping whose texts its rules hide ('(NAME, "K")').
        if close >= 0 and (key or list_name(name) is ListName.TOKENS or any(q in text[end:close] for q in _QUOTES)):
            return -1
        word_end = end
        # A value going on past a backslash that starts no escape is a credential's however plain its word
        # ("password=(Pa\\1)", "password=(C:\\secret\\x)").
        plain_end = _unquoted_end(text, start)
        opened = _goes_past_a_backslash(text, end, plain_end)
        end = _unquoted_value_end(text, name, start)
        if end >= 0 and 0 <= close < plain_end:
            end = max(end, close + 1)  # its close inside the value hidden with it ("password=(S-3:x)")
    else:
        while end > start and text[end - 1] in TRAILING_PUNCTUATION:
            end -= 1
        word_end = end
    word = text[start:word_end]
    if end < 0 or not word or (word.isascii() and word.isdigit()) or _names_no_credential(text, name, start, word_end):
        return -1
    # No rule tells a word from a password: a plain word (letters, lower case past the first) or a name as code
    # writes one (a constant's, dotted: "PASSWORD", "state.auth_required") is read as prose or code when its bracket
    # closes before the text the value stands in does ("password=(see below)", "SECRETS = (PASSWORD, API_KEY)").
    plain = not opened and (_PLAIN_WORD.fullmatch(word) is not None or _CODE_NAME.fullmatch(word) is not None)
    return -1 if plain and _bracket_close(text, value, found.end(), quoted=True) >= 0 else end


def _brackets_closed_in_turn(text: str, value: int) -> tuple[int, int] | None:
    """The innermost of the brackets opened one after another at `value` and where the outermost closes, when each
    closes, the close -1 when one closes other than right after the one it holds ("((get(x)) or y)"); None when one
    never closes ("([S(x))": the "[" does not)."""
    run = _run_end(text, value, _OPENER_CHARS)
    last, in_turn = -1, True
    for at in range(run - 1, value - 1, -1):
        close = _bracket_close(text, at, at + 1, quoted=True)
        if close < 0:
            return None
        in_turn = in_turn and (at == run - 1 or close == last + 1)
        last = close
    return run - 1, last if in_turn else -1


def _goes_past_a_backslash(text: str, start: int, end: int) -> bool:
    """Whether the unquoted value text[start:end] goes on past a backslash that starts no escape ("Pa\\1")."""
    at = text.find("\\", start, end)
    while at >= 0:
        if _backslashes_end(text, at) > at:
            return True
        at = text.find("\\", _run_end(text, at, _BACKSLASH), end)  # a run read once
    return False


def _inner_closes_kept(text: str, start: int, end: int) -> int:
    """Where the word text[start:end] ends, its trailing punctuation left out but a close of a bracket opened in the
    word ("S(x)." ends after ")", "S(x))" after its first ")")."""
    # How many more of each kind open than close in the word.
    opened = {shut: text.count(op, start, end) - text.count(shut, start, end) for op, shut in zip(_OPENERS, _CLOSERS)}
    while end > start and text[end - 1] in TRAILING_PUNCTUATION:
        char = text[end - 1]
        if char in opened:
            if opened[char] >= 0:
                break
            opened[char] += 1
        end -= 1
    return end


_PLAIN_WORD = compile_regex(r"[A-Za-z][a-z]*+")
_CODE_NAME = compile_regex(r"[A-Z][A-Z_]*+|[A-Za-z_][A-Za-z_]*+(?:\.[A-Za-z_][A-Za-z_]*+)++")


def _bracket_closes(text: str, opener: int, start: int) -> bool:
    """Whether the bracket at `opener` closes, read from `start` as far as a close is looked for (`_CLOSE_LOOK`), the
    brackets of its kind inside counted."""
    return _bracket_close(text, opener, start) >= 0


def _bracket_close(text: str, opener: int, start: int, quoted: bool = False) -> int:
    """Where the bracket at `opener` closes, read as `_bracket_closes` reads (-1: it does not); for an unquoted value
    (`quoted`) no further than a quote closing the text it stands in ('{"msg": "api_key={S more"}': the brace past
    that quote is the mapping's), a text quoted inside read past ('{a: K, b: "c"}')."""
    close = _CLOSERS[_OPENERS.index(text[opener])]
    depth = 1
    at, limit = start, min(len(text), opener + 1 + _CLOSE_LOOK)
    while at < limit:
        char = text[at]
        if quoted and char in _QUOTES:
            if _quote_closes_text(text, at + 1):
                return -1
            pair = text.find(char, at + 1, limit)
            at = pair if pair >= 0 else limit
        elif char == text[opener]:
            depth += 1
        elif char == close:
            depth -= 1
            if depth == 0:
                return at
        at += 1
    return -1


# An object's repr holding a quoted text: a class's name, capitalised, "(" and a quoted text, alone or first in a
# list or a set ("Secret('P')", "OrderedSet(['K'])").
_OBJECT_REPR = compile_regex(r"""[A-Z][A-Za-z0-9_]*+\((?=[\[{]?[bB]?['"])""")


def _object_repr_call(text: str, value: int) -> int:
    """Where the "(" is of an object's repr holding a quoted text written at `value` ("Secret('P')"), whose texts are
    a credential's; -1: none is. A function's call ("get_secret('db')") is code (`_reads_as_code`)."""
    found = _OBJECT_REPR.match(text, value)
    if found is None:
        return -1
    # A quote closing the text the value stands in: the value's bracket opens nothing.
    after = found.end() + (text[found.end()] in "[{") + 1
    after += text[after - 1] in "bB"
    return -1 if _quote_closes_text(text, after) else found.end() - 1


def _repr_texts(text: str, value: int, call: int) -> tuple[list[tuple[int, int]], int]:
    """The texts of the object's repr written at `value`, its "(" at `call`, each masked; one whose "(" never closes
    ('password=Zq9g2("x"') is no repr but a credential glued to a quoted text: its name hidden too, and the quoted
    texts its arguments run on with after a comma ('Creds("admin", "P"', 'Key("id",\n key="K"'), so the scan goes
    on at the last one's closing quote (what follows is masked as usual)."""
    if _bracket_closes(text, call, call + 1):
        return _sequence_texts(text, call)
    n = len(text)
    spans = [(value, call + 1)]
    at = call + 1 + (text[call + 1] in "[{")
    after = call + 1
    while True:
        at += at < n and text[at] in "bB"
        quote, escaped, start = _opening_quote(text, at)
        if quote is None:  # after the first: the arguments end; the first: `_OBJECT_REPR` matched one, never so
            return spans, after
        end = _quoted_end(text, start, quote, escaped, semicolon_ends=False)
        if end > start:
            spans.append((start, end))
        after = end + (2 if escaped else 1) if end < n and not _control(text[end]) else end
        at = _run_end(text, after, _SCHEME_GAP)
        if not (at < n and text[at] == ","):
            return spans, after
        at = _run_end(text, at + 1, _PAIR_GAP)
        name = _run_end(text, at, _IDENTIFIER_CHARS)  # a keyword argument's name ("host=")
        if name > at and text.startswith("=", name) and not text.startswith("==", name):
            at = name + 1


def _sequence_texts(text: str, open_at: int) -> tuple[list[tuple[int, int]], int]:
    """The texts inside the list or tuple written at `open_at` under a credential's name ("'auth': ('alice', 'P')",
    '"x-api-key": ["K"]'), each masked whole (`_bracketed_texts`)."""
    return _bracketed_texts(text, open_at, mapping=False)


def _bracketed_texts(text: str, open_at: int, mapping: bool) -> tuple[list[tuple[int, int]], int]:
    """The texts inside the list, tuple or mapping written at `open_at` under a credential's name, at any depth, each
    masked whole: in a list or tuple every quoted text; in a mapping (`mapping`) every quoted text but a key (one a
    ":" follows) and every number; in a list or mapping written after ":" as YAML's flow style writes one
    ("api_keys: [K1, K2]", "password: {value: P}") every unquoted item or value too (`_flow_item_end`), a value
    YAML folds running on at the next line's start; and where it ends (where the scan stopped when it never
    closes), so the scan goes on after it."""
    n = len(text)
    spans: list[tuple[int, int]] = []
    depth = 0
    openers: list[str] = []  # the open brackets, innermost last
    colon = _run_back(text, open_at, _SCHEME_GAP)
    flow = text[open_at] == ("{" if mapping else "[") and colon > 0 and text[colon - 1] == ":"
    i = open_at
    last = ""  # the last character outside a quoted text that is no blank
    while i < n and (not _control(text[i]) or text[i] in _PAIR_GAP):  # pretty-printed JSON runs over lines
        c = text[i]
        if c in "([{":
            depth += 1
            openers.append(c)
        elif c in ")]}":
            depth -= 1
            if openers:
                openers.pop()
            if depth == 0:
                return spans, i + 1
        else:
            if (
                flow
                and ((openers[-1:] == ["["] and last in ("[", ",")) or (openers[-1:] == ["{"] and last == ":"))
                and c not in _PAIR_GAP
                and c not in _FLOW_ITEM_STOPS
                and _opening_quote(text, i)[0] is None
            ):
                end = _flow_item_end(text, i)
                if end > i:
                    spans.append((i, end))
                    i = _run_end(text, end, _SCHEME_GAP)
                    if not (i < n and text[i] in "\r\n"):  # a value YAML folds runs on at the next line's start
                        last = "a"
                else:
                    i, last = i + 1, "a"
                continue
            quote, escaped, start = _opening_quote(text, i)
            if quote is not None:
                end = _quoted_end(text, start, quote, escaped, semicolon_ends=False)
                if flow and not escaped and end < n and text[end] in "\r\n":
                    # A text YAML's flow style folds over lines runs to its closing quote.
                    line = _line_start(text, i)
                    close = _quoted_over_lines(text, start - 1, _run_end(text, line, _SCHEME_GAP) - line)
                    end = close if close >= 0 else end
                i = end + (2 if escaped else 1) if end < n and not _control(text[end]) else end
                if end > start and not (mapping and text.startswith(":", _run_end(text, i, _PAIR_GAP))):
                    spans.append((start, end))
                last = '"'
                continue
            if mapping and (c in _DIGITS or c == "-") and last in (":", ",", "[", "(", "{"):
                end = _run_end(text, i, _NUMBER_CHARS)
                spans.append((i, end))
                i, last = end, "0"
                continue
        if c not in _PAIR_GAP:
            last = c
        i += 1
    return spans, i


_FLOW_ITEM_STOPS = frozenset(",()[]{}\"'")


def _flow_item_end(text: str, start: int) -> int:
    """Where the unquoted item of a list in YAML's flow style written at `start` ends, its trailing blanks left out;
    `start` when it is no credential: None, null, a boolean or a type, an object's repr ("<...>"), code ("f(x)"),
    or a credential's name in capitals (`secrets: [OPENAI_API_KEY, DB_PASSWORD]` names the keys, and holds none)."""
    n = len(text)
    end = start
    while end < n and text[end] not in _FLOW_ITEM_STOPS and (not _control(text[end]) or text[end] == "\t"):
        if text[end] == "\\" and text[end + 1 : end + 2] in _QUOTES:
            break  # an escaped quote opens a quoted text ("[\\'K\\']" in a repr)
        end += 1
    after = end
    while end > start and text[end - 1] in _SCHEME_GAP:
        end -= 1
    item = text[start:end]
    if (
        not item
        or item in _NO_VALUES
        or item in _CODE_WORDS
        or item[0] == "<"
        or (after < n and text[after] in "([{")
        or (item.isupper() and _IDENTIFIER.fullmatch(item) is not None and is_credential_name(item))
    ):
        return start
    return end


_PAIR_GAP = frozenset(" \t\r\n")
# JSON schema keywords: a mapping under a credential's name whose keys are all of these, a type or a combinator among
# them, describes the credential ('"password": {"type": "string"}' in a tool's schema) and holds none; its own names
# decide. A "type" names a JSON type ('{"type": "bearer", "value": K}' is a token, no schema).
SCHEMA_KEYWORDS = frozenset({
    "type", "description", "title", "format", "pattern", "minLength", "maxLength", "minimum", "maximum", "items",
    "properties", "required", "additionalProperties", "anyOf", "oneOf", "allOf", "$ref", "nullable", "default",
    "enum", "const", "examples", "example", "writeOnly", "readOnly", "deprecated",
})
SCHEMA_MARKS = frozenset({"type", "$ref", "anyOf", "oneOf", "allOf"})
# The keywords of a schema that hold values of what it describes (a tool's `api_key: str = K` gives
# '"api_key": {"type": "string", "default": K}'): masked under a credential's name, in lower case.
SCHEMA_VALUE_KEYWORDS = frozenset({"default", "const", "enum", "example", "examples"})
JSON_TYPES = frozenset({"string", "number", "integer", "boolean", "object", "array", "null"})
# A security scheme's descriptor ('"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key"}' in an agent
# card or an API's description): under a credential's name it says how the credential is sent and holds none. Its
# keys are all of these and its "type" one of the scheme types ('{"type": "bearer", "description": K}' is a token).
SECURITY_SCHEME_KEYS = frozenset(
    {"type", "scheme", "bearerFormat", "in", "name", "description", "flows", "openIdConnectUrl"}
)
SECURITY_SCHEME_TYPES = frozenset({"http", "apiKey", "oauth2", "openIdConnect", "mutualTLS"})


def describes_security_scheme(keys: Iterable[object], scheme_type: object) -> bool:
    """Whether a mapping with these keys and this "type" value (None: none, or not a text) is a security scheme's
    descriptor."""
    return (
        isinstance(scheme_type, str)
        and scheme_type in SECURITY_SCHEME_TYPES
        and all(isinstance(key, str) and key in SECURITY_SCHEME_KEYS for key in keys)
    )
_NUMBER_CHARS = _IDENTIFIER_CHARS | frozenset(".+-")


def _nested_values(text: str, open_at: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """The values inside the mapping written at `open_at` under a credential's name ('"credentials": {"user": "bob",
    "token": "T"}', '{"password": {"value": "P"}}'), as `_bracketed_texts` masks them; -1 when it is a schema
    (`_Objects.is_schema`) or a security scheme's descriptor, which the scan reads on as any text."""
    if objects.is_credential_schema(open_at) or objects.is_security_scheme(open_at):
        return [], -1
    return _bracketed_texts(text, open_at, mapping=True)


_OPENERS = "({["
_CLOSERS = ")}]"
# What a bracket's reading passes over at once: anything but a bracket, a quote, a backslash or a control character.
_PLAIN_RUN = compile_regex(r"""[^(){}\[\]"'\\\x00-\x1f\x7f]*+""")
_FIELD_KEY_CHARS = _IDENTIFIER_CHARS | frozenset("-$")
_SCALAR_CHARS = _IDENTIFIER_CHARS | frozenset(".+-")
_NO_VALUES = frozenset({"None", "null", "true", "false", "True", "False"})
_FIELD_NAME_RUN = compile_regex(r"[A-Za-z_-]*+")  # what a record's field name (RECORD_NAME_FIELDS...) is written with
# A field as `_Objects.fields` reads it: its key's start and end, the kind of its value ("text": the inside of a
# quoted text, "bracket": a list, tuple or mapping, "scalar": a number or a word), the value's start and end.
_Field = tuple[int, int, str, int, int]


def _gap_end(text: str, i: int) -> int:
    """Where the blanks and line breaks from `i` end, line breaks escaped in a quoted text ("\\n") too: a
    pretty-printed object in the repr of a text runs over them."""
    n = len(text)
    while True:
        i = _run_end(text, i, _PAIR_GAP)
        if not (i + 1 < n and text[i] == "\\" and text[i + 1] in "nrt"):
            return i
        i += 2


class _Objects:
    """The mappings and keyword objects written in a text ('{"name": "DB_PASSWORD", "value": "P"}',
    "Header(name='x-api-key', value='K')"), as JSON, a repr or either inside a quoted text with its quotes escaped:
    where each ends, its fields, whether it is a name/value record or a schema.

    Every bracket read is remembered with its end, and an object's fields are read once, its inner brackets passed
    over by their remembered ends; an object starting inside a quoted text that a field opened and the text never
    closed (a text cut short) is none: reading all the objects of a text costs its length, however deep they nest."""

    def __init__(self, text: str) -> None:
        self._text = text
        self._ends: dict[int, int] = {}
        self._fields: dict[int, tuple[list[_Field], bool]] = {}
        self._record_names: set[int] = set()
        self._credential_schemas: set[int] = set()  # schemas under a credential's name, by where they open
        self._unclosed = (0, 0)  # the quoted text a field opened that runs furthest without closing
        self._read_texts: dict[tuple[str, bool], tuple[list[int], list[int]]] = {}  # by quote: starts, ends read

    def end(self, open_at: int) -> int:
        """Where the bracket at `open_at` closes (after its closer); where the reading stopped when it never does:
        the text's end or a control character other than a line break or a tab."""
        found = self._ends.get(open_at)
        if found is not None:
            return found
        text, ends = self._text, self._ends
        n = len(text)
        stack: list[int] = []
        i = open_at
        while i < n:
            c = text[i]
            if c in _OPENERS:
                if stack and i in ends:
                    i = ends[i]
                    continue
                stack.append(i)
            elif c in _CLOSERS:
                ends[stack.pop()] = i + 1
                if not stack:
                    return i + 1
            elif _control(c) and c not in _PAIR_GAP:
                break
            else:
                quote, escaped, start = _opening_quote(text, i)
                if quote is not None:
                    end = self._quoted_end(start, quote, escaped)
                    i = end + (2 if escaped else 1) if end < n and not _control(text[end]) else end
                else:
                    i = _PLAIN_RUN.match(text, i + 1).end()  # type: ignore[union-attr]  # matches the empty run too
                continue
            i += 1
        for opened in stack:
            ends[opened] = i
        return i

    def fields(self, open_at: int) -> tuple[list[_Field], bool]:
        """The fields of the object written at `open_at` ("key": value, 'key': value, key=value), and whether they
        were read to its closer; the reading stops at what is no field."""
        if self._unclosed[0] <= open_at < self._unclosed[1]:
            return [], False
        found = self._fields.get(open_at)
        if found is None:
            found = self._fields[open_at] = self._read_fields(open_at)
        return found

    def _read_fields(self, open_at: int) -> tuple[list[_Field], bool]:
        text = self._text
        n = len(text)
        fields: list[_Field] = []
        i = _gap_end(text, open_at + 1)
        while i < n and text[i] not in _CLOSERS:
            quoted = self._quoted_text(i)
            if quoted is not None:
                key_start, key_end, i = quoted
            else:
                key_start, i = i, _run_end(text, i, _FIELD_KEY_CHARS)
                key_end = i
                if key_end == key_start:
                    return fields, False
            i = _gap_end(text, i)
            if not (i < n and text[i] in ":=") or text.startswith("==", i):
                return fields, False
            value = _string_prefix_end(text, _gap_end(text, i + 1))  # a string's prefix: b'P', r"P"
            quoted = self._quoted_text(value)
            if quoted is not None:
                value, value_end, i = quoted
                kind = "text"
            else:
                i = _run_end(text, value, _SCALAR_CHARS)
                if i < n and text[i] in _OPENERS:  # a list, a mapping, an object or a call
                    value, i = i, self.end(i)
                    value_end, kind = i, "bracket"
                else:
                    value_end, kind = i, "scalar"
            i = _gap_end(text, i)
            if kind == "scalar" and not (i < n and (text[i] == "," or text[i] in _CLOSERS)):
                return fields, False  # a word of more ("secret=Bearer T"): the text rules read it
            fields.append((key_start, key_end, kind, value, value_end))
            if not text.startswith(",", i):
                break
            i = _gap_end(text, i + 1)
        return fields, i < n and text[i] in _CLOSERS

    def _quoted_end(self, start: int, quote: str, escaped: bool) -> int:
        """`_quoted_end` from `start` (not in a cookie list), each character read once: a text opening inside one
        read before ("{'T{'T{'T ... 'T']") ends where that one does when the reading of that one passed over its
        start, which it did unless a backslash stands before it (that backslash may have escaped it)."""
        text = self._text
        starts, ends = self._read_texts.setdefault((quote, escaped), ([], []))
        at = bisect.bisect_right(starts, start) - 1
        if at >= 0 and start <= ends[at] and (start == starts[at] or escaped or text[start - 1] != "\\"):
            return ends[at]
        found = _quoted_end(text, start, quote, escaped, semicolon_ends=False)
        starts.insert(at + 1, start)
        ends.insert(at + 1, found)
        return found

    def _quoted_text(self, i: int) -> tuple[int, int, int] | None:
        """`_quoted_text` at `i`, remembering a text that never closes."""
        text = self._text
        quote, escaped, start = _opening_quote(text, i)
        if quote is None:
            return None
        end = self._quoted_end(start, quote, escaped)
        if end < len(text) and not _control(text[end]):
            quoted = start, end, end + (2 if escaped else 1)
        else:
            quoted = start, end, end
        if quoted[1] == quoted[2] and quoted[2] > self._unclosed[1]:
            self._unclosed = (i, quoted[2])
        return quoted

    def record_values(self, open_at: int) -> list[tuple[int, int, str]]:
        """Of a name/value record written at `open_at` (a field of RECORD_NAME_FIELDS whose text names a credential,
        "/prod/db/password" by its last segment): its values (fields of RECORD_VALUE_FIELDS), in any order and with
        any fields between, each as (start, end, kind); of a schema under a credential's name (`is_credential_schema`),
        the values its SCHEMA_VALUE_KEYWORDS hold; none for any other object."""
        text = self._text
        fields, _ = self.fields(open_at)
        if open_at in self._credential_schemas:
            held = SCHEMA_VALUE_KEYWORDS
        else:
            for key_start, key_end, kind, value, value_end in fields:
                if kind == "text" and self._is_field(key_start, key_end, RECORD_NAME_FIELDS):
                    name = text[value:value_end]
                    if _header_kind(name) is not None or is_credential_name(name):
                        self._record_names.add(value)
                        break
            else:
                return []
            held = RECORD_VALUE_FIELDS
        return [
            (value, value_end, kind)
            for key_start, key_end, kind, value, value_end in fields
            if self._is_field(key_start, key_end, held)
            and value_end > value
            and not (kind == "scalar" and text[value:value_end] in _NO_VALUES)
        ]

    def _is_field(self, key_start: int, key_end: int, fields: frozenset[str]) -> bool:
        """`is_record_field` of the key at `key_start`, read up to its first character no field name holds: a key
        that is a long quoted text holding the starts of many objects is not copied for each."""
        if _FIELD_NAME_RUN.match(self._text, key_start, key_end).end() < key_end:  # type: ignore[union-attr]
            return False
        return is_record_field(self._text[key_start:key_end], fields)

    def names_a_record(self, value: int) -> bool:
        """Whether the text at `value` is the name a record read by `record_values` holds."""
        return value in self._record_names

    def is_credential_schema(self, open_at: int) -> bool:
        """`is_schema`, for a mapping under a credential's name: its example values are then masked as the scan
        passes them (`record_values`), its other keywords read on as any text."""
        if not self.is_schema(open_at):
            return False
        # The schema of its items ('"api_keys": {"type": "array", "items": {"type": "string", "default": K}}')
        # describes the credential too, and so on down.
        schema: int | None = open_at
        while schema is not None and schema not in self._credential_schemas:
            self._credential_schemas.add(schema)
            schema = self._items_schema(schema)
        return True

    def _items_schema(self, open_at: int) -> int | None:
        """Where the mapping held by the "items" keyword of the schema written at `open_at` opens, if it is a schema."""
        text = self._text
        for key_start, key_end, kind, value, _ in self.fields(open_at)[0]:
            if kind == "bracket" and text[key_start:key_end] == "items" and text[value] == "{" and self.is_schema(value):
                return value
        return None

    def is_security_scheme(self, open_at: int) -> bool:
        """Whether the mapping written at `open_at`, read to its end, is a security scheme's descriptor
        (`describes_security_scheme`)."""
        text = self._text
        fields, closed = self.fields(open_at)
        if not closed:
            return False
        keys = [text[key_start:key_end] for key_start, key_end, _, _, _ in fields]
        scheme_type = next(
            (text[value:value_end] for key, (_, _, kind, value, value_end) in zip(keys, fields) if key == "type" and kind != "bracket"),
            None,
        )
        return describes_security_scheme(keys, scheme_type)

    def is_schema(self, open_at: int) -> bool:
        """Whether the mapping written at `open_at` is a JSON schema: read to its end, its keys all SCHEMA_KEYWORDS,
        one of SCHEMA_MARKS among them, its "type" a JSON type (quoted or not, as YAML's flow style writes it: "{type:
        string}") or a list of them."""
        text = self._text
        fields, closed = self.fields(open_at)
        if not (closed and fields):
            return False
        keys = [text[key_start:key_end] for key_start, key_end, _, _, _ in fields]
        if not (all(key in SCHEMA_KEYWORDS for key in keys) and not SCHEMA_MARKS.isdisjoint(keys)):
            return False
        return all(
            (kind != "bracket" and text[value:value_end] in JSON_TYPES) or (kind == "bracket" and text[value] == "[")
            for key, (_, _, kind, value, value_end) in zip(keys, fields)
            if key == "type"
        )


_STRING_PREFIXES = frozenset({"b", "r", "u", "f", "br", "rb", "fr", "rf"})


def _string_prefix_end(text: str, i: int) -> int:
    """Where a quoted text written at `i` opens after its string prefix ("b'P'", 'r"P"', "rb'P'"): `i` when it has
    none."""
    for length in (1, 2):
        if i + length < len(text) and text[i + length] in _QUOTES and text[i : i + length].lower() in _STRING_PREFIXES:
            return i + length
    return i


def _value_start(text: str, start: int, separator: int) -> int:
    """Where the value after the name written at `start` and its separator (":", "=" or the "," of a pair) at
    `separator` is written; -1: nowhere. A pair's value may stand on the next line ("['--api-key',\\n 'K']", as a
    pretty-printed list writes it), and a keyword's after "=" ("Secret(password=\\n 'K')"); an item that ends right
    after its separator ("['--password=', 'P']") has its value in the next item; a string's prefix ("b'P'", "r'P'")
    is no part of its value."""
    n = len(text)
    if text[separator] == ",":
        i = _run_end(text, separator + 1, _PAIR_GAP)
    elif (
        start >= 1
        and text[start - 1] in _QUOTES
        and text.startswith(text[start - 1], separator + 1)
        and text.startswith(",", _run_end(text, separator + 2, _SCHEME_GAP))
    ):
        i = _run_end(text, _run_end(text, separator + 2, _SCHEME_GAP) + 1, _PAIR_GAP)
        if not (i < n and text[i] in _QUOTES):
            return -1
    else:  # a value right after its separator ('"password":"P"', as compact JSON writes it) is the value
        i = _run_end(text, separator + 1, _SCHEME_GAP)
        if text[separator] == ":":
            i = _properties_end(text, i)  # YAML's tag or anchor ("password: !!str P") is no part of the value
            i = _flat_item(text, i)
        if text[separator] == ":" and start >= 1 and text[start - 1] in _QUOTES:
            # A quoted name's value may stand on the next line ('{"password":\n  "P"}', as pretty-printed JSON
            # or a repr write it): a text, a mapping or a list there; a sentence after "password:" is no value.
            line = _gap_end(text, i)
            if i < line < n and _value_on_next_line(text, line):
                i = line
        elif text[separator] == ":":
            scalar = _block_scalar(text, start, i)
            if scalar >= 0:
                i = scalar
        elif i < n and text[i] in "\r\n":
            # A keyword's value on the next line ("Secret(password=\n    'K')", as pprint wraps a repr): a text, a
            # mapping or a list there.
            line = _gap_end(text, i)
            if line < n and _value_on_next_line(text, line):
                i = line
    return _string_prefix_end(text, i)


def _flat_item(text: str, i: int) -> int:
    """Where the value of a list's item written at `i` on its name's line stands ("api_keys: - K", a YAML list
    whose lines were joined into one, as an error's text may be): after its "- "; `i` when no item stands there."""
    n = len(text)
    if not (i + 1 < n and text[i] == "-" and text[i + 1] in _SCHEME_GAP):
        return i
    value = _run_end(text, i + 1, _SCHEME_GAP)
    return value if value < n and text[value] not in "\r\n#" else i


def _block_scalar(text: str, start: int, after: int) -> int:
    """Where the one value of the block under the name written at `start` and its ":" stands, when the name opens
    its line ("- " aside) and the line ends at `after`, YAML's properties and a comment aside ('password:\n
    hunter2xyz', 'api_key: &k  # vault\n  K', as YAML writes a value): the block's first line, indented deeper than
    the name, one word or a quoted text, a comment after it or not; -1 for anything else (a sentence, a name in a
    sentence)."""
    n = len(text)
    indent = _name_indent(text, start)
    if indent < 0:
        return -1
    after = _block_header_end(text, after)[0]
    if not 0 <= after < n:
        return -1
    line, value = _block_first_line(text, after)  # blank lines and comment lines passed over
    if value - line <= indent or value >= n or text[value] in "\r\n#":
        return -1
    quoted = _quoted_text(text, value)
    word_end = quoted[2] if quoted is not None else _WORD.match(text, value).end()  # type: ignore[union-attr]
    end = _run_end(text, word_end, _SCHEME_GAP)
    if end < n and text[end] not in "\r\n" and not (text[end] == "#" and end > word_end):
        # More words: a sentence, but for a value that reads as a credential or is quoted, words before its key or not
        # ('password:\n  P-1 (rotated)', 'The password:\n  P-2 is weak'; 'password:\n  must be long' stays).
        if not (quoted is not None or _CREDENTIAL_LIKE.search(text, value, word_end)):
            return -1
    return value  # lines below it deeper still run the value on (see _continued_value)


_WORD = compile_regex(r"[^\x00-\x20\x7f]*+")  # up to a blank or a control character
_NEXT_LINE_PREFIXES = ("br", "rb", "b", "r", "u")  # no "f": an f-string is code ('f"Bearer {token}"')

# How many lines of the block under a credential's name a look reads to find a schema or a security scheme's
# descriptor there (both are short): a longer block is the credential's, masked and passed over once.
_BLOCK_LOOK_LINES = 64


def _line_end(text: str, i: int) -> int:
    """Where the line holding `i` ends: its line break, or the text's end."""
    n = len(text)
    while i < n and text[i] not in "\r\n":
        i += 1
    return i


def _next_line(text: str, at: int) -> int:
    """Where the line after the line break at `at` starts."""
    return at + (2 if text.startswith("\r\n", at) else 1)


class _BlockLine:
    """One line of a block written as YAML writes a mapping or a list: its indent, whether it is a list's item
    ("- "), its key if it has one ('value: K', '"data": K'), and where its value lies (-1: none, or one that holds
    no credential: a sentence as a list's item, None, a comment)."""

    __slots__ = ("indent", "column", "dashed", "key", "value_start", "value_end")

    def __init__(self, text: str, line: int, content: int, end: int) -> None:
        self.indent = content - line
        self.dashed = False
        while content < end and text[content] == "-" and (content + 1 == end or text[content + 1] in _SCHEME_GAP):
            content = _run_end(text, content + 1, _SCHEME_GAP)
            self.dashed = True
        self.column = content - line  # where its key, or an item's value, stands
        self.key: str | None = None
        value = content
        if content < end and text[content] != "#":
            quoted = _quoted_text(text, content) if text[content] in _QUOTES else None
            key_end = quoted[2] if quoted is not None else content
            if quoted is None:
                while key_end < end and text[key_end] > " " and text[key_end] not in ":\x7f":
                    key_end += 1
            colon = _run_end(text, key_end, _SCHEME_GAP)
            if key_end > content and colon < end and text[colon] == ":" and (colon + 1 == end or text[colon + 1] in _SCHEME_GAP):
                self.key = text[quoted[0] : quoted[1]] if quoted is not None else text[content:key_end]
                value = _run_end(text, colon + 1, _SCHEME_GAP)
        self.value_start = self.value_end = -1
        if value >= end or text[value] == "#":
            return
        quoted = _quoted_text(text, value)
        if quoted is not None and _run_end(text, quoted[2], _SCHEME_GAP) == end:
            self.value_start, self.value_end = quoted[0], quoted[1]
            return
        shown_end = end
        while text[shown_end - 1] in _SCHEME_GAP:
            shown_end -= 1
        if text[value:shown_end] in _NO_VALUES:
            return
        run_on = self.run_on_column()
        if text[value] in _QUOTES and _quoted_over_lines(text, value, run_on) >= 0:
            self.value_start, self.value_end = value + 1, shown_end  # a text quoted over lines ("- 'a''b\n  K'")
            return
        word_end = _WORD.match(text, value).end()  # type: ignore[union-attr]
        if self.key is None and word_end < shown_end:
            comment = _run_end(text, word_end, _SCHEME_GAP)
            if comment > word_end and text[comment] == "#":
                self.value_start, self.value_end = value, word_end  # one word and a comment ("- K  # primary")
                return
            if not (self.dashed and _deeper_lines(text, end, run_on)[0] >= 0):
                return  # a sentence as a list's item; one YAML folds over lines is a long value
        self.value_start, self.value_end = value, shown_end

    def run_on_column(self) -> int:
        """How deep the lines a value that runs on over lines stand beyond: a list's item's "- "; a key."""
        return self.indent if self.dashed and self.key is None else self.column

    def opens_structure(self) -> bool:
        return self.dashed or self.key is not None

    def names_a_credential(self, text: str) -> bool:
        """Whether this line is a record's name field whose value names a credential ("name: OPENAI_API_KEY")."""
        value = text[self.value_start : self.value_end]
        return (
            self.key is not None
            and is_record_field(self.key, RECORD_NAME_FIELDS)
            and (_header_kind(value) is not None or is_credential_name(value))
        )


def _opens_its_line(text: str, start: int) -> bool:
    """Whether only blanks and a list item's "- " stand before `start` on its line (read back over those only, so
    many names on one long line cost no more than the line)."""
    i = start
    while i > 0 and text[i - 1] in _SCHEME_GAP:
        i -= 1
    if i > 0 and text[i - 1] == "-" and i < start:
        i -= 1
        while i > 0 and text[i - 1] in _SCHEME_GAP:
            i -= 1
    return i == 0 or text[i - 1] in "\r\n"


def _name_indent(text: str, start: int) -> int:
    """How far the name written at `start` stands from its line's start, when it opens its line ("- " aside);
    when text stands before it on its line and a blank or "{" right before it ('Loaded config: api_keys:', a
    document logged after a message; '{kid: k1, private_key: ...', YAML's flow style), its line's indent, as the
    block under it is read by that line's; -1 otherwise. A line starting further back than _PREFIX_LOOK is read
    once (_long_line), whatever its length after the name, so the scan stays linear."""
    line_start = start
    while line_start > 0 and text[line_start - 1] in " \t-":
        line_start -= 1
    if (line_start == 0 or text[line_start - 1] == "\n") and text[line_start:start].replace(" ", "").replace("\t", "") in ("", "-"):
        return start - line_start
    if start == 0 or text[start - 1] not in " \t{":
        return -1
    look = max(0, start - _PREFIX_LOOK - 1)
    line_start = max(text.rfind("\n", look, start), text.rfind("\r", look, start)) + 1
    if start - line_start > _PREFIX_LOOK:
        return _long_line(text, start)[3]
    return _run_end(text, line_start, _SCHEME_GAP) - line_start


# How far back a look for the start of a credential's name's line goes when text stands before the name.
_PREFIX_LOOK = 256

# A line longer than _PREFIX_LOOK before a credential's name, as read last in this thread's masking call (in the
# core as LongLine): the text, the line's start, end and indent, the last "#" after a blank on it (a comment ends a
# plain value). Read once per line, so a megabyte line of many names costs linear time. Held by one call only
# (_LongLineScope): the text may hold secrets in clear and be megabytes long, so nothing of it outlives the call.
_LongLine = tuple[str, int, int, int, int]
# The lines below a long line deeper than a column, as read last: the text, the line's end, the column, the span.
_LongLineBelow = tuple[str, int, int, tuple[int, int]]
# The lines only blanks or a comment fill, as passed over last to a block's first line: the text, the line break
# the look started at, and that first line's start and text (see _block_first_line).
_QuietLines = tuple[str, int, int, int]
# A comment read to its line's end last: the text, where the read started and the line's end (see _block_header_end).
_CommentRead = tuple[str, int, int]


class _LongLines(threading.local):
    line: _LongLine | None = None
    below: _LongLineBelow | None = None
    quiet: _QuietLines | None = None
    # A block's first line as read last: the text, the line's start, whether it is a list's item, whether it opens a
    # mapping or a list (names before it each read it once).
    first_row: tuple[str, int, bool, bool] | None = None
    comment: _CommentRead | None = None
    scopes = 0  # how many masking calls of this thread are running; outside them nothing is kept


_long_lines = _LongLines()


class _LongLineScope:
    """Keeps the long lines read during one masking call, and forgets them as it returns (as the core's
    LongLineScope)."""

    def __enter__(self) -> None:
        _long_lines.scopes += 1

    def __exit__(self, *exc: object) -> None:
        _long_lines.scopes -= 1
        _long_lines.line = _long_lines.below = _long_lines.quiet = _long_lines.comment = _long_lines.first_row = None


_LINE_BREAK = compile_regex(r"[\r\n]")
_LAST_COMMENT = compile_regex(r".*[ \t](#)", re.DOTALL)


def _long_line_read(text: str, i: int) -> _LongLine | None:
    """The long line holding `i` as read last, or None when the line read last is another."""
    line = _long_lines.line
    return line if line is not None and line[0] is text and line[1] <= i <= line[2] else None


def _long_line(text: str, i: int) -> _LongLine:
    """The long line holding `i` (see _LongLine), read now when it was not before."""
    line = _long_line_read(text, i)
    if line is not None:
        return line
    start = max(text.rfind("\n", 0, i), text.rfind("\r", 0, i)) + 1
    found = _LINE_BREAK.search(text, i)
    end = found.start() if found is not None else len(text)
    comment = _LAST_COMMENT.match(text[start:end])
    line = (text, start, end, _run_end(text, start, _SCHEME_GAP) - start, start + comment.start(1) if comment else -1)
    if _long_lines.scopes:
        _long_lines.line = line
    return line


# A block scalar's header, as YAML writes a literal or folded text ("|", "|-", ">+", "|2"), ending its line.
_BLOCK_SCALAR_HEADER = compile_regex(r"[|>][-+0-9]{0,2}+[ \t]*+(?:#[^\r\n]*+)?(?=[\r\n]|\Z)")


def _block_scalar_text(text: str, key: int, header: int) -> tuple[list[tuple[int, int]], int] | None:
    """Where the text of a block scalar lies when its header ('password: |', 'value: >-') stands at `header` after
    the key written at `key`, the key opening its line: every line below indented deeper than the key, hidden as
    one (a header alone would hide "|" and show the text); and where the scan goes on. None: no header there."""
    column = _name_indent(text, key)
    if column < 0:
        return None
    n = len(text)
    header = _properties_end(text, header)
    if header < n and text[header] in "'\"":
        close = _quoted_over_lines(text, header, column)
        return None if close < 0 else ([(header + 1, close)], close + 1)
    match = _BLOCK_SCALAR_HEADER.match(text, header)
    if match is None:
        return None
    first, last = _deeper_lines(text, match.end(), column)
    return ([(first, last)], last) if first >= 0 else ([], match.end())


def _properties_end(text: str, i: int) -> int:
    """Where a value starts when YAML's properties of it stand at `i`, each followed by blanks: a tag ("!!binary",
    "!secret", as PyYAML writes bytes) or an anchor ("&a"); `i` when none does, or when nothing follows them on
    their line (the property is then the value)."""
    n = len(text)
    at = i
    while at < n and text[at] in "!&":
        end = at + 1
        while end < n and text[end] > " " and text[end] != "\x7f":
            end += 1
        gap = _run_end(text, end, _SCHEME_GAP)
        if gap == end or gap >= n or text[gap] in "\r\n":
            break
        at = gap
    return at


def _block_header_end(text: str, i: int) -> tuple[int, int]:
    """Where the line of a key's ":" ends when from `i`, after the ":" and its blanks, nothing stands but YAML's
    properties of the value below ("&t", "!!map", each followed by blanks) and a comment after a blank ("tokens:  #
    from the vault"): the line's end and the comment's start (-1: none); (-1, -1) when anything else stands there."""
    n = len(text)
    while i < n and text[i] in "!&":
        i = _run_end(text, _WORD.match(text, i).end(), _SCHEME_GAP)  # type: ignore[union-attr]
    comment = -1
    if i < n and text[i] == "#" and text[i - 1] in _SCHEME_GAP:
        # Names in a comment ("tokens: # tokens: # ...") read its line's end once.
        read = _long_lines.comment
        comment, i = i, read[2] if read is not None and read[0] is text and read[1] <= i <= read[2] else _line_end(text, i)
        if _long_lines.scopes:
            _long_lines.comment = (text, comment, i)
    return (i, comment) if i >= n or text[i] in "\r\n" else (-1, -1)


def _block_first_line(text: str, at: int) -> tuple[int, int]:
    """Where the first line after the line break at `at` that holds more than blanks or a comment starts, and its
    text; (n, n) when none does. The lines passed over are kept for the call (_LongLines.quiet): names in a run of
    comment lines ("# password:") each look past the same run, read once."""
    n = len(text)
    quiet = _long_lines.quiet
    if quiet is not None and quiet[0] is text and quiet[1] <= at < quiet[2]:
        return quiet[2], quiet[3]
    line = content = n
    scan = at
    while scan < n:
        line = _next_line(text, scan)
        content = _run_end(text, line, _SCHEME_GAP)
        scan = _line_end(text, content)
        if content < scan and text[content] != "#":
            break
        line = content = n
    if _long_lines.scopes:
        _long_lines.quiet = (text, at, line, content)
    return line, content


def _deeper_lines(text: str, at: int, column: int) -> tuple[int, int]:
    """Where the lines after the line ending at `at` that are indented deeper than `column` lie, blank lines
    among them, up to the first line that is not: from the first one's text to the last one's end; (-1, -1)
    when the next line that is not blank is no deeper."""
    n = len(text)
    first = last = -1
    while at < n:
        line = _next_line(text, at)
        content = _run_end(text, line, _SCHEME_GAP)
        at = _line_end(text, content)
        if content < at:
            if content - line <= column:
                break
            first = content if first < 0 else first
            last = at
    return first, last


def _continued_value(text: str, key: int, value: int, end: int) -> int:
    """Where a plain value written at `value` after the key written at `key` ends when it runs on over the lines
    below indented deeper than the key, as YAML folds a long value ('password: abc\n  K', "value: a b\n    c"):
    the last such line's end; `end`, where the value ends on its line, when no line goes on, the key does not
    open its line or a comment ends the value."""
    column = _name_indent(text, key)
    if column < 0 or value >= len(text) or text[value] in "'\"[{":
        return end
    long_line = _long_line_read(text, key)
    if long_line is not None:
        # A long line's many names read its end, its comment and the lines below once (see _LongLine).
        if long_line[4] > value:
            return end
        below = _long_lines.below
        if below is None or not (below[0] is text and below[1] == long_line[2] and below[2] == column):
            below = (text, long_line[2], column, _deeper_lines(text, long_line[2], column))
            _long_lines.below = below
        return below[3][1] if below[3][1] >= 0 else end
    line_end = _line_end(text, end)
    if " #" in text[value:line_end] or "\t#" in text[value:line_end]:
        return end
    last = _deeper_lines(text, line_end, column)[1]
    return last if last >= 0 else end


def _quoted_over_lines(text: str, quote: int, column: int) -> int:
    """Where the closing quote of a text quoted as YAML quotes one at `quote` stands when the text runs over lines
    ('private_key: \'-----BEGIN ...\n\n  MII...\n  \'', "''" a quote inside, '\\"' one in double quotes), each
    line after the first indented deeper than `column` or blank; -1 when it closes on its first line or never."""
    n = len(text)
    mark = text[quote]
    lines = 0
    i = quote + 1
    while i < n:
        c = text[i]
        if c == mark:
            if mark == "'" and text.startswith("'", i + 1):
                i += 2
                continue
            return i if lines else -1
        if c == "\\" and mark == '"' and not text.startswith(("\r", "\n"), i + 1):
            i += 2  # an escape; one before a line break folds the text there ('"abc\\\n  \\ K"', as PyYAML writes)
            continue
        if c in "\r\n":
            line = _next_line(text, i)
            content = _run_end(text, line, _SCHEME_GAP)
            if content < n and text[content] not in "\r\n" and content - line <= column:
                return -1
            lines += 1
            i = line
            continue
        i += 1
    return -1


def _block_values(text: str, start: int, after: int, lists_only: bool = False) -> tuple[list[tuple[int, int]], int] | None:
    """Where the values in the mapping or list written as YAML writes it in the block under the name written at
    `start` and its ":" lie, when the name opens its line and the line ends at `after` ('password:\n  value: K',
    'api_key:\n  data: K\n  kind: raw', 'api_keys:\n  - K'): every value in the block, keys kept, and the
    block's end, where the scan goes on; nothing and -1 (the scan reads on) for a schema describing the credential
    (its literals masked) or a security scheme's descriptor; None when no mapping or list opens the block (no list
    when `lists_only`). Comment lines in the block are passed over; a record's name field naming a credential
    ('api_keys:\n- name: OPENAI_API_KEY') names it and stays."""
    n = len(text)
    scalar = _block_scalar_text(text, start, after)
    if scalar is not None:
        return scalar
    indent = _name_indent(text, start)
    after, comment = _block_header_end(text, after)
    if indent < 0 or not (0 <= after < n):
        return None
    lines: list[_BlockLine] = []
    block_end = after
    line = _block_first_line(text, after)[0]
    flat = False  # a list's items at the name's own indent ('api_keys:\n- K', as YAML may write it)
    while line < n:
        content = _run_end(text, line, _SCHEME_GAP)
        if content < n and text[content] not in "\r\n#":
            item = text[content] == "-" and (content + 1 == n or text[content + 1] in " \t\r\n")
            flat = flat or (not lines and item and content - line == indent)
            # Told by its indent before its end is read: a long line after the block is read by none of the names
            # before it.
            if content - line < indent or (content - line == indent and not (flat and item)):
                break
            first = _long_lines.first_row
            if not lines and first is not None and first[0] is text and first[1] == line:
                if not (first[2] if lists_only else first[3]):
                    return None
            end = _line_end(text, content)
            lines.append(_BlockLine(text, line, content, end))
            block_end = end
            if len(lines) == 1 and _long_lines.scopes:
                _long_lines.first_row = (text, line, lines[0].dashed, lines[0].opens_structure())
            if not (lines[0].dashed if lists_only else lines[0].opens_structure()):
                return None
        else:
            end = _line_end(text, content)
        if end >= n:
            break
        line = _next_line(text, end)
    if not lines:
        return None
    spans = _row_values(text, lines)
    if comment >= 0:
        # A comment after the key is hidden with its block, as a value read there was ("api_keys:  # vault").
        spans.insert(0, (comment, _run_back(text, after, _SCHEME_GAP)))
    if len(lines) > _BLOCK_LOOK_LINES:
        return spans, block_end
    top = [row for row in lines if row.indent == lines[0].indent]
    keys = [row.key for row in top]
    if any(row.dashed or row.key is None for row in top):
        return spans, block_end
    scheme_type = next((text[row.value_start : row.value_end] for row in top if row.key == "type" and row.value_start >= 0), None)
    if describes_security_scheme(keys, scheme_type):
        return [], -1
    if not (all(key in SCHEMA_KEYWORDS for key in keys) and not SCHEMA_MARKS.isdisjoint(keys)):
        return spans, block_end
    for row in top:
        if row.key == "type" and not (row.value_start >= 0 and (text[row.value_start : row.value_end] in JSON_TYPES or text[row.value_start] == "[")):
            return spans, block_end
    # A schema describing the credential: the values of its literals ("default: K", "enum:\n  - K") are hidden.
    literals: list[tuple[int, int]] = []
    in_literal = False
    for row in lines:
        if row.indent == lines[0].indent:
            in_literal = row.key in SCHEMA_VALUE_KEYWORDS
        if in_literal and row.value_start >= 0:
            literals.append((row.value_start, row.value_end))
    return (literals, block_end) if literals else ([], -1)




def _value_run_on(text: str, value: int, end: int, column: int) -> int:
    """Where a value written at `value` and ending at `end` on its line ends when it runs on at the lines below
    deeper than `column`: a text quoted over lines to its closing quote ('"abc\\\n  \\ K"', as PyYAML folds a
    long one needing escapes; 'abc\n\n  K'), a plain value YAML folds to its last such line; `end` otherwise."""
    if text[value - 1] in _QUOTES:
        close = _quoted_over_lines(text, value - 1, column)
        return close if close >= 0 else end
    line_end = _line_end(text, end)
    first, last = _deeper_lines(text, line_end, column)
    if re.search(r"[ \t]#", text[value:line_end]) or text.startswith("#", first):
        return end  # a comment ends a plain value
    return max(end, last)


def _row_values(text: str, lines: list[_BlockLine]) -> list[tuple[int, int]]:
    """Where the values of a block's rows lie, each to its end on the lines below when it runs on there (a text
    quoted over lines, '"value": "abc\\\n    \\ K"'; a plain value YAML folds), the rows read from those lines
    passed over; a record's name field naming a credential stays."""
    spans: list[tuple[int, int]] = []
    covered = -1
    for row in lines:
        if row.value_start < 0 or row.value_start < covered or row.names_a_credential(text):
            continue
        end = _value_run_on(text, row.value_start, row.value_end, row.run_on_column())
        spans.append((row.value_start, end))
        covered = end
    return spans


def _value_on_next_line(text: str, line: int) -> bool:
    """Whether what stands at `line`, the line after a quoted name and its ":", is that name's value: a mapping, a
    list or a text (b'P' and r'P' too) that ends its item, no key ('"password":\n  "username": "bob"') nor the first
    words of a sentence ('"Welcome" is the greeting')."""
    if text[line] in "{[":
        return True
    i = line
    for prefix in _NEXT_LINE_PREFIXES:
        if text[i : i + len(prefix)].lower() == prefix and text.startswith(_QUOTES, i + len(prefix)):
            i += len(prefix)
            break
    quoted = _quoted_text(text, i)
    if quoted is None:
        return False
    after = _run_end(text, quoted[2], _SCHEME_GAP)
    return after >= len(text) or text[after] in ",)]}\r\n\\"


# What a help text writes for an option's value: its name in capitals ("--api-key API_KEY"), or a kind of text.
_METAVARS = frozenset({"TEXT", "STRING", "STR", "VALUE", "KEY", "TOKEN", "PASSWORD", "SECRET"})


def _option_collection(text: str, value: int, objects: _Objects, counts: bool) -> tuple[list[tuple[int, int]], int]:
    """The texts of a list or a mapping written at `value` after "--tokens", but for its token ids (`counts`: a
    mapping's counts not under a credential's own name)."""
    spans, read = _credential_value(text, "tokens", value, objects)
    return _without_integers(text, spans, counts), read


def _tokens_collection(text: str, value: int, objects: _Objects) -> tuple[list[tuple[int, int]], int] | None:
    """The texts of a list, a set or a mapping written at `value` under "tokens", but for its token ids and counts;
    None: no collection opens there (a count or a word: "--tokens 5")."""
    if text.startswith("[", value) or _opens_set(text, value) or _collection_call(text, value) >= 0:
        return _option_collection(text, value, objects, counts=False)
    if text.startswith("{", value):
        # Read as a mapping whatever it holds ("--tokens {T}" too), as the core does.
        spans, read = _nested_values(text, value, objects)
        return _without_integers(text, spans, True), read
    return None


def _quoted_tokens_collection(text: str, value: int, quote: str, escaped: bool) -> tuple[list[tuple[int, int]], int] | None:
    """A collection quoted whole under "tokens", as a shell or an argument list writes it ("--tokens '{"a": "T"}'",
    "tokens='[...]'"), read as a text of its own: its texts hidden, its token ids and counts kept; one that does not
    end at the closing quote has the quoted text hidden whole. A YAML text quoted there ("--tokens 'access: T'",
    "'{access: T, n: 4}'") has its plain words hidden as well (see yaml_words). None: the quotes hold neither.
    (Read inside its quotes alone, no text is read again past them.)"""
    collection = text.startswith(("[", "{"), value) or _collection_call(text, value) >= 0
    end = _quoted_end(text, value, quote, escaped, semicolon_ends=False)
    closing = "\\" + quote if escaped else quote
    if not collection:
        # A YAML text quoted there, as a shell writes one on its lines ("--tokens 'access: T\ninput: 4641\n'"):
        # its plain words hidden.
        while not escaped and end < len(text) and text[end] in "\r\n":
            end = _quoted_end(text, end + 1, quote, escaped, semicolon_ends=False)
        if text.startswith(closing, end) and _reads_as_yaml(text, value, end):
            return yaml_words(text, value, end), end + len(closing)
        return None
    if text.startswith(closing, end):
        inner = text[value:end]
        spans, read = _tokens_collection(inner, 0, _Objects(inner)) or ([], -1)
        if read == len(inner):
            shifted = [(a + value, b + value) for a, b in spans]
            if text.startswith(("[", "{"), value):
                shifted = _flow_words(text, value, end, shifted)
            return shifted, end + len(closing)
    return _quoted_value(text, value, quote, escaped)


# What parts words in a YAML text: blanks, line breaks, a flow collection's marks and quotes (a backslash's escape,
# "\\n" of a text's repr, parts them too).
_YAML_WORD_STOPS = frozenset(" \t\r\n{}[](),\"'")
_YAML_SHOWN_WORDS = frozenset({"null", "true", "false"})


def _yaml_stop(char: str) -> bool:
    return char <= " " or char in _YAML_WORD_STOPS


def _yaml_word_shown(text: str, start: int, end: int, limit: int) -> bool:
    """Whether the word text[start, end) of a YAML text stays: a key ("access:", '"access":'), a number ("4641",
    "-1.5"), a tag ("!!str"), null, true, false, or marks alone ("---", "?", "***")."""
    word = text[start:end]
    if word.endswith(":") or word[0] == "!" or (word.isascii() and word.lower() in _YAML_SHOWN_WORDS):
        return True
    after = end + (1 if end < limit and text[end] == "\\" else 0)
    if after + 1 < limit and text[after] in _QUOTES and text[after + 1] == ":":
        return True
    if not any(char.isalnum() for char in word):
        return True
    number = word[1:] if word[0] in "+-" else word
    return any(c in _ASCII_DIGITS for c in number) and all(c in _ASCII_DIGITS or c in "._" for c in number)


_ASCII_DIGITS = frozenset("0123456789")


def yaml_words(text: str, start: int, end: int, limit: int = -1) -> list[tuple[int, int]]:
    """The plain words of the YAML text text[start, end) under "tokens" that are not a key, a number or a mark:
    a token's text, hidden whatever style wrote it (flow, block, canonical, "---"); `limit`: how far past `end` a
    key's closing quote and ":" may be read (`end` by default)."""
    limit = end if limit < 0 else limit
    spans: list[tuple[int, int]] = []
    i = start
    while i < end:
        if text[i] == "\\":
            i += 2
            continue
        if _yaml_stop(text[i]):
            i += 1
            continue
        word = i
        while i < end and text[i] != "\\" and not _yaml_stop(text[i]):
            i += 1
        if not _yaml_word_shown(text, word, i, limit):
            spans.append((word, i))
    return spans


def _flow_words(text: str, start: int, end: int, spans: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """`spans` and the plain words of a flow collection written at text[start, end) under "tokens" between them
    ("{access: T, input: 4641}", whose T no reading as code hides), in order."""
    words: list[tuple[int, int]] = []
    gap = start
    for a, b in spans:
        words += yaml_words(text, gap, min(a, end), end)
        gap = max(gap, b)
    words += yaml_words(text, gap, end, end)
    return sorted(spans + words)


# What opens a YAML text written right after "tokens=": an entry ("access: T"), a list's item ("- T"), a
# document's start ("---", its line break a repr's "\\n" too) or a tag (read a bounded way) before a flow
# collection or a quoted text ("!!seq [ !!str "T" ]"); and what its later lines open with: an entry, an item, or
# the canonical style's key, value, tag or closing mark ("? ", ": ", "!!str", "}", "]").
_YAML_OPENING = compile_regex(r"[A-Za-z0-9_.-]++:(?=[ \t\r\n]|$)|-[ \t]|---(?=[ \t\r\n\\]|$)|![^\x00- \x7f]{0,128}+[ \t]++(?=[\[{\x22'])")
_YAML_LINE = compile_regex(r"[ \t]*+(?:[A-Za-z0-9_.-]++:(?=[ \t\r\n]|$)|[-?:][ \t]|[!}\]])")


def _yaml_entry_lines(text: str, start: int, at: int) -> tuple[list[tuple[int, int]], int] | None:
    """A YAML text written unquoted right after "tokens=" at `at` in any of yaml.dump's styles ("--tokens=access:
    T\ninput: 4641", "--tokens=- T\n- 464", "--tokens=---\naccess: T", an argument's item): the plain words of
    its lines, to the first line that opens as none of its lines do, and where the scan goes on; None: no YAML
    text opens there. Where a quote opens the name at `start` ("['--tokens=access: T', '-v'] exited"), the text
    ends at that item's closing quote."""
    if not _YAML_OPENING.match(text, at):
        return None
    quote, escaped, _ = _opening_quote(text, start - 2) if start >= 2 else (None, False, 0)
    if not escaped:  # a repr's "\\'" read first: its quote alone would read as unescaped
        quote, escaped, _ = _opening_quote(text, start - 1) if start >= 1 else (None, False, 0)
    closing = "" if quote is None else ("\\" + quote if escaped else quote)

    def line_end(line: int) -> tuple[int, bool]:
        # Where the text's line from `line` ends: its item's closing quote on it (True), or its line break.
        if quote is not None:
            end = _quoted_end(text, line, quote, escaped, semicolon_ends=False)
            if text.startswith(closing, end):
                return end, True
        return _line_end(text, line), False

    end, closed = line_end(at)
    spans = yaml_words(text, at, end)
    while not closed and end < len(text):
        line = _next_line(text, end)
        if not _YAML_LINE.match(text, line):
            break
        following, closed = line_end(line)
        spans += yaml_words(text, line, following)
        end = following
    return spans, end


def _reads_as_yaml(text: str, start: int, end: int) -> bool:
    """Whether text[start, end) (blanks and line breaks, a repr's "\\n" too, aside) opens as a YAML text does: a
    flow collection, a document's "---", a tag, a directive, a list's item, or holds a key's ":" before a blank,
    a line break or its end."""
    i = start
    while i < end and (text[i] in " \t\r\n" or (text[i] == "\\" and i + 1 < end and text[i + 1] in "nrt")):
        i += 2 if text[i] == "\\" else 1
    if i >= end:
        return False
    if text[i] in "{[!%?#" or text.startswith(("---", "- "), i, end) or (text[i] == "-" and i + 1 == end):
        return True
    colon = text.find(":", i, end)
    while colon >= 0:
        if colon + 1 == end or text[colon + 1] in " \t\r\n\\":
            return True
        colon = text.find(":", colon + 1, end)
    return False


def _option_value(text: str, start: int, name_end: int, i: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a command-line option naming a credential lies when it follows the option after blanks
    ("--api-key K", "--password 'P'"); and where the scan goes on (-1: none here). The next option ("--api-key
    --verbose") and a help text's placeholder ("--api-key API_KEY", "--token <token>") stay; a word after the
    option is masked, prose or not ("the --password *** is required"): no rule tells a word from a password."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    name = text[start:name_end]
    listed = list_name(name)
    if listed is ListName.NONE:
        return nothing
    quote, escaped, value = _opening_quote(text, i)
    if listed is ListName.TOKENS:
        # A YAML text after "--tokens " (" ".join(argv) of a yaml.dump), as after "--tokens=".
        if quote is None and (found := _yaml_entry_lines(text, start, value)):
            return found
        # A list or a mapping after "--tokens", quoted or not: its texts hidden, but for token ids and counts.
        found = _tokens_collection(text, value, objects) if quote is None else (
            _quoted_tokens_collection(text, value, quote, escaped)
        )
        if found is not None and quote is None and found[1] > value and text.startswith(("[", "{"), value):
            return _flow_words(text, value, found[1], found[0]), found[1]
        return nothing if found is None else found
    if quote is None and text.startswith("{", value):
        # A mapping or a set after the option ("--api_keys {"a": K}"): every value hidden.
        return _nested_values(text, value, objects)
    if quote is not None:
        return _quoted_value(text, value, quote, escaped)
    value, end = _unquoted_value(text, name, value)
    shown = text[value:end]
    if end < 0 or shown[0] == "-" or shown in _METAVARS or shown == name.lstrip("-").upper().replace("-", "_"):
        return nothing
    return [(value, end)], end


def _item_option_value(text: str, start: int, name_end: int, first: int, after: int) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a command-line option naming a credential lies when the option is a list's item as YAML
    writes a command's arguments ('args:\n- --api-key\n- K', '  - "--password"\n  - "P"'): the next line's item at
    the column of the option's "- ", a quoted text or the rest of its line; where the scan goes on (-1: none). The
    next option and a help text's placeholder stay, as after blanks. `first`: where the option's item starts (its
    quote if quoted); `after`: the line break after it."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    dash = _item_dash_before(text, first)
    if dash < 0 or not is_credential_name(text[start:name_end]):
        return nothing
    line = _line_start(text, dash)
    if text[line:dash].strip(" \t"):
        return nothing
    found = _next_item_value(text, after, dash - line)
    if found is None:
        return nothing
    value, end = found
    shown = text[value:end]
    name = text[start:name_end]
    if not shown or shown[0] == "-" or shown in _METAVARS or shown in _NO_VALUES or shown == name.lstrip("-").upper().replace("-", "_"):
        return nothing
    return [(value, end)], end


def _quoted_value(text: str, value: int, quote: str, escaped: bool) -> tuple[list[tuple[int, int]], int]:
    """Where the value inside the quotes opened before `value` lies, and where it ends (-1: it is empty)."""
    end = _quoted_end(text, value, quote, escaped, semicolon_ends=False)
    return ([(value, end)], end) if end > value else ([], -1)


def _unquoted_stop(char: str) -> bool:
    """Whether `char` ends an unquoted value: a blank, a control character, a quote, ",", ";", "&" or a backslash."""
    return char <= " " or _control(char) or char in _UNQUOTED_VALUE_STOPS


# Runs of an unquoted value between the characters that may end it.
_UNQUOTED_RUN = compile_regex(r"""[^\x00-\x20\x7f"'\\,;&]*+""")
# What after an "&" (past its escape's layers, "&amp;user=") opens the next key: a key and "="; after a "," or ";",
# a key and "=" or ":" ("{password: P,token: T}").
_NEXT_KEY_AFTER_AMPERSAND = compile_regex(rf"{_AMPERSAND_LAYER}*+{_KEY_CHAR}++=")
_NEXT_KEY = compile_regex(rf"{_KEY_CHAR}++[=:]")


# What ends the punctuation after a quote inside an unquoted value: code's and markup's closes.
_WORD_CLOSERS = frozenset("\\()[]{}<>")


def _inner_separator(text: str, i: int) -> bool:
    """Whether the ",", ";" or "&" at `i` stands inside an unquoted value: it opens no next key ("&user=",
    ";Database=", ",token:") and neither a blank nor a control character nor the end follows it."""
    after = text[i + 1] if i + 1 < len(text) else ""
    keyed = (_NEXT_KEY_AFTER_AMPERSAND if text[i] == "&" else _NEXT_KEY).match(text, i + 1)
    return keyed is None and after > " " and not _control(after)


def _word_goes_on(text: str, i: int) -> bool:
    """Whether a word goes on at `i`, after a quote inside it: a letter or a digit after punctuation or none ("it's",
    "Q7'!x9", "Q7'&;x9", "Q7'%26x"), a quote in that punctuation only after a "&" or ";" ("Q7\"&\"x"). It ends at a
    blank, a control character, a backslash, a bracket, "<" or ">" (code and markup close there), another quote or a
    ",", ";" or "&" that opens the next key ("Q7'&user=", '"P","b"')."""
    for j in range(i, len(text)):
        char = text[j]
        if char in _ALNUM:
            return True
        if char in _QUOTES:
            if j == i or text[j - 1] not in "&;":
                return False
        elif char <= " " or _control(char) or char in _WORD_CLOSERS:
            return False
        elif char in ",;&" and not _inner_separator(text, j):
            return False
    return False


def _unquoted_end(text: str, i: int) -> int:
    """Where the unquoted value written at `i` ends: at a blank or a control character; at a quote that closes (the
    word does not go on after it: "it's", "ab'cd" and "Q7'&x9" run on), a backslash but for one before such a quote
    ("it\\'s") or one starting no escape of the text (`_backslashes_end`: "P4\\ss"); at a ",", ";" or "&" that opens
    the next key ("&user=", ";Database=", ",token:") or stands before what ends the value, where one inside a word
    ("p&ss;x", "Q7&'x9") runs on."""
    n = len(text)
    while True:
        i = _UNQUOTED_RUN.match(text, i).end()  # type: ignore[union-attr]  # matches the empty run too
        if i >= n:
            return i
        char = text[i]
        after = text[i + 1] if i + 1 < n else ""
        if char in _QUOTES:
            if not _word_goes_on(text, i + 1):
                return i
            i += 1
        elif char == "\\":
            if after in _QUOTES:
                if not _word_goes_on(text, i + 2):
                    return i
                i += 2
            elif (end := _backslashes_end(text, i)) == i:
                return i
            else:
                i = end
        elif char in ",;&":
            if not _inner_separator(text, i):
                return i
            # A quote after it runs on only before a letter or a digit ("Q7&'x9"); '","b"' ends the value.
            if after in "\"'\\" and not (after in _QUOTES and i + 2 < n and text[i + 2] in _ALNUM):
                return i
            i += 1
        else:
            return i


# What a backslash starts in JSON or Python's repr text: an escape of a quote, a backslash or "/", of a control
# character ("\\n", "\\t") or of a code point ("\\xe9", "\\u00e9", "\\U0001f600").
_TEXT_ESCAPE = compile_regex(r"""["'\\/bfnrt]|x[0-9A-Fa-f]{2}|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}""")
_BACKSLASH = frozenset("\\")


def _backslashes_end(text: str, i: int) -> int:
    """Where the backslashes at `i` end when the unquoted value goes on past them, one or more that start no escape of
    JSON or Python's repr text, a character of the value after them ("P4\\ss", "CORP\\alice", "P4\\\\ss"); `i` when
    they start such an escape, escaped again or not ("\\n", "\\\\n", "\\x1b"), or stand before what ends the value
    ('\\\\"', "\\ ")."""
    end = _run_end(text, i, _BACKSLASH)
    escape = _TEXT_ESCAPE.match(text, end) is not None
    return i if escape or _UNQUOTED_RUN.match(text, end).end() == end else end  # type: ignore[union-attr]


def _unquoted_value(text: str, name: str, value: int) -> tuple[int, int]:
    """Where the unquoted value written at `value` after `name` lies: after an authorization scheme and its blanks
    ("token: Bearer T" masks "T", as an authorization header does), if a value follows them; its end -1 when it is
    no credential (see `_unquoted_value_end`)."""
    scheme_end = _run_end(text, value, _LETTERS)
    if text[value:scheme_end].lower() == "digest":
        # A Digest's parameters ("x-auth=Digest response=R, nonce=N"): hidden to the line's end, as an authorization
        # header's are.
        gap_end = _run_end(text, scheme_end, _SCHEME_GAP)
        if gap_end > scheme_end and _AUTH_PARAMETER.match(text, gap_end):
            spans, _ = _scheme_field_value(text, gap_end - 1)
            if spans:
                return spans[0]
    if text[value:scheme_end].lower() in _KEY_SCHEMES:
        gap_end = _run_end(text, scheme_end, _SCHEME_GAP)
        if scheme_end < gap_end < len(text) and not _unquoted_stop(text[gap_end]):
            value = gap_end
    return value, _unquoted_value_end(text, name, value)


def _opened_field_end(text: str, value: int, end: int) -> int:
    """Where the unquoted value text[value:end] ends when it is itself a credential's name or an authorization scheme
    followed by ":" ("password: token: T", "Authorization: Bearer: T"): it opens a field of its own, whose value is
    hidden with it, the name's last, a quoted one to its closing quote; `end` when it opens none."""
    n = len(text)
    word = value
    while (
        end < n
        and text[end] == ":"
        and (
            is_credential_name(text[word:end])
            or text[word:end].lower() in _KEY_SCHEMES
            or text[word:end].lower() in _SCHEME_FIELDS
        )
    ):
        word = _run_end(text, end + 1, _SCHEME_GAP)
        if word < n and text[word] in _QUOTES:  # "password: token: 'T'"
            close = _quoted_end(text, word + 1, text[word], escaped=False, semicolon_ends=False)
            return close + 1 if text.startswith(text[word], close) else close
        if word >= n or _unquoted_stop(text[word]):
            break
        next_end = _unquoted_end(text, word)
        while next_end > word and text[next_end - 1] in TRAILING_PUNCTUATION:
            next_end -= 1
        if next_end == word:
            break
        end = next_end
    return end


def _unquoted_value_end(text: str, name: str, value: int) -> int:
    """Where the unquoted value written at `value` after `name` ends, trailing punctuation left out; -1 when it
    is no credential: empty, None or null, code or a placeholder."""
    if _reads_as_code(text, value):
        return -1
    n = len(text)
    end = _unquoted_end(text, value)
    while end > value and text[end - 1] in TRAILING_PUNCTUATION:
        end -= 1
    if end == value or text[value:end] in ("None", "null") or _names_no_credential(text, name, value, end):
        return -1
    return _credential_value_end(text, value, end)


def _credential_value_end(text: str, value: int, end: int) -> int:
    """Where the unquoted credential text[value:end] (trailing punctuation left out) ends as masked, under a
    keyword's name or a header's alike: a field it opens taken in (`_opened_field_end`), the closing brace of
    "${DB_PASSWORD:-P}" too; -1 when it is a variable alone ("${DB_PASSWORD}"), which names where the value comes
    from."""
    end = _opened_field_end(text, value, end)
    placeholder = _PLACEHOLDER.match(text, value)
    if placeholder is not None and end <= placeholder.end():
        return -1
    if text.startswith("${", value) and text.startswith("}", end) and "}" not in text[value:end]:
        end += 1  # none of the value's braces left behind
    return end


# A variable a configuration reads its value from: "${NAME}" alone.
_PLACEHOLDER = compile_regex(r"\$\{[A-Za-z_][A-Za-z0-9_]*+\}")


# A name of one short word before ": " is prose as often as a field ("Invalid key: ...", "Session: started"):
# its value is masked only when the name is quoted or written with "=".
_PROSE_NAMES = frozenset({"key", "pass", "session", "auth", "sig", "bearer"})


def _unquoted_item(text: str, start: int) -> bool:
    """Whether the word at `start` is an item of a list or tuple written without quotes: "[" or "(" or ", " stands
    before it ("[serve, --token, T]", as a list of a command line's items is written joined)."""
    before = start
    while before > 0 and text[before - 1] in _SCHEME_GAP:
        before -= 1
    return before > 0 and text[before - 1] in "[(,"


def _lists_value(text: str, start: int, separator: int) -> bool:
    """Whether the value of the name written at `start`, its separator at `separator`, is a list: a list or a tuple
    written after it ("[T1, T2]", "('T',)"), or, after a ":" ending its line, YAML's block list ("tokens:\\n- T"),
    or its items joined on the name's line ("tokens: - T")."""
    n = len(text)
    first = _properties_end(text, _run_end(text, separator + 1, _SCHEME_GAP))
    if text[separator] == ":" and _flat_item(text, first) > first:
        return True
    after = _block_header_end(text, first)[0]
    if text[separator] == ":" and 0 <= after < n:
        item = _block_first_line(text, after)[1]
        if item < n and text[item] == "-" and (item + 1 == n or text[item + 1] in " \t\r\n"):
            return True
    value = _value_start(text, start, separator)
    return 0 <= value < n and (text[value] in "([" or _opens_set(text, value) or _collection_call(text, value) >= 0)


def _maps_value(text: str, start: int, separator: int) -> bool:
    """Whether the value of the name written at `start`, its separator at `separator`, is a mapping written after it
    ("{'access': 'T'}", "{}"): a "{" that opens no set."""
    value = _value_start(text, start, separator)
    return 0 <= value and (
        (value < len(text) and text[value] == "{" and not _opens_set(text, value)) or _mapping_call(text, value) >= 0
    )


# A set, a frozenset or a deque as its repr writes it ("frozenset({'T'})", "deque(['T'])"): read as a list.
_COLLECTION_CALLS = ("set(", "frozenset(", "deque(")
# Any other collection's repr of that shape: a (dotted) name, "(" and at once the "[" or "{" of its items.
_COLLECTION_REPR = compile_regex(r"[A-Za-z_][A-Za-z0-9_]*(?:\.[A-Za-z_][A-Za-z0-9_]*)*\([\[{]")
# How far a set's first quoted item is read for what follows it: past this the value is read as a set (hidden).
_SET_ITEM_LOOKAHEAD = 200
_SET_NUMBER_CHARS = frozenset("0123456789-")


def _collection_call(text: str, value: int) -> int:
    """Where the "(" is of a set, frozenset or deque written at `value` ("frozenset({'T'})"), or of any collection's
    repr that writes its items as a list or a set inside its name's call ("OrderedSet(['T'])", "dict_keys(['T'])",
    "collections.deque(['T'])", a host's own "KeyRing({'T'})"); -1: none is."""
    for call in _COLLECTION_CALLS:
        if text.startswith(call, value):
            return value + len(call) - 1
    found = _COLLECTION_REPR.match(text, value)
    # A mapping written inside ("OrderedDict({'a': 'T'})") is read as one.
    if found is None or not (text[found.end() - 1] == "[" or _opens_set(text, found.end() - 1)):
        return -1
    # Its items start at once or on a line below; the text's end, a blank or a tab after its bracket
    # ("password=S([") holds none.
    return found.end() - 2 if text[found.end() : found.end() + 1] not in ("", " ", "\t") else -1


def _opens_set(text: str, value: int) -> bool:
    """Whether a set is written at `value` ("{'T1', 'T2'}", "{464}"): "{" and a first item, quoted or a number, that
    no ":" follows, as one follows a mapping's key. Its quoted item is read a bounded way (`_SET_ITEM_LOOKAHEAD`):
    one not closed by then is taken for a set's."""
    n = len(text)
    if not text.startswith("{", value):
        return False
    i = _run_end(text, value + 1, _PAIR_GAP)
    if i < n and text[i] in _QUOTES:
        close = text.find(text[i], i + 1, i + 1 + _SET_ITEM_LOOKAHEAD)
        if close < 0:
            return True
        i = close + 1
    else:
        number_end = _run_end(text, i, _SET_NUMBER_CHARS)
        if number_end == i:
            return False
        i = number_end
    i = _run_end(text, i, _PAIR_GAP)
    return i < n and text[i] in ",}"


# A mapping written as a call, as a repr writes it: a (dotted) name, "(", a defaultdict's factory read a bounded way.
_MAPPING_CALL = compile_regex(
    rf"(?:[A-Za-z_][A-Za-z0-9_]*+\.)*+([A-Za-z_][A-Za-z0-9_]*+)\((<[^<>\n]{{0,{_SET_ITEM_LOOKAHEAD}}}>, )?"
)
_KEYWORD = compile_regex(r"[A-Za-z_][A-Za-z0-9_]*+=(?!=)")


def _mapping_call(text: str, value: int) -> int:
    """Where a mapping written as a call at `value` is read as one: its "{" ("OrderedDict({'a': 'T'})",
    "mappingproxy({...})", a defaultdict's after its factory: "defaultdict(<class 'str'>, {...})"), or the "(" of a
    call with keyword arguments ("dict(a='T')", a dataclass's or a namespace's repr: "ApiKeys(openai='K')",
    "namespace(access='T')"), whose values are a credential's as a mapping's are; -1: none is."""
    found = _MAPPING_CALL.match(text, value)
    if found is None:
        return -1
    i = found.end()
    if text.startswith("{", i):
        return -1 if _opens_set(text, i) else i
    if found.group(2) is None and _KEYWORD.match(text, i):
        return i - 1
    return -1


_INTEGER = compile_regex(r"-?[0-9]+")


def _without_integers(text: str, spans: list[tuple[int, int]], counts: bool = False) -> list[tuple[int, int]]:
    """The spans but the plain integers written unquoted ("464", "-1"): token ids under "tokens". `counts`: the
    value is a mapping ("tokens={'prompt': 57}"), whose integers are counts but under a credential's own name."""
    return [
        (a, b) for a, b in spans
        if a < 1 or text[a - 1] in _QUOTES or _INTEGER.fullmatch(text, a, b) is None
        or (counts and list_name(_key_before(text, a)) is ListName.CREDENTIALS)
    ]


def _block_follows(text: str, separator: int) -> bool:
    """Whether a ":" at `separator` ends its line (YAML's properties and a comment aside), a YAML block's indented
    lines after it, no list's ("tokens:\n  access: T"; blank and comment lines before it passed over)."""
    if text[separator] != ":":
        return False
    after = _block_header_end(text, _run_end(text, separator + 1, _SCHEME_GAP))[0]
    if not 0 <= after < len(text):
        return False
    line, item = _block_first_line(text, after)
    return line < item < len(text) and text[item] != "-"


def _key_before(text: str, value: int) -> str:
    """The name of the key written before the value at `value` ("pin" in "'pin': 7", "pin=7"), "" when none."""
    i = _run_back(text, value, _SCHEME_GAP)
    if i < 1 or text[i - 1] not in ":=":
        return ""
    i = _run_back(text, i - 1, _SCHEME_GAP)
    if i >= 1 and text[i - 1] in _QUOTES:
        i -= 1
    return text[_run_back(text, i, _HEADER_NAME_CHARS) : i]


def _named_value(text: str, start: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a credential's name written at `start` (a name's first letter) lies: a keyword's
    ("password='P'", "token=T"), a mapping's ("'password': 'P'", '"X-Auth-Token": "T"'), a pair's
    ("('password', 'P')"), a header line's ("Ocp-Apim-Subscription-Key: K"), a URL path parameter's
    (";password=P"); and where the scan goes on (-1: none here). A name is a credential's when
    `is_credential_name` says so and it is no header the header rule reads. "==" is a comparison; an unquoted
    `None` or `null` and code ("self._api_key()") stay."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    name_end = _run_end(text, start, _HEADER_NAME_CHARS)
    i = name_end
    quoted_name = False
    if i < n and text[i] in _QUOTES and start >= 1 and text[start - 1] == text[i]:
        i, quoted_name = i + 1, True
    elif i + 1 < n and text[i] == "\\" and text[i + 1] in _QUOTES and start >= 2 and text[start - 2 : start] == text[i : i + 2]:
        i, quoted_name = i + 2, True
    gap = i
    i = _run_end(text, i, _SCHEME_GAP)
    if i > gap and i < n and text[i] not in ":=," and not quoted_name and text[start] == "-":
        return _option_value(text, start, name_end, i, objects)
    if i < n and text[i] in "\r\n" and text[start] == "-":
        return _item_option_value(text, start, name_end, start - quoted_name, i)
    if i < n and text[i] in "\r\n#":
        i = _complex_key_colon(text, start, i)
    if i >= n or text[i] not in ":=,":
        return nothing
    separator = text[i]
    if separator == "=" and text.startswith("=", i + 1):
        return nothing
    if separator == "," and not quoted_name and text[start] == "-" and _unquoted_item(text, start):
        return _option_value(text, start, name_end, _run_end(text, i + 1, _PAIR_GAP), objects)
    if separator == "," and not ((quoted_name or text[start - 1 : start] not in _QUOTES) and _opens_pair(text, start)):
        return nothing
    name = text[start:name_end]
    if _header_kind(name) is not None:
        return nothing
    if separator == ":" and not quoted_name and name.lower() in _SCHEME_FIELDS and _field_value(text, start):
        return _scheme_field_value(text, i)
    if separator == ":" and not quoted_name and (name.lower() in _SCHEME_FIELDS or name.lower() == "bearer"):
        opened = _field_quote(text, start)
        if opened is not None:  # a quoted field's value ('{"header": "Basic: T"}'): hidden to its closing quote
            return _quoted_scheme_value(text, i, *opened)
    listed = list_name(name)
    value = _value_start(text, start, i) if listed is ListName.TOKENS else -1
    if value >= 0:
        quote, escaped, inside = _opening_quote(text, value)
        if quote is not None and (found := _quoted_tokens_collection(text, inside, quote, escaped)):
            return found
        # Glued to "=", or on the line of "tokens: " (a block below it is read as a block). Only the gap up to the
        # value is looked at: reading to the line's end would read a long line again for each name on it.
        before = text[i:value]
        same_line = separator == "=" or (separator == ":" and "\n" not in before and "\r" not in before)
        if quote is None and same_line and (found := _yaml_entry_lines(text, start, value)):
            return found
    # A mapping under "tokens" ("tokens={'access': 'T'}") holds no token ids: read as one under a credential's name,
    # but for its counts ("tokens={'prompt': 57}").
    counts = listed is ListName.TOKENS and (_maps_value(text, start, i) or _block_follows(text, i))
    token_list = listed is ListName.TOKENS and not counts
    if listed is ListName.NONE or (token_list and not _lists_value(text, start, i)):
        return nothing
    spans, read = _separated_value(text, start, name_end, quoted_name, i, objects, token_list)
    # Its items hidden as a credential's list's, but for token ids.
    if token_list or counts:
        spans = _without_integers(text, spans, counts)
    if 0 <= value < read and text[value] in "{[":
        spans = _flow_words(text, value, read, spans)
    return spans, read


# Authorization schemes that are no credential's name, read before ":" as a field's value ("header: Basic: T",
# 'value: Digest: response="R"') as "Bearer:" and "Token:" are.
_SCHEME_FIELDS = frozenset({"basic", "digest", "negotiate", "ntlm"})


def _scheme_field_value(text: str, colon: int) -> tuple[list[tuple[int, int]], int]:
    """Where the value after an authorization scheme's ":" at `colon` lies: the rest of its line, blanks at its ends
    left out (a Digest's parameters run on: hidden all), up to an escaped line break ("\\n", as a repr writes one) or
    a quote closing the text it stands in ("{'cfg': 'h: Basic: T', 'id': 4}"): one no parameter's value opened
    ('response="R"'), before ",", ";", a bracket or the text's end; -1: none."""
    n = len(text)
    value = _run_end(text, colon + 1, _SCHEME_GAP)
    end = value
    while end < n and text[end] not in "\r\n":
        backslash = text[end] == "\\" and end + 1 < n
        if backslash and text[end + 1] in "nr":
            break
        quote = end + 1 if backslash and text[end + 1] in _QUOTES else end
        if text[quote] not in _QUOTES:
            end += 2 if backslash else 1  # an escaped character is the value's
        elif end == value or text[_run_back(text, end, _SCHEME_GAP) - 1] == "=":  # 'response= "R"' as well
            end = _parameter_quote_end(text, end, quote + 1)
        elif quote + 1 >= n or text[quote + 1] in ",;)]}\r\n":
            break
        else:
            end = quote + 1
    while end > value and text[end - 1] in _SCHEME_GAP:
        end -= 1
    return ([(value, end)], end) if end > value else ([], -1)


def _parameter_quote_end(text: str, opening: int, inside: int) -> int:
    """Where the quoted text opened at `opening` (a quote, or a quote escaped with a backslash as in JSON's text) and
    read from `inside` ends on its line: past its closing quote, or at its line's end or an escaped line break."""
    n = len(text)
    mark = text[opening:inside]
    end = inside
    while end < n and text[end] not in "\r\n":
        if text.startswith(mark, end):
            return end + len(mark)
        if text[end] == "\\" and end + 1 < n:
            if text[end + 1] in "nr":
                return end
            end += 1 if len(mark) > 1 else 2  # an escaped character is the quoted text's
        else:
            end += 1
    return end


def _field_value(text: str, start: int) -> bool:
    """Whether the word at `start` is a field's value: a ":" or "=" stands before it, blanks between."""
    before = _run_back(text, start, _SCHEME_GAP)
    return before > 0 and text[before - 1] in ":="


def scheme_field_value_start(text: str) -> int:
    """Where the credential starts in a text that is a field's value whole (a mapping's value in a record) and opens
    with an authorization scheme and ":" ("Basic: T", 'Digest: response="R"'), read as such a text quoted after a
    field's name is: after the ":" and its blanks; -1 for any other text (nothing after the ":" but blanks too)."""
    word = _run_end(text, 0, _LETTERS)
    if text[:word].lower() not in _SCHEME_FIELDS and text[:word].lower() != "bearer":
        return -1
    colon = _run_end(text, word, _SCHEME_GAP)
    if colon >= len(text) or text[colon] != ":":
        return -1
    value = _run_end(text, colon + 1, _SCHEME_GAP)
    return value if text[value:].strip(" \t\n\r\x0b\x0c") else -1


def _field_quote(text: str, start: int) -> tuple[str, bool] | None:
    """The quote opening the field's value that the word at `start` begins ('{"header": "Basic: T"}', "h='Basic: T'",
    JSON's '\\"' in a text), and whether it is escaped with a backslash; None when the word opens no quoted value."""
    if start < 1 or text[start - 1] not in _QUOTES:
        return None
    escaped = start >= 2 and text[start - 2] == "\\"
    return (text[start - 1], escaped) if _field_value(text, start - 1 - escaped) else None


def _quoted_scheme_value(text: str, colon: int, quote: str, escaped: bool) -> tuple[list[tuple[int, int]], int]:
    """Where the value after an authorization scheme's ":" at `colon` lies, the scheme opening a quoted field's value:
    up to the closing quote, blanks at its ends left out; -1: none."""
    value = _run_end(text, colon + 1, _SCHEME_GAP)
    close = _quoted_end(text, value, quote, escaped, semicolon_ends=False)
    end = close
    while end > value and text[end - 1] in _SCHEME_GAP:
        end -= 1
    return ([(value, end)], close) if end > value else ([], -1)


# What may follow a block scalar's indicator: its chomping and indentation (">-", "|2+").
_BLOCK_INDICATOR_MODIFIERS = frozenset("+-0123456789")
_LINE_END = compile_regex(r"[\r\n]")


def _complex_key_colon(text: str, start: int, i: int) -> int:
    """Where the ":" before the value of a YAML key written after "?" stands ("? password\n: P", quoted or not: "?
    'password'"), the key at `start`, "?" alone before it on its line (or a list item's "- ?"), or the one line of a
    block scalar written after it ("? |\n  password", "? >-"), which ends at `i` (or at a comment there, "? password
    # old"), and the ":" opening the next line; `i` when there is none."""
    key = start - 1 if start > 0 and text[start - 1] in _QUOTES else start
    mark = _run_back(text, key, _SCHEME_GAP)
    if mark > 0 and text[mark - 1] == "\n":
        # The key opens its line: the block scalar's indicator ends the line before ("|", ">-", "|2+").
        indicator = mark - 1
        if indicator > 0 and text[indicator - 1] == "\r":
            indicator -= 1
        indicator = _run_back(text, indicator, _SCHEME_GAP)
        indicator = _run_back(text, indicator, _BLOCK_INDICATOR_MODIFIERS)
        if indicator < 1 or text[indicator - 1] not in "|>":
            return i
        mark = _run_back(text, indicator - 1, _SCHEME_GAP)
        if mark == indicator - 1:
            return i
    elif mark == key:
        return i
    for _ in range(2):
        # A tag or an anchor before the key, or both ("? !!str password", as the canonical style writes it, "? &a
        # password"), each read a bounded way back.
        if not (mark > 0 and text[mark - 1] != "?"):
            break
        tag = mark
        while tag > 0 and mark - tag < 128 and " " < text[tag - 1] != "\x7f":
            tag -= 1
        if not (text[tag] in "!&" and tag > 0 and text[tag - 1] in _SCHEME_GAP):
            break
        mark = _run_back(text, tag, _SCHEME_GAP)
    if mark < 1 or text[mark - 1] != "?":
        return i
    line = _run_back(text, mark - 1, _SCHEME_GAP)
    if line > 0 and text[line - 1] == "-":  # a list's item ("- ? password")
        line = _run_back(text, line - 1, _SCHEME_GAP)
    if line > 0 and text[line - 1] not in "\r\n":
        return i
    if text[i] == "#":  # a comment after blanks runs to the line's end
        if text[i - 1] not in _SCHEME_GAP:
            return i
        end = _LINE_END.search(text, i)
        if end is None:
            return i
        i = end.start()
    colon = _run_end(text, i + (2 if text.startswith("\r\n", i) else 1), _SCHEME_GAP)
    while colon < len(text) and text[colon] in "\r\n":  # blank lines before the ":" ("? |\n  key\n\n: S")
        colon = _run_end(text, colon + (2 if text.startswith("\r\n", colon) else 1), _SCHEME_GAP)
    if colon < len(text) and text[colon] == ":" and (colon + 1 == len(text) or text[colon + 1] in " \t\r\n"):
        return colon
    return i


def _separated_value(
    text: str, start: int, name_end: int, quoted_name: bool, i: int, objects: _Objects, token_list: bool
) -> tuple[list[tuple[int, int]], int]:
    """`_named_value`'s reading of the value of the credential's name text[start:name_end], its separator at `i`;
    `token_list`: the name is "tokens" over a list, whose block lists alone are read."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    separator = text[i]
    name = text[start:name_end]
    if separator == ":" and not quoted_name and name.lower() in _PROSE_NAMES:
        # "bearer" opening its line is YAML's key ("auth:\n  bearer: T"); as a field's value it is the scheme of a
        # header written with a ":" ("header: Bearer: T"): both open a credential.
        if name.lower() != "bearer" or not (_opens_its_line(text, start) or _field_value(text, start)):
            return nothing
    if separator == ":" and (not quoted_name or text[start - 1] in _QUOTES):
        # A quoted key (PyYAML's default_style) opens a block scalar, a text quoted over lines or a list alike.
        # A mapping under a quoted key is read only when the key opens its line, as YAML writes one: after "{" or
        # words ('{"password":\n  "username": "bob"}') the next line may be the next key.
        key = start - quoted_name
        lists_only = (quoted_name and not _opens_its_line(text, key)) or token_list
        block = _block_values(text, key, _run_end(text, i + 1, _SCHEME_GAP), lists_only=lists_only)
        if block is not None:
            return block
    i = _value_start(text, start, i)
    if i < 0:
        return nothing
    quote, escaped, value = _opening_quote(text, i)
    if quote is not None and is_record_field(name, RECORD_NAME_FIELDS):
        # A record's name field ("key", "ParameterKey") names the credential whose value the record holds
        # ('{"key": "token", "data": "T"}'): the name stays.
        if objects.names_a_record(value):
            return [], _quoted_end(text, value, quote, escaped, semicolon_ends=False)
        spans, read = _record_value(text, value, objects)
        if read >= 0:
            return spans, read
    spans, read = _credential_value(text, name, i, objects)
    if quote is not None and not escaped and len(spans) == 1 and read == spans[0][1]:
        read = _adjacent_literals_end(text, read, quote)
        spans = [(spans[0][0], read)]
        if read < len(text) and text[read] in _QUOTES and text[read] != quote:
            # Its last piece in the other quote (pprint's '"it\'s "\n \'x\''): both outer quotes hidden with it,
            # so that none is shown unmatched.
            return [(spans[0][0] - 1, read + 1)], read + 1
    if separator == ":" and len(spans) == 1 and read == spans[0][1]:
        read = _continued_value(text, start - quoted_name, i, read)
        spans = [(spans[0][0], read)]
    if (dash := _run_back(text, i, _SCHEME_GAP) - 1) >= 0 and _flat_item(text, dash) == i:
        # The items after it on the line ("api_keys: - K1 - K2") are the list's too.
        spans = list(spans)
        while read >= 0:
            read += read < len(text) and text[read] in _QUOTES  # past a quoted item's closing quote
            dash = _run_end(text, read, _SCHEME_GAP)
            item = _flat_item(text, dash)
            more, after = _credential_value(text, name, item, objects) if dash > read and item > dash else ([], -1)
            if after < 0:
                break
            spans.extend(more)
            read = after
    return spans, read


def _adjacent_literals_end(text: str, close: int, quote: str) -> int:
    """Where a quoted value closed at `close` ends when adjacent literals continue it ("'P1'\\n    'P2'", as pprint
    splits a long text): at the last one's closing quote; `close` when none follows; the text's end when the last one
    opened is never closed (a text cut inside it), as a single unclosed literal is hidden to the end. Each piece may
    be bytes ("b'P1'\\n b'P2'") or in the other quote (pprint writes a piece holding "'" in '"')."""
    n = len(text)
    if close >= n or text[close] != quote:
        return close
    while True:
        following = _run_end(text, close + 1, _PAIR_GAP)
        if following == close + 1 or following >= n:
            break
        opening = _string_prefix_end(text, following)
        if opening >= n or text[opening] not in _QUOTES:
            break
        piece = text[opening]
        end = opening + 1
        while end < n and text[end] != piece and text[end] != "\n":
            end += 2 if text[end] == "\\" else 1
        if end >= n:
            return n
        if text[end] != piece:
            break
        close = end
    return close


def _credential_value(text: str, name: str, i: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """Where the value of the credential `name` written at `i` lies, by its shape: a quoted text, a list or tuple
    and a mapping (every value inside masked), or an unquoted value (`_unquoted_value`; a small number of a key of
    data's stays); and where the scan goes on (-1: no value here)."""
    n = len(text)
    quote, escaped, value = _opening_quote(text, i)
    if quote is not None:
        return _quoted_value(text, value, quote, escaped)
    if (word_end := _bracketed_word_end(text, name, value)) >= 0:
        return [(value, word_end)], word_end
    if value < n and text[value] in "([":
        return _sequence_texts(text, value)
    if value < n and text[value] == "{":
        return ([], -1) if _names_a_session(name) else _nested_values(text, value, objects)
    if (mapping := _mapping_call(text, value)) >= 0:
        return ([], -1) if _names_a_session(name) else _nested_values(text, mapping, objects)
    if (call := _collection_call(text, value)) >= 0:
        return _sequence_texts(text, call)
    if (call := _object_repr_call(text, value)) >= 0:
        return _repr_texts(text, value, call)
    value, end = _unquoted_value(text, name, value)
    if end < 0 or small_number_of_a_key(name, text[value:end]):
        return [], -1
    return [(value, end)], end


def _names_a_session(name: str) -> bool:
    """Whether `name` names a session ("session", "chat_session", qualifiers after it or not): a mapping under it is
    the session's record ('{"session": {"id": "s-1", "user": "bob"}}'), whose own names decide; a text under it
    is the session's key and hidden."""
    words = _words(name)
    end = _without_qualifiers(words)
    return end > 0 and words[end - 1].rstrip(_DIGITS) == "session"


# A name/value record ({"name": "DB_PASSWORD", "value": K}, {"ParameterKey": "DbPassword", "ParameterValue": K},
# {"OptionName": "api_key", "Value": K}, an environment list's {"name": ..., "valueFrom": ...}): the fields that say
# which setting it is, and those that hold its value, in lower case (a field matches in any case). The one table of
# these spellings: the text rule below and the record walk of the logging handler both read it.
RECORD_NAME_FIELDS = frozenset({"name", "key", "header", "field", "parameterkey", "optionname"})
RECORD_VALUE_FIELDS = frozenset({"value", "secret", "data", "val", "parametervalue", "valuefrom"})


def is_record_field(name: str, fields: frozenset[str]) -> bool:
    """Whether `name` spells one of a record's `fields` in any case, "_" and "-" aside ("parameter_key")."""
    return name.lower().replace("_", "").replace("-", "") in fields


def _record_value(text: str, start: int, objects: _Objects) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a record written as text that pairs a credential's name with its value lies: "{'name':
    'DB_PASSWORD', 'value': 'P'}", "Header(name='x-api-key', value='K')", '{"key": "token", "data": "T"}' (a name
    field of RECORD_NAME_FIELDS, quoted or a keyword, whose text at `start` names a credential, quoted or in YAML's
    flow style ("{name: DB_PASSWORD, value: P}"), then after ", " a value field of RECORD_VALUE_FIELDS; a value
    written as a mapping or a list has every value inside it masked); and where the scan goes on (-1: no such
    record here)."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    quoted = start >= 1 and text[start - 1] in _QUOTES
    name_end = _run_end(text, start, _HEADER_NAME_CHARS)
    name = text[start:name_end]
    if quoted and not text.startswith(text[start - 1], name_end):
        return nothing
    if _header_kind(name) is None and not is_credential_name(name):
        return nothing
    # The field before the name, read backwards: blanks, ":" or "=", blanks, its closing quote if any.
    j = _run_back(text, start - quoted, _SCHEME_GAP)
    if not (j > 0 and text[j - 1] in ":="):
        return nothing
    j -= 1
    while j > 0 and text[j - 1] in _SCHEME_GAP:
        j -= 1
    if j > 0 and text[j - 1] in _QUOTES:
        j -= 1
    field_end = j
    while j > 0 and text[j - 1] in _LETTERS:
        j -= 1
    if j > 0 and (text[j - 1] in _IDENTIFIER_CHARS or text[j - 1] == "-"):
        return nothing
    if text[j:field_end].lower() not in RECORD_NAME_FIELDS:
        return nothing
    # Unquoted, the record is a mapping in YAML's flow style ("{name: DB_PASSWORD, value: K}"): its field opens it or
    # follows another's ",".
    opener = _run_back(text, j, _SCHEME_GAP) - 1
    if not quoted and not (opener >= 0 and text[opener] in "{,"):
        return nothing
    # The field after it.
    i = _run_end(text, name_end + quoted, _SCHEME_GAP)
    if not text.startswith(",", i):
        return nothing
    i = _run_end(text, i + 1, _PAIR_GAP)
    if i < n and text[i] in _QUOTES:
        i += 1
    field = i
    i = _run_end(text, i, _LETTERS)
    if text[field:i].lower() not in RECORD_VALUE_FIELDS:
        return nothing
    if i < n and text[i] in _QUOTES:
        i += 1
    i = _run_end(text, i, _SCHEME_GAP)
    if not (i < n and text[i] in ":="):
        return nothing
    return _credential_value(text, name, _run_end(text, i + 1, _SCHEME_GAP), objects)


def _block_record_value(text: str, start: int) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a record written as YAML writes a list's item lies, when the name written at `start` ends
    its line and is a credential's, under a field of RECORD_NAME_FIELDS ('- name: DB_PASSWORD\n  value: K'): the
    inline value of a field of RECORD_VALUE_FIELDS among the item's fields, before or after the name, other fields
    between; and where the scan goes on (-1: no such record here). A value written on the lines below its field
    ("valueFrom:\n    secretKeyRef: ...") names where the credential is kept, and stays."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    name_end = _run_end(text, start, _HEADER_NAME_CHARS)
    read = name_end
    quote = text[start - 1] if start >= 1 and text[start - 1] in _QUOTES else None
    if quote is not None:
        if not text.startswith(quote, name_end):
            return nothing
        read += 1
    after = _run_end(text, read, _SCHEME_GAP)
    if after < n and text[after] not in "\r\n":
        return nothing
    name = text[start:name_end]
    if _header_kind(name) is None and not is_credential_name(name):
        return nothing
    # The field before the name: blanks, ":", the field's name, where the line (after "- ") starts.
    j = start - (1 if quote is not None else 0)
    while j > 0 and text[j - 1] in _SCHEME_GAP:
        j -= 1
    if not (j > 0 and text[j - 1] == ":"):
        return nothing
    field_end = j - 1
    field_quote = text[field_end - 1] if field_end > 0 and text[field_end - 1] in _QUOTES else ""
    field_end -= len(field_quote)  # a quoted field ('- "name": "API_KEY"', PyYAML's default_style)
    field = field_end
    while field > 0 and text[field - 1] in _LETTERS:
        field -= 1
    if text[field:field_end].lower() not in RECORD_NAME_FIELDS or not text.startswith(field_quote, field - len(field_quote)):
        return nothing
    field -= len(field_quote)
    line = _line_start(text, field)
    own = _item_line(text, line)
    if own is None or own[1] != field:
        return nothing
    column = field - line
    spans: list[tuple[int, int]] = []

    def look(at: int, backwards: bool) -> bool:
        """Takes the value of the line starting at `at` if it is one of the item's fields; False once the item has
        ended (at its "- " going back, before the next item or a line less indented going on)."""
        read_line = _item_line(text, at)
        if read_line is None:
            return True  # a blank line
        content, body = read_line
        if content - at > column or (body > content and content - at >= column):
            return True  # a line of a field's block
        if body - at != column or (body > content and not backwards):
            return False
        fields = _BlockLine(text, at, body, _line_end(text, body))
        if fields.key is not None and fields.value_start >= 0 and is_record_field(fields.key, RECORD_VALUE_FIELDS):
            opening = fields.value_start - (text[fields.value_start - 1] in _QUOTES)  # a quoted value's quote
            scalar = _block_scalar_text(text, body, opening)
            if scalar is None:
                scalar = [(fields.value_start, _continued_value(text, body, opening, fields.value_end))], 0
            spans.extend(scalar[0])
        elif fields.key is not None and is_record_field(fields.key, RECORD_VALUE_FIELDS):
            if _run_end(text, text.index(":", body + len(fields.key)) + 1, _SCHEME_GAP) == _line_end(text, body):
                spans.extend(_text_below(text, body))  # the field is empty: its value is on the lines below
        return body == content

    if own[0] == own[1]:  # back to the item's "- "
        at = line
        for _ in range(_BLOCK_LOOK_LINES):
            if at == 0:
                break
            at = _line_start(text, at - 1)
            if not look(at, backwards=True):
                break
    at = _line_end(text, field)
    for _ in range(_BLOCK_LOOK_LINES):
        if at >= n:
            break
        at = _next_line(text, at)
        if at >= n or not look(at, backwards=False):
            break
        at = _line_end(text, at)
    spans.sort()
    return (spans, read) if spans else nothing


def _text_below(text: str, key: int) -> list[tuple[int, int]]:
    """Where a value written on the lines below its empty field lies ('value:\n    K', the field at `key`): every
    line below indented deeper than the field, when the first of them opens no
    mapping nor list (a "valueFrom:" naming where a credential is kept stays); nothing otherwise."""
    end = _line_end(text, key)
    first, last = _deeper_lines(text, end, _name_indent(text, key))
    if first < 0 or _BlockLine(text, _line_start(text, first), first, _line_end(text, first)).opens_structure():
        return []
    return [(first, last)]


def _item_dash_before(text: str, i: int) -> int:
    """Where the "-" of a list item's "- " stands right before `i` (blanks between), or -1."""
    dash = i
    while dash > 0 and text[dash - 1] in _SCHEME_GAP:
        dash -= 1
    return dash - 1 if dash < i and dash > 0 and text[dash - 1] == "-" else -1


def _block_pair_value(text: str, start: int) -> tuple[list[tuple[int, int]], int]:
    """Where the value of a pair written as YAML writes a list in a list lies, when the name written at `start` is
    a header's or a credential's and ends its line ('- - x-api-key\n  - K', '- - authorization\n  - Bearer T'):
    the next line's item at the column of the name's "- ", a quoted text or the rest of its line, masked whole;
    and where the scan goes on (-1: no such pair)."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    name_end = _run_end(text, start, _HEADER_NAME_CHARS)
    first = start
    after = name_end
    if start >= 1 and text[start - 1] in _QUOTES:
        if not text.startswith(text[start - 1], name_end):
            return nothing
        first, after = start - 1, name_end + 1
    after = _run_end(text, after, _SCHEME_GAP)
    if not (after < n and text[after] in "\r\n"):
        return nothing
    # Before the name: "- ", "- " and blanks back to the line's start.
    dash = _item_dash_before(text, first)
    outer = _item_dash_before(text, dash) if dash >= 0 else -1
    if outer < 0:
        return nothing
    k = outer
    while k > 0 and text[k - 1] in _SCHEME_GAP:
        k -= 1
    if not (k == 0 or text[k - 1] in "\r\n"):
        return nothing
    name = text[start:name_end]
    if _header_kind(name) is None and not is_credential_name(name):
        return nothing
    found = _next_item_value(text, after, dash - k)
    if found is None or (text[found[0] - 1] not in _QUOTES and text[found[0] : found[1]] in _NO_VALUES):
        return nothing
    return [found], found[1]


def _next_item_value(text: str, after: int, column: int) -> tuple[int, int] | None:
    """Where the value of the list's item on the line after the line break at `after` lies, when its "- " stands
    at `column`: inside its quotes if it is a quoted text, else the rest of its line; None: no such item."""
    n = len(text)
    line = _next_line(text, after)
    item = _item_line(text, line) if line < n else None
    if item is None or item[0] - line != column or item[1] == item[0]:
        return None
    value, end = item[1], _line_end(text, item[1])
    quoted = _quoted_text(text, value)
    if quoted is not None and _run_end(text, quoted[2], _SCHEME_GAP) == end:
        return quoted[0], _value_run_on(text, quoted[0], quoted[1], column)
    while text[end - 1] in _SCHEME_GAP:
        end -= 1
    return value, _value_run_on(text, value, end, column)


def _line_start(text: str, i: int) -> int:
    """Where the line holding `i` starts."""
    while i > 0 and text[i - 1] not in "\r\n":
        i -= 1
    return i


def _item_line(text: str, line: int) -> tuple[int, int] | None:
    """Of the line starting at `line`: where its first character after its blanks stands, and where its first field
    does, after a list item's "- " if one opens it; None for a blank line."""
    n = len(text)
    content = _run_end(text, line, _SCHEME_GAP)
    if content >= n or text[content] in "\r\n":
        return None
    body = content
    if text[body] == "-" and body + 1 < n and text[body + 1] in _SCHEME_GAP:
        body = _run_end(text, body + 1, _SCHEME_GAP)
    return content, body


# Words that, before a final "key", name a key of data, no credential ("sort_key", "pageKey", "primary_key"): under
# these a short number stays readable. Any other word before "key" ("secret_key", "totp_key", "passkey"), or none,
# may name a credential.
_DATA_KEY_WORDS = frozenset({
    "sort", "page", "cache", "primary", "foreign", "partition", "range", "group", "order",
    "index", "lookup", "row", "map", "dict", "shard", "composite", "unique",
})


def small_number_of_a_key(name: str, shown: str) -> bool:
    """Whether `shown` is a number of at most four digits under a name ending in "key" with a key of data's word
    before it ("sort_key=3", "page_key: 2"): an index or a count. Under any other key's name ("secret_key=4821",
    "totp_key: 4821", "key=7") the number is masked, as are a password's, a token's and a header's digits."""
    if not (0 < len(shown) <= 4 and all("0" <= char <= "9" for char in shown)):
        return False
    # Qualifiers ending the name (a number, a version, an environment: "sort_key_2", "sort_key_prod", "pageKeyV2")
    # leave the words before them to decide, as for a credential's name; so do digits glued to it ("pageKey2").
    # The words are cut once: dropping qualifiers one by one from the text took time square in their number.
    words = _words(name)
    while words and _qualifier_word(words[-1]):
        words.pop()
    last = words[-1].rstrip(_DIGITS) if words else ""
    if not last.endswith("key"):
        return False
    # The word before "key": the rest of the last word ("sortkey"), or the word before it ("sort_key", "sortKey").
    rest = last[:-3] or (words[-2] if len(words) > 1 else "")
    return rest in _DATA_KEY_WORDS


# Unquoted values of code after a credential's name: a type, a builtin or a keyword.
# An attribute fetched from an object or a class ("self._key", "cls.token"): code, no value.
_ATTRIBUTE = compile_regex(r"(?:self|cls)(?:\.[A-Za-z_][A-Za-z0-9_]*)+")
_CODE_WORDS = frozenset({"str", "bytes", "int", "bool", "len", "lambda", "SecretStr", "Any", "Optional"})


def _names_no_credential(text: str, name: str, value: int, end: int) -> bool:
    """Whether the unquoted value text[value:end] after `name` is code or a placeholder, no credential: a type, a
    builtin or a keyword ("api_key: str", "key=len", "key=lambda r: r.score"), the name itself handed on
    ("self.api_key = api_key"), or a word in angle brackets ("token: <redacted>")."""
    shown = text[value:end]
    if shown in _CODE_WORDS or shown == name or _ATTRIBUTE.fullmatch(shown):
        return True
    # A private attribute's or keyword's value that is its name without the "_" handed on: "self._api_key = api_key".
    # Any other word is a value ("_password=hunter_two"); "_key=self.key" and a call stay by their own rules.
    if name.startswith("_") and shown == name.lstrip("_"):
        return True
    return shown.startswith("<") and len(shown) >= 2 and text.startswith(">", end) and all(c in _LETTERS for c in shown[1:])


def _cookie_values(
    text: str, i: int, quote: str | None, escaped: bool, set_cookie: bool
) -> tuple[list[tuple[int, int]], int]:
    """Where the values of the cookie list written at `i` lie (in a header value opened by `quote`, escaped with
    a backslash or not, or unquoted): every cookie's, or of a set-cookie header the cookie's and no attribute's;
    and where the last value ends (-1: no list here). The scan goes on from there, so that the values an
    attribute keeps are not read again for each header name in them."""
    n = len(text)
    spans: list[tuple[int, int]] = []
    read = -1
    first = True
    while True:
        name_end = _run_end(text, i, _COOKIE_NAME_CHARS)
        has_value = name_end < n and text[name_end] == "="
        if name_end == i or (first and not has_value):
            break
        name, i = text[i:name_end], name_end
        if has_value:
            value, shown_end, i = _cookie_value(text, name_end + 1, quote, escaped)
            read = i
            attribute = set_cookie and not first and name.lower() in _SET_COOKIE_ATTRIBUTES
            if shown_end > value and not attribute:
                spans.append((value, shown_end))
        first = False
        if not (i < n and text[i] == ";"):
            break
        i = _run_end(text, i + 1, _SCHEME_GAP)
    return spans, read


def _cookie_value(text: str, start: int, quote: str | None, escaped: bool) -> tuple[int, int, int]:
    """Of the cookie value written at `start`: where the part to mask starts and ends, and where the value ends."""
    n = len(text)
    if quote is not None:
        end = _quoted_end(text, start, quote, escaped, semicolon_ends=True)
        return start, end, end
    if start < n and text[start] == '"':  # a quoted value: a="v w", a="v\\"w"
        end = _quoted_end(text, start + 1, '"', False, semicolon_ends=True)
        return start + 1, end, end + 1 if end < n and text[end] == '"' else end
    end = start
    while end < n and not (
        text[end] <= " " or _control(text[end]) or text[end] in _UNQUOTED_COOKIE_STOPS or _closes(text, end)
    ):
        end += 1
    shown_end = end
    while shown_end > start and text[shown_end - 1] in TRAILING_PUNCTUATION:
        shown_end -= 1
    return start, shown_end, end


def _closes(text: str, i: int) -> bool:
    """Whether the character at `i` is a quote that closes what it surrounds: neither a letter nor a digit
    follows it, so that "it's" is one value."""
    return text[i] in _QUOTES and not (i + 1 < len(text) and text[i + 1] in _ALNUM)


def _quoted_text(text: str, i: int) -> tuple[int, int, int] | None:
    """Of the repr of a text written at `i` ('v', "v", or with its quotes escaped): where its content starts and
    ends, and where the repr ends (at the text's end or a control character if it is cut short); None when no
    repr opens there."""
    quote, escaped, start = _opening_quote(text, i)
    if quote is None:
        return None
    end = _quoted_end(text, start, quote, escaped, semicolon_ends=False)
    if end < len(text) and not _control(text[end]):
        return start, end, end + (2 if escaped else 1)
    return start, end, end


# A cookie of a cookie jar written as text ends at " for " and its domain (and path), then ">" or " />".
_JAR_COOKIE_END = compile_regex(r" for [^\x00-\x20\x7f>]*+(?: />|>)")


class _JarCookieEnds:
    """Where the next end of a cookie jar's cookie lies from a position on. One search serves every cookie that
    starts before the end it found (or, when none is left, every cookie after): the text is read once."""

    def __init__(self, text: str, version_tags: bool = True) -> None:
        self._text = text
        self._version_tags = version_tags
        self._next = -1

    def after(self, position: int) -> int:
        if self._next < position:
            found = _JAR_COOKIE_END.search(self._text, position)
            self._next = found.start() if found else len(self._text)
        return self._next if self._next < len(self._text) else -1


def _cookie_object(text: str, start: int, jar_ends: _JarCookieEnds) -> tuple[list[tuple[int, int]], int]:
    """Where the values in a cookie object's text form written at `start` (after a "<") lie, and where the last
    one ends (-1: none here):
    - a cookie jar's cookie, "<Cookie sid=S for example.com/>" (or " />"): its value runs to the " for " before
      the domain, so that a value holding blanks is masked whole; cut short, it ends as an unquoted value does;
    - a morsel, "<Morsel: sid=S; Path=/>": a set-cookie header's value;
    - a cookie mapping, "<SimpleCookie: a='1' sid='S'>": each value a text's repr."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    n = len(text)
    if text.startswith("Cookie ", start):
        i = _run_end(text, start + 7, _COOKIE_NAME_CHARS)
        if not text.startswith("=", i):
            return nothing
        value = i + 1
        end = jar_ends.after(value)
        if end < 0:
            end = value
            while end < n and text[end] > " " and text[end] not in ">\x7f":
                end += 1
        return ([(value, end)] if end > value else []), end
    name_end = _run_end(text, start, _IDENTIFIER_CHARS)
    if not text.startswith(": ", name_end):
        return nothing
    if text[start:name_end] == "Morsel":
        return _cookie_values(text, name_end + 2, None, False, set_cookie=True)
    if not text[start:name_end].endswith("Cookie"):
        return nothing
    spans: list[tuple[int, int]] = []
    read, i = -1, name_end + 2
    while True:
        name_end = _run_end(text, i, _COOKIE_NAME_CHARS)
        quoted = _quoted_text(text, name_end + 1) if name_end > i and text.startswith("=", name_end) else None
        if quoted is None:
            return spans, read
        value, end, read = quoted
        if end > value:
            spans.append((value, end))
        if not text.startswith(" ", read):
            return spans, read
        i = read + 1


def _quoted_name(text: str, i: int) -> int:
    """Where the repr of a cookie's name written at `i` ends ('sid', "sid", or with its quotes escaped); -1: no
    such repr. A name holds no quote, backslash or control character, so that reading one costs no more than its
    length, even where it never closes."""
    quote, escaped, start = _opening_quote(text, i)
    if quote is None:
        return -1
    end = start
    while end < len(text) and text[end] not in "\"'\\" and not _control(text[end]):
        end += 1
    closing = "\\" + quote if escaped else quote
    return end + len(closing) if text.startswith(closing, end) else -1


def _cookie_fields(text: str, start: int) -> tuple[list[tuple[int, int]], int]:
    """Where the value in a cookie's repr written at `start` lies ("Cookie(version=0, name='sid', value='S',
    ...)": the name stays), and where it ends (-1: no such repr)."""
    nothing: tuple[list[tuple[int, int]], int] = ([], -1)
    if not text.startswith("Cookie(version=", start):
        return nothing
    i = _run_end(text, start + 15, _ALNUM)
    name_end = _quoted_name(text, i + 7) if text.startswith(", name=", i) else -1
    if name_end < 0 or not text.startswith(", value=", name_end):
        return nothing
    i = name_end + 8
    if text.startswith("None", i):
        return [], i + 4
    value = _quoted_text(text, i)
    if value is None:
        return nothing
    return ([(value[0], value[1])] if value[1] > value[0] else []), value[2]


def _digest_response_end(text: str, i: int) -> int:
    """Where the parameters of a Digest credential starting at `i` end ('username="u", response="R"', its names and
    "=", values quoted or a token's, ", " between): -1 when they hold no "response" (a challenge's 'realm="api"')."""
    end = -1
    response = False
    while True:
        name_end = _run_end(text, i, _DIGEST_NAME_CHARS)
        equals = _run_end(text, name_end, _SCHEME_GAP)  # "response = R" as well
        if name_end == i or not text.startswith("=", equals):
            break
        response = response or text[i:name_end].lower() == "response"
        v = _run_end(text, equals + 1, _SCHEME_GAP)  # "response= R" as well
        escaped = text.startswith('\\"', v)  # JSON's '\\"R\\"'
        closing = '"' if escaped else text[v : v + 1]  # "response='R'" as well
        if escaped or closing in ('"', "'"):
            v += 2 if escaped else 1
            while v < len(text) and not _control(text[v]) and not (text[v] == closing and (not escaped or text[v - 1] == "\\")):
                v += 1
            if text.startswith(closing, v):
                v += 1
        else:
            v = _run_end(text, v, _TOKEN_CHARS)
        end = v
        i = _run_end(text, v, _SCHEME_GAP)
        if not text.startswith(",", i):
            break
        i = _run_end(text, i + 1, _SCHEME_GAP)
    return end if response else -1


def _free_text_token(text: str, start: int) -> tuple[int, int] | None:
    """Where the credential after an authorization scheme starting at `start` lies, if it reads as one: after
    "Bearer", "Basic", "Negotiate" or "NTLM" a token shaped as one ("Negotiate a price" is prose), after "Digest"
    parameters holding a "response". A ':' may stand right after the scheme where it is no field's value ("Basic: T"
    opening a text or a list's item; "h: Basic: T" is read as the field's value it is)."""
    word_end = _run_end(text, start, _LETTERS)
    scheme = text[start:word_end].lower()
    if scheme not in _FREE_TEXT_SCHEMES and text[start:word_end] != "Token":
        return None
    colon = text.startswith(":", word_end) and scheme != "token"  # "Token: T" is a credential's name and value
    gap = word_end + 1 if colon and not _field_value(text, start) else word_end
    token = _run_end(text, gap, _SCHEME_GAP)
    if token == gap:
        return None
    if scheme == "digest":
        digest_end = _digest_response_end(text, token)
        return None if digest_end < 0 else (token, digest_end)
    end = _run_end(text, token, _TOKEN_CHARS)
    while end > token and text[end - 1] == ".":
        end -= 1
    shown = text[token:end]
    if len(shown) < _MIN_FREE_TEXT_TOKEN or (scheme in ("negotiate", "ntlm") and "." in shown):
        # Their tokens are base64, with no "." inside: "Negotiate TLS1.3 with the server" is prose.
        return None
    capitals = _run_end(shown, 0, _CAPITALS)
    if len(shown) >= 8 and len(shown) % 4 == 0 and shown[capitals:] in ("", "=", "=="):
        # Base64 of capitals alone, "=" padding after them, eight characters or more in fours ("ABCDEFGHIJKL"): read
        # as a token, not as a word written in capitals ("Basic AUTH").
        return token, end
    return (token, end) if _CREDENTIAL_LIKE.search(shown) else None


class _UserParts:
    """Where the user part of each URL in a text ends, one reading for the masker and for a base URL's check.

    The HTTP client ends an authority at its first "/", "?" or "#", and its user part at the authority's last "@".
    A password may hold a raw "/", "?" or "#" as well, and then the client reads another URL than the one meant
    ("http://alice:p@a:1/ss@b:2/v1" is sent to a:1, "ss" in its path). Where an authority holds a ":" and the rest of
    the URL an "@" after it, the two readings cannot be told apart: the user part is ambiguous, and runs to the
    last "@" of the authority after that "@". Not ambiguous: an "@" in a query's or fragment's value
    ("h:1/?email=a@b.example", where the authority reads as a host: it holds an "@" or a port of digits), and an
    "@" before digits alone that end the URL ("h:1/v1:claude@20240620", a model's version tag; digits a path
    follows are a host: "http://alice:pa/ss@1/v1"; so is what follows a port that is no number:
    "http://alice:pa/ss@10"). A base URL alone has no version tag (`version_tags=False`). An IPv6 host ("[::1]:8080")
    holding no "@" has no user part.

    The search for the first "@" of the rest of a URL serves every later authority before the place it stopped
    at: the text is read once."""

    def __init__(self, text: str, version_tags: bool = True) -> None:
        self._text = text
        self._version_tags = version_tags
        self._searched_from = self._stop = -1
        self._last_delimiter = -1  # the last "?" or "#" in [searched_from, stop); -1: none
        self._last_equals = -1  # the last "=" in [searched_from, stop); -1: none
        self._tail_checked = self._tail_end = -1
        self._tail_digits = False  # whether the authority after the "@" at `_tail_checked` is digits alone
        self._spaced_from = self._spaced_stop = self._spaced_end = -1

    def _search(self, authority_end: int) -> None:
        """The first "@" from `authority_end` on, searched once for every authority before it."""
        if self._searched_from <= authority_end <= self._stop:
            return
        text = self._text
        self._searched_from = authority_end
        self._stop = _URL_UP_TO_AT.match(text, authority_end).end()  # type: ignore[union-attr]
        self._last_delimiter = max(text.rfind("?", authority_end, self._stop), text.rfind("#", authority_end, self._stop))
        self._last_equals = text.rfind("=", authority_end, self._stop)

    def ambiguous_end(self, start: int, authority_end: int) -> int:
        """Of the authority text[start:authority_end]: where its user part ends when it is ambiguous; else -1."""
        text = self._text
        last_at = text.rfind("@", start, authority_end)
        colon = text.find(":", start, authority_end)
        if colon < 0 or (last_at < 0 and text.startswith("[", start)):
            return -1
        self._search(authority_end)
        if not text.startswith("@", self._stop):
            return -1
        port = text[colon + 1 : authority_end]
        reads_as_host = last_at >= 0 or (port != "" and all("0" <= char <= "9" for char in port))
        if reads_as_host and authority_end <= self._last_delimiter < self._last_equals:
            return -1  # an "@" in a query's value
        if self._tail_checked != self._stop:
            after = self._stop + 1
            tail = _AUTHORITY.match(text, after).group()  # type: ignore[union-attr]
            # Digits a path follows are a host ("http://alice:pa/ss@1/v1"), not a model's version tag; punctuation
            # after them ends a sentence, not the tag ("...claude@20240620).").
            tail_end = after + len(tail)
            shown = tail.rstrip(TRAILING_PUNCTUATION)
            digits = shown != "" and all("0" <= char <= "9" for char in shown)
            self._tail_checked = self._stop
            self._tail_digits = digits and not text.startswith(("/", "?", "#"), tail_end)
            self._tail_end = after + tail.rfind("@") + 1
        # A version tag follows a model's name after a base URL that reads as one ("h:8000/v1:claude@20240620"):
        # after a port that is no number ("http://alice:pa/ss@10") the "@" can only end a password.
        # A model's name follows a ":" after the base URL ("h:8000/v1:claude@20240620"): without one, digits
        # after the "@" end a password ("http://alice:2024/S3CRET@10").
        version_tag = self._tail_digits and reads_as_host and self._version_tags
        return -1 if version_tag and text.find(":", authority_end, self._stop) >= 0 else self._tail_end

    def spaced_end(self, start: int, authority_end: int) -> int:
        """Of the authority text[start:authority_end] cut short by a blank: where its user part ends when its
        password holds raw blanks ("http://alice:correct horse@host"); else -1. The password starts right after
        the ":" (so "see http://host: it works" stays prose), is no port of digits alone ("http://host:8080 is
        down, ask bob@..."), and runs over blanks, never over a line break, a "/" or a closing quote, to an "@"
        a host follows. The search serves every later authority before the place it stopped at."""
        text = self._text
        if not text.startswith((" ", "\t"), authority_end) or text.startswith("[", start):
            return -1
        colon = text.find(":", start, authority_end)
        if colon < 0:  # before the port is cut out: with no ":" it would be the text before the authority
            return -1
        port = text[colon + 1 : authority_end]
        # (An empty user part may stand before the ":": "redis://:my pass@h".)
        if port == "" or port.isascii() and port.isdigit() or "@" in text[start:authority_end]:
            return -1
        if not self._spaced_from <= authority_end <= self._spaced_stop:
            self._spaced_from = authority_end
            self._spaced_stop = _SPACED_PASSWORD.match(text, authority_end).end()  # type: ignore[union-attr]
            after = self._spaced_stop + 1
            tail = _AUTHORITY.match(text, after).group() if text.startswith("@", self._spaced_stop) else ""  # type: ignore[union-attr]
            self._spaced_end = after + tail.rfind("@") + 1 if tail.strip("@") else -1
        return self._spaced_end

    def end(self, start: int, authority_end: int) -> int:
        """Where the user part of the authority text[start:authority_end] ends (after its "@"); -1: it has none."""
        ambiguous = self.ambiguous_end(start, authority_end)
        if ambiguous >= 0:
            return ambiguous
        return self._text.rfind("@", start, authority_end) + 1 or self.spaced_end(start, authority_end)


def _gapped_user_end(text: str, position: int, user_parts: _UserParts) -> int:
    """Where the user part ends of an authority after `_AUTHORITY_GAP` from `position`, read as without the gap (a
    password holding a raw "/" or a blank too: "http:///u:p/w@h"); -1: none."""
    after_gap = _AUTHORITY_GAP.match(text, position).end()  # type: ignore[union-attr]
    return user_parts.end(after_gap, _AUTHORITY.match(text, after_gap).end())  # type: ignore[union-attr]


def has_ambiguous_user_part(url: str, *, version_tags: bool = True) -> bool:
    """Whether the URL `url` holds a user part that reads two ways (see `_UserParts`): refused where one is sent.
    `version_tags=False` for a base URL alone, which no model's name and version tag follow."""
    return _base_url_user_part_end(url, version_tags) >= 0


def has_unsendable_user_part(url: str, *, version_tags: bool = True) -> bool:
    """Whether the URL `url`, sent as written, holds a user part that reads two ways: one `has_ambiguous_user_part`
    finds, unless every "@" is one of the path, query or fragment in a place no password's end is
    (`_at_signs_past_the_path_start`): such a URL goes as written to the host and port the HTTP client reads."""
    return has_ambiguous_user_part(url, version_tags=version_tags) and not _at_signs_past_the_path_start(url)


def _at_signs_past_the_path_start(url: str) -> bool:
    """Whether the HTTP client reads `url` with no user part and each of its "@" starts a segment of its path
    ("http://127.0.0.1:8000/@owner/mcp", ".../v1/@org") or lies in the query or fragment after its path ("/mcp?a@b",
    "/mcp#a@b"). The host and port must be followed by a "/" and the port be digits or none, so a password holding
    a raw "/", "?" or "#" ("http://alice:2024/S3CRET@h", "http://alice:1#S3CRET@h") is never read so."""
    position = url.find("://")
    if position < 0:
        return False
    start = position + 3
    authority_end = start
    while authority_end < len(url) and url[authority_end] not in "/?#":
        authority_end += 1
    authority = url[start:authority_end]
    if not url.startswith("/", authority_end) or "@" in authority:
        return False
    if authority.startswith("["):  # an IPv6 address: its port after the "]"
        after_host = authority.find("]") + 1
        if not after_host or not authority.startswith(":", after_host) and after_host < len(authority):
            return False
        port = authority[after_host + 1 :]
    else:
        port = authority.partition(":")[2]
    if port and not (port.isascii() and port.isdigit()):
        return False
    path_end = authority_end
    while path_end < len(url) and url[path_end] not in "?#":
        path_end += 1
    at = url.find("@", authority_end, path_end)
    while at >= 0:
        if url[at - 1] != "/":
            return False
        at = url.find("@", at + 1, path_end)
    return True


def _base_url_user_part_end(url: str, version_tags: bool) -> int:
    """Where the ambiguous user part of the URL `url` ends (after its "@"); -1: none."""
    position = url.find("://")
    if position < 0:
        return -1
    start = position + 3
    authority = _AUTHORITY.match(url, start)
    assert authority is not None  # matches the empty authority too
    return _UserParts(url, version_tags).ambiguous_end(start, authority.end())


def base_url_without_user_part(url: str) -> str:
    """A base URL alone with its user part written "***" where the URL reads two ways ("http://***@10" for
    "http://u:pa/ss@10", whose "@10" no model's version tag can be); else as it is, for the masker to read."""
    end = _base_url_user_part_end(url, version_tags=False)
    return url if end < 0 else url[: url.find("://") + 3] + "***@" + url[end:]


# A model provider's API key written anywhere ("Incorrect API key provided: sk-proj-…", "api key: sk-…"): "sk-"
# where a word starts, then 20 or more letters, digits, "-" and "_". A word starts after a percent-encoded character
# that is no letter, digit, "-" or "_" too, at any depth (an encoded query's "%3Fsk-…", "q=hello%20sk-…"): a hex
# digit before "sk-" is looked at by _provider_key_masked. So is an escape as JSON or a repr writes it ("key:\\t",
# "\\u00a0", "\\xa0" before "sk-"; so "b", "f", "n", "r" and "t" may stand before it): one of no letter, digit, "-"
# or "_" starts a word as its character does.
_PROVIDER_KEY = compile_regex(r"(?<![G-Zg-mo-qsu-z_-])sk-[A-Za-z0-9_-]{20,}+")
_KEY_CHARS = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
_HEX_DIGITS = frozenset("0123456789ABCDEFabcdef")


def _provider_key_masked(key: re.Match[str]) -> str:
    text, start = key.string, key.start()
    if (
        start > 0
        and text[start - 1] in _KEY_CHARS
        and not _encoded_non_key_char_before(text, start)
        and not _escaped_non_key_char_before(text, start)
    ):
        return key.group()
    return "sk-***"


def _escaped_non_key_char_before(text: str, end: int) -> bool:
    """Whether a backslash escape ("\\t", "\\u00a0", "\\xa0") ends at `end` and is no letter, digit, "-" or "_"."""
    if end >= 2 and text[end - 2] == "\\" and text[end - 1] in "bfnrt":
        return True
    for length, mark in ((6, "u"), (4, "x")):
        digits = text[end - length + 2 : end] if end >= length else ""
        if digits and text[end - length : end - length + 2] == "\\" + mark and all(c in _HEX_DIGITS for c in digits):
            return chr(int(digits, 16)) not in _KEY_CHARS
    return False


def _encoded_non_key_char_before(text: str, end: int) -> bool:
    """Whether a byte percent-encoded at any depth ("%3F", "%253F") ends at `end` and is no letter, digit, "-" or "_"."""
    if end < 3 or text[end - 2] not in _HEX_DIGITS or text[end - 1] not in _HEX_DIGITS:
        return False
    digits = end - 2
    while digits >= 3 and text[digits - 2 : digits] == "25":
        digits -= 2
    return text[digits - 1] == "%" and chr(int(text[end - 2 : end], 16)) not in _KEY_CHARS


# A command-line setting: "--api-key=K", "-token=K", "API_KEY=K" (the name without its dashes, then the value).
_COMMAND_SETTING = compile_regex(r"-{0,2}([A-Za-z0-9_.\[\]-]+)=")
_COMMAND_OPTION = compile_regex(r"-{1,2}([A-Za-z0-9_.\[\]-]+)")


def mask_command_line(args: list[str]) -> list[str]:
    """A command line's items as they may be shown where no masker was handed (`text_masking`): the value of a
    setting whose name names a credential ("--api-key=K", "--token K", "API_KEY=K") as "***", and URLs without
    their secrets; the item after a "tokens" option as the text "--tokens=<item>" is masked ('--tokens',
    '{"access": "T"}' shows '{"access": "***"}', token ids and counts kept)."""
    shown: list[str] = []
    hide_next = False
    tokens_option: str | None = None
    for arg in args:
        if hide_next:
            shown.append("***")
            hide_next = False
            continue
        if tokens_option is not None:
            shown.append(option_value_masked(tokens_option, arg, mask_url_secrets))
            tokens_option = None
            continue
        setting = _COMMAND_SETTING.match(arg)
        if setting is not None and is_credential_name(setting[1]):
            shown.append(f"{setting[0]}***")
            continue
        option = _COMMAND_OPTION.fullmatch(arg)
        hide_next = option is not None and is_credential_name(option[1])
        if option is not None and list_name(option[1]) is ListName.TOKENS:
            tokens_option = arg
        shown.append(mask_url_secrets(arg))
    return shown


def is_tokens_option(item: object) -> bool:
    """Whether a command line's item is an option named "tokens" ("--tokens") whose value is the next item."""
    return (
        isinstance(item, str) and len(item) > 1 and item[0] == "-" and "=" not in item
        and list_name(item) is ListName.TOKENS
    )


def option_value_masked(option: str, value: str, masker: Callable[[str], str]) -> str:
    """The item after an option (`option`, "--tokens") masked as the text '<option>=<item>' is by `masker`: the
    item masked alone first, so that what it hides alone stays hidden; "***" where the masker changed the option.
    A YAML mapping or list written there (yaml.dump's "access: T\ninput: 4641\n") is then masked as the block under
    the option's name is ("tokens:\n  access: T\n  input: 4641\n"): its texts hidden, its counts kept."""
    head = f"{option}="
    masked = masker(head + masker(value))
    shown = masked[len(head):] if masked.startswith(head) else "***"
    if _opens_yaml_block(value):
        return _yaml_block_masked(option, shown, masker)
    if _reads_as_yaml(value, 0, len(value)):
        # Another style of YAML ("{access: T, input: 4641}\n", "---\naccess: T\n", canonical's '!!str "T"'):
        # its plain words hidden.
        parts, kept = [], 0
        for a, b in yaml_words(shown, 0, len(shown)):
            parts += [shown[kept:a], "***"]
            kept = b
        return "".join(parts) + shown[kept:]
    return shown


_YAML_LINE_BREAK = re.compile(r"(\r\n|\r|\n)")


def _opens_yaml_block(text: str) -> bool:
    """Whether the first line of `text` neither blank nor a comment is a YAML mapping's entry ("access: T",
    "access:") or a list's item ("- T"), not a JSON or Python mapping or list ("{", "[": read as 'tokens=<text>')."""
    for line in _YAML_LINE_BREAK.split(text)[::2]:
        line = line.strip(" \t")
        if not line or line.startswith("#"):
            continue
        if line.startswith(("{", "[")):
            return False
        return line == "-" or line.startswith(("- ", "-\t")) or line.endswith(":") or ": " in line or ":\t" in line
    return False


def _yaml_block_masked(option: str, text: str, masker: Callable[[str], str]) -> str:
    """`text` masked as the YAML block under the option's name ("tokens:\n" and its lines indented) is, its lines
    given back unindented; "***" where the masker changed the name or a line's indent."""
    head = f"{option.lstrip('-')}:\n"
    parts = _YAML_LINE_BREAK.split(text)
    parts[::2] = [f"  {line}" if line else line for line in parts[::2]]
    masked = masker(head + "".join(parts))
    if not masked.startswith(head):
        return "***"
    parts = _YAML_LINE_BREAK.split(masked[len(head):])
    if not all(line.startswith("  ") or not line for line in parts[::2]):
        return "***"
    parts[::2] = [line[2:] for line in parts[::2]]
    return "".join(parts)


@functools.lru_cache(maxsize=32)
def _encoded_authority_gap(depth: int) -> re.Pattern[str]:
    """`_AUTHORITY_GAP` of a URL percent-encoded `depth` times: raw "/" and "+" (a blank), and "/", a backslash, a blank
    or a line break encoded as deep or shallower ("http%3A%2F%2F%2Fu%3APW%40h")."""
    return compile_regex(rf"(?:[/+]|%(?:25){{0,{depth - 1}}}(?i:2F|5C|20|0[9A-D]))*+")


def _encoded_user_end(text: str, position: int, depth: int) -> int:
    """Where the user part of a URL percent-encoded `depth` times ends when it starts at `position`, or after an
    encoded gap there: at the last "@" encoded as deep of its authority, or (encoded once) at a raw "@" right after
    it; -1 for none."""
    user_end = _encoded_user_end_at(text, position, depth)
    if user_end < 0:
        after_gap = _encoded_authority_gap(depth).match(text, position).end()  # type: ignore[union-attr]
        if after_gap > position:
            user_end = _encoded_user_end_at(text, after_gap, depth)
    return user_end


def _encoded_user_end_at(text: str, position: int, depth: int) -> int:
    run = _encoded_user_run(depth).match(text, position)
    if run is None:
        return -1
    if depth == 1 and text.startswith("@", run.end()):
        return run.end()
    at = "%" + "25" * (depth - 1) + "40"
    user_end = text.rfind(at, position + 1, run.end())
    if user_end >= 0 or run.end() >= len(text) or text[run.end()] != "%":
        return user_end
    # An encoded "/", "?" or "#" after a password (an encoded ":" no port's digits alone follow) may be the password's,
    # as a raw one may ("u%3AS%2FR%40h"): the user part runs to the last "@" encoded as deep, looked for a bounded way.
    colon = _encoded_colon(depth).search(text, position, run.end())
    port = text[colon.end() : run.end()] if colon else ""
    if colon is None or (port.isascii() and port.isdigit()):
        return -1
    wide = _encoded_password_run(depth).match(text, run.end(), min(len(text), run.end() + _PASSWORD_LOOK))
    return text.rfind(at, run.end(), wide.end()) if wide else -1


# How far past an encoded "/", "?" or "#" a password's "@" is looked for.
_PASSWORD_LOOK = 256


@functools.lru_cache(maxsize=32)
def _encoded_colon(depth: int) -> re.Pattern[str]:
    return compile_regex(rf"%(?:25){{{depth - 1}}}(?i:3A)")


@functools.lru_cache(maxsize=32)
def _encoded_password_run(depth: int) -> re.Pattern[str]:
    """`_encoded_user_run` past an encoded "/", "?" or "#" as deep: a shallower one or "@" still ends it."""
    shallower = f"(?!(?i:(?:25){{0,{depth - 2}}}(?:2F|3F|23|40)))" if depth > 1 else ""
    return compile_regex(rf"(?:[A-Za-z0-9._~!$()*,=:-]|%{shallower}[0-9A-Fa-f]{{2}})++")


def _query_secret_key(name: str) -> bool:
    """Whether a query's key names what its value must not be shown: a credential, a session, a sign-in."""
    return names_credential(name) or name.lower() in SIGN_IN_QUERY_KEYS


def _ampersand_layer_start(text: str, end: int) -> int:
    """Where the layer of an "&"'s escape (`_AMPERSAND_LAYER`) ending at `end` starts, or -1."""
    if end >= 4 and text[end - 1] == ";" and text[end - 4 : end - 1].lower() == "amp":
        return end - 4
    if text.endswith(";", 0, end):
        end -= 1
    hex_number = text.endswith("26", 0, end)
    if not hex_number and not text.endswith("38", 0, end):
        return -1
    k = end - 3
    while k >= 0 and text[k] == "0":
        k -= 1
    if hex_number:
        if k < 0 or text[k] not in "xX":
            return -1
        k -= 1
    return k if k >= 0 and text[k] == "#" else -1


def _html_escaped_ampersand(text: str, position: int) -> bool:
    """Whether an "&" as HTML writes it (`_HTML_AMPERSAND`) ends at `position`: a query key follows it. One walk back
    over the layers of its escape."""
    start = position
    while (layer := _ampersand_layer_start(text, start)) >= 0:
        start = layer
    if start == position:
        return False
    if text.endswith("&", 0, start) or text.endswith(("\\u0026", "\\U0026"), 0, start):
        return True
    return (
        position - start > 4
        and text[start] in "aA"
        and not (start >= 1 and text[start - 1] in _DIGITS)
        and not (start >= 2 and text[start - 1] == ";" and text[start - 2] in _DIGITS)
    )


def mask_url_secrets(text: str) -> str:
    """The text with the user part of every URL in it, the values of credential query keys, of authorization
    and API-key headers and of cookie headers' cookies written in it, tokens after "Bearer"/"Basic" as "***",
    and a provider's key ("sk-…") as "sk-***"."""
    if "-----BEGIN " in text:
        text = _private_keys_masked(text)
    if "\\n" in text or "\\r" in text:
        text = _quoted_lines_masked(text)
    return _named_and_provider_secrets_masked(text)


def _named_and_provider_secrets_masked(text: str) -> str:
    masked = _named_secrets_masked(text)
    masked = _PROVIDER_KEY.sub(_provider_key_masked, masked) if "sk-" in masked else masked
    if "://" in masked or ":\\/\\/" in masked or " /" in masked or "\t/" in masked or "%" in masked:
        return _URL_PIECES.sub(_url_pieces_masked, masked)
    return masked


# A key pasted into a URL as a query's piece with no "=" or as its fragment ("?<key>", "&<key>", "#<key>"): such a
# piece shaped as a key is hidden, where the piece follows a "://" in the same run of non-blank characters. No
# rule of the maskers judges a bare word fit here ("section-2" holds a digit and a "-"), so a key's shape is: 20 or
# more letters, digits, "-", "_", "." and "~" holding both a letter and a digit, and no "=" after it. Flags and
# anchors ("?download", "#section-2", "#L10-L20", "#/route/users") stay; a UUID is hidden as a key may be one.
# A server's request line writes the path alone ('"GET /path?<key> HTTP/1.1"'), so a path right after an HTTP
# method (a whole word, in any case) and blanks or tabs is read as a URL too. The method is looked at behind the
# blanks, so one glued to an earlier URL's run ("http://h:1,GET /v1?<key>") still opens its target.
# A URL percent-encoded as a query's value is read as its raw form: its "://" and a piece's "?", "&" or "#" encoded
# at any depth ("?next=https%3A%2F%2Fh%2Fv1%3F<key>"), and an encoded "=" after such a piece makes it a name. JSON
# may escape a URL's slashes ("https:\\/\\/h\\/v1?<key>"): its "://" so written opens it too.
_AFTER_METHOD = "|".join(
    rf"(?<=(?<![A-Za-z0-9_])(?ai:{method}))" for method in ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS")
)
_URL_PIECES = compile_regex(rf"(?:://|:\\/\\/|{_ENCODED_URL_START}|(?=[ \t])(?:{_AFTER_METHOD})[ \t]++(?=/))[^\x00-\x20]*+")
_URL_BARE_PIECE = compile_regex(
    r"[?&#]([A-Za-z0-9._~-]{20,}+)(?!=)|%(?:25)*+(?i:3F|26|23)([A-Za-z0-9._~-]{20,}+)(?!=|%(?:25)*+(?i:3D))"
)
_LETTER = compile_regex(r"[A-Za-z]")
_DIGIT = compile_regex(r"[0-9]")


def _url_pieces_masked(url: re.Match[str]) -> str:
    return _URL_BARE_PIECE.sub(_key_shaped_piece_masked, url.group())


def _key_shaped_piece_masked(piece: re.Match[str]) -> str:
    group = 1 if piece.group(1) is not None else 2
    shown = piece.group(group)
    if not (_LETTER.search(shown) and _DIGIT.search(shown)):
        return piece.group()
    return piece.string[piece.start() : piece.start(group)] + "***"


# A repr or a JSON string holding YAML writes its line breaks as "\\n" ("'api_keys:\\n- K\\npassword: |\\n  P'"):
# such a quoted text (opened by a quote after no letter, digit or "_", or after a bytes repr's "b"; closed by its
# quote not escaped with a backslash, or cut short by the text's end) that holds an escaped line break ("\\n",
# "\\r") and no raw one is masked as the text it stands for, its escaped line breaks read as line breaks (the rules of
# a block under a name then see its lines), and written back escaped. "\\\\n" is a backslash and an "n". A quoted
# text holding a raw line break is left to the rules that read the whole text. Encodings nest (a repr of a repr, a
# tool call's JSON arguments inside a logged JSON body): a quoted text holding a line break escaped twice ("\\\\n",
# "\\\\r", deeper "\\\\\\\\n") and only the escapes a repr or JSON writes for a printable text is read once, and the
# quoted texts it stands for are read the same way, each at its own depth. (In the core as mask_quoted_lines.)
_QUOTE = compile_regex(r"['\"]")
_QUOTED_CONTENT = {quote: compile_regex(rf"(?:[^{quote}\\\r\n]|\\[^\r\n])*+\\?") for quote in "'\""}
# An escape: a character's code ("\\x1b", "\\u00e9", "\\U0001f600"), one character, or a backslash ending a text cut short.
_ESCAPE = compile_regex(r"\\(x[0-9A-Fa-f]{2}|u[0-9A-Fa-f]{4}|U[0-9A-Fa-f]{8}|.?)")


def _opens_quoted_text(text: str, i: int) -> bool:
    if i == 0 or not _is_word_char(text[i - 1]):
        return True
    return text[i - 1] in "bB" and (i == 1 or not _is_word_char(text[i - 2]))


def _is_word_char(char: str) -> bool:
    return char.isascii() and (char.isalnum() or char == "_")


def _quoted_lines_masked(text: str) -> str:
    """The text with the secrets of its quoted texts holding escaped line breaks masked (see above)."""
    pieces: list[str] = []
    copied = 0
    at = 0
    while (opening := _QUOTE.search(text, at)) is not None:
        i = opening.start()
        if not _opens_quoted_text(text, i):
            at = i + 1
            continue
        quote = text[i]
        start = i + 1
        content_match = _QUOTED_CONTENT[quote].match(text, start)
        end = content_match.end() if content_match is not None else start
        if end < len(text) and text[end] != quote:  # a raw line break: no repr's or JSON string's text
            at = end
            continue
        at = end + 1
        content = text[start:end]
        escapes = _ESCAPE.findall(content)
        escaped_break = "n" in escapes or "r" in escapes
        # A line break escaped twice or deeper ("\\\\n"); one escaped once after a backslash ("\\\\\\n") is found above.
        if not escaped_break and "\\\\n" not in content and "\\\\r" not in content:
            continue
        masked = _escaped_lines_masked(content, quote, escapes, escaped_break)
        if masked is not None:
            pieces += [text[copied:start], masked]
            copied = end
    return "".join(pieces) + text[copied:] if pieces else text


def _escaped_lines_masked(content: str, quote: str, escapes: list[str], escaped_break: bool) -> str | None:
    """The content of a quoted text holding escaped line breaks, closed by `quote`, masked as the text it stands for
    and escaped again; None when nothing in it is masked. Its escaped line breaks and quotes are read as themselves;
    when every escape in it is one a repr or JSON writes for a printable text ("\\n", "\\r", "\\t", "\\\\", the
    quote's) and it holds no raw tab, its backslashes and tabs too (a YAML document's own escapes, '"pw\\tK"', then
    read as it wrote them); the codes a repr or JSON writes for other characters ("\\u00e9", "\\x1b") count as
    such escapes and are read as their characters when each character is written one way only (never raw too, nor by
    another escape), so they are written back as they were; any other escape ("\\N{...}", "\\u00e9" beside a raw
    "é") is kept. One holding no escaped line break, only one escaped twice, is read when its backslashes are (it
    is then a repr's or JSON's text standing for quoted texts with escaped line breaks). (In the core as
    mask_escaped_lines.)"""
    every_escape = "\t" not in content
    coded: dict[str, str] = {}  # a character written by its code -> the escape that writes it
    for escape in escapes:
        if len(escape) > 1:
            code = int(escape[1:], 16)
            char = chr(code) if code <= 0x10FFFF else ""
            # A character the escapes above write ("\\u000a"), or one written by two escapes, could not come back as it was.
            every_escape &= char not in ("", "\n", "\r", "\t", "\\", quote) and coded.setdefault(char, "\\" + escape) == "\\" + escape
        else:
            every_escape &= escape in ("n", "r", "t", "\\", quote)
    if every_escape and coded and not coded.keys().isdisjoint(_ESCAPE.sub("", content)):  # written raw too
        every_escape = False
    if not escaped_break and not every_escape:
        return None
    decoded = {"n": "\n", "r": "\r", quote: quote, **({"t": "\t", "\\": "\\"} if every_escape else {})}
    if every_escape:
        decoded.update((escape[1:], char) for char, escape in coded.items())
    lines = _ESCAPE.sub(lambda escape: decoded.get(escape[1], escape[0]), content)
    nested = every_escape and "\\" in lines  # its backslashes read: the quoted texts it stands for, one depth down
    masked = _named_and_provider_secrets_masked(_quoted_lines_masked(lines) if nested else lines)
    if masked == lines:
        return None
    encoded: dict[str, str | int | None] = {"\n": "\\n", "\r": "\\r", quote: "\\" + quote, **({"\\": "\\\\", "\t": "\\t"} if every_escape else {})}
    if every_escape:
        encoded.update(coded)
    return masked.translate(str.maketrans(encoded))


# A private key written as PEM under any name or none ("pem: |", "data:", a message's words, a repr's "\\n"): after
# "-----BEGIN <LABEL>-----", when the label (capitals, digits and blanks) holds "PRIVATE KEY" ("RSA PRIVATE KEY",
# "ENCRYPTED PRIVATE KEY", "PGP PRIVATE KEY BLOCK"), its body: base64, its headers' ":", "," and ".", blanks and
# escaped line breaks (escaped once or deeper, as a repr of a repr writes them: "\\n", "\\\\n", "\\\\r\\\\n"), up to
# "-----END " or, in a key cut short, the first other character (a closing quote: the text around it stays readable
# to the other rules). Blanks and escaped line breaks around the body stay. A certificate or a public key stays.
_PRIVATE_KEY_BEGIN = compile_regex(r"-----BEGIN ([A-Z0-9 ]*+)-----")
_PRIVATE_KEY_BODY = compile_regex(r"(?:(?!-----END )(?:[-A-Za-z0-9+/=:,. \t-\r]|\\++[nrt]))*+")
_PRIVATE_KEY_BODY_GAP = compile_regex(r"(?:[ \t-\r]|\\++[nrt])*+")


def _private_keys_masked(text: str) -> str:
    """The text with the bodies of its private keys as "***" (in the core as mask_private_keys)."""
    pieces: list[str] = []
    copied = 0
    at = 0
    while (begin := _PRIVATE_KEY_BEGIN.search(text, at)) is not None:
        if "PRIVATE KEY" not in begin[1]:
            at = begin.start() + 1
            continue
        body = _PRIVATE_KEY_BODY.match(text, begin.end())
        close = body.end() if body is not None else begin.end()
        gap = _PRIVATE_KEY_BODY_GAP.match(text, begin.end(), close)
        start = gap.end() if gap is not None else begin.end()
        end = close
        while end > start:
            if text[end - 1] in " \t\n\v\f\r":
                end -= 1
            elif end - 1 > start and text[end - 2] == "\\" and text[end - 1] in "nrt":
                end -= 2
                while end > start and text[end - 1] == "\\":
                    end -= 1
            else:
                break
        if end > start and text[start:end] != "***":
            pieces += [text[copied:start], "***"]
            copied = end
        at = close
    return "".join(pieces) + text[copied:] if pieces else text


def _named_secrets_masked(text: str) -> str:
    with _LongLineScope():
        return _named_secrets_masked_in_scope(text)


def _named_secrets_masked_in_scope(text: str) -> str:
    pieces: list[str] = []
    copied = scanned = 0  # what is copied to `pieces`; where the scan goes on
    starts = _starts(text)
    if starts is None:
        return text
    jar_ends = _JarCookieEnds(text)
    user_parts = _UserParts(text)
    objects = _Objects(text)
    # The values of records read ahead (`_Objects.record_values`), by where they start: masked as the scan passes.
    ahead: list[tuple[int, int, str]] = []

    def mask(value_start: int, value_end: int) -> None:
        nonlocal copied
        read_ahead(value_start)
        if value_start >= copied:
            pieces.extend((text[copied:value_start], "***"))
            copied = value_end

    def read_ahead(limit: int) -> None:
        nonlocal scanned
        while ahead and ahead[0][0] < limit:
            value_start, value_end, kind = heapq.heappop(ahead)
            if value_start < copied:
                continue
            if kind == "bracket":
                spans, read = _bracketed_texts(text, value_start, mapping=text[value_start] == "{")
                scanned = max(scanned, read)
                for span in spans:
                    mask(*span)
            else:
                mask(value_start, value_end)
            scanned = max(scanned, copied)

    for start in starts.finditer(text):
        opener = start.group() in ("{", "(")
        position = start.start() if opener else start.end()
        if position < scanned:
            continue
        read_ahead(position)
        if position < scanned:
            continue
        if opener:  # an object may start: a record's values may stand before its name
            for record_value in objects.record_values(position):
                heapq.heappush(ahead, record_value)
            continue
        if start.group() in ("", "<"):  # a word starts here, or a cookie object's text form may
            if start.group():
                spans, read = _cookie_object(text, position, jar_ends)
            else:
                spans, read = _header_values(text, position, objects)
                if read < 0:
                    spans, read = _cookie_fields(text, position)
                if read < 0 and (token := _free_text_token(text, position)) is not None:
                    spans, read = [token], token[1]
                if read < 0:
                    spans, read = _named_value(text, position, objects)
                if read < 0:
                    spans, read = _record_value(text, position, objects)
                if read < 0:
                    spans, read = _block_record_value(text, position)
                if read < 0:
                    spans, read = _block_pair_value(text, position)
            for value_start, value_end in spans:
                mask(value_start, value_end)
            scanned = max(scanned, read)
            continue
        if start.group() == ":":  # `_SLASHED_URL_START`
            user_end = _gapped_user_end(text, position, user_parts) if _slashed_scheme(text, start.start()) else -1
            if user_end >= 0:
                pieces += [text[copied:position], "***@"]
                copied = scanned = user_end
            continue
        backslashed = start.group().startswith(":\\")
        if start.group() == "://" or backslashed:
            authority = _AUTHORITY.match(text, position)
            assert authority is not None  # matches the empty authority too
            user_end = -1 if backslashed else user_parts.end(position, authority.end())
            if user_end < 0 and (backslashed or authority.end() == position):
                user_end = _gapped_user_end(text, position, user_parts)
            if user_end >= 0:
                pieces += [text[copied:position], "***@"]
                copied = scanned = user_end
                continue
            if backslashed:
                continue
        if _ENCODED_URL_START_TEXT.fullmatch(start.group()):  # a URL quoted as a parameter's value: its user part
            # Its depth is its deepest piece's ("%25253A//": three; "://" and "%3A%2F%2F": one).
            depth = 1 + max((len(run) // 2 for run in _ENCODED_DEPTHS.findall(start.group())), default=0)
            user_end = _encoded_user_end(text, position, depth)
            if user_end >= 0:
                pieces += [text[copied:position], "***"]
                copied = scanned = user_end
            continue
        if start.group().startswith("%"):  # a URL's query or path parameter percent-encoded as a parameter's value
            key = _ENCODED_QUERY_KEY.match(text, position)
            if key is None:
                continue
            equals = len(key.group()) - key.group().rindex("%")  # "%3D", "%253D", "%25253D"...
            name = text[position : key.end() - equals]
            depth = (equals - 1) // 2
            if start.group()[-1] in "bB":  # an encoded ";": the lookahead read a session's name
                value = _encoded_value(depth, _PATH_PARAMETER_VALUE_ENDS).match(text, key.end())
            elif _query_secret_key(name):
                value = _encoded_value(depth, _QUERY_VALUE_ENDS).match(text, key.end())
            else:
                continue
        else:
            key = _QUERY_KEY.match(text, position)
            if key is None:
                continue
            name = text[position : key.end() - 1]
            if text[position - 1] == ";" and not _html_escaped_ampersand(text, position):
                if name.lower() not in SESSION_PARAMETERS:
                    continue
                value = _PATH_PARAMETER_VALUE.match(text, key.end())
            elif _query_secret_key(name):
                value = _QUERY_VALUE.match(text, key.end())
            else:
                continue
        end = key.end() + len(value.group().rstrip(TRAILING_PUNCTUATION)) if value else key.end()
        pieces += [text[copied : key.end()], "***"]
        copied = scanned = end
    read_ahead(len(text) + 1)
    if not pieces:
        return text
    pieces.append(text[copied:])
    return "".join(pieces)
