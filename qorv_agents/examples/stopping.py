"""Ctrl-C while an example program loads its libraries: the one line "Stopped." and status 130; a Ctrl-C the
program's parent had it ignore stays ignored, as it loads and as it serves.

Standard library only on import: a program imports this first, before the libraries that take seconds to load.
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


def keep_ignored_interrupts_while_serving() -> None:
    """A program started with Ctrl-C ignored keeps ignoring it as it serves: the web server (uvicorn) would take
    Ctrl-C over for its shutdown and stop on it. It still stops on its other stop signal (SIGTERM, `kill`)."""
    if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
        return
    from uvicorn import server  # loaded by now (or as the program serves): the program is done loading

    # The web server reads the signals it takes over from this tuple each time it starts serving (its length
    # differs by platform, hence no typed assignment).
    setattr(server, "HANDLED_SIGNALS", tuple(taken for taken in server.HANDLED_SIGNALS if taken != signal.SIGINT))


def run_until_stopped(run: Callable[[], object]) -> None:
    """Run the loaded program (`loaded` first): a Ctrl-C that ends its run with a KeyboardInterrupt (a server's
    event loop raises one once it has shut down) is the one line "Stopped." and status 130."""
    loaded()
    keep_ignored_interrupts_while_serving()
    try:
        run()
    except KeyboardInterrupt:
        print("Stopped.", file=sys.stderr, flush=True)
        raise SystemExit(INTERRUPTED_EXIT_CODE) from None
