"""The abstract contract that every agent of the framework fulfils."""

from abc import ABC, abstractmethod
from collections.abc import AsyncIterator
from typing import Any

from a2a.types import AgentCard
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker

from qorv_agents.agent.types import BaseAgentConfig


class AgentInterface(ABC):
    """A general and minimal interface for agent implementations.

    Concrete subclasses must implement all abstract operations.
    """

    name: str
    instruction: str
    description: str | None
    # One map for the whole class: agents that never get a map of their own share it.
    mcp_config: dict[str, Any] = {}
    lm_invoker: BaseLMInvoker | None = None
    config: BaseAgentConfig | None = None

    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        lm_invoker: BaseLMInvoker | None = None,
        config: BaseAgentConfig | None = None,
        **kwargs: Any,
    ) -> None:
        """Store the agent's definition; further keyword options are accepted and ignored."""
        self.name = name
        self.instruction = instruction
        self.description = description if description else self.instruction
        self.lm_invoker = lm_invoker
        self.config = config

    def _not_implemented(self, operation: str) -> NotImplementedError:
        return NotImplementedError(f"'{type(self).__name__}' has not implemented the '{operation}' method.")

    @abstractmethod
    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent synchronously; the result holds at least the key "output"."""
        raise self._not_implemented("run")

    @abstractmethod
    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run the agent asynchronously; the result holds at least the key "output"."""
        raise self._not_implemented("arun")

    # Not `async def`: implementations are async generators, iterated with `async for`, never awaited.
    @abstractmethod
    def arun_stream(self, query: str, **kwargs: Any) -> AsyncIterator[str | dict[str, Any]]:
        """Stream the agent's response as chunks of output."""
        raise self._not_implemented("arun_stream")

    @abstractmethod
    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP server configurations, keyed by server name."""
        raise self._not_implemented("add_mcp_server")

    @abstractmethod
    def register_a2a_agents(
        self,
        agents: list[AgentCard],
        *,
        http_kwargs: dict[str, Any] | None = None,
        max_answer_bytes: int | None = None,
    ):
        """Make the remote A2A agents described by the cards usable by this agent.

        `http_kwargs` are the HTTP client options of every call to them (`{"timeout": 300}` waits
        longer than the connector's default); none keeps the connector's defaults. `max_answer_bytes`
        bounds what each call reads of one answer; none keeps the connector's (32 MiB).
        """
        raise self._not_implemented("register_a2a_agents")
