"""A scripted ADK model for the ADK agent tests, and helpers to script its turns.

Every test scripts its own model name ("adk-agent-scripted-" and a UUID); the model plays back
the turns scripted for its name, one turn per model request, and records each request.
"""

from __future__ import annotations

import uuid
from collections.abc import AsyncGenerator, Awaitable, Callable, Iterator
from typing import TYPE_CHECKING, Any, ClassVar

import pytest
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from fastapi.openapi.models import OAuth2, OAuthFlowAuthorizationCode, OAuthFlows
from google.adk.auth import AuthConfig, AuthCredential, AuthCredentialTypes, OAuth2Auth
from google.adk.events import Event
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.adk.tools.tool_context import ToolContext
from google.genai import types

from qorv_agents.agent import google_adk_agent
from qorv_agents.agent.google_adk_agent import GoogleADKAgent

if TYPE_CHECKING:
    from tests.adk_agent.adk_model_sources import Served

DIGITS_TO_LETTERS = str.maketrans("0123456789", "ghijklmnop")
# A test's own Python process importing ADK and serving a request: seconds alone, minutes on a loaded
# machine (other test processes start programs of their own meanwhile). The bound only stops a hang.
PROCESS_DEADLINE_SECONDS = 240

# One turn: the parts of one model answer, a whole response (to set its finish reason), an error the model raises,
# or a coroutine function awaited when the turn comes, giving one of those.
Turn = list[types.Part] | LlmResponse | Exception | Callable[[], Awaitable[Any]]


class ScriptedAdkLlm(BaseLlm):
    """Plays back the turns scripted for its model name; no network."""

    turns: ClassVar[dict[str, list[Turn]]] = {}
    requests: ClassVar[dict[str, list[LlmRequest]]] = {}

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"adk-agent-scripted-.*"]

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        ScriptedAdkLlm.requests.setdefault(self.model, []).append(llm_request)
        remaining = ScriptedAdkLlm.turns.get(self.model, [])
        turn: Turn = remaining.pop(0) if remaining else [types.Part(text="(script exhausted)")]
        if callable(turn):
            turn = await turn()
        if isinstance(turn, Exception):
            raise turn
        if isinstance(turn, LlmResponse):
            yield turn
            return
        yield LlmResponse(content=types.Content(role="model", parts=turn))


LLMRegistry.register(ScriptedAdkLlm)


def say(*texts: str) -> list[types.Part]:
    """A model turn of text parts."""
    return [types.Part(text=text) for text in texts]


def call(name: str, **args: Any) -> types.Part:
    """A function-call part; combine parts of one turn in a list."""
    return types.Part(function_call=types.FunctionCall(name=name, args=args))


@pytest.fixture
def scripted_model() -> Callable[..., str]:
    """`scripted_model(turn, turn, ...)` gives a fresh model name that plays those turns."""
    names: list[str] = []

    def make(*turns: Turn) -> str:
        # Letters only: the log handler masks runs of digits that look like personal numbers.
        name = f"adk-agent-scripted-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
        ScriptedAdkLlm.turns[name] = list(turns)
        names.append(name)
        return name

    yield make
    for name in names:
        ScriptedAdkLlm.turns.pop(name, None)
        ScriptedAdkLlm.requests.pop(name, None)


def event(
    *parts: types.Part, partial: bool | None = None, long_running: set[str] | None = None, **fields: Any
) -> Event:
    """An ADK event authored by the model; with no parts it has no content."""
    content = types.Content(role="model", parts=list(parts)) if parts else None
    return Event(author="model", content=content, partial=partial, long_running_tool_ids=long_running, **fields)


def text(value: str) -> types.Part:
    return types.Part(text=value)


# The address a credential request of `read_calendar` names.
LOGIN_URL = "https://login.test/authorize?client_id=calendar"


def read_calendar(day: str, tool_context: ToolContext) -> dict:
    """Read the user's calendar; needs the user's consent first."""
    scheme = OAuth2(
        flows=OAuthFlows(
            authorizationCode=OAuthFlowAuthorizationCode(
                authorizationUrl="https://login.test/authorize", tokenUrl="https://login.test/token"
            )
        )
    )
    credential = AuthCredential(
        auth_type=AuthCredentialTypes.OAUTH2, oauth2=OAuth2Auth(client_id="calendar", auth_uri=LOGIN_URL)
    )
    tool_context.request_credential(
        AuthConfig(auth_scheme=scheme, raw_auth_credential=credential, credential_key="calendar")
    )
    return {"status": "waiting for consent"}


@pytest.fixture
def make_agent(scripted_model: Callable[..., str]) -> Callable[..., GoogleADKAgent]:
    """`make_agent(turn, ..., name=..., tools=..., agents=...)`: an agent on a freshly scripted model."""

    def make(*turns: Turn, name: str = "assistant", instruction: str = "Help the user.", **kwargs: Any):
        return GoogleADKAgent(name, instruction, scripted_model(*turns), **kwargs)

    return make


def make_card(
    name: str, url: str, description: str = "A remote agent", skills: list[AgentSkill] | None = None
) -> AgentCard:
    """The card of a remote text agent that streams, served at `url`."""
    return AgentCard(
        name=name,
        description=description,
        url=url,
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=skills or [],
    )


def session_count(agent: GoogleADKAgent) -> int:
    """How many sessions the agent's session service holds."""
    return sum(len(sessions) for users in agent.session_service.sessions.values() for sessions in users.values())


class ScriptedRunner:
    """Stands in for the ADK runner: plays back events; an error in the script is raised, a callable awaited."""

    script: ClassVar[list[Any]] = []

    def __init__(self, *, agent: Any, app_name: str, session_service: Any) -> None:
        self.agent = agent
        self.app_name = app_name

    async def run_async(self, *, user_id: str, session_id: str, new_message: types.Content, run_config: Any):
        for item in list(ScriptedRunner.script):
            if isinstance(item, BaseException):
                raise item
            if callable(item):
                await item()
                continue
            yield item


@pytest.fixture
def scripted_runner(monkeypatch: pytest.MonkeyPatch) -> Callable[..., None]:
    """`scripted_runner(event_or_error, ...)`: runs of every agent play back exactly these items."""

    def install(*items: Any) -> None:
        monkeypatch.setattr(ScriptedRunner, "script", list(items))
        monkeypatch.setattr(google_adk_agent, "Runner", ScriptedRunner)

    return install


@pytest.fixture(scope="module")
def served(serve_on_loopback: Callable[..., Any]) -> Iterator[Served]:
    """One server for the module's served rows: each row swaps its agent's app in (`served.serve(agent)`)."""
    # Imported here: the model sources load other providers' SDKs, which the child processes importing this
    # file for the scripted model do not need (seconds of CPU each).
    from tests.adk_agent.adk_model_sources import Served, SwappableApp

    holder = SwappableApp()
    with serve_on_loopback(holder, lifespan="off") as url:
        yield Served(url, holder)
