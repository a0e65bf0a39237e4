"""A caller that leaves a stream early, in a process of its own, under every way hosts run their loops.

The remote keeps streaming (or holds its stream open and goes silent) when the caller breaks out,
raises inside its loop, is cancelled, or reads to the end. Each call must end within a bound, the
process must hold no connection to the remote once the loop is done with (a loop that lives on may
keep one idle connection for its next call), leave no task pending on a loop that lives on, and
write nothing on stderr. The hosts are described in `early_exit_host`.
"""

from __future__ import annotations

import asyncio
import warnings

import pytest

from qorv_agents.utils.a2a_connector.sending import _read_out_without_waiting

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


class OpenStreamChunks:
    """A body's chunks: two ready, then a wait that never ends (a connection that stays open)."""

    def __init__(self) -> None:
        self.read: list[bytes] = []

    def __aiter__(self) -> OpenStreamChunks:
        return self

    async def __anext__(self) -> bytes:
        if len(self.read) < 2:
            self.read.append(b"x")
            return b"x"
        await asyncio.Event().wait()
        raise StopAsyncIteration


# A response left early is closed while a loop run by hand shuts its generators down, as the stream's
# documentation asks of such a loop: reading what is left of it starts no generator the loop would warn of.
def test_reading_a_response_out_once_the_loop_shut_its_generators_down_warns_of_nothing():
    loop = asyncio.new_event_loop()
    chunks = OpenStreamChunks()
    try:
        loop.run_until_complete(loop.shutdown_asyncgens())
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            loop.run_until_complete(asyncio.wait_for(_read_out_without_waiting(chunks), 5))
    finally:
        loop.close()
    assert chunks.read == [b"x", b"x"]
    assert [str(warning.message) for warning in caught] == []
