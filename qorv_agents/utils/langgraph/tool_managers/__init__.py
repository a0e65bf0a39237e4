"""Tool managers that turn remote A2A agents and in-process sub-agents into LangChain tools."""

from qorv_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager
from qorv_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager
from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

__all__ = ["BaseLangGraphToolManager", "A2AToolManager", "DelegationToolManager"]
