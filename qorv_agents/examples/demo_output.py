"""The demo's lines on standard output, each written at once, and the one failure they end with.

Standard library only: the demo imports this before its agent's libraries, which take seconds.
"""

from __future__ import annotations

import errno
import os
import sys


class OutputLost(Exception):
    """Standard output refused a line of the demo's: its reader has gone (`| head -1`), or its disk is full."""

    def __init__(self, error: OSError) -> None:
        super().__init__(str(error))
        self.error = error


def say(line: str) -> None:
    """Print `line` at once: a reader gone or a full disk is known at this line, not at exit."""
    if sys.stdout is None:  # started with standard output closed (`>&-`): Python gives no stream at all
        raise OutputLost(OSError(errno.EBADF, f"standard output is closed ({os.strerror(errno.EBADF)})"))
    try:
        print(line, flush=True)
    except OSError as exc:
        raise OutputLost(exc) from exc
