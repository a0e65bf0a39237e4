"""Secrets and personal data never reach a written log line, and logging never raises into the caller.

Records go through the real logging path: a package logger (with its masking filter) and the handler the
logger manager installed, writing into a captured stream.
"""

import io
import json
import logging
import pprint
import random
import re
import sys
import threading
import time
import urllib.parse

import httpx
import pytest
import yaml
from qorv_core.text_masking import hide_blank_user_part, unprintable_user_parts
from qorv_core.url_secrets import mask_url_secrets
from tavo_core.logger.regex_pii_logger_handler import mask_pii

from qorv_agents import _native
from qorv_agents.utils.logger_manager import DEFAULT_DATE_FORMAT, DEFAULT_LOG_FORMAT, ColoredFormatter, LoggerManager

pytestmark = pytest.mark.long_module

COLOR = re.compile(r"\x1b\[\d+m")
UUID = "5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a"
HEX_ID = "0b1c2d3e4f5a0b1c2d3e4f5a0b1c2d3e"

# Each planted datum, with the parts of it that must not be written.
PLANTED = {
    "e-mail": ("budi.s@example.co.id", ["budi.s@example.co.id"]),
    "e-mail around a uuid": (f"john.doe+{UUID}@gmail.com", ["john.doe", "@gmail.com"]),
    "e-mail around 32 hex": (f"john.doe.{HEX_ID}@gmail.com", ["john.doe", "@gmail.com"]),
    "uuid as local part": (f"{UUID}@users.example.com", ["@users.example.com"]),
    "uuid in the domain": (f"ana@{UUID}.example.com", ["ana@", ".example.com"]),
    "identity number": ("3201234567890123", ["3201234567890123"]),
    "phone": ("+62 812-3456-7890", ["812-3456-7890"]),
    "phone, local spelling": ("081234567890", ["081234567890"]),
    "phone written with dots": ("0812.3456.7890", ["0812.3456.7890"]),
    "phone with its area in brackets": ("(0812) 3456-7890", ["(0812)"]),
    "phone with +62 and brackets": ("+62 (812) 3456-7890", ["(812)"]),
    "phone with 62 and blanks": ("62 812 3456 7890", ["812 3456 7890"]),
    "phone after letters": ("hp081234567890", ["081234567890"]),
    "phone after an underscore": ("cust_081234567890", ["081234567890"]),
    "North American phone": ("(212) 555-0147", ["555-0147"]),
    "British phone": ("+44 20 7946 0958", ["7946 0958"]),
    "e-mail with an accent": ("josé@mail.com", ["josé", "mail.com"]),
    "e-mail with an umlaut in the domain": ("ana@müller.de", ["müller"]),
    "tax number": ("01.234.567.8-901.234", ["01.234.567.8-901.234"]),
    "password in a url": ("http://alice:pw-S3CRET@proxy.internal:8080/v1", ["pw-S3CRET"]),
    "password with an @ in a url": ("http://alice:Pw@S3CRET-Tail@proxy.internal:8080/v1", ["S3CRET-Tail"]),
    "key in a url query": ("https://host/v1?api-key=K-S3CRET&model=m", ["K-S3CRET"]),
    "token in a url fragment": ("https://app/callback#access_token=T-S3CRET&state=s", ["T-S3CRET"]),
    "key at the end of a url": ("https://host/v1?pass=P-S3CRET", ["P-S3CRET"]),
    "key of a url inside json": ('{"url": "https://h/v1?apiKey=K-S3CRET", "n": 1}', ["K-S3CRET"]),
    "bearer token of a header": ("Authorization: Bearer eyJhbGciOi.S3CRET-jwt", ["S3CRET"]),
    "key of a header in json": ('{"x-api-key": "K-S3CRET", "n": 1}', ["K-S3CRET"]),
    "basic credentials in a header repr": ("{'authorization': 'Basic dXNlcjpTM0NSRVQ='}", ["dXNlcjpTM0NSRVQ"]),
    "bearer token in free text": ("refused Bearer sk-S3CRET-token", ["sk-S3CRET"]),
    "cookies of a header": ("Cookie: theme=S3CRET-theme; session=S3CRET-sid", ["S3CRET-theme", "S3CRET-sid"]),
    "cookie set by a response": ("Set-Cookie: sid=S3CRET-set; Path=/; HttpOnly", ["S3CRET-set"]),
    "cookies in a header dict": ("{'cookie': 'a=S3CRET-a; b=\"S3CRET b\"'}", ["S3CRET-a", "S3CRET b"]),
    "cookies of a cookie jar": ("<Cookies[<Cookie sid=S3CRET-jar for h.io />, <Cookie b=S3CRET b for h.io />]>", ["S3CRET"]),
    "settings repr": ("Settings(password='S3CRET-pw', token='S3CRET-t', client_secret='S3CRET-cs')", ["S3CRET"]),
    "credentials in a dict repr": ("{'user': 'alice', 'password': 'S3CRET-pw'}", ["S3CRET-pw"]),
    "token header": ("X-Auth-Token: S3CRET-tok", ["S3CRET-tok"]),
    "subscription key header": ("Ocp-Apim-Subscription-Key: S3CRET-sub", ["S3CRET-sub"]),
    "headers of raw HTTP bytes": (repr(b"GET / HTTP/1.1\r\nX-Auth-Token: S3CRET-raw\r\n\r\n"), ["S3CRET-raw"]),
    "password in free text": ("login refused: password=S3CRET-free, retrying", ["S3CRET-free"]),
    "password as a path parameter": ("http://h/db;password=S3CRET-path", ["S3CRET-path"]),
    "session id and sign-in code in a request line": (
        'HTTP Request: POST http://127.0.0.1:9/shape;jsessionid=S3CRET-jsid?tenant=t&code=S3CRET-code "HTTP/1.1 200 OK"',
        ["S3CRET-jsid", "S3CRET-code"],
    ),
    "password holding a raw slash in a url": ("http://alice:pw/S3CRET-slash@proxy.internal:8080/v1", ["S3CRET-slash"]),
    "token after a scheme under another name": ("token: Bearer S3CRET-scheme", ["S3CRET-scheme"]),
    "private name given a value": ("Client(_password=correct_horse_S3CRET)", ["correct_horse"]),
    "record of a name and its value": ("{'name': 'DB_PASSWORD', 'value': 'S3CRET-entry'}", ["S3CRET-entry"]),
    "credential in its items' schema": ('{"token": {"type": "array", "items": {"type": "string", "default": "S3CRET-items"}}}', ["S3CRET-items"]),
    "phone stored with its country code": ("+12125550147", ["2125550147"]),
}
# Plain text that looks a little like the planted data: it stays as it is.
PLAIN = [
    "https://h/v1?keyword=weather&passage=2&signal=on&monkey=yes&author=ana&page=2",
    '{"url": "https://h/v1?page=2", "n": 1} and (see https://h/docs).',
    "created 1765612345678901 us, then 1765600000123456 us",
    "order 12345 of 2024, 3 rows, extension 812, room 62",
    f"task {UUID} of run {HEX_ID} done",
    "caf\u00e9 m\u00fcller and jos\u00e9 wrote nothing @ all",
    "the bearer of this letter; Basic authentication failed; set OPENAI_API_KEY, or pass the api-key option",
    "the cookie: none was sent; Cookie: chocolate chip; cookies are set on login",
    "Cookie policy updated; <Cookie banner for mobile>; Cookie(s) accepted; <Morsel: none>; <SimpleCookie: >",
    "Set-Cookie: sid=***; Path=/; Domain=h.io; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Max-Age=3600; SameSite=Lax",
    "    api_key = self._api_key(); KeyError: 'token'; token_count=5 session_id=s-1; Invalid key: the file",
    "error code=5; {\"code\": 404}; https://h/x?country_code=US&state=s; Client error '404 Not Found' for url",
]
ALL_PLANTED = " | ".join(text for text, _ in PLANTED.values())
LEAKS = [part for _, parts in PLANTED.values() for part in parts]


def records_in(output):
    """How many records were written: each starts a line with the grey sequence (a traceback adds lines)."""
    return len(re.findall(r"^\x1b\[90m", output, re.MULTILINE))


class Shown:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return f"shown {self.text}"


def _raised(text):
    try:
        raise ValueError(f"lookup failed for {text}")
    except ValueError:
        return sys.exc_info()


# Where a datum sits in a record: each entry logs it through `log`.
PLACEMENTS = {
    "message": lambda log, text: log.info(f"user {text} wrote"),
    "message argument": lambda log, text: log.info("user %s wrote", text),
    "whole message": lambda log, text: log.info(text),
    "whole message argument": lambda log, text: log.info("%s", text),
    "extra value": lambda log, text: log.info("saved", extra={"customer": text}),
    "extra name": lambda log, text: log.info("saved", extra={text: 1}),
    "nested key": lambda log, text: log.info("saved", extra={"payload": {"rows": [{text: 1}]}}),
    "nested list": lambda log, text: log.info("saved", extra={"payload": [[text], (text,)]}),
    "object text form": lambda log, text: log.info("saved", extra={"row": Shown(text)}),
    "set": lambda log, text: log.info("saved", extra={"seen": {text}}),
    "exception as extra": lambda log, text: log.info("saved", extra={"failure": ValueError(text)}),
    "error attribute": lambda log, text: log.error("failed", extra={"error": {"message": text, "code": 7}}),
    "exception logged": lambda log, text: log.error("failed", exc_info=_raised(text)),
    "exception warned": lambda log, text: log.warning("failed", exc_info=_raised(text)),
}


@pytest.fixture(params=["standardized", "traditional"])
def written(request, monkeypatch):
    """What the package's own handler writes, in each output format.

    Other tests of the session may have reconfigured logging (a server's logging set-up disables existing
    loggers or raises their level): the handler is on the root at INFO, and the loggers used here are enabled
    at the root's level, for the test."""
    handler = LoggerManager()._handlers[0]
    root = logging.getLogger()
    monkeypatch.setattr(root, "handlers", [*root.handlers, handler] if handler not in root.handlers else root.handlers)
    monkeypatch.setattr(root, "level", logging.INFO)
    for name in ["qorv_agents.tests.masking", "httpx", "a2a.client", "uvicorn", "uvicorn.error", "host.app"]:
        monkeypatch.setattr(logging.getLogger(name), "disabled", False)
        monkeypatch.setattr(logging.getLogger(name), "propagate", True)
        monkeypatch.setattr(logging.getLogger(name), "handlers", [])
        monkeypatch.setattr(logging.getLogger(name), "level", logging.NOTSET)  # a server run earlier may have raised it
    monkeypatch.setattr(handler, "formatter", handler.formatter)
    stream = io.StringIO()
    previous = handler.setStream(stream)
    if request.param == "traditional":
        handler.setFormatter(ColoredFormatter(DEFAULT_LOG_FORMAT, DEFAULT_DATE_FORMAT))
    yield stream
    handler.setStream(previous)


@pytest.fixture(params=["package", "host"])
def log(request):
    """A package logger (with its masking filter), or a host's logger whose records only the package's handler
    masks (it writes to that handler alone, so that no test-runner handler formats its raw records)."""
    if request.param == "package":
        yield LoggerManager().get_logger("qorv_agents.tests.masking")
        return
    host = logging.Logger("host.tests.masking")  # out of the registry, so no test-runner handler joins it
    host.addHandler(LoggerManager()._handlers[0])
    yield host


@pytest.fixture
def package_log():
    return LoggerManager().get_logger("qorv_agents.tests.masking")


@pytest.mark.parametrize("place", PLACEMENTS.values(), ids=PLACEMENTS.keys())
def test_nothing_planted_is_written(written, log, place):
    for text, _ in PLANTED.values():
        place(log, text)
    output = written.getvalue()
    assert records_in(output) == len(PLANTED)
    assert [leak for leak in LEAKS if leak in output] == []


# YAML documents holding credentials, as PyYAML writes them (keys quoted, bytes tagged, long values folded) and by
# hand, each after a first line of something else, as a message's words stand before them.
YAML_PLANTED = {
    **{
        f"list item folded over lines, {style}": (
            yaml.safe_dump({"api_keys": [value], **({} if "default_flow_style" in options else lists)}, **options),
            ["S3CRET-li"],
        )
        for style, value, options in [
            ("double-quoted", "pw\t" + " ".join(["S3CRET-li"] * 12), {}),
            ("double-quoted under quoted keys", "pw\t" + " ".join(["S3CRET-li"] * 12), {"default_style": '"'}),
            ("flow style", "pw\t" + " ".join(["S3CRET-li"] * 12), {"default_flow_style": True}),
            ("single-quoted", "pw'" + " ".join(["S3CRET-li"] * 12), {"default_style": "'"}),
            ("plain", " ".join(["S3CRET-li"] * 12), {}),
        ]
        for lists in [{"args": ["--api-key", value], "headers": [["x-api-key", value]]}]
    },
    "text folded with escaped line breaks": (
        yaml.safe_dump({"user": "bob", "password": "pw\t" + " ".join(["S3CRET-dq"] * 12)}, sort_keys=False), ["S3CRET-dq"],
    ),
    "record under quoted keys": (
        yaml.safe_dump({"env": [{"name": "API_KEY", "value": "S3CRET-rec"}], "password": {"value": "S3CRET-map"}}, default_style='"'),
        ["S3CRET-rec", "S3CRET-map"],
    ),
    "flow mapping under a credential's name": (
        yaml.dump({"db": {"password": {"value": "S3CRET-fm"}}, "api_keys": {"openai": "S3CRET-fk"}}, default_flow_style=None),
        ["S3CRET-fm", "S3CRET-fk"],
    ),
    "key quoted before a block scalar": (
        yaml.safe_dump({"user": "bob", "private_key": "-----BEGIN-----\nS3CRET-pem\n-----END-----\n"}, sort_keys=False, default_style="|"),
        ["S3CRET-pem"],
    ),
    "key quoted before a text over lines": (
        yaml.safe_dump({"user": "bob", "private_key": "-----BEGIN-----\nS3CRET-pem\n"}, sort_keys=False, default_style="'"),
        ["S3CRET-pem"],
    ),
    "bytes under a credential's name": (
        yaml.dump({"user": "bob", "private_key": b"S3CRET-bin" * 8}, sort_keys=False), ["UzNDUkVULWJpblMzQ1JFVC1iaW5TM0NSRVQtYmlu"],
    ),
    "anchor before a block scalar": ("user: bob\npassword: &pw |\n  S3CRET-anchor\n", ["S3CRET-anchor"]),
    "command's arguments as a list": (yaml.safe_dump({"args": ["serve", "--api-key", "S3CRET-arg"]}), ["S3CRET-arg"]),
    "value folded over lines": (
        yaml.safe_dump({"user": "bob", "token": "tok " + "S3CRET-fold " * 8 + "end"}, sort_keys=False), ["S3CRET-fold"],
    ),
    "record's value below its field": ("user: bob\nenv:\n- name: DB_PASSWORD\n  value:\n    S3CRET-below\n", ["S3CRET-below"]),
    # Documents whose first key names the credential: a message's words stand before it on its line.
    "list under the first key": (yaml.safe_dump({"api_keys": ["S3CRET-k1", "S3CRET-k2"], "user": "bob"}), ["S3CRET-k"]),
    "first key quoted before a block scalar": (
        yaml.safe_dump({"private_key": "-----BEGIN-----\nS3CRET-first\n"}, default_style="|"), ["S3CRET-first"],
    ),
    "text over lines under the first key": (yaml.safe_dump({"password": "S3CRET-q1\nS3CRET-q2"}), ["S3CRET-q"]),
    "mapping under the first key": ("password:\n  value: S3CRET-map\nuser: bob\n", ["S3CRET-map"]),
    "private key in a flow mapping": (
        yaml.dump({"signing": {"private_key": "-----BEGIN-----\nS3CRET-flow\n-----END-----\n", "kid": "k1"}}, default_flow_style=None),
        ["S3CRET-flow"],
    ),
    "private key in a flow document": (
        yaml.dump({"signing": {"private_key": "-----BEGIN-----\nS3CRET-doc\n-----END-----\n"}}, default_flow_style=True),
        ["S3CRET-doc"],
    ),
    "private key under a name no rule knows": (
        yaml.safe_dump({"tls": {"pem": "-----BEGIN RSA PRIVATE KEY-----\nS3CRET-pem-a\nS3CRET-pem-b\n-----END RSA PRIVATE KEY-----\n"}}),
        ["S3CRET-pem"],
    ),
    "list of tokens, block and flow": (
        yaml.safe_dump({"tokens": ["S3CRET-t1", "S3CRET-t2"]}) + yaml.safe_dump({"tokens": ["S3CRET-t3"]}, default_flow_style=None),
        ["S3CRET-t"],
    ),
}
# The same documents written where their line breaks read "\\n": a repr, a bytes repr, a mapping's or a set's text
# form, JSON, each through the ways a caller logs it (a "%r" argument, an f-string, a mapping argument, an extra
# attribute).
ESCAPED_WRITINGS = {
    "repr": repr,
    "bytes repr": lambda text: repr(text.encode()),
    "mapping's text form": lambda text: str({"cfg": text, "user": "bob"}),
    "JSON": lambda text: json.dumps({"cfg": text, "user": "bob"}),
}
ESCAPED_PLACEMENTS = {
    "%r argument": lambda log, text: log.info("cfg %r", text),
    "f-string repr": lambda log, text: log.info(f"cfg {text!r}"),
    "mapping argument": lambda log, text: log.info("cfg %s", {"cfg": text}),
    "JSON argument": lambda log, text: log.info("cfg %s", json.dumps({"cfg": text})),
    **{f"{name}, {writing}": (lambda place, write: lambda log, text: place(log, write(text)))(PLACEMENTS[name], write)
       for name in ["message argument", "extra value", "nested list"] for writing, write in ESCAPED_WRITINGS.items()},
}
YAML_PLACEMENTS = {**PLACEMENTS, **ESCAPED_PLACEMENTS}


@pytest.mark.parametrize("place", YAML_PLACEMENTS.values(), ids=YAML_PLACEMENTS.keys())
def test_no_credential_of_a_yaml_document_is_written(written, log, place):
    for text, _ in YAML_PLANTED.values():
        place(log, text)
    output = written.getvalue()
    assert records_in(output) == len(YAML_PLANTED)
    assert [name for name, (_, parts) in YAML_PLANTED.items() if any(leak in output for leak in parts)] == []


@pytest.mark.parametrize("logger_name", ["httpx", "a2a.client", "uvicorn.error", "host.app"])
def test_records_of_other_libraries_are_masked(written, logger_name):
    logging.getLogger(logger_name).warning("request to %s", ALL_PLANTED)
    output = written.getvalue()
    assert output and [leak for leak in LEAKS if leak in output] == []


MASKERS = {"reference": lambda text: reference_mask(text), "core": lambda text: _native.mask_text(text)}


@pytest.mark.parametrize("mask", MASKERS.values(), ids=MASKERS.keys())
def test_planted_data_is_masked_and_plain_text_kept(mask):
    assert [name for name, (text, leaks) in PLANTED.items() if any(leak in mask(text) for leak in leaks)] == []
    assert [text for text in PLAIN if mask(text) != text] == []


@pytest.mark.parametrize("written", ["standardized"], indirect=True)  # the traditional line writes no attributes
def test_numbers_held_as_ints_are_masked_and_times_kept(written, log):
    log.info("saved", extra={"nik": 3201234567890123, "phone": 6281234567890, "rows": [3201234567890123], "micros": 1765612345678901})
    output = written.getvalue()
    assert "3201234567890123" not in output and "6281234567890" not in output
    assert "1765612345678901" in output and "[NIK]" in output and "[PHONE]" in output


def test_colour_codes_next_to_masked_data_stay_whole(written, log):
    for text, _ in PLANTED.values():
        log.info(text)
    lines = written.getvalue().splitlines()
    assert len(lines) == len(PLANTED)
    assert [line for line in lines if "\x1b" in COLOR.sub("", line) or not line.endswith("\x1b[0m")] == []


def test_plain_text_and_lone_ids_stay_readable(written, log):
    log.info(f"task {UUID} of run {HEX_ID} done: 12 rows, order 12345, see https://host/v1?page=2")
    line = COLOR.sub("", written.getvalue())
    assert f"task {UUID} of run {HEX_ID} done: 12 rows, order 12345, see https://host/v1?page=2" in line


def test_a_hosts_handler_on_a_package_logger_gets_masked_records(written, package_log):
    seen = []

    class Keep(logging.Handler):
        def emit(self, record):
            seen.append(logging.Formatter("%(message)s %(customer)s").format(record))

    host_handler = Keep()
    package_log.addHandler(host_handler)
    try:
        package_log.info("user %s", ALL_PLANTED, extra={"customer": {"mail": ALL_PLANTED}})
    finally:
        package_log.removeHandler(host_handler)
    assert len(seen) == 1 and [leak for leak in LEAKS if leak in seen[0]] == []
    assert [leak for leak in LEAKS if leak in written.getvalue()] == []


def _self_containing():
    payload = {"mail": "budi.s@example.co.id"}
    payload["self"] = payload
    return payload


def _deep(levels):
    nested = ["budi.s@example.co.id"]
    for _ in range(levels):
        nested = [nested]
    return nested


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text for budi.s@example.co.id")


HOSTILE = {
    "dict that contains itself": dict(extra={"payload": _self_containing()}),
    "list nested 5,000 deep": dict(extra={"payload": _deep(5000)}),
    "object whose str raises": dict(extra={"payload": Unprintable()}),
    "arguments that do not fit": dict(msg="%d rows for %s", args=("many", "budi.s@example.co.id")),
    "exception whose str raises": dict(level=logging.ERROR, exc_info=(RuntimeError, Unprintable(), None)),
}


@pytest.mark.parametrize("case", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_records_are_written_without_raising(written, log, case):
    level, msg, args = case.get("level", logging.INFO), case.get("msg", "hostile"), case.get("args", ())
    log.log(level, msg, *args, extra=case.get("extra"), exc_info=case.get("exc_info"))
    log.info("next record")
    output = written.getvalue()
    assert records_in(output) == 2 and "next record" in output
    assert "budi.s@example.co.id" not in output


def test_containers_changed_by_other_threads(written, log):
    shared = {f"k{i}": [i, "budi.s@example.co.id"] for i in range(50)}
    stop = threading.Event()

    def change():
        rng = random.Random(1)
        while not stop.is_set():
            key = f"k{rng.randrange(200)}"
            if shared.pop(key, None) is None:
                shared[key] = [key, "budi.s@example.co.id", {key: "3201234567890123"}]

    def log_state(errors):
        try:
            for _ in range(100):
                log.info("state", extra={"shared": shared, "rows": list(shared)})
        except BaseException as error:  # anything reaching the caller is the failure looked for
            errors.append(error)

    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    changers = [threading.Thread(target=change) for _ in range(4)]
    errors = []
    loggers = [threading.Thread(target=log_state, args=(errors,)) for _ in range(32)]
    try:
        for thread in changers + loggers:
            thread.start()
        for thread in loggers:
            thread.join()
    finally:
        stop.set()
        for thread in changers:
            thread.join()
        sys.setswitchinterval(switch)
    assert errors == []
    written_lines = written.getvalue().splitlines()
    assert not any("budi.s@example.co.id" in line or "3201234567890123" in line for line in written_lines)
    # A server thread left by an earlier test may log too (the handler is on the root): only this test's lines count.
    lines = [line for line in written_lines if "state" in line]
    assert len(lines) == 32 * 100
    if written_is_json := lines[0].startswith("\x1b[90m{"):
        assert all(json.loads(COLOR.sub("", line))["message"] == "state" for line in lines)
    assert written_is_json or all(line.endswith("state\x1b[0m") for line in lines)


def reference_mask(text):
    """The plain-Python masking: URL secrets, then personal data."""
    return mask_pii(mask_url_secrets(text))


# Pieces that make up the random texts: each pattern's characters and near misses of every datum.
PIECES = (
    list("0123456789" * 3)
    + list("abcdefXYZ@.-+_%:/?&=# \n\té✓😀[]\x1b\x7f'\"\\),")
    + ["62", "08", "+62", "://", "@x.com", ".co.id", "api_key=", "?token=", "&Sig=", "#pass=", "%5F", "-0812-", UUID, HEX_ID]
    + ["Key", "key", "word", "%4B", "%4b", "pass", "age", "mon", "sig", "nal", "apiKey=", "?keyword="]
    + ["(", ")", "(0", "(8", "hp", "ü", "ß", "日", "٣", "1765612345678901", "176560000012345", "0812) "]
    + ["01.234.567.8-901.234", "3201234567890123", "budi@mail.com", "\ud800"]
    + ["Bearer ", "bearer", "BASIC ", "Basic", "Token ", "authorization", "Proxy-Authorization", "x-api-key", "API_KEY"]
    + ["apikey", "izat", "-key", "arer", "asic", ": ", "=", ",", ";", "b'", '\\"', "None", "null", "sk-", "Ab", "~"]
    + ["Cookie: ", "cookie=", "Set-Cookie", "set_cookie", "x-cookie", "COOKIE", "okie", "('cookie', '", "; ", "a=1"]
    + ["sid=", "Path=/", "path", "; Max-Age=1", "Expires=Wed, 21 Oct", "HttpOnly", "Secure; ", 'a="', "\\\\", "!#$"]
    + ["<Cookie ", " for ", " />", "/>", ">", "<", "Cookie(version=0, name=", ", value=", "<SimpleCookie: ", "<Morsel: ", "it's"]
    + ["password", "Token", "X-Auth-", "client_secret", "apiKey", "Key", "session", "Error", "_id", "'", '"', "==", "\\r\\n"]
    + ["\\n", "\\t", "\\", "self._x()", "(", "[", ".", " = ", ": ", "('password', '", "Pw-1", "sig", "pass"]
    + [";jsessionid=", ";SID=", "?code=", "&SAMLResponse=", "#ticket="]
    + ["%3F", "%3d", "%26", "%23", "&amp;", "://:", "mytoken: ", "amp;", "#38;", "#0038", "#x26;", "\\u0026"]
    + ["http://alice:", "pw/", "pw#", "pw?", ":80/", "[::1]", "my pass", " S3 CRET@", "host: it"]
    + ['[["', '"], ["', '{"token": {', ': {', "}", "]", "-4", '"valueFrom": ', '"ParameterKey": "', '"ParameterValue": ', "'val': "]
    + ["_api_key", "--password", "__", "--", "['--token', '", "http://h:1/", "@10", "@1'", "v1:c@2024", "12/"]
    + [" --api-key ", " -token\t", "PGPASSWORD", "pgpassword", "_PWD", "',\n '", '",\n  "', "r'", "rb'", "u'", "self."]
    + ["'--password=', '", "API_KEY", "_token = ", "api_key", ":2024/", "@20240620", "v1:m", "__--password: --password."]
    + ["{'name': '", "name=", "'value': ", "value=", '"key":"', '","data":"', "header", "secret", "DB_PASSWORD", "Bearer"]
    + ["_PROD", "_prod", "Prod", "_v2", "V3", "_value", "-new", "_2_", "production", "sort_key", "pageKey", "_ID_PROD"]
    + ["_FALLBACK", "_readonly", "Sandbox", "_url", "_count", "_for_", "_per_", "key_", "pass_", "_func"]
    + ['"Name"', "'Value'", '"/prod/db/password"', '"type"', '"string"', '"bearer"', '"K-1"', "123", "\\'", "{\n  "]
    + ["api_keys: [", "{name: ", ", value: ", "[[", "x-api-key, ", "OPENAI_API_KEY", " <", "f(", "None, "]
    + ["\\u00e9", "\\x1b", "\\U0001F600", "\\\\x41", "\\u0027", "\\\\n- K\\\\n", "tokens:\\n- "]
    + ["api_keys=", "Keys(", "namespace(", "(db=", "a=", "secrets: ", "User(name="]
    + ["Digest", "Digest: ", "NTLM:", "negotiate", "Basic: ", ": Basic:", ': "Basic: ', "='Bearer: ", '\\"NTLM: ']
    + ["', 'id': 4}", '="R", ', "\\nuser: "]
    + ["&ss;", ",user:", "ab'cd", ";Db="]
    + ["Q7'&x", "&'x", "\";y"]
    + ["%3A%2F%2F", "%2F", "%20", "%253F", "sk-S3CRETVAL9abcdefghij0", "Q9Xzz9Ab12Cd34Ef56S3C"]
    + ["\\t", "\\u00a0", "\\x5f", ":\\/\\/"]
)


@pytest.mark.parametrize("seed", range(4))
def test_core_masks_as_the_reference_does(seed):
    rng = random.Random(seed)
    texts = ["".join(rng.choice(PIECES) for _ in range(rng.randint(0, 60))) for _ in range(20_000)]
    differing = [text for text in texts if _native.mask_text(text) != reference_mask(text)]
    assert differing[:5] == []


LONG_TEXTS = {
    "local part without a domain": lambda n: "b" * n + "@",
    "digits": lambda n: "1" * n,
    "dotted run": lambda n: "a." * (n // 2) + "@x",
    "phones and ids": lambda n: ("0812-3456-7890 " + UUID + " ") * (n // 52),
    "runs of groups of four, by dashes and by blanks": lambda n: ("4111-" * 9 + "1111 ") * (n // 50),
    "long query key": lambda n: "?" + "key" * (n // 3),
    "many at signs after a scheme": lambda n: "http://" + "a@" * (n // 2),
    "URL starts of every form before gaps, raw, encoded and after an http scheme's ':', one '@' at the end": lambda n: (
        ("a:// \n" + "b:\\/ " + "%3A%2F%2F%2F+" + "http:/ /") * (n // 64)
        + "?to=http%3A%2F%2F" + "%2F+" * (n // 8) + "u%3AP%40h@h"
    ),
    "authorities after a gap reading as a name and a password, or one holding a blank, an @ at the end": lambda n: (
        "http:///a:b/" * (n // 24) + "http:// a:b c " * (n // 28) + "@"
    ),
    "mappings under credential names never closed": lambda n: '"token": {"a": ' * (n // 15),
    "schemas under credential names": lambda n: '"token": {"type": "x"}, ' * (n // 24),
    "values opening with a bracket never closed": lambda n: ("token=(" + "x" * 300 + " password=Pa(") * (n // 319),
    "values opening with a bracket and a word, never closed": lambda n: "password=(P api_key={K\n" * (n // 24),
    "values opening with a bracket and a word, the bracket closing after a blank or a quote": lambda n: (
        ("password=(P user=b) " + '"api_key={K x" } ') * (n // 37)
    ),
    "values opening with a bracket and a word longer than a close is looked for": lambda n: ("password=(" + "P" * 400 + " ") * (n // 411),
    "values opening with a bracket and a word, each ended by another opening bracket": lambda n: "password=(P( x\napi_key=[K{ y\n" * (n // 28),
    "values opening with a bracket and a word, each ended by a separator": lambda n: "password=(P,password=(Q;" * (n // 24),
    "values whose bracket never closes, each before a blank": lambda n: "password=Pa( " * (n // 13),
    "encoded URLs whose password holds an encoded '/' and no '@'": lambda n: "?n=http%3A%2F%2Fu%3AS%2FR" * (n // 25),
    "quoted credential names, each followed by line breaks": lambda n: '"token":\n  \\n ' * (n // 14),
    "schemas holding values under credential names": lambda n: '"token": {"type": "string", "enum": ["a", "b"]}, ' * (n // 47),
    "lists of pairs never closed": lambda n: '[["token", "T"], ' * (n // 17),
    "many authorities reading as a name and a password, an @ at the end": lambda n: "http://a:b/" * (n // 11) + "@",
    "many such authorities, each URL ended, an @ at the end": lambda n: "http://a:b/ " * (n // 12) + "@",
    "credential names, each value a name": lambda n: "password=" * (n // 9),
    "keys after '?' each above blank lines, a sentence or a ':' below them": lambda n: (
        ("? password\n" + "\n" * 20 + "said\n") * (n // 36) + "? |\n  token\n" + "\n" * (n // 2) + ": T"
    ),
    "names each above blank lines, a sentence or a value below them": lambda n: (
        ("password:\n" + "\n" * 20 + "  must be long\n") * (n // 45) + "token:" + "\n" * (n // 2) + "  T"
    ),
    "unquoted values holding quotes, '&', ';' and ',' inside words, and '&'s before escapes' layers or long words": lambda n: (
        "password=" + "a'b&c;d,e\\'f" * (n // 22) + " token=p" + "&amp;#38;" * (n // 18) + " secret=x," + "k" * (n // 4)
    ),
    "unquoted values holding quotes beside '&', ';' and ',', and long words after them": lambda n: (
        "password=" + "a'&b\";c',d&'e" * (n // 13) + " token=p'&" + "k" * (n // 2)
    ),
    "unquoted values whose quotes stand before long punctuation, '&'s and quotes after them": lambda n: (
        "password=a'" + "!&'" * (n // 6) + "x token=b\"" + ".;%" * (n // 6) + "k"
    ),
    "session path parameters, each value one": lambda n: ";sid=" * (n // 5),
    "sign-in codes, each value one": lambda n: "?code=" * (n // 6),
    "many URLs whose password may hold a blank, no @": lambda n: "x://a:b c " * (n // 10),
    "many URLs whose password may hold a blank, an @ at the end": lambda n: "x://a:b c " * (n // 10) + "@",
    "many such URLs of an empty user part, an @ at the end": lambda n: "x://:b c " * (n // 9) + "@",
    "encoded query keys naming credentials, no encoded =": lambda n: "%3Ftoken" * (n // 8),
    "encoded sign-in codes, each value one": lambda n: "%3Fcode%3D" * (n // 10),
    "encoded URLs' user parts, no encoded @ after them": lambda n: "%3A%2F%2Fu%3Ap" * (n // 14) + "%40",
    "URLs quoted in part, no @ after them": lambda n: "%3A//u%3Ap:%2F/u%26p" * (n // 20) + "%40",
    "URLs of raw '://', no @ before an encoded one": lambda n: "http://u:p " * (n // 11) + "%40",
    "URLs encoded twice, no encoded @ after them": lambda n: "%253A%252F%252Fu%253Ap" * (n // 22) + "%2540",
    "URLs encoded three times, no encoded @ after them": lambda n: "%25253A%25252F%25252Fu%25253Ap" * (n // 30) + "%252540",
    "a URL encoded as deep as the text is long, no encoded @": lambda n: "%" + "25" * (n // 4) + "3A%2F%2F" + "u%40" * (n // 8),
    "deep encoded query keys and '='s, each value one": lambda n: "%2525253Ftoken%2525253D" * (n // 23),
    "an encoded user part of many encoded @s": lambda n: "%3A%2F%2F" + "a%40" * (n // 4),
    "URL query pieces and fragments, each short of a key, then one long piece": lambda n: (
        "http://h/?a1&b2#c3" * (n // 18) + "?" + "a1" * (n // 4)
    ),
    "request lines whose pieces are each short of a key, then one long piece": lambda n: (
        "GET /?a1&b2 " * (n // 12) + "GET /?" + "a1" * (n // 4)
    ),
    "lower-case methods each before many blanks and tabs and a path short of a key": lambda n: (
        ("get" + " \t" * 25 + "/?a1 ") * (n // 59)
    ),
    "encoded separators and '25's, each before a short 'sk-' run": lambda n: "%3Fsk-a%252526sk-b" * (n // 18),
    "encoded URL starts and encoded openers, each piece short of a key, then one long piece": lambda n: (
        "%3A%2F%2Fh%3Fa1%26b2%253Fc3" * (n // 27) + "%2525252F" * (n // 90) + "%23" + "a1" * (n // 4)
    ),
    "escapes and escaped URL starts, each before a short 'sk-' run or piece, then one long piece": lambda n: (
        ":\\/\\/h?a1\\u00a0sk-a\\tsk-b\\x3f" * (n // 30) + "#" + "a1" * (n // 4)
    ),
    "sign-in codes encoded twice, each value one": lambda n: "%253Fcode%253D" * (n // 14),
    "encoded session parameters, each value one": lambda n: "%3Bsid%3D%253Bsid%253D" * (n // 22),
    "many URLs whose password holds a blank and a slash, no @": lambda n: "x://a:b c/ " * (n // 11),
    "many URLs whose password holds a blank and a slash, an @ at the end": lambda n: "x://a:b c/d " * (n // 12) + "@",
    "HTML-escaped sign-in codes, each value one": lambda n: "&amp;code=" * (n // 10),
    "HTML-escaped sign-in codes written by their numbers, each value one": lambda n: "&#38;code=&#x26;code=" * (n // 21),
    "an ampersand's number with many leading zeros, then a sign-in code": lambda n: "&#" + "0" * n + "38code=C",
    "HTML-escaped sign-in codes escaped again and again": lambda n: "&amp;" + "amp;" * (n // 4) + "code=C",
    "an ampersand escaped as a zero-padded number again and again, then a sign-in code": lambda n: "&" + "#0038;" * (n // 6) + "code=C",
    "layers of an ampersand's escape, mixed, no key after them": lambda n: "&#38;amp;#x26" * (n // 13) + ";=C",
    "escapes of an ampersand, each then a word": lambda n: "amp;#38;code;" * (n // 13) + "=C",
    "HTML-escaped sign-in codes, numbers without their ';'": lambda n: "&#038code=&#x026code=&AMP;code=" * (n // 31),
    "JSON-escaped sign-in codes, each value one": lambda n: "\\u0026code=" * (n // 11),
    "header names inside URLs": lambda n: "http://h/?q=mytoken: " * (n // 21),
    "a key's name with many qualifiers, a small number after": lambda n: "API_KEY" + "_PROD" * (n // 5) + "=1",
    "a credential's name with many other words after it": lambda n: "API_KEY" + "_fallback" * (n // 9) + "=K",
    "quoted credential names never closed": lambda n: "{'password': '" + "x-api-token" * (n // 11),
    "records naming credentials, no value after": lambda n: "{'name': 'password',   " * (n // 23),
    "escaped line breaks before names": lambda n: "\\r\\nX-Auth-Token" * (n // 16) + ": T",
    "many query keys": lambda n: "&token=a'" * (n // 9),
    "header value never closed": lambda n: "authorization: 'Bearer " + "a" * n,
    "many schemes without a token": lambda n: "Bearer " * (n // 7),
    "keys after '?' before comments on one long line, block scalars' keys on lines of indicators": lambda n: (
        "? password # " * (n // 26) + "\n" + "? |+\n  token\n" * (n // 28) + ": T"
    ),
    "schemes and ':' opening list items, the last token no credential": lambda n: (
        "['NTLM: x', 'Basic: " * (n // 20) + "Negotiate: " + "a" * (n // 2)
    ),
    "Digest parameters with no response, a Digest opening each quoted value, the last list long": lambda n: (
        'Digest a=x, b="Digest c=y, ' * (n // 27) + "Digest " + "a=x, " * (n // 5)
    ),
    "many cookies": lambda n: "Cookie: " + "a=1; " * (n // 5),
    "set-cookie headers in attribute values": lambda n: "Set-Cookie: a=" + "; Path=Set-Cookie=a=" * (n // 20),
    "jar cookies never ended": lambda n: "<Cookie a=" * (n // 10),
    "schemas of items nested under a credential's name": lambda n: (
        '{"token": ' + '{"type": "array", "items": ' * (n // 28) + '{"type": "string", "default": "T"}' + "}" * (n // 28 + 1)
    ),
    "credential names nested, each over the block of the next": lambda n: "".join(
        " " * depth + "password:\n" for depth in range(int((n / 2) ** 0.5))
    ) + "x" * (n // 2),
    "schemas in blocks under credential names, nested": lambda n: "".join(
        " " * (2 * depth) + "token:\n" + " " * (2 * depth + 2) + "type: object\n" for depth in range(int((n / 8) ** 0.5))
    ) + "x" * (n // 2),
    "many records as list items": lambda n: "- name: DB_PASSWORD\n  kind: x\n  value: P\n" * (n // 42),
    # A tenth of the size: each line looks across its item's fields, which makes this the dearest shape by far.
    "records as list items, fields before the name nested deep": lambda n: "- " + "".join(
        " " * (2 * depth) + "  a:\n" for depth in range(int((n / 40) ** 0.5))
    ) + "".join("  name: DB_PASSWORD\n" for _ in range(n // 400)),
    "block scalars under credential names and in records": lambda n: (
        "password: |\n" + "  P\n" * (n // 8) + "- name: DB_PASSWORD\n  value: >-\n    P\n" * (n // 72)
    ),
    "options as YAML list items, each value the next": lambda n: "- --api-key\n- K\n" * (n // 16),
    "list items folded over lines, quoted and plain, never closed": lambda n: (
        'api_keys:\n- "P\\\n' + "  \\ P\\\n" * (n // 24) + "- --api-key\n- 'P\n" + "  P\n" * (n // 16)
        + "tokens: [\"P\n" + "  P\n" * (n // 16)
    ),
    "double-quoted texts folded over lines, rows under quoted keys running on, flow mappings' values over lines": lambda n: (
        'password: "P\\\n' + "  \\ P\\\n" * (n // 21) + '"\n"password":\n' + '  "value": "P\n    P"\n' * (n // 63)
        + "password: {value: P\n" + "  P\n" * (n // 12) + "}"
    ),
    "plain values over lines, tags before block scalars under quoted keys": lambda n: (
        "password: a\n" + "  b\n" * (n // 8) + '"token": !!binary |\n  T\n' * (n // 52)
    ),
    "records' values below their fields, comments in a credential's block": lambda n: (
        "- name: DB_PASSWORD\n  value:\n    P\n" * (n // 70) + "api_keys:\n" + "# c\n" * (n // 8) + "- K\n"
    ),
    "names in runs of comment lines and in a comment after a name, each looking past blank lines for its block": lambda n: (
        "# password:\n" * (n // 48) + "  " + "w" * (n // 4) + "\n# tokens:\n" * (n // 44)
        + "tokens: # tokens: " * (n // 72) + "\n" * (n // 4) + "  a: b"
    ),
    "values below names after properties and comments, before comments, and lists joined on a name's line": lambda n: (
        "api_key: &k  # c\n  K  # d\n" * (n // 48) + "tokens:\n" + "  - T  # c\n" * (n // 22) + "api_keys: " + "- K " * (n // 8)
        + "\ntokens: " + "- 464 " * (n // 12)
    ),
    "quoted texts over lines under credential names, closed or never": lambda n: (
        "password: '" + "  P\n" * (n // 8) + "'\n" + "  - token: 'T\n    password: \"P\n" * (n // 70)
    ),
    "header pairs as list items": lambda n: "- - x-api-key\n  - K\n- [x-api-key, K]\n" * (n // 36),
    "private keys closed, certificates and labels of none, a key never closed": lambda n: (
        "-----BEGIN CERTIFICATE-----\nC\n-----BEGIN PRIVATE KEY-----\nK\n-----END PRIVATE KEY-----\n" * (n // 160)
        + "-----BEGIN " + "PRIVATE " * (n // 16) + "-----BEGIN EC PRIVATE KEY-----" + "K\\n" * (n // 6)
    ),
    "lists of tokens, block and flow, and names of tokens over none": lambda n: (
        "tokens:\n- T\n" * (n // 36) + "tokens: [T, T]\n" * (n // 45) + "tokens:\n  n: 1\n" * (n // 45)
        + """{"tokens": ["T", 464, [7]]} tokens=('T', 464) tokens: 5 """ * (n // 180) + "tokens=[464, 'T', " * (n // 54)
    ),
    "names of tokens on one long line, each before a number or a list, then a long list after 'tokens: '": lambda n: (
        "tokens: 5 " * (n // 40) + """{"tokens": [7]} """ * (n // 64) + "\ntokens: - T\n" + "- T\n" * (n // 8)
        + "serve --tokens access: T\n" + "input: 4641\n" * (n // 48)
    ),
    "sets of tokens whose first item is never closed": lambda n: "tokens={'T" * (n // 10) + "tokens={'" + "T" * (n // 2),
    "credentials' texts split into adjacent literals, the last never closed": lambda n: (
        "password='P' 'P'\n  'P' " * (n // 24) + "password='P' '" + "P" * (n // 2)
    ),
    "credential headers' texts split into adjacent literals, the last never closed": lambda n: (
        "{'X-Api-Key': 'K' 'K'\n  'K'} " * (n // 28) + "{'Authorization': 'Bearer ' '" + "T" * (n // 2)
    ),
    "schemes before a colon as fields' values, the last line never ended": lambda n: (
        "h: Basic: T\n" * (n // 24) + "v=Digest: " * (n // 20) + "x: NTLM: " + "T " * (n // 4)
    ),
    "schemes' values in quoted texts, parameters' quotes never closed, escaped line breaks": lambda n: (
        "{'c': 'h: Basic: T\\n', 'x': 'v: Digest: a=\"b', " * (n // 44) + "x: NTLM: " + 'a="T ' * (n // 6)
    ),
    "schemes opening quoted fields' values, the last quote never closed": lambda n: (
        "{'h': 'Basic: T', 'x': '" * (n // 26) + '{"v": "Digest: ' * (n // 30) + "h='NTLM: " + "T " * (n // 4)
    ),
    "objects' reprs under credentials' names, their keyword arguments never closed": lambda n: (
        "api_keys=Keys(a='K', b=Vault(c=" * (n // 32) + "tokens=namespace(access='" + "T" * (n // 2)
    ),
    "objects opening texts that the last credential's list closes": lambda n: "{'T" * (n // 3) + "tokens=['T']",
    "objects and calls opening texts that a credential's value closes": lambda n: (
        "('T" * (n // 9) + "password='x' " + '{"T' * (n // 9) + 'api_key="K" ' + "x={'T" * (n // 15) + "{'password': 'x'}"
    ),
    "sets, frozensets and deques of tokens, each value one": lambda n: (
        "tokens={'T', 464} tokens=frozenset({'T'}) tokens=deque(['T']) " * (n // 64)
    ),
    "mappings and lists quoted after --tokens, never closed inside their quotes": lambda n: (
        "--tokens '{\"a\": \"T " * (n // 36) + "tokens=\"['T', 5 " * (n // 36)
    ),
    "names of tokens on one long line after long words, each over a value below": lambda n: (
        "w" * 300 + " tokens: 5 tokens:" * (n // 36) + "\n  T\n" * (n // 10)
    ),
    "YAML in reprs and JSON, escaped line breaks, quotes never closed": lambda n: (
        repr("api_keys:\n- K\npassword: |\n  P\n" * (n // 70)) + str(["tokens:\n- T"] * (n // 40))
        + json.dumps("a:\n  \"pw\": \"P\"\n" * (n // 60)) + "'x\\n" * (n // 16) + "'" + "a\\n\\'" * (n // 28)
    ),
    "YAML and private keys escaped twice and deeper, runs of backslashes": lambda n: (
        repr(repr("api_keys:\n- K\n")) * (n // 150) + json.dumps([json.dumps({"cfg": "tokens:\n- T\n"})] * (n // 200))
        + repr(repr(repr("api_keys:\n" + "- K\n" * (n // 100)))) + repr(repr("-----BEGIN PRIVATE KEY-----\nK\n")) * (n // 400)
        + ("-----BEGIN PRIVATE KEY-----" + "\\" * 40 + "x ") * (n // 700) + ("'a" + "\\" * 8 + "n' ") * (n // 140)
        + "'" + "\\" * (n // 10) + "n"
    ),
    "YAML escaped twice in a text holding characters' codes, each or many distinct": lambda n: (
        json.dumps([str({"cfg": "api_keys:\n- K\n", "u": "é"})] * (n // 60)) + repr("\x1b" + str(["tokens:\n- T\n"] * (n // 40)))
        + json.dumps(str({"cfg": "api_keys:\n- K\n" + "".join(chr(0x100 + i % 20_000) for i in range(n // 16))}))
        + json.dumps(str(["é\n" + chr(0x100 + i % 20_000) for i in range(n // 40)]))
    ),
    "credential names opening lines, each over a block of one word": lambda n: "- password:\n    P\n" * (n // 18),
    "quoted credential names, each a line before a quoted key": lambda n: '"password":\n  "user": "b", ' * (n // 29),
    "schemas nested under credential names": lambda n: (
        '{"password": {"type": "object", "properties": ' * (n // 46) + "{}" + "}}" * (n // 46)
    ),
    "schemas nested under credential names never closed": lambda n: '{"password": {"type": "object", "properties": ' * (n // 46),
    "records naming credentials, the value first": lambda n: '{"Value": "v", "Name": "DB_PASSWORD"} ' * (n // 38),
    "records naming credentials nested in their values never closed": lambda n: '{"name": "token", "value": ' * (n // 27),
    "pretty-printed pairs never closed": lambda n: '[\n  [\n    "token",\n    "T"\n  ],\n' * (n // 33),
    "objects in a quoted text never closed": lambda n: "(a='" + "(a=\\'" * (n // 6),
    "flow-style lists, records and pairs under credential names, never closed": lambda n: (
        "api_keys: [K, " * (n // 28) + "{name: DB_PASSWORD, value: " * (n // 54) + "[[x-api-key, " * (n // 26)
    ),
    "cookie reprs whose names never close": lambda n: "Cookie(version=0, name='" + "Cookie(version=0, name=\\'" * (n // 25),
    "credential names after words on one long line": lambda n: " password: v" * (n // 12),
    "credential names after words, each over a block": lambda n: "Loaded: api_keys:\n- K\n  password: '\n  P\n" * (n // 40),
    "credential names after long words, each over a block": lambda n: ("w" * 300 + " api_keys:\n- K\n") * (n // 316),
    "credential names on one long line after long words, each value folded over the lines below": lambda n: (
        "w" * 300 + " token: tok v" * (n // 26) + "\n  T\n" * (n // 10)
    ),
    "credential names on one long line after long words, each value quoted, never closed": lambda n: (
        "w" * 300 + " password: 'P" * (n // 28) + ' secret: "S' * (n // 28) + "\n\n  P\n"
    ),
    "credential names on one long line after long words, each value before a comment": lambda n: (
        "w" * 300 + " token: v #c" * (n // 24) + "\n  T\n" * (n // 10)
    ),
    "flow mappings' texts quoted over lines, never closed": lambda n: "{kid: k, private_key: '\n" + "  P\n" * (n // 4),
}


def _cookie_text_forms():
    """The text forms of the cookie objects HTTP libraries hold once a response set two cookies, one of them
    quoted and holding a blank (and a cookie mapping read from the first, with a value holding both quotes),
    each with the parts that stay readable."""
    import http.cookies

    import requests

    request = httpx.Request("GET", "https://shop.example.com/app")
    set_cookies = [("set-cookie", "sid=S3CRET-sid; Path=/; HttpOnly"),
                   ("set-cookie", 'pref="S3CRET pref"; Domain=.example.com; Path=/app')]
    cookies = httpx.Cookies()
    cookies.extract_cookies(httpx.Response(200, headers=set_cookies, request=request))
    jar = requests.cookies.RequestsCookieJar()
    jar.update(cookies.jar)
    mapping = http.cookies.SimpleCookie(set_cookies[0][1])
    mapping["pref"] = 'it\'s "S3CRET-pref"'
    return {
        "httpx cookies": (repr(cookies), ["<Cookie sid=*** for shop.example.com />", "<Cookie pref=*** for .example.com />"]),
        "their jar": (repr(cookies.jar), ["name='sid', value='***'", "domain='shop.example.com'", "name='pref', value='***'"]),
        "their jar as text": (str(cookies.jar), ["<Cookie sid=*** for shop.example.com/>", "<Cookie pref=*** for .example.com/app>"]),
        "one cookie": (repr(next(iter(cookies.jar))), ["name='sid', value='***'"]),
        "requests' jar": (repr(jar), ["<RequestsCookieJar[Cookie(version=0, name='sid', value='***'"]),
        "requests' jar as text": (str(jar), ["<Cookie sid=*** for shop.example.com/>"]),
        "cookie mapping": (repr(mapping), ["<SimpleCookie: pref='***' sid='***'>"]),
        "cookie mapping as headers": (str(mapping), ['Set-Cookie: pref="***"', "Set-Cookie: sid=***; HttpOnly; Path=/"]),
        "its morsels": (repr(dict(mapping)), ["'sid': <Morsel: sid=***; HttpOnly; Path=/>", "'pref': <Morsel: pref=\"***\">"]),
    }


COOKIE_TEXT_FORMS = _cookie_text_forms()


@pytest.mark.parametrize("mask", MASKERS.values(), ids=MASKERS.keys())
@pytest.mark.parametrize(("text", "kept"), COOKIE_TEXT_FORMS.values(), ids=COOKIE_TEXT_FORMS.keys())
def test_cookie_objects_text_forms_keep_names_and_domains_only(mask, text, kept):
    shown = mask(text)
    assert "S3CRET" not in shown
    assert [part for part in kept if part not in shown] == []


# A credential's name masks its value in every shape the pair is written in; a name of something else, prose,
# identifiers and code stay readable. Each row: the text, and what is written (None: the text as it is).
CREDENTIAL_NAMES = {
    "keyword repr": (
        "Settings(password='Pw-1', token='T-2', client_secret='CS-3', name='svc', api_key=None)",
        "Settings(password='***', token='***', client_secret='***', name='svc', api_key=None)",
    ),
    "dict repr": ("{'user': 'alice', 'password': 'Pw-1'}", "{'user': 'alice', 'password': '***'}"),
    "JSON": ('{"X-Auth-Token": "T-2", "n": 1}', '{"X-Auth-Token": "***", "n": 1}'),
    "pair": ("[('x-auth-token', 'T-2'), ('accept', '*/*')]", "[('x-auth-token', '***'), ('accept', '*/*')]"),
    "header line": ("X-Auth-Token: T-2", "X-Auth-Token: ***"),
    "subscription key header": ("Ocp-Apim-Subscription-Key: 0a1b2c", "Ocp-Apim-Subscription-Key: ***"),
    "headers after escaped line breaks": (
        repr(b"GET / HTTP/1.1\r\nHost: h\r\nX-Auth-Token: T-2\r\nAuthorization: Bearer abc.def\r\nCookie: sid=S\r\n\r\n"),
        "b'GET / HTTP/1.1\\r\\nHost: h\\r\\nX-Auth-Token: ***\\r\\nAuthorization: Bearer ***\\r\\nCookie: sid=***\\r\\n\\r\\n'",
    ),
    "free text with =": ("login refused for alice: password=Pw-1, retrying", "login refused for alice: password=***, retrying"),
    "free text with a colon": ("db_password: Pw-1", "db_password: ***"),
    "URL path parameter": ("http://h/db;password=Pw-1", "http://h/db;password=***"),
    "qualifiers after the credential word": (
        "API_KEY_PROD=K-1 GITHUB_TOKEN_V2: T-2 {'DB_PASSWORD_PRIMARY': 'Pw-3'} Env(password_value='Pw-4', TOKEN_OLD=T-5)",
        "API_KEY_PROD=*** GITHUB_TOKEN_V2: *** {'DB_PASSWORD_PRIMARY': '***'} Env(password_value='***', TOKEN_OLD=***)",
    ),
    "any word after the credential word": (
        "API_KEY_FALLBACK=K-1 {'password_confirmation': 'P-2'} TOKEN_READONLY: T-3 Env(SECRET_KEY_BASE='S-4')"
        " --api-key-sandbox K-5 SECRET_FOR_USER_ID=S-6",
        "API_KEY_FALLBACK=*** {'password_confirmation': '***'} TOKEN_READONLY: *** Env(SECRET_KEY_BASE='***')"
        " --api-key-sandbox *** SECRET_FOR_USER_ID=***",
    ),
    "a last word of something else after the credential word": (
        "TOKEN_EXPIRES_AT=3600 api_key_name=OPENAI token_usage: 12 {'input_token_details': 'cached'} key_value=3"
        " pass_test=yes token_count_per_request=9 PASSWORD_RESET_URL=/reset --api-key-env OPENAI_API_KEY",
        None,
    ),
    "qualifiers after a word of something else": (
        "SESSION_ID_PROD=s-1 token_count_new=12 password_file: /run/pw key_id=k-7 secret_name=db",
        None,
    ),
    "a list or tuple": (
        """{'auth': ('alice', 'Pw-1'), "x-api-key": ["K-2", ["K-3"]], 'token': [\\'T-4\\']}""",
        """{'auth': ('***', '***'), "x-api-key": ["***", ["***"]], 'token': [\\'***\\']}""",
    ),
    "camel-case name": ("apiKey=K-4 accessToken='T-5'", "apiKey=*** accessToken='***'"),
    "a name after '_' or '-'": (
        """Client(_api_key='K-1') _token=T-2 __secret__: S-3 {'_password': 'P-4'} "-api-key": "K-5" _pwd = P-6""",
        """Client(_api_key='***') _token=*** __secret__: *** {'_password': '***'} "-api-key": "***" _pwd = ***""",
    ),
    "command-line options": ("mcp-server --api-key=K-1 --password=P-2 -token=T-3",
                             "mcp-server --api-key=*** --password=*** -token=***"),
    "an argument list": ("['mcp-server', '--password', 'P-1', '--api-key', 'K-2', '-v'] '--token', 'T-3'",
                         "['mcp-server', '--password', '***', '--api-key', '***', '-v'] '--token', '***'"),
    "an argument list written without quotes": (
        "[serve, --api-key, K-1, --port, 8] (--password, 'P-2') [--token,T-3]",
        "[serve, --api-key, ***, --port, 8] (--password, '***') [--token,***]",
    ),
    "an option's value after blanks": (
        """mcp-server --api-key K-1 --password 'P-2' --token\t"T-3" --port 1; sh -c 'npx server --client-secret S-4'""",
        """mcp-server --api-key *** --password '***' --token\t"***" --port 1; sh -c 'npx server --client-secret ***'""",
    ),
    "an argument list written over lines": (
        "['serve',\n '--api-key',\n 'K-1',\n '--workspace',\n '/w'] [\n  \"--token\",\n  \"T-2\"\n]",
        "['serve',\n '--api-key',\n '***',\n '--workspace',\n '/w'] [\n  \"--token\",\n  \"***\"\n]",
    ),
    "an option ending its item, its value the next one": (
        "['--password=', 'P-1'] ['--api-key:', 'K-2'] ('--token=',\n 'T-3')",
        "['--password=', '***'] ['--api-key:', '***'] ('--token=',\n '***')",
    ),
    "a value written with a string prefix": (
        "['--token', r'T-1'] {'password': u'P-2'} ('authorization', rb'Bearer T-3') api_key=f'K-4'",
        "['--token', r'***'] {'password': u'***'} ('authorization', rb'Bearer ***') api_key=f'***'",
    ),
    "a credential word glued to a prefix": (
        "PGPASSWORD=P-1 --pgpassword P-2 {'PGPASSWORD': 'P-3'} MYSQL_PWD=P-4 csrftoken=T-5 ?dbpassword=P-6",
        "PGPASSWORD=*** --pgpassword *** {'PGPASSWORD': '***'} MYSQL_PWD=*** csrftoken=*** ?dbpassword=***",
    ),
    "a number ending a credential's name": (
        """API_KEY_2=K-1 --token-2 T-2 PASSWORD_1=P-3 api_key2=K-4 {"API_KEY_2": "K-5"} apiKey2: 'K-6' secret_key_2=4821"""
        " http://h/v1?api_key2=K-7",
        """API_KEY_2=*** --token-2 *** PASSWORD_1=*** api_key2=*** {"API_KEY_2": "***"} apiKey2: '***' secret_key_2=***"""
        " http://h/v1?api_key2=***",
    ),
    "prose after a credential's option": ("the --password option is required", "the --password *** is required"),
    "a value in capitals": ("--api-key K-SPACE --token ABCD-EFGH --password HUNTER", "--api-key *** --token *** --password ***"),
    "a scheme before the value": (
        "token: Bearer T-1 access_token=Bearer T-2 password: Basic P-3 API_KEY_2: Bearer K-4 Authorization2: Bearer T-5"
        " --token Bearer T-6 api_key: Token K-7 {'token': 'Bearer T-8'}\nX-Auth-Token: Negotiate TlRMTVNTUAAB"
        " x-auth=NTLM TlRMTVNTUAAC api_key=Negotiate YIIGhgYG x-api-key: NTLM TlRMTVNTUAAD",
        "token: Bearer *** access_token=Bearer *** password: Basic *** API_KEY_2: Bearer *** Authorization2: Bearer ***"
        " --token Bearer *** api_key: Token *** {'token': '***'}\nX-Auth-Token: Negotiate ***"
        " x-auth=NTLM *** api_key=Negotiate *** x-api-key: NTLM ***",
    ),
    "a private name given a value": (
        "Client(_password=correct_horse_battery_staple) _secret=hunter.two Client(_api_key=sk_live_abcdefghijkl)",
        "Client(_password=***) _secret=*** Client(_api_key=***)",
    ),
    "compact JSON": ('{"password":"P-1","token":"T-2"}', '{"password":"***","token":"***"}'),
    "a record of a name and its value": (
        """{'name': 'DB_PASSWORD', 'value': 'P-1'} Header(name='x-api-key', value='K-2') {"name": "DB_PASSWORD","""
        """\n "value": "P-3"} {"key":"token","data":"T-4"} Field(header='Authorization', secret=Bearer T-5)""",
        """{'name': 'DB_PASSWORD', 'value': '***'} Header(name='x-api-key', value='***') {"name": "DB_PASSWORD","""
        """\n "value": "***"} {"key":"token","data":"***"} Field(header='Authorization', secret=Bearer ***)""",
    ),
    "records under other field names": (
        """{"ParameterKey": "DbPassword", "ParameterValue": "P-1"} {'OptionName': 'api_key', 'Value': 'K-2'}"""
        """ {"name": "API_TOKEN", "valueFrom": "T-3"} {"field": "password", "val": "P-4"}"""
        """ Parameter(ParameterKey='DbPassword', ParameterValue='P-5')""",
        """{"ParameterKey": "DbPassword", "ParameterValue": "***"} {'OptionName': 'api_key', 'Value': '***'}"""
        """ {"name": "API_TOKEN", "valueFrom": "***"} {"field": "password", "val": "***"}"""
        """ Parameter(ParameterKey='DbPassword', ParameterValue='***')""",
    ),
    "pairs in a list of pairs as JSON": (
        """[["x-api-key","K-1"]] [["Accept", "json"], ["token", "T-2"]] {"headers": [\n  ["Authorization", "Bearer T-3"]]}""",
        """[["x-api-key","***"]] [["Accept", "json"], ["token", "***"]] {"headers": [\n  ["Authorization", "Bearer ***"]]}""",
    ),
    "a mapping under a credential's name": (
        """{"credentials": {"user": "alice", "secret": "P-1"}} {"password": {"value": "P-2"}} {'token': {'v': 42}}"""
        """ {"name": "DB_PASSWORD", "valueFrom": {"secretKeyRef": {"key": "P-3"}}}""",
        """{"credentials": {"user": "***", "secret": "***"}} {"password": {"value": "***"}} {'token': {'v': ***}}"""
        """ {"name": "DB_PASSWORD", "valueFrom": {"secretKeyRef": {"key": "***"}}}""",
    ),
    "pretty-printed JSON": (
        " ".join(json.dumps(body, indent=2) for body in (
            {"password": {"value": "P-1"}}, {"headers": [["x-api-key", "K-2"]]},
            {"ParameterKey": "DbPassword", "ParameterValue": {"v": "P-3"}},
        )),
        " ".join(json.dumps(body, indent=2) for body in (
            {"password": {"value": "***"}}, {"headers": [["x-api-key", "***"]]},
            {"ParameterKey": "DbPassword", "ParameterValue": {"v": "***"}},
        )),
    ),
    "a mapping under a credential's name that only opens like a schema": (
        """{"token": {"type": "bearer", "value": "T-1"}} {"api_key": {"format": "raw", "data": "K-2"}}"""
        """ {"secret": {"type": "Opaque", "data": {"db": "P-3"}}}""",
        """{"token": {"type": "***", "value": "***"}} {"api_key": {"format": "***", "data": "***"}}"""
        """ {"secret": {"type": "***", "data": {"db": "***"}}}""",
    ),
    "a record's fields in any order, others between": (
        """{"Parameter": {"Name": "/prod/db/password", "Type": "SecureString", "Value": "P-1", "Version": 1}}"""
        """ {"name": "DB_PASSWORD", "slotSetting": false, "value": "P-2"} {"Value": "P-3", "Name": "DB_PASSWORD"}"""
        """ {"Key": "db/password", "Value": "P-4"} {"name": "/prod/db/password", "value": "P-5"}"""
        """ Header(value='K-6', name='x-api-key') {"Value": 123456, "Name": "DB_PASSWORD", "Labels": ["a", "b"]}"""
        """ {"parameter_value": "P-7", "parameter_key": "DbPassword"}""",
        """{"Parameter": {"Name": "/prod/db/password", "Type": "SecureString", "Value": "***", "Version": 1}}"""
        """ {"name": "DB_PASSWORD", "slotSetting": false, "value": "***"} {"Value": "***", "Name": "DB_PASSWORD"}"""
        """ {"Key": "db/password", "Value": "***"} {"name": "/prod/db/password", "value": "***"}"""
        """ Header(value='***', name='x-api-key') {"Value": ***, "Name": "DB_PASSWORD", "Labels": ["a", "b"]}"""
        """ {"parameter_value": "***", "parameter_key": "DbPassword"}""",
    ),
    "a credential's value held in its schema's value keywords": (
        """{"api_key": {"type": "string", "default": "K-1", "title": "Api Key"}} {"token": {"$ref": "#/t", "const": "T-2"}}"""
        """ {"password": {"type": "string", "enum": ["P-3", "P-4"], "examples": [{"v": "P-5"}], "example": 4821}}"""
        """ {"properties": {"pw": {"type": "string", "default": "P-6", "description": "password=P-7"}}}"""
        """ {'secret': {'type': 'string', 'default': 'S-8'}} """ + json.dumps({"d": json.dumps({"api_key": {"type": "string", "default": "K-9"}})}),
        """{"api_key": {"type": "string", "default": "***", "title": "Api Key"}} {"token": {"$ref": "#/t", "const": "***"}}"""
        """ {"password": {"type": "string", "enum": ["***", "***"], "examples": [{"***": "***"}], "example": ***}}"""
        """ {"properties": {"pw": {"type": "string", "default": "***", "description": "password=***"}}}"""
        """ {'secret': {'type': 'string', 'default': '***'}} """ + json.dumps({"d": json.dumps({"api_key": {"type": "string", "default": "***"}})}),
    ),
    "a credential's value on the line after its quoted name": (
        """{'password':\n b'P-7'} {'token':\n  RB'T-8', 'x': 1} """
        """{"password":\n  "P-1"} {"token":\r\n{"value": "T-2"}} {"secret":\n  ["S-3"]} {'api_key':\n {'value': 'K-4'}} """
        + json.dumps({"d": '{"password":\n{"value": "P-5"}}'}) + " " + json.dumps({"token": {"value": "T-6"}}, indent=2),
        """{'password':\n b'***'} {'token':\n  RB'***', 'x': 1} """
        """{"password":\n  "***"} {"token":\r\n{"value": "***"}} {"secret":\n  ["***"]} {'api_key':\n {'value': '***'}} """
        + json.dumps({"d": '{"password":\n{"value": "***"}}'}) + " " + json.dumps({"token": {"value": "***"}}, indent=2),
    ),
    "a credential's one value in the block under its name": (
        'password:\n  hunter2xyz\ndb:\n  api_key:\r\n    "K-2"\n- token:\n    T-3\nuser: bob',
        'password:\n  ***\ndb:\n  api_key:\r\n    "***"\n- token:\n    ***\nuser: bob',
    ),
    "a mapping or a list in the block under a credential's name": (
        "password:\n  value: P-1\napi_key:\n  data: 'K-2'\n  kind: raw\ndb:\n  token:\r\n    primary:\r\n      value: T-3\r\n"
        "    spare: T-4\n  host: db.internal\n- credentials:\n    user: bob\napi_keys:\n  - K-5\n  - \"K-6\"\nuser: bob\n"
        "secrets:\n- name: db\n  value: S-7\n- S-8\nuser: bob",
        "password:\n  value: ***\napi_key:\n  data: '***'\n  kind: ***\ndb:\n  token:\r\n    primary:\r\n      value: ***\r\n"
        "    spare: ***\n  host: db.internal\n- credentials:\n    user: ***\napi_keys:\n  - ***\n  - \"***\"\nuser: bob\n"
        "secrets:\n- name: ***\n  value: ***\n- ***\nuser: bob",
    ),
    "a credential's schema in a block, its literals; a block only shaped like a schema or a scheme": (
        "api_key:\n  type: string\n  default: K-1\n  enum:\n    - K-2\n  description: The key\n"
        "token:\n  type: bearer\n  description: T-3\nsecret:\n  type: apiKey\n  value: S-4\n",
        "api_key:\n  type: string\n  default: ***\n  enum:\n    - ***\n  description: The key\n"
        "token:\n  type: ***\n  description: ***\nsecret:\n  type: ***\n  value: ***\n",
    ),
    "a block scalar under a credential's name, every line of it; one with no line indented under it is empty": (
        "password: |\n  P-1\ntoken: |+ # kept\n  T-2a\n\n  T-2b\n\nuser: bob\n- api_key: |2\n      K-3\n    K-4\n"
        "client_secret: >-\r\n  S-5 a\r\n  S-6 b\r\nenv:\n- name: DB_PASSWORD\n  kind: x\n  value: >\n    P-7\n    P-8\n"
        "- name: DB_HOST\n  value: |\n    db.internal\nsecret: |\nnotes: a | b\n",
        "password: |\n  ***\ntoken: |+ # kept\n  ***\n\nuser: bob\n- api_key: |2\n      ***\n"
        "client_secret: >-\r\n  ***\r\nenv:\n- name: DB_PASSWORD\n  kind: x\n  value: >\n    ***\n"
        "- name: DB_HOST\n  value: |\n    db.internal\nsecret: |\nnotes: a | b\n",
    ),
    "a quoted text over lines under a credential's name, as YAML writes a key; one closed on its line as before": (
        "private_key: '-----BEGIN PRIVATE KEY-----\n\n  MII-1\n\n  it''s K-2\n\n  '\nuser: bob\n"
        '- token: "T-3\\"\r\n    T-4"\nenv:\n- name: DB_PASSWORD\n  value: \'P-5\n\n    P-6\'\n'
        "password: 'P-7'\nsecret: 'never closed\nuser: bob\n",
        "private_key: '***'\nuser: bob\n"
        '- token: "***"\nenv:\n- name: DB_PASSWORD\n  value: \'***\'\n'
        "password: '***'\nsecret: '***\nuser: bob\n",
    ),
    "name/value records as list items": (
        "env:\n- name: DB_PASSWORD\n  value: P-1\n- name: DB_HOST\n  value: db.internal\n"
        "  - name: DB_PASSWORD\n    value: 'P-2'\n- value: P-3\n  kind: x\n  name: API_TOKEN\n"
        "- key: x-api-key\n  labels:\n    - a\n  data: K-4\n- name: \"client_secret\"\r\n  value: S-5\r\n",
        "env:\n- name: DB_PASSWORD\n  value: ***\n- name: DB_HOST\n  value: db.internal\n"
        "  - name: DB_PASSWORD\n    value: '***'\n- value: ***\n  kind: x\n  name: API_TOKEN\n"
        "- key: x-api-key\n  labels:\n    - a\n  data: ***\n- name: \"client_secret\"\r\n  value: ***\r\n",
    ),
    "header pairs as list items": (
        "headers:\n- [x-api-key, K-1]\n- ['authorization', 'Bearer T-2']\n- [accept, json]\n"
        "- - x-api-key\n  - K-3\n- - Authorization\n  - Bearer T-4\n- - password\n  - \"P-5\"\n",
        "headers:\n- [x-api-key, ***]\n- ['authorization', 'Bearer ***']\n- [accept, json]\n"
        "- - x-api-key\n  - ***\n- - Authorization\n  - ***\n- - password\n  - \"***\"\n",
    ),
    "a quoted key, a tag or an anchor before a block scalar, a text over lines or a list": (
        "\"private_key\": |\n  K-1\n'token': 'T-2\n\n  T-3'\n\"api_keys\":\n- \"K-4\"\n- K-5\n\"user\": bob\n"
        "password: !!str P-6\ntoken: &t T-7\nprivate_key: !!binary |\n  K-8a\n  K-8b\nsecret: !vault &s >-\n  S-9\n"
        "env:\n- name: DB_PASSWORD\n  value: !!binary |\n    P-10\nother: *t\n",
        "\"private_key\": |\n  ***\n'token': '***'\n\"api_keys\":\n- \"***\"\n- ***\n\"user\": bob\n"
        "password: !!str ***\ntoken: &t ***\nprivate_key: !!binary |\n  ***\nsecret: !vault &s >-\n  ***\n"
        "env:\n- name: DB_PASSWORD\n  value: !!binary |\n    ***\nother: *t\n",
    ),
    "a command's arguments as a list, an option's value the next item": (
        "args:\n- serve\n- --api-key\n- K-1\n- --port\n- '8'\ncommand:\n  - --password\n  - \"P-2\"\n  - --token\n  - T 3\n",
        "args:\n- serve\n- --api-key\n- ***\n- --port\n- '8'\ncommand:\n  - --password\n  - \"***\"\n  - --token\n  - ***\n",
    ),
    "a plain value running on over lines, a record's value on the lines below its field": (
        "password: abc\n  K-1\n\n  K-2\nuser: bob\ntoken:\n  T-9a\n  T-9b\ndb:\n  db_password: P-3 x\n    P-4\n  host: h\n"
        "- name: DB_PASSWORD\n  value:\n    P-5 a\n    P-6\n- name: DB_TOKEN\n  value: T-7\n    T-8\n",
        "password: ***\nuser: bob\ntoken:\n  ***\ndb:\n  db_password: ***\n  host: h\n"
        "- name: DB_PASSWORD\n  value:\n    ***\n- name: DB_TOKEN\n  value: ***\n",
    ),
    "a text double-quoted over lines, folded where an escaped line break ends a line, as PyYAML writes a long one": (
        'password: "P-1 a\\\n  \\ P-2"\n"private_key": "-----BEGIN-----\\n\\\n  K-3\\n\\\n  -----END-----\\n"\n'
        '- "token": "T-4\\\n    \\ T-5"\nuser: bob\n',
        'password: "***"\n"private_key": "***"\n- "token": "***"\nuser: bob\n',
    ),
    "a mapping or a record under quoted keys, a row's value running on over lines": (
        '"password":\n  "value": "P-1"\n"env":\n- "name": "API_KEY"\n  "value": "K-2"\n- "name": "HOST"\n  "value": "db1"\n'
        "'token':\n  'value': 'T-3 a\n\n    T-4'\n\"user\": \"bob\"\ndb:\n  password:\n    value: P-5 a\n      P-6\n  host: h\n",
        '"password":\n  "value": "***"\n"env":\n- "name": "API_KEY"\n  "value": "***"\n- "name": "HOST"\n  "value": "db1"\n'
        "'token':\n  'value': '***'\n\"user\": \"bob\"\ndb:\n  password:\n    value: ***\n  host: h\n",
    ),
    "a mapping in YAML's flow style under a credential's name, a schema's literal": (
        'db:\n  password: {value: P-1}\napi_keys: {openai: K-2, spare: "K-3"}\n{password: {value: P-4 a\n    P-5}}\n'
        "- token: {type: bearer, value: T-6}\napi_key: {type: string, default: K-7}\n",
        'db:\n  password: {value: ***}\napi_keys: {openai: ***, spare: "***"}\n{password: {value: ***\n    ***}}\n'
        "- token: {type: ***, value: ***}\napi_key: {type: string, default: ***}\n",
    ),
    "a credential's schema or security scheme under quoted keys or in flow style": (
        '"password":\n  "type": "string"\n"api_key":\n  "type": "apiKey"\n  "in": "header"\n  "name": "X-API-Key"\n'
        'password: {type: string}\ntoken: {type: apiKey, in: header, name: X-API-Key}\nsecret: {type: [string, "null"]}\n'
        'note: "a \\\n  \\ b"\n',
        None,
    ),
    "a list's item folded over lines, quoted or plain, after a credential's name or option": (
        'api_keys:\n- "K-1 a\\\n  \\ K-2"\n- \'K-3 a\'\'b\n  K-4\'\n- K-5 a b\n  K-6\n- K-7\nuser: bob\n'
        'args:\n- --api-key\n- "K-8\\\n  \\ K-9"\n- --verbose\nheaders:\n- - x-api-key\n  - "K-10\\\n    \\ K-11"\n'
        '{api_keys: ["K-12\\\n    \\ K-13", K-14]}\n',
        'api_keys:\n- "***"\n- \'***\'\n- ***\n- ***\nuser: bob\n'
        'args:\n- --api-key\n- "***"\n- --verbose\nheaders:\n- - x-api-key\n  - "***"\n'
        '{api_keys: ["***", ***]}\n',
    ),
    "names of credentials and a sentence as a list's items": (
        "api_keys:\n- name: OPENAI_API_KEY\n- rotate these every month\nsecrets:\n- name: DB_PASSWORD\n",
        None,
    ),
    "a comment between a credential's name and its list's items": (
        "api_keys:\n# prod\n- K-1\n  # spare\n- K-2\nuser: bob\n", "api_keys:\n# prod\n- ***\n  # spare\n- ***\nuser: bob\n"
    ),
    "a credential's value in the schema of its items": (
        json.dumps({"api_keys": {"type": "array", "items": {"type": "string", "default": "K-1", "title": "Key"}}})
        + json.dumps({"token": {"type": "array", "items": {"type": "array", "items": {"enum": ["T-2"], "type": "string"}}}}),
        json.dumps({"api_keys": {"type": "array", "items": {"type": "string", "default": "***", "title": "Key"}}})
        + json.dumps({"token": {"type": "array", "items": {"type": "array", "items": {"enum": ["***"], "type": "string"}}}}),
    ),
    "a credential held under a security scheme's name": (
        """{"securitySchemes": {"token": {"type": "bearer", "description": "T-1"}, "api_key": {"type": "apiKey", "value": "K-2"}}}"""
        """ {"bearer": {"type": "http", "scheme": "bearer", "token": "T-3"}}""",
        """{"securitySchemes": {"token": {"type": "***", "description": "***"}, "api_key": {"type": "***", "value": "***"}}}"""
        """ {"bearer": {"type": "***", "scheme": "***", "token": "***"}}""",
    ),
    "a record in a quoted text": (
        json.dumps({"detail": json.dumps({"name": "DB_PASSWORD", "value": "P-1"})})
        + " " + repr({"body": json.dumps({"value": "P-2", "name": "DB_PASSWORD"}, indent=1)}),
        json.dumps({"detail": json.dumps({"name": "DB_PASSWORD", "value": "***"})})
        + " " + repr({"body": json.dumps({"value": "***", "name": "DB_PASSWORD"}, indent=1)}),
    ),
    # Readable controls.
    "records of other things in any order, schemas pretty-printed or of a list of types": (
        """{"name":"x","value":"y"} {"Name": "/prod/db/host", "Value": "db.internal"} {"Value": "30", "Name": "Timeout"}"""
        """ {"token": {"type": ["string", "null"], "title": "Token"}} """
        + json.dumps({"properties": {"password": {"type": "string", "description": "The password"}}}, indent=2),
        None,
    ),
    "security schemes' descriptors under credentials' names": (
        json.dumps({"securitySchemes": {
            "api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "description": "Send your key"},
            "bearer": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT", "description": "A signed token"},
            "oidc_token": {"type": "openIdConnect", "openIdConnectUrl": "https://id.example/.well-known/openid-configuration"},
        }}) + " " + repr({"client_cert_auth": {"type": "mutualTLS"}}),
        None,
    ),
    "plain pairs, records of other things and a credential's schema as JSON": (
        """[["city","Paris"]] [["a", "1"], ["b", "2"]] {"field": "city", "val": "Paris"} {"OptionName": "Timeout", "Value": "30"}"""
        """ {"api_key": {"type": "string", "description": "The service's key"}} ['api_key', 'limit']""",
        None,
    ),
    "records of other things": (
        "{'name': 'DB_HOST', 'value': 'db1'} Field(name='token_count', value=5) {'name': 'password', 'type': 'string'}"
        " hostname='api_key', value='v' {'name': 'api_key', 'value': None}",
        None,
    ),
    "prose naming a scheme": ("the bearer token is valid; basic auth: off", None),
    "a help text's options": (
        "usage: x [--token TOKEN] [--api-key-file F]\n  --api-key API_KEY  --password <pw>  --client-secret TEXT", None
    ),
    "the next option": ("--api-key --verbose --token -", None),
    "a session's record": (
        json.dumps({"session": {"id": "s-1", "user": "bob", "state": {"city": "Paris"}}}, indent=2)
        + " {'chat_session': {'id': 's-2'}} Run(session={'turns': 3})",
        None,
    ),
    "an unquoted list's next option or placeholder, an option in prose": (
        "[--token, --verbose] [--api-key, API_KEY] the --password, which is set", None
    ),
    "words ending in a short credential word": ("the monkey took the bypass; compass, hockey=3", None),
    "a private attribute given a name of code": (
        "    self._api_key = api_key\n    self._password = password\n    key = self._key\n"
        "def __init__(self, _api_key=api_key): Client(_token=self.token)",
        None,
    ),
    "prose naming a bearer": ("the bearer of this letter", None),
    "a sentence on the line after a name and a colon": (
        'password:\n  must be long\nThe password:\n  must be weak\nThe password:\nmust be long. "password":\n  must be set; "token":\n\n  see below', None
    ),
    "YAML without credentials, sentences and references in a credential's block": (
        "password:\n  - must be at least 12 characters\n  - holds a digit\n"
        "password:\n- must be long\n- holds a digit\n"
        "api_key:\n  type: string\n  description: The service's key\n"
        "api_key:\n  type: apiKey\n  in: header\n  name: X-API-Key\n"
        "spec:\n  containers:\n  - name: web\n    image: nginx:1.27\n    env:\n    - name: DB_HOST\n      value: db.internal\n"
        "    - name: DB_PASSWORD\n      valueFrom:\n        secretKeyRef:\n          name: db-secret\n          key: password\n"
        "pairs:\n- [city, Paris]\n- - lang\n  - fr\nname: DB_HOST\n  value: db.internal\n",
        None,
    ),
    "a key or a sentence on the line after a quoted name": (
        '{"password":\n  "username": "bob"} set "password":\n"Welcome" is the greeting {"Authorization":\n  f"Bearer {token}"}',
        None,
    ),
    "a traceback's source line": ("    api_key = self._api_key()", None),
    "YAML lists of options with no value and of credentials' names, a record's host, an annotation over lines": (
        "args:\n- --api-key\n- API_KEY\n- --token\n- --verbose\n- --password-stdin\n- user\n"
        "api_keys:\n- name: OPENAI_API_KEY\n- name: x-api-key\n"
        "env:\n- name: DB_HOST\n  value:\n    db.internal\n"
        "    api_key: str = Field(\n        default=None)\n",
        None,
    ),
    "a private attribute set by a call": ("    self._api_key = self._load_key()", None),
    "options and private names of other things": (
        "-v --verbose _id=3 sort_key=3 --max-tokens=5 _session_id=s-1 ['--verbose', 'x'] ----- __init__", None
    ),
    "a subscript": ("token = os.environ['TOKEN']", None),
    "a call or a subscript, then an attribute or an operator": (
        "password = x[0] token = get(x).strip() api_key = keys['a'] + suffix; secret=load(path)", None
    ),
    "a keyword given by a call": ("Client(api_key=load_key(), password=getpass())", None),
    "a call glued to '=' then a caller's close or separator; token ids and a template's name in brackets": (
        "Client(token=load(a), secret=keys[0]); password=read(path).strip(), tokens=[464] f'password={password}'", None
    ),
    "a comparison": ("if password == expected:", None),
    "an error's name": ("KeyError: 'token'", None),
    "one short word before a colon": ("Invalid key: the file was empty. Session: started", None),
    "a keyword's value on the next line, as pprint wraps a repr; a name ending its line before prose": (
        "Secret(password=\n 'K-1', user='bob') Cfg(\n    token=\n        {'a': 'T-2'}) pw=\n'the next line' is prose",
        "Secret(password=\n '***', user='bob') Cfg(\n    token=\n        {'a': '***'}) pw=\n'the next line' is prose",
    ),
    "a bearer token under its YAML key, at the start of a line, in a list, in a block": (
        "bearer: T-1\nauth:\n  bearer: T-2\n- Bearer: T-3\nbearer: |\n  T-4\nthe scheme is bearer: see the docs",
        "bearer: ***\nauth:\n  bearer: ***\n- Bearer: ***\nbearer: |\n  ***\nthe scheme is bearer: see the docs",
    ),
    "an object's repr holding a credential's text is hidden inside it, a function's call is code": (
        "password=Secret('P-1') Client(api_key=Key(b'K-1', 'K-2'), token=get_token('db')) pw: Opaque(\"P-2\")"
        " Authorization: Bearer Token('T-1') api_key=OrderedSet(['K-3'])",
        "password=Secret('***') Client(api_key=Key(b'***', '***'), token=get_token('db')) pw: Opaque(\"***\")"
        " Authorization: Bearer Token('***') api_key=OrderedSet(['***'])",
    ),
    "a bearer scheme before a colon as any field's value, its token hidden; after words it stays prose": (
        "header: Bearer: S3CRT0K3N9XYZW value: Bearer: X\nAuthorization header: Bearer: T expired msg=bearer: B-1"
        " the scheme is bearer: see the docs",
        "header: Bearer: *** value: Bearer: ***\nAuthorization header: Bearer: *** expired msg=bearer: ***"
        " the scheme is bearer: see the docs",
    ),
    "any other scheme before a colon as a field's value, the rest of its line hidden; after words it stays prose": (
        'header: Basic: dXNlcjpodW50ZXIy\nvalue: Digest: username="u", response="R-1"\nx=NTLM: TlRMTVNT'
        "\nauth = Negotiate: YIIG\nthe scheme is Basic: see the docs\nDigest: sha-256",
        "header: Basic: ***\nvalue: Digest: ***\nx=NTLM: ***"
        "\nauth = ***\nthe scheme is Basic: see the docs\nDigest: sha-256",
    ),
    "an authorization header's whole value, after a scheme's ':' or holding a scheme's parameters, to its line's end": (
        'Authorization: Digest: response="R-1", nonce="N-1"\nProxy-Authorization: Digest username="u", response="R-2"'
        '\r\nAuthorization: NTLM: T-3 more\n{"Authorization": "Digest response=\\"R-4\\", nc=1", "x": 1}'
        "\nAuthorization: Basic dXNlcjpw, then prose",
        "Authorization: Digest: ***\nProxy-Authorization: Digest ***"
        '\r\nAuthorization: NTLM: ***\n{"Authorization": "Digest ***", "x": 1}'
        "\nAuthorization: Basic ***, then prose",
    ),
    "a scheme and ':' opening a text or a list's item, its token hidden; prose after it kept": (
        "Basic: Bq7Xzz9\n['Basic: Bq7Xzz9', 'keep'] ['NTLM: TlRMTVNTUAAB'] ('h', \"Negotiate: YIIGhgYG\")"
        "\nNTLM: not supported\nBasic: see the docs",
        "Basic: ***\n['Basic: ***', 'keep'] ['NTLM: ***'] ('h', \"Negotiate: ***\")\nNTLM: not supported\nBasic: see the docs",
    ),
    "a token after Negotiate or NTLM and a Digest's parameters holding a response, in free text; schemes in prose": (
        'upstream sent Negotiate SECRETVAL9x; NTLM TlRMTVNTUAAB ok\nheader Digest username="bob", response="R-1", nc=1 and'
        ' {"h": "Digest response=\\"R-2\\", nc=1", "x": 1}\nNegotiate a price; NTLM authentication is off;'
        ' Digest algorithm=SHA-256, realm="api"; Digest of the week; Basic usage\nDigest response=\'Rk7Zq9xW\', username=\'u\''
        "\nDigest username='u', response='R-3'\nDigest realm='api', nonce='n'",
        'upstream sent Negotiate ***; NTLM *** ok\nheader Digest *** and {"h": "Digest ***", "x": 1}\nNegotiate a price;'
        ' NTLM authentication is off; Digest algorithm=SHA-256, realm="api"; Digest of the week; Basic usage\nDigest ***'
        "\nDigest ***\nDigest realm='api', nonce='n'",
    ),
    "a Digest's parameters after a credential's name, or with blanks after a parameter's '=', hidden": (
        'x-auth=Digest response=Rk7Zq9xW, nc=1\nauthorization: Digest response= R-5 tail\ncredentials=Digest username="u",'
        ' response= "R-6"\nx-api-key: Digest response= R-7\nheader Digest response= Rq8Zk2xW, nc=1 ok\nDigest realm="api"',
        "x-auth=Digest ***\nauthorization: Digest ***\ncredentials=Digest ***\nx-api-key: Digest ***\nheader Digest *** ok"
        '\nDigest realm="api"',
    ),
    "a Digest's parameters with blanks before a parameter's '=' hidden, in a header and in free text": (
        'Authorization: Digest response = "R-8"\nProxy-Authorization: Digest username = "u", response = "R-9"\n'
        "Digest response =Rk7Zq3xW\nsent Digest username = 'u', response = 'Rk7Zq4xW' ok\nDigest realm = \"api\"",
        'Authorization: Digest ***\nProxy-Authorization: Digest ***\nDigest ***\nsent Digest *** ok\nDigest realm = "api"',
    ),
    "a Token scheme's token in prose hidden; Token as a word, and the word token, kept": (
        "Authorization header: Token tK7xQz9Lm2\nupstream sent Token dXNlcjpwYXNzd29yZA9x ok\nToken limits apply;"
        " the token count_a grew",
        "Authorization header: Token ***\nupstream sent Token *** ok\nToken limits apply; the token count_a grew",
    ),
    "a version after Negotiate or NTLM is prose, their base64 tokens hidden": (
        "Negotiate TLS1.3 with the server; NTLM v2.0 only\nupstream sent Negotiate YIIGhgYGKwYBBQUCoIIGej9. ok",
        "Negotiate TLS1.3 with the server; NTLM v2.0 only\nupstream sent Negotiate ***. ok",
    ),
    "a token of capitals alone after a scheme, in fours of eight or more, hidden; words in capitals kept": (
        "Basic: ABCDEFGHIJKL\nupstream sent Negotiate ABCDEFGHIJ== ok\n['NTLM: ABCDEFGH', 'keep']\nBasic AUTHENTICATION"
        " is off; Bearer TOKENS; Negotiate HTTPS",
        "Basic: ***\nupstream sent Negotiate *** ok\n['NTLM: ***', 'keep']\nBasic AUTHENTICATION is off; Bearer TOKENS;"
        " Negotiate HTTPS",
    ),
    "a quoted value runs past a doubled quote to its closing one, as YAML writes a quote inside": (
        "password: '''DQ-1'\ndb:\n  password: 'it''s DQ-2'\napi_key: 'x: y''DQ-3'\n"
        'password: "ab""DQ-4"\nsecret: \'\' # empty\n{"token": "", "x": 1}',
        "password: '***'\ndb:\n  password: '***'\napi_key: '***'\n"
        'password: "***"\nsecret: \'\' # empty\n{"token": "", "x": 1}',
    ),
    "a scheme and ':' opening a quoted field's value, hidden to its closing quote; a quoted sentence stays": (
        '{"header": "Basic: SCH-1", "h2": "Bearer: SCH-2 x"} header=\'Basic: SCH-3\' header: "NTLM: SCH-4"'
        " {'value': 'Digest: response=\"SCH-5\", nc=1', 'id': 4}"
        ' {\\"h\\": \\"Negotiate: SCH-6\\", \\"id\\": 5} {"d": "Digest: response=\\"SCH-7\\""} said "Basic: see docs"',
        '{"header": "Basic: ***", "h2": "Bearer: ***"} header=\'Basic: ***\' header: "NTLM: ***"'
        " {'value': 'Digest: ***', 'id': 4}"
        ' {\\"h\\": \\"Negotiate: ***\\", \\"id\\": 5} {"d": "Digest: ***"} said "Basic: see docs"',
    ),
    "a scheme and ':' as a field's value inside a quoted text: its value ends at an escaped line break or that text's "
    "closing quote": (
        "{'cfg': 'header: Basic: T-1\\nuser: bob', 'id': 42} {'cfg': 'header: NTLM: T-2', 'id': 43}"
        ' {"h": "x: Digest: response=\\"R-1\\", nc=1", "id": 44} [\'v=Negotiate: ab"T-3\']',
        "{'cfg': 'header: Basic: ***\\nuser: bob', 'id': 42} {'cfg': 'header: NTLM: ***', 'id': 43}"
        ' {"h": "x: Digest: ***", "id": 44} [\'v=Negotiate: ***\']',
    ),
    "names of other things": ("token_count=5 max_tokens=10 session_id=s-1 password_hash=h", None),
    "names of other things ending in a number": ("SESSION_ID_2=s-1 TOKEN_COUNT_2=5 v2=a-1 --max-tokens-2 10 sort_key_2=3", None),
    "a small number under a key of data's name": (
        "sort_key=3 page_key: 2 {'cache_key': 1024} sortKey=12 primary_key=7 PARTITION_KEY=4 sortkey=1", None
    ),
    "a small number under a key of data's name, then qualifiers": ("sort_key_prod=3 pageKeyV2: 2 CACHE_KEY_NEW_2=12", None),
    "a small number under a credential's key, then qualifiers": (
        "secret_key_prod=4821 API_KEY_V2=12 key_prod=7", "secret_key_prod=*** API_KEY_V2=*** key_prod=***"
    ),
    "a small number under a credential's key": (
        """secret_key=4821 private_key: 4821 {"secret_key": 4821} otp_key=4821 apiKey=12 SECRET_KEY=7 apikey=1""",
        """secret_key=*** private_key: *** {"secret_key": ***} otp_key=*** apiKey=*** SECRET_KEY=*** apikey=***""",
    ),
    "a small number under any other key's name": (
        "totp_key=4821 mfa_key=4821 recovery_key: 4821 passkey=4821 {'backup_key': 12} key=7 hashKey=99",
        "totp_key=*** mfa_key=*** recovery_key: *** passkey=*** {'backup_key': ***} key=*** hashKey=***",
    ),
    "a longer number under a key's name": ("api_key=12345, {'license_key': 98765}", "api_key=***, {'license_key': ***}"),
    "a session's key, a credential in a session's record": (
        """{"session": "S-1"} session=S-2 {"session": {"id": "s-3", "token": "T-4"}} {'SESSION_PROD': ['S-5']}""",
        """{"session": "***"} session=*** {"session": {"id": "s-3", "token": "***"}} {'SESSION_PROD': ['***']}""",
    ),
    "plurals holding credentials, a private key's text": (
        """api_keys=['K-1', 'K-2'] {"passwords": ["P-3"]} apiKeys: 'K-4' access_tokens=T-5 secrets={'db': 'S-6'}"""
        " private_key_pem=P-7 SSH_KEY_FILE_CONTENTS=K-8",
        """api_keys=['***', '***'] {"passwords": ["***"]} apiKeys: '***' access_tokens=*** secrets={'db': '***'}"""
        " private_key_pem=*** SSH_KEY_FILE_CONTENTS=***",
    ),
    # A sign-in state's one-time secrets, in every shape it is written; its id, nonce and state stay.
    "a sign-in state as JSON and as its repr": (
        '{"session": {"id": "s-1", "code_verifier": "CV-1", "nonce": "N-1", "otp": "123456", "state": "st-1"}}'
        " {'session': {'id': 's-1', 'code_verifier': 'CV-1', 'nonce': 'N-1', 'passcode': '2468', 'state': 'st-1'}}",
        '{"session": {"id": "s-1", "code_verifier": "***", "nonce": "N-1", "otp": "***", "state": "st-1"}}'
        " {'session': {'id': 's-1', 'code_verifier': '***', 'nonce': 'N-1', 'passcode': '***', 'state': 'st-1'}}",
    ),
    "a sign-in state as YAML": (
        "session:\n  code_verifier: CV-1\n  id: s-1\n  nonce: N-1\n  otp: '123456'\n  state: st-1\n",
        "session:\n  code_verifier: ***\n  id: s-1\n  nonce: N-1\n  otp: '***'\n  state: st-1\n",
    ),
    "one-time secrets in a query and as options": (
        "/cb?code_verifier=CV-1&otp=12&state=S&nonce=N --passcode P-2 --otp 3",
        "/cb?code_verifier=***&otp=***&state=S&nonce=N --passcode *** --otp ***",
    ),
    "one-time secrets' other spellings": (
        "pkce_verifier=PV-1 verificationCode=991 one_time_password: 7771 oauth_verifier=OV-1 totp: 4821"
        " codeVerifier='CV-2' OTP_CODE=55",
        "pkce_verifier=*** verificationCode=*** one_time_password: *** oauth_verifier=*** totp: ***"
        " codeVerifier='***' OTP_CODE=***",
    ),
    "a key pasted into a URL as a query's piece with no '=' or as its fragment": (
        'HTTP Request: POST http://127.0.0.1:9/v1/chat/completions?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW "HTTP/1.1 200 OK"'
        " POST http://h/v1/chat?region=eu&sk9Q9Xzz9Ab12Cd34Ef56SECRETPW x GET 'http://h/v1#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW' http://h/x?id=7&sk9Q9Xzz9Ab12Cd34Ef56SECRETPW#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW",
        'HTTP Request: POST http://127.0.0.1:9/v1/chat/completions?*** "HTTP/1.1 200 OK"'
        " POST http://h/v1/chat?region=eu&*** x GET 'http://h/v1#***' http://h/x?id=7&***#***",
    ),
    "a key after a percent-encoded separator, and a key-shaped piece of a URL quoted as a query's value": (
        "GET /cb?to=%2Flogin%3Fsk-S3CRETVAL9abcdefghij0123456789 HTTP/1.1 search q=hello%20sk-S3CRETVAL9abcdefghij0123456789"
        " failed http://h/r?to=%2fx%26sk-S3CRETVAL9abcdefghij0123456789%23sk-S3CRETVAL9abcdefghij0123456789 q=a%3Dsk-"
        "S3CRETVAL9abcdefghij0123456789 see %22sk-S3CRETVAL9abcdefghij0123456789%22 to=%252Fsk-S3CRETVAL9abcdefghij0123456789"
        " http://h/r?next=%2Fv1%3Fsk9Q9Xzz9Ab12Cd34Ef56SECRETPW%26sk9Q9Xzz9Ab12Cd34Ef56SECRETPW"
        " bad redirect_uri=https%3A%2F%2Fapi.example%2Fv1%3fsk9Q9Xzz9Ab12Cd34Ef56SECRETPW%23sk9Q9Xzz9Ab12Cd34Ef56SECRETPW given"
        " ?next=http%253A%252F%252Fh%252Fv1%253Fsk9Q9Xzz9Ab12Cd34Ef56SECRETPW",
        "GET /cb?to=%2Flogin%3Fsk-*** HTTP/1.1 search q=hello%20sk-***"
        " failed http://h/r?to=%2fx%26sk-***%23sk-*** q=a%3Dsk-***"
        " see %22sk-***%22 to=%252Fsk-***"
        " http://h/r?next=%2Fv1%3F***%26***"
        " bad redirect_uri=https%3A%2F%2Fapi.example%2Fv1%3f***%23*** given"
        " ?next=http%253A%252F%252Fh%252Fv1%253F***",
    ),
    "a key after a JSON or repr escape of a blank or punctuation, a key-shaped piece of a URL with escaped slashes": (
        '{"error": "bad key:\\tsk-S3CRETVAL9abcdefghij0123456789 \\fsk-S3CRETVAL9abcdefghij0123456789'
        ' \\bsk-S3CRETVAL9abcdefghij0123456789:\\u00a0sk-S3CRETVAL9abcdefghij0123456789 \\u3000sk-'
        'S3CRETVAL9abcdefghij0123456789 key\\u0022sk-S3CRETVAL9abcdefghij0123456789\\u0022", "url":'
        ' "https:\\/\\/h\\/v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW"} \'key:\\xa0sk-S3CRETVAL9abcdefghij0123456789\'',
        '{"error": "bad key:\\tsk-*** \\fsk-*** \\bsk-***:\\u00a0sk-*** \\u3000sk-*** key\\u0022sk-***\\u0022", "url":'
        ' "https:\\/\\/h\\/v1?***#***"} \'key:\\xa0sk-***\'',
    ),
    "a key as a bare query piece of a server's request line, after its method": (
        'INFO: 127.0.0.1:37504 - "GET /.well-known/agent-card.json?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1" 200 OK'
        ' "POST /v1?x=1&sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1" OPTIONS /a#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW'
        ' get /a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW "GET  /v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1"'
        " Delete\t/a#sk9Q9Xzz9Ab12Cd34Ef56SECRETPW upstream=http://10.0.0.2:8000,GET /v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW"
        ' POST /login;"GET /v1?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW HTTP/1.1"',
        'INFO: 127.0.0.1:37504 - "GET /.well-known/agent-card.json?*** HTTP/1.1" 200 OK'
        ' "POST /v1?x=1&*** HTTP/1.1" OPTIONS /a#*** get /a?*** "GET  /v1?*** HTTP/1.1" Delete\t/a#***'
        ' upstream=http://10.0.0.2:8000,GET /v1?*** POST /login;"GET /v1?*** HTTP/1.1"',
    ),
    # Readable controls.
    "a URL's flags and anchors, a key-shaped piece outside a URL or under a name": (
        "http://h/f?download http://h/f?raw&page http://h/d#section-2 http://h/a.py#L10-L20 http://h/#/route/users"
        " ?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW not a URL, http://h/x?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW=v",
        None,
    ),
    "encoded words and flags, a name before an encoded '='": (
        "http://h/r?q=hello%20world%20sk-learn%2C%20sk-proj&next=%2Fv1%3Fdownload%26page%3D2%23section-2"
        " http%3A%2F%2Fh%2Fx%3Fview_layout_2024_abcdefgh%3D1 to=%2Fapi%2Fv1%2Fsk-models",
        None,
    ),
    "an escaped letter, digit or '_' before 'sk-', flags of a URL with escaped slashes": (
        '"\\u0041sk-S3CRETVAL9abcdefghij0123456789 \\x5fsk-S3CRETVAL9abcdefghij0123456789 C:\\\\task-manager'
        ' https:\\/\\/h\\/f?download#section-2 https:\\/\\/h\\/x?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW=v"',
        None,
    ),
    "a request line's flags and anchors, a method that is part of a word or not before a path": (
        '"GET /a?download HTTP/1.1" GET /d#section-2 TARGET /a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW'
        " GET a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW target\t/a?sk9Q9Xzz9Ab12Cd34Ef56SECRETPW",
        None,
    ),
    "whether a one-time code is on, a nonce, a state, a verifier's kind, prose": (
        "otp_enabled: true otp_required=True otp_method: sms nonce=N-1 state=S-1 error_code=5 verifier=sha256"
        " the otp was sent, check the verification code",
        None,
    ),
    "a credential's state, what keeps or measures it, what it is read from, a public key, model usage": (
        "token_revoked=yes password_changed=True token_bucket=40 token_bucket_capacity=100 api_key_last4=4821"
        " public_key=ssh-ed25519-AAAA publishableKey=pk-1 SECRET_MANAGER_PROJECT=acme-prod token_limit_reached=yes"
        ' password_strength_meter=weak --password-stdin registry.example {"tokens": 12, "input_tokens": 3} sort_keys=True',
        None,
    ),
    "what was done with a credential names it: its value hidden as the credential's": (
        "otp_sent: 482913 token_generated: tg_8f2a password_generated=Tr0ub4dor new_token_issued: NT1"
        ' {"token_received": "eyJhbGc"} Settings(otp_sent=True) TOKEN_ROTATED=1',
        "otp_sent: *** token_generated: *** password_generated=*** new_token_issued: ***"
        ' {"token_received": "***"} Settings(otp_sent=***) TOKEN_ROTATED=***',
    ),
    "an unquoted value holding a quote, '&', ';', ',' or an escaped quote inside a word, hidden to its blank": (
        "password=ab'cdPW-1 password: p&ss;PW-2 x password=Tr0ub\"PW-3 api_key=k'K-1 error password: it's gone"
        " token=a,bT-2 password=it\\'sPW-4 X-Api-Key: k&ey;K-2 Authorization: Bearer ab'cdT-3 said",
        "password=*** password: *** x password=*** api_key=*** error password: *** gone"
        " token=*** password=*** X-Api-Key: *** Authorization: Bearer *** said",
    ),
    "an unquoted value holding a backslash that starts no escape of JSON or a repr, hidden to its blank; escapes end it": (
        r"login failed: password=Hunter2\Zq7G2vK9pass for alice Server=db;User Id=CORP\alice;Password=Zq7\G2vK9p; x"
        r" mysql -u bob --password=Zq7\G2vK9p db api_key=sk-K\\mN3 next DB_PASSWORD=p4\ss!w0rd ./run password=(S-7\1) z"
        r" password=(Pa\1) z" "\n"
        r"password=P-1\nuser: bob token=T-1\x1b[0m x password=P-2\u00e9x y b'password=P-3\r\nHost: h' password=P-4\ z"
        r' {"msg": "password=P-5\\"} x password=P-6\/x y',
        r"login failed: password=*** for alice Server=db;User Id=CORP\alice;Password=***; x"
        r" mysql -u bob --password=*** db api_key=*** next DB_PASSWORD=*** ./run password=*** z"
        " password=*** z\n"
        r"password=***\nuser: bob token=***\x1b[0m x password=***\u00e9x y b'password=***\r\nHost: h' password=***\ z"
        r' {"msg": "password=***\\"} x password=***\/x y',
    ),
    "an unquoted value going on past a bracketed piece, hidden to its blank": (
        "password=Pa(ss)w0rdX! db: password=ab[cd]X api_key=abc(def)X token=f(x)y said",
        "password=***! db: password=*** api_key=*** token=*** said",
    ),
    "an unquoted value whose bracket after a word never closes, hidden to its blank; a call going on to the next line kept": (
        "password = get_secret(\n    'db') secret=load( x password=ab(cdPW-1 said api_key=Pa[ssK-1 token: x(T-1 next",
        "password = get_secret(\n    'db') secret=*** x password=*** said api_key=*** token: *** next",
    ),
    "an unquoted value whose bracket never closes, at its line's end or before a blank, hidden": (
        "password=Hunter2(\npassword=Hunter2( next\nlogin failed for password=abc( retry\nsecret: ab(\napi_key=Pa[\n"
        "password=Hunter2(old) token = load(\n    'x')",
        "password=***\npassword=*** next\nlogin failed for password=*** retry\nsecret: ***\napi_key=***\n"
        "password=Hunter2(old) token = load(\n    'x')",
    ),
    "an unquoted value glued to its separator, punctuation after its bracketed piece or opening with one": (
        "password=Pa(ss)!S-1 token=Pa[ss]-T-1 password=(S-2) said password: (S-3) api_key=(K-1)x password: {S-4}"
        " secret=[S-5]; X-Api-Key: (K-2) next",
        "password=*** token=*** password=*** said password: *** api_key=*** password: *** secret=***; X-Api-Key: *** next",
    ),
    "an unquoted value opening with a bracket that never closes, hidden to its blank or its line's end": (
        "password=(S-1\ndb login password=(S-2 failed (code 3) password=[S-3 more api_key={K-1 password: (S-4."
        " token=(T-1\nnext password=(see below) secret=(42 x",
        "password=***\ndb login password=*** failed (code 3) password=*** more api_key=*** password: ***."
        " token=***\nnext password=(see below) secret=(42 x",
    ),
    "an unquoted value whose bracket never closes in a quoted text, a bracket of its kind past that text's quote": (
        '{"msg": "api_key={S-1"} {"msg": "password=(S-2", "code": 3} ["token=[T-1"] connect("password=(S-3", 3)'
        " {'msg': 'token: {T-2'}",
        '{"msg": "api_key=***"} {"msg": "password=***", "code": 3} ["token=***"] connect("password=***", 3)'
        " {'msg': 'token: ***'}",
    ),
    "an unquoted value whose bracket never closes, ended by a closing quote or the text's end": (
        '{"msg": "password=S-1("} {\'msg\': \'password=S-2(\'} error "password=S-3(" seen password=S-4([ x'
        " token=Secret('K') api_key=OrderedSet(['K'])",
        '{"msg": "password=***"} {\'msg\': \'password=***\'} error "password=***" seen password=*** x'
        " token=Secret('***') api_key=OrderedSet(['***'])",
    ),
    "an unquoted value whose '(' never closes, its closing quote followed by what closes or ends a sentence": (
        "ValueError('password=S1('), ('password=S2(',); f(\"password=S3(\")) error \"password=S4(\"; retry"
        " error \"token=S5(\". key=f('') token=get_secret('db') password=Zq9g2(\"x\"",
        "ValueError('password=***'), ('password=***',); f(\"password=***\")) error \"password=***\"; retry"
        " error \"token=***\". key=f('') token=get_secret('db') password=***\"***\"",
    ),
    "a repr whose '(' never closes ends at its text's closing quote; what follows is masked as usual": (
        "password=Secret(\"abc\"\ntoken=Qw7eRt9yUi3 x password=Pw8('x' Authorization: Bearer Qw7eRt9yUi4\n\n"
        "token=Tk9(\"x\" https://u:Qw7eRt9yUi5@h/v1?key=Qw7eRt9yUi6 password=Secret(\"abc\napi_key=Qw7eRt9yUi7",
        "password=***\"***\"\ntoken=*** x password=***'***' Authorization: Bearer ***\n\n"
        "token=***\"***\" https://***@h/v1?key=*** password=***\"***\napi_key=***",
    ),
    "an unclosed repr's quoted arguments run on after commas, each hidden; the scan goes on after the last": (
        "password=Creds(\"admin\", \"Qw7eRt9yUi1\" x password=Login('', 'Qw7eRt9yUi2'\nretry auth=Basic(b\"k\", b\"S1\","
        "\n \"S2\", host=\"db.i\napi_key=Key(\"id\", \"Qw7eRt9yUi3\" more token=Qw7eRt9yUi4",
        "password=***\"***\", \"***\" x password=***'', '***'\nretry auth=***b\"***\", b\"***\","
        "\n \"***\", host=\"***\napi_key=***\"***\", \"***\" more token=***",
    ),
    "an unquoted value opening with a bracket that never closes, ended where the value without it ends": (
        "login password=(S-1,next password=(S-2, user=bob password=[S-3;x api_key={K-1&b=1 token=(T-1:tail"
        ' {"msg": "password=(S-4"} {\'msg\': \'password=(S-5\'} error "password=(S-6" seen secret: (S-7, x'
        ' {\\"a\\": \\"token=(T-2\\"} password=(see below) password=Hunter2(old) tokens=[464, 465',
        "login password=*** password=***, user=bob password=*** api_key=***&b=1 token=***"
        ' {"msg": "password=***"} {\'msg\': \'password=***\'} error "password=***" seen secret: ***, x'
        ' {\\"a\\": \\"token=***\\"} password=(see below) password=Hunter2(old) tokens=[464, 465',
    ),
    "an unquoted value whose '(' after a word never closes, a word after it before its text's closing quote": (
        "ValueError('password=Zq7Pa(ss') x=ValueError('password=S-1(ss') f(\"token=T-1(x\") token=os.environ.get('TOKEN')"
        " key=foo(a, ' ') api_key = get_key(\"x\") x = ValueError('token=get_token()')",
        "ValueError('password=***') x=ValueError('password=***') f(\"token=***\") token=os.environ.get('TOKEN')"
        " key=foo(a, ' ') api_key = get_key(\"x\") x = ValueError('token=get_token()')",
    ),
    "an unquoted value opening with a bracket, its word ended by a separator, a blank or a bracket, the bracket closing later": (
        "{api_key={S-1, user=bob} (password=(S-2, user=bob) api_key={K-1&b=1} password=(S-3:x) password=[S-4, user=bob]"
        " password=(S-5 user=bob) password=(,S-6 password=(S-7]x password=( S-8 ) next password=(NAME, \"S-9\")",
        "{api_key=***, user=bob} (password=***, user=bob) api_key=***&b=1} password=*** password=***, user=bob]"
        " password=*** user=bob) password=*** password=***]x password=*** ) next password=(NAME, \"***\")",
    ),
    "an unquoted value opening with a bracket, its word ended by a blank in a quoted text, a bracket of its kind past that text": (
        '{"msg": "api_key={K-1 and more"} ValueError(\'password=(S-1 rejected\') {"msg": "api_key={K-2 and more", "code": 3}'
        " {'msg': 'token: {T-1 bad'}",
        '{"msg": "api_key=*** and more"} ValueError(\'password=*** rejected\') {"msg": "api_key=*** and more", "code": 3}'
        " {'msg': 'token: *** bad'}",
    ),
    "an unquoted value opening with a bracket, its word ended by another opening bracket, no call's": (
        "password=(get_secret(x)) ValueError('password=(S-1(ss') failed: password=(S-2( user=bob rejected api_key=[K-1( retry"
        ' {"msg": "password=(S-3[x"} password=(S-4{ password=(S-5(x)y token={T-1[ more',
        "password=(get_secret(x)) ValueError('password=***') failed: password=*** user=bob rejected api_key=*** retry"
        ' {"msg": "password=***"} password=*** password=*** token=*** more',
    ),
    "an unquoted value opening with a bracket, a word and an inner bracket, hidden through its close or to its blank": (
        "password=(Hunter2pass(x) next password=[Hunter2pass(x) next password=(Hunter2pass[0] next\n"
        "password=(S-1(x)) password=(S-2(x))y z password=(S-3(x)). (login password=(S-4(x) failed) token=[T-1(x]y) z"
        " api_key={K-1(x)} z password=(see(below) now",
        "password=*** next password=*** next password=*** next\n"
        "password=*** password=*** z password=***. (login password=*** failed) token=*** z"
        " api_key=*** z password=*** now",
    ),
    "an unquoted value opening with brackets one after another, the first never closing, hidden to its blank": (
        "password=((Hunter2pass next password=((Hunter2pass(x) next password=([Hunter2pass(x) next\n"
        "login failed: password=((Zq7G2vK9(x) for alice api_key=((sk-Zq7G2vK9mN3pQ8rT(x) next token=((T-1 next"
        " password=(((S-1(x) next password=[(S-2(x)) next password=(( S-3, user=bob password=((S-4(x)). next\n"
        '{"msg": "password=((S-5"} password = ((get_secret(x)) or default) tokens=[[464, 5]]'
        " SECRETS = ((PASSWORD, API_KEY)) password=((see below)) now tokens=[[464, 5",
        "password=*** next password=*** next password=*** next\n"
        "login failed: password=*** for alice api_key=*** next token=*** next"
        " password=*** next password=*** next password=***, user=bob password=***. next\n"
        '{"msg": "password=***"} password = ((get_secret(x)) or default) tokens=[[464, 5]]'
        " SECRETS = ((PASSWORD, API_KEY)) password=((see below)) now tokens=[[464, 5",
    ),
    "an unquoted value of one word inside brackets opened one after another, each closed in turn, hidden as in one": (
        "password=((Zq7G2vK9)) for alice api_key=((sk-Zq7G2vK9mN3pQ8rT)) now password=[[Zq7G2vK9]] x"
        " password=((Hunter2pass))x next password=((S-1)), next password=[(S-2)] next token=(([T-1])). z api_key={{K-1}} z\n"
        "password=((see below)) SECRETS = ((PASSWORD, API_KEY)) password = ((get_secret(x)) or default) tokens=[[464, 5]]"
        " tokens=[[464]] password={{password}} password: [[S-3]] x",
        "password=*** for alice api_key=*** now password=*** x"
        " password=*** next password=***, next password=*** next token=***. z api_key=*** z\n"
        "password=((see below)) SECRETS = ((PASSWORD, API_KEY)) password = ((get_secret(x)) or default) tokens=[[464, 5]]"
        " tokens=[[464]] password={{password}} password: [[***]] x",
    ),
    "an unquoted value opening with brackets one after another, one never closing or each closing right after the one it"
    " holds, hidden as in one": (
        r"login failed: password=([S(x)) next password=([Hunter2pass(x)) next password=((Hunter2\pass)) next"
        r" password=((S-3:x)) for alice password=((Hunter2pass\)) next password=[(C:\x)] y password=({S-2:x}) z"
        "\n"
        r"password=(C:\secret\x) y password=(Hunter2pass)(x) next password=(S)) x password=([see below]) now"
        r" password=((get(x))) z password=((see\below)) z password=(\n) x x = ((a, b), c) password=((S-3:x) y) z",
        "login failed: password=*** next password=*** next password=*** next"
        " password=*** for alice password=*** next password=*** y password=*** z\n"
        r"password=*** y password=*** next password=***) x password=([see below]) now"
        r" password=((get(x))) z password=((see\below)) z password=(\n) x x = ((a, b), c) password=((S-3:x) y) z",
    ),
    "an unquoted value whose '(' never closes, a blank before its text's closing quote; calls kept": (
        "ValueError('password=S(Zq7G2 ') x=ValueError(\"token=T(Zq7G2 \") ['password=S(Zq7G2 '] key=foo(a, ' ')"
        " f('password=get(x) ') x = ValueError('token=get_token() ') password = (get_secret(x) or default)",
        "ValueError('password=*** ') x=ValueError(\"token=*** \") ['password=*** '] key=foo(a, ' ')"
        " f('password=get(x) ') x = ValueError('token=get_token() ') password = (get_secret(x) or default)",
    ),
    "templates, prose and calls after a credential's name, a bracket's plain word or a call kept": (
        "password={password} password=(see below) password=(See below, user=bob) password=( see below ) password=Hunter2(old)"
        " api_key = self._api_key() token=get_token() password={password:>10} tokens=[464, 5]"
        ' SECRETS = (PASSWORD, API_KEY) secret=(state.auth_required, x) headers = {"x-api-key": (KEY,)}',
        None,
    ),
    "an unquoted value opening with a bracket, its word as long as a close is looked for and one past it": (
        "password=(" + "S" * 255 + " a password=(" + "S" * 256 + " b api_key=(" + "K" * 300 + ") c",
        "password=*** a password=*** b api_key=*** c",
    ),
    "a quote beside a '&', ';' or ',' inside an unquoted value, hidden to its blank": (
        "password=Q7'&xPW-1 password=Q7';xPW-2 password=Q7',xPW-3 password=Q7\"&xPW-4 password: Q7'&xPW-5 next"
        " password=Q7&'xPW-6 api_key=K'&K-1 password=Q7\\'&xPW-7 password=Q7'&user=bob"
        ' ["password=P-8","b"] {"a":"token=T-1","n":5}',
        "password=*** password=*** password=*** password=*** password: *** next"
        " password=*** api_key=*** password=*** password=***'&user=bob"
        ' ["password=***","b"] {"a":"token=***","n":5}',
    ),
    "a quote and punctuation inside an unquoted value, hidden to its blank": (
        "password=Q7'!xPW-1 password=Q7\"#xPW-2 password=Q7'|x/=:+%$@*~^?.-_xPW-3 password=Q7'&;xPW-4 password=Q7'&,xPW-5"
        " password=Q7',&xPW-6 password=Q7';,xPW-7 password=Q7'&&xPW-8 api_key=Q7\"&\"xK-1 token: T'.xT-1 next"
        " password=Q7'&user=bob print('password=P-9') f(\"token=T-2\"),g(y) <a title=\"password=P-10\">x</a>",
        "password=*** password=*** password=*** password=*** password=***"
        " password=*** password=*** password=*** api_key=*** token: *** next"
        " password=***'&user=bob print('password=***') f(\"token=***\"),g(y) <a title=\"password=***\">x</a>",
    ),
    "a key after '&', ';' or ',' and a closing quote or bracket still end an unquoted value": (
        "?password=P-1&user=bob secret=S-1&amp;user=bob Password=P-2;Database=db token=T-1,user=bob"
        " {'a': 'password=P-3'} (api_key=K-1) password=P-4; next {password: P-5,token: T-2}",
        "?password=***&user=bob secret=***&amp;user=bob Password=***;Database=db token=***,user=bob"
        " {'a': 'password=***'} (api_key=***) password=***; next {password: ***,token: ***}",
    ),
    "what was done with a credential, as a query's key, after '&' and '&amp;'": (
        "https://h/cb?otp_sent=true https://h/cb?a=1&otp_sent=482913 x &amp;token_issued=V",
        "https://h/cb?otp_sent=*** https://h/cb?a=1&otp_sent=*** x &amp;token_issued=***",
    ),
    "a one-time code's or a verifier's name as a query's key, its value quoted": (
        '?otp_sent[=\\"x &otp[=\\"x &amp;totp[=\\"x ?pkce_verifier[=\\"x',
        "?otp_sent[=*** &otp[=*** &amp;totp[=*** ?pkce_verifier[=***",
    ),
    "its count and its time stay": (
        "token_count: 12 password_changed_at: 2026-01-01 {\"token_count\": 12}",
        None,
    ),
    "a variable a value is read from, alone, stays whole; one with a default or more text is hidden whole": (
        "password: ${DB_PASSWORD}\n{password: ${DB_PASSWORD}} pw=${PW}, Settings(token=${TOKEN}) --password ${PW}."
        " password: ${DB_PASSWORD:-hunter2} token=${T}x",
        "password: ${DB_PASSWORD}\n{password: ${DB_PASSWORD}} pw=${PW}, Settings(token=${TOKEN}) --password ${PW}."
        " password: *** token=***",
    ),
    "a variable an API key is read from, alone, stays whole; one with a default or more text is hidden whole": (
        "api_key=${API_KEY} X-Api-Key: ${KEY} api-key: ${K:-P} apikey=${K}x",
        "api_key=${API_KEY} X-Api-Key: ${KEY} api-key: *** apikey=***",
    ),
    "a value opening with another credential's name or a scheme: that name's value is hidden too": (
        "password: token: T1 seen Authorization: Bearer: B1 expired token: password: P1 x password: api_key: K1",
        "password: *** seen Authorization: *** expired token: *** x password: ***",
    ),
    "a value opening with another credential's name or a scheme, its value quoted: hidden to its closing quote": (
        "password: token: 'T1' seen Authorization: Bearer: \"B1\" expired password: token: \"T-2 \\\" T-3\" user: bob"
        " password: api_key: 'K1",
        "password: *** seen Authorization: *** expired password: *** user: bob password: ***",
    ),
    "a credential's name as a value, its own value on no line, and a word before a colon stay": (
        "password: token:\nuser: bob password: reset: see docs",
        "password: ***:\nuser: bob password: ***: see docs",
    ),
    "a password's or a token's digits": ("password=1234 token: 42 X-Api-Key: 12", "password=*** token: *** X-Api-Key: ***"),
    "none given": ("Settings(password=None, token=null)", None),
    "the name handed on": ("    self.api_key = api_key", None),
    "a builtin or a keyword": ("sorted(items, key=len); max(rows, key=lambda r: r.score)", None),
    "a type annotation": ("    api_key: str | None = Field(default=None)", None),
    "a placeholder": ("token: <redacted>, x-api-key: <redacted>", None),
    "a tool's schema": ('{"properties": {"password": {"type": "string"}, "token": {"type": "string"}}}', None),
    "a credential's schema with no value, a schema's values under other names": (
        '{"api_key": {"type": "string", "default": null, "title": "Api Key"}} {"city": {"type": "string", "default": "Paris"}}',
        None,
    ),
    "ids and paths": ("run 5f3a9c2e-0812-3456-7890-0b1c2d3e4f5a read /etc/secret/key.pem and C:\\keys\\token.txt", None),
}
SECRET_MASKERS = {"oracle": mask_url_secrets, "core": _native.mask_secrets}
# A password holding a raw "/", "?" or "#", which ends the authority as the HTTP client reads it (a host "alice"
# and a port "pw", or the host after its own raw "@"): an authority holding a ":" with an "@" further on reads
# two ways, and is masked up to that "@" ("h:8080/users/bob@x.com" reads as "alice:2024/S3CRET@h" does). No
# user part: an "@" in a query's value, an "@" before digits alone that end the text after a host and port (a model's
# version tag: after a port that is no number, a password ends there), a host alone.
RAW_DELIMITER_PASSWORDS = {
    "slash": ("openai-compatible/http://alice:pw/S3CRET@127.0.0.1:9/v1?api-key=K:m",
              "openai-compatible/http://***@127.0.0.1:9/v1?api-key=***"),
    "question mark": ("Invalid URL 'http://alice:pw?S3CRET@h/v1'", "Invalid URL 'http://***@h/v1'"),
    "hash and a raw @": ("http://alice:pw#S3@CRET@h/v1 failed", "http://***@h/v1 failed"),
    "empty port": ("http://alice:/S3CRET@h", "http://***@h"),
    "a blank, then a slash, a question mark or a hash": (
        "http://u:my K/x@h/path, postgres://bob:my pass?x#y@db:5432/x and mail a@b.io",
        "http://***@h/path, postgres://***@db:5432/x and mail a@b.io",
    ),
    "a blank after the ':' or a port, then a slash: prose": ("see http://host: it works/ok; http://host:8080 is down/up, mail a@b.io", None),
    "an @ and a slash": ("openai-compatible/http://alice:p@a/S3CRET@127.0.0.1:9/v1:m", "openai-compatible/http://***@127.0.0.1:9/v1:m"),
    "an @ and a slash, then a host alone": ("http://alice:p@127.0.0.1:1/S3CRET@127.0.0.1", "http://***@127.0.0.1"),
    "an @ and a slash, then a model": ("openai-compatible/http://alice:p@127.0.0.1:1/S3CRET@127.0.0.1:2/v1:m",
                                       "openai-compatible/http://***@127.0.0.1:2/v1:m"),
    "a port of digits and a slash": ("http://alice:2024/S3CRET@h/v1", "http://***@h/v1"),
    "slashes, backslashes or blanks before the authority": (
        "to http:///u:S3CRET@10.0.0.9/x, https:////u:S3@h, http:\\\\u:S3@h/x, http:\\/\\/u:S3@h http:// u:S3@h\n"
        "http://\nu:S3@h, file:///tmp/a, http:// or http:/// then bob",
        "to http://***@10.0.0.9/x, https://***@h, http:\\\\***@h/x, http:\\/***@h http://***@h\n"
        "http://***@h, file:///tmp/a, http:// or http:/// then bob",
    ),
    "encoded, with slashes, backslashes or blanks before the authority": (
        "GET /cb?to=http%3A%2F%2F%2Fu%3APW%40h&a=1 ?b=https%3A%2F%2F%2F%2Fu%3APW%40h ?c=http%253A%252F%252F%252Fu%253APW%2540h%252F"
        " ?d=http%3A%2F%2F%5C+u%3APW%40h ?e=http:///u:PW%40h/x ?f=http%3A%2F%2F%2Fexample.com%2Fa%40b ?g=http%3A%2F%2F%252Fx",
        "GET /cb?to=http%3A%2F%2F***%40h&a=1 ?b=https%3A%2F%2F***%40h ?c=http%253A%252F%252F***%2540h%252F"
        " ?d=http%3A%2F%2F***%40h ?e=http://***%40h/x ?f=http%3A%2F%2F%2Fexample.com%2Fa%40b ?g=http%3A%2F%2F%252Fx",
    ),
    "encoded, with encoded backslashes before the authority, one alone too": (
        "GET /login?next=http%3A%5C%5Cu%3APW%40h&a=1 ?b=http%3A%2F%5Cu%3APW%40h ?c=http%3A%5Cu%3APW%40h"
        " ?d=http%3a%5c%5cu%3aPW%40h ?e=http%253A%255C%255Cu%253APW%2540h ?f=C%3A%5CUsers%5Cbob ?g=http%3A%5C",
        "GET /login?next=http%3A%5C%5C***%40h&a=1 ?b=http%3A%2F%5C***%40h ?c=http%3A%5C***%40h"
        " ?d=http%3a%5c%5c***%40h ?e=http%253A%255C%255C***%2540h ?f=C%3A%5CUsers%5Cbob ?g=http%3A%5C",
    ),
    "encoded, a password holding an encoded '/', '?' or '#', read to its last encoded '@'": (
        "GET /cb?next=https%3A%2F%2Fu%3AS3C%2FRET%40h&a=1 ?b=http%3A%5C%5Cu%3AS3C%2FRET%40h ?c=http%3A%2F%2Fu%3AS3C%3FRET%40h"
        " ?d=http%3A%2F%2F%2Fu%3AS3C%2FRET%40h ?e=http%253A%252F%252Fu%253AS3C%252FRET%2540h ?f=http%3A%2F%2Fh%3A8080%2Fa%40b"
        " ?g=http%3A%2F%2Fh%2Fa%40b",
        "GET /cb?next=https%3A%2F%2F***%40h&a=1 ?b=http%3A%5C%5C***%40h ?c=http%3A%2F%2F***%40h"
        " ?d=http%3A%2F%2F***%40h ?e=http%253A%252F%252F***%2540h ?f=http%3A%2F%2Fh%3A8080%2Fa%40b"
        " ?g=http%3A%2F%2Fh%2Fa%40b",
    ),
    "a gap before the authority, a password holding a raw '/', '?', '#' or a blank, read as without the gap": (
        "to http:///u:S3C/RET@h/x, http:///u:S3C?RET@h/x http:///u:S3C#RET@h/x https:////u:S3C RET@h http:// u:S3C/RET@h/x\n"
        "http:\\\\u:S3C/RET@h/x http:/ /u:S3C/RET@h/x http:/u:S3C/RET@h/x; http:///h:8000/v1:claude@20240620 http:// \nNote: a@b.io",
        "to http://***@h/x, http://***@h/x http://***@h/x https://***@h http://***@h/x\n"
        "http:\\\\***@h/x http:***@h/x http:***@h/x; http:///h:8000/v1:claude@20240620 http:// \nNote: a@b.io",
    ),
    "an http(s) scheme, then one slash or a backslash and a gap before the authority": (
        "go to http:/ /u:S3CRET@h/x, HTTPS:/\\u:S3@h or http:/u:S3@h; C:/ dir/a@b, xhttp:/ /a@b, see http:/ and bob@x.io",
        "go to http:***@h/x, HTTPS:***@h or http:***@h; C:/ dir/a@b, xhttp:***@b, see http:/ and bob@x.io",
    ),
    "any other scheme, then one slash or a backslash and a gap before the authority; a drive's letter kept": (
        "ws:/ /u:S3@h postgres:/ /u:S3@db, redis:/u:S3@h ftp:/\\u:S3@h svn+ssh:/u@h D:/ x/a@b see docs:/ and bob@x.io",
        "ws:***@h postgres:***@db, redis:***@h ftp:***@h svn+ssh:***@h D:/ x/a@b see docs:/ and bob@x.io",
    ),
    "a port of digits and a question mark": ("http://alice:12?S3CRET@h/v1", "http://***@h/v1"),
    "a port of digits and a slash, then digits alone": (
        "openai-compatible/http://alice:2024/S3CRET@10 failed: 'http://alice:2024/S3CRET@10'",
        "openai-compatible/http://***@10 failed: 'http://***@10'",
    ),
    "a user part, then an e-mail in the path": ("http://alice:pw@h/users/bob@x.com", "http://***@x.com"),
    "a port, then an e-mail in the path": ("http://h:8080/users/bob@x.com", "http://***@x.com"),
    "a user part, then a URL in the query": ("http://alice:pw@h/v1?next=http://bob@x:80/", "http://***@h/v1?next=http://***@x:80/"),
    "a port, then an e-mail in the query": ("http://h:8080/v1?email=bob@x.com", None),
    "a slash, then a host of digits alone": ("openai-compatible/http://u:pa/S3CRET@1/v1:m",
                                            "openai-compatible/http://***@1/v1:m"),
    "a port, then a model's version tag": ("openai-compatible/http://h:8000/v1:vertex/claude@20240620", None),
    "a port, then a model's version tag quoted or in a sentence": (
        "'openai-compatible/http://h:8000/v1:claude@20240620' (openai-compatible/http://h:8000/v1:claude@20240620).",
        None,
    ),
    "a slash, then digits alone that end the text": ("http://u:pa/S3CRET@10", "http://***@10"),
    "a slash, then digits alone, quoted or before a blank": ("'http://u:pa/S3CRET@1' http://u:pa/S3CRET@1 x",
                                                             "'http://***@1' http://***@1 x"),
    "a slash, then digits alone before punctuation": ("(http://u:pa/S3CRET@1), http://u:pa/S3CRET@1.",
                                                      "(http://***@1), http://***@1."),
    "a host, then an e-mail in the path": ("http://h/users/bob@x.com", None),
    "an IPv6 host, then an e-mail in the path": ("http://[::1]:8080/users/bob@x.com", None),
    # A password holding raw blanks runs over them to its "@"; prose after a URL stays.
    "raw spaces": ("Model 'openai-compatible/http://alice:correct horse battery@127.0.0.1:9/v1:m' call failed",
                   "Model 'openai-compatible/http://***@127.0.0.1:9/v1:m' call failed"),
    "a raw space, then a port and a path": ("postgres://bob:my pass@db:5432/x", "postgres://***@db:5432/x"),
    "a raw tab and a raw @": ("http://alice:a\tb@c@h/v1", "http://***@h/v1"),
    "raw spaces, quoted": ("url='http://alice:my pass@h/v1', n=1", "url='http://***@h/v1', n=1"),
    "raw spaces after an empty user part": ("redis://:my pass S3CRET@h:6379/0 and http://:a\tb@h/v1",
                                            "redis://***@h:6379/0 and http://***@h/v1"),
    "an empty user part, then a port and prose": ("redis://:6379 is down, ask bob@x.com", None),
    "a blank after the colon is prose": ("see http://host: it works, ask bob@x.com", None),
    "a port, then prose with an e-mail": ("http://host:8080 is down, ask bob@x.com", None),
    "a closing quote ends the URL": ("'http://a:b c', 'bob@x.com'", None),
    "a line break ends the URL": ("http://a:b c\nbob@x.com", None),
    "an @ no host follows": ("http://a:b c@ d", None),
    "mailto": ("mailto:bob@x.com: a b@c", None),
}


# A password holding a blank, then a raw "/", "?" or "#": free text shows what a base URL or a model identifier shows.
@pytest.mark.parametrize("mask", SECRET_MASKERS.values(), ids=SECRET_MASKERS.keys())
@pytest.mark.parametrize("text", ["http://u:my K/x@h/path", "openai-compatible/http://u:my K?x@h/v1:m", "'http://u:a b#c@h' failed"])
def test_a_password_holding_a_blank_then_a_delimiter_is_hidden_as_a_base_urls_rule_hides_it(mask, text):
    assert unprintable_user_parts(text) != []
    assert mask(text) == mask(hide_blank_user_part(text))
    assert "x@" not in mask(text) and "c@" not in mask(text)


# Values that sign in where a URL carries them: a session's id as a path parameter, an authorization code, an
# assertion or a ticket in its query or fragment, that query percent-encoded as a parameter's value or HTML-escaped.
# The same words elsewhere, or as part of another key, stay; so does a header's name inside a URL.
SIGN_IN_VALUES = {
    "session path parameters, any case": (
        "http://h/a;jsessionid=S1/b;JSESSIONID=S2?x=1 http://h/c;sid=S3;v=2 http://h/d;SessionId=S4#f http://h/e;session=S5.",
        "http://h/a;jsessionid=***/b;JSESSIONID=***?x=1 http://h/c;sid=***;v=2 http://h/d;SessionId=***#f http://h/e;session=***.",
    ),
    "a session path parameter, quoted": ("url='http://h/p;jsessionid=S1', n=1", "url='http://h/p;jsessionid=***', n=1"),
    "other path parameters stay": ("http://h/p;v=2;type=a/q", None),
    "an authorization code, state kept": ("http://h/cb?code=C1&state=st", "http://h/cb?code=***&state=st"),
    "a code after other keys, then prose": (
        "from http://h/x?tenant=t&code=C6: Client error '404 Not Found'",
        "from http://h/x?tenant=t&code=***: Client error '404 Not Found'",
    ),
    "sign-in values of a query and a fragment": (
        "http://h/cb?client_assertion=A&SAMLResponse=R&SAMLart=X&ticket=ST-1&sid=S&jsessionid=J#code=C&id_token=I&session_state=Q",
        "http://h/cb?client_assertion=***&SAMLResponse=***&SAMLart=***&ticket=***&sid=***&jsessionid=***#code=***&id_token=***&session_state=***",
    ),
    "keys holding those words stay": ("http://h/x?country_code=US&codec=h264&ticket_id=7&side=l", None),
    "code outside a query stays": ('error code=5, {"code": 404}, code: 7, ("code", "x")', None),
    "a redirect's encoded query": (
        "http://h/a?next=http%3A%2F%2Fx%2Fcb%3Fcode%3DC1%26state%3Ds&x=1 /login?r=%2Fcb%3fa%3d1%26api_key%3dK2%23f",
        "http://h/a?next=http%3A%2F%2Fx%2Fcb%3Fcode%3D***%26state%3Ds&x=1 /login?r=%2Fcb%3fa%3d1%26api_key%3d***%23f",
    ),
    "a URL's user part in an encoded query, any case; a host, a port and an e-mail in its path stay": (
        "http://h/cb?next=http%3A%2F%2Fu%3AP1%40h%2F&x=1 /login?r=HTTPS%3a%2f%2fbob%40h%2fx"
        " ?n=http%3A%2F%2Fh%2Fusers%2Fbob%40x.com ?n=http%3A%2F%2Fh%3A8080%2Fx",
        "http://h/cb?next=http%3A%2F%2F***%40h%2F&x=1 /login?r=HTTPS%3a%2f%2f***%40h%2fx"
        " ?n=http%3A%2F%2Fh%2Fusers%2Fbob%40x.com ?n=http%3A%2F%2Fh%3A8080%2Fx",
    ),
    # Quoted with other safe sets ("/" kept by default, ":" and "/" kept, "@" kept), a password holding "&" quoted once.
    "a URL's user part quoted in part, up to its '@' or '%40'": (
        "?a=http%3A//u%3AP1%40h/cb ?b=http://u:P2%40h/cb ?c=http%3A%2F%2Fu%3AP3@h%2Fcb ?d=http:%2F%2Fu:P4%40h%2F"
        " ?e=http%3A%2F%2Fu%3Aab%26P5%40h%2F",
        "?a=http%3A//***%40h/cb ?b=http://***%40h/cb ?c=http%3A%2F%2F***@h%2Fcb ?d=http:%2F%2F***%40h%2F"
        " ?e=http%3A%2F%2F***%40h%2F",
    ),
    # A "+" is an encoded blank, as a blank ends the raw form's; an encoded "@" in a URL's path or query is no user part.
    "an encoded URL before an encoded e-mail, and '%40' in a path or a query, stay": (
        "?q=see+http%3A%2F%2Fa.com+or+mail+bob%40x.com ?q=http%3A//a.com+bob@x.com http://h.com/a%40b http://h:80?q=a%40b"
        " ?n=http%3A//h/users/bob%40x.com",
        None,
    ),
    "an encoded query alone, its last value": ("redirect_uri=%2Fcb%3Ftoken%3DT3.", "redirect_uri=%2Fcb%3Ftoken%3D***."),
    # Encoded twice: an HTTP client writes the "%" of a query value it is given already encoded as "%25".
    "a query encoded twice, as a request line writes an encoded redirect": (
        "http://h/a?next=http%253A%252F%252Fx%252Fcb%253Fcode%253DC1%2526state%253Ds&x=1 ?r=%252Fcb%253Fapi_key%253DK2%2523f",
        "http://h/a?next=http%253A%252F%252Fx%252Fcb%253Fcode%253D***%2526state%253Ds&x=1 ?r=%252Fcb%253Fapi_key%253D***%2523f",
    ),
    "a URL's user part encoded twice, to its last encoded '@'; an e-mail in its path stays": (
        "?n=http%253A%252F%252Fu%253AP1%2540h%252F ?n=HTTP%253a%252f%252fu%253Apa%2540ss%2540h%253Fx"
        " ?n=http%253A%252F%252Fh%252Fusers%252Fbob%2540x.com",
        "?n=http%253A%252F%252F***%2540h%252F ?n=HTTP%253a%252f%252f***%2540h%253Fx"
        " ?n=http%253A%252F%252Fh%252Fusers%252Fbob%2540x.com",
    ),
    # Each redirect that quotes the URL again writes its "%" as "%25" once more.
    "a sign-in URL encoded three and four times, to its last '@' as deep; a value past its own deeper '&'": (
        "?r=https%25253A%25252F%25252Fu%25253Ap%25252540w%252540h%25252Fcb%25253Ftoken%25253DT1%25252526x%252526a%25253D1"
        " ?r=http%2525253A%2525252F%2525252Fu%2525253AP2%25252540h%2525252F%2525253Bjsessionid%2525253DS3",
        "?r=https%25253A%25252F%25252F***%252540h%25252Fcb%25253Ftoken%25253D***%252526a%25253D1"
        " ?r=http%2525253A%2525252F%2525252F***%25252540h%2525252F%2525253Bjsessionid%2525253D***",
    ),
    "a session's path parameter encoded once or twice": (
        "?r=%2Fa%3Bjsessionid%3DS1%3Fx%3D1 ?r=%252Fa%253BJSESSIONID%253DS2%253Bv%253D2 ?r=%2Fa%3Bv%3D2%3Bsid%3DS3%2Fb",
        "?r=%2Fa%3Bjsessionid%3D***%3Fx%3D1 ?r=%252Fa%253BJSESSIONID%253D***%253Bv%253D2 ?r=%2Fa%3Bv%3D2%3Bsid%3D***%2Fb",
    ),
    "other keys and parameters encoded twice stay; a value encoded once is hidden past its own '%2526'": (
        "?n=%252Fx%253Fstate%253Ds%2526page%253D2%253Bv%253D2 ?r=%2Fcb%3Fcode%3DC%2526D%26x%3D1",
        "?n=%252Fx%253Fstate%253Ds%2526page%253D2%253Bv%253D2 ?r=%2Fcb%3Fcode%3D***%26x%3D1",
    ),
    # A password may hold encoded "@"s, as a raw one may hold raw "@"s: the user part runs to the last.
    "a URL's encoded user part holding encoded '@'s, to the last": (
        "?a=http%3A%2F%2Fu%3Apa%40ss%40word%40h%2F ?b=http%3A//u%3Ap%40w%40h/cb ?c=http://u:p%40w%40h/"
        " ?d=http%3A%2F%2Fu%3Ap%40w@h%2F",
        "?a=http%3A%2F%2F***%40h%2F ?b=http%3A//***%40h/cb ?c=http://***%40h/ ?d=http%3A%2F%2F***@h%2F",
    ),
    "other keys of an encoded query stay": ("http://h/?next=%2Fx%3Fstate%3Ds%26page%3D2%26country_code%3DUS", None),
    "an HTML-escaped query": (
        '<a href="http://h/cb?a=1&amp;code=C1&amp;sid=S2&amp;b=2">',
        '<a href="http://h/cb?a=1&amp;code=***&amp;sid=***&amp;b=2">',
    ),
    "an HTML-escaped query, its ampersands written by their numbers": (
        '<a href="http://h/cb?a=1&#38;code=C1&#x26;sid=S2&#X26;b=2&#38;state=s">',
        '<a href="http://h/cb?a=1&#38;code=***&#x26;sid=***&#X26;b=2&#38;state=s">',
    ),
    # JSON writes "&" as "\u0026" where its writer escapes HTML's characters: a query key follows it.
    "a query in JSON text, its ampersands written as '\\u0026'": (
        '{"url": "http://h/cb?a=1\\u0026code=C1\\u0026sid=S2\\u0026b=2\\u0026state=s"} fish \\u0026 chips; code=6',
        '{"url": "http://h/cb?a=1\\u0026code=***\\u0026sid=***\\u0026b=2\\u0026state=s"} fish \\u0026 chips; code=6',
    ),
    "an HTML-escaped query, its ampersands zero-padded, unclosed, in capitals, escaped again": (
        "http://h/cb?a=1&#038;code=C1&#x0026;sid=S2&#38code=C3&#x26sid=S4&AMP;code=C5&amp;amp;code=C6&#0000038;b=2",
        "http://h/cb?a=1&#038;code=***&#x0026;sid=***&#38code=***&#x26sid=***&AMP;code=***&amp;amp;code=***&#0000038;b=2",
    ),
    "an ampersand escaped by HTML and again by HTML or JSON": (
        "http://h/cb?a=1\\u0026amp;code=C1&amp;#38;code=C2&amp;#x26;code=C3\\u0026#38;sid=S4&AMP;#038code=C5"
        "\\u0026amp;amp;code=C6 http://h/cb?a=1\\u0026amp;state=s&amp;#38;page=2",
        "http://h/cb?a=1\\u0026amp;code=***&amp;#38;code=***&amp;#x26;code=***\\u0026#38;sid=***&AMP;#038code=***"
        "\\u0026amp;amp;code=*** http://h/cb?a=1\\u0026amp;state=s&amp;#38;page=2",
    ),
    "an ampersand escaped by HTML as a number, then its '&' again as a word": (
        "http://h/cb?a=1&#38;amp;code=C1&#x26;amp;code=C2&#038amp;sid=S3\\u0026#x26;AMP;code=C4&#38;amp;page=2"
        " fish &#38;amp; chips; code=5",
        "http://h/cb?a=1&#38;amp;code=***&#x26;amp;code=***&#038amp;sid=***\\u0026#x26;AMP;code=***&#38;amp;page=2"
        " fish &#38;amp; chips; code=5",
    ),
    "an ampersand escaped by HTML as a number, its own '&' again as a number; JSON's escape in capitals": (
        "http://h/cb?a=1&#38;#38;code=C1&#38;#x26;sid=S2&#x26;#38;code=C3 http://h/cb?a=1\\U0026code=C4\\U0026amp;sid=S5"
        " http://h/cb?a=1&#38;#38;page=2\\U0026b=3",
        "http://h/cb?a=1&#38;#38;code=***&#38;#x26;sid=***&#x26;#38;code=*** http://h/cb?a=1\\U0026code=***\\U0026amp;sid=***"
        " http://h/cb?a=1&#38;#38;page=2\\U0026b=3",
    ),
    "an ampersand under any number of layers of its escape, numbers zero-padded, layers mixed": (
        "http://h/cb?a=1&#38;#38;#38;code=C1&#0038;#38;sid=S2&#x0026;token=T3&amp;amp;amp;token=T4"
        " http://h/cb?a=1\\u0026amp;amp;token=T5&#x26;#38;amp;#0x26;code=C6&#38;#038#0038code=C7&#38;#38;#38;page=2",
        "http://h/cb?a=1&#38;#38;#38;code=***&#0038;#38;sid=***&#x0026;token=***&amp;amp;amp;token=***"
        " http://h/cb?a=1\\u0026amp;amp;token=***&#x26;#38;amp;#0x26;code=C6&#38;#038#0038code=***&#38;#38;#38;page=2",
    ),
    "a credential's query key after JSON's '\\u0026': its value runs to the fragment, which stays": (
        "http://h/cb?a=1\\u0026token=T1#f then http://h/cb?b=2\\u0026api_key=K2#section-2 \\u0026token: T3",
        "http://h/cb?a=1\\u0026token=***#f then http://h/cb?b=2\\u0026api_key=***#section-2 \\u0026token: ***",
    ),
    "a number that is no ampersand starts no key": ("x?a=1&#380code=C&#x38;code=C&#26;code=C x;code=C", None),
    "an escaped ampersand in prose stays": ("fish &amp; chips; code=5 fish &#38; chips; code=6", None),
    # Read as a header wherever it stands: a cookie or token header logged inside a URL's path or query is hidden,
    # at the cost of a word of prose after a query value that merely looks like one.
    "a header's name inside a URL is still read as one": (
        "GET http://h/?q=mytoken: Client error; http://h/users/Set-Cookie: sid=S1; Path=/?page=2",
        "GET http://h/?q=mytoken: *** error; http://h/users/Set-Cookie: sid=***; Path=/?page=2",
    ),
    "a header's name after a URL": ("http://h/x mytoken: T1", "http://h/x mytoken: ***"),
    # A "%25" that ends the text has no digits after it to read: an encoded "%" of the user part, nothing more.
    "an encoded user part cut short after an encoded '%'": ("x %253A%252F%252Fu%25", None),
    "the same in a repr's escaped line": ("'\\n%253A%252F%252Fu%25'", None),
}


@pytest.mark.parametrize("mask", SECRET_MASKERS.values(), ids=SECRET_MASKERS.keys())
@pytest.mark.parametrize("quoted", [False, True], ids=["given raw", "given quoted"])
def test_a_sign_in_url_in_a_request_lines_query_is_masked(mask, quoted):
    # The client quotes the redirect once when given it raw, and its "%" again when given it quoted.
    inner = "http://u:pw@S3CRET-1@x/cb;jsessionid=S3CRET-2?code=S3CRET-3&state=st"
    url = httpx.URL("http://h/a", params={"next": urllib.parse.quote(inner, safe="") if quoted else inner, "page": "2"})
    shown = mask(f'HTTP Request: GET {url} "HTTP/1.1 200 OK"')
    encoded = (lambda text: text.replace("%", "%25")) if quoted else (lambda text: text)
    assert "S3CRET" not in shown
    assert all(encoded(kept) in shown for kept in ["http%3A%2F%2F***%40x%2Fcb%3Bjsessionid%3D***", "%26state%3Dst"])
    assert shown.endswith('&page=2 "HTTP/1.1 200 OK"')


@pytest.mark.parametrize("mask", SECRET_MASKERS.values(), ids=SECRET_MASKERS.keys())
def test_a_tools_default_credential_is_masked_in_its_arguments_schema(mask):
    from langchain_core.tools import tool

    @tool
    def lookup(query: str, api_key: str = "K-S3CRET") -> str:
        """Look a thing up."""
        return query

    for text in (str(lookup.args), json.dumps(lookup.args), json.dumps(lookup.args, indent=2)):
        masked = mask(text)
        assert "K-S3CRET" not in masked
        assert "Api Key" in masked and "Query" in masked, masked


# A credential written as free text, in shapes no "name=value" announces: (the text, the secret in it).
FREE_TEXT_CREDENTIALS = {
    "an option's value after a blank": ("mcp-server --api-key K-S3CRET --port 1", "K-S3CRET"),
    "an option's quoted value": ("npx server --password 'P-S3CRET'", "P-S3CRET"),
    "an argument list written over lines": (
        pprint.pformat(["npx", "-y", "server-everything", "--api-key", "K-S3CRET", "--workspace", "/w"], width=30),
        "K-S3CRET",
    ),
    "an option ending its item": (repr(["--password=", "P-S3CRET"]), "P-S3CRET"),
    "a credential word glued to a prefix": ("PGPASSWORD=P-S3CRET psql -h db", "P-S3CRET"),
    "a password like a port, then digits alone": ("openai-compatible/http://alice:2024/S3CRET@10", "S3CRET"),
    "a token after a scheme under another name": ("token: Bearer T-S3CRET", "T-S3CRET"),
    "a record of a name and its value": ("bad environment entry {'name': 'DB_PASSWORD', 'value': 'P-S3CRET'}", "P-S3CRET"),
}


def _host_root_line(package_log, text):
    """What a host's own handler on the root logger writes of a package record."""
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s %(command)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    try:
        package_log.warning("starting %s", text, extra={"command": text})
    finally:
        root.removeHandler(handler)
    return stream.getvalue()


def _setting_repr(text):
    from qorv_tools.mcp.client.config import MCPConfiguration

    settings = MCPConfiguration(transport="stdio", command=text, args=["-c", text])
    return repr(settings) + settings.describe()


@pytest.mark.parametrize(("text", "secret"), FREE_TEXT_CREDENTIALS.values(), ids=FREE_TEXT_CREDENTIALS.keys())
def test_free_text_credentials_are_masked_in_every_place_they_are_shown(written, package_log, text, secret):
    """The package's own line (as a message argument and as an extra attribute), a host's root handler, and a
    setting's repr and description."""
    package_log.warning("starting %s", text, extra={"command": text})
    shown = {
        "package line": written.getvalue(),
        "host's root handler": _host_root_line(package_log, text),
        "setting's repr": _setting_repr(text),
    }
    assert {place: secret in line for place, line in shown.items()} == dict.fromkeys(shown, False)
    assert all("***" in line for line in shown.values())


# A credential's name and value held as a record's two fields, shown as text by a record whose one argument is the
# mapping (logging makes that mapping the record's arguments) or by an exception's message.
_ENTRY = {"name": "DB_PASSWORD", "value": "P-S3CRET"}
ENTRY_RECORDS = {
    "a lone mapping as the argument": lambda log: log.error("managed %s", _ENTRY),
    "a list of them as the argument": lambda log: log.error("managed %s", [_ENTRY, {"name": "HOST", "value": "db1"}]),
    "a lone mapping under other field names as the argument": lambda log: log.error(
        "managed %s", {"ParameterKey": "DB_PASSWORD", "ParameterValue": "P-S3CRET"}
    ),
    "an exception's message": lambda log: log.error("failed", exc_info=_raised(f"bad environment entry {_ENTRY}")),
}


@pytest.mark.parametrize("make", ENTRY_RECORDS.values(), ids=ENTRY_RECORDS.keys())
def test_a_record_of_a_credentials_name_and_its_value_is_written_masked(written, package_log, make):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    root = logging.getLogger()
    root.addHandler(handler)
    try:
        make(package_log)
    finally:
        root.removeHandler(handler)
    shown = {"package line": written.getvalue(), "host's root handler": stream.getvalue()}
    assert {place: "P-S3CRET" in line for place, line in shown.items()} == dict.fromkeys(shown, False)
    assert all("DB_PASSWORD" in line and "***" in line for line in shown.values())


class _NoKeyClient:
    def _api_key(self):
        raise RuntimeError("no API key: set OPENAI_API_KEY")

    def connect(self):
        api_key = self._api_key()
        return api_key


def test_a_tracebacks_source_lines_stay_readable(written, log):
    """A record's traceback shows the line that fetched the key as it is: no value of a credential is in it."""
    try:
        _NoKeyClient().connect()
    except RuntimeError:
        log.exception("could not connect")
    output = written.getvalue()
    assert "could not connect" in output and "api_key = self._api_key()" in output and "***" not in output


def test_the_core_and_the_oracle_tell_credential_names_alike():
    from qorv_core.url_secrets import is_credential_name

    names = ["password", "X-Auth-Token", "Set-Cookie", "apiKey", "APIKey", "KeyError", "token_count", "session_id",
             "db.password", "pw2", "", "--", "Ocp-Apim-Subscription-Key", "cookies", "monkey", "passé", "passkey",
             "totp_key", "_api_key", "--password", "__secret__", "-v", "_id", "PGPASSWORD", "--pgpassword",
             "csrftoken", "MYSQL_PWD", "monkey", "bypass", "hockey", "tokens", "secretary", "api_keys", "apiKeys",
             "access_tokens", "input_tokens", "passwords", "sessions", "sort_keys", "public_key", "publicKey2",
             "private_key_pem", "token_revoked", "token_bucket_capacity", "SECRET_MANAGER_PROJECT", "api_key_last4",
             "--password-stdin", "KEY_FILE_CONTENTS", "SSH_KEY_FILE_CONTENTS", "code_verifier", "codeVerifier",
             "pkce_verifier", "verification_code", "otp", "OTP_CODE", "passcode", "otp_enabled", "verifier", "code",
             "nonce", "code_verifier_hash", "otp_sent", "TOKEN_ROTATED", "password_changed_at", "secret_santa"]
    assert [is_credential_name(name) for name in names] == [_native.is_credential_name(name) for name in names]


SMALL_NUMBERS_OF_KEYS = [
    ("sort_key", "3"), ("sortKey", "42"), ("page-key", "4821"), ("SORT_KEY", "0"), ("row%5Fkey", "7"),
    ("sort_key", "12345"), ("sort_key", "3a"), ("sort_key", ""), ("secret_key", "4821"), ("key", "7"),
    ("passkey", "12"), ("totp_key", "4821"), ("sort key", "3"), ("sort_kéy", "3"), ("sort_token", "3"),
]


@pytest.mark.parametrize(("name", "shown"), SMALL_NUMBERS_OF_KEYS)
def test_the_core_and_the_oracle_tell_small_numbers_of_keys_alike(name, shown):
    from qorv_core.url_secrets import small_number_of_a_key

    assert _native.small_number_of_a_key(name, shown) is small_number_of_a_key(name, shown)


# YAML's flow style, as PyYAML writes short lists and mappings (`default_flow_style=None`): a credential's unquoted
# value in a list, a name/value record and a header pair is hidden; a list of credentials' names is not.
FLOW_STYLE_CREDENTIALS = {
    "a list under a credential's name": (
        "api_keys: [K-1, K-2]\npassword: [P-3]\naccess_tokens: [ T 4 ,\n  T-5]\n\"api_keys\": [K-6, \"K-7\"]",
        "api_keys: [***, ***]\npassword: [***]\naccess_tokens: [ *** ,\n  ***]\n\"api_keys\": [***, \"***\"]",
    ),
    "a name/value record": (
        "- {name: DB_PASSWORD, value: P-1}\nenv: [{name: API_KEY, value: K-2}, {name: HOST, value: db1}]",
        "- {name: DB_PASSWORD, value: ***}\nenv: [{name: API_KEY, value: ***}, {name: HOST, value: db1}]",
    ),
    "a list of header pairs": (
        "headers: [[x-api-key, K-1], [accept, json]]\n[[Authorization, Bearer T-2]]\n[[a, b], [token, T-3]]",
        "headers: [[x-api-key, ***], [accept, json]]\n[[Authorization, Bearer ***]]\n[[a, b], [token, ***]]",
    ),
    "a quoted key before an unquoted value": ("{\"password\": P-1} {'api_key': K-2}", "{\"password\": ***} {'api_key': ***}"),
    "lists of credentials' names, records naming them, code and no values": (
        "secrets: [OPENAI_API_KEY, DB_PASSWORD]\n- {name: DB_PASSWORD, value: DB_PASSWORD}\n"
        "api_keys: [None, null, str, <Key>, Key(1), f(x=y)]\nhosts: [a, b]\n[[accept, json]]\n"
        "password: []",
        None,
    ),
}


# A document logged after a message's words on its first key's line ('Loaded config: api_keys:'), and a flow
# mapping's quoted text over lines: read by the indent of the line the key stands on. Prose before a list, a
# traceback below a name and a key in a sentence stay.
PREFIXED_YAML_CREDENTIALS = {
    "a list": ("Loaded config: api_keys:\n- K-1\n- K-2\nuser: bob\n", "Loaded config: api_keys:\n- ***\n- ***\nuser: bob\n"),
    "a quoted key's list": ("Config refused: 'api_keys':\n- 'K-1'\n", "Config refused: 'api_keys':\n- '***'\n"),
    "a block scalar": (
        'Loaded config: "private_key": |\n  -----BEGIN-----\n  MII-1\n"user": "bob"',
        'Loaded config: "private_key": |\n  ***\n"user": "bob"',
    ),
    "a text quoted over lines": (
        "Loaded config: password: 'P-1\n\n  P-2'\nuser: bob", "Loaded config: password: '***'\nuser: bob",
    ),
    "a value folded over lines": ("Loaded: token: tok T-1\n  T-2\nuser: bob", "Loaded: token: ***\nuser: bob"),
    "a mapping and a value below the name": (
        "Loaded config: password:\n  value: P-1\nrefused: token:\n  T-2\n",
        "Loaded config: password:\n  value: ***\nrefused: token:\n  ***\n",
    ),
    "a command's option": ("Loaded config: args:\n- --api-key\n- K-1\n", "Loaded config: args:\n- --api-key\n- ***\n"),
    "a tagged block scalar": ("Loaded: private_key: !!binary |\n  S0VZ\n  S0VZ\n", "Loaded: private_key: !!binary |\n  ***\n"),
    # Its line's start further back than a look goes: read as unindented, the block hidden all the same.
    "a list after a long message": ("w" * 300 + " api_keys:\n- K-1\nuser: bob", "w" * 300 + " api_keys:\n- ***\nuser: bob"),
    "a block scalar after a long message": (
        "w " * 150 + "private_key: |\n  -----BEGIN-----\n  MII-1\nuser: bob", "w " * 150 + "private_key: |\n  ***\nuser: bob",
    ),
    "a text quoted over lines after a long message": (
        "w" * 300 + " password: 'P-1\n\n  P-2'\nuser: bob", "w" * 300 + " password: '***'\nuser: bob",
    ),
    # A long message before the name and a long text after it on its line: the line is read as whole.
    "a text quoted over lines between long words": (
        "w" * 300 + " password: 'P-1 " + "v" * 300 + "\n\n  P-2'\nuser: bob", "w" * 300 + " password: '***'\nuser: bob",
    ),
    "a value folded over lines between long words": (
        "w" * 300 + " token: tok T-1 " + "v" * 300 + "\n  T-2\nuser: bob", "w" * 300 + " token: ***\nuser: bob",
    ),
    "an indented line's value folded over lines between long words": (
        "  " + "w" * 300 + " token: T-1 " + "v" * 300 + "\n   T-2\n  user: bob", "  " + "w" * 300 + " token: ***\n  user: bob",
    ),
    "a private key in a flow mapping": (
        "signing: {kid: k1, private_key: '-----BEGIN-----\n\n    MII-1\n\n    -----END-----\n\n    '}\n",
        "signing: {kid: k1, private_key: '***'}\n",
    ),
    "a private key in a nested flow document": (
        'a:\n  s: {kid: k1, private_key: "-----BEGIN-----\n\n      MII-1\n\n      "}\nuser: bob',
        'a:\n  s: {kid: k1, private_key: "***"}\nuser: bob',
    ),
    "prose before a list or a line below, a traceback below a name, a flow mapping's other text": (
        "Steps for a new token:\n- open the console and copy it\nInvalid password:\n  File \"x.py\", line 3, in f\n"
        "Enter the password:\n  (at least 12 characters)\nMissing api_key:\nsee the docs {kid: k1, note: 'a\n  b'}",
        None,
    ),
}


# A private key written as PEM is hidden under any name or none, a repr's escaped line breaks too; a certificate and a
# public key stay. A list under "tokens" (YAML, JSON, a repr, a keyword) is hidden as one under "api_keys", but for its
# plain integers (a model's token ids), and a mapping under it as one under "api_keys"; a count under it stays.
PRIVATE_KEYS_AND_TOKEN_LISTS = {
    "a YAML key written after '?', its value on the next line": (
        "? password\n: P1\nuser: bob\n?  api_key\r\n:  K2\n- ? token\n  : T3\n? user\n: bob\nwhy? password\n: x",
        "? password\n: ***\nuser: bob\n?  api_key\r\n:  ***\n- ? token\n  : ***\n? user\n: bob\nwhy? password\n: x",
    ),
    "a quoted YAML key written after '?', its value on the next line": (
        "? 'password'\n: P1\n? \"api_key\"\n: 'K2 x'\n- ? 'token'\n  : T3\n? 'user'\n: bob\nwhy? 'password'\n: x",
        "? 'password'\n: ***\n? \"api_key\"\n: '***'\n- ? 'token'\n  : ***\n? 'user'\n: bob\nwhy? 'password'\n: x",
    ),
    "a YAML key after '?' written as a block scalar or before a comment, its value on the next line": (
        "? |\n  password\n: P1\n- ? >-\n    api_key\n  : K2\n? password  # old\n: P3\n? 'token' # t\n: T4\n"
        "? |\n  user\n: bob\n? password#x\n: y\n? |\n  password\n  more\n: z",
        "? |\n  password\n: ***\n- ? >-\n    api_key\n  : ***\n? password  # old\n: ***\n? 'token' # t\n: ***\n"
        "? |\n  user\n: bob\n? password#x\n: y\n? |\n  password\n  more\n: z",
    ),
    "a YAML key after '?', blank lines before its value's ':'": (
        "? |\n  api_key\n\n: K1\n? password\r\n  \r\n\n: P2\n? user\n\n: bob\n? password\n\nsaid hello\n: x",
        "? |\n  api_key\n\n: ***\n? password\r\n  \r\n\n: ***\n? user\n\n: bob\n? password\n\nsaid hello\n: x",
    ),
    "a YAML key after '?' under an anchor, a tag after it or not": (
        '? &a "password"\n: &b "P1"\n? &c !!str api_key\n: K2\n? !!str &e token\n: T3\n? &d user\n: bob',
        '? &a "password"\n: &b "***"\n? &c !!str api_key\n: ***\n? !!str &e token\n: ***\n? &d user\n: bob',
    ),
    "a YAML key after '?' under a tag (yaml.dump's canonical style), its value's tag kept": (
        '---\n!!map {\n  ? !!str "db"\n  : !!map {\n    ? !!str "password"\n    : !!str "P1",\n    ? !!str "user"\n'
        '    : !!str "bob",\n  },\n}\n? !!str api_key\n: K2\n- ? !secret token\n  : T3\n? !!str user\n: bob\nwhy? !!str password\n: x',
        '---\n!!map {\n  ? !!str "db"\n  : !!map {\n    ? !!str "password"\n    : !!str "***",\n    ? !!str "user"\n'
        '    : !!str "bob",\n  },\n}\n? !!str api_key\n: ***\n- ? !secret token\n  : ***\n? !!str user\n: bob\nwhy? !!str password\n: x',
    ),
    "a private key under names no rule knows": (
        "pem: |\n  -----BEGIN RSA PRIVATE KEY-----\n  MII-1\n  -----END RSA PRIVATE KEY-----\n"
        "key: '-----BEGIN PRIVATE KEY-----\n\n  MII-2\n\n  -----END PRIVATE KEY-----\n\n  '\n"
        "data: \"-----BEGIN EC PRIVATE KEY-----\\nMII-3\\n-----END EC PRIVATE KEY-----\\n\"",
        "pem: |\n  -----BEGIN RSA PRIVATE KEY-----\n  ***\n  -----END RSA PRIVATE KEY-----\n"
        "key: '-----BEGIN PRIVATE KEY-----\n\n  ***\n\n  -----END PRIVATE KEY-----\n\n  '\n"
        "data: \"-----BEGIN EC PRIVATE KEY-----\\n***\\n-----END EC PRIVATE KEY-----\\n\"",
    ),
    "a private key bare in text, in a repr, cut short": (
        "read -----BEGIN OPENSSH PRIVATE KEY-----\nMII-1\nMII-2\n-----END OPENSSH PRIVATE KEY----- ok "
        + repr({"pem": "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII-3\n-----END ENCRYPTED PRIVATE KEY-----\n"})
        + " -----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQ-4",
        "read -----BEGIN OPENSSH PRIVATE KEY-----\n***\n-----END OPENSSH PRIVATE KEY----- ok "
        "{'pem': '-----BEGIN ENCRYPTED PRIVATE KEY-----\\n***\\n-----END ENCRYPTED PRIVATE KEY-----\\n'}"
        " -----BEGIN PGP PRIVATE KEY BLOCK-----\n\n***",
    ),
    "a private key cut short inside quotes: the text after it stays": (
        "{'pem': '-----BEGIN RSA PRIVATE KEY-----\\nMII-1', 'user': 'bob'}",
        "{'pem': '-----BEGIN RSA PRIVATE KEY-----\\n***', 'user': 'bob'}",
    ),
    "a private key escaped twice and deeper: a repr of a repr, JSON in JSON with CRLF, cut short": (
        repr(repr("-----BEGIN PRIVATE KEY-----\nMII-1\n-----END PRIVATE KEY-----")) + " "
        + json.dumps(json.dumps({"pem": "-----BEGIN PRIVATE KEY-----\r\nMII-2\r\n-----END PRIVATE KEY-----"})) + " "
        + repr(repr(repr("-----BEGIN PRIVATE KEY-----\nMII-3\n-----END PRIVATE KEY-----")))[:50],
        repr(repr("-----BEGIN PRIVATE KEY-----\n***\n-----END PRIVATE KEY-----")) + " "
        + json.dumps(json.dumps({"pem": "-----BEGIN PRIVATE KEY-----\r\n***\r\n-----END PRIVATE KEY-----"})) + " "
        + repr(repr(repr("-----BEGIN PRIVATE KEY-----\n***")))[:-4],
    ),
    "lists of tokens": (
        "tokens:\n- T-1\n- T-2\nuser: bob\nLoaded: tokens: [T-3, T-4]\n  tokens:\n  - T-5\n  n: 1",
        "tokens:\n- ***\n- ***\nuser: bob\nLoaded: tokens: [***, ***]\n  tokens:\n  - ***\n  n: 1",
    ),
    "lists of tokens as JSON, a repr, keywords, a tuple, a pair, in a JSON text": (
        """{"tokens": ["T-1", "T-2"]} {'tokens': ['T-3']} Client(tokens=['T-4']) tokens=('T-5',) ("tokens", ["T-6"]) """
        """{"refresh_tokens": ["T-7"]} access_tokens=['T-8'] "{\\"tokens\\": [\\"T-9\\"]}" {"tokens": [\n  "T-10"\n]}""",
        """{"tokens": ["***", "***"]} {'tokens': ['***']} Client(tokens=['***']) tokens=('***',) ("tokens", ["***"]) """
        """{"refresh_tokens": ["***"]} access_tokens=['***'] "{\\"tokens\\": [\\"***\\"]}" {"tokens": [\n  "***"\n]}""",
    ),
    "token ids under tokens stay, a text among them is hidden": (
        """tokens: [464, 3797]\ntokens:\n- 464\n- -1\n- T-1\n{"tokens": [464, 3797]} {'tokens': [464, 'T-2', [13, "T-3"]]} """
        """tokens=(464,) tokens: ["464"]""",
        """tokens: [464, 3797]\ntokens:\n- 464\n- -1\n- ***\n{"tokens": [464, 3797]} {'tokens': [464, '***', [13, "***"]]} """
        """tokens=(464,) tokens: ["***"]""",
    ),
    "sets, frozensets and deques of tokens, as a set's repr, a keyword, JSON's key writes them": (
        "tokens={'T-1'} Client(tokens={'T-2', 464}) tokens=frozenset({'T-3'}) {'tokens': deque(['T-4', 13], maxlen=9)}"
        " tokens: {\n  'T-5',\n  464} tokens=set(['T-6']) api_keys=frozenset({'K-1'}) api_keys=deque(['K-2'])",
        "tokens={'***'} Client(tokens={'***', 464}) tokens=frozenset({'***'}) {'tokens': deque(['***', 13], maxlen=9)}"
        " tokens: {\n  '***',\n  464} tokens=set(['***']) api_keys=frozenset({'***'}) api_keys=deque(['***'])",
    ),
    "a mapping under tokens is hidden as one under api_keys, but for its counts not under a credential's name": (
        "tokens={'input': 'T-1'} {\"tokens\": {\"input\": 3}} Client(tokens={'access': 'T-2', 'ids': [464]})"
        " {'tokens': {'a': {'b': 'T-3', 'c': 4}}, 'user': 'bob'} tokens: {access: T-4, n: 5}"
        " usage tokens={'prompt': 57, 'completion': -12, 'password': 77, 'f': 1.5} tokens={\"api_key\": 4242}",
        "tokens={'input': '***'} {\"tokens\": {\"input\": 3}} Client(tokens={'access': '***', 'ids': [464]})"
        " {'tokens': {'a': {'b': '***', 'c': 4}}, 'user': 'bob'} tokens: {access: ***, n: 5}"
        " usage tokens={'prompt': 57, 'completion': -12, 'password': ***, 'f': ***} tokens={\"api_key\": ***}",
    ),
    "a collection's own repr under tokens or api_keys has its texts hidden, token ids kept": (
        "tokens=OrderedSet(['T-1', 464]) tokens=dict_keys(['T-2']) {'tokens': dict_values(['T-3', 5])}"
        " {'tokens': KeyRing(['T-4'])} tokens=collections.deque(['T-5']) api_keys=dict_values(['K-1'])"
        " api_keys=OrderedSet({'K-2'}) tokens=dict_keys([464, 3797]) tokens=count(text)",
        "tokens=OrderedSet(['***', 464]) tokens=dict_keys(['***']) {'tokens': dict_values(['***', 5])}"
        " {'tokens': KeyRing(['***'])} tokens=collections.deque(['***']) api_keys=dict_values(['***'])"
        " api_keys=OrderedSet({'***'}) tokens=dict_keys([464, 3797]) tokens=count(text)",
    ),
    "a mapping written as a call under a credential's or a collection's name is hidden as one in braces": (
        "Client(tokens=OrderedDict({'access': 'T-1', 'n': 3}), api_keys=dict(a='K-1', b='K-2'))"
        " cfg api_keys=mappingproxy({'a': 'K-3'}) {'secrets': defaultdict(<class 'str'>, {'db': 'K-4'}), 'user': 'bob'}"
        " tokens=OrderedDict({'prompt': 57}) password=dict(pin='P-1') tokens=Counter({'a': 3})",
        "Client(tokens=OrderedDict({'access': '***', 'n': 3}), api_keys=dict(a='***', b='***'))"
        " cfg api_keys=mappingproxy({'a': '***'}) {'secrets': defaultdict(<class 'str'>, {'db': '***'}), 'user': 'bob'}"
        " tokens=OrderedDict({'prompt': 57}) password=dict(pin='***') tokens=Counter({'a': 3})",
    ),
    "an object's repr with keyword arguments under a credential's or a collection's name is hidden as dict(...) is": (
        "Settings(name='bot', api_keys=ApiKeys(openai='K-1', search='K-2'), tokens=namespace(access='T-1', n=4))"
        " secrets=Secrets(db='P-1') Namespace(tokens=Namespace(access='T-2', ids=[464])) {'api_keys': Keys(a=b'K-3')}"
        " secrets: app.Vault(db=\"P-2\") user=User(name='bob') cfg=Config(mode='fast')",
        "Settings(name='bot', api_keys=ApiKeys(openai='***', search='***'), tokens=namespace(access='***', n=4))"
        " secrets=Secrets(db='***') Namespace(tokens=Namespace(access='***', ids=[464])) {'api_keys': Keys(a=b'***')}"
        " secrets: app.Vault(db=\"***\") user=User(name='bob') cfg=Config(mode='fast')",
    ),
    "a YAML block or an option's value under tokens is hidden as one under api_keys, but for its counts": (
        "tokens:\n  access: T-1\n  n: 5\nrun: /srv/mcp --tokens={\"access\": \"T-2\", \"n\": 4} --tokens=['T-3', 464]\n"
        "usage:\n  tokens:\n    input: 3\n    api_key: 77\n",
        "tokens:\n  access: ***\n  n: 5\nrun: /srv/mcp --tokens={\"access\": \"***\", \"n\": 4} --tokens=['***', 464]\n"
        "usage:\n  tokens:\n    input: 3\n    api_key: ***\n",
    ),
    "a YAML block after a comment, blank lines, an anchor or a tag is hidden as one right below its name": (
        "tokens:  # from the vault\n  access: T-1\n  n: 5\ntokens:\n\n  - T-2\n  - 464\ntokens: &t\n  access: T-3\n"
        "tokens: !!map\n  access: T-4\ntokens:\n  # c\n  - T-5\napi_key: &k !!map  # c\n  primary: K-1\nsecrets: &s\n"
        "  - K-2\npassword:\r\n\r\n  db: P-1\r\nuser: bob\n",
        "tokens:  ***\n  access: ***\n  n: 5\ntokens:\n\n  - ***\n  - 464\ntokens: &t\n  access: ***\n"
        "tokens: !!map\n  access: ***\ntokens:\n  # c\n  - ***\napi_key: &k !!map  ***\n  primary: ***\nsecrets: &s\n"
        "  - ***\npassword:\r\n\r\n  db: ***\r\nuser: bob\n",
    ),
    "a value below its name after an anchor, a tag or a comment, one before a comment, a list joined on its name's line": (
        "api_key: &k\n  K-1\napi_key: !!str\n  K-2\napi_key:  # from the vault\n  K-3\npassword: &p  # c\n  P-1  # rotated\n"
        "secret:\n  \"P-2\"  # c\ntokens:\n  - T-1  # primary\n  - 464  # id\napi_keys:\n  - K-4 # primary\n"
        "error: api_keys: - K-5 - 'K-6' # primary\ntokens: - T-2 - 464\npassword:\n  must be long  # c\nuser: bob\n",
        "api_key: &k\n  ***\napi_key: !!str\n  ***\napi_key:  # from the vault\n  ***\npassword: &p  # c\n  ***  # rotated\n"
        "secret:\n  \"***\"  # c\ntokens:\n  - ***  # primary\n  - 464  # id\napi_keys:\n  - *** # primary\n"
        "error: api_keys: - *** - '***' # primary\ntokens: - *** - 464\npassword:\n  must be long  # c\nuser: bob\n",
    ),
    "a value below a key, words after it, hidden when it reads as a credential or is quoted, words before the key too": (
        "password:\n  P-1 was rotated\n- api_key:\n    'K-1' (old)\nsecret:\n  abcDef then\npassword:\n  must be long\n"
        "The password:\n  P-2 is weak\nerror: api_key:\n  sk-abc123XYZ (old)\nLogin failed, password:\n  Hunter2x9 was rejected\n"
        "Login failed, client-secret:\n  'S-5' (old)\nThe password:\n  must be long\n",
        "password:\n  *** was rotated\n- api_key:\n    '***' (old)\nsecret:\n  *** then\npassword:\n  must be long\n"
        "The password:\n  *** is weak\nerror: api_key:\n  *** (old)\nLogin failed, password:\n  *** was rejected\n"
        "Login failed, client-secret:\n  '***' (old)\nThe password:\n  must be long\n",
    ),
    "a value below its name after blank lines or comment lines; a sentence there and an empty value stay": (
        "password:\n\n  S3CRET-1\nclient_secret:\n\n  S-2\n- api_key:\r\n\r\n    K-1\ndb:\n  password:\n\n    P-1\n  host: h\n"
        "token:\n  # rotated\n\n  T-1\npassword:\n\n  must be long\nsecret:\n\nuser: bob\n",
        "password:\n\n  ***\nclient_secret:\n\n  ***\n- api_key:\r\n\r\n    ***\ndb:\n  password:\n\n    ***\n  host: h\n"
        "token:\n  # rotated\n\n  ***\npassword:\n\n  must be long\nsecret:\n\nuser: bob\n",
    ),
    "a mapping, a set or a list after an option and a blank is hidden, under tokens but for its counts and ids": (
        "--api_keys {\"access\": \"K-1\"} --api_keys {'K-2'} --tokens {\"access\": \"T-1\", \"n\": 4} --tokens ['T-2', 464]"
        " --tokens 5 --tokens (see docs)",
        "--api_keys {\"access\": \"***\"} --api_keys {'***'} --tokens {\"access\": \"***\", \"n\": 4} --tokens ['***', 464]"
        " --tokens 5 --tokens (see docs)",
    ),
    "a list or a mapping quoted whole under tokens is read as unquoted, one running past its quote hidden whole": (
        "run --tokens '{\"access\": \"T-1\", \"n\": 4}' --user bob --tokens=\"['T-2', 464]\" --tokens \"{\\\"a\\\": \\\"T-3\\\"}\""
        " ['run', '--tokens', '{\"access\": \"T-4\"}'] {'tokens': '{\"a\": \"T-5\", \"n\": 3}'} --tokens '[\"T-6\", 5] x' -v"
        " --tokens '5' --tokens 'none'",
        "run --tokens '{\"access\": \"***\", \"n\": 4}' --user bob --tokens=\"['***', 464]\" --tokens \"{\\\"a\\\": \\\"***\\\"}\""
        " ['run', '--tokens', '{\"access\": \"***\"}'] {'tokens': '{\"a\": \"***\", \"n\": 3}'} --tokens '***' -v"
        " --tokens '5' --tokens 'none'",
    ),
    "a YAML text quoted under tokens, in any style, has its plain words hidden, its keys, counts and token ids kept": (
        "serve --tokens 'access: T-7\ninput: 4641\n' --tokens='access: T-8' tokens='- T-9\n- 464\n' -v"
        " ['serve', '--tokens', 'access: T-10\\ninput: 4641\\n'] --tokens '{access: T-11, input: 4641}'"
        " --tokens '--- [T-12, 464]' --tokens 'said hello'",
        "serve --tokens 'access: ***\ninput: 4641\n' --tokens='access: ***' tokens='- ***\n- 464\n' -v"
        " ['serve', '--tokens', 'access: ***\\ninput: 4641\\n'] --tokens '{access: ***, input: 4641}'"
        " --tokens '--- [***, 464]' --tokens 'said hello'",
    ),
    "a YAML flow list quoted under tokens, in a mapping or after a name, has its plain words hidden, its ids kept": (
        "{'tokens': '[T-19, 464]'} {\"tokens\": \"[T-20, 5]\"} tokens: '[T-21, 464]' --TOKENS '[T-22, 464]'",
        "{'tokens': '[***, 464]'} {\"tokens\": \"[***, 5]\"} tokens: '[***, 464]' --TOKENS '[***, 464]'",
    ),
    "a YAML flow collection unquoted under tokens has its plain words hidden, its keys and numbers kept": (
        "tokens={access: T-13, input: 4641} --tokens={access: T-14} run --tokens [T-15, 464] -v tokens=[T-16, 5]",
        "tokens={access: ***, input: 4641} --tokens={access: ***} run --tokens [***, 464] -v tokens=[***, 5]",
    ),
    "a YAML mapping's lines unquoted after tokens= have their plain words hidden, to the first line that is no entry": (
        "--tokens=access: T-17\r\ninput: 4641\n  - T-18\nsaid hello tokens=abc tokens=n: 5",
        "--tokens=access: ***\r\ninput: 4641\n  - ***\nsaid hello tokens=abc tokens=n: 5",
    ),
    "a YAML text after 'tokens: ' or '--tokens ' has its plain words hidden, its keys and counts kept": (
        "tokens: access: T-26\ninput: 4641\nserve --tokens access: T-27\ninput: 4641\nrun --tokens - T-28\n- 464\n"
        "said hello tokens: 5 --tokens --verbose",
        "tokens: access: ***\ninput: 4641\nserve --tokens access: ***\ninput: 4641\nrun --tokens - ***\n- 464\n"
        "said hello tokens: 5 --tokens --verbose",
    ),
    "a tag before a flow list or a quoted text after tokens= or '--tokens ' has the plain words hidden, a tag alone kept": (
        '--tokens=!!seq [ !!str "T-30", !!int "464" ]\ntokens=!!str \'T-31\'\nserve --tokens !!seq [ !!str "T-32" ]\n'
        "tokens=!important said hello",
        '--tokens=!!seq [ !!str "***", !!int "464" ]\ntokens=!!str \'***\'\nserve --tokens !!seq [ !!str "***" ]\n'
        "tokens=!important said hello",
    ),
    "yaml.dump's other styles unquoted after tokens= have their plain words hidden, a bare dash or number kept": (
        "--tokens=- T-19\n- 464\nsaid hello tokens=---\naccess: T-20\nok\n--tokens=- T-21\n"
        "tokens=---\n!!seq [\n  !!str \"T-22\",\n]\nsaid bye tokens=-\ntokens=-5 tokens=--verbose",
        "--tokens=- ***\n- 464\nsaid hello tokens=---\naccess: ***\nok\n--tokens=- ***\n"
        "tokens=---\n!!seq [\n  !!str \"***\",\n]\nsaid bye tokens=-\ntokens=-5 tokens=--verbose",
    ),
    "a YAML text after tokens= inside an item's quotes ends at its closing quote, the other items and words kept": (
        "command ['tool', '--tokens=access: T-23', '--verbose', 'run'] exited with status 2\n"
        "argv=(\"--tokens=- T-24\\n- 464\\n\", 'run'); user=bob 'tokens=---\\naccess: T-25' was refused",
        "command ['tool', '--tokens=access: ***', '--verbose', 'run'] exited with status 2\n"
        "argv=(\"--tokens=- ***\\n- 464\\n\", 'run'); user=bob 'tokens=---\\naccess: ***' was refused",
    ),
    "an empty set, token ids in a set under tokens stay": ("tokens: {464, 3797} tokens=set() tokens=frozenset()", None),
    "a credential's text pprint split into adjacent literals is hidden whole, a private key's and a keyword's": (
        pprint.pformat({"private_key": "-----BEGIN PRIVATE KEY-----\nMII-1\nMII-2\n-----END PRIVATE KEY-----\n", "user": "bob"},
                       width=40)
        + " Client(password='P-1 '\n    'P-2', user='bob') ('password', 'P-3'\n 'P-4')",
        "{'private_key': '***',\n 'user': 'bob'} Client(password='***', user='bob') ('password', '***')",
    ),
    "a credential's adjacent literals read only in part (a remote's text cut) are hidden to the end, a private key's": (
        "{'private_key': '-----BEGIN PRIVATE '\n                'KEY-----\\n'\n                'MII-1 MII-2",
        "{'private_key': '***",
    ),
    "a credential's adjacent literals read only in part are hidden to the end, a keyword's": (
        "Client(password='P-1 '\n 'P-2' 'P-3 P-4 ",
        "Client(password='***",
    ),
    "a JSON credential's adjacent literals read only in part are hidden to the end": (
        '{"password": "P-1 " "P-2 \\" P-3 ',
        '{"password": "***',
    ),
    "a credential's bytes or text pprint split into pieces of either quote is hidden whole": (
        pprint.pformat({"private_key": b"-----BEGIN PRIVATE KEY-----\nMII-1 MII-2 MII-3\n-----END PRIVATE KEY-----\n",
                        "user": "bob"}, width=40)
        + " " + pprint.pformat({"password": "P-1 P-1 P-1 it's P-2 P-2 P-2 P-3 P-3 P-3 "}, width=30)
        + " " + pprint.pformat({"password": "P-1 P-1 P-1 P-1 P-1 P-2 P-2 P-2 it's P-3 P-3"}, width=30)
        + " Client(password=b'P-4'\n B'P-5' rb\"P-6\" u'P-7', user='bob')",
        "{'private_key': b'***',\n 'user': 'bob'} {'password': '***'} {'password': '***'}"
        " Client(password=b'***', user='bob')",
    ),
    "a credential's or a header's pieces opening in one quote and closing in the other: no quote shown unmatched": (
        pprint.pformat({"password": "P-1" * 13 + "it's " + "P-2 " * 6}, width=40)
        + " " + pprint.pformat({"X-Api-Key": "K-1 " * 10 + "it's"}, width=30),
        "{'password': ***} {'X-Api-Key': ***}",
    ),
    "an authorization header's pieces after its scheme opening in one quote and closing in the other: scheme hidden too": (
        "{'Authorization': \"Bearer it's \"\n                  'T-1'} " + pprint.pformat({"Authorization": "Bearer it's " + "T-2 " * 12}),
        "{'Authorization': ***} {'Authorization': ***}",
    ),
    "a credential header's value pprint split into adjacent literals is hidden whole, bytes and either quote": (
        pprint.pformat({"Authorization": "Bearer " + "T-1" * 30})
        + " " + pprint.pformat({"headers": {"X-Api-Key": "K-1 K-1 K-1 it's K-2 K-2"}}, width=30)
        + " " + pprint.pformat([("Authorization", b"Bearer T-2 T-2 T-2 T-2 T-2 T-2")], width=30)
        + " Client(headers={'X-Api-Key': b'K-3 '\n B\"K-4\" b'K-5'})",
        "{'Authorization': '***'} {'headers': {'X-Api-Key': '***'}} [('Authorization',\n  b'Bearer ***')]"
        " Client(headers={'X-Api-Key': b'***'})",
    ),
    "a credential header's adjacent literals read only in part are hidden to the end": (
        "{'Authorization': 'Bearer '\n                  'eyJhbGciOi",
        "{'Authorization': '***",
    ),
    "a credential header's adjacent literals in either quote read only in part are hidden to the end": (
        "{'X-Api-Key': 'K-1 ' \"it's K-2 ",
        "{'X-Api-Key': '***",
    ),
    "certificates, public keys, counts and mappings of tokens, other names' lists": (
        "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n-----BEGIN PUBLIC KEY-----\nMIIB\n"
        "-----END PUBLIC KEY-----\ntokens: 5\nusage:\n  tokens:\n    input: 3\nmax_tokens: [1, 2]\n"
        '{"tokens": {"input": 3}, "n": {"tokens": 5}}\napi_keys:\n- name: OPENAI_API_KEY\npassword: {type: string}',
        None,
    ),
}


# YAML in a repr or a JSON string, its line breaks written "\\n": masked as the same YAML with its line breaks
# (a name right after the opening quote or a "\\n" opens its line); what those show stays readable. "\\\\n" is a
# backslash and an "n", and a quoted text holding a raw line break is read as before.
ESCAPED_YAML = {
    "lists under api_keys and tokens, a block scalar, a folded value": (
        repr("api_keys:\n- sk-live-K1\npassword: |\n  pw-P1\nuser: bob") + " " + repr("tokens:\n- T1\n- T2\ntoken: T3\n  T4\n"),
        r"'api_keys:\n- ***\npassword: ***\n  ***\nuser: bob' 'tokens:\n- ***\n- ***\ntoken: ***\n'",
    ),
    "an option's value in a list, bytes under a tag, a bytes repr": (
        repr("args:\n- --api-key\n- K1\n") + " " + str({"c": "private_key: !!binary |\n  S0VZ\nuser: bob"})
        + " " + repr(b"tokens:\r\n- T1\r\n"),
        r"'args:\n- --api-key\n- ***\n' {'c': 'private_key: !!binary ***\n  ***\nuser: bob'} b'tokens:\r\n- ***\r\n'",
    ),
    "JSON of YAML quoting its values, its own escapes read as it wrote them": (
        json.dumps({"cfg": 'api_keys:\n- "pw\\tK1 a\\\n  \\ K2"\n"password": "P1"\nname: "a\\"b"\n', "user": "bob"}),
        r'{"cfg": "api_keys:\n- \"***\"\n\"password\": \"***\"\nname: \"a\\\"b\"\n", "user": "bob"}',
    ),
    "an escape no repr of printable text writes is kept": (
        json.dumps({"cfg": "name: caf\u00e9\npassword: |\n  P1\n"}),
        r'{"cfg": "name: caf\u00e9\npassword: ***\n  ***\n"}',
    ),
    "key names listed, schemas, counts": (
        repr("required:\n- api_key\n- password\nproperties:\n  token: {type: string}\nmax_tokens: 5\n")
        + " " + json.dumps({"keys": "required:\n- DB_PASSWORD\n- API_KEY\nenv:\n- name: TOKEN\n"}),
        None,
    ),
    "an escaped backslash before an n, a raw line break in the quotes": (
        r"'api_keys:\\n- K1' " + "'api_keys:\\n- K2\nuser: bob'",
        None,
    ),
    "escaped twice and deeper: a repr of a repr, a tool call's JSON arguments in a JSON body, CRLF": (
        repr(repr("api_keys:\n- sk-live-K1\n")) + " " + json.dumps({"tool_calls": [{"function": {
            "name": "deploy", "arguments": json.dumps({"cfg": "api_keys:\n- K2\npassword: |\n  P1\n"})}}]})
        + " " + repr(repr(repr("tokens:\r\n- T1\r\n"))),
        repr(repr("api_keys:\n- ***\n")) + " " + json.dumps({"tool_calls": [{"function": {
            "name": "deploy", "arguments": json.dumps({"cfg": "api_keys:\n- ***\npassword: ***\n  ***\n"})}}]})
        + " " + repr(repr(repr("tokens:\r\n- ***\r\n"))),
    ),
    "escaped twice: a path, prose, key names, an escaped backslash before an n": (
        repr(repr("C:\\new\\dir")) + " " + json.dumps(json.dumps({"doc": "hello\nworld", "keys": "required:\n- api_key\n"}))
        + " " + repr(repr("api_keys:\\n- K1")),
        None,
    ),
    "escaped twice, the outer text holding characters' codes: JSON of non-ASCII text, a repr of a control": (
        json.dumps({"body": str({"cfg": "api_keys:\n- K1\npassword: |\n  P1\n", "user": "José"})})
        + " " + repr("\x1b[31m" + str({"cfg": "tokens:\n- T1\n"}))
        + " " + json.dumps({"arguments": json.dumps({"cfg": "api_keys:\n- K2\n", "note": "😀"}, ensure_ascii=False)}),
        json.dumps({"body": str({"cfg": "api_keys:\n- ***\npassword: ***\n  ***\n", "user": "José"})})
        + " " + repr("\x1b[31m" + str({"cfg": "tokens:\n- ***\n"}))
        + " " + json.dumps({"arguments": json.dumps({"cfg": "api_keys:\n- ***\n", "note": "😀"}, ensure_ascii=False)}),
    ),
    "characters' codes written back as they were: upper-case digits, a character written raw beside its code": (
        r"'api_keys:\n- K1\nname: \u00E9\x1B\U0001F600' " + r"'api_keys:\n- K2\nname: \u00e9 é'",
        r"'api_keys:\n- ***\nname: \u00E9\x1B\U0001F600' " + r"'api_keys:\n- ***\nname: \u00e9 é'",
    ),
    "escaped twice, the outer text holding characters' codes, nothing to mask": (
        json.dumps({"body": str({"doc": "hello\nworld", "keys": "required:\n- api_key\n", "user": "José"})})
        + " " + repr("\x1b[31m" + repr("C:\\new\n\x00")),
        None,
    ),
}


# The tables of texts above, each row shown as given (None: left as it is) by every masker: a credential's name in
# every shape, a password holding a raw delimiter, sign-in values in a URL, flow style and words before a name,
# private keys and token lists, YAML held in a repr or JSON.
SHOWN_TEXTS = {
    "credential names": CREDENTIAL_NAMES,
    "raw delimiters": RAW_DELIMITER_PASSWORDS,
    "sign-in values": SIGN_IN_VALUES,
    "flow style": FLOW_STYLE_CREDENTIALS,
    "after words": PREFIXED_YAML_CREDENTIALS,
    "private keys and token lists": PRIVATE_KEYS_AND_TOKEN_LISTS,
    "escaped YAML": ESCAPED_YAML,
}
SHOWN_TEXT_ROWS = {f"{table}: {row}": case for table, rows in SHOWN_TEXTS.items() for row, case in rows.items()}


@pytest.mark.parametrize("mask", SECRET_MASKERS.values(), ids=SECRET_MASKERS.keys())
@pytest.mark.parametrize(("text", "shown"), SHOWN_TEXT_ROWS.values(), ids=SHOWN_TEXT_ROWS.keys())
def test_every_masker_shows_each_text_as_its_table_says(mask, text, shown):
    assert mask(text) == (text if shown is None else shown)


def test_a_flow_style_document_is_written_masked(written, package_log):
    """A YAML document PyYAML wrote in flow style, logged as a record's argument, and the same credentials held as
    Python lists: neither the package's line nor a host's root handler shows a value; the names stay."""
    import yaml

    config = {
        "api_keys": ["K-S3CRET-1", "K-S3CRET-2"],
        "env": [{"name": "API_KEY", "value": "K-S3CRET-3"}],
        "headers": [["x-api-key", "K-S3CRET-4"], ["Authorization", "Bearer T-S3CRET-5"]],
        "secrets": ["OPENAI_API_KEY", "DB_PASSWORD"],
    }
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    root = logging.getLogger()
    root.addHandler(handler)
    try:
        for style in (None, True):
            package_log.warning("config:\n%s", yaml.safe_dump(config, default_flow_style=style, width=1000))
        package_log.warning("headers %s", config["headers"])
    finally:
        root.removeHandler(handler)
    shown = {"package line": written.getvalue(), "host's root handler": stream.getvalue()}
    assert {place: "S3CRET" in line for place, line in shown.items()} == dict.fromkeys(shown, False)
    assert all(line.count("[OPENAI_API_KEY, DB_PASSWORD]") == 2 and "x-api-key" in line for line in shown.values())


def _best_seconds(mask, text, repeats=5):
    """The least time of `repeats` maskings of `text`, and what the masker made of it."""
    # The process's own time: a machine loaded by other work stretches the clock on the wall, not this.
    best = float("inf")
    for _ in range(repeats):
        start = time.process_time()
        masked = mask(text)
        best = min(best, time.process_time() - start)
    return max(best, 1e-4), masked


# Ten times the text takes about ten times as long (the bound leaves room for a loaded machine and for caches;
# a square would take 100x, and at this size fails the bound once its share of the cost passes a third).
# One test per masker: nearly all the time goes to the plain one, which the sanitizer step has no use for.
@pytest.mark.parametrize("make", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_the_core_masks_long_texts_in_linear_time(make):
    small, large = make(100_000), make(1_000_000)
    base, _ = _best_seconds(_native.mask_text, small)
    seconds, _ = _best_seconds(_native.mask_text, large, repeats=2)
    assert seconds < 40 * base


@pytest.mark.python_heavy
@pytest.mark.parametrize("make", LONG_TEXTS.values(), ids=LONG_TEXTS.keys())
def test_the_plain_masker_masks_long_texts_in_linear_time_as_the_core_does(make):
    small, large = make(100_000), make(1_000_000)
    # Fewer repeats than the core's: each takes a second of CPU time here, where the noise is a small share.
    base, masked_small = _best_seconds(reference_mask, small, repeats=3)
    seconds, masked_large = _best_seconds(reference_mask, large, repeats=1)
    assert seconds < 40 * base
    assert (masked_small, masked_large) == (_native.mask_text(small), _native.mask_text(large))


@pytest.mark.parametrize("prefix, user_part", [
    ("openai-compatible", "alice:my S3CRET/x"), ("azure-openai", ":my\nS3CRET"), ("openai-compatible", "alice:my\rS3CRET"),
], ids=["blank then slash", "empty user, line feed", "carriage return"])
def test_a_refused_model_identifier_is_written_without_its_password(written, prefix, user_part):
    """A user part holding a blank or a line break, which the text masker alone may read as prose: the agent's
    lines name the identifier as its refusal does."""
    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.agent.types import AgentConfig
    from qorv_agents.exceptions import AgentBuildError

    with pytest.raises(AgentBuildError):
        LangGraphReactAgent(name="weather", instruction="Answer briefly.", model=f"{prefix}/http://{user_part}@127.0.0.1:9/v1:m",
                            config=AgentConfig(lm_api_key="sk-test"))
    output = COLOR.sub("", written.getvalue())
    shown = f"{prefix}/http://***@127.0.0.1:9/v1:m"
    assert f"Building LM Invoker from model identifier: {shown}" in output
    assert f"Failed to build LM Invoker from {shown}: Cannot read model identifier '{shown}'" in output
    assert "S3CRET" not in output


# Named without the password: a test's id shows in stacks other tests capture (an error tracker sends the
# runner's frames, which hold the next test's id), where the id would read as a leak.
@pytest.mark.parametrize("password", ["pw-S3CRET", "pw@S3CRET"], ids=["password", "password with an @"])
async def test_a_real_agent_run_writes_no_secret_of_its_model_url(written, serve_on_loopback, password):
    """The model's base URL carries a password (one with a raw "@" among them) and a key: neither the agent's
    lines nor the HTTP library's show them."""
    from starlette.applications import Starlette
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.agent.types import AgentConfig

    queries = []

    async def completions(request: Request) -> JSONResponse:
        queries.append(dict(request.query_params))
        body = await request.json()
        message = {"role": "assistant", "content": "It is sunny."}
        return JSONResponse(
            {
                "id": "chatcmpl-1", "object": "chat.completion", "created": 0, "model": body["model"],
                "choices": [{"index": 0, "message": message, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
            }
        )

    app = Starlette(routes=[Route("/v1/chat/completions", completions, methods=["POST"])])
    with serve_on_loopback(app, log_level="error", lifespan="off") as base_url:
        model_url = base_url.replace("http://", f"http://alice:{password}@") + "/v1?api-key=K-S3CRET"
        agent = LangGraphReactAgent(
            name="weather", instruction="Answer briefly.", model=f"openai-compatible/{model_url}:m",
            config=AgentConfig(lm_api_key="sk-test"),
        )
        result = await agent.arun("Weather?")

    assert "sunny" in str(result) and queries == [{"api-key": "K-S3CRET"}]
    output = COLOR.sub("", written.getvalue())
    assert "Building LM Invoker from model identifier: openai-compatible/http://***@127.0.0.1" in output
    assert "HTTP Request: POST http://" in output and "api-key=***" in output
    assert "S3CRET" not in output
