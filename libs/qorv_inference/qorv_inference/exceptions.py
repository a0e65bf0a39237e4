"""Errors raised by model invokers."""

from __future__ import annotations


class InvokerError(Exception):
    """Base of every error an invoker raises on its own account."""


class MissingCredentialError(InvokerError):
    """No API key was given and none is set in the environment."""

    def __init__(self, model: str, env_vars: tuple[str, ...]) -> None:
        self.model = model
        self.env_vars = env_vars
        names = " or ".join(env_vars)
        super().__init__(f"No API key for model '{model}': set the environment variable {names}, or pass credentials")


class ProviderError(InvokerError):
    """The provider refused or failed a call; the message carries the provider's own text."""

    def __init__(self, message: str, *, model: str, status_code: int | None = None, attempts: int = 1) -> None:
        self.model = model
        self.status_code = status_code
        self.attempts = attempts
        super().__init__(message)


class CutOffToolCallsError(ProviderError):
    """The model stopped (output limit, content filter) before finishing its tool calls: none of them may run.

    `finish_reason` is the provider's reason; `tool_names` are the tools the turn called.
    """

    def __init__(self, message: str, *, model: str, finish_reason: str, tool_names: tuple[str, ...]) -> None:
        self.finish_reason = finish_reason
        self.tool_names = tool_names
        super().__init__(message, model=model)


class ScriptError(InvokerError):
    """A scripted model has no script, or has played all of it."""
