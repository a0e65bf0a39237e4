"""Common base of the A2A server executors: per-task state shared by every executor."""

import asyncio
from abc import ABC, abstractmethod

from a2a.server.agent_execution import AgentExecutor as A2ASDKExecutor
from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class BaseA2AExecutor(A2ASDKExecutor, ABC):
    """Runs one agent stream per A2A request and keeps the per-task state, keyed by A2A task id."""

    def __init__(self) -> None:
        """Start with no task in progress."""
        self._active_tasks: dict[str, asyncio.Task] = {}
        self._processed_artifacts: dict[str, set[str]] = {}
        self._streaming_artifacts: dict[str, bool] = {}
        self._streaming_artifact_ids: dict[str, str] = {}

    @abstractmethod
    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request for the served agent."""
        raise NotImplementedError(f"'{type(self).__name__}' has not implemented the 'execute' method.")

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Cancel the run of one A2A task."""
        raise NotImplementedError(f"'{type(self).__name__}' has not implemented the 'cancel' method.")
