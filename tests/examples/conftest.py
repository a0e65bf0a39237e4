"""Example programs run as the README runs them (`python -m ...`), against the fake model provider of the
root conftest (`fake_openai`).

The fake serves on 127.0.0.1 and is reached through `OPENAI_BASE_URL` (and `GOOGLE_GEMINI_BASE_URL` for
the ADK programs). Each program gets an API key of its own, and the fake answers each key from that key's
script, so programs can run side by side.
"""

from __future__ import annotations

import ctypes
import os
import signal
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

from tests.child_servers import ChildServer, stop_process

REPO_ROOT = Path(__file__).resolve().parents[2]
REDIRECTING_RUNNER = Path(__file__).with_name("run_with_discovery_at.py")
PORT_RUNNER = Path(__file__).with_name("run_with_server_port.py")
# Generous: every row's servers and programs start at once, and a loaded two-core machine takes a
# minute or more to import them all. The deadlines only bound a program that hangs.
PROGRAM_DEADLINE_SECONDS = 240
SERVER_START_DEADLINE_SECONDS = 180


def program_environment(fake: Any, api_key: str) -> dict[str, str]:
    """The environment of a program run: the fake's address and key; no proxy for loopback."""
    environment = {
        **os.environ,
        "OPENAI_BASE_URL": fake.base_url,
        "OPENAI_API_KEY": api_key,
        "GOOGLE_GEMINI_BASE_URL": fake.root_url,
        "GOOGLE_API_KEY": api_key,
        "NO_PROXY": "127.0.0.1,localhost",
        "PYTHONUNBUFFERED": "1",
    }
    # As in a shell without an activated environment: the interpreter is named by its path only.
    venv_bin = str(Path(sys.executable).parent)
    environment["PATH"] = os.pathsep.join(p for p in environment.get("PATH", "").split(os.pathsep) if p != venv_bin)
    environment.pop("VIRTUAL_ENV", None)
    environment.pop("GOOGLE_GENAI_USE_VERTEXAI", None)
    return environment


PR_SET_PDEATHSIG = 1  # from <sys/prctl.h>


def _end_with_the_tests() -> None:
    """Run in each child before it starts: Linux ends it when the test process ends, however that ends."""
    if sys.platform.startswith("linux"):
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


@dataclass
class RunningProgram:
    """A program started in the background; `result()` waits for it and gives (exit code, stdout, stderr)."""

    process: subprocess.Popen

    def result(self) -> tuple[int, str, str]:
        try:
            out, err = self.process.communicate(timeout=PROGRAM_DEADLINE_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            raise AssertionError(f"program did not end in {PROGRAM_DEADLINE_SECONDS} s:\n{out}\n{err}") from None
        return self.process.returncode, out, err


@pytest.fixture(scope="module")
def programs() -> Iterator[Callable[..., RunningProgram]]:
    """`programs(fake, key, module, discovery=None, server_port=None, cwd=None)` starts
    `python -m qorv_agents.examples.<module>` in `cwd` (default: the repository root).

    `discovery` maps the client's fixed discovery URL to the test server's; `server_port` replaces the fixed
    port of a program that serves and requests its own routes. Every program still running when the
    module's tests end is stopped.
    """
    started: list[subprocess.Popen] = []

    def start(
        fake: Any,
        api_key: str,
        module: str,
        discovery: tuple[str, str] | None = None,
        server_port: int | None = None,
        cwd: Path | None = None,
    ) -> RunningProgram:
        name = f"qorv_agents.examples.{module}"
        command = [sys.executable, "-m", name]
        if discovery is not None:
            command = [sys.executable, str(REDIRECTING_RUNNER), name, *discovery]
        if server_port is not None:
            command = [sys.executable, str(PORT_RUNNER), name, str(server_port)]
        process = subprocess.Popen(
            command,
            cwd=cwd or REPO_ROOT,
            env=program_environment(fake, api_key),
            stdin=subprocess.DEVNULL,
            preexec_fn=_end_with_the_tests,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            encoding="utf-8",
        )
        started.append(process)
        return RunningProgram(process)

    try:
        yield start
    finally:
        for process in started:
            stop_process(process)


@dataclass
class StartingServer:
    """An example server started in the background; `url()` waits until it serves on its port."""

    module: str
    child: ChildServer
    port: int | None = None  # once it serves: a server shared by several rows is waited for once

    def url(self) -> str:
        if self.port is None:
            self.port = self.child.wait(SERVER_START_DEADLINE_SECONDS)
        return f"http://127.0.0.1:{self.port}"


@pytest.fixture(scope="module")
def example_servers() -> Iterator[Callable[[Any, str, str], StartingServer]]:
    """`example_servers(fake, key, module)` starts an example A2A server on a loopback port of its own.

    Every server is stopped when the module's tests end.
    """
    started: list[StartingServer] = []

    def start(fake: Any, api_key: str, module: str) -> StartingServer:
        # A file, not a pipe: a chatty server never blocks on a full pipe nobody reads.
        log = tempfile.TemporaryFile(mode="w+", encoding="utf-8")

        def program(port: int) -> list[str]:
            return ["-m", f"qorv_agents.examples.{module}", "--host", "127.0.0.1", "--port", str(port)]

        child = ChildServer(
            program,
            log,
            env=program_environment(fake, api_key),
            stdin=subprocess.DEVNULL,
            preexec_fn=_end_with_the_tests,
            stdout=log,
            stderr=log,
        )
        started.append(StartingServer(module, child))
        return started[-1]

    try:
        yield start
    finally:
        for server in started:
            server.child.stop()
            server.child.log.close()
