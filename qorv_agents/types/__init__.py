"""Types shared across the framework: streaming events, chat messages and the wrapped-agent contract."""

from qorv_agents.types.a2a_events import A2AEvent, A2AStreamEventType, ToolCallInfo, ToolResultInfo
from qorv_agents.types.agent_protocol import AgentProtocol as AgentProtocol
from qorv_agents.types.chat_message import ChatMessage as ChatMessage

__all__ = [
    "A2AEvent",
    "A2AStreamEventType",
    "ToolCallInfo",
    "ToolResultInfo",
]
