"""Running the example A2A server commands without a web server, and a chat model that needs no key.

`start_server(module_name, *args)` runs the server's click command with uvicorn's `run` replaced: the
command builds its card, agent and application as usual, and the test gets back what it would have served.
"""

from __future__ import annotations

import importlib
import logging
from dataclasses import dataclass, field
from typing import Any

import pytest
import uvicorn
from a2a.types import AgentCard
from click.testing import CliRunner, Result
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from pydantic import Field
from qorv_inference.lm_invoker import clear_scripts
from starlette.applications import Starlette

from qorv_agents.agent import BaseAgent

EXAMPLES_PACKAGE = "qorv_agents.examples"


@dataclass
class ServerStart:
    """What one run of a server command did."""

    result: Result
    uvicorn_calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = field(default_factory=list)
    log_lines: list[str] = field(default_factory=list)
    log_lines_before_uvicorn: list[str] | None = None
    agent: Any = None
    card: AgentCard | None = None

    @property
    def app(self) -> Starlette:
        [((app,), _)] = self.uvicorn_calls
        return app


class ScriptedChatModel(BaseChatModel):
    """A LangChain chat model that answers with its replies in order and records the prompts it saw."""

    replies: list[AIMessage]
    prompts: list[list[BaseMessage]] = Field(default_factory=list)

    @property
    def _llm_type(self) -> str:
        return "scripted-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> ScriptedChatModel:
        return self

    def _generate(self, messages: list[BaseMessage], stop: Any = None, run_manager: Any = None, **kwargs: Any):
        self.prompts.append(list(messages))
        if not self.replies:
            raise RuntimeError("chat model has no reply left")
        return ChatResult(generations=[ChatGeneration(message=self.replies.pop(0))])

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        return self._generate(messages, stop, run_manager, **kwargs)


def server_module(module_name: str) -> Any:
    return importlib.import_module(f"{EXAMPLES_PACKAGE}.{module_name}")


@pytest.fixture(autouse=True)
def _offline_model_environment(monkeypatch):
    # The OpenAI chat model wants a key at construction; no test lets it reach the network.
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-not-used")
    clear_scripts()
    yield
    clear_scripts()


@pytest.fixture
def start_server(monkeypatch, caplog):
    """`start_server(module_name, *args)` runs the command with uvicorn's run captured; returns a ServerStart."""

    def start(module_name: str, *args: str) -> ServerStart:
        module = server_module(module_name)
        caplog.clear()
        caplog.set_level(logging.INFO, logger=module.logger.name)

        def lines() -> list[str]:
            return [r.getMessage() for r in caplog.records if r.name == module.logger.name]

        start = ServerStart(result=None)  # type: ignore[arg-type]

        def fake_run(*run_args: Any, **run_kwargs: Any) -> None:
            start.uvicorn_calls.append((run_args, run_kwargs))
            start.log_lines_before_uvicorn = lines()

        original_to_a2a = BaseAgent.to_a2a

        def recording_to_a2a(self: BaseAgent, agent_card: AgentCard, **kwargs: Any) -> Starlette:
            start.agent, start.card = self, agent_card
            return original_to_a2a(self, agent_card, **kwargs)

        monkeypatch.setattr(uvicorn, "run", fake_run)
        monkeypatch.setattr(BaseAgent, "to_a2a", recording_to_a2a)
        start.result = CliRunner().invoke(module.main, list(args), catch_exceptions=False)
        start.log_lines = lines()
        return start

    return start


@pytest.fixture
def chat_model():
    """Factory of scripted chat models: `chat_model(reply, reply, ...)`."""

    def make(*replies: AIMessage) -> ScriptedChatModel:
        return ScriptedChatModel(replies=list(replies))

    return make
