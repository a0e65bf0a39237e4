"""The thread pool of the blocking calls' loop: a fixed number of threads, plus one for each blocking call waiting.

A sync tool runs on its loop's default pool. One that calls another agent's blocking `run` holds
its thread while the inner run, on the same loop, waits for a thread for its own tools: with a
fixed pool, as many such tools as threads waited on each other for good. Each blocking call
therefore lends the pool one more thread while it waits, so the threads not held by a waiting call
never drop below the pool's size, at any depth of nesting and from any number of callers. A thread
beyond the current limit ends once it has nothing to do.
"""

import contextvars
import os
import threading
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, ParamSpec, TypeVar

from qorv_agents.utils.thread_waits import pool_work

P = ParamSpec("P")
T = TypeVar("T")

# As the standard pool's default.
DEFAULT_SIZE = min(32, (os.cpu_count() or 1) + 4)


class LendingPool(ThreadPoolExecutor):
    """`size` threads for sync work, plus one for every caller inside `lend_a_thread`.

    A `ThreadPoolExecutor` because an event loop takes no other kind as its default executor; its
    work queue and threads are this class's own.
    """

    def __init__(self, name: str, size: int = DEFAULT_SIZE) -> None:
        super().__init__(max_workers=size, thread_name_prefix=name)
        self._name = name
        self._size = size
        self._condition = threading.Condition()
        self._queued: deque[tuple[Future[Any], Callable[[], Any]]] = deque()
        self._workers: set[threading.Thread] = set()
        self._idle = 0  # workers waiting for work, not yet woken
        self._woken = 0  # workers woken (or started) for work, not yet back at the queue
        self._lent = 0
        self._closed = False

    @property
    def threads(self) -> int:
        """How many threads the pool has now."""
        with self._condition:
            return len(self._workers)

    def submit(self, fn: Callable[P, T], /, *args: P.args, **kwargs: P.kwargs) -> Future[T]:
        future: Future[T] = Future()
        # The work runs in the submitter's context, as `asyncio.to_thread` runs it: a blocking call made there
        # (a tool's `run_in_executor` that runs an agent) is traced to the run it was started from, so a turn
        # on that run's own thread is refused at once instead of waiting for good.
        context = contextvars.copy_context()
        with self._condition:
            if self._closed:
                raise RuntimeError("cannot schedule new work after the pool was shut down")
            self._queued.append((future, lambda: context.run(fn, *args, **kwargs)))
            self._staff()
        return future

    @contextmanager
    def lend_a_thread(self) -> Iterator[None]:
        """While the caller waits inside, the pool may run one more thread."""
        with self._condition:
            self._lent += 1
            self._staff()
        try:
            yield
        finally:
            with self._condition:
                self._lent -= 1
                if (surplus := len(self._workers) - self._size - self._lent) > 0:
                    self._wake(min(surplus, self._idle))  # idle threads beyond the limit end

    def shutdown(self, wait: bool = True, *, cancel_futures: bool = False) -> None:
        with self._condition:
            self._closed = True
            if cancel_futures:
                while self._queued:
                    self._queued.popleft()[0].cancel()
            self._wake(self._idle)
            workers = list(self._workers)
        if wait:
            for worker in workers:
                if worker is not threading.current_thread():
                    worker.join()

    def _staff(self) -> None:
        """Wake idle workers for the queued work, then start threads for the rest, up to the limit."""
        unserved = len(self._queued) - self._woken
        if unserved > 0 and self._idle:
            unserved -= self._wake(min(unserved, self._idle))
        while unserved > 0 and len(self._workers) < self._size + self._lent:
            worker = threading.Thread(
                target=self._work, name=f"{self._name}_{len(self._workers)}", daemon=True
            )
            self._workers.add(worker)
            self._woken += 1
            worker.start()
            unserved -= 1

    def _wake(self, count: int) -> int:
        self._idle -= count
        self._woken += count
        self._condition.notify(count)
        return count

    def _work(self) -> None:
        with self._condition:
            self._woken -= 1  # started for work: at the queue now
        while True:
            with self._condition:
                while not self._queued:
                    if self._closed or len(self._workers) > self._size + self._lent:
                        self._workers.discard(threading.current_thread())
                        return
                    self._idle += 1
                    self._condition.wait()
                    self._woken -= 1
                future, call = self._queued.popleft()
            if future.set_running_or_notify_cancel():
                try:
                    with pool_work(future):
                        result = call()
                except BaseException as error:
                    future.set_exception(error)
                else:
                    future.set_result(result)
            del future, call
