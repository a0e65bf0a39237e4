"""A2A server executor for the Google ADK agent."""

import asyncio
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater
from a2a.types import TaskState
from a2a.utils import new_agent_text_message

from qorv_agents.a2a.server.base_executor import BaseA2AExecutor, task_has_ended, status_record_to_event
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.logger_manager import LoggerManager

if TYPE_CHECKING:
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent

logger = LoggerManager().get_logger(__name__)

DEFAULT_AUTH_MESSAGE = "Authorization is required."


class GoogleADKExecutor(BaseA2AExecutor):
    """Serves a `GoogleADKAgent` over A2A: one status stream per request, under the A2A task id.

    The agent's status records ("working", "completed", "failed") go through the common event
    handling as status updates, final responses and errors; a credential request ends the request
    in the auth-required state.
    """

    agent: "GoogleADKAgent"

    def __init__(self, agent) -> None:
        """Bind the executor to the ADK agent it serves."""
        super().__init__()
        # Loaded here, not at module load, so that loading the executor loads no agent module.
        from qorv_agents.agent.google_adk_agent import GoogleADKAgent

        if not isinstance(agent, GoogleADKAgent):
            raise TypeError(f"Expected agent to be GoogleADKAgent, got {type(agent).__name__}")
        self.agent = agent

    async def _process_stream(
        self,
        query: str,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Feed the agent's status records to the event handling; answer credential requests."""
        try:
            from qorv_agents.agent.google_adk_agent import DEFAULT_AUTH_URL

            # The agent uses the task id as its session id; the request metadata is not its business.
            stream = self.agent.arun_a2a_stream(
                query=query, configurable={"thread_id": task_id, "context_id": context_id}
            )
            saw_cancellation = False
            async for record in stream:
                status = record.get("status")
                if status == "auth_required":
                    await self._request_authorization(record, updater, task_id, context_id, DEFAULT_AUTH_URL)
                    return
                if status == "canceled":
                    # The agent re-raises the cancellation at the next pull; the run lifecycle reports it.
                    saw_cancellation = True
                    continue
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
            if not saw_cancellation and not task_has_ended(updater):
                await self._handle_stream_event(
                    chunk={"event_type": A2AStreamEventType.FINAL_RESPONSE, "content": ""},
                    updater=updater,
                    task_id=task_id,
                    context_id=context_id,
                    event_queue=event_queue,
                    metadata=metadata,
                )
        except asyncio.CancelledError:
            logger.info(f"ADK Stream processing for task {task_id} was cancelled.")
            raise
        except Exception as e:
            logger.error(f"Error during ADK agent streaming for task {task_id}: {e}", exc_info=True)
            await self._report_stream_failure(e, updater, task_id, context_id)
            raise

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
        await updater.update_status(
            TaskState.auth_required,
            message=new_agent_text_message(f"{message} Visit {auth_url}", context_id=context_id, task_id=task_id),
            final=True,
        )
