"""Turns the agent cards of remote A2A agents into blocking LangChain tools."""

from a2a.types import AgentCard
from langchain_core.tools import BaseTool, tool

from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class A2AToolManager(BaseLangGraphToolManager):
    """One tool per remote agent card; the tool sends its query and returns the answer text."""

    def __init__(self) -> None:
        super().__init__()
        self.registered_agents: list[AgentCard] = []

    def register_resources(self, agent_cards: list[AgentCard]) -> list[BaseTool]:
        """Replace the registered cards and tools with those of `agent_cards`."""
        self.registered_agents = list(agent_cards)
        self.created_tools = [self._create_a2a_tool(card) for card in agent_cards]
        logger.info(f"A2AToolManager: Created {len(self.created_tools)} A2A communication tools")
        return self.created_tools

    def get_resource_names(self) -> list[str]:
        """Return the names of the registered agent cards, in order."""
        return [card.name for card in self.registered_agents]

    def _create_a2a_tool(self, agent_card: AgentCard) -> BaseTool:
        """Make the blocking tool that talks to the agent of `agent_card`."""

        def communicate_with_agent(query: str) -> str:
            """Communicate with external agent via A2A protocol.

            Args:
                query: The message to send to the external agent.

            Returns:
                The response from the external agent.
            """
            try:
                logger.debug(f"A2AToolManager: Sending A2A message to '{agent_card.name}'")
                response = A2AConnector.send_to_agent(agent_card, query)
                logger.debug(f"A2AToolManager: Received A2A response from '{agent_card.name}'")
                # Failed sends come back as records too; their content is the answer.
                return str(response["content"])
            except Exception as e:
                error_text = f"A2A communication with '{agent_card.name}' failed: {e}"
                logger.error(f"A2AToolManager: {error_text}")
                return error_text

        a2a_tool = tool(communicate_with_agent)
        a2a_tool.name = agent_card.name
        a2a_tool.description = (
            f"Communicate with external agent '{agent_card.name}'. "
            f"Use this when you need to: {agent_card.description or 'collaborate with this agent'}"
        )
        a2a_tool.__name__ = agent_card.name
        return a2a_tool
