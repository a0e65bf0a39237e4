"""A served ADK agent whose tool answers with what JSON cannot write (a host's object, an exception): every model's
wire takes the answer as its text, the task completes and reads back; on the scripted model and ADK's own model
classes talking to the fake provider server."""

from typing import Any, NamedTuple

import httpx
import pytest
from google.adk.models.apigee_llm import ApigeeLlm

from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from tests.adk_agent.adk_model_sources import MARKS, MODELS, Source
from tests.adk_agent.test_adk_sign_in import rpc, send
from tests.unfinished_turns import Turn


class Plain:
    """A host's object: JSON has no form for it."""

    def __repr__(self) -> str:
        return "Plain()"


class Pair(NamedTuple):
    found: Any
    times: int


# What the tool answers with (under "value"), and a text of it the model reads.
ANSWERS = {
    "plain object": (Plain, "Plain()"),
    "exception": (lambda: ValueError("bad input"), "bad input"),
    "class": (lambda: Plain, "Plain'>"),
    "named tuple holding one": (lambda: Pair(Plain(), 1), "Plain()"),
}


@pytest.mark.parametrize("answer", ANSWERS)
@pytest.mark.parametrize("model", [pytest.param(model, marks=MARKS.get(model, [])) for model in MODELS])
async def test_a_tool_answer_json_cannot_write_reaches_the_model_as_its_text(model, answer, fake_openai, monkeypatch,
                                                                            served):
    made, text = ANSWERS[answer]
    given = {"value": made()}

    def lookup(q: str) -> dict[str, Any]:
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
        assert text in reply and "object at" not in reply, reply
        assert isinstance(given["value"], type(made()))  # the tool's own answer is left as it was
    finally:
        source.forget()
        if isinstance(model_object, ApigeeLlm):
            await model_object._completions_http_client.aclose()
