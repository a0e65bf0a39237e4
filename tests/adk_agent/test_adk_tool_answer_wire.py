"""A served ADK agent whose tool answers with what JSON cannot write (a host's object, an exception, an enum, a model,
a time, bytes, a key not text, a depth past ADK's walks): every model's wire takes the answer, each value as ADK and
the Gemini wire write it or else as its text, the task completes and reads back; on the scripted model and ADK's own
model classes talking to the fake provider server."""

import ast
import collections
import dataclasses
import datetime
import enum
import json
from collections.abc import Callable
from types import MappingProxyType
from typing import Any, NamedTuple

import httpx
import pytest
from google.adk.models.apigee_llm import ApigeeLlm
from pydantic import BaseModel, Field

from qorv_agents.agent.google_adk_agent import GoogleADKAgent, _most_levels
from tests.adk_agent.adk_model_sources import MARKS, MODELS, ScriptedTurns, Source
from tests.adk_agent.test_adk_sign_in import rpc, send
from tests.unfinished_turns import Turn


class Plain:
    """A host's object: JSON has no form for it."""

    def __repr__(self) -> str:
        return "Plain()"


class Pair(NamedTuple):
    found: Any
    times: int


class Color(enum.Enum):
    RED = "red"


class Account(BaseModel):
    user_name: str = Field(serialization_alias="userName")


class Reading(BaseModel):
    when: datetime.datetime
    color: Color


@dataclasses.dataclass
class Spot:
    color: Color


@dataclasses.dataclass
class Gauge:
    x: float


@dataclasses.dataclass
class Link:
    x: Any


def nest(depth: int, leaf: Any = "leaf", key: str = "k") -> Any:
    value: Any = leaf
    for _ in range(depth):
        value = {key: value}
    return value


def chain(depth: int, leaf: Any) -> Any:
    value: Any = leaf
    for _ in range(depth):
        value = Link(value)
    return value


NOON = datetime.datetime(2024, 1, 2, 12, 0, 5)
DEEP_TEXT = '{"v": ' + '{"k": ' * 1000 + '"leaf"' + "}" * 1001

# What the tool answers with, and the answer the model reads.
ANSWERS: dict[str, tuple[Callable[[], Any], Any]] = {
    "plain object": (lambda: {"value": Plain()}, {"value": "Plain()"}),
    "exception": (lambda: {"value": ValueError("bad input")}, {"value": "bad input"}),
    "class": (lambda: {"value": Plain}, {"value": str(Plain)}),
    "named tuple holding one": (lambda: {"value": Pair(Plain(), 1)}, {"value": ["Plain()", 1]}),
    "enum, as a value and a key": (
        lambda: {"value": Color.RED, "by": {Color.RED: 1}},
        {"value": "red", "by": {"red": 1}},
    ),
    "model by its field names": (lambda: {"value": Account(user_name="x")}, {"value": {"user_name": "x"}}),
    "model holding a time and an enum": (
        lambda: {"value": Reading(when=NOON, color=Color.RED)},
        {"value": {"when": "2024-01-02T12:00:05", "color": "red"}},
    ),
    "model as the whole answer": (lambda: Account(user_name="x"), {"result": {"user_name": "x"}}),
    "dataclass holding an enum": (lambda: {"value": Spot(Color.RED)}, {"value": {"color": "red"}}),
    "datetime": (lambda: {"value": NOON}, {"value": "2024-01-02T12:00:05"}),
    "bytes": (lambda: {"value": b"\xfb\xff"}, {"value": "-_8="}),
    "a set, a frozenset and a deque": (
        lambda: {"s": {1}, "f": frozenset({3}), "d": collections.deque([Color.RED])}, {"s": [1], "f": [3], "d": ["red"]}
    ),
    "NaN and infinities": (
        lambda: {"v": float("nan"), "w": [float("inf"), -float("inf")]}, {"v": "NaN", "w": ["Infinity", "-Infinity"]}
    ),
    "NaN in a read-only map": (
        lambda: {"m": MappingProxyType({"v": float("nan")})}, {"m": {"v": "NaN"}}
    ),
    "a set, NaN in a frozenset and a dataclass, beside and in a read-only map": (
        lambda: {
            "m": MappingProxyType({"s": {1, 2}, "d": Gauge(float("nan"))}),
            "s": {1, 2},
            "f": frozenset({float("inf")}),
            "d": Gauge(float("nan")),
        },
        {"m": {"s": [1, 2], "d": {"x": "NaN"}}, "s": [1, 2], "f": ["Infinity"], "d": {"x": "NaN"}},
    ),
    "int and None keys at the top": (lambda: {2023: 1.5, None: "x"}, {"2023": 1.5, "null": "x"}),
    "nested 1,000 levels": (lambda: {"v": nest(1000)}, {"result": DEEP_TEXT}),
}


def read_back(reply: str) -> Any:
    """A tool reply as the model was sent it: JSON on a provider's wire, a dict's Python text from the others."""
    try:
        return json.loads(reply)
    except ValueError:
        return ast.literal_eval(reply)


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("model", [pytest.param(model, marks=MARKS.get(model, [])) for model in MODELS])
async def test_a_tool_answer_json_cannot_write_reaches_the_model_as_written(model, answer, fake_openai, monkeypatch,
                                                                           served):
    made, expected = ANSWERS[answer]
    given = made()
    kept = list(given.values()) if isinstance(given, dict) else [given]

    def lookup(q: str) -> Any:
        """Look something up."""
        return given

    source = Source(model, [], fake_openai, monkeypatch)
    model_object = source.model([Turn("tool_calls", tool="lookup", args={"q": "a"}), Turn("stop", text="Found.")])
    agent = GoogleADKAgent("worker", "Look things up.", model_object, tools=[lookup])
    url = served.serve(agent)
    try:
        async with httpx.AsyncClient(timeout=20) as client:
            task = (await client.post(url, json=send(text="Look it up."))).json()["result"]
            read = (await client.post(url, json=rpc("tasks/get", {"id": task["id"]}))).json()["result"]

        assert (task["status"]["state"], read["status"]["state"]) == ("completed", "completed"), task
        assert [part["text"] for part in read["artifacts"][-1]["parts"]] == ["Found."]
        [reply] = source.tool_replies()
        # ADK's Anthropic class sends what ADK put under "result" alone.
        wanted = expected["result"] if model == "AnthropicLlm" and set(expected) == {"result"} else expected
        assert (reply if isinstance(wanted, str) else read_back(reply)) == wanted
        # The tool's own answer is left as it was.
        assert all(now is then for now, then in zip(given.values() if isinstance(given, dict) else [given], kept))
    finally:
        source.forget()
        if isinstance(model_object, ApigeeLlm):
            await model_object._completions_http_client.aclose()


# An answer holding a chain of dicts or dataclasses `n` long, the time in the last one, and the JSON it is written as
# with the chain at "@", written as maps by the key given.
NESTED: dict[str, tuple[Callable[[int, Any], Any], Any, str]] = {
    "dicts": (lambda n, leaf: {"v": nest(n, leaf)}, {"v": "@"}, "k"),
    "dataclasses": (lambda n, leaf: {"v": chain(n, leaf)}, {"v": "@"}, "x"),
    "dataclasses beside a read-only map": (
        lambda n, leaf: {"v": chain(n, leaf), "m": MappingProxyType({"k": 1})}, {"v": "@", "m": {"k": 1}}, "x"
    ),
    "dicts in a read-only map": (lambda n, leaf: {"m": MappingProxyType({"v": nest(n, leaf)})}, {"m": {"v": "@"}}, "k"),
}


@pytest.mark.parametrize("nested", NESTED)
@pytest.mark.parametrize("past", [0, 1, 450], ids=["at the bound", "one past it", "where ADK's walks end"])
async def test_an_answer_nested_past_adk_s_walks_reaches_the_model_as_its_json_text(nested, past, monkeypatch):
    made, written, key = NESTED[nested]
    outside = json.dumps(written)
    # The answer, each map and dataclass and the time in the last one a level.
    chained = _most_levels() + past - outside.split('"@"')[0].count("{") - 1
    given = made(chained, NOON)
    text = outside.replace('"@"', f'{{"{key}": ' * chained + '"2024-01-02T12:00:05"' + "}" * chained)

    def lookup(q: str) -> Any:
        """Look something up."""
        return given

    source = Source("scripted", [Turn("tool_calls", tool="lookup", args={"q": "a"}), Turn("stop", text="Found.")],
                    None, monkeypatch)
    try:
        result = await GoogleADKAgent("worker", "Look things up.", source.model(), tools=[lookup]).arun("Look it up.")
        [response] = [
            part.function_response.response
            for request in ScriptedTurns.requests[source.names[0]]
            for content in request.contents
            for part in content.parts or []
            if part.function_response
        ]
    finally:
        source.forget()

    assert result["output"] == "Found."
    assert response == ({"result": text} if past else json.loads(text))
