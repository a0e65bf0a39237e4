"""Ends the spans of work the garbage collector found unfinished, on a thread of its own.

A task or an async generator left pending in a loop closed by hand is never ended, only collected. The collector
may run inside a span processor's lock or a span handler's, so a weak reference's callback or a `__del__` can take
neither: it hands the ending here (putting on the queue is safe there), and one thread does it at once, outside
both locks, whether or not anything else runs after.
"""

from __future__ import annotations

import logging
import os
import queue
import threading
from collections.abc import Callable

logger = logging.getLogger(__name__)

_endings: queue.SimpleQueue[Callable[[], object]] = queue.SimpleQueue()
_ender: threading.Thread | None = None
_ender_lock = threading.Lock()


def start_ending_collected() -> None:
    """Start the ending thread, unless it runs. Called where work that may be collected starts, never from
    the collector: starting a thread takes locks (a forked child starts its own)."""
    global _ender
    if _ender is not None and _ender.is_alive():
        return
    with _ender_lock:
        if _ender is None or not _ender.is_alive():
            _ender = threading.Thread(target=_end_collected, name="tavo-collected-spans", daemon=True)
            _ender.start()


def end_collected(ending: Callable[[], object]) -> None:
    """Have the ending thread call `ending`; safe in a weak reference's callback or a `__del__`."""
    _endings.put(ending)


def _end_collected() -> None:
    while True:
        ending = _endings.get()
        try:
            ending()
        except Exception:  # a span processor's failure: the next spans still end
            logger.exception("Ending the spans of collected work failed")
        del ending


def _after_fork_in_child() -> None:
    # The parent's thread did not come along, and it may have held the queue's or the lock's inner lock.
    global _endings, _ender, _ender_lock
    _endings, _ender, _ender_lock = queue.SimpleQueue(), None, threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
