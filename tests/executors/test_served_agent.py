"""A host's own graph agent, a subclass of the ReAct agent, served with `to_a2a` and called with the A2A client."""

import uuid

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import (
    Message,
    MessageSendParams,
    Part,
    Role,
    TaskArtifactUpdateEvent,
    TaskQueryParams,
    TaskState,
    TaskStatusUpdateEvent,
    TextPart,
)
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import tool

from qorv_agents.agent import LangGraphReactAgent

SECRET = "SECRET-KEY-123"
keys_seen_by_the_tool: list[str | None] = []


@tool
def get_weather(city: str, config: RunnableConfig) -> str:
    """Gives the weather for a city."""
    keys_seen_by_the_tool.append(config.get("metadata", {}).get("api_key"))
    return f"Sunny in {city}."


class WeatherModel(BaseChatModel):
    """Asks for the weather once, then answers with what the tool said."""

    @property
    def _llm_type(self) -> str:
        return "scripted-weather"

    def bind_tools(self, tools, **kwargs):
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        results = [message.content for message in messages if isinstance(message, ToolMessage)]
        if not results:
            reply = AIMessage(content="", tool_calls=[{"name": "get_weather", "args": {"city": "Oslo"}, "id": "c1"}])
        else:
            reply = AIMessage(content=f"{results[-1]} Enjoy.", response_metadata={"finish_reason": "stop"})
        return ChatResult(generations=[ChatGeneration(message=reply)])


class WeatherAgent(LangGraphReactAgent):
    """A host's own agent kind."""


@pytest.fixture(scope="module")
def weather_url(serve_on_loopback, agent_card):
    agent = WeatherAgent(name="weather", instruction="Give forecasts.", model=WeatherModel(), tools=[get_weather])
    build_app = lambda url: agent.to_a2a(agent_card("weather", url + "/"))  # noqa: E731
    with serve_on_loopback(build_app=build_app, lifespan="off", ws="none") as url:
        yield url + "/"


async def stream_then_get(url: str, text: str, metadata: dict | None = None):
    message = Message(role=Role.user, parts=[Part(root=TextPart(text=text))], message_id=uuid.uuid4().hex)
    async with httpx.AsyncClient(timeout=20) as client:
        transport = JsonRpcTransport(client, url=url)
        params = MessageSendParams(message=message, metadata=metadata)
        events = [event async for event in transport.send_message_streaming(params)]
        task = await transport.get_task(TaskQueryParams(id=events[0].task_id))
    return events, task


async def test_a_subclass_of_the_react_agent_answers_through_its_tool(weather_url):
    events, task = await stream_then_get(weather_url, "Weather in Oslo?")

    statuses = [event.status.message for event in events if isinstance(event, TaskStatusUpdateEvent)]
    texts = [message.parts[0].root.text for message in statuses if message]
    assert texts[:2] == ["Processing with tools: get_weather", "Completed get_weather"]
    answers = [event.artifact.parts[0].root.text for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    assert answers[-1] == "Sunny in Oslo. Enjoy."
    assert task.status.state == TaskState.completed


async def test_request_settings_reach_the_tool_and_nothing_else(weather_url):
    keys_seen_by_the_tool.clear()
    metadata = {"tool_configs": {"get_weather": {"api_key": SECRET}}, "user_tag": "u1"}

    events, task = await stream_then_get(weather_url, "Weather in Oslo?", metadata)

    assert keys_seen_by_the_tool == [SECRET]
    assert task.status.state == TaskState.completed
    assert [event for event in events if SECRET in event.model_dump_json()] == []
    assert SECRET not in task.model_dump_json()
    # Every other request key still travels with the task's events.
    tool_messages = [event.status.message for event in events if isinstance(event, TaskStatusUpdateEvent)][2:4]
    assert [message.metadata["user_tag"] for message in tool_messages] == ["u1", "u1"]
    [answer] = [event for event in events if isinstance(event, TaskArtifactUpdateEvent)]
    assert answer.metadata["user_tag"] == "u1"


class NoFinishReasonModel(BaseChatModel):
    """Answers "The answer is 42." without saying why it stopped."""

    @property
    def _llm_type(self) -> str:
        return "scripted-no-finish-reason"

    def bind_tools(self, tools, **kwargs):
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content="The answer is 42."))])


def read_by_the_append_rule(events) -> dict[str, str]:
    """Artifact texts as the protocol has a client build them: `append` adds, anything else replaces."""
    texts: dict[str, str] = {}
    for event in events:
        if isinstance(event, TaskArtifactUpdateEvent):
            text = "".join(part.root.text for part in event.artifact.parts)
            key = event.artifact.artifact_id
            texts[key] = (texts.get(key, "") if event.append else "") + text
    return texts


async def test_an_answer_streamed_before_the_runs_closing_record_reads_once(serve_on_loopback, agent_card):
    from qorv_agents.utils.a2a_connector import A2AConnector

    agent = LangGraphReactAgent(name="oracle", instruction="Answer.", model=NoFinishReasonModel())
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(agent_card("oracle", url + "/"))) as url:
        events, task = await stream_then_get(url + "/", "What is the answer?")
        connector_answer = await A2AConnector.asend_to_agent(agent_card("oracle", url + "/"), "What is the answer?")

    assert list(read_by_the_append_rule(events).values()) == ["The answer is 42."]
    assert ["".join(part.root.text for part in artifact.parts) for artifact in task.artifacts] == ["The answer is 42."]
    assert connector_answer["content"] == "The answer is 42."


class NamespacedAgent(LangGraphReactAgent):
    """A host's agent that keeps each request's checkpoints under the namespace its request names."""

    def arun_a2a_stream(self, query, **kwargs):
        namespace = (kwargs.get("metadata") or {}).get("namespace")
        configurable = {**kwargs["configurable"], "checkpoint_ns": namespace}
        return super().arun_a2a_stream(query, **{**kwargs, "configurable": configurable})


async def test_a_served_run_given_a_namespace_that_is_no_text_fails_its_task_naming_it(serve_on_loopback, agent_card):
    from langgraph.checkpoint.memory import InMemorySaver

    agent = NamespacedAgent("kept", "Answer.", model=NoFinishReasonModel(), checkpointer=InMemorySaver())
    with serve_on_loopback(build_app=lambda url: agent.to_a2a(agent_card("kept", url + "/"))) as url:
        _, refused = await stream_then_get(url + "/", "What is the answer?", {"namespace": 3})
        _, answered = await stream_then_get(url + "/", "What is the answer?", {"namespace": "a"})

    assert refused.status.state == TaskState.failed
    assert "configurable['checkpoint_ns'] must be text" in refused.status.message.parts[0].root.text
    assert answered.status.state == TaskState.completed
