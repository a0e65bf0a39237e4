"""A2A server executor for graph agents."""

import asyncio
from collections.abc import Mapping
from contextlib import aclosing
from typing import Any

from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue
from a2a.server.tasks import TaskUpdater

from qorv_agents.a2a.server.base_executor import (
    A2AStreamingAgent,
    BaseA2AExecutor,
    has_task_ended,
    is_instance_of_loaded_class,
    status_record_to_event,
)
from qorv_agents.tools.tool_config_injector import (
    TOOL_CONFIGS_KEY,
    secret_settings_field_names,
    without_request_settings,
)
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.metadata_helper import STEP_METADATA_KEYS
from qorv_agents.utils.run_threads import for_caller

logger = LoggerManager().get_logger(__name__)

GRAPH_AGENT_MODULE = "qorv_agents.agent.base_langgraph_agent"
GRAPH_AGENT_CLASS = "BaseLangGraphAgent"


class LangGraphA2AExecutor(BaseA2AExecutor):
    """Serves a `BaseLangGraphAgent` over A2A: one agent stream per request, under the A2A task id."""

    agent: A2AStreamingAgent

    def __init__(self, langgraph_agent_instance: Any) -> None:
        """Bind the executor to the graph agent it serves."""
        super().__init__()
        if not is_instance_of_loaded_class(langgraph_agent_instance, GRAPH_AGENT_MODULE, GRAPH_AGENT_CLASS):
            raise TypeError(
                "Expected langgraph_agent_instance to be BaseLangGraphAgent, "
                f"got {type(langgraph_agent_instance).__name__}"
            )
        self.agent = langgraph_agent_instance

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request: run the agent's stream as the task's run; returns when it has ended."""
        await self._run_request(context, event_queue, self._process_stream)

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
        """Feed the agent's stream, record by record, to the event handling until it says stop.

        The final answer does not end the task at once: artifacts the run finds after it (the
        stream's trailing records) still reach the client, and the task completes when the
        stream ends.
        """
        answered = False
        try:
            agent_kwargs = self._get_configurable_kwargs(task_id)
            if metadata:
                agent_kwargs["metadata"] = metadata
            # What travels on with the task's events: never the settings given for the agent's tools that may hold
            # secrets, in either form.
            setting_names = secret_settings_field_names(getattr(self.agent, "resolved_tools", ()), metadata)
            current_metadata: dict[str, Any] = without_request_settings(metadata, setting_names) if metadata else {}

            # A served task that ended cannot be continued: the thread kept under its id goes with its run.
            with for_caller(opened=[task_id]):
                async with aclosing(self.agent.arun_a2a_stream(query=query, **agent_kwargs)) as stream:
                    async for chunk in stream:
                        chunk_metadata = chunk.get("metadata")
                        if chunk_metadata is not None:
                            try:
                                if not isinstance(chunk_metadata, Mapping):
                                    raise TypeError(f"expected a mapping, got {type(chunk_metadata).__name__}")
                                # How a step ended, and its time, are that step's own: they do not carry
                                # to later events.
                                current_metadata.update(
                                    (key, value)
                                    for key, value in chunk_metadata.items()
                                    if key not in STEP_METADATA_KEYS
                                )
                                current_metadata.pop(TOOL_CONFIGS_KEY, None)
                            except Exception as e:
                                logger.warning(f"Invalid metadata payload from chunk: {chunk_metadata}, error: {e}")

                        # A failed run arrives as a bare status record; it must fail the task, not be skipped.
                        event = status_record_to_event(chunk)
                        if answered:
                            await self._process_event_artifacts(event, updater, task_id)
                            continue
                        if event.get("event_type") == A2AStreamEventType.FINAL_RESPONSE:
                            await self._process_event_artifacts(event, updater, task_id)
                            final_metadata = self._prepare_event_metadata(event, current_metadata or None)
                            await self._send_final_answer(event, event_queue, task_id, context_id, final_metadata)
                            answered = True
                            continue
                        should_terminate = await self._handle_stream_event(
                            chunk=event,
                            updater=updater,
                            task_id=task_id,
                            context_id=context_id,
                            event_queue=event_queue,
                            metadata=current_metadata or None,
                        )
                        if should_terminate:
                            return

            if answered:
                await self._complete_task(updater, task_id, context_id)
                return
            await self._close_unfinished_task(updater, task_id, context_id, event_queue, current_metadata or None)
        except asyncio.CancelledError:
            logger.info(f"LangChain stream processing for task {task_id} was cancelled.")
            raise
        except Exception as e:
            if answered and not has_task_ended(updater):
                # The client has the whole answer; what failed after it does not take it back.
                logger.warning(f"Agent stream for task {task_id} failed after its final answer: {e}")
                await self._complete_task(updater, task_id, context_id)
                return
            logger.error(f"Error during LangChain agent streaming for task {task_id}: {e}", exc_info=True)
            await self._report_stream_failure(e, updater, task_id, context_id)
            raise
