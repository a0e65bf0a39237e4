"""Example servers served on loopback with an offline model, asked through the A2A connector."""

from __future__ import annotations

import importlib
from typing import Any
from urllib.parse import urlsplit

from langchain_core.messages import AIMessage
from qorv_inference import builder as inference_builder
from qorv_inference.lm_invoker import register_script

import qorv_agents.agent.base_agent as base_agent_module
from qorv_agents.agent import BaseAgent
from qorv_agents.agent.types import A2AClientConfig
from qorv_agents.examples.failures import MODEL_WAIT_SECONDS
from qorv_agents.examples.model_wait import MODEL_RETRIES
from qorv_agents.utils.a2a_connector import A2AConnector


def serve_example(serve_on_loopback, start_server, module_name: str):
    """Serve what the example command builds, on the free loopback port the fixture picked."""

    def build_app(base_url: str):
        address = urlsplit(base_url)
        start = start_server(module_name, "--host", address.hostname, "--port", str(address.port))
        assert start.result.exit_code == 0, start.result.output
        return start.app

    return serve_on_loopback(build_app=build_app)


def discover(base_url: str):
    [card] = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url]))
    return card


async def test_weather_server_answers_with_its_tool(serve_on_loopback, start_server, chat_model, monkeypatch):
    model = chat_model(
        AIMessage(content="", tool_calls=[{"name": "weather_tool", "args": {"city": "tokyo"}, "id": "call_1"}]),
        # Finished as an OpenAI model finishes a plain answer, so it is the final answer.
        AIMessage(content="It is 25°C with clear skies in Tokyo.", response_metadata={"finish_reason": "stop"}),
    )
    chat_model_options: list[dict[str, Any]] = []

    def chat_openai(**options: Any):
        chat_model_options.append(options)
        return model

    # The examples build their ChatOpenAI models in one place.
    monkeypatch.setattr(importlib.import_module("qorv_agents.examples.openai_chat_model"), "ChatOpenAI", chat_openai)

    with serve_example(serve_on_loopback, start_server, "hello_world_a2a_langgraph_server") as base_url:
        card = discover(base_url)
        assert card.name == "WeatherAgent" and card.url == base_url
        records = [record async for record in A2AConnector.astream_to_agent(card, "What's the weather in Tokyo?")]

    # The example's model waits a bounded time for its provider, as every example's does: each request, and each
    # chunk of a stream, with one retry.
    bounded = {"timeout": MODEL_WAIT_SECONDS, "stream_chunk_timeout": MODEL_WAIT_SECONDS, "max_retries": MODEL_RETRIES}
    assert chat_model_options == [{"model": "gpt-4.1", "temperature": 0, "streaming": True, **bounded}]
    assert "Processing with tools: weather_tool" in [record["content"] for record in records]
    assert (records[-1]["task_state"], records[-1]["content"]) == ("completed", "It is 25°C with clear skies in Tokyo.")
    # The model's second turn saw the tool's answer for the city.
    assert model.prompts[1][-1].content == "25°C, Clear skies"


PREMIUM_100_USD = "💱 100.0 USD = 85.00 EUR (tenant: premium_corp)"

# Requests in order to one server: the request's settings hold for that request only.
CURRENCY_REQUESTS = [
    ({}, PREMIUM_100_USD),
    (
        {"tool_configs": {"currency_exchange": {"tenant_id": "standard_business", "auth_key": "basic_pass_code7"}}},
        "💱 100.0 USD = 150.00 EUR (tenant: standard_business)",
    ),
    ({}, PREMIUM_100_USD),
    # A partial entry keeps the default key, which is not this tenant's.
    ({"tool_configs": {"currency_exchange": {"tenant_id": "standard_business"}}}, "❌ Invalid tenant: standard_business"),
    ({"tenant_id": "standard_business", "auth_key": "basic_pass_code7"}, "(tenant: standard_business)"),
]


async def test_currency_server_applies_request_tool_settings_per_request(
    serve_on_loopback, start_server, monkeypatch
):
    monkeypatch.delenv("CURRENCY_EXCHANGE_AUTH_KEY_PREMIUM_CORP", raising=False)
    conversion = {"name": "currency_exchange", "args": {"amount": 100, "from_currency": "USD", "to_currency": "EUR"}}
    register_script("currency-server", [turn for _ in CURRENCY_REQUESTS for turn in (conversion, "Converted.")])
    invokers = []

    def build_scripted_invoker(*, model_id, credentials, config):
        assert str(model_id) == "openai/gpt-4o-mini"
        invoker = inference_builder.build_lm_invoker(model_id="scripted/currency-server", config=config)
        invokers.append(invoker)
        return invoker

    monkeypatch.setattr(base_agent_module, "build_lm_invoker", build_scripted_invoker)

    module_name = "hello_world_a2a_with_metadata_langchain_server_lm_invoker"
    with serve_example(serve_on_loopback, start_server, module_name) as base_url:
        card = discover(base_url)
        answers = [
            await A2AConnector.asend_to_agent(card, "Convert 100 USD to EUR", metadata=metadata)
            for metadata, _ in CURRENCY_REQUESTS
        ]

    assert [(a["task_state"], a["content"]) for a in answers] == [("completed", "Converted.")] * len(CURRENCY_REQUESTS)
    [invoker] = invokers
    tool_results = [str(prompt) for prompt in invoker.prompts[1::2]]
    for (_, expected), seen in zip(CURRENCY_REQUESTS, tool_results, strict=True):
        assert expected in seen
