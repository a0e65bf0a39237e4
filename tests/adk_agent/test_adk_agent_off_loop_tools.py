"""Blocking tools of the ADK agent run off the event loop: a served agent keeps answering while one waits.

The remote agent below holds every answer until the test releases it, so "meanwhile" needs no timing.
Its server and the served ADK agent's server run under uvicorn on 127.0.0.1 in threads of their own.
"""

import asyncio
import gc
import threading
import time
import uuid

import httpx
import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.utils import new_agent_text_message, new_task
from google.adk.models.base_llm import BaseLlm
from google.adk.models.llm_request import LlmRequest
from google.adk.models.llm_response import LlmResponse
from google.adk.models.registry import LLMRegistry
from google.genai import types

from qorv_agents.agent.google_adk_agent import TOOL_THREAD_POOL_MAX_WORKERS, GoogleADKAgent
from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, say, session_count

HOLD_LIMIT_SECONDS = 30  # a remote answer is never held longer, whatever a failing test leaves behind
# How long a tool or a remote agent works while the loop is watched. A tool that blocked the loop would
# stall it that long at least; half of it leaves room for a loaded machine's own stalls.
WORK_SECONDS = 1.0
STALL_BOUND = WORK_SECONDS / 2
CARD_PATH = "/.well-known/agent-card.json"


class HeldExecutor(AgentExecutor):
    """Answers "remote says: " and the message once the test releases it; `called` is set meanwhile."""

    def __init__(self) -> None:
        self.called = threading.Event()
        self.release = threading.Event()

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task or new_task(context.message)
        await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work()
        self.called.set()
        await asyncio.to_thread(self.release.wait, HOLD_LIMIT_SECONDS)
        answer = f"remote says: {context.get_user_input()}"
        await updater.complete(new_agent_text_message(answer, task.context_id, task.id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


@pytest.fixture
def held_remote(serve_on_loopback):
    """A remote agent ("held agent") whose answers wait for `executor.release`; yields (card, executor)."""
    executor = HeldExecutor()

    def build_app(base_url: str):
        handler = DefaultRequestHandler(agent_executor=executor, task_store=InMemoryTaskStore())
        return A2AStarletteApplication(agent_card=make_card("held agent", base_url + "/"), http_handler=handler).build()

    with serve_on_loopback(build_app=build_app) as base_url:
        try:
            yield make_card("held agent", base_url + "/"), executor
        finally:
            executor.release.set()


@pytest.fixture
async def warmed_up(make_agent):
    # ADK loads parts of itself during the first run of a process; that stall is not the tools'.
    await make_agent(say("Ready.")).arun("Warm up.")


def blocking_pause(seconds: float) -> str:
    """Pause for a number of seconds."""
    time.sleep(seconds)
    return "paused"


async def test_a_synchronous_tool_leaves_the_loop_free(make_agent, measure_loop_stall, warmed_up):
    agent = make_agent([call("blocking_pause", seconds=WORK_SECONDS)], say("Done."), tools=[blocking_pause])
    gc.collect()  # a full collection due now would stall the loop whatever the tool does

    async with measure_loop_stall() as meter:
        result = await agent.arun("Pause, please.")

    assert result["output"] == "Done."
    assert meter.longest < STALL_BOUND


async def test_the_a2a_tool_leaves_the_loop_free_while_the_remote_agent_works(
    make_agent, held_remote, measure_loop_stall, warmed_up
):
    card, remote = held_remote
    agent = make_agent([call("held_agent", query="Anything new?")], say("Nothing new."))
    agent.register_a2a_agents([card])
    gc.collect()  # a full collection due now would stall the loop whatever the tool does

    async with measure_loop_stall() as meter:
        run = asyncio.create_task(agent.arun("Ask the held agent."))
        await asyncio.to_thread(remote.called.wait, HOLD_LIMIT_SECONDS)
        # The remote agent works; the loop goes on ticking. A tool that waited for it on the loop would
        # stall the loop past this sleep, to the hold limit: nothing would release the remote agent.
        await asyncio.sleep(WORK_SECONDS)
        remote.release.set()
        result = await run

    assert result["output"] == "Nothing new."
    assert ScriptedAdkLlm.requests[agent.model][1].contents[-1].parts[0].function_response.response["content"] == (
        "remote says: Anything new?"
    )
    assert meter.longest < STALL_BOUND


@pytest.fixture
def served_desk(make_agent, held_remote, serve_on_loopback):
    """Build and serve an ADK agent "desk" with A2A tools for the held agent and for itself (same server).

    `served_desk(*turns)` gives (base URL, agent, held remote executor); the turns script the model of
    every run of the desk, outer and inner runs alike, in the order its requests come.
    """
    card, remote = held_remote
    servers = []

    def serve(*turns):
        agent = make_agent(*turns, name="desk")

        def build_app(base_url: str):
            desk_card = make_card("desk twin", base_url + "/")
            agent.register_a2a_agents([card, desk_card])
            return agent.to_a2a(agent_card=desk_card)

        server = serve_on_loopback(build_app=build_app)
        servers.append(server)
        return server.__enter__(), agent, remote

    yield serve
    remote.release.set()
    for server in servers:
        server.__exit__(None, None, None)


def rpc(method: str, params: dict) -> dict:
    return {"jsonrpc": "2.0", "id": uuid.uuid4().hex, "method": method, "params": params}


def message_params(text: str, blocking: bool) -> dict:
    message = {"role": "user", "parts": [{"kind": "text", "text": text}], "messageId": uuid.uuid4().hex}
    return {"message": message, "configuration": {"blocking": blocking}}


# The held agent directly, or through the desk's own server: the desk's tool calls the desk, whose
# inner run calls the held agent.
ROUTES = [
    pytest.param([[call("held_agent", query="status?")]], id="remote-on-another-server"),
    pytest.param(
        [[call("desk_twin", query="ask around")], [call("held_agent", query="status?")], say("inner: all quiet")],
        id="remote-on-the-same-server",
    ),
]


@pytest.mark.parametrize("route", ROUTES)
async def test_the_served_agent_answers_while_its_tool_waits_on_a_remote_agent(served_desk, route):
    base_url, agent, remote = served_desk(*route, say("All quiet."))

    async with httpx.AsyncClient(base_url=base_url, timeout=HOLD_LIMIT_SECONDS) as client:
        send = asyncio.create_task(client.post("/", json=rpc("message/send", message_params("Status?", True))))
        await asyncio.to_thread(remote.called.wait, HOLD_LIMIT_SECONDS)

        started = time.monotonic()
        card = await client.get(CARD_PATH)
        card_seconds = time.monotonic() - started

        remote.release.set()
        task = (await send).json()["result"]

    assert card.json()["name"] == "desk twin"
    # The remote agent is released only after the card came: a desk whose loop waited for the remote would
    # give its card at the hold limit. Seconds, not tenths: a loaded machine answers a request slowly too.
    assert card_seconds < HOLD_LIMIT_SECONDS / 10
    assert task["status"]["state"] == "completed"
    assert session_count(agent) == 0


@pytest.mark.parametrize("route", ROUTES)
async def test_a_cancel_request_while_the_tool_waits_cancels_the_task(served_desk, route):
    base_url, agent, remote = served_desk(*route, say("All quiet."))

    async with httpx.AsyncClient(base_url=base_url, timeout=HOLD_LIMIT_SECONDS) as client:
        submitted = (await client.post("/", json=rpc("message/send", message_params("Status?", False)))).json()
        task_id = submitted["result"]["id"]
        await asyncio.to_thread(remote.called.wait, HOLD_LIMIT_SECONDS)

        # Well before the remote's answer (held up to the hold limit), with room for a loaded machine.
        async with asyncio.timeout(HOLD_LIMIT_SECONDS / 2):
            canceled = (await client.post("/", json=rpc("tasks/cancel", {"id": task_id}))).json()
            fetched = (await client.post("/", json=rpc("tasks/get", {"id": task_id}))).json()

    assert canceled["result"]["status"]["state"] == "canceled"
    assert fetched["result"]["status"]["state"] == "canceled"
    # The canceled run dropped its session; on the same server, the inner run still waits on the remote agent.
    assert session_count(agent) == (0 if len(route) == 1 else 1)


class RoutingAdkLlm(BaseLlm):
    """Answers by what it is asked, so that concurrent runs need no common script.

    "outer ..." calls the served agent's own A2A tool with "inner ..."; "inner ..." calls the
    synchronous `blocking_pause`; a tool result is answered with "done".
    """

    @classmethod
    def supported_models(cls) -> list[str]:
        return [r"adk-agent-routing"]

    async def generate_content_async(self, llm_request: LlmRequest, stream: bool = False):
        last = llm_request.contents[-1].parts[0]
        if last.function_response is not None:
            parts = say("done")
        elif last.text.startswith("outer"):
            parts = [call("desk_twin", query="inner " + last.text)]
        else:
            parts = [call("blocking_pause", seconds=0.2)]
        yield LlmResponse(content=types.Content(role="model", parts=parts))


LLMRegistry.register(RoutingAdkLlm)


async def test_many_requests_whose_a2a_tool_calls_the_same_server_all_finish(serve_on_loopback):
    # Each request's A2A tool waits on an inner run of the same server, which needs a tool thread
    # for its synchronous tool: waiting tools that held threads would leave the inner runs none.
    agent = GoogleADKAgent("desk", "Help.", "adk-agent-routing", tools=[blocking_pause])
    requests = TOOL_THREAD_POOL_MAX_WORKERS + 8

    def build_app(base_url: str):
        desk_card = make_card("desk twin", base_url + "/")
        agent.register_a2a_agents([desk_card])
        return agent.to_a2a(agent_card=desk_card)

    with serve_on_loopback(build_app=build_app) as base_url:
        async with httpx.AsyncClient(base_url=base_url, timeout=HOLD_LIMIT_SECONDS) as client:

            async def ask(text: str) -> dict:
                return (await client.post("/", json=rpc("message/send", message_params(text, True)))).json()

            answers = await asyncio.gather(*(ask(f"outer {index}") for index in range(requests)))
            async with asyncio.timeout(10):
                fresh = await ask("outer fresh")

    assert [answer["result"]["status"]["state"] for answer in answers] == ["completed"] * requests
    assert fresh["result"]["status"]["state"] == "completed"
