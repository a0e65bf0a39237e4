"""Ctrl-C while an example program loads its libraries: the one line "Stopped." and status 130.

Standard library only: a program imports this first, before the libraries that take seconds to load.
"""

from __future__ import annotations

import os
import signal
import sys
from collections.abc import Callable
from types import FrameType

INTERRUPTED_EXIT_CODE = 130  # what shells report for a program ended by Ctrl-C


def _stop_at_once(signum: int, frame: FrameType | None) -> None:
    # Nothing to tidy up yet, and a Ctrl-C raised inside a library's set-up can surface as that library's own
    # error (or a long traceback): the program ends here, with its one line.
    print("Stopped.", file=sys.stderr, flush=True)
    os._exit(INTERRUPTED_EXIT_CODE)


def _take_interrupts(handler: Callable[[int, FrameType | None], object]) -> None:
    # A program started with Ctrl-C ignored (`cmd &` in a script, a supervisor that keeps it for itself) keeps
    # ignoring it, as Python itself does.
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        signal.signal(signal.SIGINT, handler)


def stop_while_loading() -> None:
    """Until `loaded`, Ctrl-C ends the program at once with the one line "Stopped." and status 130.

    A web server that takes Ctrl-C over as it serves hands it back once shut down, raising it again: a server
    that never calls `loaded` ends the same way, after the web server's own shutdown lines."""
    _take_interrupts(_stop_at_once)


def loaded() -> None:
    """The libraries are loaded: Ctrl-C is the program's to handle (a KeyboardInterrupt) from here on."""
    _take_interrupts(signal.default_int_handler)


def run_until_stopped(run: Callable[[], object]) -> None:
    """Run the loaded program (`loaded` first): a Ctrl-C that ends its run with a KeyboardInterrupt (a server's
    event loop raises one once it has shut down) is the one line "Stopped." and status 130."""
    loaded()
    try:
        run()
    except KeyboardInterrupt:
        print("Stopped.", file=sys.stderr, flush=True)
        raise SystemExit(INTERRUPTED_EXIT_CODE) from None
