"""Offline stand-ins for the example programs' models and agents.

The programs are run as written; only what reaches a model service is swapped: the OpenAI chat model
factory for a scripted LangChain chat model, a model identifier for the scripted model invoker,
an ADK model name for a scripted ADK model, or (for the print-rule tables) the agent class itself.
"""

from __future__ import annotations

import importlib
import json
import re
import uuid
from collections.abc import AsyncIterator, Callable, Iterator
from types import ModuleType, SimpleNamespace
from typing import Any, ClassVar

import dotenv
import pytest
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, AIMessageChunk, BaseMessage
from langchain_core.outputs import ChatGenerationChunk
from pydantic import Field
from qorv_inference.lm_invoker import clear_scripts

EXAMPLES = "qorv_agents.examples."


class FakeChatOpenAI(GenericFakeChatModel):
    """Plays its replies in order, streamed word by word; binding tools changes nothing.

    The class name holds "openai" so agents apply the same tool-name rules as to the real model.
    """

    prompts: list[list[BaseMessage]] = Field(default_factory=list)

    def bind_tools(self, tools: Any, **kwargs: Any) -> FakeChatOpenAI:
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        self.prompts.append(list(messages))
        return super()._generate(messages, stop, run_manager, **kwargs)

    async def _astream(self, messages, stop=None, run_manager=None, **kwargs) -> AsyncIterator[ChatGenerationChunk]:
        self.prompts.append(list(messages))
        message = next(self.messages)
        for word in re.split(r"(\s)", message.content) if message.content else []:
            yield ChatGenerationChunk(message=AIMessageChunk(content=word))
        if message.tool_calls:
            call_chunks = [
                {"name": call["name"], "args": json.dumps(call["args"]), "id": call["id"], "index": position}
                for position, call in enumerate(message.tool_calls)
            ]
            yield ChatGenerationChunk(message=AIMessageChunk(content="", tool_call_chunks=call_chunks))


def call(name: str, **args: Any) -> AIMessage:
    """A model turn that asks for one tool."""
    return AIMessage(content="", tool_calls=[{"name": name, "args": args, "id": f"call-{uuid.uuid4().hex[:8]}"}])


def answer(text: str) -> AIMessage:
    """A closing model turn, marked finished as the OpenAI model marks it."""
    return AIMessage(content=text, response_metadata={"finish_reason": "stop"})


class ScriptedAdkLlm(BaseLlm):
    """An ADK model that plays the turns scripted for its name."""

    turns: ClassVar[dict[str, list[list[types.Part]]]] = {}

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"example-programs-scripted-.*"]

    async def generate_content_async(self, llm_request: LlmRequest, stream: bool = False):
        parts = ScriptedAdkLlm.turns[self.model].pop(0)
        yield LlmResponse(content=types.Content(role="model", parts=parts))


LLMRegistry.register(ScriptedAdkLlm)


@pytest.fixture(autouse=True)
def _no_dotenv_and_no_scripts(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    """Programs imported here must not read a developer's dotenv file into the test process."""
    monkeypatch.setattr(dotenv, "load_dotenv", lambda *args, **kwargs: False)
    clear_scripts()
    yield
    clear_scripts()


@pytest.fixture
def program() -> Callable[[str], ModuleType]:
    """`program("hello_world_langgraph")` imports that example program module."""
    return lambda name: importlib.import_module(EXAMPLES + name)


@pytest.fixture
def chat_model(monkeypatch: pytest.MonkeyPatch) -> Callable[..., FakeChatOpenAI]:
    """`chat_model(module, reply, ...)`: the module's chat-model factory now gives one fake with these replies."""

    def install(module: ModuleType, *replies: AIMessage) -> FakeChatOpenAI:
        model = FakeChatOpenAI(messages=iter(replies))
        monkeypatch.setattr(module, "create_openai_chat_model", lambda: model)
        return model

    return install


def with_model(agent_class: type, model: str, built: list[Any] | None = None) -> Callable[..., Any]:
    """Stands in for an agent class: builds the real agent, on `model` instead of the one asked for."""

    def build(**kwargs: Any) -> Any:
        kwargs["model"] = model
        agent = agent_class(**kwargs)
        if built is not None:
            built.append(agent)
        return agent

    return build


@pytest.fixture
def adk_model() -> Iterator[Callable[..., str]]:
    """`adk_model(parts, parts, ...)`: a fresh ADK model name that answers with those turns."""
    names: list[str] = []

    def make(*turns: list[types.Part]) -> str:
        name = f"example-programs-scripted-{uuid.uuid4().hex}"
        ScriptedAdkLlm.turns[name] = list(turns)
        names.append(name)
        return name

    yield make
    for name in names:
        ScriptedAdkLlm.turns.pop(name, None)


@pytest.fixture
def ex() -> SimpleNamespace:
    """The helpers of this directory, by name (test modules cannot import a conftest)."""
    return SimpleNamespace(call=call, answer=answer, with_model=with_model)
