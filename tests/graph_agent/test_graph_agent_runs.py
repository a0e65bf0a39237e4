"""Awaitable and blocking runs, output extraction, request metadata and the graph configuration."""

import logging
import re
import traceback
import uuid
from typing import Any

import pytest
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.exceptions import AgentRunError, StepLimitError

FALLBACK = "Error: Could not extract output from agent's final state."


def stop(content: Any) -> AIMessage:
    return AIMessage(content=content, response_metadata={"finish_reason": "stop"})


def fail(error: Exception):
    def turn(state):
        raise error

    return turn


class StubGraph:
    """Stands in for the compiled graph: returns a fixed final state and remembers its calls."""

    def __init__(self, final_state: Any):
        self.final_state = final_state
        self.calls: list[tuple[Any, dict[str, Any]]] = []

    async def ainvoke(self, graph_input: Any, config: dict[str, Any]) -> Any:
        self.calls.append((graph_input, config))
        return self.final_state


async def test_arun_returns_output_and_the_very_final_state(gd):
    agent = gd.ScriptedGraphAgent()
    final_state = {"messages": [HumanMessage(content="q"), stop("Answer.")], "artifacts": []}
    agent._compiled_graph = StubGraph(final_state)

    result = await agent.arun("q", configurable={"thread_id": "t1"}, metadata={"user": "u"})

    assert list(result) == ["output", "full_final_state"]
    assert result["output"] == "Answer."
    assert result["full_final_state"] is final_state
    [(graph_input, config)] = agent._compiled_graph.calls
    assert config == {"configurable": {"thread_id": "t1"}, "recursion_limit": 26}
    assert graph_input["metadata"] == {"user": "u"}


async def test_arun_through_a_real_graph(gd):
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("Hello.")]}])

    result = await agent.arun("hi")

    assert result["output"] == "Hello."
    assert [m.content for m in result["full_final_state"]["messages"]] == ["hi", "Hello."]


def test_blocking_run_returns_the_same_record(gd):
    agent = gd.ScriptedGraphAgent(script=[{"messages": [stop("Hello.")]}])

    result = agent.run("hi")

    assert result["output"] == "Hello."


async def test_graph_failure_names_the_agent_in_both_runs(gd, agent_logs):
    agent = gd.ScriptedGraphAgent(name="g", script=[fail(ValueError("model down"))])

    with pytest.raises(RuntimeError, match="^Agent 'g': Graph execution failed: model down$") as raised:
        await agent.arun("q")

    assert isinstance(raised.value.__cause__, ValueError)
    assert gd.lines(agent_logs, logging.ERROR) == ["Agent 'g': Error during graph execution: model down"]


def _raised_from(cause: BaseException) -> RuntimeError:
    try:
        raise RuntimeError("upstream model call failed") from cause
    except RuntimeError as error:
        return error


@pytest.mark.parametrize(("cause", "chained"), [
    (ValueError("401 for url 'https://gw.example/v1/chat?api_key=SEKRETKEY12345'"), False),
    (ValueError("account jane.doe@example.com has no access"), False),
    (ValueError("model down"), True),
], ids=["a key two links down", "an e-mail two links down", "nothing to hide"])
async def test_a_run_error_chains_its_cause_only_when_no_link_of_it_quotes_a_secret(gd, cause, chained):
    agent = gd.ScriptedGraphAgent(name="g", script=[fail(_raised_from(cause))])

    with pytest.raises(AgentRunError) as raised:
        await agent.arun("q")

    printed = "".join(traceback.format_exception(raised.value))
    assert "SEKRETKEY12345" not in printed and "jane.doe@example.com" not in printed
    assert (raised.value.__cause__ is not None) is chained


# A provider's error body quoting a token and a URL's password: every entry hands the run's failure out masked
# alike, raised or as its stream's last record, whether the model is our invoker or LangChain's ChatOpenAI.
PROVIDER_ERROR = (
    "Invalid credentials for http://alice:pw-PLANTED@db.internal/x; Authorization: Bearer eyJhbGciOiJIUzI1NiJ9."
    "eyJzdWIiOiJQTEFOVEVEIn0.c2lnLVBMQU5URUQ"
)


@pytest.mark.parametrize("entry", ["arun", "arun_stream", "arun_a2a_stream"])
@pytest.mark.parametrize("model", ["invoker", "ChatOpenAI", "ChatOpenAI streaming"])
async def test_a_failed_runs_text_is_masked_alike_on_every_entry(fake_openai, model, entry):
    from langchain_openai import ChatOpenAI

    from qorv_agents.agent import LangGraphReactAgent
    from qorv_agents.agent.types import AgentConfig

    key = fake_openai.script({"status": 401, "message": PROVIDER_ERROR})
    if model == "invoker":
        agent = LangGraphReactAgent(name="a", instruction="i", model=f"openai-compatible/{fake_openai.base_url}:m",
                                    config=AgentConfig(lm_api_key=key))
    else:
        agent = LangGraphReactAgent(name="a", instruction="i",
                                    model=ChatOpenAI(model="m", base_url=fake_openai.base_url, api_key=key, max_retries=0,
                                                     streaming=model.endswith("streaming")))
    try:
        if entry == "arun":
            await agent.arun("q")
        records = [record async for record in getattr(agent, entry)("q")] if entry != "arun" else []
    except AgentRunError as raised:
        # what a host's report of the uncaught error prints: the error and every cause chained to it
        shown = "".join(traceback.format_exception(raised))
    else:
        shown = repr(records[-1])
    assert "http://***@db.internal/x; Authorization: Bearer ***" in shown
    assert "PLANTED" not in shown


def test_blocking_run_raises_the_graph_failure_as_arun_does(gd):
    agent = gd.ScriptedGraphAgent(name="g", script=[fail(ValueError("model down"))])

    with pytest.raises(AgentRunError) as raised:
        agent.run("q")

    assert str(raised.value) == "Agent 'g': Graph execution failed: model down"
    assert isinstance(raised.value.__cause__, ValueError)


async def test_blocking_run_inside_a_running_loop_fails_before_running_anything(gd):
    agent = gd.ScriptedGraphAgent(name="g", script=[{"messages": [stop("never")]}])
    agent.mcp_config = {"s": {"url": "http://127.0.0.1:9/mcp"}}
    registrations: list[Any] = []

    async def register(client=None):
        registrations.append(client)

    agent._register_mcp_tools = register

    with pytest.raises(AgentRunError, match="^Agent 'g': the blocking 'run' cannot be called from a thread whose"):
        agent.run("q")

    assert agent.graph_inputs == [] and registrations == []


async def test_input_hook_errors_pass_unchanged_and_unlogged(gd, agent_logs):
    agent = gd.ScriptedGraphAgent()

    with pytest.raises(TypeError):
        await agent.arun(None)

    assert gd.lines(agent_logs, logging.ERROR) == []


def test_blocking_run_lets_other_errors_pass_unchanged(gd):
    agent = gd.ScriptedGraphAgent()

    with pytest.raises(TypeError):
        agent.run("q", configurable=3)


async def test_a_thread_continues_through_the_checkpointer(gd):
    agent = gd.ScriptedGraphAgent(script=[lambda state: {"messages": [stop("Noted.")]}], checkpointer=InMemorySaver())
    configurable: dict[str, Any] = {}

    await agent.arun("first", configurable=configurable)
    second = await agent.arun("second", configurable=configurable)
    fresh = await agent.arun("third")

    assert [m.content for m in second["full_final_state"]["messages"]] == ["first", "Noted.", "second", "Noted."]
    assert [m.content for m in fresh["full_final_state"]["messages"]] == ["third", "Noted."]


async def _run_by_arun(agent: Any, query: str, configurable: dict[str, Any]) -> None:
    await agent.arun(query, configurable=configurable)


async def _run_by_arun_stream(agent: Any, query: str, configurable: dict[str, Any]) -> None:
    assert not [chunk async for chunk in agent.arun_stream(query, configurable=configurable) if "error" in chunk]


async def _run_by_arun_a2a_stream(agent: Any, query: str, configurable: dict[str, Any]) -> None:
    events = [event async for event in agent.arun_a2a_stream(query, configurable=configurable)]
    assert events[-1]["is_final"]


# (the caller's "configurable", the id the checkpointer keeps the thread under)
OWN_KEY_THREADS = {
    "the agent's key": ({"conversation": "c1"}, "c1"),
    # A "thread_id" of the caller's own is what the checkpointer reads, as before the agent's key was read.
    "a thread_id alone": ({"thread_id": "t1"}, "t1"),
    "both": ({"conversation": "c1", "thread_id": "t1"}, "t1"),
}


@pytest.mark.parametrize(("given", "kept_under"), OWN_KEY_THREADS.values(), ids=OWN_KEY_THREADS.keys())
@pytest.mark.parametrize("run", [_run_by_arun, _run_by_arun_stream, _run_by_arun_a2a_stream])
async def test_a_thread_under_a_key_of_the_agents_own_continues_through_the_checkpointer(gd, run, given, kept_under):
    saver = InMemorySaver()
    agent = gd.ScriptedGraphAgent(
        script=[lambda state: {"messages": [stop("Noted.")]}], thread_id_key="conversation", checkpointer=saver
    )
    configurable = dict(given)

    for query in ("first", "second"):
        await run(agent, query, configurable)

    saved = await agent._compiled_graph.aget_state({"configurable": {"thread_id": kept_under}})
    assert [m.content for m in saved.values["messages"]] == ["first", "Noted.", "second", "Noted."]
    assert {key: configurable[key] for key in given} == given
    assert {kept.config["configurable"]["thread_id"] for kept in saver.list(None)} == {kept_under}


@pytest.mark.parametrize("key", ["", None], ids=["empty", "None"])
def test_a_checkpointer_without_a_thread_id_key_is_refused_at_construction(gd, key):
    with pytest.raises(ValueError, match=rf"thread_id_key must name .* got {key!r}"):
        gd.ScriptedGraphAgent(thread_id_key=key, checkpointer=InMemorySaver())


# Output extraction


@pytest.mark.parametrize(
    ("final_state", "output"),
    [
        ({"messages": [HumanMessage(content="q"), stop("A")]}, "A"),
        ({"messages": [AIMessage(content="")], "output": "ignored"}, ""),
        ({"messages": [AIMessage(content=[{"type": "text", "text": "A"}])]}, [{"type": "text", "text": "A"}]),
        ({"messages": [ToolMessage(content="tool text", tool_call_id="1")]}, "tool text"),
        ({"messages": [], "output": "from output"}, "from output"),
        ({"messages": [], "output": 42}, FALLBACK),
        ({"messages": ["not a message"], "output": "from output"}, "from output"),
        ({"messages": [stop("A"), HumanMessage(content="last")]}, "last"),
        ("plain text", "plain text"),
        (["a", "last text"], "last text"),
        ([stop("A")], "A"),
        ([AIMessage(content="")], ""),
        ([ToolMessage(content="x", tool_call_id="1")], FALLBACK),
        ([], FALLBACK),
        (None, FALLBACK),
        (42, FALLBACK),
    ],
)
def test_output_extraction(gd, final_state, output):
    agent = gd.ScriptedGraphAgent()

    assert agent._extract_output_from_final_state(final_state) == output


def test_request_metadata_from_keyword_arguments(gd):
    agent = gd.ScriptedGraphAgent()
    given = {"user": "u"}

    first, second = agent._extract_metadata_from_kwargs(), agent._extract_metadata_from_kwargs()

    assert first == second == {} and first is not second
    assert agent._extract_metadata_from_kwargs(metadata=given) is given
    assert agent._extract_metadata_from_kwargs(metadata=None) is None


# Graph configuration and thread id


def test_a_new_thread_id_for_every_call_without_configurable(gd):
    agent = gd.ScriptedGraphAgent()

    first = agent._create_graph_config(metadata={"user": "u"})
    second = agent._create_graph_config()

    assert list(first) == ["configurable", "recursion_limit"] and list(first["configurable"]) == ["thread_id"]
    thread_id = first["configurable"]["thread_id"]
    assert len(thread_id) == 36 and str(uuid.UUID(thread_id, version=4)) == thread_id
    assert second["configurable"]["thread_id"] != thread_id


def test_the_callers_mapping_carries_the_thread_id(gd):
    agent = gd.ScriptedGraphAgent()
    configurable = {"user_id": "u"}

    config = agent._create_graph_config(configurable=configurable)
    again = agent._create_graph_config(configurable=configurable)

    # The run's settings are a copy: what LangGraph writes into them never reaches the caller's mapping.
    assert config["configurable"] == configurable and config["configurable"] is not configurable
    assert configurable["thread_id"] == again["configurable"]["thread_id"]
    assert list(configurable) == ["user_id", "thread_id"]


@pytest.mark.parametrize("value", [5, "task-7"])
def test_a_present_thread_id_is_kept_whatever_it_is(gd, value):
    agent = gd.ScriptedGraphAgent(thread_id_key="task")

    config = agent._create_graph_config(configurable={"task": value})

    assert config == {"configurable": {"task": value}, "recursion_limit": 26}


@pytest.mark.parametrize("no_id", [None, ""], ids=["None", "empty"])
def test_a_thread_id_naming_none_is_a_new_thread_handed_back_in_the_callers_mapping(gd, no_id):
    agent = gd.ScriptedGraphAgent(thread_id_key="task")
    configurable: dict[str, Any] = {"task": no_id}

    config = agent._create_graph_config(configurable=configurable)

    thread_id = config["configurable"]["task"]
    assert str(uuid.UUID(thread_id, version=4)) == thread_id and configurable == {"task": thread_id}


@pytest.mark.parametrize("key", ["", None])
@pytest.mark.parametrize(("configurable", "config"), [(None, {}), ({}, {}), ({"a": 1}, {"configurable": {"a": 1}})])
def test_no_thread_id_without_a_key(gd, key, configurable, config):
    agent = gd.ScriptedGraphAgent(thread_id_key=key)
    kwargs = {} if configurable is None else {"configurable": configurable}

    assert agent._create_graph_config(**kwargs) == {**config, "recursion_limit": 26}


@pytest.mark.parametrize(
    ("agent_limit", "run_kwargs", "expected"),
    [(None, {}, 25), (7, {}, 7), (7, {"step_limit": 3}, 3)],
    ids=["default", "per-agent", "per-run-wins"],
)
def test_the_step_limit_travels_in_the_graph_configuration(gd, agent_limit, run_kwargs, expected):
    agent = gd.ScriptedGraphAgent(**({} if agent_limit is None else {"step_limit": agent_limit}))

    # LangGraph counts the step that takes in the input too.
    assert agent._create_graph_config(**run_kwargs)["recursion_limit"] == expected + 1


@pytest.mark.parametrize("steps", [3, 4])
async def test_a_limit_of_n_steps_allows_n_steps_and_names_them_when_used_up(gd, steps):
    turn = {"messages": [AIMessage(content="still working")]}
    agent = gd.ScriptedGraphAgent(name="busy", script=[turn] * steps, step_limit=3)

    if steps == 3:
        assert (await agent.arun("go"))["output"] == "still working"
        return
    message = "Agent 'busy' used all 3 steps its step limit allows (model and tool turns) without finishing its run"
    with pytest.raises(StepLimitError, match=f"^{re.escape(message)}$"):
        await agent.arun("go")
    records = [record async for record in agent.arun_a2a_stream("go")]
    assert records[-1]["content"] == f"Error: {message}"


@pytest.mark.parametrize("limit", [0, -1, 1, 2, 2.5, True, "10", None])
def test_a_step_limit_that_cannot_finish_a_tool_round_is_refused(gd, limit):
    with pytest.raises(ValueError, match="step_limit must be a whole number of at least 3 .a model turn, a tool turn"):
        gd.ScriptedGraphAgent(step_limit=limit)
    agent = gd.ScriptedGraphAgent()
    with pytest.raises(ValueError, match=f"got {limit!r}"):
        agent._create_graph_config(step_limit=limit)
