"""Records of every library the package installs are masked on the record, however their logger was made and
whatever record factory or record class a host sets; credentials held as structures are masked as credentials.

One table: each host set-up (`SETUPS`: the package's handler, a host's handler on the root or on the
libraries' loggers, a queue handler whose listener feeds a host's handler, a record factory or record class
set after the package's set-up, chaining to the one before it or not, and one set before the package is
imported, in a child process) x each level (INFO, DEBUG); in each row every source of records (`SOURCES`: a
logger of the manager, an HTTP client's logger made at import, a provider SDK's logger made later, a
placeholder made into a logger, uvicorn's access log, a library's module-level calls through the root logger)
writes a secret in every place of a record (`PLACES`).
Then records of real calls through the provider SDKs to a fake provider, and records changed or read later.
"""

from __future__ import annotations

import asyncio
import collections
import io
import json
import logging
import logging.handlers
import os
import queue
import re
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, ExitStack, contextmanager
from http.cookies import SimpleCookie
from typing import Any

import pytest

from tests.logging.test_record_masking import _host_handler, _http_handler, _package_handler, _queue_handler, _socket_handler
from tests.record_shapes import Entry, Header, HeaderModel, HeaderRecord, Login, OptionSetting, Parameter

EMAIL, PASSWORD, KEY, COOKIE = "budi.s@example.co.id", "pw-S3CRET", "K-S3CRET-key", "S3CRET-ck-sid"
PIN = 98765432  # a credential held as a number
CARD = "4111 1111 1111 1111"  # in a URL's query as the HTTP client writes it: "4111+1111+1111+1111"
URL = f"http://alice:{PASSWORD}@127.0.0.1:9/v1/chat/completions?api-key={KEY}&card={CARD.replace(' ', '+')}"
LEAKS = [EMAIL, PASSWORD, KEY, COOKIE, str(PIN), "4111 1111", "4111+1111", "4111%201111"]
def _records() -> dict[str, Any]:
    """A credential held in each shape of a name/value record."""
    return {
        "nt": Header("x-api-key", KEY), "nt3": Entry("Authorization", f"Bearer {KEY}", "header"),
        "dc": HeaderRecord("client_secret", PASSWORD), "model": HeaderModel(key="x-api-key", secret=KEY),
        "env": [{"name": "DB_PASSWORD", "value": PASSWORD}], "kv": {"Name": "api_key", "Value": PIN},
        **_other_field_records(),
        "param": Parameter("DbPassword", PASSWORD), "option": OptionSetting("aws:env", "api_key", KEY),
    }


def _other_field_records() -> dict[str, Any]:
    """A credential in name/value records whose fields have other names (a stack's parameters, a platform's option
    settings, a task's secrets referred to or held as a mapping, a form's fields)."""
    return {
        "cfn": [{"ParameterKey": "DbPassword", "ParameterValue": PASSWORD}],
        "eb": [{"Namespace": "aws:elasticbeanstalk:application:environment", "OptionName": "api_key", "Value": KEY}],
        "ecs": {"name": "API_TOKEN", "valueFrom": KEY}, "k8s": {"name": "DB_PASSWORD", "valueFrom": {"secretKeyRef": {"key": PASSWORD}}},
        "form": {"field": "password", "val": PIN},
    }


# The same records and pairs as JSON text, as a request's body or a tool's arguments are logged.
_JSON_TEXT = json.dumps({
    **_other_field_records(), "headers": [["x-api-key", KEY], ["Authorization", f"Bearer {KEY}"]],
    "credentials": {"user": "alice", "secret": PASSWORD}, "password": {"value": PASSWORD},
})


ARGV = ["serve", "--api-key", KEY, "-v", "--password", PASSWORD]


def _raised_with_records() -> Any:
    """An exception made with name/value records, chained to one made with an environment list."""
    try:
        try:
            raise KeyError({"env": [{"name": "DB_PASSWORD", "value": PASSWORD}]})
        except KeyError as error:
            raise ValueError(Header("x-api-key", KEY), HeaderRecord("client_secret", PASSWORD), ARGV) from error
    except ValueError:
        return sys.exc_info()


def _raised_group(group: BaseExceptionGroup) -> Any:
    try:
        raise group
    except BaseExceptionGroup:
        return sys.exc_info()


def _raised_by_a_task_group() -> Any:
    """The group a task group raises when one of its tasks failed with an exception made with a name/value record."""

    async def failing() -> None:
        raise ValueError(HeaderRecord("client_secret", PASSWORD))

    async def run() -> None:
        async with asyncio.TaskGroup() as group:
            group.create_task(failing())

    try:
        asyncio.run(run())
    except BaseExceptionGroup:
        return sys.exc_info()
    raise AssertionError("the task group raised nothing")


def _raised_from_a_group() -> Any:
    """An exception whose cause is a group whose member was made with a name/value record."""
    try:
        try:
            raise ExceptionGroup("calls failed", [KeyError({"name": "DB_PASSWORD", "value": PASSWORD})])
        except ExceptionGroup as group:
            raise RuntimeError("start failed") from group
    except RuntimeError:
        return sys.exc_info()


def _arrived(text: str) -> list[str]:
    return [leak for leak in LEAKS if leak in text]


def _cookie_jar() -> SimpleCookie:
    jar: SimpleCookie = SimpleCookie()
    jar["sid"] = COOKIE
    jar["sid"]["path"] = "/"
    return jar


def _raised() -> Any:
    try:
        raise ValueError(f"POST {URL} failed for {EMAIL}")
    except ValueError:
        return sys.exc_info()


def _made(log: logging.Logger, level: int, tag: str, exc_info: Any) -> None:
    """A record made and handled directly (as a host's shipping code or a record rebuilt from a queue is),
    carrying an exc_info logging's own calls would not have made."""
    log.handle(log.makeRecord(log.name, level, __file__, 1, tag, (), exc_info))


# Where a secret sits in a record; each writes one record whose message starts with its tag.
PLACES: dict[str, Callable[[logging.Logger, int, str], None]] = {
    "message": lambda log, level, tag: log.log(level, f"{tag} POST {URL} for {EMAIL}"),
    "argument": lambda log, level, tag: log.log(level, "%s HTTP Request: POST %s for %s", tag, URL, EMAIL),
    "extra as text": lambda log, level, tag: log.log(level, tag, extra={"url": URL, "user": EMAIL}),
    "mapping": lambda log, level, tag: log.log(
        level, tag, extra={"headers": {"x-api-key": KEY, "Authorization": f"Bearer {KEY}", "Cookie": f"theme=dark; sid={COOKIE}"}}
    ),
    "pairs": lambda log, level, tag: log.log(
        level, tag, extra={"raw": [["x-api-key", KEY], ("cookie", f"sid={COOKIE}"), (b"authorization", f"Bearer {KEY}".encode())]}
    ),
    "cookie object": lambda log, level, tag: log.log(level, tag, extra={"jar": _cookie_jar(), "morsel": _cookie_jar()["sid"]}),
    "extra under a credential's name": lambda log, level, tag: log.log(
        level, tag, extra={"api_key": KEY, "client_secret": PASSWORD, "password": PIN, "API_KEY_2": KEY, "API_KEY_PROD": KEY,
                           "API_KEY_FALLBACK": KEY, "password_confirmation": PASSWORD}
    ),
    "mapping as the arguments": lambda log, level, tag: log.log(level, "%(tag)s %(api_key)s", {"tag": tag, "api_key": KEY}),
    "records and pairs as JSON text": lambda log, level, tag: log.log(level, f"{tag} body={_JSON_TEXT}", extra={"body": _JSON_TEXT}),
    "pairs as an argument": lambda log, level, tag: log.log(level, "%s %s", tag, [["x-api-key", KEY], ["password", PIN], ["password1", PIN], ["TOKEN_READONLY", KEY]]),
    "list or tuple under a credential's name": lambda log, level, tag: log.log(
        level, tag, extra={"auth": ("alice", PASSWORD), "login": Login("alice", PASSWORD), "header": {"x-api-key": [KEY]}}
    ),
    "key": lambda log, level, tag: log.log(level, tag, extra={"by_user": {EMAIL: 1}}),
    "command line": lambda log, level, tag: log.log(level, tag, extra={"argv": ARGV, "cmd": tuple(ARGV)}),
    "command line as an argument": lambda log, level, tag: log.log(level, "%s %s", tag, ARGV),
    "name/value records": lambda log, level, tag: log.log(level, tag, extra=_records()),
    "name/value records as arguments": lambda log, level, tag: log.log(level, "%s %s %s", tag, list(_records().values()), HeaderRecord("x-api-key", KEY)),
    "name/value records and a command line in an exception": lambda log, level, tag: log.log(
        level, tag, exc_info=_raised_with_records()
    ),
    "name/value records in an exception made directly": lambda log, level, tag: _made(log, level, tag, ValueError(*_records().values())),
    "name/value records in an exception group's members": lambda log, level, tag: log.log(
        level, tag, exc_info=_raised_group(ExceptionGroup("many", [ValueError(Header("x-api-key", KEY)), KeyError(_records()["env"][0])]))
    ),
    "a command line in a nested exception group": lambda log, level, tag: log.log(
        level, tag, exc_info=_raised_group(ExceptionGroup("outer", [ExceptionGroup("inner", [ValueError(ARGV, Header("x-api-key", KEY))])]))
    ),
    "exception group raised by a task group": lambda log, level, tag: log.log(level, tag, exc_info=_raised_by_a_task_group()),
    "exception group as the cause": lambda log, level, tag: log.log(level, tag, exc_info=_raised_from_a_group()),
    "exceptions made with name/value records as an argument and in extra": lambda log, level, tag: log.log(
        level, "%s %r", tag, ExceptionGroup("many", [KeyError(_records()["env"][0])]),
        extra={"error": ValueError(Header("x-api-key", KEY)), "errors": [ValueError(ARGV)]},
    ),
    "exception": lambda log, level, tag: log.log(level, tag, exc_info=_raised()),
    "exc_info as a text": lambda log, level, tag: _made(log, level, tag, f"lookup failed for {EMAIL}"),
    "exc_info as a tuple of texts": lambda log, level, tag: _made(log, level, tag, ("ValueError", f"no {EMAIL}", None)),
    "exc_info as an exception": lambda log, level, tag: _made(log, level, tag, ValueError(f"POST {URL} failed")),
}


def _placeholder_made_a_logger() -> logging.Logger:
    """A logger that first stood as a placeholder: its child was asked for before it."""
    name = f"openai.placeholder_{time.monotonic_ns()}"
    logging.getLogger(f"{name}.child")
    return logging.getLogger(name)


class _LibraryRootCalls:
    """The root logger as a library's module-level calls reach it (MCP's session module calls `logging.warning`):
    each call is made from code compiled as that library's file, so its records tell that file, as theirs do."""

    def __init__(self) -> None:
        import mcp.shared.session

        self._file = mcp.shared.session.__file__
        namespace: dict[str, Any] = {"logging": logging}
        exec(compile("def log(*args, **kwargs):\n    logging.log(*args, **kwargs)\n", self._file, "exec"), namespace)
        self.log = namespace["log"]

    def makeRecord(self, name: str, level: int, fn: str, *rest: Any) -> logging.LogRecord:  # noqa: N802 - logging's name
        return logging.getLogger().makeRecord(name, level, self._file, *rest)

    def __getattr__(self, name: str) -> Any:
        return getattr(logging.getLogger(), name)


def _manager_logger() -> logging.Logger:
    from qorv_agents.utils.logger_manager import LoggerManager

    return LoggerManager().get_logger("qorv_agents.tests.library_records")


# Where records come from; each is asked for once the row's set-up is in place, so loggers made later are made
# under a host's record factory.
SOURCES: dict[str, Callable[[], Any]] = {
    "logger of the manager": _manager_logger,
    "an HTTP client's logger, made at import": lambda: logging.getLogger("httpx2"),
    "a provider SDK's logger, made later": lambda: logging.getLogger(f"anthropic._client_{time.monotonic_ns()}"),
    "a placeholder made a logger": _placeholder_made_a_logger,
    "a nested-agent tool's logger, made later": lambda: logging.getLogger(f"NestedAgentTool.helper_{time.monotonic_ns()}"),
    "uvicorn's access log": lambda: logging.getLogger("uvicorn.access"),
    "a library's module-level calls, through the root logger": _LibraryRootCalls,
}


Sink = Callable[[], str]
Setup = Callable[[], AbstractContextManager[Sink]]


class HostRecord(logging.LogRecord):
    """A host's own record class."""


def _chaining_factory() -> Callable[..., logging.LogRecord]:
    previous = logging.getLogRecordFactory()

    def factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
        record = previous(*args, **kwargs)
        record.host_mark = "set"
        return record

    return factory


def _own_factory(*args: Any, **kwargs: Any) -> logging.LogRecord:
    """A host's factory that makes its records itself, calling no factory before it."""
    return logging.LogRecord(*args, **kwargs)


def _with_factory(make: Callable[[], Callable[..., logging.LogRecord]]) -> Setup:
    @contextmanager
    def setup() -> Iterator[Sink]:
        previous = logging.getLogRecordFactory()
        logging.setLogRecordFactory(make())
        try:
            with _host_handler(on_package=False)() as sink:
                yield sink
        finally:
            logging.setLogRecordFactory(previous)

    return setup


LIBRARY_TOPS = ("qorv_agents", "httpx2", "anthropic", "openai", "NestedAgentTool", "uvicorn", "root")
SETUPS: dict[str, Setup] = {
    "package handler": _package_handler("standardized"),
    "host handler on the root": _host_handler(on_package=False),
    "host handler on the libraries' loggers": lambda: _host_handler(on_package=True)(*map(logging.getLogger, LIBRARY_TOPS)),
    "queue handler and listener": _queue_handler,
    "added HTTPHandler": _http_handler,
    "added SocketHandler": _socket_handler,
    "record factory set after, chaining": _with_factory(_chaining_factory),
    "record factory set after, not chaining": _with_factory(lambda: _own_factory),
    "record class set after": _with_factory(lambda: HostRecord),
}
LEVELS = {"INFO": logging.INFO, "DEBUG": logging.DEBUG}


def _parents(logger: logging.Logger) -> Iterator[logging.Logger]:
    parent = logger.parent
    while isinstance(parent, logging.Logger) and parent is not logging.getLogger():
        yield parent
        parent = parent.parent


@contextmanager
def _enabled(loggers: list[logging.Logger], level: int) -> Iterator[None]:
    """The loggers write at `level` to the root's handlers; each one's state is restored afterwards (a server's
    logging set-up elsewhere may have disabled them or stopped their propagation)."""
    root = logging.getLogger()
    # Their parents too: a record reaches the root only if each logger on its way propagates it.
    parents = {parent for logger in loggers for parent in _parents(logger)}
    saved = [(logger, logger.level, logger.disabled, logger.propagate) for logger in {root, *loggers, *parents}]
    root.setLevel(level)
    for logger in loggers:
        logger.setLevel(level)
    for logger in {*loggers, *parents}:
        logger.disabled, logger.propagate = False, True
    try:
        yield
    finally:
        for logger, old_level, disabled, propagate in saved:
            logger.setLevel(old_level)
            logger.disabled, logger.propagate = disabled, propagate


def write_every_cell(setup: Setup, level: int) -> tuple[str, list[str]]:
    """Every source writes a secret in every place under the set-up; what arrived, and each cell's tag."""
    from qorv_agents.utils.logger_manager import LoggerManager

    manager = LoggerManager()
    tags = []
    with ExitStack() as stack:
        root_handlers = logging.getLogger().handlers
        if manager._handlers[0] not in root_handlers:  # another test took the root: the package's handler back
            stack.enter_context(_root_handler(manager._handlers[0]))
        arrived = stack.enter_context(setup())
        loggers = {name: make() for name, make in SOURCES.items()}
        stack.enter_context(_enabled(list(loggers.values()), level))
        for source, log in loggers.items():
            for place, write in PLACES.items():
                tag = f"cell {len(tags)}:"
                tags.append(tag)
                write(log, level, tag)
        return arrived(), tags


@contextmanager
def _root_handler(handler: logging.Handler) -> Iterator[None]:
    logging.getLogger().addHandler(handler)
    try:
        yield
    finally:
        logging.getLogger().removeHandler(handler)


@pytest.mark.parametrize("level", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("setup", SETUPS.values(), ids=SETUPS.keys())
def test_every_library_record_arrives_masked(setup, level):
    text, tags = write_every_cell(setup, level)
    assert [tag for tag in tags if tag not in text] == []
    assert _arrived(text) == []
    # The credentials' names, cookies' names and the places' texts stay readable.
    assert "x-api-key" in text and "sid=***" in text and "[EMAIL]" in text


EXCEPTION_PLACES = [place for place in PLACES if "exception" in place or "exc_info" in place]


@pytest.mark.parametrize("output_format", ["standardized", "traditional"])
def test_the_package_line_of_an_error_writes_its_exceptions_masked(output_format):
    """At ERROR the package's own line carries the exception (the standardized line's error object with its
    traceback, the traditional line's traceback): every exception place, groups' members included."""
    from qorv_agents.utils.logger_manager import LoggerManager

    log = _manager_logger()
    with ExitStack() as stack:
        handlers = LoggerManager()._handlers
        assert handlers
        if handlers[0] not in logging.getLogger().handlers:  # another test took the root: the package's handler back
            stack.enter_context(_root_handler(handlers[0]))
        written = stack.enter_context(_package_handler(output_format)())
        for place in EXCEPTION_PLACES:
            PLACES[place](log, logging.ERROR, f"{place}:")
        text = written()
    assert [place for place in EXCEPTION_PLACES if f"{place}:" not in text] == []
    assert _arrived(text) == []
    assert "sub-exception" in text and "x-api-key" in text and "DB_PASSWORD" in text


def _group_in_a_cycle() -> BaseException:
    """A group whose member was raised while the group was being handled: the member's context is the group."""
    member = ValueError(Header("x-api-key", KEY))
    group = ExceptionGroup("many", [ExceptionGroup("inner", [member]), KeyError({"name": "DB_PASSWORD", "value": PASSWORD})])
    member.__context__ = group
    return group


def _long_chain() -> BaseException:
    """Groups chained 5,000 deep, each made with a name/value record: past the interpreter's depth."""
    error: BaseException | None = None
    for _ in range(5000):
        made = ExceptionGroup("again", [ValueError(Header("x-api-key", KEY))])
        made.__cause__ = error
        error = made
    assert error is not None
    return error


@pytest.mark.parametrize("make", [_group_in_a_cycle, _long_chain], ids=["a cycle through a member", "a long chain"])
def test_an_exception_group_in_a_cycle_or_a_long_chain_is_written_masked(make):
    """The walks over chained exceptions and members end (each exception read once, at most 100 of them): a host's
    handler gets the record, its traceback and the exception handed to it masked."""
    log = _manager_logger()
    with _host_handler(on_package=False)() as written:
        log.error("failed", exc_info=make())
        text = written()
    assert text.count("failed") >= 1 and "x-api-key" in text
    assert _arrived(text) == []


_CHILD = """
import json, logging, sys
sys.path.insert(0, {root!r})

def own_factory(*args, **kwargs):
    return logging.LogRecord(*args, **kwargs)

logging.setLogRecordFactory(own_factory)  # before the package is imported
from tests.logging import test_library_records as table
rows = [table.write_every_cell(table.SETUPS["host handler on the root"], level) for level in table.LEVELS.values()]
print(json.dumps(rows))
"""


def test_a_record_factory_set_before_import_changes_nothing():
    """A host sets its own factory, calling none before it, before the package is imported (a child process), then
    every source writes every place at each level."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    done = subprocess.run([sys.executable, "-c", _CHILD.format(root=root)], capture_output=True, text=True, timeout=120, cwd=root)
    assert done.returncode == 0, done.stderr
    for text, tags in json.loads(done.stdout.strip().splitlines()[-1]):
        assert [tag for tag in tags if tag not in text] == []
        assert _arrived(text) == [] and "[EMAIL]" in text


@pytest.mark.parametrize("own", ["logger", "module-level call"])
def test_a_hosts_own_loggers_are_untouched(own):
    """No step of the package on a host's logger: no filter, and the caller's objects reach its handler as given;
    a host's own module-level logging call (the root logger's record, made in the host's file) likewise."""
    from qorv_agents.utils.logger_manager import LoggerManager

    LoggerManager()
    log = logging.getLogger(f"host_app.billing_{time.monotonic_ns()}") if own == "logger" else logging.getLogger()
    headers = {"x-api-key": KEY}
    kept: list[logging.LogRecord] = []
    handler = logging.Handler()
    handler.emit = kept.append  # type: ignore[method-assign]
    log.addHandler(handler)
    try:
        with _enabled([log], logging.INFO):
            log.warning("invoice for %s", EMAIL, extra={"headers": headers})
    finally:
        log.removeHandler(handler)
    assert own == "module-level call" or not log.filters
    assert kept[0].headers is headers and kept[0].args == (EMAIL,)


# ---- records of real calls through the provider SDKs ----------------------------------------------------------


def _fake_provider() -> Any:
    """An OpenAI-style chat-completions route and an Anthropic-style messages route, each answering one text."""
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    async def chat(request: Any) -> Any:
        return JSONResponse({
            "id": "c-1", "object": "chat.completion", "created": 1, "model": "m",
            "choices": [{"index": 0, "finish_reason": "stop", "message": {"role": "assistant", "content": "done"}}],
            "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
        })

    async def messages(request: Any) -> Any:
        return JSONResponse({
            "id": "m-1", "type": "message", "role": "assistant", "model": "m", "stop_reason": "end_turn",
            "stop_sequence": None, "content": [{"type": "text", "text": "done"}], "usage": {"input_tokens": 1, "output_tokens": 1},
        })

    return Starlette(routes=[Route("/v1/chat/completions", chat, methods=["POST"]), Route("/v1/messages", messages, methods=["POST"])])


SDK_SETUPS = {name: SETUPS[name] for name in ("package handler", "host handler on the root")}


@pytest.mark.parametrize("level", LEVELS.values(), ids=LEVELS.keys())
@pytest.mark.parametrize("setup", SDK_SETUPS.values(), ids=SDK_SETUPS.keys())
def test_the_provider_sdks_records_of_real_calls_arrive_masked(setup, level, serve_on_loopback):
    """The OpenAI and Anthropic SDKs call a fake provider whose base URL carries a password, a query key and a card's
    number, with a prompt naming an e-mail; their own records and their HTTP client's arrive masked."""
    import anthropic
    import openai

    from qorv_agents.utils.logger_manager import LoggerManager

    LoggerManager()
    loggers = [logging.getLogger(name) for name in ("openai", "anthropic", "httpx2", "httpcore2")]
    with serve_on_loopback(_fake_provider()) as base_url, setup() as arrived, _enabled(loggers, level):
        secret_base, query = base_url.replace("http://", f"http://alice:{PASSWORD}@"), {"api-key": KEY, "card": CARD}
        prompt = f"write to {EMAIL}"
        with openai.OpenAI(base_url=f"{secret_base}/v1", api_key=f"sk-{KEY}", default_query=query, max_retries=0) as client:
            client.chat.completions.create(model="m", messages=[{"role": "user", "content": prompt}])
        with anthropic.Anthropic(base_url=secret_base, api_key=f"sk-ant-{KEY}", default_query=query, max_retries=0) as claude:
            claude.messages.create(model="m", max_tokens=8, messages=[{"role": "user", "content": prompt}])
        text = arrived()
    for path in ("/v1/chat/completions", "/v1/messages"):
        assert re.search(rf"HTTP Request: POST http://\*\*\*@127\.0\.0\.1:\d+{path}\?api-key=\*\*\*&card=\[CARD\]", text)
    if level == logging.DEBUG:
        assert "Request options" in text and "[EMAIL]" in text
    assert _arrived(text) == []


# ---- records changed or read later ---------------------------------------------------------------------------


class _Filling(logging.Filter):
    """A host's filter, on a package logger after the masking filter, that fills an attribute."""

    def __init__(self, name: str) -> None:
        super().__init__()
        self.attribute = name

    def filter(self, record: logging.LogRecord) -> bool:
        setattr(record, self.attribute, f"account of {EMAIL}")
        return True


def _formatters() -> dict[str, Callable[[], logging.Formatter]]:
    from qorv_agents.utils.logger_manager import DEFAULT_DATE_FORMAT, ColoredFormatter, StandardizedFormatter

    return {
        "standardized": StandardizedFormatter,
        "traditional": lambda: ColoredFormatter("%(message)s %(account)s", DEFAULT_DATE_FORMAT),
        "a host's": lambda: logging.Formatter("%(message)s %(account)s"),
    }


@pytest.mark.parametrize("formatter", ["standardized", "traditional", "a host's"])
@pytest.mark.parametrize("extra", [{"account": None}, {}], ids=["replaces an attribute", "adds one"])
def test_a_record_changed_after_the_filter_is_masked_again(formatter, extra):
    from qorv_agents.utils.logger_manager import LoggerManager

    log = LoggerManager().get_logger(f"qorv_agents.tests.changed_{time.monotonic_ns()}")
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(_formatters()[formatter]())
    filling = _Filling("account")
    log.addFilter(filling)
    log.addHandler(handler)
    log.propagate = False
    try:
        log.warning("saved %s", "row", extra=extra)
    finally:
        log.removeHandler(handler)
        log.removeFilter(filling)
    assert "account of [EMAIL]" in stream.getvalue() and EMAIL not in stream.getvalue()


class _Account:
    """A caller's own object, whose text form changes with it."""

    def __init__(self) -> None:
        self.email = "clean"

    def __str__(self) -> str:
        return f"account of {self.email}"


# A value of each kind that can change after it was logged, and how the caller changes it.
CHANGED_LATER: dict[str, tuple[Callable[[], Any], Callable[[Any], Any]]] = {
    "object": (_Account, lambda account: setattr(account, "email", EMAIL)),
    "set": (lambda: {"clean"}, lambda seen: (seen.clear(), seen.add(EMAIL))),
    "deque": (lambda: collections.deque(["clean"]), lambda queued: queued.append(EMAIL)),
    "bytearray": (lambda: bytearray(b"clean"), lambda data: data.extend(EMAIL.encode())),
    "object in a list": (lambda: [_Account()], lambda items: setattr(items[0], "email", EMAIL)),
}


class _AsItIs(logging.handlers.QueueHandler):
    """A queue handler that ships the record as it is, its template and arguments unmerged."""

    def prepare(self, record: logging.LogRecord) -> logging.LogRecord:
        return record


@contextmanager
def _buffered(written: logging.Handler) -> Iterator[tuple[logging.Handler, Callable[[], None]]]:
    """A MemoryHandler: the record is formatted later, in the thread that logged it."""
    buffering = logging.handlers.MemoryHandler(100, flushLevel=logging.CRITICAL, target=written)
    yield buffering, buffering.flush


@contextmanager
def _queued(written: logging.Handler, host_first: bool = False) -> Iterator[tuple[logging.Handler, Callable[[], None]]]:
    """A queue handler shipping the record as it is to a listener, which hands it to a host's plain handler
    first (that one merges the message itself) when `host_first`."""
    records: queue.Queue = queue.Queue()
    handlers = [logging.StreamHandler(io.StringIO()), written] if host_first else [written]
    listener = logging.handlers.QueueListener(records, *handlers)
    listener.start()
    try:
        yield _AsItIs(records), listener.stop
    finally:
        if listener._thread is not None:
            listener.stop()


LATER_SINKS: dict[str, Callable[[logging.Handler], AbstractContextManager[tuple[logging.Handler, Callable[[], None]]]]] = {
    "MemoryHandler": _buffered,
    "queue listener, record as it is": _queued,
    "queue listener, a host's formatter first": lambda written: _queued(written, host_first=True),
}


# Where a record comes from: a logger of the package, and a library's logger made after logging was set up.
LATER_SOURCES: dict[str, Callable[[Any], logging.Logger]] = {
    "package logger": lambda manager: manager.get_logger(f"qorv_agents.tests.buffered_{time.monotonic_ns()}"),
    "a library's logger": lambda manager: logging.getLogger(f"a2a.client.buffered_{time.monotonic_ns()}"),
}


@pytest.mark.parametrize("source", LATER_SOURCES, ids=LATER_SOURCES.keys())
@pytest.mark.parametrize("sink", LATER_SINKS, ids=LATER_SINKS.keys())
@pytest.mark.parametrize("place", ["extra", "argument", "argument, with an exception"])
@pytest.mark.parametrize("formatter", ["standardized", "traditional", "a host's"])
@pytest.mark.parametrize(("make", "change"), CHANGED_LATER.values(), ids=CHANGED_LATER.keys())
def test_a_value_changed_after_logging_is_written_as_it_was(formatter, make, change, place, sink, source):
    """A handler that writes the record later (a buffering handler, a queue's listener given the record itself,
    after a host's own formatter merged it) gets it once the caller changed the value it logged, as an extra
    attribute or a message argument: the line shows the value as it was."""
    from qorv_agents.utils.logger_manager import LoggerManager

    log = LATER_SOURCES[source](LoggerManager())
    stream = io.StringIO()
    written = logging.StreamHandler(stream)
    written.setFormatter(_formatters()[formatter]())
    with LATER_SINKS[sink](written) as (handler, flush):
        log.addHandler(handler)
        log.propagate = False
        try:
            account = make()
            if place == "extra":
                log.warning("saved", extra={"account": account})
            elif place == "argument":
                log.warning("saved %s", account, extra={"account": "-"})
            else:
                log.warning("saved %s", account, extra={"account": "-"}, exc_info=ValueError("refused"))
            change(account)
            flush()
        finally:
            log.removeHandler(handler)
    assert "clean" in stream.getvalue() and EMAIL not in stream.getvalue() and "[EMAIL]" not in stream.getvalue()


class _Kept(logging.Handler):
    """Keeps the records it gets, as they are."""

    def __init__(self) -> None:
        super().__init__()
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


# Templates and arguments a caller may change later, with the message merged at the call.
SETTLED_MESSAGES: dict[str, tuple[str, Callable[[list[str]], Any], str]] = {
    "%s of a list": ("seen %s", lambda seen: (seen,), "seen ['clean']"),
    "%r of a list": ("seen %r", lambda seen: (seen,), "seen ['clean']"),
    "%s of a list, with a text": ("%s seen %s", lambda seen: ("bob", seen), "bob seen ['clean']"),
    "mapping": ("seen %(seen)s", lambda seen: ({"seen": seen},), "seen ['clean']"),
    "list as the template": ("", lambda seen: (), "['clean']"),
}


@pytest.mark.parametrize(("template", "arguments", "message"), SETTLED_MESSAGES.values(), ids=SETTLED_MESSAGES.keys())
def test_a_record_keeps_its_message_as_logged_for_host_filters(template, arguments, message):
    """A host's filter or handler reading the record later gets the message merged at the call, from the template
    and arguments where they still give it; the caller's own list is left as the caller has it."""
    from qorv_agents.utils.logger_manager import LoggerManager

    log = LoggerManager().get_logger(f"qorv_agents.tests.settled_{time.monotonic_ns()}")
    seen = ["clean"]
    handler = _Kept()
    log.addHandler(handler)
    log.propagate = False
    try:
        if template:
            log.warning(template, *arguments(seen))
        else:
            log.warning(seen)
    finally:
        log.removeHandler(handler)
    seen[0] = EMAIL
    (record,) = handler.records
    assert record.getMessage() == message and seen == [EMAIL]
    if template and "%r" not in template:
        assert record.msg == template and record.args  # the template and its arguments stay apart


def test_a_container_is_written_as_it_was_when_logged():
    """32 threads each log a clean list, dict and set, then change them at once to hold an e-mail, while a queue handler
    holds the records for a listener that writes them with the package's formatter: every line shows them clean."""
    from qorv_agents.utils.logger_manager import LoggerManager, StandardizedFormatter

    log = LoggerManager().get_logger(f"qorv_agents.tests.queued_{time.monotonic_ns()}")
    records: queue.Queue = queue.Queue()
    stream = io.StringIO()
    written = logging.StreamHandler(stream)
    written.setFormatter(StandardizedFormatter())
    listener = logging.handlers.QueueListener(records, written)
    handler = logging.handlers.QueueHandler(records)
    log.addHandler(handler)
    log.propagate = False
    start = threading.Barrier(32)

    def run() -> None:
        start.wait()
        for _ in range(100):
            items, fields, seen = ["clean"], {"user": "clean"}, {"clean"}
            log.info("state", extra={"items": items, "fields": fields, "seen": seen})
            items[0] = EMAIL
            fields["user"] = EMAIL
            seen.add(EMAIL)

    listener.start()
    try:
        threads = [threading.Thread(target=run) for _ in range(32)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        listener.stop()
        log.removeHandler(handler)
    lines = stream.getvalue().splitlines()
    assert len(lines) == 3200 and all('"items": ["clean"], "fields": {"user": "clean"}, "seen": "{\'clean\'}"' in line for line in lines)


# ---- the value under a credential's name, in the core's walk and the plain-Python one ------------------------

CREDENTIAL_NAMES = ["password", "client_secret", "X-Auth-Token", "Ocp-Apim-Subscription-Key", "x-api-key", "apiKey", b"authorization",
                    "API_KEY_2", "password1", "GITHUB_TOKEN_V2", "API_KEY_FALLBACK", "password_confirmation", "api_keys",
                    "passwords", "private_key_pem"]
# Names of other things, whose values stay readable.
READABLE_NAMES = ["token_count", "max_tokens", "session_id", "KeyError", "password_hash_algo", "keys", "cookies_enabled",
                  "SESSION_ID_2", "TOKEN_COUNT_2", "SESSION_ID_PROD", "token_usage", "input_token_details", "key_value",
                  "Invalid token provided", "tokens", "input_tokens", "sort_keys", "token_revoked", "token_bucket_capacity",
                  "api_key_last4", "public_key", "SECRET_MANAGER_PROJECT", "--password-stdin"]


def _maskers() -> dict[str, Callable[[dict[Any, Any]], None]]:
    from tavo_core.logger.regex_pii_logger_handler import mask_attributes

    from qorv_agents import _native
    from qorv_agents.utils import log_record_masking  # noqa: F401  # the plain walk told the credential names

    return {"core": _native.mask_record_attributes, "plain-Python walk": mask_attributes}


@pytest.mark.parametrize("masker", ["core", "plain-Python walk"])
def test_a_credentials_name_masks_its_value_wherever_the_pair_stands(masker):
    value = "v4lue-S3CRET"
    looped_schema: dict[str, object] = {"type": "array", "default": value}
    looped_schema["items"] = looped_schema
    attributes = {
        "mapping": {name: value for name in CREDENTIAL_NAMES},
        "pairs": [[name, value] for name in CREDENTIAL_NAMES],
        "tuples": tuple((name, value.encode()) for name in CREDENTIAL_NAMES),
        "readable": {name: value for name in READABLE_NAMES},
        "readable pairs": [(name, value) for name in READABLE_NAMES],
        "pairs in pairs": [[["x-api-key", value]]],
        "in a list or tuple": {"auth": ("alice", value), "x-api-key": [value, [value]], "token": 98765432},
        "a named tuple": Login("alice", value),
        "a schema": {"password": {"type": "string"}},
        "a schema with a literal": {"password": {"type": "string", "default": value}, "sort_key": 3},
        "a mapping under a credential's name": {"token": {"value": value}},
        "a mapping only shaped like a schema": {"token": {"type": "bearer", "description": value}},
        "a schema of a list of types": {"token": {"type": ["string", "null"], "title": "Token"}},
        "a schema of its items": {"api_keys": {"type": "array", "items": {"type": "string", "default": value}}},
        "a schema that is its own items' schema": {"token": looped_schema},
        "security schemes": {"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "description": "Your key"},
                             "bearer": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT"}},
        "credentials under security schemes' names": {
            "api_key": {"type": "apiKey", "value": value}, "bearer": {"type": "http", "scheme": "bearer", "token": value},
        },
        "name/value records": [{"name": name, "value": value} for name in CREDENTIAL_NAMES]
        + [Entry(name, value, "header") for name in CREDENTIAL_NAMES],
        "readable name/value records": [{"name": name, "value": value} for name in READABLE_NAMES]
        + [Header(name, value) for name in READABLE_NAMES],
        "a dataclass record": HeaderRecord("x-api-key", value),
        "records under other field names": [
            {"ParameterKey": "DbPassword", "ParameterValue": value}, {"OptionName": "api_key", "Value": value},
            {"name": "API_TOKEN", "valueFrom": value}, {"name": "DB_PASSWORD", "valueFrom": {"secretKeyRef": {"key": value}}},
            {"field": "password", "val": value}, Parameter("DbPassword", value),
            {"parameter_key": "DbPassword", "parameter_value": value},
        ],
        "readable records under other field names": [{"field": "city", "val": "Paris"}, {"OptionName": "Timeout", "Value": "30"}],
        "command lines": (["serve", "--api-key", value, "-v", "--client-secret", value, "--port", "8000"],
                          ("run", "--token", value)),
        "readable command line": ["serve", "--max-tokens", "5", "--session-id", value, "--password-stdin", value],
        # An attribute's own name is a name too.
        **{name: value for name in CREDENTIAL_NAMES if isinstance(name, str)},
        "api_key": 98765432,
    }
    _maskers()[masker](attributes)
    assert [attributes[name] for name in CREDENTIAL_NAMES if isinstance(name, str)] == ["***"] * (len(CREDENTIAL_NAMES) - 1)
    assert attributes["api_key"] == "***" and attributes["pairs in pairs"] == [[["x-api-key", "***"]]]
    assert attributes["in a list or tuple"] == {"auth": ("***", "***"), "x-api-key": ["***", ["***"]], "token": "***"}
    assert attributes["a named tuple"] == Login("alice", "***") and type(attributes["a named tuple"]) is Login
    assert attributes["a schema"] == {"password": {"type": "string"}}
    assert attributes["a schema with a literal"] == {"password": {"type": "string", "default": "***"}, "sort_key": 3}
    assert attributes["a mapping under a credential's name"] == {"token": "***"}
    assert attributes["a mapping only shaped like a schema"] == {"token": "***"}
    assert attributes["a schema of a list of types"] == {"token": {"type": ["string", "null"], "title": "Token"}}
    assert attributes["a schema of its items"] == {"api_keys": {"type": "array", "items": {"type": "string", "default": "***"}}}
    assert attributes["a schema that is its own items' schema"] == {"token": {"type": "array", "items": "***", "default": "***"}}
    assert attributes["security schemes"] == {
        "api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "description": "Your key"},
        "bearer": {"type": "http", "scheme": "bearer", "bearerFormat": "JWT"},
    }
    assert attributes["credentials under security schemes' names"] == {"api_key": "***", "bearer": "***"}
    assert [record[1] if isinstance(record, tuple) else record["value"] for record in attributes["name/value records"]] == [
        "***"
    ] * (2 * len(CREDENTIAL_NAMES))
    assert attributes["readable name/value records"] == [{"name": name, "value": value} for name in READABLE_NAMES] + [
        Header(name, value) for name in READABLE_NAMES
    ]
    assert attributes["a dataclass record"] == "HeaderRecord(name='x-api-key', value='***')"
    assert attributes["records under other field names"] == [
        {"ParameterKey": "DbPassword", "ParameterValue": "***"}, {"OptionName": "api_key", "Value": "***"},
        {"name": "API_TOKEN", "valueFrom": "***"}, {"name": "DB_PASSWORD", "valueFrom": "***"},
        {"field": "password", "val": "***"}, Parameter("DbPassword", "***"),
        {"parameter_key": "DbPassword", "parameter_value": "***"},
    ]
    assert attributes["readable records under other field names"] == [
        {"field": "city", "val": "Paris"}, {"OptionName": "Timeout", "Value": "30"}
    ]
    assert attributes["command lines"] == (["serve", "--api-key", "***", "-v", "--client-secret", "***", "--port", "8000"],
                                           ("run", "--token", "***"))
    assert attributes["readable command line"] == ["serve", "--max-tokens", "5", "--session-id", value, "--password-stdin", value]
    assert list(attributes["mapping"].values()) == ["***"] * len(CREDENTIAL_NAMES)
    assert [pair[1] for pair in attributes["pairs"]] == ["***"] * len(CREDENTIAL_NAMES)
    assert [pair[1] for pair in attributes["tuples"]] == ["***"] * len(CREDENTIAL_NAMES)
    assert list(attributes["mapping"]) == CREDENTIAL_NAMES  # the names stay
    assert attributes["readable"] == {name: value for name in READABLE_NAMES}
    assert attributes["readable pairs"] == [(name, value) for name in READABLE_NAMES]
