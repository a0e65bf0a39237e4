"""Agents: the interface, the base agent and the agent kinds."""

from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.langgraph_react_agent import LangChainAgent, LangGraphAgent, LangGraphReactAgent

__all__ = [
    "AgentInterface",
    "BaseAgent",
    "BaseLangGraphAgent",
    "LangGraphReactAgent",
    "GoogleADKAgent",
    "LangGraphAgent",
    "LangChainAgent",
]
