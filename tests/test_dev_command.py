"""`./dev` as a newcomer first runs it, on a fresh clone: it installs its installer (uv) with pip first.

A copy of the script runs in a directory of its own, on a stand-in interpreter whose `-m pip` says something,
notes that it started and waits (or fails at once); nothing is installed.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tests.interruptible import interruptible

REPO_ROOT = Path(__file__).resolve().parents[1]

STAND_IN_PYTHON = f"""#!/bin/sh
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then
  echo "pip's own report"
  exec {sys.executable} -c "$PIP_PROGRAM" "$PIP_SECONDS" "$PIP_STATUS"
fi
exec {sys.executable} "$@"
"""


def installer(on_ctrl_c: str) -> str:
    """The stand-in installer's program: `on_ctrl_c` (a name in `signal`) for SIGINT, then it notes its process id
    and waits (its arguments: seconds to wait, then its status)."""
    return (
        f"import os, pathlib, signal, sys, time; signal.signal(signal.SIGINT, signal.{on_ctrl_c}); "
        "started = os.environ['PIP_STARTED']; pathlib.Path(started + '.new').write_text(str(os.getpid())); "
        "os.replace(started + '.new', started); time.sleep(float(sys.argv[1])); sys.exit(int(sys.argv[2]))"
    )


# Python drops a Ctrl-C that lands while it imports (a KeyboardInterrupt raised in the import system's clean-up is
# reported and ignored), so a real installer may go on as if it was never pressed.
ENDS_ON_CTRL_C, MISSES_CTRL_C = installer("default_int_handler"), installer("SIG_IGN")

# A step that takes long and reports the interrupt at length (as venv's pip bootstrap does), or that takes seconds
# to notice it at all (as the type checker does): it notes that it started, then waits.
SLOW_STEP = f"""#!/bin/sh
echo "its own report"
: > "$STEP_STARTED"
exec {sys.executable} -c "import signal, time; signal.signal(signal.SIGINT, signal.SIG_IGN); time.sleep(60)"
"""


def dev_in(tmp_path: Path, *, pip_seconds: float, pip_status: int) -> tuple[Path, dict[str, str]]:
    shutil.copy(REPO_ROOT / "dev", tmp_path / "dev")
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    python = bin_dir / "python3.12"
    python.write_text(STAND_IN_PYTHON)
    python.chmod(0o755)
    env = {
        **os.environ,
        "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
        "PIP_STARTED": str(tmp_path / "pip-started"),
        "PIP_SECONDS": str(pip_seconds),
        "PIP_STATUS": str(pip_status),
        "PIP_PROGRAM": ENDS_ON_CTRL_C,
    }
    return tmp_path / "dev", env


@pytest.mark.parametrize("program", [ENDS_ON_CTRL_C, MISSES_CTRL_C], ids=["ends on Ctrl-C", "misses Ctrl-C"])
@pytest.mark.parametrize("command", ["setup", "demo"])
def test_ctrl_c_while_the_installer_installs_is_one_line(tmp_path, command, program):
    dev, env = dev_in(tmp_path, pip_seconds=60, pip_status=0)
    env["PIP_PROGRAM"] = program
    # Its own process group, interrupted as a terminal interrupts its foreground job: every process in it.
    with subprocess.Popen(
        interruptible([str(dev), command]), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True,
    ) as run:
        try:
            deadline = time.monotonic() + 30
            while not Path(env["PIP_STARTED"]).exists() and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            os.killpg(run.pid, signal.SIGINT)
            out, err = run.communicate(timeout=30)
            installer_pid = int(Path(env["PIP_STARTED"]).read_text())
            installer_ended = _ends(installer_pid)
        finally:
            run.kill()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)  # an installer left behind

    assert run.returncode == 130, (out, err)
    assert err.splitlines() == [f"./dev: installing uv {dev_uv_version()} into .tools...", "Stopped."], err
    assert out == ""
    # Nor does the installer go on behind the user's back.
    assert installer_ended, f"the installer ({installer_pid}) still runs after ./dev ended"


def _ends(pid: int) -> bool:
    """Whether process `pid` ends (or is only left for its parent to collect) within 10 seconds."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (FileNotFoundError, ProcessLookupError):
            return True
        if state in ("Z", "X"):
            return True
        time.sleep(0.05)
    return False


def test_a_failing_install_shows_the_installers_report_and_its_status(tmp_path):
    dev, env = dev_in(tmp_path, pip_seconds=0, pip_status=3)

    done = subprocess.run([str(dev), "setup"], env=env, capture_output=True, text=True, timeout=30)

    assert done.returncode == 3
    assert "pip's own report" in done.stderr


def dev_uv_version() -> str:
    [line] = [line for line in (REPO_ROOT / "dev").read_text().splitlines() if line.startswith("UV_VERSION=")]
    return line.split("=", 1)[1]


def _installed(tmp_path: Path, env: dict[str, str]) -> None:
    """uv and the environment already there, as after a first set-up; the interpreter's later steps are slow."""
    for path, text in [(".tools/bin/uv", "#!/bin/sh\nexit 0\n"), (".venv/bin/python", SLOW_STEP)]:
        (tmp_path / path).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / path).write_text(text)
        (tmp_path / path).chmod(0o755)
    # The interpreter's `-m venv`, the install check's first step, is slow too.
    stand_in = tmp_path / "bin" / "python3.12"
    slow_venv = f'[ "$1 $2" = "-m venv" ] && exec {tmp_path / ".venv/bin/python"}\n'
    stand_in.write_text(stand_in.read_text().replace(f'exec {sys.executable} "$@"', slow_venv + f'exec {sys.executable} "$@"'))
    env["STEP_STARTED"] = str(tmp_path / "step-started")


@pytest.mark.parametrize(
    ("command", "step"),
    [("typecheck", "type check (mypy)"), ("install-check", "install check: the wheels into a fresh virtual "
                                          "environment, then the README's first agent")],
)
def test_ctrl_c_in_a_long_step_ends_it_at_once_with_one_line(tmp_path, command, step):
    dev, env = dev_in(tmp_path, pip_seconds=0, pip_status=0)
    _installed(tmp_path, env)
    with subprocess.Popen(
        interruptible([str(dev), command]), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        start_new_session=True, cwd=tmp_path,
    ) as run:
        try:
            deadline = time.monotonic() + 30
            while not Path(env["STEP_STARTED"]).exists() and run.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
            interrupted = time.monotonic()
            os.killpg(run.pid, signal.SIGINT)
            out, err = run.communicate(timeout=30)
            took = time.monotonic() - interrupted
        finally:
            run.kill()

    assert run.returncode == 130, (out, err)
    assert err.splitlines()[-2:] == [f"./dev: {step}...", "Stopped."], err
    assert "its own report" not in err + out and took < 10, (took, err)

