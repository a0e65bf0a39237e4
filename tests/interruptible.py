"""Children that a test stops with Ctrl-C (SIGINT) start as a terminal's foreground job does.

A suite started in the background of a non-interactive shell, or under nohup, runs with SIGINT (and SIGQUIT)
ignored, and a child inherits that: Python then leaves the signal ignored, and the test's Ctrl-C never
reaches the program. The child here starts with both at their defaults, whatever the suite was started with.
"""

from __future__ import annotations

import signal
import subprocess
import sys
from collections.abc import Callable, Mapping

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
    started = interrupted_at(
        module, lambda line: line.startswith("import time:") and line.split("|")[-1].strip() == library,
        *args, import_times=True,
    )
    said = "\n".join(line for line in started.stderr.splitlines() if not line.startswith("import time:"))
    return subprocess.CompletedProcess(started.args, started.returncode, started.stdout, said)


def interrupted_at(
    module: str, moment: Callable[[str], bool], *args: str, import_times: bool = False,
    env: Mapping[str, str] | None = None,
) -> subprocess.CompletedProcess[str]:
    """Run `python -m module args` as a newcomer does and press Ctrl-C at the first line of its standard error
    that `moment` picks; its whole standard error (the lines up to that moment too)."""
    command = [sys.executable, *(["-X", "importtime"] if import_times else []), "-m", module, *args]
    with subprocess.Popen(
        interruptible(command), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=None if env is None else dict(env),
    ) as program:
        assert program.stderr is not None
        before = []
        try:
            for line in program.stderr:
                before.append(line)
                if moment(line):
                    break
            else:
                raise AssertionError(f"{module} ended before the moment to press Ctrl-C: {''.join(before)[-3000:]}")
            program.send_signal(signal.SIGINT)
            out, err = program.communicate(timeout=60)
        finally:
            program.kill()
    return subprocess.CompletedProcess(command, program.returncode, out, "".join(before) + err)
