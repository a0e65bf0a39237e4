"""Turns the agent cards of remote A2A agents into LangChain tools."""

from typing import Any

from a2a.types import AgentCard
from langchain_core.tools import BaseTool

from qorv_agents.exceptions import failure_reason
from qorv_agents.utils.a2a_connector import A2AConnector, send_for_agent, send_options, unanswered_reason
from qorv_agents.utils.langgraph.tool_call_output import CallAnsweringTool, ToolFailureText
from qorv_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager, QueryInput
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class A2AToolManager(BaseLangGraphToolManager):
    """One tool per remote agent card; the tool sends its query and returns the answer text.

    `agent_name` names the agent whose tools these are (in the refusal of a blocking call made
    inside a running event loop).
    """

    def __init__(self, agent_name: str | None = None) -> None:
        super().__init__()
        self.agent_name = agent_name
        self.registered_agents: list[AgentCard] = []

    def register_resources(
        self,
        agent_cards: list[AgentCard],
        http_kwargs: dict[str, Any] | None = None,
        max_answer_bytes: int | None = None,
    ) -> list[BaseTool]:
        """Replace the registered cards and tools with those of `agent_cards`.

        `http_kwargs` are the HTTP client options of the tools' calls (none: the connector's defaults);
        `max_answer_bytes` bounds what each call reads of one answer (none: the connector's default).
        An unusable bound is refused here (ValueError naming it), before anything is replaced.
        """
        options = send_options(http_kwargs, max_answer_bytes)
        self.registered_agents = list(agent_cards)
        self.created_tools = [self._create_a2a_tool(card, options) for card in agent_cards]
        logger.info(f"A2AToolManager: Created {len(self.created_tools)} A2A communication tools")
        return self.created_tools

    def get_resource_names(self) -> list[str]:
        """Return the names of the registered agent cards, in order."""
        return [card.name for card in self.registered_agents]

    def _create_a2a_tool(self, agent_card: AgentCard, send_options: dict[str, Any] | None = None) -> BaseTool:
        """Make the tool that talks to the agent of `agent_card`.

        Awaited (as the agents run their tools), it waits for the remote agent on the run's own
        event loop, holding no worker thread; invoked synchronously, it blocks its thread.
        """

        def answer_text(response: dict[str, Any]) -> str:
            logger.debug(f"A2AToolManager: Received A2A response from '{agent_card.name}'")
            reason = unanswered_reason(response)
            if reason is not None:
                return failure_text(reason, response.get("partial_content"))
            return str(response["content"])

        def failure_text(reason: object, partial_content: object = None) -> str:
            # Marked failed: the step reads stopped, and a graph's tool node answers the call with an error.
            text = f"A2A communication with '{agent_card.name}' failed: {failure_reason(reason)}"
            logger.error(f"A2AToolManager: {text}")
            if partial_content:  # the text the remote sent before it failed: the model may still use it
                text += f"\nText received before the failure:\n{partial_content}"
            return ToolFailureText(text)

        def communicate_with_agent(query: str) -> str:
            """Communicate with external agent via A2A protocol.

            Args:
                query: The message to send to the external agent.

            Returns:
                The response from the external agent.
            """
            logger.debug(f"A2AToolManager: Sending A2A message to '{agent_card.name}'")
            try:
                response = send_for_agent(self.agent_name, agent_card, query, **(send_options or {}))
            except Exception as e:
                return failure_text(e)
            return answer_text(response)

        async def acommunicate_with_agent(query: str) -> str:
            logger.debug(f"A2AToolManager: Sending A2A message to '{agent_card.name}'")
            try:
                response = await A2AConnector.asend_to_agent(agent_card, query, **(send_options or {}))
            except Exception as e:
                return failure_text(e)
            return answer_text(response)

        a2a_tool = CallAnsweringTool.from_function(
            func=communicate_with_agent,
            coroutine=acommunicate_with_agent,
            args_schema=QueryInput,
            name=agent_card.name,
            description=(
                f"Communicate with external agent '{agent_card.name}'. "
                f"Use this when you need to: {agent_card.description or 'collaborate with this agent'}"
            ),
        )
        a2a_tool.__name__ = agent_card.name
        return a2a_tool
