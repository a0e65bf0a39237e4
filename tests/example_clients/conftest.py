"""A scripted A2A agent served on 127.0.0.1, and discovery redirected to it from an example client.

The example clients discover their servers at fixed localhost ports; `point_discovery` swaps the
discovery configuration a client module builds for one that names the test server, after checking that
the client asked for the address it should.
"""

from __future__ import annotations

from collections.abc import Awaitable, Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from dataclasses import dataclass, field
from types import ModuleType
from typing import Any

import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types import (
    AgentCapabilities,
    AgentCard,
    AgentSkill,
    InvalidParamsError,
)
from a2a.utils.errors import ServerError
from starlette.applications import Starlette

from qorv_agents.agent.types import A2AClientConfig

# One played request: (context, event queue, task updater).
Play = Callable[[RequestContext, EventQueue, TaskUpdater], Awaitable[None]]


@dataclass
class PlayedExecutor(AgentExecutor):
    """Plays one scripted exchange per request and keeps what each request brought."""

    play: Play
    requests: list[tuple[str, dict[str, Any]]] = field(default_factory=list)

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        self.requests.append((context.get_user_input(), dict(context.metadata)))
        await self.play(context, event_queue, TaskUpdater(event_queue, context.task_id, context.context_id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise ServerError(error=InvalidParamsError(message="cancel is not scripted"))


def agent_card(url: str, name: str = "ScriptedAgent", skills: int = 1) -> AgentCard:
    return AgentCard(
        name=name,
        description="A scripted agent for client tests.",
        url=url,
        version="1.0.0",
        default_input_modes=["text"],
        default_output_modes=["text"],
        capabilities=AgentCapabilities(streaming=True),
        skills=[
            AgentSkill(id=f"skill-{n}", name=f"Skill {n}", description="Scripted.", tags=["test"])
            for n in range(1, skills + 1)
        ],
    )


@dataclass
class ScriptedServer:
    base_url: str
    executor: PlayedExecutor


@pytest.fixture
def scripted_server(serve_on_loopback) -> Callable[..., AbstractContextManager[ScriptedServer]]:
    """`with scripted_server(play, card_url=None, **card_options) as server:` serves the play on loopback.

    `card_url` replaces the URL the card advertises (to aim the client's requests elsewhere).
    """

    @contextmanager
    def serve(play: Play, card_url: str | None = None, **card_options: Any) -> Iterator[ScriptedServer]:
        executor = PlayedExecutor(play)

        def build_app(base_url: str) -> Starlette:
            handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
            card = agent_card(card_url or base_url, **card_options)
            return Starlette(routes=A2AStarletteApplication(agent_card=card, http_handler=handler).routes())

        with serve_on_loopback(build_app=build_app) as base_url:
            yield ScriptedServer(base_url, executor)

    return serve


@pytest.fixture
def point_discovery(monkeypatch) -> Callable[[ModuleType, str, str], None]:
    """`point_discovery(client_module, expected_url, base_url)`: the client discovers at `base_url` instead."""

    def point(module: ModuleType, expected_url: str, base_url: str) -> None:
        def redirected_config(*, discovery_urls: list[str]) -> A2AClientConfig:
            assert discovery_urls == [expected_url]
            return A2AClientConfig(discovery_urls=[base_url])

        monkeypatch.setattr(module, "A2AClientConfig", redirected_config)

    return point


@pytest.fixture
def openai_key(monkeypatch) -> None:
    """The clients build OpenAI models that are never called; a placeholder key lets them be built."""
    monkeypatch.setenv("OPENAI_API_KEY", "sk-test-placeholder")
