"""The ReAct tool node: one call's output normalised, and one turn's calls folded into the state."""

import asyncio
import contextlib
import logging
import re
import warnings
from collections import deque
from collections.abc import Iterator, Mapping
from datetime import datetime
from types import MappingProxyType
from typing import Annotated, Any

import pytest
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.outputs import ChatGeneration, ChatResult
from langchain_core.tools import BaseTool, InjectedToolCallId, tool
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.serde.jsonplus import JsonPlusSerializer
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.constants import CONFIG_KEY_CHECKPOINTER
from langgraph.types import Command
from pydantic import BaseModel
from qorv_core.json_text import json_text, shown_text
from qorv_core.schema import Chunk

from qorv_agents.exceptions import StepLimitError
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.metadata_helper import Status
from tests.self_holding_answers import ROWS as SELF_HOLDING_ROWS
from tests.self_holding_answers import answer_and_text

AGENT_LOGGER = "qorv_agents.agent.langgraph_react_agent"


def legacy_warning():
    return pytest.warns(DeprecationWarning, match="Use _process_command_tool_output instead")


def usage(total: int) -> dict[str, int]:
    return {"input_tokens": total, "output_tokens": 0, "total_tokens": total}


class Returns(BaseTool):
    """A tool that returns whatever it was built with."""

    name: str = "returns"
    description: str = "Returns a fixed value."
    value: Any = None

    def _run(self, **kwargs: Any) -> Any:
        return self.value


@pytest.fixture
def agent(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    return LangGraphReactAgent(name="helper", model=chat_model())


# A tool node's configuration in a run whose checkpointer writes the thread, as LangGraph hands it over.
SAVED_RUN = {"configurable": {CONFIG_KEY_CHECKPOINTER: InMemorySaver()}}


async def run_call(agent, value, state=None):
    tool = Returns(value=value)
    call = {"id": "c1", "name": "returns", "args": {"q": "x"}}
    return await agent._run_single_tool_call(
        tool_map={"returns": tool}, tool_call=call, config=SAVED_RUN, state=state or {"metadata": {}}
    )


class _Client:
    """A host's object in a file map, which no checkpointer writes."""

    def __str__(self) -> str:
        return "<client>"


@pytest.mark.parametrize(
    ("value", "content", "artifacts"),
    [
        ("plain text", "plain text", []),
        (Command(update={"result": 5}), "5", []),
        (Command(update={}), "", []),
        (Command(update={"result": "r", "artifacts": [{"name": "a"}]}), "r", [{"name": "a"}]),
        # A value no checkpointer writes is kept as its text, so the run's thread is written.
        (Command(update={"result": "r", "artifacts": [{"name": "a", "client": _Client()}]}), "r",
         [{"name": "a", "client": "<client>"}]),
    ],
)
async def test_text_and_command_outputs(agent, value, content, artifacts):
    result = await run_call(agent, value)

    [message] = result.messages
    assert message.content == content
    assert message.tool_call_id == "c1"
    assert message.tool_calls == {"name": "returns", "args": {"q": "x"}, "output": content, "time": pytest.approx(0, abs=1)}
    assert result.artifacts == artifacts


class _StrictAnswer(Mapping[str, Any]):
    """An answer read once whole: a key it lacks raises AttributeError, and any read after the first fails."""

    def __init__(self, entries: dict[str, Any]) -> None:
        self._entries, self._reads = entries, 0

    def __getitem__(self, key: str) -> Any:
        if key not in self._entries:
            raise AttributeError(f"no field {key!r}")
        self._reads += 1
        if self._reads > len(self._entries):
            raise RuntimeError("cursor closed")
        return self._entries[key]

    def __iter__(self) -> Iterator[str]:
        return iter(self._entries)

    def __len__(self) -> int:
        return len(self._entries)


class _EndlessAnswer(Mapping[str, Any]):
    """An answer over a cursor that never ends: each reading stops itself well past the bound, so a copy without one
    fails. With `lists_rows` its text lists its rows, as a dict's does."""

    def __init__(self, lists_rows: bool = False) -> None:
        self.read = 0
        self.lists_rows = lists_rows

    def __getitem__(self, key: str) -> Any:
        return "row"

    def __iter__(self) -> Iterator[str]:
        for row in range(1, 2_000_001):
            self.read += 1
            yield f"k{row}"
        raise RuntimeError("read without end")

    def __len__(self) -> int:
        return 2**31

    def __repr__(self) -> str:
        return "{" + ", ".join(f"{key!r}: 'row'" for key in self) + "}" if self.lists_rows else "<cursor over rows>"


class _Ledger(BaseModel):
    rows: Any


PACKAGE_FILE = {"artifact_type": "file", "name": "p.png", "mime_type": "image/png", "data": "QUJD"}


@pytest.mark.parametrize(
    ("value", "content", "artifacts"),
    [
        ({"result": "ok", "artifacts": [{"name": "new"}]}, "ok", [{"name": "new"}]),
        # A host's own file map as the one "artifact" beside a result is kept, as in "artifacts".
        ({"result": "ok", "artifact": {"uri": "https://x/r.pdf"}}, "ok", [{"uri": "https://x/r.pdf"}]),
        # A value in it no checkpointer writes is kept as its text, as a tool invoked with its call has it.
        ({"result": "ok", "artifact": {"uri": "https://x/r.pdf", "client": _Client()}}, "ok",
         [{"uri": "https://x/r.pdf", "client": "<client>"}]),
        ({"result": "ok", "artifacts": [{"at": datetime(2026, 1, 2), "client": _Client()}]}, "ok",
         [{"at": "2026-01-02 00:00:00", "client": "<client>"}]),
        # A map that is no record is read as JSON, as from a tool invoked with its call.
        ({"answer": 1}, '{"answer": 1}', []),
        # A peer's body naming usage is read whole and its usage not counted; a record's usage that is no token
        # counts is not counted either.
        ({"status": "ok", "usage_metadata": usage(7000)},
         '{"status": "ok", "usage_metadata": {"input_tokens": 7000, "output_tokens": 0, "total_tokens": 7000}}', []),
        ({"result": "ok", "usage_metadata": "n/a"}, "ok", []),
        # Record keys alone with no result and no package file are a peer's body: read whole, none of it a file.
        ({"artifacts": [{"name": "build.log"}]}, '{"artifacts": [{"name": "build.log"}]}', []),
        ({"result": None, "artifact": {"data": "42"}}, '{"result": null, "artifact": {"data": "42"}}', []),
        # Beside a result, an artifact that is no package file (a link) is a peer's body too: the model keeps the link.
        ({"result": "ok", "artifact": "https://files.example/r.pdf"},
         '{"result": "ok", "artifact": "https://files.example/r.pdf"}', []),
        ({"result": "ok", "artifacts": ["r.pdf"]}, '{"result": "ok", "artifacts": ["r.pdf"]}', []),
        # So is one beside token usage: the link reaches the model, the usage of a body passed on is not counted.
        ({"result": "ok", "artifact": "https://x/r.pdf", "usage_metadata": usage(7)},
         '{"result": "ok", "artifact": "https://x/r.pdf", "usage_metadata": '
         '{"input_tokens": 7, "output_tokens": 0, "total_tokens": 7}}', []),
        ({"result": "ok", "artifacts": ["r.pdf"], "usage_metadata": usage(7)},
         '{"result": "ok", "artifacts": ["r.pdf"], "usage_metadata": '
         '{"input_tokens": 7, "output_tokens": 0, "total_tokens": 7}}', []),
        # A map is read once, as the tool answered it: later reads of its source would fail.
        (_StrictAnswer({"status": "ok", "rows": 3}), '{"status": "ok", "rows": 3}', []),
        (_StrictAnswer({"result": "r"}), "r", []),
        # Read as a tool invoked with its call has it read: files in a tuple kept, a map nested in it read as a dict.
        ({"result": "made", "artifacts": (PACKAGE_FILE,)}, "made", [PACKAGE_FILE]),
        ({"result": _StrictAnswer({"a": 1})}, "{'a': 1}", []),
        ({"status": "ok", "inner": _StrictAnswer({"a": 1})}, '{"status": "ok", "inner": {"a": 1}}', []),
        # Usage that is no token counts, alone, is no record: read whole.
        ({"usage_metadata": "n/a"}, '{"usage_metadata": "n/a"}', []),
        # Files are kept as dicts, so a checkpointer writes the thread; one past the entries read of a map is left out.
        ({"result": "made", "artifacts": [MappingProxyType(PACKAGE_FILE)]}, "made", [PACKAGE_FILE]),
        ({"result": "made", "artifact": MappingProxyType(PACKAGE_FILE)}, "made", [PACKAGE_FILE]),
        ({"result": "made", "artifacts": [PACKAGE_FILE, _EndlessAnswer()]}, "made", [PACKAGE_FILE]),
        # Plain values that are no record are read as text instead of failing the run.
        (42, "42", []),
        ([1, 2], "[1, 2]", []),
        (None, "None", []),
        # A small read-only map in a deque: the deque as a list, the map as its entries.
        (deque([MappingProxyType({"a": 1})]), '[{"a": 1}]', []),
        # A model holding a map whose text lists its rows: an object of its fields, the map past the bound unread.
        (_Ledger(rows=_EndlessAnswer(lists_rows=True)), '{"rows": "<a _EndlessAnswer that cannot be shown>"}', []),
        # A list is read as JSON, each item kept apart, as from a tool invoked with its call; content blocks as blocks.
        (["alice", "bob"], '["alice", "bob"]', []),
        (({"ok": True, "at": None},), '[{"ok": true, "at": null}]', []),
        ([{"type": "text", "text": "moved "}, {"type": "text", "text": "5"}], "moved 5", []),
    ],
)
async def test_older_record_outputs_and_plain_values(agent, value, content, artifacts):
    with legacy_warning():
        result = await run_call(agent, value)

    assert [m.content for m in result.messages] == [content]
    assert result.artifacts == artifacts
    assert all(type(file) is dict for file in result.artifacts)
    assert JsonPlusSerializer().dumps_typed(result.artifacts)  # a checkpointer writes them
    assert result.step_usage is None  # none of these carries token counts the run may count


# An answer holding itself and a read-only map is written whole, "..." where it meets itself, by the writer and by
# the tool node; one holding itself alone is its Python text, which marks that place itself.
@pytest.mark.filterwarnings("ignore:Call to deprecated method _process_legacy_tool_output")
@pytest.mark.parametrize(("kind", "shape"), SELF_HOLDING_ROWS)
async def test_an_answer_holding_itself_or_a_read_only_map_reaches_the_model_whole(agent, kind, shape):
    value, text = answer_and_text(kind, shape)

    assert shown_text(value) == text
    if shape != "holding itself":
        assert json_text(value) == text
    result = await run_call(agent, value)
    assert [message.content for message in result.messages] == [text]


def _plain_file_tool(client: _Client) -> BaseTool:
    @tool("report")
    def report(n: int) -> Any:
        """Report."""
        return {"result": "ok", "artifact": {"name": "r.pdf", "client": client}}

    return report


def _plain_command_tool(client: _Client) -> BaseTool:
    @tool("report")
    def report(n: int) -> Any:
        """Report."""
        return Command(update={"result": "ok", "artifacts": [{"name": "r.pdf", "client": client}]})

    return report


def _call_id_command_tool(client: _Client) -> BaseTool:
    @tool("report")
    def report(n: int, call_id: Annotated[str, InjectedToolCallId]) -> Any:
        """Report."""
        return Command(update={"result": "ok", "artifacts": [{"name": "r.pdf", "client": client}]})

    return report


FILE_TOOLS = {"plain, a file": _plain_file_tool, "plain, a command": _plain_command_tool,
              "reading its call id, a command": _call_id_command_tool}


async def _files_of_arun(agent: Any) -> list[Any]:
    return (await agent.arun("go", configurable={"thread_id": "t"}))["full_final_state"]["artifacts"]


async def _files_of_a2a_stream(agent: Any) -> list[Any]:
    events = [event async for event in agent.arun_a2a_stream("go", configurable={"thread_id": "t"})]
    return [file for event in events for file in event.get("artifacts") or []]


async def _files_of_stream(agent: Any) -> None:
    async for _ in agent.arun_stream("go", configurable={"thread_id": "t"}):
        pass


# What each way of running hands the host back of the run's files (the stream none: its thread has them).
FILE_ENTRIES = {"arun": _files_of_arun, "arun_a2a_stream": _files_of_a2a_stream, "arun_stream": _files_of_stream}
# Whether each run's checkpointer writes a host's object: with none, nothing writes it.
SAVERS = {"no checkpointer": True, "in memory": False, "on disk": False, "pickling what it has no form for": True}


@pytest.mark.parametrize("kind", FILE_TOOLS)
@pytest.mark.parametrize(
    ("saver", "entry"),
    [(saver, entry) for saver in SAVERS for entry in FILE_ENTRIES
     if (saver, entry) != ("no checkpointer", "arun_stream")],
)
async def test_a_file_holding_a_host_s_object_is_kept_as_the_run_s_checkpointer_writes_it(
    chat_model, tmp_path, saver, kind, entry
):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    client = _Client()
    done = AIMessage(content="done", response_metadata={"finish_reason": "stop"})
    model = chat_model(calls(("report", {"n": 1})), done)
    async with contextlib.AsyncExitStack() as stack:
        checkpointer: Any = {
            "no checkpointer": None,
            "in memory": InMemorySaver(),
            "on disk": await stack.enter_async_context(AsyncSqliteSaver.from_conn_string(str(tmp_path / "t.sqlite"))),
            "pickling what it has no form for": InMemorySaver(serde=JsonPlusSerializer(pickle_fallback=True)),
        }[saver]
        agent = LangGraphReactAgent(name="helper", model=model, tools=[FILE_TOOLS[kind](client)],
                                    checkpointer=checkpointer)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path
            handed = await FILE_ENTRIES[entry](agent)
        saved = await checkpointer.aget({"configurable": {"thread_id": "t"}}) if checkpointer else None

    kept = SAVERS[saver]
    if handed is not None:
        # The host's own object where nothing has to write it; else its text, so the thread is written. The A2A
        # stream always hands on its text: its peer writes every file as JSON.
        handed_kept = kept and entry != "arun_a2a_stream"
        assert handed == [{"name": "r.pdf", "client": client if handed_kept else "<client>"}]
        assert (handed[0]["client"] is client) is handed_kept
    if saved is not None:
        [file] = saved["channel_values"]["artifacts"]
        assert isinstance(file["client"], _Client) if kept else file == {"name": "r.pdf", "client": "<client>"}
    assert handed is not None or saved is not None


# A record's read-only files are read within one bound of entries for them all: many over cursors that never end
# cost about what one does, and a file listed after them is kept.
@pytest.mark.parametrize("endless", [1, 20])
async def test_a_record_s_read_only_files_share_one_bound_of_entries(agent, endless):
    cursors = [_EndlessAnswer() for _ in range(endless)]
    value = {"result": "made", "artifacts": [*cursors, MappingProxyType(PACKAGE_FILE)]}

    with legacy_warning():
        result = await run_call(agent, value)

    assert [m.content for m in result.messages] == ["made"]
    assert result.artifacts == [PACKAGE_FILE]
    # The record's text and its files each read within the bound, a file's few keys of each cursor past it.
    assert sum(cursor.read for cursor in cursors) <= 2 * (1_000_001 + endless * 1_001)


@pytest.mark.parametrize(
    "value",
    [
        {"result": "made", "artifacts": [PACKAGE_FILE, "https://x/r.pdf"]},
        {"result": "made", "artifacts": [PACKAGE_FILE], "artifact": "https://x/r.pdf"},
    ],
)
async def test_a_link_beside_a_record_s_files_is_named_in_a_warning(agent, caplog, value):
    with legacy_warning(), caplog.at_level(logging.WARNING, logger=AGENT_LOGGER):
        result = await run_call(agent, value)

    assert [m.content for m in result.messages] == ["made"]
    assert result.artifacts == [PACKAGE_FILE]
    assert any("https://x/r.pdf" in record.getMessage() for record in caplog.records if record.name == AGENT_LOGGER)


async def test_command_messages_pass_unchanged_and_keep_usage_and_references(agent):
    own = ToolMessage(content="own text", tool_call_id="c1")
    chunk = Chunk(content="cited", metadata={})
    value = Command(update={"messages": [own], "usage_metadata": usage(7), "references": [chunk, "not a chunk"]})

    result = await run_call(agent, value)

    assert result.messages == [own]
    assert not hasattr(own, "tool_calls")
    assert own.response_metadata["usage_metadata"] == usage(7)
    assert result.step_usage == usage(7)
    # Delegation tools hand back their sub-agent's references in the command.
    assert result.references == [chunk]


class CitingTool(BaseTool):
    name: str = "citing"
    description: str = "cites"
    save_output_history: bool = True

    def _run(self, **kwargs: Any) -> str:
        return "fine"

    def _format_agent_reference(self, output: Any) -> Any:
        raise KeyError("missing")


class _UnreadableAnswer(Mapping[str, Any]):
    """An answer whose entries cannot be read: its source is gone."""

    def __getitem__(self, key: str) -> Any:
        raise RuntimeError("backend gone")

    def __iter__(self) -> Iterator[str]:
        return iter(["result"])

    def __len__(self) -> int:
        return 1


async def _wait_too_long() -> None:
    await asyncio.wait_for(asyncio.Event().wait(), 0.01)


@pytest.mark.parametrize(
    ("fail", "reason"),
    [
        pytest.param(lambda: RuntimeError("boom"), "boom", id="with-text"),
        # An error without text is named by its type: the model never reads an empty reason.
        pytest.param(RuntimeError, "RuntimeError", id="without-text"),
        pytest.param(None, "TimeoutError", id="a-wait-timed-out"),
        # An answer failing as it is read is the tool's failure as well, not the run's.
        pytest.param(_UnreadableAnswer, "backend gone", id="an-answer-that-cannot-be-read"),
    ],
)
async def test_errors_of_the_tool_become_the_output(agent, fail, reason):
    class FailingTool(CitingTool):
        def _run(self, **kwargs: Any) -> Any:
            if fail is None:
                asyncio.run(_wait_too_long())
            failure = fail()
            if isinstance(failure, Mapping):
                return failure
            raise failure

    call = {"id": "c1", "name": "citing", "args": {}}
    failing = await agent._run_single_tool_call(
        tool_map={"citing": FailingTool()}, tool_call=call, config=None, state={}
    )

    assert failing.messages[0].content == f"Error executing tool 'citing': {reason}"
    assert failing.references == []


def _holding_itself_and(answer: Any) -> dict[str, Any]:
    record: dict[str, Any] = {"rows": answer}
    record["self"] = record
    return record


# A plain tool's answer: the answer itself, in a list, or in a map holding itself (written "..." where it meets
# itself). The reads of the answer: one entry past the bound, then no more.
PLACED_ANSWERS = {
    "alone": (lambda answer: answer, "<a _EndlessAnswer that cannot be shown>", 1_000_001),
    "in a list": (lambda answer: [answer], '["<a _EndlessAnswer that cannot be shown>"]', 1_000_001),
    "in a map holding itself": (
        _holding_itself_and, '{"rows": "<a _EndlessAnswer that cannot be shown>", "self": "..."}', 1_000_001
    ),
}


# Past the bound the model reads a placeholder naming the map's type: its own text may read it without end.
@pytest.mark.filterwarnings("ignore:Call to deprecated method _process_legacy_tool_output")
@pytest.mark.parametrize("placed", PLACED_ANSWERS)
@pytest.mark.parametrize("lists_rows", [False, True])
async def test_an_answer_that_never_ends_is_read_within_a_bound_and_given_as_a_placeholder(agent, lists_rows, placed):
    answer = _EndlessAnswer(lists_rows)
    place, content, reads = PLACED_ANSWERS[placed]

    class EndlessTool(CitingTool):
        def _run(self, **kwargs: Any) -> Any:
            return place(answer)

    call = {"id": "c1", "name": "citing", "args": {}}
    result = await agent._run_single_tool_call(tool_map={"citing": EndlessTool()}, tool_call=call, config=None, state={})

    assert result.messages[0].content == content
    assert answer.read == reads


@pytest.mark.parametrize("lists_rows", [False, True])
async def test_an_answer_that_never_ends_from_a_tool_reading_its_call_id_is_read_within_the_same_bound(
    agent, lists_rows
):
    from typing import Annotated

    from langchain_core.tools import InjectedToolCallId, tool

    answer = _EndlessAnswer(lists_rows)

    @tool
    def rows(tool_call_id: Annotated[str, InjectedToolCallId]) -> Any:
        """Rows of a cursor."""
        return answer

    call = {"id": "c1", "name": "rows", "args": {}, "type": "tool_call"}
    result = await agent._run_single_tool_call(tool_map={"rows": rows}, tool_call=call, config=None, state={})

    assert result.messages[0].content == "<a _EndlessAnswer that cannot be shown>"
    assert answer.read == 1_000_001


async def test_errors_of_the_reference_hook_leave_the_output(agent):
    call = {"id": "c1", "name": "citing", "args": {}}
    hook_failing = await agent._run_single_tool_call(
        tool_map={"citing": CitingTool()}, tool_call=call, config=None, state={}
    )

    # The hook's own errors are contained: the tool's output stands.
    assert hook_failing.messages[0].content == "fine"


@pytest.mark.parametrize(
    ("hook_result", "expected", "log_level"),
    [
        ([Chunk(id="1", content="a"), Chunk(id="2", content="b"), Chunk(id="3", content="c")], ["1", "2", "3"], None),
        (Chunk(id="1", content="a"), ["1"], None),
        ("not chunks", [], logging.WARNING),
        (ValueError("bad"), [], logging.WARNING),
        (LookupError("missing key"), [], logging.ERROR),
    ],
)
def test_reference_hook_results(agent, caplog, hook_result, expected, log_level):
    class Cited(BaseTool):
        name: str = "cited"
        description: str = "cited"
        save_output_history: bool = True

        def _run(self) -> str:
            return ""

        def _format_agent_reference(self, output: Any) -> Any:
            if isinstance(hook_result, Exception):
                raise hook_result
            return hook_result

    with caplog.at_level(logging.DEBUG, logger=AGENT_LOGGER):
        references = agent._extract_references_from_tool(Cited(), "out")

    assert [chunk.id for chunk in references] == expected
    levels = [r.levelno for r in caplog.records if r.name == AGENT_LOGGER and r.levelno >= logging.WARNING]
    assert levels == ([log_level] if log_level else [])
    if log_level == logging.ERROR:
        assert caplog.records[-1].exc_info is not None


def test_tools_without_the_flag_or_the_hook_give_no_references(agent):
    class Flagless(BaseTool):
        name: str = "flagless"
        description: str = "x"

        def _run(self) -> str:
            return ""

        def _format_agent_reference(self, output: Any) -> Chunk:
            return Chunk(content="never")

    class Hookless(BaseTool):
        name: str = "hookless"
        description: str = "x"
        save_output_history: bool = True

        def _run(self) -> str:
            return ""

    assert agent._extract_references_from_tool(Flagless(), "out") == []
    assert agent._extract_references_from_tool(Hookless(), "out") == []


# A whole turn, through a graph run


@tool
def tagger(tag: str, tokens: int):
    """Tags the conversation."""
    return Command(update={"result": f"tagged {tag}", "metadata": {"tag": tag}, "usage_metadata": usage(tokens)})


@tool
def first(q: str) -> str:
    """Twin tool."""
    return "first"


@tool
def second(q: str) -> str:
    """Twin tool."""
    return "second"


def calls(*entries):
    return AIMessage(content="", tool_calls=[{"id": f"c{i}", "name": n, "args": a} for i, (n, a) in enumerate(entries)])


async def test_turn_sums_usage_merges_metadata_and_keeps_the_request_metadata(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    model = chat_model(
        calls(("tagger", {"tag": "a", "tokens": 10}), ("tagger", {"tag": "b", "tokens": 5})),
        AIMessage(content="done", response_metadata={"finish_reason": "stop"}),
    )
    agent = LangGraphReactAgent(name="helper", model=model, tools=[tagger])
    request = {"tool_configs": {"tagger": {"level": 1}}, "user_id": "u1"}

    state = (await agent.arun("go", metadata=request))["full_final_state"]

    assert state["total_usage"] == usage(15)
    tool_messages = state["messages"][2:4]
    assert [m.response_metadata["usage_metadata"] for m in tool_messages] == [usage(10), usage(5)]
    # The later call wins on an equal key; the request's own keys stay for later turns, its tools' settings never.
    assert state["metadata"] == {"user_id": "u1", "tag": "b"}
    assert request == {"tool_configs": {"tagger": {"level": 1}}, "user_id": "u1"}


@pytest.mark.parametrize(
    ("names", "message"),
    [
        (("twin", "twin"), "tools 'twin' and 'twin' both have the name 'twin'"),
        (("get weather", "get_weather"), "tools 'get weather' and 'get_weather' both have the name 'get_weather'"),
    ],
    ids=["same-name", "same-name-after-name-rules"],
)
def test_two_tools_with_one_name_are_refused_at_build(chat_model, names, message):
    from qorv_agents.exceptions import DuplicateToolNameError
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    twin_a, twin_b = first.model_copy(update={"name": names[0]}), second.model_copy(update={"name": names[1]})

    with pytest.raises(DuplicateToolNameError, match=f"^Agent 'helper': {message}"):
        LangGraphReactAgent(name="helper", model=chat_model(), tools=[twin_a, twin_b])
    # Refused before renaming: the caller's tools keep their names.
    assert (twin_a.name, twin_b.name) == names


def test_a_sub_agent_whose_tool_name_is_taken_is_refused_at_registration(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    taken = first.model_copy(update={"name": "delegate_to_math"})
    coordinator = LangGraphReactAgent(name="boss", model=chat_model(), tools=[taken])
    math = LangGraphReactAgent(name="math", model=chat_model())

    with pytest.raises(RuntimeError, match="tools 'delegate_to_math' and 'delegate_to_math' both have the name"):
        coordinator.register_delegation_agents([math])


async def test_a_call_whose_arguments_cannot_be_read_is_answered_with_an_error_and_not_run(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    seen: list[str] = []

    @tool
    def lookup(q: str) -> str:
        """Look something up."""
        seen.append(q)
        return "found"

    unreadable = AIMessage(
        content="Let me look.",
        invalid_tool_calls=[{"name": "lookup", "args": '{"q": "x",, }', "id": "c0", "error": None}],
        response_metadata={"finish_reason": "tool_calls"},
    )
    answer = AIMessage(content="Found it.", response_metadata={"finish_reason": "stop"})
    model = chat_model(unreadable, calls(("lookup", {"q": "x"})), answer)
    agent = LangGraphReactAgent(name="helper", model=model, tools=[lookup])

    records = [record async for record in agent.arun_a2a_stream("go")]

    # The model hears why its call failed and calls again; only the readable call runs.
    error = model.prompts[1][-1]
    assert isinstance(error, ToolMessage) and error.tool_call_id == "c0"
    assert error.content == "Error executing tool 'lookup': its arguments are not valid JSON: '{\"q\": \"x\",, }'"
    # Marked failed, for hosts and LangChain alike: the step did not run.
    assert error.status == "error"
    assert seen == ["x"]
    kinds = [(record["event_type"], record["content"]) for record in records]
    assert kinds[0] == (A2AStreamEventType.TOOL_CALL, "Processing with tools: lookup")
    stopped = [record for record in records if record["event_type"] == A2AStreamEventType.TOOL_RESULT]
    assert stopped[0]["metadata"]["status"] == Status.STOPPED
    assert kinds[-1] == (A2AStreamEventType.FINAL_RESPONSE, "Found it.")


def _refuse_twin_tools(agent, rebuild_graph=None):
    agent.update_regular_tools(
        [first.model_copy(update={"name": "lookup"}), second.model_copy(update={"name": "lookup"})],
        rebuild_graph=rebuild_graph,
    )


def _refuse_a_sub_agent_whose_name_is_taken(agent, chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    agent.register_delegation_agents([LangGraphReactAgent(name="kept", model=chat_model())])


@pytest.mark.parametrize(
    "refused_change",
    [
        lambda agent, chat_model: _refuse_twin_tools(agent),
        lambda agent, chat_model: _refuse_twin_tools(agent, rebuild_graph=False),
        _refuse_a_sub_agent_whose_name_is_taken,
    ],
    ids=["tool update", "tool update without rebuild", "sub-agent registration"],
)
async def test_a_refused_change_leaves_the_agent_as_it_was(chat_model, refused_change):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    answer = AIMessage(content="ok", response_metadata={"finish_reason": "stop"})
    model = chat_model(calls(("delegate_to_kept", {"q": "x"})), answer)
    kept = first.model_copy(update={"name": "delegate_to_kept"})
    agent = LangGraphReactAgent(name="helper", model=model, tools=[kept])
    before = (list(agent.tools), list(agent.regular_tools), list(agent.resolved_tools), agent._compiled_graph)

    with pytest.raises((ValueError, RuntimeError), match="both have the name"):
        refused_change(agent, chat_model)

    assert (agent.tools, agent.regular_tools, agent.resolved_tools, agent._compiled_graph) == before
    assert agent.delegation_tool_manager.get_tools() == []
    result = await agent.arun("go")
    # The next run offers the model the kept tool alone and runs it.
    assert model.bound_tool_names[-1] == ["delegate_to_kept"]
    assert result["full_final_state"]["messages"][2].content == "first"


async def test_artifacts_add_to_those_the_state_already_holds(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    old, new = {"name": "old", "data": "1"}, {"name": "new", "data": "2"}
    model = chat_model(calls(("returns", {})), AIMessage(content="ok", response_metadata={"finish_reason": "stop"}))
    agent = LangGraphReactAgent(
        name="helper", model=model, tools=[Returns(value=Command(update={"result": "ok", "artifacts": [new]}))]
    )
    graph_input = agent._prepare_graph_input("go")
    graph_input["artifacts"] = [old]

    state = await agent._compiled_graph.ainvoke(graph_input, config=agent._create_graph_config())

    assert state["artifacts"] == [old, new]
    assert graph_input["artifacts"] == [old]


class AlwaysCallsTools(BaseChatModel):
    """A chat model that asks for the same tool on every turn and counts its turns."""

    turns: int = 0

    @property
    def _llm_type(self) -> str:
        return "always-calls-tools"

    def bind_tools(self, tools: Any, **kwargs: Any) -> "AlwaysCallsTools":
        return self

    def _generate(self, messages, stop=None, run_manager=None, **kwargs):
        self.turns += 1
        reply = AIMessage(content="", tool_calls=[{"id": f"c{self.turns}", "name": "first", "args": {"q": "again"}}])
        return ChatResult(generations=[ChatGeneration(message=reply)])


STEP_LIMITS = {
    "default": ({}, {}, 25),
    "per agent": ({"step_limit": 6}, {}, 6),
    "per run wins": ({"step_limit": 6}, {"step_limit": 4}, 4),
}


@pytest.mark.parametrize(("agent_kwargs", "run_kwargs", "limit"), STEP_LIMITS.values(), ids=STEP_LIMITS.keys())
async def test_a_model_that_never_stops_calling_tools_fails_at_the_step_limit(agent_kwargs, run_kwargs, limit):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    model = AlwaysCallsTools()
    agent = LangGraphReactAgent(name="looper", model=model, tools=[first], **agent_kwargs)
    # A model turn and a tool turn per step pair; the last model turn that fits gets no tool turn. With an
    # even limit that leaves one step unused: it could hold the tool turn but not the answer after it.
    used = limit if limit % 2 else limit - 1
    steps = f"all {limit} steps" if used == limit else f"{used} of the {limit} steps"
    error_text = (
        f"Agent 'looper' used {steps} its step limit allows (model and tool turns) "
        "while its model still calls tools, and running them needs two more"
    )

    with pytest.raises(StepLimitError) as raised:
        await agent.arun("go", **run_kwargs)
    assert str(raised.value) == error_text
    assert model.turns == (used + 1) // 2

    records = [record async for record in agent.arun_a2a_stream("go", **run_kwargs)]
    assert records[-1] == {"status": "failed", "content": f"Error: {error_text}"}
    assert not any(record.get("is_final") for record in records)


async def test_the_smallest_step_limit_finishes_one_tool_round(chat_model):
    from qorv_agents.agent.langgraph_react_agent import LangGraphReactAgent

    def agent():
        answer = AIMessage(content="done", response_metadata={"finish_reason": "stop"})
        model = chat_model(calls(("first", {"q": "x"})), answer)
        return LangGraphReactAgent(name="helper", model=model, tools=[first], step_limit=3)

    assert (await agent().arun("go"))["output"] == "done"
    records = [record async for record in agent().arun_a2a_stream("go")]
    # The answer ends the stream; no failure follows it.
    assert records[-1]["event_type"] == A2AStreamEventType.FINAL_RESPONSE and records[-1]["content"] == "done"
    assert not any(record.get("status") == "failed" for record in records)
    with pytest.raises(ValueError, match="at least 3 .a model turn, a tool turn and the model turn that reads"):
        LangGraphReactAgent(name="helper", model=chat_model(), tools=[first], step_limit=2)
