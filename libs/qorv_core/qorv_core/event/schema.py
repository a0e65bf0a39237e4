"""The event record that an emitter hands to its handlers."""

from __future__ import annotations

import json
from datetime import UTC, datetime
from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class Event(BaseModel):
    """One emitted event. `type` and `level` are kept as text so custom kinds pass through."""

    model_config = ConfigDict(frozen=True)

    type: str
    level: str
    value: Any = None
    timestamp: datetime = Field(default_factory=lambda: datetime.now(UTC))

    def to_json(self) -> str:
        # Values come from models and tools; anything JSON cannot hold goes in as its text form.
        return json.dumps(
            {
                "type": self.type,
                "level": self.level,
                "value": self.value,
                "timestamp": self.timestamp.isoformat(),
            },
            ensure_ascii=False,
            default=str,
        )
