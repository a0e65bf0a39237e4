"""Records shared across the maker's libraries."""

from __future__ import annotations

from typing import Any
from uuid import uuid4

from pydantic import BaseModel, Field, field_validator


class Chunk(BaseModel):
    """One piece of retrieved or produced content, e.g. a reference an agent cites."""

    id: str = Field(default_factory=lambda: str(uuid4()))
    content: str | bytes
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    @field_validator("content", mode="before")
    @classmethod
    def _content_is_text_or_bytes(cls, value: Any) -> Any:
        # Checked before pydantic's coercion so that numbers, lists and the like are
        # refused instead of being turned into text or bytes.
        if not isinstance(value, (str, bytes)):
            raise ValueError(f"Chunk.content must be str or bytes, got {type(value).__name__}")
        return value
