"""What the ADK agent's tables share: the model of a row (a scripted ADK model, or one of ADK's own model classes
talking to the fake provider server), built from the turns of `tests.unfinished_turns`, and the one served app a
table's served rows swap their agent into.

The scripted model plays each turn whole, as ADK's model classes give them when the run does not stream (the
agent's runs never do); a turn with a status is a provider that fails: the scripted model raises, the fake
provider answers with that HTTP status.
"""

import uuid
from collections.abc import AsyncGenerator
from dataclasses import dataclass, field
from typing import Any, ClassVar

import pytest
from anthropic import AsyncAnthropic
from google.adk.models.anthropic_llm import AnthropicLlm
from google.adk.models.apigee_llm import ApigeeLlm
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types

from tests.agent_cards import text_agent_card
from tests.unfinished_turns import Turn, provider_reply

GEMINI_MODEL = "gemini-2.0-flash"
DIGITS_TO_LETTERS = str.maketrans("0123456789", "ghijklmnop")
MODELS = ["scripted", "ApigeeLlm", "Gemini", "AnthropicLlm"]
# The agent gives its models a temperature, which the Claude API version of ADK's Anthropic class ignores, warning.
MARKS = {"AnthropicLlm": [pytest.mark.filterwarnings("ignore:Sampling parameters:UserWarning")]}

ADK_FINISH = {
    "stop": types.FinishReason.STOP,
    "tool_calls": types.FinishReason.STOP,
    "length": types.FinishReason.MAX_TOKENS,
    "content_filter": types.FinishReason.SAFETY,
}


def adk_response(turn: Turn) -> LlmResponse:
    """The turn as ADK's model classes hand it to the agent."""
    finish = ADK_FINISH[turn.finish]
    if turn.raw_args is not None and finish == types.FinishReason.MAX_TOKENS:
        message = "Tool call arguments were truncated and could not be parsed as valid JSON."
        return LlmResponse(finish_reason=finish, error_code=finish, error_message=message)
    if turn.raw_args is not None:
        malformed = types.FinishReason.MALFORMED_FUNCTION_CALL
        message = f"Arguments for the following function calls were not a valid JSON object: {turn.tool}"
        return LlmResponse(finish_reason=malformed, error_code=malformed, error_message=message)
    if turn.args is not None:
        part = types.Part(function_call=types.FunctionCall(name=turn.tool, args=turn.args))
    elif turn.text:
        part = types.Part(text=turn.text)
    elif finish != types.FinishReason.STOP:
        # A turn without content that ended early: its reason is its error code too.
        return LlmResponse(finish_reason=finish, error_code=finish)
    else:
        return LlmResponse(content=types.Content(role="model", parts=[]), finish_reason=finish)
    return LlmResponse(content=types.Content(role="model", parts=[part]), finish_reason=finish)


class ScriptedTurns(BaseLlm):
    """Plays back the turns scripted for its model name, each whole; records every request."""

    turns: ClassVar[dict[str, list[Turn]]] = {}
    requests: ClassVar[dict[str, list[LlmRequest]]] = {}

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"adk-unfinished-.*"]

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        ScriptedTurns.requests.setdefault(self.model, []).append(llm_request)
        remaining = ScriptedTurns.turns.get(self.model) or [Turn("stop", text="(script exhausted)")]
        turn = remaining.pop(0)
        if turn.status is not None:
            raise RuntimeError(turn.text)
        yield adk_response(turn)


LLMRegistry.register(ScriptedTurns)


def scripted_model_name(turns: list[Turn]) -> str:
    """A fresh name of the scripted model that plays `turns`."""
    name = f"adk-unfinished-{uuid.uuid4().hex.translate(DIGITS_TO_LETTERS)}"
    ScriptedTurns.turns[name] = list(turns)
    return name


@dataclass
class Source:
    """The model of one row, built as often as an entry point needs one; keeps what each model was sent."""

    kind: str
    turns: list[Turn]
    fake: Any
    monkeypatch: pytest.MonkeyPatch
    names: list[str] = field(default_factory=list)
    keys: list[str] = field(default_factory=list)
    clients: list[ApigeeLlm] = field(default_factory=list)

    def model(self, turns: list[Turn] | None = None, keep_alive: bool = False) -> Any:
        """A fresh model playing `turns` (the row's by default)."""
        turns = self.turns if turns is None else turns
        if self.kind.startswith("scripted"):
            name = scripted_model_name(turns)
            self.names.append(name)
            return name
        key = self.fake.script(*(provider_reply(turn) for turn in turns), keep_alive=keep_alive)
        self.keys.append(key)
        if self.kind == "Gemini":
            # ADK builds its Gemini model from the name; the client reads its key and address from the environment.
            self.monkeypatch.setenv("GOOGLE_API_KEY", key)
            self.monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", self.fake.root_url)
            return GEMINI_MODEL
        if self.kind == "AnthropicLlm":
            client = AsyncAnthropic(base_url=self.fake.root_url, api_key=key, max_retries=0)
            return AnthropicLlm(model="claude-test", client=client)
        model = ApigeeLlm(
            model="apigee/openai/test-model",
            proxy_url=self.fake.base_url,
            custom_headers={"Authorization": f"Bearer {key}"},
        )
        self.clients.append(model)
        return model

    def tool_replies(self) -> list[str]:
        """The tool replies the models were sent."""
        replies = [
            str(part.function_response.response)
            for name in self.names
            for request in ScriptedTurns.requests.get(name, [])
            for content in request.contents
            for part in content.parts or []
            if part.function_response
        ]
        for key in self.keys:
            for body in self.fake.requests.get(key, []):
                replies += [str(message["content"]) for message in body.get("messages", []) if message["role"] == "tool"]
                replies += [
                    str(block["content"])
                    for message in body.get("messages", [])
                    if isinstance(message.get("content"), list)
                    for block in message["content"]
                    if block.get("type") == "tool_result"
                ]
                replies += [
                    str(part["functionResponse"]["response"])
                    for content in body.get("contents", [])
                    for part in content.get("parts", [])
                    if "functionResponse" in part
                ]
        return replies

    def forget(self) -> None:
        for name in self.names:
            ScriptedTurns.turns.pop(name, None)
            ScriptedTurns.requests.pop(name, None)


class SwappableApp:
    """The app of a module's one server: each served row puts its agent's app in."""

    def __init__(self) -> None:
        self.app: Any = None

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        await self.app(scope, receive, send)


@dataclass
class Served:
    url: str
    holder: SwappableApp

    def serve(self, agent: Any, name: str = "worker") -> str:
        """Serve `agent` (any agent with `to_a2a`) under the card `name`; its URL."""
        self.holder.app = agent.to_a2a(text_agent_card(self.url + "/", name, "Moves money."))
        return self.url + "/"
