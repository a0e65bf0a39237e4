"""A2A server executors: serve an agent's runs as A2A tasks."""

from qorv_agents.a2a.server.google_adk_executor import GoogleADKExecutor
from qorv_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

__all__ = ["LangGraphA2AExecutor", "GoogleADKExecutor"]
