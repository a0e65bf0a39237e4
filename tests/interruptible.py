"""Children that a test stops with Ctrl-C (SIGINT) start as a terminal's foreground job does.

A suite started in the background of a non-interactive shell, or under nohup, runs with SIGINT (and SIGQUIT)
ignored, and a child inherits that: Python then leaves the signal ignored, and the test's Ctrl-C never
reaches the program. The child here starts with both at their defaults, whatever the suite was started with.
"""

from __future__ import annotations

import signal
import subprocess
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


def interrupted_while_loading(module: str, library: str, *args: str) -> subprocess.CompletedProcess[str]:
    """Run `python -m module args` as a newcomer does and press Ctrl-C once `library` is imported, while the
    program's other libraries still load; its standard error without the import-time lines."""
    command = [sys.executable, "-X", "importtime", "-m", module, *args]
    with subprocess.Popen(
        interruptible(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    ) as program:
        assert program.stderr is not None
        try:
            next(line for line in program.stderr if line.startswith("import time:") and line.split("|")[-1].strip() == library)
            program.send_signal(signal.SIGINT)
            out, err = program.communicate(timeout=60)
        finally:
            program.kill()
    said = "\n".join(line for line in err.splitlines() if not line.startswith("import time:"))
    return subprocess.CompletedProcess(command, program.returncode, out, said)
