"""The ADK agent's A2A tools against a real A2A server, and its MCP tools through the real ADK MCP adapter.

Both servers run under uvicorn on 127.0.0.1 in a background thread: the A2A tool blocks the
calling thread while it waits for the remote answer, so its server must not share the test's loop.
"""

import logging

import pytest
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.apps import A2AStarletteApplication
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.utils import new_agent_text_message, new_task
from mcp.server.fastmcp import FastMCP

from tests.adk_agent.conftest import ScriptedAdkLlm, call, make_card, say

LOGGER = "qorv_agents.agent.google_adk_agent"
WEATHER = "Knows the weather"


class EchoExecutor(AgentExecutor):
    """Answers every message with "remote says: " and its text, after one working update."""

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        task = context.current_task or new_task(context.message)
        await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work(new_agent_text_message("looking outside", task.context_id, task.id))
        answer = f"remote says: {context.get_user_input()}"
        await updater.complete(new_agent_text_message(answer, task.context_id, task.id))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        raise NotImplementedError


@pytest.fixture(scope="module")
def remote_card(serve_on_loopback):
    def build_app(base_url: str):
        handler = DefaultRequestHandler(agent_executor=EchoExecutor(), task_store=InMemoryTaskStore())
        card = make_card("weather agent", base_url + "/", WEATHER)
        return A2AStarletteApplication(agent_card=card, http_handler=handler).build()

    with serve_on_loopback(build_app=build_app) as base_url:
        yield make_card("weather agent", base_url + "/", WEATHER)


@pytest.fixture(scope="module")
def mcp_url(serve_on_loopback):
    server = FastMCP("shouter", host="127.0.0.1")

    @server.tool()
    def shout(text: str) -> str:
        """Repeat the text in capitals."""
        return text.upper()

    with serve_on_loopback(server.streamable_http_app()) as base_url:
        yield base_url + "/mcp"


def function_responses(model: str, request_index: int) -> list:
    request = ScriptedAdkLlm.requests[model][request_index]
    return [part.function_response.response for part in request.contents[-1].parts if part.function_response]


async def test_a2a_tool_sends_the_query_to_the_remote_agent(make_agent, remote_card):
    agent = make_agent([call("weather_agent", query="Weather in Oslo?")], say("Oslo is sunny."))
    agent.register_a2a_agents([remote_card])

    result = await agent.arun("How is Oslo?")

    assert result["output"] == "Oslo is sunny."
    [declaration] = ScriptedAdkLlm.requests[agent.model][0].config.tools[0].function_declarations
    assert (declaration.name, declaration.description) == ("weather_agent", "Knows the weather")
    [record] = function_responses(agent.model, 1)
    assert (record["status"], record["task_state"]) == ("success", "completed")
    assert record["content"] == "remote says: Weather in Oslo?"
    assert set(record) >= {"task_id", "context_id", "artifacts", "metadata"}


async def test_an_unreachable_remote_agent_comes_back_as_the_tools_error_record(make_agent, free_port):
    agent = make_agent([call("weather_agent", query="Weather?")], say("The weather agent is down."))
    agent.register_a2a_agents([make_card("weather agent", f"http://127.0.0.1:{free_port()}/", WEATHER)])

    records = [record async for record in agent.arun_a2a_stream("How is Oslo?")]

    assert records[-1] == {"status": "completed", "content": "The weather agent is down."}
    [record] = function_responses(agent.model, 1)
    assert record["status"] == "error"


def get_weather(city: str) -> str:
    """Weather of a city."""
    return "sunny"


async def test_mcp_tools_are_fetched_for_each_run_without_piling_up(make_agent, mcp_url, caplog):
    turns = [[call("shout", text="hello")], say("HELLO")]
    agent = make_agent(*turns, *turns, tools=[get_weather])
    agent.add_mcp_server({"shouter": {"transport": "streamable-http", "url": mcp_url}})
    assert [tool.name for tool in agent.tools] == ["get_weather"]

    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = await agent.arun("Shout hello")
        second = await agent.arun("Shout hello again")

    assert first["output"] == second["output"] == "HELLO"
    assert function_responses(agent.model, 1) == [{"status": "success", "result": "HELLO"}]
    assert [tool.name for tool in agent.tools] == ["get_weather", "shout"]
    assert [tool.name for tool in agent.adk_native_agent.tools] == ["get_weather", "shout"]
    assert caplog.messages.count("Re-initialized agent with 2 total tools (1 function tools + 1 MCP tools)") == 2


async def awaited_answer(agent) -> str:
    return (await agent.arun("q"))["output"]


async def text_stream_answer(agent) -> str:
    [chunk] = [chunk async for chunk in agent.arun_stream("q")]
    assert set(chunk) == {"error"}, chunk
    return chunk["error"]


async def status_stream_answer(agent) -> str:
    [record] = [record async for record in agent.arun_a2a_stream("q")]
    assert record["status"] == "failed"
    return record["content"]


@pytest.mark.parametrize(
    ("answer", "prefix"),
    [
        (awaited_answer, "Error in agent execution: "),
        (text_stream_answer, "Streaming failed: Agent 'assistant': "),
        (status_stream_answer, "A2A stream setup error: "),
    ],
)
async def test_unreachable_mcp_servers_fail_the_run_and_keep_the_agent(make_agent, free_port, answer, prefix):
    agent = make_agent(tools=[get_weather])
    agent.add_mcp_server({"gone": {"transport": "streamable-http", "url": f"http://127.0.0.1:{free_port()}/mcp"}})
    tools, adk_agent = list(agent.tools), agent.adk_native_agent

    assert (await answer(agent)).startswith(prefix + "Failed to load tools from MCP servers: ")
    assert agent.tools == tools and agent.adk_native_agent is adk_agent


def shout(text: str) -> str:
    """The local tool whose name the MCP server's tool also has."""
    return "local"


def weather_agent(query: str) -> str:
    """The local tool whose name the remote agent's card also has."""
    return "local"


def register_a_card_named_like_a_local_tool(agent, remote_card):
    agent.register_a2a_agents([remote_card])


def register_one_card_twice(agent, remote_card):
    agent.register_a2a_agents([remote_card, remote_card])


@pytest.mark.parametrize(
    ("tools", "change", "called"),
    [
        pytest.param([weather_agent], register_a_card_named_like_a_local_tool, "weather_agent", id="card-takes-tool-name"),
        pytest.param([shout], register_one_card_twice, "shout", id="one-card-twice"),
    ],
)
async def test_a_card_whose_tool_name_is_taken_is_refused_and_changes_nothing(make_agent, remote_card, tools, change, called):
    agent = make_agent([call(called, text="hi", query="hi")], say("Done."), tools=tools)
    before = (list(agent.tools), agent.adk_native_agent)

    with pytest.raises(ValueError, match="two tools have the name"):
        change(agent, remote_card)

    assert (agent.tools, agent.adk_native_agent) == before
    assert (await agent.arun("q"))["output"] == "Done."
    # The model was offered each name once, and its call reached the local tool.
    [declarations] = [tool.function_declarations for tool in ScriptedAdkLlm.requests[agent.model][0].config.tools]
    assert [declaration.name for declaration in declarations] == [tools[0].__name__]
    assert function_responses(agent.model, 1) == [{"result": "local"}]


async def test_an_mcp_tool_whose_name_is_taken_is_skipped_and_the_local_tool_answers(make_agent, mcp_url, caplog):
    agent = make_agent([call("shout", text="hi")], say("Done."), tools=[shout])
    agent.add_mcp_server({"shouter": {"transport": "streamable-http", "url": mcp_url}})

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        assert (await agent.arun("q"))["output"] == "Done."

    assert [tool.name for tool in agent.adk_native_agent.tools] == ["shout"]
    assert function_responses(agent.model, 1) == [{"result": "local"}]
    assert "Agent 'assistant': MCP tool 'shout' conflicts with an existing tool. Skipping." in caplog.messages
