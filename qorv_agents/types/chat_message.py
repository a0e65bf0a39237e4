"""The message record that chat memories store."""

from pydantic import BaseModel


class ChatMessage(BaseModel):
    """One message of a conversation: who sent it and its text."""

    role: str
    content: str
