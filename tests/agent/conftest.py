"""Shared doubles for the agent tests: a minimal concrete agent and a recording invoker builder."""

from typing import Any

import pytest


class _RecordedInvoker:
    """What the recording builder hands back: remembers the builder arguments."""

    def __init__(self, model_id: Any, credentials: Any, config: Any) -> None:
        self.model_id = model_id
        self.credentials = credentials
        self.config = config
        self.model_provider = "recorded"


@pytest.fixture
def agent_class():
    """A concrete agent on the base agent, doing nothing but existing."""
    from qorv_agents.agent.base_agent import BaseAgent

    class ToyAgent(BaseAgent):
        def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
            return {"output": query}

        async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
            return {"output": query}

        async def arun_stream(self, query: str, **kwargs: Any):
            yield query

        def register_a2a_agents(self, agents):
            return None

    return ToyAgent


@pytest.fixture
def builder_calls(monkeypatch):
    """Replace the invoker builder with one that records its keyword arguments."""
    from qorv_agents.agent import base_agent

    calls: list[dict[str, Any]] = []

    def build(*, model_id, credentials, config):
        calls.append({"model_id": model_id, "credentials": credentials, "config": config})
        return _RecordedInvoker(model_id, credentials, config)

    monkeypatch.setattr(base_agent, "build_lm_invoker", build)
    return calls


@pytest.fixture
def no_model_keys(monkeypatch):
    """Clear every model-key variable the credentials manager may read."""
    for name in (
        "OPENAI_API_KEY",
        "ANTHROPIC_API_KEY",
        "AZURE_OPENAI_API_KEY",
        "OPENAI_COMPATIBLE_API_KEY",
        "DEEPSEEK_API_KEY",
        "GROQ_DEEPSEEK_API_KEY",
        "DEEPINFRA_API_KEY",
        "TOGETHER_API_KEY",
    ):
        monkeypatch.delenv(name, raising=False)
