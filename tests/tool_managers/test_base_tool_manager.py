import logging

import pytest
from langchain_core.tools import tool

from qorv_agents.utils.langgraph.tool_managers import (
    BaseLangGraphToolManager,
    DelegationToolManager,
)


@tool
def ping(text: str) -> str:
    """Answer with the text."""
    return text


class ListManager(BaseLangGraphToolManager):
    def register_resources(self, resources):
        self.created_tools = [ping for _ in resources]
        return self.created_tools

    def get_resource_names(self):
        return []


def test_get_tools_hands_out_copies_of_the_list_sharing_the_tools():
    manager = ListManager()
    assert manager.get_tools() == []

    manager.register_resources(["a", "b"])
    first, second = manager.get_tools(), manager.get_tools()
    assert first is not second and first == second == [ping, ping]

    first.append(ping)
    assert len(second) == 2 and len(manager.get_tools()) == 2

    manager.clear_tools()
    assert manager.get_tools() == []
    assert second == [ping, ping]


def test_clear_tools_logs_the_concrete_class_name(caplog):
    caplog.set_level(logging.DEBUG, logger="qorv_agents.utils.langgraph.tool_managers.base_tool_manager")
    DelegationToolManager().clear_tools()
    assert "DelegationToolManager: Cleared all tools" in caplog.messages


class OnlyRegisters(BaseLangGraphToolManager):
    def register_resources(self, resources):
        return []


class OnlyNames(BaseLangGraphToolManager):
    def get_resource_names(self):
        return []


@pytest.mark.parametrize("manager_class", [BaseLangGraphToolManager, OnlyRegisters, OnlyNames])
def test_managers_missing_an_abstract_operation_cannot_be_built(manager_class):
    with pytest.raises(TypeError):
        manager_class()


def _streaming_delegation():
    from tests.tool_managers.test_delegation_tool_manager import ScriptedAgent

    return DelegationToolManager().register_resources([ScriptedAgent("A")])


def _blocking_delegation():
    from tests.tool_managers.test_delegation_tool_manager import BlockingAgent

    return DelegationToolManager().register_resources([BlockingAgent("answer")])


def _a2a_call():
    from qorv_agents.utils.langgraph.tool_managers import A2AToolManager
    from tests.tool_managers.test_a2a_tool_manager import make_card

    return A2AToolManager().register_resources([make_card("Echo Agent")])


@pytest.mark.parametrize("build", [_streaming_delegation, _blocking_delegation, _a2a_call])
def test_tools_that_hand_a_query_on_are_built_without_inferring_a_schema(build, monkeypatch):
    # LangChain infers a function's schema inside warnings.catch_warnings(), which is not thread-safe: hosts
    # building tools on several threads at once saw its deprecation warning (an error under pytest's filters).
    def inferred(*args, **kwargs):
        raise AssertionError("a schema was inferred from the tool's function")

    monkeypatch.setattr("langchain_core.tools.structured.create_schema_from_function", inferred)
    [tool] = build()
    assert tool.tool_call_schema.model_json_schema()["properties"] == {"query": {"title": "Query", "type": "string"}}
