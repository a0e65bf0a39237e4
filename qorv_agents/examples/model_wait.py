"""The agent settings the example programs share: a model provider that takes a request and never answers ends
the program within minutes, with one line saying so, not after the agents' default of six four-minute attempts."""

from __future__ import annotations

from qorv_core.utils.retry import RetryConfig

from qorv_agents.agent.types import AgentConfig
from qorv_agents.examples.failures import model_wait_seconds

# One retry: a request lost once is tried again; a provider that never answers is given up on after two waits.
MODEL_RETRIES = 1


def bounded_model_wait(config: AgentConfig | None = None) -> AgentConfig:
    """`config` (or the default settings) with each model request waiting `model_wait_seconds()`, retried once."""
    retry = RetryConfig(max_retries=MODEL_RETRIES, timeout=model_wait_seconds())
    return (config or AgentConfig()).model_copy(update={"lm_retry_config": retry})
