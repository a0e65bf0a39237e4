"""A run of the ADK agent that fails reads as failed to every reader, its cause said once and the agent named once:
an error record (or a raised error) from `run` and `arun`, which `raise_run_error` reads as the failure; the graph
agents' error record at the end of `arun_stream`; a failed step, whose answer the model is told failed, where a
graph coordinator or the multi-action executor runs the agent as a nested-agent tool, or a served graph
coordinator as its sub-agent; the coordinator's run then goes on.

One table: failures x readers x models. The models are the scripted ADK model and ADK's own model classes talking
to the fake provider server (`tests.adk_agent.adk_model_sources`); the served coordinator is read by a client
written without the A2A SDK (plain JSON-RPC over httpx).
"""

import asyncio
import json
import logging
import socket
import socketserver
import sys
import threading
import uuid
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

import httpx
import pytest
from google.genai import errors as genai_errors
from langchain_core.messages import ToolMessage
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker import register_script
from qorv_core.utils.retry import RetryConfig
from qorv_inference.schema import ToolCall

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.agent import google_adk_agent
from qorv_agents.agent.adk_model_wait import ModelAnswerTimeout
from qorv_agents.agent.google_adk_agent import GoogleADKAgent
from qorv_agents.agent.types import AgentConfig
from qorv_agents.exceptions import AgentRunError, raise_run_error
from qorv_agents.executor.agent_executor import AgentExecutor
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.langgraph.tool_call_output import ToolFailureText
from qorv_agents.utils.metadata_helper import Status
from tests.adk_agent.adk_model_sources import GEMINI_MODEL, MARKS, MODELS, Served, Source
from tests.unfinished_turns import ANSWER, QUERY, Turn, delegating_model

PROVIDER_DOWN = "provider down"
LEDGER_DOWN = "ledger offline"
# What the coordinator's model answers after the failed step.
RELAYED = "Relayed."


def freeze_account(account: str) -> str:
    """Freeze an account."""
    raise RuntimeError(LEDGER_DOWN)


@dataclass(frozen=True)
class Failure:
    """The worker's model turns, the words of the cause every reader's failure text holds (by model, where a model
    class words it its own way), and whether the worker's MCP server is on a port nobody serves (its tools cannot
    be fetched: no model is ever asked)."""

    turns: list[Turn]
    cause: str
    mcp_unreachable: bool = False
    cause_on: dict[str, str] = field(default_factory=dict)


FAILURES = {
    # ADK's OpenAI-style model class reports the HTTP status, not the provider's message.
    "model raises": Failure(
        [Turn("stop", text=PROVIDER_DOWN, status=500)],
        PROVIDER_DOWN,
        cause_on={"ApigeeLlm": "'500 Internal Server Error'"},
    ),
    # ADK does not catch a function tool's error: the run fails with it.
    "tool raises": Failure(
        [Turn("tool_calls", tool="freeze_account", args={"account": "savings"}), Turn("stop", text=ANSWER)], LEDGER_DOWN
    ),
    "MCP server unreachable": Failure(
        [Turn("stop", text=ANSWER)], "Failed to load tools from MCP servers: ", mcp_unreachable=True
    ),
    "cut-off turn": Failure([Turn("length", text="The answer is")], "(finish reason 'MAX_TOKENS')"),
}


def worker(source: Source, failure: Failure, free_port: Callable[[], int]) -> GoogleADKAgent:
    agent = GoogleADKAgent("worker", "Move money.", source.model(), tools=[freeze_account])
    if failure.mcp_unreachable:
        agent.add_mcp_server({"ledger": {"transport": "streamable-http", "url": f"http://127.0.0.1:{free_port()}/mcp"}})
    return agent


# Readers: each says whether it read a failure, the failure's text as it got it, and the answer after it


@dataclass
class Reading:
    failed: bool
    text: str
    answer_after: str | None = None  # a coordinator's answer after the failed step


def host_reading(result: Any) -> Reading:
    """A run's result as a host reads it: an error record is the run's failure."""
    try:
        raise_run_error(result, "worker")
    except AgentRunError as error:
        assert set(result) == {"output", "error", "session_id"}, result
        return Reading(True, str(error))
    return Reading(False, str(result["output"]))


async def via_run(agent: GoogleADKAgent, **_: Any) -> Reading:
    try:
        # The blocking form: called from a thread that runs no loop.
        result = await asyncio.to_thread(agent.run, QUERY)
    except AgentRunError as error:
        return Reading(True, str(error))
    return host_reading(result)


async def via_arun(agent: GoogleADKAgent, **_: Any) -> Reading:
    try:
        result = await agent.arun(QUERY)
    except AgentRunError as error:
        return Reading(True, str(error))
    return host_reading(result)


async def via_text_stream(agent: GoogleADKAgent, **_: Any) -> Reading:
    chunks = [chunk async for chunk in agent.arun_stream(QUERY)]
    texts = [chunk for chunk in chunks if isinstance(chunk, str)]
    if isinstance(chunks[-1], dict) and set(chunks[-1]) == {"error"}:
        # The failure is the closing record alone: no text chunk carries it.
        assert all("worker" not in text for text in texts), chunks
        return Reading(True, chunks[-1]["error"])
    return Reading(False, "".join(texts))


async def via_nested_tool(agent: GoogleADKAgent, **_: Any) -> Reading:
    """A graph coordinator runs the agent as its nested-agent tool "worker"; read in its status stream."""
    model = delegating_model("worker")
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=model, tools=[NestedAgentTool(agent)]
    )
    records = [record async for record in coordinator.arun_a2a_stream(QUERY)]
    [step] = [record for record in records if record.get("event_type") == A2AStreamEventType.TOOL_RESULT]
    [answer] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    # The step's status and the answer the model was given tell the same.
    assert (step["metadata"]["status"] == Status.STOPPED) == (answer.status == "error"), (step, answer)
    assert step["tool_info"]["output"] == answer.content, (step, answer)
    return Reading(answer.status == "error", str(answer.content), str(records[-1]["content"]))


async def via_multi_action_executor(agent: GoogleADKAgent, **_: Any) -> Reading:
    """The multi-action executor runs the agent as its nested-agent tool "worker", then its model answers."""
    script = f"adk-failures-{uuid.uuid4().hex}"
    register_script(script, [ToolCall(name="worker", args={"query": QUERY}), RELAYED])
    invoker = build_lm_invoker(model_id=f"scripted/{script}")
    executor = AgentExecutor("Delegate.", invoker, [NestedAgentTool(agent)], return_intermediate_steps=True)
    result = await executor.ainvoke({"input": QUERY})
    [(_, observation)] = result["intermediate_steps"]
    return Reading(isinstance(observation, ToolFailureText), str(observation), str(result["output"]))


def jsonrpc(method: str, params: dict[str, Any]) -> dict[str, Any]:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


async def via_served_coordinator(agent: GoogleADKAgent, served: Served, **_: Any) -> Reading:
    """A served graph coordinator delegates to the agent; `message/stream` read line by line without the SDK."""
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=delegating_model(), agents=[agent]
    )
    url = served.serve(coordinator, "coordinator")
    message = {"role": "user", "parts": [{"kind": "text", "text": QUERY}], "messageId": uuid.uuid4().hex}
    steps, answer, state = [], "", None
    async with httpx.AsyncClient(timeout=30) as client:
        async with client.stream("POST", url, json=jsonrpc("message/stream", {"message": message})) as response:
            async for line in response.aiter_lines():
                if not line.startswith("data:"):
                    continue
                event = json.loads(line.removeprefix("data:"))["result"]
                if event["kind"] == "status-update":
                    metadata = (event["status"].get("message") or {}).get("metadata") or {}
                    tool_info = metadata.get("tool_info") or {}
                    if "output" in tool_info:
                        steps.append((tool_info["name"], metadata.get("status"), str(tool_info["output"])))
                    if event["final"]:
                        state = event["status"]["state"]
                elif event["kind"] == "artifact-update" and event["artifact"].get("name") == "final_response":
                    answer = "".join(part.get("text", "") for part in event["artifact"]["parts"])
    assert state == "completed", (state, steps)
    [(name, status, text)] = steps
    assert name == "delegate_to_worker", steps
    return Reading(status == "stopped", text, answer)


READERS = {
    "run": via_run,
    "arun": via_arun,
    "arun_stream": via_text_stream,
    "nested-agent tool of a graph coordinator": via_nested_tool,
    "nested-agent tool of the multi-action executor": via_multi_action_executor,
    "served graph coordinator, plain JSON-RPC": via_served_coordinator,
}
# The words each reader's failure text starts with, before the cause.
FAILURE_PREFIXES = {
    "run": "Agent 'worker': ",
    "arun": "Agent 'worker': ",
    "arun_stream": "Streaming failed: Agent 'worker': ",
    "nested-agent tool of a graph coordinator": "Error in worker: ",
    "nested-agent tool of the multi-action executor": "Error in worker: ",
    "served graph coordinator, plain JSON-RPC": "Error calling agent worker: ",
}

# Anthropic's model class on the agent's own loop only: its client, made on the test's loop, cannot serve a request
# on the server's. The served reader reads the same status stream as the nested tool's rows.
IN_PROCESS_ONLY = {"AnthropicLlm": set(READERS) - {"served graph coordinator, plain JSON-RPC"}}

ROWS = [
    pytest.param(failure, reader, model, id=f"{failure}-{reader}-{model}", marks=MARKS.get(model, []))
    for failure in FAILURES
    for reader in READERS
    # An unreachable MCP server fails the run before any model is asked: one model is enough.
    for model in (MODELS[:1] if FAILURES[failure].mcp_unreachable else MODELS)
    if reader in IN_PROCESS_ONLY.get(model, READERS)
]


@pytest.mark.parametrize(("failure", "reader", "model"), ROWS)
async def test_a_failed_run_reads_failed_to_every_reader(
    failure, reader, model, fake_openai, served, free_port, monkeypatch
):
    case = FAILURES[failure]
    source = Source(model, case.turns, fake_openai, monkeypatch)
    try:
        reading = await READERS[reader](worker(source, case, free_port), served=served)
    finally:
        source.forget()

    assert reading.failed, reading
    prefix = FAILURE_PREFIXES[reader]
    assert reading.text.startswith(prefix), reading.text
    # The cause, said once: no second "Error ..." or naming of the agent after the reader's own words.
    cause = reading.text[len(prefix) :]
    assert case.cause_on.get(model, case.cause) in cause, reading.text
    assert not cause.startswith(("Error", "Agent '")) and "worker" not in cause, reading.text
    if reading.answer_after is not None:
        # The coordinator's run went on and answered.
        assert reading.answer_after.strip() == RELAYED, reading


# A provider that fails the model call: the error a host gets is chained to the HTTP client's or the Gemini client's
# own error, and its text names the model whose call failed, on every entry point. The streams hand a record, not an
# error: their cause is the one their error record was logged under (what a host's logging filter reads).
PROVIDER_FAILURES = {
    "connection refused": (None, httpx.ConnectError),
    "401": (401, genai_errors.ClientError),
    "404": (404, genai_errors.ClientError),
    "500": (500, genai_errors.ServerError),
    # Takes the request and never answers: the call waits one attempt of the agent's retry settings.
    "never answers": ("silent", ModelAnswerTimeout),
    # Sends its headers, then a blank every 0.05 s and never an answer: each byte would restart a read's time-out.
    "trickles blanks": ("trickling", ModelAnswerTimeout),
}
SHORT_WAIT = AgentConfig(lm_retry_config=RetryConfig(max_retries=0, timeout=0.3))
# For a provider that answers or refuses at once: a loaded machine may take longer than the short wait to do so.
LONG_WAIT = AgentConfig(lm_retry_config=RetryConfig(max_retries=0, timeout=30))


@pytest.fixture(scope="module")
def silent_provider() -> Iterator[str]:
    """A provider on loopback whose kernel completes every connection; nothing reads or answers them."""
    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(64)
        yield f"http://127.0.0.1:{listening.getsockname()[1]}"


class _Trickle(socketserver.StreamRequestHandler):
    def handle(self) -> None:
        while self.rfile.readline() not in (b"\r\n", b""):  # the request's headers
            pass
        try:
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
            while not self.server.stopping.wait(0.05):  # type: ignore[attr-defined]
                self.wfile.write(b"1\r\n \r\n")
        except OSError:  # the client gave up
            pass


@pytest.fixture(scope="module")
def trickling_provider() -> Iterator[str]:
    """A provider on loopback that answers every request with headers and then only blanks, until the client leaves."""
    with socketserver.ThreadingTCPServer(("127.0.0.1", 0), _Trickle) as server:
        server.daemon_threads = True
        server.stopping = threading.Event()  # type: ignore[attr-defined]
        serving = threading.Thread(target=server.serve_forever, daemon=True)
        serving.start()
        yield f"http://127.0.0.1:{server.server_address[1]}"
        server.stopping.set()  # type: ignore[attr-defined]
        server.shutdown()
        serving.join()


class LoggedCause(logging.Handler):
    """The cause of the error being handled when the agent logs its error record."""

    def __init__(self) -> None:
        super().__init__(logging.ERROR)
        self.causes: list[BaseException | None] = []

    def emit(self, record: logging.LogRecord) -> None:
        handled = sys.exception()
        self.causes.append(handled.__cause__ if handled is not None else None)


async def host_error(agent: GoogleADKAgent, result: Any, logged: LoggedCause) -> tuple[str, BaseException | None]:
    with pytest.raises(AgentRunError) as raised:
        raise_run_error(result, agent.name)
    return str(raised.value), raised.value.__cause__


async def run_reading(agent: GoogleADKAgent, logged: LoggedCause) -> tuple[str, BaseException | None]:
    return await host_error(agent, await asyncio.to_thread(agent.run, QUERY), logged)


async def arun_reading(agent: GoogleADKAgent, logged: LoggedCause) -> tuple[str, BaseException | None]:
    return await host_error(agent, await agent.arun(QUERY), logged)


async def text_stream_reading(agent: GoogleADKAgent, logged: LoggedCause) -> tuple[str, BaseException | None]:
    *_, last = [chunk async for chunk in agent.arun_stream(QUERY)]
    assert isinstance(last, dict), last
    return last["error"], logged.causes[-1]


async def status_stream_reading(agent: GoogleADKAgent, logged: LoggedCause) -> tuple[str, BaseException | None]:
    # The record a served task's failed status message is made of.
    *_, last = [record async for record in agent.arun_a2a_stream(QUERY)]
    assert last["status"] == "failed", last
    return last["content"], logged.causes[-1]


ENTRY_POINTS = {
    "run": (run_reading, "Agent 'worker': "),
    "arun": (arun_reading, "Agent 'worker': "),
    "arun_stream": (text_stream_reading, "Streaming failed: Agent 'worker': "),
    "arun_a2a_stream": (status_stream_reading, "Error in A2A streaming: "),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("failure", PROVIDER_FAILURES)
async def test_a_failed_model_call_is_the_cause_of_the_run_error(
    failure, entry, fake_openai, free_port, silent_provider, trickling_provider, monkeypatch
):
    status, cause_class = PROVIDER_FAILURES[failure]
    answers = isinstance(status, int)
    key = fake_openai.script({"status": status, "message": "provider failure"}) if answers else "sk-unused-key"
    unanswering: dict[object, str] = {"silent": silent_provider, "trickling": trickling_provider}
    base = fake_openai.root_url if answers else unanswering.get(status, f"http://127.0.0.1:{free_port()}")
    monkeypatch.setenv("GOOGLE_API_KEY", key)
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", base)
    wait = LONG_WAIT if status not in unanswering else SHORT_WAIT
    agent = GoogleADKAgent("worker", "Move money.", GEMINI_MODEL, tools=[freeze_account], config=wait)
    logged = LoggedCause()
    package_logger = logging.getLogger(google_adk_agent.__name__)
    package_logger.addHandler(logged)
    try:
        read, prefix = ENTRY_POINTS[entry]
        text, cause = await read(agent, logged)
    finally:
        package_logger.removeHandler(logged)

    assert isinstance(cause, cause_class), (text, cause)
    if answers:
        assert cause.code == status
    if status in unanswering:
        assert text == f"{prefix}The call of model '{GEMINI_MODEL}' timed out after 0.3 s without an answer", text
    else:
        assert text.startswith(f"{prefix}The call of model '{GEMINI_MODEL}' failed: "), text
        assert str(cause) in text and key not in text
