"""Discovering served agents, describing their cards, and the send operations."""

import asyncio
import logging
from contextlib import ExitStack
from functools import partial

import httpx
import pytest
from a2a.types import AgentCapabilities, AgentCard, AgentSkill
from starlette.applications import Starlette
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.agent import base_agent
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.types import A2AClientConfig, HttpxClientOptions
from qorv_agents.exceptions import BlockingSendInRunningLoopError

LOGGER = "qorv_agents.agent.base_agent"


def make_card(name="weather", description="Forecasts.", skills=None) -> AgentCard:
    return AgentCard(
        name=name,
        description=description,
        url="http://127.0.0.1:1/",
        version="1.0.0",
        capabilities=AgentCapabilities(streaming=True),
        default_input_modes=["text"],
        default_output_modes=["text"],
        skills=skills if skills is not None else [],
    )


def skill(name="forecast", description="Gives a forecast", tags=(), examples=None) -> AgentSkill:
    return AgentSkill(id=name, name=name, description=description, tags=list(tags), examples=examples)


@pytest.fixture
def serve(serve_on_loopback):
    """Run ASGI applications under uvicorn on 127.0.0.1, each on a free port in its own thread."""
    with ExitStack() as servers:
        yield lambda app: servers.enter_context(serve_on_loopback(app, lifespan="off", ws="none"))


# Discovery


def test_discovery_finds_served_agents_and_skips_failing_addresses(serve, free_port, caplog):
    def broken_card(request):
        return JSONResponse({"name": "half a card"})

    weather = serve(LangGraphReactAgent("w", "i").to_a2a(make_card("weather")))
    broken = serve(
        LangGraphReactAgent("b", "i").to_a2a(
            make_card("unused"), routes=[Route("/bad/.well-known/agent.json", broken_card)]
        )
    )
    silent = f"http://127.0.0.1:{free_port()}"
    config = A2AClientConfig(
        discovery_urls=[weather + "//", f"{weather}/missing", silent, f"{broken}/bad", broken],
        httpx_client_options=HttpxClientOptions(timeout=5.0),
    )

    with caplog.at_level(logging.INFO, logger=LOGGER):
        cards = BaseAgent.discover_agents(config)

    assert [card.name for card in cards] == ["weather", "unused"]
    errors = [record.getMessage() for record in caplog.records if record.levelno == logging.ERROR]
    assert len(errors) == 3
    assert errors[0].startswith(f"Unexpected error discovering agents from {weather}/missing: ")
    assert "404" in errors[0]
    assert errors[1].startswith(f"Unexpected error discovering agents from {silent}: ")
    assert errors[2].startswith(f"Error parsing agent card from {broken}/bad/.well-known/agent.json: ")
    assert f"Successfully discovered agent 'weather' at {weather}//" in caplog.messages
    assert caplog.messages[-1] == "Discovered agents (2 Agents): \n1. weather\n2. unused"


SHOWN = "(the rest of its address not shown)"
# Addresses carrying what no list of names catches (a session in the path's parameters, a sign-in code in the query,
# a user part): each line about them names the address by its scheme, host and path alone.
SECRET_ADDRESSES = {
    "found": ("{user}/ok?code=SECRET", logging.INFO, "Successfully discovered agent 'weather' at {base}/ok " + SHOWN),
    "refused": (
        "{base}/missing;jsessionid=SECRET?code=SECRET#SECRET",
        logging.ERROR,
        "Unexpected error discovering agents from {base}/missing " + SHOWN + ": HTTP 404 Not Found",
    ),
    "unreadable card": (
        "{base}/bad?code=SECRET",
        logging.ERROR,
        "Error parsing agent card from {base}/bad/.well-known/agent-card.json " + SHOWN + ": ",
    ),
    "card too large": (
        "{user}/big?code=SECRET",
        logging.ERROR,
        "Unexpected error discovering agents from {base}/big " + SHOWN + ": the agent card at "
        "{base}/big/.well-known/agent-card.json " + SHOWN + " is larger than 2000 bytes",
    ),
    "unreachable": (
        "{silent};jsessionid=SECRET?code=SECRET",
        logging.ERROR,
        "Unexpected error discovering agents from {silent} " + SHOWN + ": ",
    ),
}


@pytest.mark.parametrize(("address", "level", "said"), SECRET_ADDRESSES.values(), ids=SECRET_ADDRESSES)
def test_discovery_names_an_address_without_its_secrets(serve, free_port, monkeypatch, caplog, address, level, said):
    monkeypatch.setattr(base_agent, "MAX_AGENT_CARD_BYTES", 2000)
    card = make_card("weather").model_dump(mode="json", exclude_none=True)
    routes = [
        Route("/ok/.well-known/agent-card.json", lambda request: JSONResponse(card)),
        Route("/bad/.well-known/agent-card.json", lambda request: JSONResponse({"name": "half a card"})),
        Route("/big/.well-known/agent-card.json", lambda request: JSONResponse({**card, "description": "x" * 2000})),
    ]
    base = serve(Starlette(routes=routes))
    names = {"base": base, "user": base.replace("http://", "http://user:SECRET@")}
    names["silent"] = f"http://127.0.0.1:{free_port()}/gw"
    config = A2AClientConfig(discovery_urls=[address.format(**names)], httpx_client_options=HttpxClientOptions(timeout=5.0))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        BaseAgent.discover_agents(config)
    ours = [record for record in caplog.records if record.name == LOGGER]
    told = [record.getMessage() for record in ours if record.levelno == level]
    assert [line for line in told if line.startswith(said.format(**names))], told
    assert not [record.getMessage() for record in ours if "SECRET" in record.getMessage()]


def _card_peer(body: bytes, pause: float = 0.0) -> Starlette:
    """A peer without the SDK whose card answer is `body`, sent a byte at a time `pause` seconds apart when given."""

    async def card(request):
        async def pieces():
            if not pause:
                yield body
                return
            for position in range(len(body)):
                await asyncio.sleep(pause)
                yield body[position : position + 1]

        return StreamingResponse(pieces(), media_type="application/json")

    return Starlette(routes=[Route("/.well-known/agent-card.json", card)])


def test_discovery_asks_for_the_card_as_it_is_and_refuses_a_compressed_one(serve, caplog):
    import gzip

    seen = []

    async def card(request):
        seen.append(request.headers.get("accept-encoding"))
        bomb = gzip.compress(b" " * 50_000_000)  # 50 MB of JSON whitespace in about 50 KB
        return Response(bomb, media_type="application/json", headers={"content-encoding": "gzip"})

    url = serve(Starlette(routes=[Route("/.well-known/agent-card.json", card)]))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        assert BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[url])) == []
    assert seen == ["identity"]
    assert "was sent in a coding not asked for (gzip)" in caplog.records[0].getMessage()


@pytest.mark.parametrize(
    ("base_url", "shown"),
    [
        ("admin:Pw0rdQ9x@127.0.0.1:25009", "***@127.0.0.1:25009"),
        ("admin:Pw0rdQ9x@agents.internal:8080/a2a?t=Pw0rdQ9x", "***@agents.internal:8080/a2a (the rest of its address not shown)"),
        ("http://admin:Pw0rdQ9x@127.0.0.1:25009/a2a", "http://127.0.0.1:25009/a2a (the rest of its address not shown)"),
        # A password holding a raw "/", where the URL parser ends the authority: hidden to the last "@".
        ("admin:Pw0rdQ9x/a@127.0.0.1:25301", "***@127.0.0.1:25301"),
        ("http//admin:Pw0rdQ9x@127.0.0.1:25009/a2a", "***@127.0.0.1:25009/a2a"),
    ],
    ids=["no-scheme", "no-scheme-host-name", "with-scheme", "no-scheme-password-with-slash", "scheme-missing-colon"],
)
def test_discovery_logs_no_user_part_of_a_base_url(caplog, base_url, shown):
    if "://" not in base_url:  # no scheme: refused when taken in, never sent
        with pytest.raises(ValueError, match="is not a URL: expected 'http://'") as refused:
            A2AClientConfig(discovery_urls=[base_url])
        assert f"Base URL '{shown.split(' (')[0].split('?')[0]}" in str(refused.value)
        assert "Pw0rdQ9x" not in str(refused.value) and "Pw0rdQ9x" not in str(refused.value.errors())
        return
    with caplog.at_level(logging.DEBUG):
        assert BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url])) == []
    assert f"Unexpected error discovering agents from {shown}: " in caplog.text
    assert "Pw0rdQ9x" not in caplog.text


@pytest.mark.parametrize(
    ("extra", "pause", "seconds", "error"),
    # Only the row that waits the time-out through has a short one: a loaded machine may take a second or more
    # to fetch a card at once.
    [(0, 0.0, 30.0, None), (1, 0.0, 30.0, "larger than 2000 bytes"), (0, 0.05, 1.0, "took longer than 1 s")],
    ids=["at-the-limit", "one-byte-past-it", "a-byte-at-a-time-past-the-time-out"],
)
def test_discovery_bounds_a_cards_size_and_its_whole_time(serve, monkeypatch, caplog, extra, pause, seconds, error):
    monkeypatch.setattr(base_agent, "MAX_AGENT_CARD_BYTES", 2000)
    card = make_card().model_dump_json().encode()
    body = card + b" " * (2000 - len(card) + extra)
    url = serve(_card_peer(body, pause))
    config = A2AClientConfig(discovery_urls=[url], httpx_client_options=HttpxClientOptions(timeout=seconds))
    with caplog.at_level(logging.ERROR, logger=LOGGER):
        cards = BaseAgent.discover_agents(config)
    if error is None:
        assert [c.name for c in cards] == ["weather"] and not caplog.records
    else:
        assert cards == [] and error in caplog.records[0].getMessage()


@pytest.mark.parametrize(
    ("card_paths", "fetched"),
    [
        (["/.well-known/agent-card.json"], ["/.well-known/agent-card.json"]),
        (["/.well-known/agent.json"], ["/.well-known/agent-card.json", "/.well-known/agent.json"]),
        (
            ["/.well-known/agent-card.json", "/.well-known/agent.json"],
            ["/.well-known/agent-card.json"],
        ),
    ],
    ids=["current-path-only", "earlier-path-only", "both"],
)
def test_discovery_reads_the_current_card_path_first(serve, card_paths, fetched):
    requested = []

    def card(request):
        requested.append(request.url.path)
        return JSONResponse(make_card("weather").model_dump(mode="json", exclude_none=True))

    def not_found(request):
        requested.append(request.url.path)
        return JSONResponse({}, status_code=404)

    paths = ["/.well-known/agent-card.json", "/.well-known/agent.json"]
    routes = [Route(path, card if path in card_paths else not_found) for path in paths]
    base_url = serve(Starlette(routes=routes))
    cards = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url]))
    assert [c.name for c in cards] == ["weather"]
    assert requested == fetched


@pytest.mark.parametrize(
    ("suffix", "requested"),
    [
        ("/gw?code=K", "/gw/.well-known/agent-card.json?code=K"),
        ("/gw/?code=a%2Bb&flag", "/gw/.well-known/agent-card.json?code=a%2Bb&flag"),
        ("?code=K", "/.well-known/agent-card.json?code=K"),
    ],
    ids=["query", "trailing-slash-encoded-and-bare-key", "root-with-query"],
)
def test_discovery_keeps_the_base_urls_query(serve, suffix, requested):
    # A gateway's key or tenant travels in the query: the card is asked for with it, as written.
    seen = []

    def card(request):
        seen.append(f"{request.url.path}?{request.url.query}")
        return JSONResponse(make_card("weather").model_dump(mode="json", exclude_none=True))

    paths = ["/.well-known/agent-card.json", "/gw/.well-known/agent-card.json"]
    base_url = serve(Starlette(routes=[Route(path, card) for path in paths]))
    cards = BaseAgent.discover_agents(A2AClientConfig(discovery_urls=[base_url + suffix]))
    assert [c.name for c in cards] == ["weather"]
    assert seen == [requested]


@pytest.mark.parametrize(
    "config", [None, A2AClientConfig(), A2AClientConfig(discovery_urls=[])]
)
def test_discovery_without_addresses_sends_nothing(monkeypatch, caplog, config):
    monkeypatch.setattr(base_agent.httpx, "Client", None)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert BaseAgent.discover_agents(config) == []
    assert caplog.messages == ["No discovery URLs configured"]


@pytest.mark.parametrize(
    ("options", "client_options"),
    [
        (HttpxClientOptions(), {"timeout": 30.0}),
        (HttpxClientOptions(timeout=None, follow_redirects=True), {"follow_redirects": True}),
        (None, {}),
    ],
)
def test_discovery_client_options(monkeypatch, caplog, options, client_options):
    made = []

    class RecordingClient(httpx.Client):
        def __init__(self, **kwargs):
            made.append(kwargs)
            super().__init__(transport=httpx.MockTransport(lambda request: httpx.Response(404)))

    monkeypatch.setattr(base_agent.httpx, "Client", RecordingClient)
    config = A2AClientConfig(discovery_urls=["http://agent.invalid"], httpx_client_options=options)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert BaseAgent.discover_agents(config) == []
    assert made == [client_options]
    assert caplog.messages[-1] == "Discovered agents (0 Agents): \n"


# Card description


@pytest.mark.parametrize(
    ("card", "text"),
    [
        (make_card(description=""), ""),
        (make_card(description="", skills=[skill()]), "\n\nSkills:\n• forecast: Gives a forecast"),
        (
            make_card(
                description="W",
                skills=[skill("N", "D", tags=["T1", "T2"], examples=["E"]), skill("M", "F", tags=["T3"])],
            ),
            "W\n\nSkills:\n• N: D (Tags: T1, T2)\n  Examples:\n    - E\n• M: F (Tags: T3)",
        ),
        (
            make_card(description="W", skills=[skill("N", "D", examples=["one", "two"])]),
            "W\n\nSkills:\n• N: D\n  Examples:\n    - one\n    - two",
        ),
    ],
)
def test_format_agent_description(card, text):
    assert BaseAgent.format_agent_description(card) == text


# Send operations: they hand everything to the connector and its records back unchanged.


def test_blocking_send_passes_through_and_names_the_agent_on_runtime_errors(agent_class, monkeypatch):
    card = make_card()
    calls = []
    record = {"status": "success", "content": "sunny"}

    def send(agent_card, message, **kwargs):
        calls.append((agent_card, message, kwargs))
        if message == "fail":
            raise RuntimeError("loop gone")
        if message == "bad":
            raise ValueError("bad message")
        return record

    monkeypatch.setattr(base_agent.A2AConnector, "send_to_agent", staticmethod(send))
    agent = agent_class("caller", "i")
    assert agent.send_to_agent(card, "weather?", metadata={"k": "v"}, http_kwargs={"timeout": 3}) is record
    assert calls[0] == (card, "weather?", {"metadata": {"k": "v"}, "http_kwargs": {"timeout": 3}})

    with pytest.raises(RuntimeError) as caught:
        agent.send_to_agent(card, "fail")
    assert str(caught.value) == "Agent 'caller': Error in sync 'send_to_agent'. Original error: loop gone"
    assert str(caught.value.__cause__) == "loop gone"
    with pytest.raises(ValueError, match="^bad message$"):
        agent.send_to_agent(card, "bad")


async def test_blocking_send_inside_a_running_loop_refuses_before_sending(agent_class, caplog):
    # The card's address has no server: the refusal comes before any request is tried.
    agent = agent_class("caller", "i")
    with caplog.at_level(logging.INFO, logger="qorv_agents.utils.a2a_connector"):
        with pytest.raises(BlockingSendInRunningLoopError, match="^Agent 'caller': .*'weather' .* await asend_to_agent"):
            agent.send_to_agent(make_card(), "weather?")
    assert f"Running loop: {asyncio.get_running_loop()}" in caplog.messages


def graph_agent() -> BaseAgent:
    return LangGraphReactAgent("caller", "i")


def adk_agent() -> BaseAgent:
    return GoogleADKAgent("caller", "i", "unused-model")  # the model is never called


def agent_send(make_agent, card) -> object:
    return make_agent().send_to_agent(card, "weather?")


def graph_tool(card) -> object:
    agent = LangGraphReactAgent("caller", "i")
    agent.register_a2a_agents([card])
    (tool,) = agent.a2a_tool_manager.get_tools()
    return tool.invoke({"query": "weather?"})


def adk_tool(card) -> object:
    agent = adk_agent()
    agent.register_a2a_agents([card])
    (tool,) = agent.tools
    return tool.func.__self__.invoke({"query": "weather?"})  # the A2ATool's blocking form


# Every blocking send an agent makes: (the send, what precedes its refusal). The graph agent's
# tool answers the model with its failure; the others raise.
BLOCKING_SENDS = {
    "graph-agent": (partial(agent_send, graph_agent), ""),
    "graph-agent-tool": (graph_tool, "A2A communication with 'weather' failed: "),
    "adk-agent": (partial(agent_send, adk_agent), ""),
    "adk-agent-tool": (adk_tool, ""),
}


@pytest.mark.parametrize(("send", "prefix"), BLOCKING_SENDS.values(), ids=BLOCKING_SENDS)
async def test_every_blocking_send_of_an_agent_refuses_in_a_running_loop_naming_the_agent(send, prefix):
    try:
        refusal = str(send(make_card()))
    except BlockingSendInRunningLoopError as exc:
        refusal = str(exc)
    assert refusal.startswith(prefix + "Agent 'caller': send_to_agent to 'weather' was called inside a running")


async def test_awaitable_and_streamed_sends_pass_through(agent_class, monkeypatch):
    card = make_card()
    records = [{"content": "one"}, {"content": "two", "final": True}]

    async def asend(agent_card, message, **kwargs):
        return {"args": (agent_card, message, kwargs)}

    async def astream(agent_card, message, **kwargs):
        assert (agent_card, message, kwargs) == (card, {"text": "hi"}, {"task_id": "t1"})
        for record in records:
            yield record

    monkeypatch.setattr(base_agent.A2AConnector, "asend_to_agent", staticmethod(asend))
    monkeypatch.setattr(base_agent.A2AConnector, "astream_to_agent", staticmethod(astream))
    agent = agent_class("caller", "i")
    assert await agent.asend_to_agent(card, "hi", context_id="c1") == {"args": (card, "hi", {"context_id": "c1"})}
    streamed = [record async for record in agent.astream_to_agent(card, {"text": "hi"}, task_id="t1")]
    assert streamed == records
    assert all(got is sent for got, sent in zip(streamed, records, strict=True))


async def test_closing_the_stream_early_closes_the_connectors_stream(agent_class, serve_on_loopback, monkeypatch):
    from qorv_agents.utils import a2a_connector
    from tests.connector.conftest import build_scripted_app, make_card as scripted_card

    clients = []

    class RecordingClient(httpx.AsyncClient):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            clients.append(self)

    monkeypatch.setattr(a2a_connector.http_clients.httpx, "AsyncClient", RecordingClient)
    with serve_on_loopback(build_app=build_scripted_app, lifespan="off") as base_url:
        # Options that are not plain data: the stream owns its client, which closing must close.
        stream = agent_class("caller", "i").astream_to_agent(
            scripted_card(base_url + "/"), "many-chunks", http_kwargs={"transport": httpx.AsyncHTTPTransport()}
        )
        assert (await anext(stream))["content"] == "c0 "
        assert not clients[0].is_closed
        await stream.aclose()
        assert clients[0].is_closed
