"""Agents: the interface, the base agent and the agent kinds.

The agent classes load on first use, so that the configuration types in
`qorv_agents.agent.types` load without the model, A2A and MCP stacks behind the agents.
"""

import importlib
from typing import Any

_EXPORTS = {
    "AgentInterface": "qorv_agents.agent.interface",
    "BaseAgent": "qorv_agents.agent.base_agent",
}

__all__ = ["AgentInterface", "BaseAgent"]


def __getattr__(name: str) -> Any:
    module_name = _EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module_name), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
