"""A child process that makes its imports once, then forks a fresh process for each script it is given.

Tests that each need a process of their own spend most of it importing; forked from a child that already holds
those imports, each script still starts in a process where nothing of its own has run yet, and ends through the
interpreter's own shutdown, as a fresh process does (what a collection or an exit reports still shows).
"""

from __future__ import annotations

import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any

_FORKING = r"""
import json, os, sys, traceback
warm = {"__name__": "__main__"}
exec(sys.argv[1], warm)
print("ready", flush=True)
for line in sys.stdin:
    request = json.loads(line)
    pid = os.fork()
    if pid == 0:
        # Its input is empty, as a test's fresh process is given: what it starts never reads this loop's requests.
        files = ((0, os.devnull, os.O_RDONLY), (1, request["out"], os.O_WRONLY), (2, request["err"], os.O_WRONLY))
        for fd, path, mode in files:
            target = os.open(path, mode)
            os.dup2(target, fd)
            os.close(target)
        sys.argv = ["-c", *request["argv"]]
        code = 0
        try:
            exec(request["script"], dict(warm))
        except SystemExit as stop:
            code = stop.code
        except BaseException:
            traceback.print_exc()
            code = 1
        sys.exit(code)  # out through this loop: the interpreter shuts down as a fresh process's does
    print(pid, flush=True)
    print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
"""


class WarmChild:
    """Runs `warm` (its imports) once in a child started with `flags`; `run` forks that child per script."""

    def __init__(self, warm: str, *flags: str, cwd: Path | None = None, deadline: float = 240) -> None:
        self._files = tempfile.TemporaryDirectory()
        self._stderr = Path(self._files.name, "warm.err")
        with self._stderr.open("w") as stderr:
            self._process = subprocess.Popen(
                [sys.executable, *flags, "-c", _FORKING, warm],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True, cwd=cwd,
            )
        self._lines: queue.Queue[str] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        if self._next_line(deadline) != "ready":
            self.close()
            raise RuntimeError(f"the warm child did not start: {self._stderr.read_text()[-2000:]}")

    def _read(self) -> None:
        assert self._process.stdout is not None
        for line in self._process.stdout:
            self._lines.put(line.strip())
        self._lines.put("")

    def _next_line(self, timeout: float) -> str:
        try:
            return self._lines.get(timeout=timeout)
        except queue.Empty:
            raise subprocess.TimeoutExpired("warm child", timeout) from None

    def run(self, script: str, *argv: str, timeout: float) -> subprocess.CompletedProcess[str]:
        """`script` in a process forked from the warm child, `argv` as its arguments; its exit and output."""
        out, err = Path(self._files.name, "out"), Path(self._files.name, "err")
        out.write_text("")
        err.write_text("")
        assert self._process.stdin is not None
        self._process.stdin.write(
            json.dumps({"script": script, "argv": argv, "out": str(out), "err": str(err)}) + "\n"
        )
        self._process.stdin.flush()
        pid = int(self._next_line(10))
        try:
            code = int(self._next_line(timeout))
        except subprocess.TimeoutExpired:
            os.kill(pid, signal.SIGKILL)
            self._next_line(10)  # its exit status, so that the next script's lines are its own
            raise
        return subprocess.CompletedProcess(["warm child", *argv], code, out.read_text(), err.read_text())

    def close(self) -> None:
        # Between scripts the child only waits for the next one: it holds nothing a shutdown would finish.
        self._process.kill()
        self._process.wait()
        if self._process.stdin is not None:
            self._process.stdin.close()
        self._reader.join(10)
        assert self._process.stdout is not None
        self._process.stdout.close()
        self._files.cleanup()

    def __enter__(self) -> WarmChild:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()
