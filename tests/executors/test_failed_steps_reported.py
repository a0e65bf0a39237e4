"""A coordinator's step that failed (a sub-agent, a nested agent, a remote agent, a tool handling its own failure) reads as failed to every
client, its failure said once; the steps and the answer after it do not read as failed. A sub-agent's own steps
are reported, and not counted twice in the run's time.

One table: what fails x who reads it. The models are LangChain's real `ChatOpenAI` (streaming) against the
fake provider; the served agents run under uvicorn and are read by a client written without the A2A SDK
(plain JSON-RPC over httpx), by our A2A connector, and in process. LangGraph's prebuilt agent, given the
same tool, is a host's own graph.
"""

import asyncio
import json
import uuid
import warnings
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import BaseTool, StructuredTool, ToolException, tool
from langchain_openai import ChatOpenAI
from langgraph.prebuilt import create_react_agent

from tavo_connectors.tool_generator import TAVOConnectorToolGenerator

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.a2a_connector import A2AConnector

from tests.agent_cards import text_agent_card
from tests.connector.operations import TASK_NAMED, task_ids_named

ANSWER = "Relayed."
PROVIDER_FAILURE = "Error code: 500 - provider down"


@dataclass
class Failure:
    """A coordinator whose one tool fails, the tool's name and the answer its model is given."""

    coordinator: LangGraphReactAgent
    tool: str
    answer: str


def chat_model(fake: Any, *replies: dict[str, Any]) -> ChatOpenAI:
    return ChatOpenAI(model="test-model", base_url=fake.base_url, api_key=fake.script(*replies), max_retries=0)


def failing_agent(fake: Any, name: str) -> LangGraphReactAgent:
    model = chat_model(fake, {"status": 500, "message": "provider down"})
    return LangGraphReactAgent(name=name, instruction="Write.", model=model)


def coordinator_calling(fake: Any, tool: str, **kwargs: Any) -> LangGraphReactAgent:
    model = chat_model(fake, {"tool": tool, "args": {"query": "Write a poem."}}, {"text": ANSWER})
    return LangGraphReactAgent(name="boss", instruction="Delegate.", model=model, **kwargs)


@contextmanager
def sub_agent_fails(fake: Any, serve: Any) -> Iterator[Failure]:
    coordinator = coordinator_calling(fake, "delegate_to_writer", agents=[failing_agent(fake, "writer")])
    yield Failure(coordinator, "delegate_to_writer", f"Error calling agent writer: {PROVIDER_FAILURE}")


@contextmanager
def remote_agent_fails(fake: Any, serve: Any) -> Iterator[Failure]:
    remote = failing_agent(fake, "remote")
    with serve(build_app=lambda url: remote.to_a2a(text_agent_card(url + "/", "remote")), lifespan="off") as url:
        coordinator = coordinator_calling(fake, "remote")
        coordinator.register_a2a_agents([text_agent_card(url + "/", "remote")])
        yield Failure(coordinator, "remote", f"A2A communication with 'remote' failed: {PROVIDER_FAILURE}{TASK_NAMED}")


@contextmanager
def sub_agent_is_cut_off(fake: Any, serve: Any) -> Iterator[Failure]:
    writer = LangGraphReactAgent(name="writer", instruction="Write.", model=chat_model(fake, {"text": "Roses", "finish": "length"}))
    coordinator = coordinator_calling(fake, "delegate_to_writer", agents=[writer])
    reason = "the model's answer was cut off before it finished (finish reason 'length')"
    yield Failure(coordinator, "delegate_to_writer", f"Error calling agent writer: {reason}")


@contextmanager
def nested_agent_fails(fake: Any, serve: Any) -> Iterator[Failure]:
    coordinator = coordinator_calling(fake, "writer", tools=[NestedAgentTool(failing_agent(fake, "writer"))])
    yield Failure(coordinator, "writer", f"Error in writer: Graph execution failed: {PROVIDER_FAILURE}")


@contextmanager
def handled_tool_exception(fake: Any, serve: Any) -> Iterator[Failure]:
    """A host's tool that answers its own `ToolException` (LangChain's `handle_tool_error`)."""

    def look_up(query: str) -> str:
        raise ToolException("index down")

    handled = StructuredTool.from_function(func=look_up, name="look_up", description="Looks up.", handle_tool_error=True)
    yield Failure(coordinator_calling(fake, "look_up", tools=[handled]), "look_up", "index down")


class CountingLookUp(BaseTool):
    """A host's tool handling its own failure that counts its calls in its own `invoke` and `ainvoke`."""

    name: str = "look_up"
    description: str = "Looks up."
    handle_tool_error: bool = True
    invoked: int = 0

    def invoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        self.invoked += 1
        return super().invoke(input, config, **kwargs)

    async def ainvoke(self, input: Any, config: Any = None, **kwargs: Any) -> Any:
        self.invoked += 1
        return await super().ainvoke(input, config, **kwargs)

    def _run(self, query: str) -> str:
        raise ToolException("index down")


@contextmanager
def handled_by_a_tool_keeping_state(fake: Any, serve: Any) -> Iterator[Failure]:
    """The host's own instance runs the call: what its `invoke`/`ainvoke` keeps on itself stays there."""
    counting = CountingLookUp()
    yield Failure(coordinator_calling(fake, "look_up", tools=[counting]), "look_up", "index down")
    assert counting.invoked == 1


@contextmanager
def handled_validation_error(fake: Any, serve: Any) -> Iterator[Failure]:
    """A host's tool that answers arguments it refuses itself (LangChain's `handle_validation_error`)."""

    def count(query: int) -> str:
        return str(query)

    handled = StructuredTool.from_function(func=count, name="count", description="Counts.", handle_validation_error=True)
    yield Failure(coordinator_calling(fake, "count", tools=[handled]), "count", "Tool input validation error")


@contextmanager
def connector_action_fails(fake: Any, serve: Any) -> Iterator[Failure]:
    """A connector platform's generated tool whose action the platform answers with 500."""

    def platform(request: httpx.Request) -> httpx.Response:
        if request.method == "GET":
            schema = {"type": "object", "properties": {"query": {"type": "string"}}}
            return httpx.Response(200, json={"data": [{"name": "send", "description": "Sends.", "input_schema": schema}]})
        return httpx.Response(500, json={"error": "relay down"})

    generator = TAVOConnectorToolGenerator(
        api_base_url="http://127.0.0.1:26001", api_key="k-123456789", app_name="app", max_attempts=1,
        transport=httpx.MockTransport(platform),
    )
    answer = "connector platform answered 500: relay down (not tried again: the platform may have run the action)"
    yield Failure(coordinator_calling(fake, "app_send", tools=generator.generate_tools()), "app_send", answer)


FAILURES = {
    "a sub-agent fails": sub_agent_fails,
    "a sub-agent's answer is cut off": sub_agent_is_cut_off,
    "a nested agent fails": nested_agent_fails,
    "a remote agent fails": remote_agent_fails,
    "a tool handles its own ToolException": handled_tool_exception,
    "a tool handles its own ToolException and counts its calls": handled_by_a_tool_keeping_state,
    "a tool refuses its arguments itself": handled_validation_error,
    "a connector platform's action fails": connector_action_fails,
}


@dataclass
class Reading:
    """What a reader was told: each ended step (tool, status, text given to the model), the answer and the
    status its final record carries (None where the reader gets none)."""

    steps: list[tuple[str, str, str]]
    answer: str
    answer_status: str | None


def jsonrpc(method: str, params: dict[str, Any]) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


def user_message() -> dict[str, Any]:
    return {"message": {"role": "user", "parts": [{"kind": "text", "text": "Go."}], "messageId": uuid.uuid4().hex}}


def ended_step(metadata: dict[str, Any] | None) -> tuple[str, str, str] | None:
    tool_info = (metadata or {}).get("tool_info") or {}
    if "output" not in tool_info:
        return None
    return tool_info["name"], str(metadata.get("status")), str(tool_info["output"])  # type: ignore[union-attr]


def text_of(parts: list[dict[str, Any]]) -> str:
    return "".join(part.get("text", "") for part in parts)


@contextmanager
def served(failure: Failure, serve: Any) -> Iterator[str]:
    card = lambda url: text_agent_card(url + "/", "boss")  # noqa: E731
    with serve(build_app=lambda url: failure.coordinator.to_a2a(card(url)), lifespan="off") as url:
        yield url + "/"


async def read_in_process(failure: Failure, serve: Any) -> Reading:
    records = [record async for record in failure.coordinator.arun_a2a_stream("Go.")]
    steps = [
        (record["tool_info"]["name"], str(record["metadata"].get("status")), str(record["tool_info"]["output"]))
        for record in records
        if record.get("event_type") == A2AStreamEventType.TOOL_RESULT
    ]
    final = records[-1]
    assert final["event_type"] == A2AStreamEventType.FINAL_RESPONSE, final
    return Reading(steps, str(final["content"]), (final.get("metadata") or {}).get("status"))


async def read_final_state(failure: Failure, serve: Any) -> Reading:
    """`arun`'s result (`run` and `arun_stream` run the same graph): the tool messages of the final state."""
    result = await failure.coordinator.arun("Go.")
    messages = result["full_final_state"]["messages"]
    calls = [call for message in messages if isinstance(message, AIMessage) for call in message.tool_calls]
    names = {call["id"]: call["name"] for call in calls}
    steps = [
        (names[message.tool_call_id], "stopped" if message.status == "error" else "finished", str(message.content))
        for message in messages
        if isinstance(message, ToolMessage)
    ]
    return Reading(steps, str(result["output"]), None)


async def read_served_stream(failure: Failure, serve: Any) -> Reading:
    """`message/stream` read line by line as a client without the SDK reads it."""
    steps, answer, answer_status = [], "", None
    with served(failure, serve) as url:
        async with httpx.AsyncClient(timeout=30) as client:
            async with client.stream("POST", url, json=jsonrpc("message/stream", user_message())) as response:
                async for line in response.aiter_lines():
                    if not line.startswith("data:"):
                        continue
                    event = json.loads(line.removeprefix("data:"))["result"]
                    if event["kind"] == "status-update":
                        message = event["status"].get("message") or {}
                        if step := ended_step(message.get("metadata")):
                            steps.append(step)
                        if event["final"]:
                            assert event["status"]["state"] == "completed", event
                    elif event["kind"] == "artifact-update" and event["artifact"].get("name") == "final_response":
                        answer = text_of(event["artifact"]["parts"])
                        answer_status = (event.get("metadata") or {}).get("status")
    return Reading(steps, answer, answer_status)


async def read_served_task(failure: Failure, serve: Any) -> Reading:
    """A blocking `message/send`, then `tasks/get`: the steps are in the task's history."""
    with served(failure, serve) as url:
        async with httpx.AsyncClient(timeout=30) as client:
            params = {**user_message(), "configuration": {"blocking": True}}
            sent = (await client.post(url, json=jsonrpc("message/send", params))).json()["result"]
            task = (await client.post(url, json=jsonrpc("tasks/get", {"id": sent["id"]}))).json()["result"]
    assert task["status"]["state"] == sent["status"]["state"] == "completed", task
    steps = [step for message in task.get("history") or [] if (step := ended_step(message.get("metadata")))]
    answers = [text_of(artifact["parts"]) for artifact in task["artifacts"] if artifact["name"] == "final_response"]
    return Reading(steps, "".join(answers), None)


async def read_with_connector(failure: Failure, serve: Any) -> Reading:
    with served(failure, serve) as url:
        records = [record async for record in A2AConnector.astream_to_agent(text_agent_card(url, "boss"), "Go.")]
    steps = [step for record in records if (step := ended_step(record.get("metadata")))]
    final = records[-1]
    assert final["final"] and final["task_state"] == "completed", final
    return Reading(steps, str(final["content"]), str(final["metadata"].get("status")))


async def read_in_prebuilt_host(failure: Failure, serve: Any, fake: Any) -> Reading:
    """LangGraph's prebuilt agent with the coordinator's tool: the failed call's answer is an error message."""
    model = chat_model(fake, {"tool": failure.tool, "args": {"query": "Write a poem."}}, {"text": ANSWER})
    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        host = create_react_agent(model, failure.coordinator.resolved_tools)
    state = await host.ainvoke({"messages": [("user", "Go.")]})
    steps = [
        (message.name or "", "stopped" if message.status == "error" else "finished", str(message.content))
        for message in state["messages"]
        if isinstance(message, ToolMessage)
    ]
    return Reading(steps, str(state["messages"][-1].content), None)


READERS = {
    "arun_a2a_stream": read_in_process,
    "arun's final state": read_final_state,
    "served stream, plain JSON-RPC": read_served_stream,
    "served blocking send and tasks/get, plain JSON-RPC": read_served_task,
    "served, read by the A2A connector": read_with_connector,
    "LangGraph's prebuilt agent": read_in_prebuilt_host,
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("failure", FAILURES)
async def test_a_failed_step_reads_failed_once_and_the_answer_after_it_does_not(
    failure, reader, fake_openai, serve_on_loopback
):
    with ExitStack() as stack:
        made = stack.enter_context(FAILURES[failure](fake_openai, serve_on_loopback))
        extra = {"fake": fake_openai} if reader == "LangGraph's prebuilt agent" else {}
        reading = await READERS[reader](made, serve_on_loopback, **extra)

    # The step is read as stopped, with the failure's own words, its "Error" said once.
    steps = [(tool, status, task_ids_named(text)) for tool, status, text in reading.steps]
    assert steps == [(made.tool, "stopped", made.answer)], reading.steps
    # The coordinator went on and answered: that answer is no failure.
    assert reading.answer.strip() == ANSWER
    assert reading.answer_status in (None, "finished"), reading


async def test_a_sub_agents_steps_are_reported_but_not_counted_twice_in_the_runs_time(fake_openai, serve_on_loopback):
    """The sub-agent's step time is part of its delegation's: the run's time read by the connector adds only
    the coordinator's own steps."""

    @tool
    async def look_up(query: str) -> str:
        """Look something up."""
        await asyncio.sleep(0.05)
        return "Found."

    writer_model = chat_model(fake_openai, {"tool": "look_up", "args": {"query": "roses"}}, {"text": "A poem."})
    writer = LangGraphReactAgent(name="writer", instruction="Write.", model=writer_model, tools=[look_up])
    failure = Failure(coordinator_calling(fake_openai, "delegate_to_writer", agents=[writer]), "", "")
    with served(failure, serve_on_loopback) as url:
        records = [record async for record in A2AConnector.astream_to_agent(text_agent_card(url, "boss"), "Go.")]

    steps = {step[0]: (step[1], record["metadata"]["time"]) for record in records if (step := ended_step(record["metadata"]))}
    assert set(steps) == {"look_up", "delegate_to_writer"} and {status for status, _ in steps.values()} == {"finished"}
    assert steps["look_up"][1] == 0.0  # reported, but its time is the delegation's
    assert records[-1]["metadata"]["time"] == pytest.approx(steps["delegate_to_writer"][1])
