"""Doubles for the ReAct agent tests: a scripted LangChain chat model, and no scripts left between tests."""

from typing import Any

import pytest
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from pydantic import Field
from qorv_inference.lm_invoker import clear_scripts


class ScriptedChatModel(BaseChatModel):
    """A LangChain chat model that answers with its replies in order and records what it saw."""

    replies: list[AIMessage]
    prompts: list[list[BaseMessage]] = Field(default_factory=list)
    bound_tool_names: list[list[str]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "ScriptedChatModel":
        self.bound_tool_names.append([tool.name for tool in tools])
        return self

    def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any):
        self.prompts.append(list(messages))
        if not self.replies:
            raise RuntimeError("chat model has no reply left")
        return ChatResult(generations=[ChatGeneration(message=self.replies.pop(0))])

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        return self._generate(messages, stop, run_manager, **kwargs)


@pytest.fixture
def chat_model():
    """Factory of scripted chat models: `chat_model(reply, reply, ...)`."""

    def make(*replies: AIMessage) -> ScriptedChatModel:
        return ScriptedChatModel(replies=list(replies))

    return make


@pytest.fixture(autouse=True)
def _no_leftover_scripts():
    clear_scripts()
    yield
    clear_scripts()
