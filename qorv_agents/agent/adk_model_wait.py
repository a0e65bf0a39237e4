"""Each model request of an ADK agent bounded by the wait its request carries, in the one place every call passes.

The request's HTTP options hold the wait (one attempt of the agent's retry settings), but the HTTP client reads it as
a limit per read: a provider that sends its headers and then a blank every so often restarts it with each byte and
holds the run for good. Here the wait is measured on the model's answers themselves, each one restarting it: a whole
request (one answer) answers within it; a streamed one fails when no chunk came for that long (keep-alives make no
chunk, so they restart nothing). The time the run spends on an answer before asking for the next (its tools, its
callbacks) is the run's, not the provider's.
"""

from __future__ import annotations

import asyncio
from collections.abc import AsyncGenerator
from contextlib import aclosing
from typing import Any

from google.adk.agents import LlmAgent
from google.adk.agents.readonly_context import ReadonlyContext
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse


class ModelAnswerTimeout(TimeoutError):
    """A model call that got no answer (or, streamed, no next chunk) within its wait."""

    def __init__(self, model: str, wait: float) -> None:
        super().__init__(f"Model '{model}' gave no answer within {wait:g} s")
        self.wait = wait


def request_wait(llm_request: Any) -> float | None:
    """The model request's wait for its answer in seconds (its HTTP options count milliseconds), or None."""
    config = getattr(llm_request, "config", None)
    timeout = getattr(getattr(config, "http_options", None), "timeout", None)
    return timeout / 1000 if isinstance(timeout, int | float) and timeout > 0 else None


class WaitBoundModel(BaseLlm):
    """The model an agent resolved, each call bounded by its request's wait (see the module's docstring)."""

    inner: BaseLlm

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        wait = request_wait(llm_request)
        answers = self.inner.generate_content_async(llm_request, stream=stream)
        async with aclosing(answers):
            if wait is None:
                async for answer in answers:
                    yield answer
                return
            while True:
                deadline = asyncio.timeout(wait)
                try:
                    # Never yield inside the timeout: the consumer's time is not the provider's.
                    async with deadline:
                        answer = await anext(answers)
                except StopAsyncIteration:
                    return
                except TimeoutError as timed_out:
                    if not deadline.expired():  # the model's own error
                        raise
                    raise ModelAnswerTimeout(self.model, wait) from timed_out
                yield answer


class WaitBoundLlmAgent(LlmAgent):
    """An `LlmAgent` whose every model call is bounded by its request's wait. Only the model the flow calls is
    wrapped: the agent's `model` and `canonical_model` stay the host's, for everything that inspects them."""

    async def canonical_model_async(self, ctx: ReadonlyContext) -> BaseLlm:
        model = await super().canonical_model_async(ctx)
        return WaitBoundModel(model=model.model, inner=model)
