"""An in-process chat memory for one conversation."""

from typing import Any

from qorv_agents.memory.base import BaseMemory, ChatMessage


class SimpleMemory(BaseMemory):
    """Keeps the messages of one conversation in a list, in the order they were added."""

    def __init__(self) -> None:
        """Start with no messages."""
        self.messages: list[Any] = []

    def add_message(self, message_or_role: ChatMessage | str, content: str | None = None) -> None:
        """Add a message record, or build one from a role and a content."""
        if content is None:
            self.messages.append(message_or_role)
        elif isinstance(message_or_role, ChatMessage):
            raise TypeError("add_message takes a content only with a role text, not with a ChatMessage record")
        else:
            self.messages.append(ChatMessage(role=message_or_role, content=content))

    def get_messages(self) -> list[Any]:
        """Return the live list of messages (not a copy)."""
        return self.messages

    def clear(self) -> None:
        """Forget every message; lists handed out earlier keep their entries."""
        self.messages = []
