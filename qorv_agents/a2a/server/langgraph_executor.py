"""A2A server executor for graph agents."""

import asyncio
from collections.abc import Mapping
from typing import Any

from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater

from qorv_agents.a2a.server.base_executor import BaseA2AExecutor, status_record_to_event
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class LangGraphA2AExecutor(BaseA2AExecutor):
    """Serves a `BaseLangGraphAgent` over A2A: one agent stream per request, under the A2A task id."""

    def __init__(self, langgraph_agent_instance) -> None:
        """Bind the executor to the graph agent it serves."""
        super().__init__()
        # Loaded here, not at module load, so that loading the executor loads no agent module.
        from qorv_agents.agent import BaseLangGraphAgent

        if not isinstance(langgraph_agent_instance, BaseLangGraphAgent):
            raise TypeError(
                "Expected langgraph_agent_instance to be BaseLangGraphAgent, "
                f"got {type(langgraph_agent_instance).__name__}"
            )
        self.agent = langgraph_agent_instance

    def _get_configurable_kwargs(self, task_id: str) -> dict[str, Any]:
        """Run the graph under the A2A task id as its thread id."""
        if hasattr(self.agent, "thread_id_key"):
            return {"configurable": {self.agent.thread_id_key: task_id}}
        return {}

    async def _process_stream(
        self,
        query: str,
        updater: TaskUpdater,
        task_id: str,
        context_id: str,
        event_queue: EventQueue,
        metadata: dict[str, Any] | None = None,
    ) -> None:
        """Feed the agent's stream, record by record, to the event handling until it says stop."""
        try:
            agent_kwargs = self._get_configurable_kwargs(task_id)
            if metadata:
                agent_kwargs["metadata"] = metadata
            stream = self.agent.arun_a2a_stream(query=query, **agent_kwargs)
            current_metadata: dict[str, Any] = dict(metadata) if metadata else {}

            async for chunk in stream:
                chunk_metadata = chunk.get("metadata")
                if chunk_metadata is not None:
                    try:
                        if not isinstance(chunk_metadata, Mapping):
                            raise TypeError(f"expected a mapping, got {type(chunk_metadata).__name__}")
                        current_metadata.update(chunk_metadata)
                    except Exception as e:
                        logger.warning(f"Invalid metadata payload from chunk: {chunk_metadata}, error: {e}")

                # A failed run arrives as a bare status record; it must fail the task, not be skipped.
                should_terminate = await self._handle_stream_event(
                    chunk=status_record_to_event(chunk),
                    updater=updater,
                    task_id=task_id,
                    context_id=context_id,
                    event_queue=event_queue,
                    metadata=current_metadata or None,
                )
                if should_terminate:
                    break
        except asyncio.CancelledError:
            logger.info(f"LangChain stream processing for task {task_id} was cancelled.")
            raise
        except Exception as e:
            logger.error(f"Error during LangChain agent streaming for task {task_id}: {e}", exc_info=True)
            await self._report_stream_failure(e, updater, task_id, context_id)
            raise
