"""A caller that leaves a stream early, in a process of its own, under every way hosts run their loops.

The remote keeps streaming (or holds its stream open and goes silent) when the caller breaks out,
raises inside its loop, is cancelled, or reads to the end. Each call must end within a bound, the
process must hold no connection to the remote once the loop is done with (a loop that lives on may
keep one idle connection for its next call), leave no task pending on a loop that lives on, and
write nothing on stderr. The hosts are described in `early_exit_host`.
"""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from tests.connector.early_exit_host import CALL_DEADLINE_SECONDS, SCENARIOS, WAYS

HOSTS = ["asyncio.run", "by-hand", "uvloop", "notebook", "threads"]
REPOSITORY = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def host_runs(a2a_server_url):
    """Every host's process, run side by side: host -> (exit status, stdout, stderr)."""
    hosts = [host for host in HOSTS if host != "uvloop" or _has_uvloop()]
    processes = {
        host: subprocess.Popen(
            [sys.executable, "-m", "tests.connector.early_exit_host", a2a_server_url, host],
            cwd=REPOSITORY,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for host in hosts
    }
    runs = {}
    for host, process in processes.items():
        try:
            stdout, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            stderr += "\n(killed: the host's calls did not end in 120 s)"
        runs[host] = (process.returncode, stdout, stderr)
    return runs


def _has_uvloop() -> bool:
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


@pytest.mark.parametrize("host", HOSTS)
def test_leaving_a_stream_early_leaves_nothing_behind(host_runs, host):
    if host not in host_runs:
        pytest.skip(f"{host} is not installed")
    returncode, stdout, stderr = host_runs[host]
    assert (returncode, stderr) == (0, "")
    reports = [json.loads(line) for line in stdout.splitlines()]
    assert [(report["scenario"], report["way"]) for report in reports] == [
        (scenario, way) for scenario in SCENARIOS for way in WAYS
    ]
    for report in reports:
        # Not held by the remote's open stream: the silence limit of the process is 0.5 s.
        assert report["seconds"] < CALL_DEADLINE_SECONDS / 2, report
        if host == "notebook":
            assert report["connections"] <= 1 and report["pending_tasks"] == 0, report
        else:
            assert report["connections"] == 0, report
