"""The task store of served agents: in memory, with a bound on the finished tasks it keeps; and the view
through which a served agent's request handler reads a store that has to be set up first.

The A2A SDK's in-memory store keeps every task for the life of the process, each with every
status message the task went through. This one keeps the most recently finished tasks, up
to a count and an age, and never drops a task that has not finished (running, or waiting for
input or authorisation). A stored task keeps its whole history, the tool-progress status
messages with their tool information and usage included: a client that does not stream reads
there which tools ran and what they cost.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import copy
import threading
import time
import weakref
from collections import OrderedDict, deque
from collections.abc import AsyncIterator
from typing import Any

from a2a.server.context import ServerCallContext
from a2a.server.tasks import InMemoryTaskStore, TaskStore
from a2a.types import Task, TaskState

DEFAULT_MAX_FINISHED_TASKS = 1000
DEFAULT_FINISHED_TASK_TTL_SECONDS = 3600.0

# States after which a task takes no further messages.
FINISHED_STATES = frozenset({TaskState.completed, TaskState.failed, TaskState.canceled, TaskState.rejected})

# Read through the module, so tests can move time on.
_clock = time.monotonic


def _check_settings(max_finished_tasks: Any, finished_task_ttl_seconds: Any) -> None:
    if isinstance(max_finished_tasks, bool) or not isinstance(max_finished_tasks, int) or max_finished_tasks < 0:
        raise ValueError(f"max_finished_tasks must be a whole number of 0 or more, got {max_finished_tasks!r}")
    if (
        isinstance(finished_task_ttl_seconds, bool)
        or not isinstance(finished_task_ttl_seconds, int | float)
        or not 0 < finished_task_ttl_seconds < float("inf")
    ):
        raise ValueError(
            f"finished_task_ttl_seconds must be a number of seconds above 0, got {finished_task_ttl_seconds!r}"
        )


class BoundedInMemoryTaskStore(InMemoryTaskStore):
    """In-memory task store that keeps the last `max_finished_tasks` finished tasks, none older than
    `finished_task_ttl_seconds` (counted from when the task finished).

    Unfinished tasks (submitted, working, waiting for input or authorisation) are always kept.
    A task read after it was dropped is unknown, as if it had never been stored.
    """

    def __init__(
        self,
        max_finished_tasks: int = DEFAULT_MAX_FINISHED_TASKS,
        finished_task_ttl_seconds: float = DEFAULT_FINISHED_TASK_TTL_SECONDS,
    ) -> None:
        _check_settings(max_finished_tasks, finished_task_ttl_seconds)
        super().__init__()
        self.max_finished_tasks = max_finished_tasks
        self.finished_task_ttl_seconds = float(finished_task_ttl_seconds)
        # Task id -> when it finished, oldest first.
        self._finished_at: OrderedDict[str, float] = OrderedDict()
        # Not the SDK's asyncio lock: one app may be served from several loops, and a lock that has had
        # to wait belongs to one. Held only for steps that do not wait.
        self._guard = threading.Lock()

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        """Store the task and drop what the bounds no longer allow."""
        with self._guard:
            now = _clock()
            self.tasks[task.id] = task
            if task.status.state in FINISHED_STATES:
                # Finished once: a later save of the same finished task keeps its place.
                self._finished_at.setdefault(task.id, now)
            else:
                self._finished_at.pop(task.id, None)
            self._drop_beyond_bounds(now)

    async def get(self, task_id: str, context: ServerCallContext | None = None) -> Task | None:
        """The stored task, or None when it is unknown or was dropped."""
        with self._guard:
            self._drop_beyond_bounds(_clock())
            return self.tasks.get(task_id)

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        """Forget the task."""
        with self._guard:
            self.tasks.pop(task_id, None)
            self._finished_at.pop(task_id, None)

    def _drop_beyond_bounds(self, now: float) -> None:
        finished = self._finished_at
        while len(finished) > self.max_finished_tasks:
            task_id, _ = finished.popitem(last=False)
            self.tasks.pop(task_id, None)
        oldest_allowed = now - self.finished_task_ttl_seconds
        while finished:
            task_id, finished_at = next(iter(finished.items()))
            if finished_at > oldest_allowed:
                break
            del finished[task_id]
            self.tasks.pop(task_id, None)


class InitializedOnceTaskStore(TaskStore):
    """A task store with a set-up step (`initialize`), as a served agent's request handler reads it: the
    first use sets it up alone, the uses that come meanwhile wait for it, later ones go straight to it.

    The SDK's SQL store sets itself up at each use until one has finished, without a lock: the first
    requests on a new database all try to create its table, and all but one fail (their streams are
    cut, their tasks lost). The uses waiting on an attempt that fails fail with it, together (on a
    locked database each would otherwise wait out the lock in its turn); the next use tries again.

    Hosts use one store from any event loop (a loop per call, a loop in each thread, a notebook's loop),
    so nothing here belongs to a loop: a thread lock, held only to look at the set-up, and a
    `concurrent.futures.Future` per attempt, which the uses waiting for it await from their own loops.
    The SQL store's engine keeps its pooled connections on the loop that opened them, so each other
    loop uses the store through an engine of its own (see `_store_for_this_loop`). The calls of every
    loop together hold at most as many connections as the host's pool allows (its size and overflow;
    one for a pool of one shared connection, as an in-memory SQLite database has, which every loop
    then uses): several loops press the database no harder than one.
    """

    def __init__(self, store: TaskStore) -> None:
        self.store = store
        self._initialized = False
        self._guard = threading.Lock()
        # The attempt at the set-up under way, if any; done when it ends, however it ends.
        self._attempt: concurrent.futures.Future[None] | None = None
        # The loop the host's engine serves (the first to use the store), and the store of every other loop.
        self._home_loop: weakref.ref[asyncio.AbstractEventLoop] | None = None
        self._per_loop: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, TaskStore] = weakref.WeakKeyDictionary()
        self._calls = _connection_limit(store)

    async def _initialize(self) -> None:
        while not self._initialized:
            with self._guard:
                attempt, ours = self._attempt, self._attempt is None
                if attempt is None:
                    attempt = self._attempt = concurrent.futures.Future()
            if not ours:
                # Shielded: a waiting use that is cancelled leaves the attempt to the others. Once it
                # ends, the store is set up, or it failed and this use fails with it, or the use making
                # it was cancelled and this one tries in its turn.
                await asyncio.shield(asyncio.wrap_future(attempt))
                continue
            try:
                async with self._calls.held():
                    await self._store_for_this_loop().initialize()  # type: ignore[attr-defined]
            except BaseException as error:
                with self._guard:
                    self._attempt = None
                if isinstance(error, Exception):
                    attempt.set_exception(error)
                else:
                    attempt.set_result(None)  # cancelled: a waiting use tries in its turn
                raise
            with self._guard:
                self._initialized = True
                self._attempt = None
                for store in [self.store, *self._per_loop.values()]:
                    _mark_set_up(store)
            attempt.set_result(None)

    def _store_for_this_loop(self) -> TaskStore:
        """The store as the running loop uses it: the host's store on the first loop that uses it, and on
        any loop when its engine keeps no connections; elsewhere a copy on an engine that keeps none."""
        engine = _pooling_engine(self.store)
        if engine is None:
            return self.store
        loop = asyncio.get_running_loop()
        with self._guard:
            if self._home_loop is None:
                self._home_loop = weakref.ref(loop)
            if self._home_loop() is loop:
                return self.store
            store = self._per_loop.get(loop)
            if store is None:
                store = self._per_loop[loop] = _on_unpooled_engine(self.store, engine)
                if self._initialized:
                    _mark_set_up(store)
            return store

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        await self._initialize()
        async with self._calls.held():
            await self._store_for_this_loop().save(task, context)

    async def get(self, task_id: str, context: ServerCallContext | None = None) -> Task | None:
        await self._initialize()
        async with self._calls.held():
            return await self._store_for_this_loop().get(task_id, context)

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        await self._initialize()
        async with self._calls.held():
            await self._store_for_this_loop().delete(task_id, context)


class _CallLimit:
    """At most `size` calls at once, from any loops (None: no bound). A call waits its turn on its own loop,
    in the order the calls came; one that waits longer than `timeout` seconds fails with the pool's
    `TimeoutError`, as a wait for one of the pool's connections would."""

    def __init__(self, size: int | None, timeout: float | None = None) -> None:
        self.size, self.timeout = size, timeout
        self._free = size or 0
        self._guard = threading.Lock()
        # The calls waiting, first come first; a cancelled one is skipped when its turn comes.
        self._waiting: deque[concurrent.futures.Future[None]] = deque()

    @contextlib.asynccontextmanager
    async def held(self) -> AsyncIterator[None]:
        if self.size is None:
            yield
            return
        with self._guard:
            turn: concurrent.futures.Future[None] | None = None
            if self._free:
                self._free -= 1
            else:
                turn = concurrent.futures.Future()
                self._waiting.append(turn)
        if turn is not None:
            await self._wait(turn)
        try:
            yield
        finally:
            self._pass_on()

    async def _wait(self, turn: concurrent.futures.Future[None]) -> None:
        try:
            await asyncio.wait_for(asyncio.wrap_future(turn), self.timeout)
        except BaseException as error:
            if not turn.cancel():  # handed a place as the wait ended: hand it on
                self._pass_on()
            if isinstance(error, TimeoutError):
                from sqlalchemy.exc import TimeoutError as PoolTimeoutError

                raise PoolTimeoutError(
                    f"{self.size} task store calls (the engine pool's size and overflow) were under way on this "
                    f"application's event loops and none ended within the pool's timeout of {self.timeout} s"
                ) from None
            raise

    def _pass_on(self) -> None:
        with self._guard:
            while self._waiting:
                turn = self._waiting.popleft()
                if turn.set_running_or_notify_cancel():  # atomically: not cancelled, and no longer can be
                    turn.set_result(None)
                    return
            self._free += 1


def _connection_limit(store: TaskStore) -> _CallLimit:
    """The bound on the SQL store's calls at once, over every loop: its engine pool's size and overflow, one
    for a pool of one connection; none for a pool without a bound, or a store with no engine."""
    pool = getattr(getattr(getattr(store, "engine", None), "sync_engine", None), "pool", None)
    if pool is None:
        return _CallLimit(None)
    from sqlalchemy.pool import QueuePool, StaticPool

    if isinstance(pool, StaticPool):
        return _CallLimit(1)
    if isinstance(pool, QueuePool) and pool._max_overflow >= 0:
        return _CallLimit(pool.size() + pool._max_overflow, pool.timeout())
    return _CallLimit(None)


def _pooling_engine(store: TaskStore) -> Any:
    """The SDK SQL store's engine when its pool keeps connections (bound to the loop that opened them).

    Not so for a pool of one connection that never closes (an in-memory SQLite database is that
    connection): a copy's new connection would open another, empty, database. Every loop uses that one,
    a call at a time (see `_connection_limit`); SQLite's async driver runs each call on its caller's loop."""
    engine = getattr(store, "engine", None)
    if engine is None or not hasattr(store, "async_session_maker"):
        return None
    from sqlalchemy.ext.asyncio import AsyncEngine
    from sqlalchemy.pool import NullPool, StaticPool

    if not isinstance(engine, AsyncEngine) or isinstance(engine.sync_engine.pool, NullPool | StaticPool):
        return None
    return engine


def _on_unpooled_engine(store: TaskStore, engine: Any) -> TaskStore:
    """A copy of the SQL store on a copy of its engine (same database, dialect, options and event hooks)
    whose pool opens a connection for each use and closes it after: nothing is left on the loop when it ends."""
    from sqlalchemy.ext.asyncio import AsyncEngine, async_sessionmaker
    from sqlalchemy.pool import NullPool

    pool = engine.sync_engine.pool
    sync_engine = copy.copy(engine.sync_engine)
    sync_engine.pool = NullPool(
        pool._creator,
        recycle=pool._recycle,
        echo=pool.echo,
        logging_name=pool._orig_logging_name,
        reset_on_return=pool._reset_on_return,
        pre_ping=pool._pre_ping,
        _dispatch=pool.dispatch,
        dialect=pool._dialect,
    )
    loop_engine = AsyncEngine(sync_engine)
    loop_store = copy.copy(store)
    loop_store.engine = loop_engine  # type: ignore[attr-defined]
    loop_store.async_session_maker = async_sessionmaker(loop_engine, expire_on_commit=False)  # type: ignore[attr-defined]
    return loop_store


def _mark_set_up(store: TaskStore) -> None:
    # The SDK's SQL store sets itself up at its first use unless told it is: the table exists now.
    if hasattr(store, "_initialized"):
        store._initialized = True


# The view of each store with a set-up step, shared by every app serving that store (each on its own loop,
# say), so the store is set up once and each loop has one engine. Kept while an app keeps the view.
_views: weakref.WeakValueDictionary[int, InitializedOnceTaskStore] = weakref.WeakValueDictionary()
_views_lock = threading.Lock()


def initialized_once(store: TaskStore) -> TaskStore:
    """The store as a request handler should read it: through `InitializedOnceTaskStore` when it has an
    `initialize` step (the same view for every app given the same store), else itself."""
    if not callable(getattr(store, "initialize", None)):
        return store
    with _views_lock:
        # A view keeps its store alive: while it exists, no other object can have the store's id.
        view = _views.get(id(store))
        if view is None or view.store is not store:
            view = _views[id(store)] = InitializedOnceTaskStore(store)
        return view
