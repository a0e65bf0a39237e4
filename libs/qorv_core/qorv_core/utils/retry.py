"""Retry settings for calls to outside services."""

from __future__ import annotations

from pydantic import BaseModel, Field


class RetryConfig(BaseModel):
    """How often and how long to retry a failing call.

    `max_retries` counts retries after the first attempt; `timeout` bounds each attempt
    in seconds, or is None for no bound. A streamed answer's attempt is bounded by the
    provider's silence: the wait for its first piece, then for each next one.
    """

    max_retries: int = Field(default=3, ge=0, strict=True)
    timeout: float | None = Field(default=30.0, gt=0, strict=True)
