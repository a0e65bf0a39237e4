"""Agents: the interface, the base agent and the agent kinds.

`GoogleADKAgent` is loaded on first use, so a host that runs only graph agents does not load
Google's Agent Development Kit.
"""

from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.base_langgraph_agent import BaseLangGraphAgent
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


def __getattr__(name: str) -> type:
    if name == "GoogleADKAgent":
        from qorv_agents.agent.google_adk_agent import GoogleADKAgent

        return GoogleADKAgent
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
