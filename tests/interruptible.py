"""Children that a test stops with Ctrl-C (SIGINT) start as a terminal's foreground job does.

A suite started in the background of a non-interactive shell, or under nohup, runs with SIGINT (and SIGQUIT)
ignored, and a child inherits that: Python then leaves the signal ignored, and the test's Ctrl-C never
reaches the program. The child here starts with both at their defaults, whatever the suite was started with.
"""

from __future__ import annotations

import sys

# Run by a plain interpreter that then becomes the command (same process, same id): no `preexec_fn`, which
# is unsafe in a test process that runs threads.
_LAUNCHER = (
    "import os, signal, sys\n"
    "signal.signal(signal.SIGINT, signal.SIG_DFL)\n"
    "signal.signal(signal.SIGQUIT, signal.SIG_DFL)\n"
    "os.execv(sys.argv[1], sys.argv[1:])\n"
)


def interruptible(command: list[str]) -> list[str]:
    """`command` (its program named by path) started with SIGINT and SIGQUIT at their defaults."""
    return [sys.executable, "-S", "-c", _LAUNCHER, *command]
