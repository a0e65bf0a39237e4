from typing import Any

import pytest

from qorv_agents.agent.interface import AgentInterface

OPERATIONS = ("run", "arun", "arun_stream", "add_mcp_server", "register_a2a_agents")
ARGUMENTS = {"run": "q", "arun": "q", "arun_stream": "q", "add_mcp_server": {}, "register_a2a_agents": []}


class PlainAgent(AgentInterface):
    """Implements every operation by deferring to the interface's default bodies."""

    def run(self, query: str, **kwargs: Any):
        return super().run(query)

    async def arun(self, query: str, **kwargs: Any):
        return await super().arun(query)

    async def arun_stream(self, query: str, **kwargs: Any):
        return await super().arun_stream(query)

    def add_mcp_server(self, mcp_config):
        return super().add_mcp_server(mcp_config)

    def register_a2a_agents(self, agents):
        return super().register_a2a_agents(agents)


@pytest.mark.parametrize(
    ("description", "expected"),
    [(None, "be helpful"), ("", "be helpful"), ("a weather agent", "a weather agent")],
)
def test_description_falls_back_to_instruction(description, expected):
    agent = PlainAgent("a", "be helpful", description)
    assert agent.description == expected


def test_constructor_keeps_objects_and_ignores_unknown_options():
    invoker, config = object(), object()
    agent = PlainAgent(name="a", instruction="i", lm_invoker=invoker, config=config, model="openai/gpt-4o")
    assert agent.lm_invoker is invoker
    assert agent.config is config
    assert not hasattr(agent, "model")


@pytest.mark.parametrize("operation", OPERATIONS)
async def test_default_bodies_name_the_concrete_class(operation):
    agent = PlainAgent("a", "i")
    expected = f"'PlainAgent' has not implemented the '{operation}' method."
    with pytest.raises(NotImplementedError) as caught:
        result = getattr(agent, operation)(ARGUMENTS[operation])
        if hasattr(result, "__await__"):
            await result
    assert str(caught.value) == expected


@pytest.mark.parametrize("missing", OPERATIONS)
def test_a_class_missing_one_operation_cannot_be_instantiated(missing):
    namespace = {name: getattr(PlainAgent, name) for name in OPERATIONS if name != missing}
    partial = type("Partial", (AgentInterface,), namespace)
    with pytest.raises(TypeError):
        partial("a", "i")


def test_agents_without_own_map_share_the_class_level_mcp_config(monkeypatch):
    monkeypatch.setattr(AgentInterface, "mcp_config", {})
    first, second = PlainAgent("a", "i"), PlainAgent("b", "i")
    first.mcp_config["weather"] = {"url": "http://127.0.0.1:1/sse", "transport": "sse"}
    assert "weather" in second.mcp_config
    assert "weather" in AgentInterface.mcp_config
