"""Collecting the work a test abandoned (runs left pending on a loop closed by hand, streams never closed) before
the test ends, so that none of it is collected later, inside another test.

Collected unfinished, such work runs its `finally` blocks wherever the collector runs: inside a later async test,
on that test's loop, where its error callbacks schedule more work and its coroutines ignore `GeneratorExit`. It is
collected here, in one window that reports nothing: what it logs ("Task was destroyed but it is pending!", a
context not detached) and what it raises would keep its frames, and all they hold, alive.

One `gc.collect()` is not enough. It does nothing at all while another thread is collecting (a server's thread,
an executor's), and what the finalizers of one pass leave (their exceptions, with their frames) is garbage only
for the next. So passes are made until one made here finds nothing more.
"""

from __future__ import annotations

import gc
import logging
import sys
import threading
import time
import warnings
from collections.abc import Callable
from typing import Any

# Passes made by this thread that find something, at most, and the time they may take: the finalizers of abandoned
# work leave garbage for a pass or two; what other threads keep making is not this test's to wait for.
MAX_PASSES = 10
SECONDS = 10.0


def collect_abandoned_work(unraisable: Callable[[Any], object] = lambda unraisable: None) -> None:
    """Collect until a full collection made here finds nothing, with logging off and warnings ignored meanwhile.

    What the collected work raises where nothing can catch it goes to `unraisable` (by default nowhere): a test
    that checks what its abandoned work reports passes its own.
    """
    me = threading.get_ident()
    found: list[int] = []

    def on_collection(phase: str, info: dict[str, int]) -> None:
        if phase == "stop" and info["generation"] == 2 and threading.get_ident() == me:
            found.append(info["collected"] + info["uncollectable"])

    hook, disabled = sys.unraisablehook, logging.root.manager.disable
    sys.unraisablehook = unraisable
    logging.disable(logging.CRITICAL)
    gc.callbacks.append(on_collection)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # "coroutine ... was never awaited", unclosed resources
            passes, deadline = 0, time.monotonic() + SECONDS
            while passes < MAX_PASSES and time.monotonic() < deadline:
                found.clear()
                gc.collect()
                if not found:  # another thread was collecting: this call did nothing
                    time.sleep(0.001)
                elif found[0] == 0:
                    return
                else:
                    passes += 1
            if not passes:
                raise TimeoutError(f"other threads kept collecting for {SECONDS} s: nothing was collected here")
    finally:
        gc.callbacks.remove(on_collection)
        logging.disable(disabled)
        sys.unraisablehook = hook
