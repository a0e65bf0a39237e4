"""Both MCP client adapters against the example weather servers, over every transport."""

import uuid
from typing import Any, AsyncGenerator

import pytest
from google.adk.agents import LlmAgent
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.runners import Runner
from google.adk.sessions import InMemorySessionService
from google.genai import types

from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient

ALL_TRANSPORTS = pytest.mark.parametrize("weather_config", ["stdio", "sse", "streamable-http"], indirect=True)

MONDAY = "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C"
FRIDAY = "Weather forecast for Friday: Windy with temperatures between 19°C and 24°C"


class ScriptedLlm(BaseLlm):
    """Calls one tool with fixed arguments, then answers with the tool's response."""

    tool_name: str
    tool_args: dict[str, Any]
    requests: list[LlmRequest] = []

    async def generate_content_async(
        self, llm_request: LlmRequest, stream: bool = False
    ) -> AsyncGenerator[LlmResponse, None]:
        self.requests.append(llm_request)
        if len(self.requests) == 1:
            call = types.Part(function_call=types.FunctionCall(name=self.tool_name, args=self.tool_args))
            yield LlmResponse(content=types.Content(role="model", parts=[call]))
        else:
            yield LlmResponse(content=types.Content(role="model", parts=[types.Part(text="done")]))


async def run_agent_calling(tool: Any, args: dict[str, Any]) -> tuple[ScriptedLlm, list[dict[str, Any]]]:
    model = ScriptedLlm(model="scripted-mcp", tool_name=tool.name, tool_args=args)
    agent = LlmAgent(name="forecaster", model=model, instruction="Answer with the tool.", tools=[tool])
    sessions = InMemorySessionService()
    runner = Runner(app_name="mcp_test", agent=agent, session_service=sessions)
    session = await sessions.create_session(app_name="mcp_test", user_id="u", session_id=str(uuid.uuid4()))
    responses = []
    async for event in runner.run_async(
        user_id="u",
        session_id=session.id,
        new_message=types.Content(role="user", parts=[types.Part(text="Forecast for monday?")]),
    ):
        responses.extend(response.response for response in event.get_function_responses())
    return model, responses


@ALL_TRANSPORTS
async def test_adk_agent_calls_the_mcp_tool_with_the_models_arguments(weather_config):
    [tool] = await GoogleADKMCPClient(weather_config).get_tools()
    tool.name = "get_weather_forecast"  # as ADK agents rename tools (the SSE server lists "get weather forecast")

    model, responses = await run_agent_calling(tool, {"day": "monday"})

    [declaration] = model.requests[0].config.tools[0].function_declarations
    assert declaration.name == "get_weather_forecast"
    assert declaration.parameters_json_schema["required"] == ["day"]
    assert "monday" in declaration.parameters_json_schema["properties"]["day"]["enum"]
    assert responses == [{"status": "success", "result": MONDAY}]


@pytest.mark.parametrize("weather_config", ["streamable-http"], indirect=True)
async def test_adk_agent_reports_a_missing_required_argument_to_the_model(weather_config):
    [tool] = await GoogleADKMCPClient(weather_config).get_tools()

    _, [response] = await run_agent_calling(tool, {})

    assert "mandatory input parameters are not present" in response["error"]
    assert "day" in response["error"]


@ALL_TRANSPORTS
async def test_langchain_tool_calls_the_server(weather_config):
    [tool] = await LangchainMCPClient(weather_config).get_tools()
    assert set(tool.args) == {"day"}
    assert await tool.ainvoke({"day": "friday"}) == FRIDAY
