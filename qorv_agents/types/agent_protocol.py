"""What an agent must offer to be wrapped as a tool."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Protocol, runtime_checkable

if TYPE_CHECKING:
    from qorv_core.event import EventEmitter


@runtime_checkable
class AgentProtocol(Protocol):
    """Structural contract of an agent that a nested-agent tool runs.

    `arun` returns either a map with the answer under "response" (else "output") and,
    optionally, the run's steps under "steps", or any other value whose text is the answer.
    """

    name: str
    description: str

    async def arun(
        self,
        query: str,
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> Any: ...
