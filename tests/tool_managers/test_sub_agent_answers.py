"""What a coordinator's model reads as a sub-agent's answer: what the sub-agent's model wrote, a plain
"(no answer)" when it wrote nothing, never the closing words of the sub-agent's stream; a failed sub-agent
reads failed.

One table: how the coordinator reaches the sub-agent (graph delegation, a `NestedAgentTool` in a graph or an
ADK agent, a remote agent served over A2A) x the sub-agent's kind (graph on our scripted model, graph on a
LangChain model that gives no finish reason, ADK) x how the sub-agent's run ends. The text is read from the
coordinator's tool step, which carries the tool's answer exactly as its model is given it.
An ADK agent's own sub-agents take the conversation over (their answer is the run's answer, no tool answer):
they have no row here. The remote rows serve the writer for the row, which makes most of the file's time.
"""

from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import pytest
from google.genai import types
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage
from langchain_core.outputs import ChatGeneration, ChatResult

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.types import A2AStreamEventType
from tests.adk_agent.conftest import scripted_model as adk_model  # noqa: F401 (a fixture)
from tests.agent_cards import text_agent_card
from tests.connector.operations import TASK_NAMED, task_ids_named
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

ANSWER = "A poem about rain."
CLOSING_WORDS = "Stream finished."
PROVIDER_DOWN = RuntimeError("provider down")

# How the sub-agent's run ends: what its model says (an exception: the model raises).
ENDINGS: dict[str, Any] = {
    "answer": ANSWER,
    "empty-answer": "",
    "answer-is-the-closing-words": CLOSING_WORDS,
    "failed": PROVIDER_DOWN,
}


class NoFinishReasonModel(BaseChatModel):
    """A LangChain chat model that answers its one text without a finish reason (or raises)."""

    said: Any

    @property
    def _llm_type(self) -> str:
        return "no-finish-reason"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "NoFinishReasonModel":
        return self

    def _generate(self, messages: Any, stop: Any = None, run_manager: Any = None, **kwargs: Any) -> ChatResult:
        if isinstance(self.said, Exception):
            raise self.said
        return ChatResult(generations=[ChatGeneration(message=AIMessage(content=self.said))])


# The sub-agent "writer", of each kind, whose model says `said`.


def graph_writer(said: Any, scripts: Any, adk_model: Any) -> Any:
    return LangGraphReactAgent(name="writer", instruction="Write.", model=scripts(said))


def graph_writer_without_finish_reason(said: Any, scripts: Any, adk_model: Any) -> Any:
    return LangGraphReactAgent(name="writer", instruction="Write.", model=NoFinishReasonModel(said=said))


def adk_writer(said: Any, scripts: Any, adk_model: Any) -> Any:
    # An ADK model that says nothing sends blanks.
    turn = said if isinstance(said, Exception) else [types.Part(text=said or "  ")]
    return GoogleADKAgent("writer", "Write.", adk_model(turn))


WRITERS = {"graph": graph_writer, "graph-no-finish-reason": graph_writer_without_finish_reason, "adk": adk_writer}


# The coordinator "boss" whose model calls the tool `tool` once with a query, then answers "Done.".


def graph_boss(tool: str, scripts: Any, **kwargs: Any) -> LangGraphReactAgent:
    model = scripts({"name": tool, "args": {"query": "Write a poem."}}, "Done.")
    return LangGraphReactAgent(name="boss", instruction="Delegate.", model=model, **kwargs)


def adk_boss(tool: str, adk_model: Any, **kwargs: Any) -> GoogleADKAgent:
    call = types.Part(function_call=types.FunctionCall(name=tool, args={"query": "Write a poem."}))
    return GoogleADKAgent("boss", "Delegate.", adk_model([call], [types.Part(text="Done.")]), **kwargs)


def nested_tool_function(writer: Any) -> Callable[..., Any]:
    """A `NestedAgentTool` as an ADK host passes it: an async function named after the sub-agent."""
    nested = NestedAgentTool(writer)

    async def writer_tool(query: str) -> Any:
        """Ask the writer."""
        return await nested.arun({"query": query})

    writer_tool.__name__ = "writer"
    return writer_tool


@contextmanager
def graph_delegation(writer: Any, scripts: Any, adk_model: Any, serve: Any) -> Iterator[Any]:
    yield graph_boss("delegate_to_writer", scripts, agents=[writer])


@contextmanager
def graph_nested_tool(writer: Any, scripts: Any, adk_model: Any, serve: Any) -> Iterator[Any]:
    yield graph_boss("writer", scripts, tools=[NestedAgentTool(writer)])


@contextmanager
def adk_nested_tool(writer: Any, scripts: Any, adk_model: Any, serve: Any) -> Iterator[Any]:
    yield adk_boss("writer", adk_model, tools=[nested_tool_function(writer)])


@contextmanager
def served_writer(writer: Any, serve: Any, boss: Any) -> Iterator[Any]:
    """`boss` with a tool for the writer served over A2A."""
    build = lambda url: writer.to_a2a(text_agent_card(url + "/", "writer"))  # noqa: E731
    with serve(build_app=build, lifespan="off") as url:
        boss.register_a2a_agents([text_agent_card(url + "/", "writer")])
        yield boss


@contextmanager
def graph_remote(writer: Any, scripts: Any, adk_model: Any, serve: Any) -> Iterator[Any]:
    with served_writer(writer, serve, graph_boss("writer", scripts)) as boss:
        yield boss


@contextmanager
def adk_remote(writer: Any, scripts: Any, adk_model: Any, serve: Any) -> Iterator[Any]:
    with served_writer(writer, serve, adk_boss("writer", adk_model)) as boss:
        yield boss


REMOTE_NO_ANSWER = "The remote agent completed its task without an answer"
REMOTE_FAILED = "A2A communication with 'writer' failed: "

# Each path: how the coordinator reaches the writer, and the text its model is given for each ending.
PATHS: dict[str, tuple[Any, dict[str, str]]] = {
    "graph-delegation": (
        graph_delegation,
        {
            "answer": f"[writer] {ANSWER}",
            "empty-answer": "[writer] (no answer)",
            "answer-is-the-closing-words": f"[writer] {CLOSING_WORDS}",
            "failed": "Error calling agent writer: ",
        },
    ),
    "graph-nested-tool": (
        graph_nested_tool,
        {
            "answer": ANSWER,
            "empty-answer": "[writer] (no answer)",
            "answer-is-the-closing-words": CLOSING_WORDS,
            "failed": "Error in ",
        },
    ),
    "adk-nested-tool": (
        adk_nested_tool,
        {
            "answer": ANSWER,
            "empty-answer": "[writer] (no answer)",
            "answer-is-the-closing-words": CLOSING_WORDS,
            "failed": "Error in ",
        },
    ),
    # The connector reports a remote task that completed without an answer as a call without an answer.
    "graph-remote": (
        graph_remote,
        {
            "answer": ANSWER,
            "empty-answer": REMOTE_FAILED + REMOTE_NO_ANSWER + TASK_NAMED,
            "answer-is-the-closing-words": CLOSING_WORDS,
            "failed": REMOTE_FAILED,
        },
    ),
    "adk-remote": (
        adk_remote,
        {
            "answer": ANSWER,
            "empty-answer": REMOTE_NO_ANSWER,
            "answer-is-the-closing-words": CLOSING_WORDS,
            "failed": "",
        },
    ),
}

# Steps that say the sub-agent gave nothing to use read stopped to a client, whatever the sub-agent's kind (an ADK
# sub-agent's `arun` gives its failure as an error record, read as the failure it is).
STOPPED = {
    ("graph-delegation", "failed"),
    ("graph-nested-tool", "failed"),
    ("adk-nested-tool", "failed"),
    ("graph-remote", "failed"),
    ("graph-remote", "empty-answer"),
    ("adk-remote", "failed"),
    ("adk-remote", "empty-answer"),
}


def reads_stopped(path: str, ending: str) -> bool:
    return (path, ending) in STOPPED


def tool_answer_text(output: Any) -> str:
    # An ADK agent's remote-agent tool gives its model the connector's whole record.
    return str(output["content"]) if isinstance(output, dict) else str(output)


@pytest.mark.parametrize("ending", list(ENDINGS))
@pytest.mark.parametrize("writer_kind", list(WRITERS))
@pytest.mark.parametrize("path", list(PATHS))
async def test_the_coordinators_model_reads_the_sub_agents_answer_or_that_it_gave_none(
    path: str, writer_kind: str, ending: str, scripts: Any, adk_model: Any, serve_on_loopback: Any
) -> None:
    connect, expected = PATHS[path]
    writer = WRITERS[writer_kind](ENDINGS[ending], scripts, adk_model)

    with connect(writer, scripts, adk_model, serve_on_loopback) as boss:
        records = [record async for record in boss.arun_a2a_stream("Go.")]

    steps = [record for record in records if record.get("event_type") == A2AStreamEventType.TOOL_RESULT]
    assert len(steps) == 1, records
    text = tool_answer_text(steps[0]["tool_info"]["output"])
    if ending == "failed":
        # The failure as the path reports it, said once.
        assert text.startswith(expected[ending]) and "provider down" in text, text
        assert "Error in agent execution" not in text, text
    else:
        assert task_ids_named(text) == expected[ending]
    assert (steps[0]["metadata"]["status"] == "stopped") == reads_stopped(path, ending), steps[0]
    # The coordinator goes on to its own answer.
    assert records[-1]["content"] == "Done.", records[-1]
