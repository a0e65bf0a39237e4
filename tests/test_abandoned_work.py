"""Work a test abandons on a loop closed by hand is collected before the test ends, quietly, even while another
thread is in the middle of a collection of its own (which makes a plain `gc.collect()` here do nothing)."""

import asyncio
import gc
import logging
import sys
import threading
import time
import weakref
from typing import Any

import pytest

from tests.abandoned_work import collect_abandoned_work


class SlowToFinalize:
    """Garbage whose finalizer gives up the interpreter lock a while, as a socket's or a logged record's does."""

    def __init__(self, started: threading.Event) -> None:
        self.started, self.me = started, self

    def __del__(self) -> None:
        self.started.set()
        time.sleep(0.3)


def left_pending_on_a_loop_closed_by_hand() -> weakref.ref[asyncio.Task[Any]]:
    async def waits_for_good() -> None:
        await asyncio.Event().wait()

    async def leave() -> asyncio.Task[Any]:
        task = asyncio.ensure_future(waits_for_good())
        await asyncio.sleep(0)
        return task

    loop = asyncio.new_event_loop()
    try:
        return weakref.ref(loop.run_until_complete(leave()))
    finally:
        loop.close()


def collecting_elsewhere() -> threading.Thread:
    """A thread in the middle of a collection once this returns."""
    started = threading.Event()

    def collect() -> None:
        SlowToFinalize(started)
        gc.collect()

    thread = threading.Thread(target=collect)
    thread.start()
    assert started.wait(5)
    return thread


@pytest.mark.parametrize("elsewhere", [False, True], ids=["alone", "while-another-thread-collects"])
def test_a_run_left_pending_is_collected_before_the_helper_returns_and_reports_nothing(elsewhere, caplog):
    hook, disabled = sys.unraisablehook, logging.root.manager.disable
    other = collecting_elsewhere() if elsewhere else None
    task = left_pending_on_a_loop_closed_by_hand()  # made after: garbage that collection does not know
    caplog.clear()  # only what the collection here reports
    try:
        collect_abandoned_work()
        assert task() is None
    finally:
        if other is not None:
            other.join(5)
    # "Task was destroyed but it is pending!" was not logged
    assert [record.getMessage() for record in caplog.records if record.levelno >= logging.ERROR] == []
    assert (sys.unraisablehook, logging.root.manager.disable) == (hook, disabled)


def test_what_the_collected_work_raises_goes_where_the_caller_says():
    async def closes_badly() -> None:
        try:
            await asyncio.Event().wait()
        finally:
            raise RuntimeError("closing failed")

    async def leave() -> None:
        asyncio.ensure_future(closes_badly())
        await asyncio.sleep(0)

    loop = asyncio.new_event_loop()
    loop.run_until_complete(leave())
    loop.close()
    reported: list[Any] = []
    collect_abandoned_work(unraisable=reported.append)
    assert [str(unraisable.exc_value) for unraisable in reported] == ["closing failed"]
