"""The request handler of a served agent: one application served from any number of event loops.

The SDK's `DefaultRequestHandler` and its in-memory queue manager keep asyncio locks, each running
task's event queue and the task that runs it, all of which belong to one event loop. A host that serves
one application with several servers, each on a loop of its own (a thread each), had requests meet a
lock or queue of another loop and fail ("... is bound to a different event loop"): streams cut, tasks
left working in the store for good.

Here each loop gets a `DefaultRequestHandler` of its own, on the application's one executor and one
store; a task's run and its queue stay on the loop that started it. A cancel request that arrives on
another loop is carried out on the task's loop. A resubscription to a running task, or a further
message to it, needs the task's queue, which cannot be read from another loop: it is refused with an
error that names the server to ask (the one that started the task).

A message to a task whose run is under way in this process (through any server of any application) never
starts a second run beside it: the task is claimed for the message before the SDK's handler reads it, in
one step with the check. Where the stored task shows the run has stopped for the client (waiting for input
or a sign-in, or finished) and only its clean-up goes on, the message waits for the run's end and is then
handled on what the run stored (a second resume of one sign-in meets the task finished); otherwise it is
refused, naming the reason. Across processes the store offers no claim: a sign-in is resumed only by the
process holding its session.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import contextlib
import os
import threading
import weakref
from collections.abc import AsyncGenerator, AsyncIterator, Awaitable, Callable
from dataclasses import dataclass, field
from typing import TypeVar

from a2a.server.agent_execution import AgentExecutor
from a2a.server.context import ServerCallContext
from a2a.server.events import Event, EventQueue, InMemoryQueueManager, NoTaskQueue
from a2a.server.request_handlers import DefaultRequestHandler, RequestHandler
from a2a.server.tasks import TaskStore
from a2a.types import (
    DeleteTaskPushNotificationConfigParams,
    GetTaskPushNotificationConfigParams,
    ListTaskPushNotificationConfigParams,
    Message,
    MessageSendParams,
    Task,
    TaskIdParams,
    TaskPushNotificationConfig,
    TaskQueryParams,
    TaskState,
    UnsupportedOperationError,
)
from a2a.utils.errors import ServerError

T = TypeVar("T")

_Loop = asyncio.AbstractEventLoop

# Stored states in which a task's run has stopped for the client: what goes on is its clean-up.
_RUN_STOPPED_STATES = frozenset(
    {
        TaskState.input_required,
        TaskState.auth_required,
        TaskState.completed,
        TaskState.failed,
        TaskState.canceled,
        TaskState.rejected,
    }
)


@dataclass(eq=False)
class _Run:
    """A task's run in this process: the handler and loop holding its queue, and its end (from any loop)."""

    handler: LoopLocalRequestHandler
    loop: weakref.ref[_Loop]
    ended: concurrent.futures.Future[None] = field(default_factory=concurrent.futures.Future)


# How often a message waiting for another run's end looks whether that run's loop still runs.
_RUN_RECHECK_SECONDS = 1.0

# Task id -> its run under way in this process, for every application (two apps may share one store).
_runs: dict[str, _Run] = {}
_runs_guard = threading.Lock()  # held only to read or change the map


class _LoopQueueManager(InMemoryQueueManager):
    """The queue manager of one loop's handler: tells the application which loop runs each task."""

    def __init__(self, handler: LoopLocalRequestHandler, loop: _Loop) -> None:
        super().__init__()
        self._handler = handler
        self._loop = weakref.ref(loop)

    async def add(self, task_id: str, queue: EventQueue) -> None:
        await super().add(task_id, queue)
        self._handler._task_started(task_id, self._loop)

    async def create_or_tap(self, task_id: str) -> EventQueue:
        queue = await super().create_or_tap(task_id)
        self._handler._task_started(task_id, self._loop)
        return queue

    async def close(self, task_id: str) -> None:
        try:
            await super().close(task_id)
        finally:
            self._handler._task_ended(task_id, self._loop)

    def holds(self, task_id: str) -> bool:
        return task_id in self._task_queue


class _LoopHandler(DefaultRequestHandler):
    """The SDK's handler for one loop, which also ends a run whose executor raised (a refused request)."""

    async def _cleanup_producer(self, producer_task: asyncio.Task, task_id: str) -> None:
        try:
            await super()._cleanup_producer(producer_task, task_id)
        except Exception:
            # The SDK's clean-up stops at the executor's error: the run's queue stayed open and the task
            # claimed, so its next message waited for good.
            with contextlib.suppress(NoTaskQueue):
                await self._queue_manager.close(task_id)
            async with self._running_agents_lock:
                self._running_agents.pop(task_id, None)
            raise


class LoopLocalRequestHandler(RequestHandler):
    """Serves A2A requests through a `DefaultRequestHandler` of the running loop's own, all on one
    executor and one task store (which must themselves serve any loop, as the package's do)."""

    def __init__(self, agent_executor: AgentExecutor, task_store: TaskStore) -> None:
        self.agent_executor = agent_executor
        self.task_store = task_store
        self._guard = threading.Lock()  # held only to read or change the map below
        self._handlers: weakref.WeakKeyDictionary[_Loop, DefaultRequestHandler] = weakref.WeakKeyDictionary()
        _every_handler.add(self)

    def _after_fork_in_child(self) -> None:
        self._guard = threading.Lock()
        self._handlers = weakref.WeakKeyDictionary()

    # -- the loops' handlers and their tasks ---------------------------------------------------------

    def _handler_of(self, loop: _Loop) -> DefaultRequestHandler:
        with self._guard:
            handler = self._handlers.get(loop)
            if handler is None:
                handler = self._handlers[loop] = _LoopHandler(
                    agent_executor=self.agent_executor,
                    task_store=self.task_store,
                    queue_manager=_LoopQueueManager(self, loop),
                )
            return handler

    def _task_started(self, task_id: str, loop: weakref.ref[_Loop]) -> None:
        with _runs_guard:
            run = _runs.get(task_id)
            if run is None or run.handler is not self or run.loop() is not loop():
                _runs[task_id] = _Run(self, loop)

    def _task_ended(self, task_id: str, loop: weakref.ref[_Loop]) -> None:
        with _runs_guard:
            run = _runs.get(task_id)
            if run is None or run.handler is not self or run.loop() is not loop():
                return
            del _runs[task_id]
        run.ended.set_result(None)

    def _other_loop_running(self, task_id: str | None) -> _Loop | None:
        """The loop, other than this one, on which this handler runs the task; None when it runs here or nowhere."""
        if not task_id:
            return None
        with _runs_guard:
            run = _runs.get(task_id)
        loop = run.loop() if run is not None and run.handler is self else None
        if loop is None or loop is asyncio.get_running_loop() or loop.is_closed() or not loop.is_running():
            return None  # a loop that has stopped runs nothing any more: this loop answers
        return loop

    def _here(self) -> DefaultRequestHandler:
        return self._handler_of(asyncio.get_running_loop())

    def _refuse_elsewhere(self, task_id: str | None, request: str) -> None:
        if self._other_loop_running(task_id) is not None:
            raise _running_elsewhere(task_id, request)

    @contextlib.asynccontextmanager
    async def _claimed(self, task_id: str | None) -> AsyncIterator[None]:
        """The task claimed for one message's run: no other run of it goes on in this process meanwhile.

        The claim passes to the run's queue when the handler makes one (it ends when the queue closes),
        and ends with the request otherwise (the task was refused, or unknown)."""
        if not task_id:
            yield
            return
        loop = asyncio.get_running_loop()
        loop_ref = weakref.ref(loop)
        while True:
            with _runs_guard:
                other = _runs.get(task_id)
                if other is None or _run_is_over(other):
                    mine = _runs[task_id] = _Run(self, loop_ref)
                    break
            if not await self._stopped_for_the_client(task_id):
                other_loop = other.loop()
                if other_loop is not None and other_loop is not loop:
                    raise _running_elsewhere(task_id, "its messages")
                raise ServerError(
                    error=UnsupportedOperationError(
                        message=f"Task {task_id} is already running on this server; "
                        "send its next message once that run has ended"
                    )
                )
            # Shielded: a cancelled waiter leaves the other run alone. Looked at again now and then: a
            # run whose loop stops without closing its queue ends nowhere.
            with contextlib.suppress(TimeoutError):
                await asyncio.wait_for(asyncio.shield(asyncio.wrap_future(other.ended)), _RUN_RECHECK_SECONDS)
        try:
            yield
        finally:
            with self._guard:
                handler = self._handlers.get(loop)
            queue_manager = handler._queue_manager if handler is not None else None
            if not (isinstance(queue_manager, _LoopQueueManager) and queue_manager.holds(task_id)):
                self._task_ended(task_id, loop_ref)

    async def _stopped_for_the_client(self, task_id: str) -> bool:
        """Whether the stored task shows its run has stopped for the client (only its clean-up goes on)."""
        try:
            task = await self.task_store.get(task_id)
        except Exception:
            return False  # the run goes on as far as this request can tell: refused
        return task is None or task.status.state in _RUN_STOPPED_STATES

    async def _on_task_loop(self, task_id: str, call: Callable[[DefaultRequestHandler], Awaitable[T]]) -> T:
        """Run the call on the handler of the loop that runs the task (this loop's when it runs nowhere else)."""
        loop = self._other_loop_running(task_id)
        if loop is None:
            return await call(self._here())

        async def there() -> T:
            return await call(self._handler_of(loop))

        try:
            future = asyncio.run_coroutine_threadsafe(there(), loop)
        except RuntimeError:  # the loop closed meanwhile, and the run with it
            return await call(self._here())
        return await asyncio.wrap_future(future)

    # -- requests --------------------------------------------------------------------------------

    async def on_get_task(self, params: TaskQueryParams, context: ServerCallContext | None = None) -> Task | None:
        return await self._here().on_get_task(params, context)

    async def on_cancel_task(self, params: TaskIdParams, context: ServerCallContext | None = None) -> Task | None:
        # The run, its queue and the executor's wait for it are on the task's loop: cancelled there.
        return await self._on_task_loop(params.id, lambda handler: handler.on_cancel_task(params, context))

    async def on_message_send(
        self, params: MessageSendParams, context: ServerCallContext | None = None
    ) -> Message | Task:
        async with self._claimed(params.message.task_id):
            return await self._here().on_message_send(params, context)

    async def on_message_send_stream(
        self, params: MessageSendParams, context: ServerCallContext | None = None
    ) -> AsyncGenerator[Event]:
        async with self._claimed(params.message.task_id):
            async for event in self._here().on_message_send_stream(params, context):
                yield event

    async def on_resubscribe_to_task(
        self, params: TaskIdParams, context: ServerCallContext | None = None
    ) -> AsyncGenerator[Event]:
        self._refuse_elsewhere(params.id, "the resubscription")
        async for event in self._here().on_resubscribe_to_task(params, context):
            yield event

    # The handler has no store of push-notification settings: each of these answers "not supported".

    async def on_set_task_push_notification_config(
        self, params: TaskPushNotificationConfig, context: ServerCallContext | None = None
    ) -> TaskPushNotificationConfig:
        return await self._here().on_set_task_push_notification_config(params, context)

    async def on_get_task_push_notification_config(
        self,
        params: TaskIdParams | GetTaskPushNotificationConfigParams,
        context: ServerCallContext | None = None,
    ) -> TaskPushNotificationConfig:
        return await self._here().on_get_task_push_notification_config(params, context)

    async def on_list_task_push_notification_config(
        self, params: ListTaskPushNotificationConfigParams, context: ServerCallContext | None = None
    ) -> list[TaskPushNotificationConfig]:
        return await self._here().on_list_task_push_notification_config(params, context)

    async def on_delete_task_push_notification_config(
        self, params: DeleteTaskPushNotificationConfigParams, context: ServerCallContext | None = None
    ) -> None:
        return await self._here().on_delete_task_push_notification_config(params, context)



# Every handler of this process, so that a forked child can forget the parent's loops.
_every_handler: weakref.WeakSet[LoopLocalRequestHandler] = weakref.WeakSet()


def _after_fork_in_child() -> None:
    # Only the forking thread came along: no loop of the parent's runs here (each still looks running), so
    # none of its runs goes on, and a lock another thread held would stay held. A message to a task that
    # was running at the fork waited for that run's end for good, and a cancel was sent to a dead loop.
    global _runs, _runs_guard
    _runs_guard = threading.Lock()
    _runs = {}
    for handler in list(_every_handler):
        handler._after_fork_in_child()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


def _run_is_over(run: _Run) -> bool:
    loop = run.loop()
    return run.ended.done() or loop is None or loop.is_closed() or not loop.is_running()


def _running_elsewhere(task_id: str | None, request: str) -> ServerError:
    return ServerError(
        error=UnsupportedOperationError(
            message=(
                f"Task {task_id} is running on another server (event loop) of this application; "
                f"send {request} to the server that started it"
            )
        )
    )
