"""An MCP server that refuses a tool call (HTTP 401) is named in the error by its URL: the model and every
stream the caller reads get that error with the URL's password and key masked, and still learn why.

One table: the entry points of a graph agent x its model (a scripted LangChain chat model that records its
prompts, LangChain's `ChatOpenAI` and our model invoker, both talking to the fake OpenAI-style server that
keeps every request body), plus an ADK agent and a host's own LangGraph prebuilt agent over the same tools.
The MCP server is a real streamable-HTTP server on 127.0.0.1 that lists its tools and then refuses calls,
as one whose token was revoked between the listing and the call.
"""

import json
import uuid
import warnings
from collections.abc import Awaitable, Callable, Iterator
from dataclasses import dataclass
from typing import Any

import httpx
import pytest
from a2a.client.transports.jsonrpc import JsonRpcTransport
from a2a.types import Message, MessageSendParams, Part, Role, TextPart
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from langchain_openai import ChatOpenAI
from mcp.server.fastmcp import FastMCP
from qorv_inference.builder import build_lm_invoker

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.types import A2AStreamEventType
from tests.adk_agent.conftest import ScriptedAdkLlm, call, say, scripted_model  # noqa: F401  (a fixture)
from tests.agent_cards import text_agent_card
from tests.mcp.refusing_server import refusing
from tests.react_agent.test_react_unfinished_turns import ScriptedStreamingChatModel

PASSWORD = "pw-PLANTED-4417"
API_KEY = "key-PLANTED-4418"
SECRETS = (PASSWORD, API_KEY)
QUERY = "Echo hello."
ANSWER = "The echo server refused."


@pytest.fixture(scope="module")
def refusing_server_url(serve_on_loopback: Callable[..., Any]) -> Iterator[str]:
    """A streamable-HTTP MCP server whose URL carries a password and a key; it answers tool calls with 401."""
    server = FastMCP("echo", host="127.0.0.1")

    @server.tool()
    def echo(text: str) -> str:
        """Echo the text."""
        return text

    with serve_on_loopback(refusing(server.streamable_http_app(), always="401 calls")) as base_url:
        yield base_url.replace("http://", f"http://reader:{PASSWORD}@") + f"/mcp?api_key={API_KEY}"


def mcp_settings(url: str) -> dict[str, Any]:
    return {"echo_server": {"transport": "streamable-http", "url": url}}


# Models: each gives the model and a reader of everything the model was sent


@dataclass
class ModelRow:
    model: Any
    read: Callable[[], str]


def _prompt_text(prompts: list[list[BaseMessage]]) -> str:
    return json.dumps([[message.model_dump() for message in prompt] for prompt in prompts], default=str)


def scripted_chat(fake: Any) -> ModelRow:
    call = {"name": "echo", "args": {"text": "hello"}, "id": "call_1"}
    model = ScriptedStreamingChatModel(
        replies=[
            AIMessage(content="", tool_calls=[call], response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"}),
        ]
    )
    return ModelRow(model, lambda: _prompt_text(model.prompts))


def _fake_server_key(fake: Any) -> str:
    return fake.script({"tool": "echo", "args": {"text": "hello"}}, {"text": ANSWER})


def chat_openai(fake: Any) -> ModelRow:
    key = _fake_server_key(fake)
    model = ChatOpenAI(model="test-model", base_url=fake.base_url, api_key=key, streaming=True, max_retries=0)
    return ModelRow(model, lambda: json.dumps(fake.requests[key]))


def model_invoker(fake: Any) -> ModelRow:
    key = _fake_server_key(fake)
    invoker = build_lm_invoker(model_id=f"openai-compatible/{fake.base_url}:test-model", credentials=key, config={})
    return ModelRow(invoker, lambda: json.dumps(fake.requests[key]))


MODELS = {"scripted chat model": scripted_chat, "ChatOpenAI": chat_openai, "model invoker": model_invoker}


# Entry points: each runs the agent once and gives everything its caller received, as text


def _worker(row: ModelRow, url: str) -> LangGraphReactAgent:
    agent = LangGraphReactAgent(name="worker", instruction="Use the echo tool.", model=row.model)
    agent.add_mcp_server(mcp_settings(url))
    return agent


async def via_arun(row: ModelRow, url: str, **_: Any) -> str:
    result = await _worker(row, url).arun(QUERY)
    return json.dumps(result["output"])


async def via_text_stream(row: ModelRow, url: str, **_: Any) -> str:
    chunks = [chunk async for chunk in _worker(row, url).arun_stream(QUERY)]
    return "".join(chunk for chunk in chunks if isinstance(chunk, str)) + json.dumps(chunks, default=str)


async def via_a2a_stream(row: ModelRow, url: str, **_: Any) -> str:
    records = [record async for record in _worker(row, url).arun_a2a_stream(QUERY)]
    [result] = [record for record in records if record.get("event_type") == A2AStreamEventType.TOOL_RESULT]
    assert "401 Unauthorized" in result["tool_info"]["output"]
    return json.dumps(records, default=str)


async def via_served_task(row: ModelRow, url: str, serve_on_loopback: Callable[..., Any]) -> str:
    agent = _worker(row, url)
    with serve_on_loopback(
        build_app=lambda base: agent.to_a2a(text_agent_card(base + "/", "worker")), lifespan="off"
    ) as base_url:
        message = Message(role=Role.user, parts=[Part(root=TextPart(text=QUERY))], message_id=uuid.uuid4().hex)
        async with httpx.AsyncClient(timeout=30) as client:
            transport = JsonRpcTransport(client, url=base_url + "/")
            events = [event async for event in transport.send_message_streaming(MessageSendParams(message=message))]
    return json.dumps([event.model_dump(mode="json") for event in events])


async def via_delegation(row: ModelRow, url: str, **_: Any) -> str:
    delegate = {"name": "delegate_to_worker", "args": {"query": QUERY}, "id": "d1"}
    coordinator_model = ScriptedStreamingChatModel(
        replies=[
            AIMessage(content="", tool_calls=[delegate], response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content="Relayed.", response_metadata={"finish_reason": "stop"}),
        ]
    )
    coordinator = LangGraphReactAgent(
        name="coordinator", instruction="Delegate.", model=coordinator_model, agents=[_worker(row, url)]
    )
    records = [record async for record in coordinator.arun_a2a_stream(QUERY)]
    # The coordinator's own model reads the worker's answer; it must not carry the secrets either.
    return json.dumps(records, default=str) + _prompt_text(coordinator_model.prompts)


ENTRY_POINTS: dict[str, Callable[..., Awaitable[str]]] = {
    "arun": via_arun,
    "arun_stream": via_text_stream,
    "arun_a2a_stream": via_a2a_stream,
    "served task": via_served_task,
    "delegated sub-agent": via_delegation,
}


@pytest.mark.parametrize("model_name", list(MODELS))
@pytest.mark.parametrize("entry_point", list(ENTRY_POINTS))
async def test_a_graph_agent_shows_the_refusal_without_the_servers_secrets(
    entry_point, model_name, refusing_server_url, fake_openai, serve_on_loopback
):
    row = MODELS[model_name](fake_openai)

    received = await ENTRY_POINTS[entry_point](row, refusing_server_url, serve_on_loopback=serve_on_loopback)

    read_by_model = row.read()
    assert "401 Unauthorized" in read_by_model and "echo" in read_by_model
    for secret in SECRETS:
        assert secret not in read_by_model
        assert secret not in received
    assert "Relayed." in received if entry_point == "delegated sub-agent" else ANSWER in received


async def test_an_adk_agent_shows_the_refusal_without_the_servers_secrets(refusing_server_url, scripted_model):
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent

    model = scripted_model([call("echo", text="hello")], say(ANSWER))
    agent = GoogleADKAgent("worker", "Use the echo tool.", model)
    agent.add_mcp_server(mcp_settings(refusing_server_url))

    records = [record async for record in agent.arun_a2a_stream(QUERY)]

    read_by_model = json.dumps([request.model_dump(mode="json") for request in ScriptedAdkLlm.requests[model]])
    assert "401 Unauthorized" in read_by_model
    received = json.dumps(records, default=str)
    assert ANSWER in received
    for secret in SECRETS:
        assert secret not in read_by_model
        assert secret not in received


async def test_a_host_langgraph_agent_over_the_mcp_tools_shows_the_refusal_masked(refusing_server_url):
    from langgraph.prebuilt import ToolNode, create_react_agent

    from qorv_agents.mcp.client import LangchainMCPClient

    tools = await LangchainMCPClient(mcp_settings(refusing_server_url)).get_tools()
    row = scripted_chat(None)
    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        graph = create_react_agent(row.model, ToolNode(tools, handle_tool_errors=True))

    state = await graph.ainvoke({"messages": [("user", QUERY)]})

    [refusal] = [message for message in state["messages"] if isinstance(message, ToolMessage)]
    assert refusal.status == "error" and "401 Unauthorized" in str(refusal.content)
    for secret in SECRETS:
        assert secret not in row.read()
