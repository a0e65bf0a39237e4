"""A caller that leaves a stream early, in a process of its own, under every way hosts run their loops.

The remote keeps streaming (or holds its stream open and goes silent) when the caller breaks out,
raises inside its loop, is cancelled, or reads to the end. Each call must end within a bound, the
process must hold no connection to the remote once the loop is done with (a loop that lives on may
keep one idle connection for its next call), leave no task pending on a loop that lives on, and
write nothing on stderr. The hosts are described in `early_exit_host`.
"""

from __future__ import annotations

import pytest

from tests.connector.early_exit_host import CALL_DEADLINE_SECONDS, HOSTS, SCENARIOS, WAYS, host_reports, run_hosts


@pytest.fixture(scope="module")
def host_runs(a2a_server_url):
    """Every host's process, run side by side: host -> (exit status, stdout, stderr)."""
    return run_hosts("tests.connector.early_exit_host", a2a_server_url)


@pytest.mark.parametrize("host", HOSTS)
def test_leaving_a_stream_early_leaves_nothing_behind(host_runs, host):
    reports = host_reports(host_runs, host)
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
