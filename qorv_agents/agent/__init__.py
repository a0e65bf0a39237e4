"""Agents: the interface, the base agent and the agent kinds."""

from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.base_agent import BaseAgent

__all__ = ["AgentInterface", "BaseAgent"]
