"""A2A server executor for the Google ADK agent."""

from a2a.server.agent_execution import RequestContext
from a2a.server.events import EventQueue

from qorv_agents.a2a.server.base_executor import BaseA2AExecutor
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class GoogleADKExecutor(BaseA2AExecutor):
    """Serves a `GoogleADKAgent` over A2A."""

    def __init__(self, agent) -> None:
        """Bind the executor to the ADK agent it serves."""
        super().__init__()
        # Loaded here, not at module load, so that loading the executor loads no agent module.
        from qorv_agents.agent.google_adk_agent import GoogleADKAgent

        if not isinstance(agent, GoogleADKAgent):
            raise TypeError(f"Expected agent to be GoogleADKAgent, got {type(agent).__name__}")
        self.agent = agent

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        """Handle one A2A request for the ADK agent."""
        raise NotImplementedError(f"'{type(self).__name__}' has not implemented the 'execute' method.")
