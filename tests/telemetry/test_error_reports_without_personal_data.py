"""An unhandled error in a route that runs an agent reaches Sentry without the request's personal data.

The host's application and a Sentry stand-in both run under uvicorn on 127.0.0.1; the real
telemetry set-up sends to the stand-in, which keeps every byte it receives.
"""

import json
from typing import Any

import httpx
import pytest
from fastapi import FastAPI, Request
from langchain_core.language_models import BaseChatModel
from langchain_core.tools import tool

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.agent import LangGraphAgent
from tests.telemetry.conftest import flush_telemetry

AUTHORIZATION = "Bearer AUTH-SECRET-0001"
COOKIE = "COOKIE-SECRET-0002"
QUERY_VALUE = "QUERY-SECRET-0003"
BODY_QUESTION = "BODY-SECRET-0004 what is the weather in Oslo?"
TOOL_KEY = "SECRET-KEY-123"
SECRETS = [AUTHORIZATION, "AUTH-SECRET-0001", COOKIE, QUERY_VALUE, "BODY-SECRET-0004", TOOL_KEY]
MODEL_FAILURE = "model backend unavailable"


class FailingChatModel(BaseChatModel):
    """A chat model whose every call fails."""

    @property
    def _llm_type(self) -> str:
        return "failing-chat"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "FailingChatModel":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        raise RuntimeError(MODEL_FAILURE)

    async def _agenerate(self, messages, stop=None, run_manager=None, **kwargs):
        raise RuntimeError(MODEL_FAILURE)


@tool
def get_weather(city: str) -> str:
    """The weather in a city."""
    return f"rain in {city}"


def _host_app() -> FastAPI:
    app = FastAPI()
    telemetry.setup_telemetry(app)
    agent = LangGraphAgent(name="weather", instruction="Answer.", model=FailingChatModel(), tools=[get_weather])

    @app.post("/ask")
    async def ask(request: Request) -> dict:
        body = await request.json()
        tenant = request.query_params["tenant"]
        tool_configs = {"get_weather": {"api_key": body["api_key"], "tenant": tenant}}
        result = await agent.arun(body["question"], metadata={"tool_configs": tool_configs})
        return {"answer": result["output"]}

    return app


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_the_error_report_carries_no_personal_data(
    use_opentelemetry, telemetry_to_stand_in, serve_on_loopback
):
    received = telemetry_to_stand_in(use_opentelemetry)

    with serve_on_loopback(_host_app()) as base_url:
        response = httpx.post(
            f"{base_url}/ask",
            params={"tenant": QUERY_VALUE},
            headers={"Authorization": AUTHORIZATION, "X-Request-Note": "header-value-0005"},
            cookies={"session": COOKIE},
            json={"question": BODY_QUESTION, "api_key": TOOL_KEY},
            timeout=30,
        )
    assert response.status_code == 500
    flush_telemetry()

    # Each report (the route's unhandled error; the model's failure, reported by the LangChain
    # integration) is still useful: what failed, where, and for which route.
    events = received.error_events()
    assert events and all(MODEL_FAILURE in json.dumps(event["exception"]) for event in events)
    for event in events:
        assert event["request"] == {"method": "POST", "url": f"{base_url}/ask"}
        # The failure ended the request: nothing handled it.
        assert all(value["mechanism"]["handled"] is False for value in event["exception"]["values"])
        frames = [frame for value in event["exception"]["values"] for frame in value["stacktrace"]["frames"]]
        assert frames and not [frame for frame in frames if "vars" in frame]
    # Nothing of the request's data, anywhere in what Sentry received (traces included).
    everything = b"".join(received.raw).decode("utf-8", "replace")
    for secret in [*SECRETS, "header-value-0005", "tenant="]:
        assert secret not in everything
