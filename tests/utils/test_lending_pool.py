"""The blocking loop's pool: its size holds for ordinary work, each waiting blocking call lends one more
thread, the lent threads end after, and a shut-down pool ends its threads."""

import threading
import time

import pytest

from qorv_agents.utils.lending_pool import LendingPool

BOUND_SECONDS = 30


@pytest.fixture
def pool():
    pool = LendingPool("test-lending-pool", size=2)
    yield pool
    pool.shutdown(wait=True, cancel_futures=True)


def wait_for(condition) -> None:
    deadline = time.monotonic() + BOUND_SECONDS
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert condition()


def test_ordinary_work_runs_on_at_most_size_threads_one_past_its_size(pool):
    running, most = 0, 0
    lock = threading.Lock()

    def work(number: int) -> int:
        nonlocal running, most
        with lock:
            running += 1
            most = max(most, running)
        time.sleep(0.01)
        with lock:
            running -= 1
        return number

    futures = [pool.submit(work, number) for number in range(3 * 2 + 1)]
    assert [future.result(BOUND_SECONDS) for future in futures] == list(range(7))
    assert most == 2 and pool.threads <= 2


@pytest.mark.parametrize("depth", [1, 3])
def test_work_waiting_on_queued_work_answers_when_it_lends_its_thread(pool, depth):
    # Every thread of the pool waits on work queued behind it, `depth` levels down: answered only with the loan.
    def nested(level: int) -> str:
        if level == 0:
            return "bottom"
        inner = pool.submit(nested, level - 1)
        with pool.lend_a_thread():
            return inner.result(BOUND_SECONDS)

    futures = [pool.submit(nested, depth) for _ in range(2 + 1)]
    assert [future.result(BOUND_SECONDS) for future in futures] == ["bottom"] * 3
    wait_for(lambda: pool.threads <= 2)


def test_shutdown_ends_every_thread_and_refuses_new_work(pool):
    started = threading.Event()
    release = threading.Event()

    def hold() -> str:
        started.set()
        release.wait(BOUND_SECONDS)
        return "held"

    held = pool.submit(hold)
    started.wait(BOUND_SECONDS)
    queued = [pool.submit(hold) for _ in range(3)]
    release.set()
    pool.shutdown(wait=True, cancel_futures=True)

    assert held.result() == "held" and pool.threads == 0
    assert all(future.cancelled() or future.result() == "held" for future in queued)
    with pytest.raises(RuntimeError, match="shut down"):
        pool.submit(hold)
