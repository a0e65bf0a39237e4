"""A guard for tests that change process-wide state and leave it changed: `-p tests.process_state`.

Tests run in any order and any split across processes, so a test that leaves logging, the environment, a
signal handler or the event loop policy changed makes whatever runs after it in that process fail at random.
Each test's change is noted; a change still in place when the tests of its module are done fails the last
one's teardown, naming what changed and the test that changed it, and is undone so that the next module
starts as this one did. (A module's own fixtures may change state for the module's duration.)

Not on by default: the package's logging set-up, made once per process at its first use, reads as a change
where a module's first test makes it (as in `./dev sanitize`, whose processes share out single tests).
"""

from __future__ import annotations

import asyncio
import copy
import logging
import os
import signal
import sys
import threading
from collections.abc import Callable
from typing import Any

import pytest


def _environment() -> dict[str, str]:
    return dict(os.environ)


def _set_environment(saved: dict[str, str]) -> None:
    os.environ.clear()
    os.environ.update(saved)


def _root() -> logging.Logger:
    return logging.getLogger()


def _set_signals(saved: tuple[Any, Any]) -> None:
    signal.signal(signal.SIGINT, saved[0])
    signal.signal(signal.SIGTERM, saved[1])


class _SentryScopes:
    """The process's Sentry scopes (global, and this thread's isolation and current ones), read as what a later
    test's events would carry from them: a scope not made yet reads as an empty one, as the SDK makes it."""

    def __init__(self) -> None:
        scopes = sys.modules.get("sentry_sdk.scope")
        # Copies: a test changes the scope objects themselves.
        self.saved = None if scopes is None else tuple(
            None if scope is None else copy.copy(scope)
            for scope in (scopes._global_scope, scopes._isolation_scope.get(), scopes._current_scope.get())
        )

    @staticmethod
    def _carried(scope: Any) -> Any:
        if scope is None:
            return ((), {}, {}, {}, None, None, 0, None)
        return (
            tuple(map(id, scope._breadcrumbs)), dict(scope._tags), dict(scope._contexts), dict(scope._extras),
            scope._user, scope._span, len(scope._event_processors), scope.client if scope.client.is_active() else None,
        )

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, _SentryScopes):
            return NotImplemented
        mine, theirs = self.saved or (None, None, None), other.saved or (None, None, None)
        return [self._carried(scope) for scope in mine] == [self._carried(scope) for scope in theirs]

    def put_back(self) -> None:
        scopes = sys.modules.get("sentry_sdk.scope")
        if scopes is not None and self.saved is not None:
            setattr(scopes, "_global_scope", self.saved[0])
            scopes._isolation_scope.set(self.saved[1])
            scopes._current_scope.set(self.saved[2])


# What is watched: how to read it, how to put it back.
STATE: dict[str, tuple[Callable[[], Any], Callable[[Any], None]]] = {
    "the environment (os.environ)": (_environment, _set_environment),
    "logging.Logger.callHandlers": (
        lambda: logging.Logger.__dict__["callHandlers"], lambda saved: setattr(logging.Logger, "callHandlers", saved)
    ),
    "the log record factory": (logging.getLogRecordFactory, logging.setLogRecordFactory),
    "the root logger's handlers": (lambda: list(_root().handlers), lambda saved: setattr(_root(), "handlers", saved)),
    "the root logger's filters": (lambda: list(_root().filters), lambda saved: setattr(_root(), "filters", saved)),
    "the root logger's level": (lambda: _root().level, lambda saved: _root().setLevel(saved)),
    "logging.disable": (lambda: logging.root.manager.disable, logging.disable),
    "sys.excepthook": (lambda: sys.excepthook, lambda saved: setattr(sys, "excepthook", saved)),
    "threading.excepthook": (lambda: threading.excepthook, lambda saved: setattr(threading, "excepthook", saved)),
    "sys.unraisablehook": (lambda: sys.unraisablehook, lambda saved: setattr(sys, "unraisablehook", saved)),
    "Sentry's scopes (breadcrumbs, tags, contexts, extras, user, span, client)": (_SentryScopes, _SentryScopes.put_back),
    "the SIGINT and SIGTERM handlers": (lambda: (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)), _set_signals),
    "the asyncio event loop policy": (asyncio.get_event_loop_policy, asyncio.set_event_loop_policy),
}


def _read() -> dict[str, Any]:
    return {name: read() for name, (read, _) in STATE.items()}


def _changed(before: dict[str, Any], now: dict[str, Any]) -> list[str]:
    return [name for name in STATE if now[name] != before[name]]


def _described(name: str, before: Any, now: Any) -> str:
    if isinstance(before, dict):
        keys = sorted({key for key in before.keys() | now.keys() if before.get(key) != now.get(key)})
        return f"{name} ({', '.join(keys)})"  # names only: values may be secrets
    return name


class _Guard:
    def __init__(self) -> None:
        self.at_module_start: dict[str, Any] | None = None
        self.changed_by: dict[str, str] = {}  # what changed -> the first test after which it differed

    @pytest.hookimpl(wrapper=True, tryfirst=True)
    def pytest_runtest_setup(self, item: pytest.Item) -> Any:
        if self.at_module_start is None:
            self.at_module_start = _read()
        self.before_test = _read()
        return (yield)

    @pytest.hookimpl(wrapper=True, tryfirst=True)
    def pytest_runtest_teardown(self, item: pytest.Item, nextitem: pytest.Item | None) -> Any:
        result = yield
        now = _read()
        for name in _changed(self.before_test, now):
            self.changed_by.setdefault(name, item.nodeid)
        if nextitem is not None and nextitem.path == item.path:
            return result
        before, self.at_module_start = self.at_module_start, None
        assert before is not None
        left = _changed(before, now)
        changed_by, self.changed_by = self.changed_by, {}
        for name in left:
            STATE[name][1](before[name])
        if left:
            lines = [f"{_described(name, before[name], now[name])}: changed by {changed_by.get(name, 'a fixture')}" for name in left]
            raise AssertionError(
                "process-wide state was left changed when this module's tests ended (put back now; restore it in "
                "the test, e.g. with monkeypatch, or run the test in a child process):\n  " + "\n  ".join(lines)
            )
        return result


def pytest_configure(config: pytest.Config) -> None:
    config.pluginmanager.register(_Guard(), "process-state-guard")
