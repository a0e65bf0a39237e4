"""The contract of a chat memory."""

from abc import ABC, abstractmethod
from collections.abc import Iterable, Mapping, Sequence
from typing import Any

from pydantic import BaseModel

from qorv_agents.types import ChatMessage

__all__ = ["BaseMemory", "ChatMessage"]


class BaseMemory(ABC):
    """Holds the messages of a conversation and offers them as named variables."""

    @abstractmethod
    def get_messages(self) -> list[ChatMessage]:
        """Return the messages in the memory."""

    @abstractmethod
    def add_message(self, message: ChatMessage) -> None:
        """Add one message."""

    def add_messages(self, messages: Sequence[ChatMessage]) -> None:
        """Add messages one by one, in order, through `add_message`."""
        # Text, a map or a single record iterate too, into characters, keys or field pairs.
        if isinstance(messages, (str, bytes, bytearray, Mapping, BaseModel)) or not isinstance(messages, Iterable):
            raise TypeError(f"add_messages takes a sequence of messages, got {type(messages).__name__}")
        # Read whole before adding: the input may draw from the memory's own list, which grows as it is added to
        # (`add_messages(get_messages())`, or an iterator or generator over it). What a source gave before it
        # failed is added all the same, then its failure raised.
        taken: list[Any] = []
        try:
            taken.extend(messages)
        finally:
            for message in taken:
                self.add_message(message)

    @abstractmethod
    def clear(self) -> None:
        """Clear or reset the memory."""

    def get_memory_variables(self) -> dict[str, Any]:
        """Return the memory's messages under "chat_history"."""
        return {"chat_history": self.get_messages()}
