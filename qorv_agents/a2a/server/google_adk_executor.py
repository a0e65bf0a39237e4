"""A2A server executor for the Google ADK agent, and the task store view that expires tasks left waiting
for a sign-in.

A credential request ends a request in the auth-required state and starts the task's sign-in clock;
the agent keeps the task's ADK session for the request that resumes it. When the wait began and how
long it may last are stored with the task (its metadata, under `SIGN_IN_METADATA_KEY`), so every
process serving one task store reads the same expiry, and a process that does not hold the task's
session (a replica, or one restarted) never takes a live task for an expired one. Every executor built
on this one, the documented template included, admits a request before its own `execute` runs: one
that continues a task past its stored time, or whose session another process holds, is refused there.
The clock is kept by the stream mapping (`_process_stream`): a request that continues the task stops
it (or is refused when its stored time ran out meanwhile), a credential request starts it.
"""

import asyncio
import contextvars
import functools
import math
import sys
import time
import weakref
from collections import OrderedDict
from collections.abc import Callable, Coroutine, Mapping
from contextlib import aclosing, suppress
from contextvars import ContextVar
from dataclasses import dataclass
from datetime import datetime
from typing import Any, Protocol

from a2a.server.agent_execution import RequestContext
from a2a.server.context import ServerCallContext
from a2a.server.events import EventQueue
from a2a.server.tasks import TaskStore, TaskUpdater
from a2a.types import InvalidRequestError, Task, TaskNotFoundError, TaskState
from a2a.utils import new_agent_text_message
from a2a.utils.errors import ServerError

from qorv_agents.a2a.server.base_executor import (
    A2AStreamingAgent,
    BaseA2AExecutor,
    TrackingTaskUpdater,
    is_instance_of_loaded_class,
    status_record_to_event,
)
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

ADK_AGENT_MODULE = "qorv_agents.agent.google_adk_agent"
ADK_AGENT_CLASS = "GoogleADKAgent"
DEFAULT_AUTH_MESSAGE = "Authorization is required."
# Status records with which the agent's stream ends a task.
TASK_ENDING_STATUSES = frozenset({"completed", "failed"})
# How long a task waits for its user to sign in before it is dropped, stored task and session.
DEFAULT_SIGN_IN_TIMEOUT_SECONDS = 3600.0
# How many tasks may wait for a sign-in at once; past it the oldest wait is dropped as if its time ran out.
DEFAULT_MAX_WAITING_SIGN_INS = 1000
# How many notes of waits' ends (to refuse a late resume) an executor keeps, per wait it lets run at once: the
# running waits' and those ended within a sign-in time; past it the earliest end is forgotten (a flood of
# waits dropped early would otherwise keep one each for a sign-in time).
NOTES_PER_WAITING_SIGN_IN = 10
# What a client reads of a task whose sign-in time ran out, where the executor cannot drop it from the store.
SIGN_IN_OVER_TEXT = "The time to sign in for this task ran out; send the request again as a new task."
# The task metadata entry that says when a task's wait for a sign-in began and how long it may last.
SIGN_IN_METADATA_KEY = "sign_in"
# The entry of a request's call state naming the waits it began that were dropped: its later saves of them
# delete them instead, however long after (the note of the drop may be forgotten by then).
_DROPPED_SIGN_INS_STATE_KEY = "qorv_agents.dropped_sign_ins"


def check_sign_in_timeout(seconds: Any) -> float:
    """The sign-in time as a float; ValueError naming the setting when it is not a usable number of seconds."""
    if isinstance(seconds, bool) or not isinstance(seconds, int | float) or not (seconds > 0 and math.isfinite(seconds)):
        raise ValueError(f"sign_in_timeout_seconds must be a number of seconds above 0, got {seconds!r}")
    return float(seconds)


def check_max_waiting_sign_ins(count: Any) -> int:
    """The bound on waiting sign-ins; ValueError naming the setting when it is not a whole number above 0."""
    if isinstance(count, bool) or not isinstance(count, int) or count < 1:
        raise ValueError(f"max_waiting_sign_ins must be a whole number above 0, got {count!r}")
    return count


class _ADKStreamingAgent(A2AStreamingAgent, Protocol):
    """What this executor needs of the ADK agent: its A2A stream, and dropping a served task's session."""

    async def _end_task_session(self, session_id: str) -> None: ...

    async def _has_task_session(self, session_id: str) -> bool: ...


@dataclass(frozen=True)
class _Admission:
    """A request an executor admitted, and when the sign-in of the task it resumes ends (as stored; None: no wait)."""

    context: RequestContext
    deadline: float | None


# The request the running `execute` admitted; its stream mapping (a task started inside it) reads it.
_admitted_request: ContextVar[_Admission | None] = ContextVar("admitted_adk_request", default=None)

_Execute = Callable[[Any, RequestContext, EventQueue], Coroutine[Any, Any, None]]


def _admitting(execute: _Execute) -> _Execute:
    """`execute` that admits its request first (once, however many overrides call the next one)."""

    @functools.wraps(execute)
    async def admitting_execute(self: Any, context: RequestContext, event_queue: EventQueue) -> None:
        admitted = _admitted_request.get()
        if admitted is not None and admitted.context is context:
            await execute(self, context, event_queue)
            return
        admission = await self._admit(context, event_queue)
        if admission is None:
            return
        token = _admitted_request.set(admission)
        try:
            await execute(self, context, event_queue)
        finally:
            _admitted_request.reset(token)

    admitting_execute._admits_requests = True  # type: ignore[attr-defined]
    return admitting_execute


class GoogleADKExecutor(BaseA2AExecutor):
    """Serves a `GoogleADKAgent` over A2A: one status stream per request, under the A2A task id.

    The agent's status records ("working", "completed", "failed") go through the common event
    handling as status updates, final responses and errors; a credential request ends the request
    in the auth-required state.

    A task left waiting for a sign-in expires after `sign_in_timeout_seconds`: its ADK session is
    dropped, and so is its stored task when the executor knows the `task_store`, so that a later
    request for it is answered "not found". A request that resumes the task in time stops the clock.
    A task met after its time (its clock ran out, or it was left by another process on a store kept
    across a restart) is dropped then; `to_a2a` gives the request handler the store through
    `SignInExpiringTaskStore`, so that `tasks/get` and `message/send` meet it alike. An executor that
    does not know the store fails such a task when a request meets it, which the store then keeps.
    Until then a request handler given the bare store answers `tasks/get` from it alone, no executor
    running: the task reads auth-required, with the start and limit of its wait under `sign_in` in its
    metadata; wrap the store in `SignInExpiringTaskStore` to have it read gone once that is over.

    At most `max_waiting_sign_ins` tasks wait for a sign-in at once in one executor: a task that starts
    waiting past that drops the oldest wait, which then reads as one whose time ran out (and is logged).
    A waiting task holds its stored task, its ADK session and a timer; nothing of its request besides.
    """

    agent: _ADKStreamingAgent

    def __init__(
        self,
        agent: Any,
        *,
        task_store: TaskStore | None = None,
        sign_in_timeout_seconds: float = DEFAULT_SIGN_IN_TIMEOUT_SECONDS,
        max_waiting_sign_ins: int = DEFAULT_MAX_WAITING_SIGN_INS,
    ) -> None:
        """Bind the executor to the ADK agent it serves (and the store its tasks are kept in)."""
        super().__init__()
        if not is_instance_of_loaded_class(agent, ADK_AGENT_MODULE, ADK_AGENT_CLASS):
            raise TypeError(f"Expected agent to be GoogleADKAgent, got {type(agent).__name__}")
        self.agent = agent
        self.task_store = task_store
        self.sign_in_timeout_seconds = check_sign_in_timeout(sign_in_timeout_seconds)
        self.max_waiting_sign_ins = check_max_waiting_sign_ins(max_waiting_sign_ins)
        # Here, as the application is built, not on the server's loop during the first request.
        sys.modules[ADK_AGENT_MODULE].import_runner_modules()
        # Task id -> the timer that drops the task when its wait for a sign-in is over (and the loop it runs
        # on), oldest wait first.
        self._sign_in_expiries: OrderedDict[str, tuple[asyncio.TimerHandle, asyncio.AbstractEventLoop]] = (
            OrderedDict()
        )
        # The drops under way (the loop keeps only weak references to its tasks).
        self._drops: set[asyncio.Task[None]] = set()
        # Tasks whose wait is over and that are being dropped right now.
        self._expiring: set[str] = set()
        # Task id -> the call (held weakly) of the request that began the task's running wait: a drop marks it there.
        self._sign_in_calls: dict[str, weakref.ref[ServerCallContext]] = {}
        # Task id -> when its wait for a sign-in ends (seconds since the epoch), for the tasks this process
        # asked to sign in: kept past the end (for one more sign-in time), so a late resume is refused.
        # In order of their ends, so the ends long past are forgotten from the front: the waits' ends (each
        # a sign-in time after it began), and apart from them the ends of waits dropped early (when dropped),
        # which come before those of waits noted earlier. A task is noted in one of them at most.
        self._sign_in_deadlines: OrderedDict[str, float] = OrderedDict()
        self._early_sign_in_ends: OrderedDict[str, float] = OrderedDict()

    def __init_subclass__(cls, **kwargs: Any) -> None:
        """A subclass's own `execute` (the documented template, or one calling the base) admits its requests first."""
        super().__init_subclass__(**kwargs)
        own = cls.__dict__.get("execute")
        if own is not None and not getattr(own, "_admits_requests", False):
            setattr(cls, "execute", _admitting(own))

    @_admitting
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request: run the agent's status stream as the task's run; returns when it has ended."""
        await self._run_request(context, event_queue, self._process_stream)

    async def _admit(self, context: RequestContext, event_queue: EventQueue) -> _Admission | None:
        """Refuse a request that continues a task this process cannot resume; None when refused.

        Run before any executor's `execute`, so before the request has reported anything. A task whose
        sign-in time is over (by what is stored with it) is dropped: the run would go on without what
        came before the sign-in. A task waiting for a sign-in whose session another process holds is
        left as it is. An admitted request carries the end of its task's wait, as stored, to the mapping.
        """
        task = context.current_task
        if task is None or task.status.state != TaskState.auth_required:
            return _Admission(context, None)
        if await self.sign_in_is_over(task):
            await self._drop_waiting_task(task.id)
            if self.task_store is not None:
                raise ServerError(error=TaskNotFoundError(message=f"Task {task.id} was specified but does not exist"))
            # The store is the host's alone: the task ends where the client reads it.
            updater = TrackingTaskUpdater(event_queue, task.id, task.context_id)
            await updater.failed(message=new_agent_text_message(SIGN_IN_OVER_TEXT))
            return None
        # Noted here: this process asked for the sign-in, so it holds the session it resumes.
        if self._noted_sign_in_end(task.id) is None and not await self.agent._has_task_session(task.id):
            # Refused, the task left as it is: the process that asked for the sign-in may still resume it.
            raise ServerError(
                error=InvalidRequestError(
                    message=f"Task {task.id} waits for a sign-in, but this server process does not hold its "
                    "session (another process does, or the one that did has restarted): send the resume to the "
                    "process that asked for the sign-in, or send the request again as a new task"
                )
            )
        return _Admission(context, stored_sign_in_deadline(task))

    async def _handle_initial_execute_checks(
        self, context: RequestContext, event_queue: EventQueue
    ) -> tuple[TrackingTaskUpdater | None, str | None, dict[str, Any] | None]:
        """Intake as every executor does it; a request that fails its new task at intake keeps nothing for it.

        A message without text that continues a task waiting for a sign-in is refused by the intake
        before this: the task keeps its clock and its ADK session for the proper resume.
        """
        updater, query, metadata = await super()._handle_initial_execute_checks(context, event_queue)
        if updater is None and context.task_id is not None:
            self._stop_sign_in_expiry(context.task_id)
            await self.agent._end_task_session(context.task_id)
        return updater, query, metadata

    async def sign_in_is_over(self, task: Task) -> bool:
        """Whether the task waits for a sign-in whose time is over, by what is stored with the task.

        The stored start and limit of the wait decide, whichever process reads them; a task stored
        without them (by an earlier version) is timed from its status's time with this executor's limit.
        Whether this process holds the task's session does not: another process may.
        """
        if task.status.state != TaskState.auth_required:
            return False
        if task.id in self._expiring:
            return True
        # This process may have ended the wait early (too many waiting); it never ends one later than stored.
        noted = self._noted_sign_in_end(task.id)
        if noted is not None and time.time() >= noted:
            return True
        deadline = stored_sign_in_deadline(task)
        if deadline is None:
            began = _seconds_since(task.status.timestamp)
            return began is not None and began >= self.sign_in_timeout_seconds
        return time.time() >= deadline

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Cancel the task as every executor does, then drop the session the agent kept for it.

        A task that waits for sign-in has no run left to cancel, but the agent keeps its session
        for the resumed request; once the task is canceled nothing will resume it.
        """
        if context.task_id is not None:
            self._stop_sign_in_expiry(context.task_id)
        await super().cancel(context, event_queue)
        if context.task_id is not None:
            await self.agent._end_task_session(context.task_id)

    async def _process_stream(
        self,
        query: str,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Feed the agent's status records to the event handling; answer credential requests.

        The agent keeps the session it ran the task in (under the task id); the task's end drops it,
        before the client learns of the end. A credential request keeps it for the resumed request.
        """
        # A request that continues the task stops its sign-in clock: the user is back. Past the time,
        # the session that held the turn before the sign-in is gone: the run would go on without it.
        self._stop_sign_in_expiry(task_id)
        remembered = self._forget_sign_in_deadline(task_id)
        admitted = _admitted_request.get()
        # The end stored with the task, as the request found it, or this process's note where that is earlier
        # (a wait it dropped early, to bound how many wait) or nothing was stored.
        stored = admitted.deadline if admitted is not None and admitted.context.task_id == task_id else None
        known = [end for end in (stored, remembered) if end is not None]
        deadline = min(known) if known else None
        if deadline is not None and time.time() >= deadline:
            logger.info(f"Task {task_id} was resumed after its time to sign in: refusing it")
            await self.agent._end_task_session(task_id)
            await updater.failed(
                message=new_agent_text_message(SIGN_IN_OVER_TEXT, context_id=context_id, task_id=task_id)
            )
            return
        # The session is dropped once: as the task ends (before the client learns of the end), or on
        # the way out. A task that waits for a sign-in keeps it for the resumed request.
        session_kept = True

        async def end_session() -> None:
            nonlocal session_kept
            if session_kept:
                session_kept = False
                await self.agent._end_task_session(task_id)

        try:
            # Read at each request; the agent's module is loaded, since its agent exists.
            agent_module = sys.modules[ADK_AGENT_MODULE]
            default_auth_url = agent_module.DEFAULT_AUTH_URL
            # The agent uses the task id as its session id; the request metadata is not its business.
            async with aclosing(
                self.agent.arun_a2a_stream(query=query, configurable={"thread_id": task_id, "context_id": context_id})
            ) as stream:
                saw_cancellation = False
                async for record in stream:
                    status = record.get("status")
                    if status == "auth_required":
                        session_kept = False  # kept for the resumed request, not dropped
                        await self._request_authorization(record, updater, task_id, context_id, default_auth_url)
                        self._expire_sign_in_later(task_id)
                        return
                    if status == "canceled":
                        # The agent re-raises the cancellation at the next pull; the run lifecycle reports it.
                        saw_cancellation = True
                        continue
                    if status in TASK_ENDING_STATUSES:
                        await end_session()
                    should_terminate = await self._handle_stream_event(
                        chunk=status_record_to_event(record),
                        updater=updater,
                        task_id=task_id,
                        context_id=context_id,
                        event_queue=event_queue,
                        metadata=metadata,
                    )
                    if should_terminate:
                        return

            # A run that ends after its progress records, without a closing record, has still finished.
            if not saw_cancellation:
                await end_session()
                await self._close_unfinished_task(updater, task_id, context_id, event_queue, metadata)
        except asyncio.CancelledError:
            logger.info(f"ADK Stream processing for task {task_id} was cancelled.")
            raise
        except Exception as e:
            logger.error(f"Error during ADK agent streaming for task {task_id}: {e}", exc_info=True)
            await end_session()
            await self._report_stream_failure(e, updater, task_id, context_id)
            raise
        finally:
            await end_session()

    async def _request_authorization(
        self, record: Mapping[str, Any], updater: TaskUpdater, task_id: str, context_id: str, default_url: str
    ) -> None:
        """End the request in the auth-required state, naming the address the user has to visit."""
        content = record.get("content", {})
        if isinstance(content, Mapping):
            auth_url = content.get("auth_url", default_url)
            message = content.get("message", DEFAULT_AUTH_MESSAGE)
        else:
            auth_url = default_url
            message = DEFAULT_AUTH_MESSAGE
        began = time.time()
        self._remember_sign_in_deadline(task_id, began + self.sign_in_timeout_seconds)
        await updater.update_status(
            TaskState.auth_required,
            message=new_agent_text_message(f"{message} Visit {auth_url}", context_id=context_id, task_id=task_id),
            final=True,
            metadata={SIGN_IN_METADATA_KEY: {"began_at": began, "timeout_seconds": self.sign_in_timeout_seconds}},
        )

    def _remember_sign_in_deadline(self, task_id: str, deadline: float) -> None:
        """Note when the task's wait ends; forget the waits that ended more than one sign-in time ago.

        Constant work per wait (but for the notes it forgets): however many waits are noted, none is copied.
        """
        self._forget_sign_in_deadline(task_id)
        forget_before = time.time() - self.sign_in_timeout_seconds
        for notes in (self._sign_in_deadlines, self._early_sign_in_ends):
            while True:
                try:
                    known, known_deadline = next(iter(notes.items()))
                except (StopIteration, RuntimeError):  # emptied (or changed) by another loop's thread meanwhile
                    break
                if known_deadline >= forget_before:
                    break  # in order of their ends: the rest end later
                notes.pop(known, None)
        notes = self._sign_in_deadlines
        try:
            last = next(reversed(notes.values()))
        except (StopIteration, RuntimeError):
            last = None
        if last is not None and deadline < last:
            notes = self._early_sign_in_ends  # ends before waits noted earlier (dropped early): kept in order apart
        notes[task_id] = deadline
        self._forget_notes_past_the_bound()

    def _forget_notes_past_the_bound(self) -> None:
        """Past NOTES_PER_WAITING_SIGN_IN x `max_waiting_sign_ins` notes, forget the earliest ends first.

        The running waits end last, so the ended ones go first. A forgotten early end is logged: a late
        request for that task then finds nothing of it in this process, and is refused as for another's.
        """
        bound = NOTES_PER_WAITING_SIGN_IN * self.max_waiting_sign_ins
        while len(self._sign_in_deadlines) + len(self._early_sign_in_ends) > bound:
            fronts = []
            for notes in (self._sign_in_deadlines, self._early_sign_in_ends):
                try:
                    fronts.append((*next(iter(notes.items())), notes))
                except (StopIteration, RuntimeError):  # emptied (or changed) by another loop's thread meanwhile
                    pass
            if not fronts:
                break
            task_id, _, notes = min(fronts, key=lambda front: front[1])
            if notes.pop(task_id, None) is None:
                continue  # forgotten by another thread meanwhile
            if notes is self._early_sign_in_ends:
                logger.warning(
                    f"Task {task_id} was dropped early from its wait for a sign-in, and its note is forgotten past "
                    f"{bound} notes ({NOTES_PER_WAITING_SIGN_IN} x max_waiting_sign_ins): a late request for it "
                    "is refused as one for a task this server process does not hold"
                )

    def _noted_sign_in_end(self, task_id: str) -> float | None:
        """When the task's wait ends by this process's note; None when it has none."""
        noted = self._early_sign_in_ends.get(task_id)
        return noted if noted is not None else self._sign_in_deadlines.get(task_id)

    def _forget_sign_in_deadline(self, task_id: str) -> float | None:
        """Forget the task's note; when its wait ended by it (None when there was none)."""
        early = self._early_sign_in_ends.pop(task_id, None)
        noted = self._sign_in_deadlines.pop(task_id, None)
        return early if early is not None else noted

    def _expire_sign_in_later(self, task_id: str) -> None:
        """Start the task's sign-in clock; past `max_waiting_sign_ins` waits, drop the oldest one now."""
        self._stop_sign_in_expiry(task_id)
        loop = asyncio.get_running_loop()
        # A bare timer in an empty context: what the request ran in (the request itself, its scopes) is not kept.
        handle = loop.call_later(
            self.sign_in_timeout_seconds, self._sign_in_time_over, task_id, context=contextvars.Context()
        )
        self._sign_in_expiries[task_id] = (handle, loop)
        admitted = _admitted_request.get()
        call = admitted.context.call_context if admitted is not None and admitted.context.task_id == task_id else None
        if call is not None:
            self._sign_in_calls[task_id] = weakref.ref(call)
        while len(self._sign_in_expiries) > self.max_waiting_sign_ins:
            try:
                oldest, _ = next(iter(self._sign_in_expiries.items()))
            except (StopIteration, RuntimeError):  # emptied (or changed) by another loop's thread meanwhile
                break
            self._mark_dropped_in_its_call(oldest)
            self._stop_sign_in_expiry(oldest)
            # Its wait ends now: a later request for it is refused as one whose time ran out.
            self._remember_sign_in_deadline(oldest, time.time())
            logger.warning(
                f"Task {oldest} waited for a sign-in while {self.max_waiting_sign_ins} newer tasks began waiting, "
                f"the most this server keeps waiting (max_waiting_sign_ins): dropping it as if its time ran out"
            )
            self._start_drop(oldest)

    def _mark_dropped_in_its_call(self, task_id: str) -> None:
        """Mark the wait as dropped in the call state of the request that began it (which lives as long as it)."""
        ref = self._sign_in_calls.pop(task_id, None)
        call = ref() if ref is not None else None
        if call is not None:
            call.state.setdefault(_DROPPED_SIGN_INS_STATE_KEY, set()).add(task_id)

    def _stop_sign_in_expiry(self, task_id: str) -> bool:
        """Stop the task's sign-in clock; whether it was still running."""
        self._sign_in_calls.pop(task_id, None)
        entry = self._sign_in_expiries.pop(task_id, None)
        if entry is None:
            return False
        handle, loop = entry
        # One app may be served from several loops: the clock is stopped from the loop it runs on.
        if loop is _running_loop():
            handle.cancel()
        else:
            with suppress(RuntimeError):  # that loop has closed, and took its clock with it
                loop.call_soon_threadsafe(handle.cancel)
        return True

    def _sign_in_time_over(self, task_id: str) -> None:
        """The timer's end: drop a task that nobody resumed within the sign-in time."""
        # From here on a resuming request finds no timer to stop: the task is going.
        if self._sign_in_expiries.pop(task_id, None) is None:
            return
        self._mark_dropped_in_its_call(task_id)
        logger.info(f"Task {task_id} waited {self.sign_in_timeout_seconds:g} s for a sign-in: dropping it")
        self._start_drop(task_id)

    def _start_drop(self, task_id: str) -> None:
        """Drop the waiting task in the background, on the running loop, in an empty context."""
        drop = asyncio.get_running_loop().create_task(
            self._drop_waiting_task(task_id), name=f"drop of task {task_id}", context=contextvars.Context()
        )
        self._drops.add(drop)
        drop.add_done_callback(self._drops.discard)

    async def _drop_waiting_task(self, task_id: str) -> None:
        """Drop a task whose sign-in is over: its clock, its session, then its stored task (where known).

        Failures are logged: the task is over either way. A task already being dropped is left to that.
        """
        self._stop_sign_in_expiry(task_id)
        if task_id in self._expiring:
            return
        self._expiring.add(task_id)
        try:
            await self.agent._end_task_session(task_id)
            if self.task_store is not None:
                await self.task_store.delete(task_id)
        except Exception as e:
            logger.error(f"Could not drop task {task_id} after its sign-in time: {e}", exc_info=True)
        finally:
            self._expiring.discard(task_id)


def _running_loop() -> asyncio.AbstractEventLoop | None:
    try:
        return asyncio.get_running_loop()
    except RuntimeError:
        return None


def stored_sign_in_deadline(task: Task) -> float | None:
    """When the task's wait for a sign-in ends (seconds since the epoch), as stored with it; None when not stored."""
    entry = (task.metadata or {}).get(SIGN_IN_METADATA_KEY)
    if not isinstance(entry, Mapping):
        return None
    began, limit = entry.get("began_at"), entry.get("timeout_seconds")
    numbers = [value for value in (began, limit) if isinstance(value, int | float) and not isinstance(value, bool)]
    if len(numbers) != 2 or not all(math.isfinite(value) for value in numbers):
        return None
    return float(numbers[0]) + float(numbers[1])


def _seconds_since(timestamp: str | None) -> float | None:
    """Seconds since an ISO 8601 time with its offset (a task status's timestamp); None when unreadable."""
    if not timestamp:
        return None
    try:
        moment = datetime.fromisoformat(timestamp)
    except ValueError:
        return None
    if moment.tzinfo is None:
        return None
    return time.time() - moment.timestamp()


class SignInExpiringTaskStore(TaskStore):
    """The store of a served ADK agent as its request handler reads it: a task whose sign-in is over is
    dropped when it is read, so `tasks/get`, `message/send` and `tasks/cancel` all find it gone.

    A task's wait for a sign-in outlives the process on a store kept across restarts; the executor's
    clock does not. Everything else is the wrapped store's.
    """

    def __init__(self, store: TaskStore, executor: GoogleADKExecutor) -> None:
        self.store = store
        self.executor = executor

    async def save(self, task: Task, context: ServerCallContext | None = None) -> None:
        """Store the task; one whose wait is over (dropped meanwhile, to bound how many wait) is deleted instead.

        The request handler saves a task's auth-required state after the executor reported it, so a wait
        dropped right away (past `max_waiting_sign_ins`) is dropped before, during or after its save: read
        again once saved, it never stays stored waiting, where a restart or a replica would find it so. The
        request's own call state says so too: the executor's note of the drop is bounded, and may be forgotten
        before a slow save of the request ends.
        """
        if not await self._over(task, context):
            await self.store.save(task, context)
            if not await self._over(task, context):
                return
        await self.store.delete(task.id, context)

    async def _over(self, task: Task, context: ServerCallContext | None) -> bool:
        """Whether the task's wait is over, or was dropped during the request that saves it."""
        dropped = context.state.get(_DROPPED_SIGN_INS_STATE_KEY, ()) if context is not None else ()
        if task.status.state == TaskState.auth_required and task.id in dropped:
            return True
        return await self.executor.sign_in_is_over(task)

    async def get(self, task_id: str, context: ServerCallContext | None = None) -> Task | None:
        task = await self.store.get(task_id, context)
        if task is not None and await self.executor.sign_in_is_over(task):
            logger.info(f"Task {task_id} was left waiting for a sign-in past its time: dropping it")
            await self.executor._drop_waiting_task(task_id)
            if self.executor.task_store is not self.store:
                await self.store.delete(task_id, context)
            return None
        return task

    async def delete(self, task_id: str, context: ServerCallContext | None = None) -> None:
        await self.store.delete(task_id, context)
