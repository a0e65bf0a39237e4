"""A2A server executor for graph agents."""

from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue

from qorv_agents.a2a.server.base_executor import BaseA2AExecutor
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class LangGraphA2AExecutor(BaseA2AExecutor):
    """Serves a `BaseLangGraphAgent` over A2A."""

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

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request for the graph agent."""
        raise NotImplementedError(f"'{type(self).__name__}' has not implemented the 'execute' method.")
