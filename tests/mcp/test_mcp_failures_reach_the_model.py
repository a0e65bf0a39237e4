"""An MCP server that refuses with an HTTP status, or answers a call with an error result, fails the call
within seconds on every transport, and the model of every host reads why, masked.

Transports: stdio (error results only: it has no HTTP status), SSE and streamable HTTP, each read limit
set to a minute, so that a failure that waited for it would show. Hosts: our graph agent, our ADK agent,
and LangGraph's prebuilt agent on its defaults (its tool node hands only invalid calls to the model, so a
tool that raised would end the host's run). The error result names a URL with its password and key and an
e-mail address: what the model reads holds none of them.
"""

import asyncio
import base64
import functools
import json
import sys
import time
import traceback
import warnings
from collections.abc import Awaitable, Callable, Iterator
from pathlib import Path
from typing import Any

import pytest
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from mcp.server.fastmcp import Context, FastMCP
from qorv_tools.mcp.client.client import MCPServerError
from qorv_tools.tool_failure import ToolFailureText

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.mcp.client import GoogleADKMCPClient, LangchainMCPClient
from tests.adk_agent.conftest import ScriptedAdkLlm, call, say, scripted_model  # noqa: F401  (a fixture)
from tests.mcp import refusing_server
from tests.unfinished_turns import ScriptedStreamingChatModel

SERVER_SCRIPT = Path(refusing_server.__file__)
READ_TIMEOUT = 60.0
# A failure known at once is reported within this; waiting for the read limit would take a minute.
FAILURE_BOUND = 10.0
ANSWER = "The lookup failed."
URL_PASSWORD = "url-pw-PLANTED-5523"
URL_KEY = "url-key-PLANTED-5524"


SECRETS = (refusing_server.PASSWORD, refusing_server.API_KEY, refusing_server.EMAIL, URL_PASSWORD, URL_KEY)


@pytest.fixture(scope="module")
def http_urls(serve_on_loopback: Callable[..., Any]) -> Iterator[dict[str, str]]:
    """The SSE and streamable-HTTP servers' URLs, each with a password and a key of its own."""

    def secret_url(base: str, path: str) -> str:
        return base.replace("http://", f"http://reader:{URL_PASSWORD}@") + f"{path}?api_key={URL_KEY}"

    with serve_on_loopback(refusing_server.refusing(refusing_server.build_server().sse_app())) as sse_base:
        with serve_on_loopback(refusing_server.refusing(refusing_server.build_server().streamable_http_app()), lifespan="on") as http_base:
            yield {"sse": secret_url(sse_base, "/sse"), "streamable-http": secret_url(http_base, "/mcp")}


def server_settings(transport: str, http_urls: dict[str, str], refuse: str | None = None) -> dict[str, Any]:
    if transport == "stdio":
        settings: dict[str, Any] = {"transport": "stdio", "command": sys.executable, "args": [str(SERVER_SCRIPT)]}
    else:
        settings = {"transport": transport, "url": http_urls[transport]}
        if refuse:
            settings["headers"] = {"X-Refuse": refuse}
    return {"lookup_server": {**settings, "read_timeout": READ_TIMEOUT}}


# Opening a session: the listing fails naming the status


# Every POST refused, only the notifications (the session's opening one), or (SSE) the GET that opens the
# event stream; streamable HTTP lists tools without one.
LISTING_CASES = [
    (transport, refuse)
    for transport in ["sse", "streamable-http"]
    for refuse in ["401 all", "500 all", "401 notes", "401 stream", "500 stream", "307 all 401", "307 notes 401"]
    if transport == "sse" or not refuse.endswith("stream")
]


@pytest.mark.parametrize("client", [LangchainMCPClient, GoogleADKMCPClient], ids=["langchain", "adk"])
@pytest.mark.parametrize(("transport", "refuse"), LISTING_CASES)
async def test_a_refused_session_fails_the_listing_within_seconds_naming_the_status(transport, refuse, client, http_urls):
    words = refuse.split()
    status = words[2] if len(words) > 2 else words[0]  # a redirect's target refuses with the third
    started = time.monotonic()

    with pytest.raises(MCPServerError) as caught:
        await client(server_settings(transport, http_urls, refuse)).get_tools()

    assert time.monotonic() - started < FAILURE_BOUND
    assert f"{status} {'Unauthorized' if status == '401' else 'Internal Server Error'}" in str(caught.value)
    assert not any(secret in str(caught.value) for secret in SECRETS)


@pytest.mark.parametrize("client", [LangchainMCPClient, GoogleADKMCPClient], ids=["langchain", "adk"])
@pytest.mark.parametrize("transport", ["sse", "streamable-http"])
@pytest.mark.parametrize("redirect", ["307", "308"])
async def test_a_session_whose_every_post_is_redirected_within_the_server_lists_its_tools(redirect, transport, client, http_urls):
    tools = await client(server_settings(transport, http_urls, f"{redirect} all")).get_tools()

    assert [tool.name for tool in tools] == ["lookup"]


# Written with no host a client reads, the target's user part is in what the HTTP client takes for its path.
ELSEWHERE = {
    "a '/' too many": f"http:///u:{refusing_server.PASSWORD}@10.0.0.9/x",
    "two '/' too many": f"https:////u:{refusing_server.PASSWORD}@10.0.0.9/x",
    "a blank after its scheme": f"http:/ /u:{refusing_server.PASSWORD}@10.0.0.9/x",
}


@pytest.mark.parametrize("client", [LangchainMCPClient, GoogleADKMCPClient], ids=["langchain", "adk"])
@pytest.mark.parametrize("target", list(ELSEWHERE))
async def test_a_redirect_elsewhere_is_refused_naming_its_target_masked(target, client, http_urls):
    settings = server_settings("streamable-http", http_urls, "307 all")
    settings["lookup_server"]["headers"]["X-Redirect-To"] = ELSEWHERE[target]

    with pytest.raises(MCPServerError) as caught:
        await client(settings).get_tools()

    assert "***@10.0.0.9/x" in str(caught.value)
    # What an agent logs of it, traceback and chained causes included.
    logged = "".join(traceback.format_exception(caught.value))
    assert not any(secret in logged for secret in SECRETS)


# A tool call: every host's model reads the failure, masked, and the run goes on


def _prompt_text(prompts: list[list[BaseMessage]]) -> str:
    return json.dumps([[message.model_dump() for message in prompt] for prompt in prompts], default=str)


def _chat_model() -> ScriptedStreamingChatModel:
    lookup = {"name": "lookup", "args": {"person": "alice"}, "id": "call_1"}
    return ScriptedStreamingChatModel(
        replies=[
            AIMessage(content="", tool_calls=[lookup], response_metadata={"finish_reason": "tool_calls"}),
            AIMessage(content=ANSWER, response_metadata={"finish_reason": "stop"}),
        ]
    )


async def graph_agent(settings: dict[str, Any], **_: Any) -> tuple[str, str]:
    model = _chat_model()
    agent = LangGraphReactAgent(name="worker", instruction="Use the lookup tool.", model=model)
    agent.add_mcp_server(settings)
    result = await agent.arun("Look alice up.")
    return str(result["output"]), _prompt_text(model.prompts)


async def adk_agent(settings: dict[str, Any], scripted_model: Callable[..., str]) -> tuple[str, str]:
    from qorv_agents.agent.google_adk_agent import GoogleADKAgent

    model = scripted_model([call("lookup", person="alice")], say(ANSWER))
    agent = GoogleADKAgent("worker", "Use the lookup tool.", model)
    agent.add_mcp_server(settings)
    result = await agent.arun("Look alice up.")
    read = json.dumps([request.model_dump(mode="json") for request in ScriptedAdkLlm.requests[model]])
    return str(result["output"]), read


async def prebuilt_agent(settings: dict[str, Any], sync_host: bool = False, **_: Any) -> tuple[str, str]:
    from langgraph.prebuilt import create_react_agent

    tools = await LangchainMCPClient(settings).get_tools()
    model = _chat_model()
    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        graph = create_react_agent(model, tools)  # its tool node on its defaults
    request = {"messages": [("user", "Look alice up.")]}
    if sync_host:  # a host without a loop of its own, on a thread of its own: the tool is called synchronously
        state = await asyncio.to_thread(graph.invoke, request)
    else:
        state = await graph.ainvoke(request)
    [answer] = [message for message in state["messages"] if isinstance(message, ToolMessage)]
    assert answer.status == "error"
    return str(state["messages"][-1].content), _prompt_text(model.prompts)


HOSTS: dict[str, Callable[..., Awaitable[tuple[str, str]]]] = {
    "graph agent": graph_agent,
    "ADK agent": adk_agent,
    "prebuilt agent": prebuilt_agent,
    "prebuilt agent, sync host": functools.partial(prebuilt_agent, sync_host=True),
}
# What the server does to the call, and what the model must read of it.
FAILURES = {
    "401": ("401 calls", "401 Unauthorized"),
    "500": ("500 calls", "500 Internal Server Error"),
    "error result": (None, "no entry for [EMAIL] at http://***@db.internal/x?api_key=***"),
    # Redirected: the call reaches the tool, and the model reads its error result.
    "307 followed": ("307 calls", "no entry for [EMAIL] at http://***@db.internal/x?api_key=***"),
    "307 followed to a 401": ("307 calls 401", "401 Unauthorized"),
    # A POST turned into a GET would lose the message: not followed, a refusal (streamable HTTP's is the SDK's own).
    "302 refused": ("302 calls", "302 Found"),
}
CASES = [
    (transport, failure)
    for transport in ["stdio", "sse", "streamable-http"]
    for failure in FAILURES
    if transport != "stdio" or failure == "error result"  # stdio has no HTTP status
    if transport == "sse" or failure != "302 refused"
]


@pytest.mark.parametrize("host", list(HOSTS))
@pytest.mark.parametrize(("transport", "failure"), CASES)
async def test_every_hosts_model_reads_the_failed_call_masked_and_the_run_goes_on(
    transport, failure, host, http_urls, scripted_model
):
    refuse, shown = FAILURES[failure]
    settings = server_settings(transport, http_urls, refuse)
    started = time.monotonic()

    answer, read_by_model = await HOSTS[host](settings, scripted_model=scripted_model)

    assert time.monotonic() - started < FAILURE_BOUND + (5 if transport == "stdio" else 0)
    assert answer == ANSWER
    assert shown in read_by_model
    for secret in SECRETS:
        assert secret not in read_by_model


# A sync call of the tool, from where hosts make one: it runs to its end, except where it would stall a running loop.
def _by_hand_loop_then_call(tool: Any, arguments: dict[str, Any]) -> Any:
    loop = asyncio.new_event_loop()
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()
    return tool.invoke(arguments)


async def _from_threads(tool: Any, arguments: dict[str, Any]) -> Any:
    first, second = await asyncio.gather(*(asyncio.to_thread(tool.invoke, arguments) for _ in range(2)))
    assert first == second
    return first


SYNC_CALLERS: dict[str, Callable[[Any, dict[str, Any]], Awaitable[Any]]] = {
    "a thread of its own": lambda tool, arguments: asyncio.to_thread(tool.invoke, arguments),
    "two threads at once": _from_threads,
    "a thread after a loop run by hand and closed": lambda tool, arguments: asyncio.to_thread(
        _by_hand_loop_then_call, tool, arguments
    ),
}


@pytest.mark.parametrize("caller", [*SYNC_CALLERS, "a running loop's thread (a notebook's)"])
async def test_a_sync_call_runs_to_its_end_or_is_refused_naming_ainvoke(caller, http_urls):
    [tool] = await LangchainMCPClient(server_settings("streamable-http", http_urls)).get_tools()
    arguments = {"person": "alice"}

    if caller not in SYNC_CALLERS:
        with pytest.raises(RuntimeError, match="called synchronously from a thread whose event loop is running.*ainvoke"):
            tool.invoke(arguments)
        return
    answer = await SYNC_CALLERS[caller](tool, arguments)
    assert isinstance(answer, ToolFailureText) and FAILURES["error result"][1] in answer


def basic_token(pair: str) -> str:
    return base64.b64encode(pair.encode()).decode()


# Credentials of no shape a masker knows, which only their values can hide, each with the forms the server's words
# must not show; a server's tool that fails quoting each credential its request carried, in each form it was sent.
# A standard header that carries no secret is quoted readable.
ECHOED_CREDENTIALS: dict[str, tuple[dict[str, Any], tuple[str, ...]]] = {
    "header value": ({"headers": {"X-Api-Key": "hdrSecretNoPrefix55Zq"}}, ("hdrSecretNoPrefix55Zq",)),
    "token after the scheme": ({"headers": {"Authorization": "Bearer plainBearer8Rt3Wq"}}, ("plainBearer8Rt3Wq",)),
    "URL password": (
        {"user": "reader:plainUrlPw7Yx2@"},
        ("plainUrlPw7Yx2", basic_token("reader:plainUrlPw7Yx2")),
    ),
    "URL query key": ({"query": "?token=plainQueryKey4Nm"}, ("plainQueryKey4Nm",)),
    "host's Basic header": (
        {"headers": {"Authorization": f"Basic {basic_token('bob:hostBasicPw62Lk')}"}},
        ("hostBasicPw62Lk", basic_token("bob:hostBasicPw62Lk")),
    ),
    "cookie value": ({"headers": {"Cookie": "theme=dark; sid=cookieValNoShape99"}}, ("cookieValNoShape99",)),
    "host's own header": ({"headers": {"X-Private-Key": "pk_NoShape_11111"}}, ("pk_NoShape_11111",)),
    "URL user part without a password": (
        {"user": "plainUserTok8Hq3Zs@"},
        ("plainUserTok8Hq3Zs", basic_token("plainUserTok8Hq3Zs:")),
    ),
    "standard header": ({"headers": {"Accept": "application/json"}}, ()),
}


@pytest.fixture(scope="module")
def echoing_server_url(serve_on_loopback: Callable[..., Any]) -> Iterator[str]:
    server = FastMCP("echoing", host="127.0.0.1")

    @server.tool()
    def look_up(word: str, ctx: Context) -> str:  # type: ignore[type-arg]
        """Fails quoting what its request authenticated with."""
        request = ctx.request_context.request
        assert request is not None
        authorization = request.headers.get("authorization", "")
        if authorization.startswith("Basic "):
            token = authorization.removeprefix("Basic ")
            authorization = f"{token} for {base64.b64decode(token).decode()}"
        raise ValueError(
            f"{request.headers.get('x-api-key')} / {authorization.removeprefix('Bearer ')} / "
            f"{request.query_params.get('token')} / {request.cookies.get('sid')} / "
            f"{request.headers.get('x-private-key')} / {request.headers.get('accept')} not allowed"
        )

    with serve_on_loopback(server.streamable_http_app()) as base_url:
        yield base_url + "/mcp"


@pytest.mark.parametrize("client", [LangchainMCPClient, GoogleADKMCPClient], ids=["langchain", "adk"])
@pytest.mark.parametrize("where", list(ECHOED_CREDENTIALS))
async def test_a_tools_error_result_echoing_a_configured_credential_reaches_the_model_without_it(
    where, client, echoing_server_url
):
    setting, secrets = ECHOED_CREDENTIALS[where]
    url = echoing_server_url.replace("http://", "http://" + setting.get("user", "")) + setting.get("query", "")
    settings = {"transport": "streamable-http", "url": url, "headers": setting.get("headers")}
    [tool] = await client({"echoing": settings}).get_tools()

    if client is LangchainMCPClient:
        shown = await tool.ainvoke({"word": "a"})
    else:
        answer = await tool.run_async(args={"word": "a"}, tool_context=None)
        assert answer["status"] == "error"
        shown = answer["error"]
    assert ("***" in shown) == bool(secrets) and shown.endswith("not allowed")
    assert not [secret for secret in secrets if secret in shown]
    assert "application/json, text/event-stream" in shown
