"""Telemetry with its default settings sends nothing of a run's data: no tool argument, no model text, no
personal datum or URL secret, inside exception texts included; an error the agent handled is reported
as handled.

The host's application, an agent run inside one of its routes, and a Sentry stand-in all run under
uvicorn on 127.0.0.1; the real telemetry set-up sends to the stand-in, which decodes every envelope
(gzip included) and keeps every byte it receives, OpenTelemetry's spans too. Rows: tracing through
OpenTelemetry or through Sentry alone x the entry point the route runs.
"""

import json
from typing import Any

import httpx
import pytest
from fastapi import FastAPI
from langchain_core.messages import AIMessage
from langchain_core.tools import tool

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import LangGraphAgent
from tests.telemetry.conftest import flush_telemetry
from tests.react_agent.conftest import ScriptedChatModel

EMAIL = "rani.planted@example.com"
PHONE = "0812-3456-7890"
ARGUMENT = "argument-PLANTED-5521"
MODEL_TEXT = "model-text-PLANTED-5522"
PASSWORD = "pw-PLANTED-5523"
TOKEN = "token-PLANTED-5524"
BEARER = "sk-PLANTED-5525"
PLANTED = [EMAIL, PHONE, ARGUMENT, MODEL_TEXT, PASSWORD, TOKEN, BEARER]


@tool
def count_rooms(floor: int) -> str:
    """How many rooms a floor has."""
    return "four"


@tool
def save_note(text: str) -> str:
    """Save a note."""
    return "saved"


@tool
def reach_directory(name: str) -> str:
    """Look a colleague up in the directory."""
    raise ConnectionError(
        f"cannot reach http://reader:{PASSWORD}@127.0.0.1:9/people?token={TOKEN} for {PHONE} "
        f"(sent Authorization: Bearer {BEARER})"
    )


def _model() -> ScriptedChatModel:
    calls = [
        # The model puts an e-mail address where a number belongs: the tool refuses the arguments.
        {"name": "count_rooms", "args": {"floor": EMAIL}, "id": "c1"},
        {"name": "save_note", "args": {"text": ARGUMENT}, "id": "c2"},
        {"name": "reach_directory", "args": {"name": ARGUMENT}, "id": "c3"},
    ]
    return ScriptedChatModel(
        replies=[
            AIMessage(content="", tool_calls=calls, response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content=f"Done: {MODEL_TEXT}", response_metadata={"finish_reason": "stop"}),
        ]
    )


async def _via_arun(agent: LangGraphAgent) -> str:
    return str((await agent.arun("Count the rooms."))["output"])


async def _via_a2a_stream(agent: LangGraphAgent) -> str:
    records = [record async for record in agent.arun_a2a_stream("Count the rooms.")]
    return str(records[-1]["content"])


ENTRY_POINTS = {"arun": _via_arun, "arun_a2a_stream": _via_a2a_stream}


def _host_app(entry_point: str) -> FastAPI:
    app = FastAPI()
    telemetry.setup_telemetry(app)

    @app.post("/ask")
    async def ask() -> dict:
        agent = LangGraphAgent(
            name="rooms", instruction="Answer.", model=_model(), tools=[count_rooms, save_note, reach_directory]
        )
        return {"answer": await ENTRY_POINTS[entry_point](agent)}

    return app


@pytest.mark.parametrize("entry_point", list(ENTRY_POINTS))
@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_handled_tool_errors_reach_sentry_as_handled_and_without_run_data(
    use_opentelemetry, entry_point, telemetry_to_stand_in, serve_on_loopback
):
    received = telemetry_to_stand_in(use_opentelemetry)

    with serve_on_loopback(_host_app(entry_point)) as base_url:
        response = httpx.post(f"{base_url}/ask", timeout=30)
    flush_telemetry()

    # The run went on past its tools' failures and answered.
    assert response.status_code == 200 and MODEL_TEXT in response.json()["answer"]
    # Both failures are reported, as what they are, and as handled: the agent gave them to the model.
    events = received.error_events()
    reported = {value["type"]: value for event in events for value in event["exception"]["values"]}
    assert {"ValidationError", "ConnectionError"} <= set(reported)
    assert "Input should be a valid integer" in reported["ValidationError"]["value"]
    assert "cannot reach http://***@127.0.0.1:9/people?token=***" in reported["ConnectionError"]["value"]
    assert "(sent Authorization: Bearer ***)" in reported["ConnectionError"]["value"]
    mechanisms = [value.get("mechanism") or {} for event in events for value in event["exception"]["values"]]
    assert mechanisms and all(mechanism.get("handled") is True for mechanism in mechanisms)
    if use_opentelemetry:
        # The tool's span still records its failure.
        spans = json.dumps([body for _, body in received.otlp])
        assert "int_parsing" in spans and "ConnectionError" in spans
    # Nothing planted anywhere in what Sentry received: events, spans, OpenTelemetry's export.
    everything = b"".join(received.raw).decode("utf-8", "replace")
    assert [planted for planted in PLANTED if planted in everything] == []
