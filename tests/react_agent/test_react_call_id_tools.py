"""Tools that read their call's id (an argument annotated `InjectedToolCallId`) run in a graph agent, with
LangChain's OpenAI chat model against a local fake provider, through every entry point: each gets the id the
model gave its call, and what it answers (text, a state update, a failure) reaches the model under that id, as
LangGraph's own tool node hands it on. A failure reaches the model as the call's error answer, never in silence.
The package's own tool class reads the id as LangChain's do, in the graph agent and in LangGraph's prebuilt one."""

import asyncio
import json
import warnings
from contextlib import nullcontext
from datetime import UTC, date, datetime
from types import MappingProxyType
from typing import Annotated, Any

import pytest
from langchain_core.messages import AIMessage, ToolMessage
from langchain_core.tools import BaseTool, InjectedToolCallId, tool
from langchain_openai import ChatOpenAI
from langgraph.checkpoint.memory import InMemorySaver
from langgraph.checkpoint.sqlite.aio import AsyncSqliteSaver
from langgraph.types import Command
from pydantic import BaseModel, Field, PrivateAttr, SecretStr
from qorv_core.json_text import json_text

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.types import A2AStreamEventType
from qorv_agents.tools.base import BaseTool as PackageBaseTool
from qorv_agents.utils.artifact_helpers import ArtifactHandler, create_artifact_response
from qorv_agents.utils.token_usage_helper import USAGE_METADATA_KEY

from tests.answer_entries import ANSWER_ENTRIES
from tests.deep_results import DEEP_RESULTS, nested, shows_whole
from tests.unfinished_turns import ANSWER, ScriptedStreamingChatModel


@tool
def move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> str:
    """Move an amount to savings."""
    return f"moved {amount} under {call_id}"


@tool("move")
def move_by_command(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> Command:
    """Move an amount to savings."""
    return Command(update={"messages": [ToolMessage(f"moved {amount} under {call_id}", tool_call_id=call_id)]})


@tool("move")
def failing_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> str:
    """Move an amount to savings."""
    raise ValueError(f"no account for {amount} under {call_id}")


class MoveArguments(BaseModel):
    amount: int
    tool_call_id: Annotated[str, InjectedToolCallId]


class Move(BaseTool):
    """A tool class whose arguments' schema takes the call's id."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments

    def _run(self, amount: int, tool_call_id: Annotated[str, InjectedToolCallId]) -> str:
        return f"moved {amount} under {tool_call_id}"


class PackageMove(PackageBaseTool):
    """The package's own tool class, whose arguments' schema takes the call's id."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments

    async def _arun(self, amount: int, tool_call_id: str | None = None) -> str:
        return f"moved {amount} under {tool_call_id}"


# Levels well past the interpreter's recursion limit.
DEEP_LIST_LEVELS = 10_000


@tool("move")
def deep_list_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> list[Any]:
    """Move an amount to savings."""
    value: Any = f"moved {amount}"
    for _ in range(DEEP_LIST_LEVELS):
        value = [value]
    return value


# A text the tool answers is its text, though it is JSON naming a result and files: never read as a record.
RECORD_LIKE_TEXT = json.dumps({"result": "moved 5", "artifacts": [{"name": "x.txt", "data": "eA=="}]})


@tool("move")
def record_like_text_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> str:
    """Move an amount to savings."""
    return RECORD_LIKE_TEXT


@tool("move")
def handling_record_like_text_move(amount: int) -> str:
    """Move an amount to savings."""
    return RECORD_LIKE_TEXT


handling_record_like_text_move.handle_tool_error = True


class AmountArguments(BaseModel):
    amount: int


class PackageChart(PackageBaseTool):
    """The package's tool class given its arguments alone, answering content for the model and a picture beside it."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = AmountArguments

    async def _arun(self, amount: int) -> tuple[str, bytes]:
        return f"charted {amount}", b"\x89PNG" + bytes(1000)


# Each tool, and the text the model must get for the call whose id is given.
TOOLS: dict[str, tuple[Any, str]] = {
    "a decorated function": (move, "moved 5 under {id}"),
    "a tool class": (Move(), "moved 5 under {id}"),
    "the package's tool class": (PackageMove(), "moved 5 under {id}"),
    "a state update": (move_by_command, "moved 5 under {id}"),
    "a failure": (failing_move, "Error executing tool 'move': no account for 5 under {id}"),
    "a list nested deep": (deep_list_move, "[" * DEEP_LIST_LEVELS + '"moved 5"' + "]" * DEEP_LIST_LEVELS),
    "a JSON text naming a result": (record_like_text_move, RECORD_LIKE_TEXT.replace("{", "{{").replace("}", "}}")),
    "a tool handling its failures, a JSON text": (
        handling_record_like_text_move, RECORD_LIKE_TEXT.replace("{", "{{").replace("}", "}}")
    ),
    # The model reads the content alone: the artifact is the host's.
    "the package's tool class answering content and an artifact": (
        PackageChart(response_format="content_and_artifact"), "charted 5"
    ),
}


@pytest.mark.parametrize("entry", ANSWER_ENTRIES)
@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("kind", TOOLS)
async def test_a_tool_reading_its_call_id_runs_under_the_model_s_id(
    fake_openai, serve_on_loopback, kind, streaming, entry
):
    the_tool, expected = TOOLS[kind]
    key = fake_openai.script({"tool": "move", "args": {"amount": 5}}, {"text": ANSWER})
    model = ChatOpenAI(model="test-model", base_url=fake_openai.base_url, api_key=SecretStr(key), max_retries=0,
                       streaming=streaming)
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool])

    # The fake provider streams the answer word by word, each with a blank after it.
    assert (await ANSWER_ENTRIES[entry](agent, serve_on_loopback)).strip() == ANSWER

    first, second = fake_openai.requests[key]
    assert first["tools"][0]["function"]["parameters"]["properties"] == {"amount": {"type": "integer"}}
    [asked] = [message for message in second["messages"] if message["role"] == "assistant"]
    [answered] = [message for message in second["messages"] if message["role"] == "tool"]
    call_id = asked["tool_calls"][0]["id"]
    assert answered["tool_call_id"] == call_id
    assert answered["content"] == expected.format(id=call_id)


# LangGraph's prebuilt agent lets a tool's failure end the run; the tools that answer are run there.
@pytest.mark.parametrize("kind", ["a decorated function", "a tool class", "the package's tool class", "a state update"])
async def test_a_tool_reading_its_call_id_answers_under_that_id_in_langgraph_s_prebuilt_agent(kind):
    from langgraph.prebuilt import create_react_agent

    the_tool, expected = TOOLS[kind]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_7"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    with warnings.catch_warnings():
        # Moved to another package in LangGraph 1.0; still the prebuilt agent hosts use.
        warnings.simplefilter("ignore")
        graph = create_react_agent(model, [the_tool])

    state = await graph.ainvoke({"messages": [("user", "Move 5.")]})

    [answered] = [message for message in state["messages"] if isinstance(message, ToolMessage)]
    assert (answered.tool_call_id, answered.status) == ("call_7", "success")
    assert answered.content == expected.format(id="call_7")
    assert state["messages"][-1].content == "done"


PICTURE = b"PNG" * 3
USAGE = {"input_tokens": 1000, "output_tokens": 500, "total_tokens": 1500}


def _drawing(amount: int) -> dict[str, Any]:
    return create_artifact_response(result=f"drew {amount}", artifact_data=PICTURE, artifact_name="p.png")


def _costing(amount: int) -> dict[str, Any]:
    return {"result": f"drew {amount}", USAGE_METADATA_KEY: USAGE}


class PackageRecordTool(PackageBaseTool):
    """The package's tool class reading the call's id and returning what `answer` gives."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments
    answer: Any = None

    async def _arun(self, amount: int, tool_call_id: str | None = None) -> Any:
        return self.answer(amount)


def _langchain_record_tool(answer: Any) -> BaseTool:
    @tool("move")
    def record_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> Any:
        """Move an amount to savings."""
        return answer(amount)

    return record_move


def _langchain_async_record_tool(answer: Any) -> BaseTool:
    @tool("move")
    async def record_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> Any:
        """Move an amount to savings."""
        return answer(amount)

    return record_move


def _plain_record_tool(answer: Any) -> BaseTool:
    @tool("move")
    def record_move(amount: int) -> Any:
        """Move an amount to savings."""
        return answer(amount)

    return record_move


def _handling_record_tool(answer: Any) -> BaseTool:
    """A LangChain tool given its arguments alone that handles its own failures: it is invoked with its call."""

    @tool("move")
    def record_move(amount: int) -> Any:
        """Move an amount to savings."""
        return answer(amount)

    record_move.handle_tool_error = True
    return record_move


class LangChainRecordTool(BaseTool):
    """A LangChain tool class reading the call's id and returning what `answer` gives."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments
    answer: Any = None

    def _run(self, amount: int, tool_call_id: str) -> Any:
        return self.answer(amount)


# A tool reading its call id hands the agent its record as a tool given its arguments does: the model reads the
# "result" text, the files reach the thread, the usage is counted. A text that only looks like JSON stays text.
RECORD_ROWS = {
    "package tool, files": (PackageRecordTool(answer=_drawing), "drew 5", ["p.png"], None),
    "package tool, usage": (PackageRecordTool(answer=_costing), "drew 5", [], USAGE),
    "LangChain tool, files": (_langchain_record_tool(_drawing), "drew 5", ["p.png"], None),
    "LangChain tool, usage": (_langchain_record_tool(_costing), "drew 5", [], USAGE),
    "LangChain tool, JSON text": (_langchain_record_tool(lambda amount: f'{{"amount": {amount}}}'), '{"amount": 5}',
                                  [], None),
}


class _ClosedRow:
    """A value whose text fails (its session closed) while its repr works."""

    def __repr__(self) -> str:
        return "_ClosedRow()"

    def __str__(self) -> str:
        raise RuntimeError("session closed")


class _Unshowable:
    """A value with no text at all: its text and its repr fail."""

    def __repr__(self) -> str:
        raise RuntimeError("no text")

    __str__ = __repr__


# The package's tool class writes a record also holding values or map keys JSON cannot write with those values and
# keys as their text (a value whose text fails as its repr): it keeps its files.
UNWRITABLE = {"a time": datetime(2026, 1, 2, tzinfo=UTC), "a set": {"savings"}, "bytes": b"\x00raw",
              "a date as a key": {date(2026, 1, 1): 5}, "a pair as a key": [{(1, 2): "x"}],
              "a value whose text fails": _ClosedRow()}
for _kind, _value in UNWRITABLE.items():
    def _drawing_with(amount: int, value: Any = _value) -> dict[str, Any]:
        return {**_drawing(amount), "extra": value}

    RECORD_ROWS[f"package tool, files and {_kind}"] = (PackageRecordTool(answer=_drawing_with), "drew 5", ["p.png"], None)
    # LangChain's tools write such a record as its Python text: the agent writes it where LangChain would.
    for _maker, _name in ((_langchain_record_tool, "LangChain tool"),
                          (_langchain_async_record_tool, "async LangChain tool"),
                          (lambda answer: LangChainRecordTool(answer=answer), "LangChain tool class"),
                          (_handling_record_tool, "LangChain tool handling its failures")):
        RECORD_ROWS[f"{_name}, files and {_kind}"] = (_maker(_drawing_with), "drew 5", ["p.png"], None)

# An entry of a record's files that is no map (a file's name alone) is left out, the run going on.
def _drawing_and_a_name(amount: int) -> dict[str, Any]:
    drawing = _drawing(amount)
    return {**drawing, "artifacts": [*drawing["artifacts"], "r.txt"]}


for _maker, _name in ((lambda answer: PackageRecordTool(answer=answer), "package tool"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, files and a file that is no map"] = (_maker(_drawing_and_a_name), "drew 5", ["p.png"], None)



@tool("move")
def own_message_move(amount: int, call_id: Annotated[str, InjectedToolCallId]) -> ToolMessage:
    """Move an amount to savings."""
    return ToolMessage(content=json.dumps(_drawing(amount)), tool_call_id=call_id, name="move")


def _own_message(amount: int) -> ToolMessage:
    return ToolMessage(content=json.dumps(_drawing(amount)), tool_call_id="call_9", name="move")


# A message the tool built itself holding a record's JSON is read as the record (its files kept).
RECORD_ROWS["LangChain tool, its own message holding a record"] = (own_message_move, "drew 5", ["p.png"], None)

# A text answer stays the tool's text on every path, though it is JSON naming a result and files (a body passed on).
for _maker, _name in ((lambda answer: PackageRecordTool(answer=answer), "package tool"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, files and its own message"] = (_maker(_own_message), "drew 5", ["p.png"], None)
    RECORD_ROWS[f"{_name}, files and a JSON text naming files"] = (
        _maker(lambda amount: RECORD_LIKE_TEXT), RECORD_LIKE_TEXT, [], None
    )
    # A value JSON cannot write, answered on its own, is given as LangChain writes it: its text, unquoted.
    # A value whose text fails is given as its repr, one with no text at all as a placeholder: neither quoted.
    for _kind, _value, _text in (("a model", MoveArguments(amount=5, tool_call_id="c"), "amount=5 tool_call_id='c'"),
                                 ("a set", {5}, "{5}"),
                                 ("a value whose text fails", _ClosedRow(), "_ClosedRow()"),
                                 ("a set with no text", {_Unshowable()}, "<a set that cannot be shown>")):
        RECORD_ROWS[f"{_name}, {_kind}"] = (_maker(lambda amount, value=_value: value), _text, [], None)

# An int past Python's limit on an int's digits as text stands as a placeholder where it is, the rest kept.
RECORD_ROWS["LangChain tool, a huge int beside data"] = (
    _langchain_record_tool(lambda amount: {"id": "A-17", "n": -(10**5000)}),
    '{"id": "A-17", "n": "<an int that cannot be shown>"}', [], None
)

# A record as a read-only map is written and read back as a dict is, its files kept, on every path.
for _maker, _name in ((_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, files in a read-only map"] = (
        _maker(lambda amount: MappingProxyType(_drawing(amount))), "drew 5", ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, files each a read-only map"] = (
        _maker(lambda amount: {**_drawing(amount),
                               "artifacts": [MappingProxyType(file) for file in _drawing(amount)["artifacts"]]}),
        "drew 5", ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, data holding a read-only map"] = (
        _maker(lambda amount: {"orders": MappingProxyType({"id": 7, "to": "Berlin"})}),
        '{"orders": {"id": 7, "to": "Berlin"}}', [], None
    )
    # A record's files are read apart from its text: a read-only file stays a file after a result of 100,000
    # read-only rows (all the maps of that kind one writing reads), and so does each of 100,001 read-only files.
    RECORD_ROWS[f"{_name}, a read-only file after 100,000 read-only rows"] = (
        _maker(lambda amount: {"result": [MappingProxyType({"id": row}) for row in range(100_000)],
                               "artifacts": [MappingProxyType(file) for file in _drawing(amount)["artifacts"]]}),
        str([{"id": row} for row in range(100_000)]), ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, 100,001 read-only files"] = (
        _maker(lambda amount: {"result": f"drew {amount}",
                               "artifacts": [MappingProxyType({**_drawing(amount)["artifacts"][0], "name": f"p{row}.png"})
                                             for row in range(100_001)]}),
        "drew 5", [f"p{row}.png" for row in range(100_001)], None
    )


class PackageArgumentsTool(PackageBaseTool):
    """The package's tool class given its arguments alone (none reads the call's id), returning what `answer` gives."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = AmountArguments
    answer: Any = None

    async def _arun(self, amount: int) -> Any:
        return self.answer(amount)


# A peer's body passed on is no record, though it names a "result": the model reads it whole, its error too.
PEER_FAILURE = {"jsonrpc": "2.0", "id": 1, "result": None, "error": {"code": -32601, "message": "Method not found"}}
PEER_ROWS = {"result": "ok", "status": 200, "rows": [1, 2]}
# A peer's listing of its own "artifacts" (no files the package wrote) is a body passed on too.
PEER_LISTING = {"total_count": 1, "artifacts": [{"id": 11, "name": "build", "size_in_bytes": 556}]}
PEER_ARTIFACTS = {"artifacts": [{"name": "build.log", "url": "https://ci.example/1"}]}


# What the model reads of a record holding files and no "result": the files without their data.
FILE_WITHOUT_DATA = {"artifact_type": "file", "name": "p.png", "description": "", "mime_type": "image/png",
                     "metadata": None}
FILES_ALONE_TEXT = json.dumps({"artifacts": [FILE_WITHOUT_DATA]})
# With a null "result" beside another key, the model reads that key too (an error is not lost).
NULL_RESULT_TEXT = json.dumps({"result": None, "artifacts": [FILE_WITHOUT_DATA], "error": "quota exceeded"})


def _message_of(body: dict[str, Any]) -> Any:
    return lambda amount: ToolMessage(content=json.dumps(body), tool_call_id="call_9", name="move")


for _maker, _name in ((lambda answer: PackageRecordTool(answer=answer), "package tool"),
                      (lambda answer: PackageArgumentsTool(answer=answer), "package tool given its arguments"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    for _kind, _body in (("a peer's failure", PEER_FAILURE), ("a peer's rows", PEER_ROWS),
                         ("a peer's listing", PEER_LISTING)):
        RECORD_ROWS[f"{_name}, its own message passing on {_kind}"] = (
            _maker(_message_of(_body)), json.dumps(_body), [], None
        )
# Its own message holding a record is read as the record on every tool kind, the package's given its arguments too,
# its text a string or one text block.
RECORD_ROWS["package tool given its arguments, files and its own message"] = (
    PackageArgumentsTool(answer=_own_message), "drew 5", ["p.png"], None
)


def _own_message_of_a_block(amount: int) -> ToolMessage:
    block = {"type": "text", "text": json.dumps(_drawing(amount))}
    return ToolMessage(content=[block], tool_call_id="call_9", name="move")


for _maker, _name in ((lambda answer: PackageRecordTool(answer=answer), "package tool"),
                      (lambda answer: PackageArgumentsTool(answer=answer), "package tool given its arguments"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, files and its own message of a text block"] = (
        _maker(_own_message_of_a_block), "drew 5", ["p.png"], None
    )
for _maker, _name in ((lambda answer: PackageRecordTool(answer=answer), "package tool"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, a peer's failure as a map"] = (_maker(lambda amount: PEER_FAILURE), json.dumps(PEER_FAILURE),
                                                          [], None)
    RECORD_ROWS[f"{_name}, a peer's listing as a map"] = (_maker(lambda amount: PEER_LISTING), json.dumps(PEER_LISTING),
                                                          [], None)
    # A peer's body of record keys alone, carrying none of the package's files, is read whole (its "data" too):
    # nothing in it is the run's files.
    for _kind, _body in (("data in its artifact", {"artifact": {"id": 3, "data": "the answer is 42"}}),
                         ("data beside a null result", {"result": None, "artifact": {"data": "the answer is 42"}}),
                         ("a listing of its artifacts", PEER_ARTIFACTS)):
        RECORD_ROWS[f"{_name}, a peer's body with {_kind}"] = (_maker(lambda amount, body=_body: body),
                                                               json.dumps(_body), [], None)
    # Beside the package's files and no result, an entry that is no file (a peer's listing) is read whole and is
    # none of the run's files.
    RECORD_ROWS[f"{_name}, files and a listing entry"] = (
        _maker(lambda amount: {"artifacts": [*_drawing(amount)["artifacts"], *PEER_ARTIFACTS["artifacts"]]}),
        json.dumps({"artifacts": [FILE_WITHOUT_DATA, *PEER_ARTIFACTS["artifacts"]]}), ["p.png"], None
    )
    # The package's record beside another key is known by what it carries: one file as the handler gives it, usage
    # beside its "result".
    RECORD_ROWS[f"{_name}, a file as the handler gives it"] = (
        _maker(lambda amount: ArtifactHandler().create_artifact(result=f"drew {amount}", data=PICTURE,
                                                                artifact_name="p.png")), "drew 5", ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, usage and the model's name"] = (
        _maker(lambda amount: {**_costing(amount), "model": "sub-llm"}), "drew 5", [], USAGE
    )
    # A link as its artifact beside usage is a peer's body: the model reads the link, the usage is not counted.
    RECORD_ROWS[f"{_name}, usage and a link"] = (
        _maker(lambda amount: {**_costing(amount), "artifact": "https://x/r.pdf"}),
        json.dumps({**_costing(5), "artifact": "https://x/r.pdf"}), [], None
    )
    # Files alone: the model reads the record with each file named, its data left out; the files are kept.
    RECORD_ROWS[f"{_name}, files and no result"] = (
        _maker(lambda amount: {"artifacts": _drawing(amount)["artifacts"]}), FILES_ALONE_TEXT, ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, files and no result, each a read-only map"] = (
        _maker(lambda amount: {"artifacts": [MappingProxyType(file) for file in _drawing(amount)["artifacts"]]}),
        FILES_ALONE_TEXT, ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, files and an error beside a null result"] = (
        _maker(lambda amount: {**_drawing(amount), "result": None, "error": "quota exceeded"}), NULL_RESULT_TEXT,
        ["p.png"], None
    )
    # Only token counts are usage: a record's other "usage" is not counted, its files kept.
    RECORD_ROWS[f"{_name}, files and usage that is no counts"] = (
        _maker(lambda amount: {**_drawing(amount), USAGE_METADATA_KEY: "n/a"}), "drew 5", ["p.png"], None
    )

# The files of a record in a tuple are kept on every tool kind; usage that is no counts alone is read whole.
for _maker, _name in ((lambda answer: PackageArgumentsTool(answer=answer), "package tool given its arguments"),
                      (_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, files in a tuple"] = (
        _maker(lambda amount: {**_drawing(amount), "artifacts": tuple(_drawing(amount)["artifacts"])}), "drew 5",
        ["p.png"], None
    )
for _maker, _name in ((_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, usage that is no counts alone"] = (
        _maker(lambda amount: {USAGE_METADATA_KEY: "n/a"}), json.dumps({USAGE_METADATA_KEY: "n/a"}), [], None
    )

# A list is read as JSON on every tool kind, each item kept apart; a list of content blocks is read as blocks.
for _maker, _name in ((_langchain_record_tool, "LangChain tool"),
                      (_handling_record_tool, "LangChain tool handling its failures")):
    RECORD_ROWS[f"{_name}, a list of texts"] = (_maker(lambda amount: ["alice", "bob", "carol"]),
                                                '["alice", "bob", "carol"]', [], None)
    RECORD_ROWS[f"{_name}, a list of maps"] = (_maker(lambda amount: [{"ok": True, "at": None}]),
                                               '[{"ok": true, "at": null}]', [], None)
    RECORD_ROWS[f"{_name}, a list of text blocks"] = (
        _maker(lambda amount: [{"type": "text", "text": "moved "}, {"type": "text", "text": "5"}]), "moved 5", [], None
    )


def _read_only_file(amount: int) -> dict[str, Any]:
    made = ArtifactHandler().create_artifact(result=f"drew {amount}", data=PICTURE, artifact_name="p.png")
    return {**made, "artifact": MappingProxyType(made["artifact"])}


# A tool given its arguments keeps its answer's files as it gave them: one that is a read-only map is kept as a dict,
# so the checkpointer writes the thread.
for _maker, _name in ((lambda answer: PackageArgumentsTool(answer=answer), "package tool given its arguments"),
                      (_plain_record_tool, "LangChain tool not reading the id")):
    RECORD_ROWS[f"{_name}, files each a read-only map"] = (
        _maker(lambda amount: {**_drawing(amount),
                               "artifacts": [MappingProxyType(file) for file in _drawing(amount)["artifacts"]]}),
        "drew 5", ["p.png"], None
    )
    RECORD_ROWS[f"{_name}, a read-only file as the handler gives it"] = (_maker(_read_only_file), "drew 5", ["p.png"],
                                                                          None)
    RECORD_ROWS[f"{_name}, files and no result, each a read-only map"] = (
        _maker(lambda amount: {"artifacts": [MappingProxyType(file) for file in _drawing(amount)["artifacts"]]}),
        FILES_ALONE_TEXT, ["p.png"], None
    )


@pytest.mark.parametrize("row", RECORD_ROWS)
async def test_a_tool_reading_its_call_id_returns_its_record_to_the_agent(row):
    the_tool, model_reads, files, usage = RECORD_ROWS[row]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    saver = InMemorySaver()
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool],
                                checkpointer=saver)

    # A record (and `create_artifact_response`) takes the older tools' path, which warns as it does for a tool
    # given its arguments.
    record = files or usage
    with pytest.warns(DeprecationWarning) if record else nullcontext():
        await agent.arun("Move 5.", configurable={"thread_id": row})

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert (answered.tool_call_id, answered.content) == ("call_9", model_reads)
    checkpoint = saver.get({"configurable": {"thread_id": row}})
    assert checkpoint is not None
    state = checkpoint["channel_values"]
    assert [artifact["name"] for artifact in state.get("artifacts") or []] == files
    assert state.get("total_usage") == usage


# What a run's stream shows of a tool's answer, on every tool kind: what the model reads, never the whole record
# with its files' data, nor a map's Python text.
STREAMED_ROWS = {
    row: RECORD_ROWS[row][:2]
    for row in ("LangChain tool not reading the id, files each a read-only map", "LangChain tool, files and no result",
                "package tool, files and no result", "package tool given its arguments, files in a tuple",
                "LangChain tool, its own message holding a record", "LangChain tool, usage and a link",
                "LangChain tool, files and a JSON text naming files",
                "LangChain tool handling its failures, a list of texts")
}
STREAMED_ROWS["LangChain tool not reading the id, a map"] = (
    _plain_record_tool(lambda amount: {"city": "Zürich", "ok": True, "at": None}),
    '{"city": "Zürich", "ok": true, "at": null}',
)
STREAMED_ROWS["LangChain tool not reading the id, a list of texts"] = (
    _plain_record_tool(lambda amount: ["alice", "bob"]), '["alice", "bob"]'
)
# Its content alone, as LangChain's own tool of that format reports it: the artifact (a picture) is the host's.
STREAMED_ROWS["package tool given its arguments, content and an artifact"] = (
    PackageChart(response_format="content_and_artifact"), "charted 5"
)


@pytest.mark.parametrize("row", STREAMED_ROWS)
async def test_the_stream_shows_a_tool_s_answer_as_the_model_reads_it(row):
    the_tool, model_reads = STREAMED_ROWS[row]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path
        streamed = [item async for item in agent.arun_stream("Move 5.")]

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert answered.content == model_reads
    assert [item["tool_output"] for item in streamed if isinstance(item, dict) and "tool_output" in item] == [
        model_reads
    ]


async def _stream(agent: Any, thread_id: str) -> None:
    async for _ in agent.arun_stream("Move 5.", configurable={"thread_id": thread_id}):
        pass


async def _a2a_stream(agent: Any, thread_id: str) -> None:
    async for _ in agent.arun_a2a_stream("Move 5.", configurable={"thread_id": thread_id}):
        pass


# Every way a host runs the agent; the record is written once, where the call's answer is built.
ENTRIES = {
    "arun": lambda agent, thread_id: agent.arun("Move 5.", configurable={"thread_id": thread_id}),
    "run": lambda agent, thread_id: asyncio.to_thread(agent.run, "Move 5.", configurable={"thread_id": thread_id}),
    "arun_stream": _stream,
    "arun_a2a_stream": _a2a_stream,
    # A host's thread running a loop of its own.
    "a host's thread": lambda agent, thread_id: asyncio.to_thread(
        asyncio.run, agent.arun("Move 5.", configurable={"thread_id": thread_id})
    ),
}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("maker", ["package tool", "LangChain tool", "LangChain tool handling its failures"])
@pytest.mark.parametrize("kind", ["a time", "a date as a key", "a value whose text fails", "a JSON text naming files",
                                  "its own message", "a file that is no map", "no result",
                                  "an error beside a null result"])
async def test_a_record_json_cannot_write_keeps_its_files_on_every_entry(kind, maker, entry):
    the_tool, model_reads, files, _ = RECORD_ROWS[f"{maker}, files and {kind}"]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    saver = InMemorySaver()
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool],
                                checkpointer=saver)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path, as the table above shows
        await ENTRIES[entry](agent, entry)

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert (answered.content, answered.status) == (model_reads, "success")
    checkpoint = saver.get({"configurable": {"thread_id": entry}})
    assert checkpoint is not None
    assert [artifact["name"] for artifact in checkpoint["channel_values"].get("artifacts") or []] == files


@pytest.mark.parametrize("entry", ["arun", "arun_stream", "arun_a2a_stream"])
@pytest.mark.parametrize("row", ["package tool given its arguments, files each a read-only map",
                                 "LangChain tool not reading the id, a read-only file as the handler gives it",
                                 "LangChain tool handling its failures, files and no result, each a read-only map"])
async def test_a_read_only_file_is_written_to_a_thread_on_disk_on_every_entry(row, entry, tmp_path):
    the_tool, model_reads, files, _ = RECORD_ROWS[row]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    async with AsyncSqliteSaver.from_conn_string(str(tmp_path / "threads.sqlite")) as saver:
        agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool],
                                    checkpointer=saver)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path, as the tables above show
            await ENTRIES[entry](agent, entry)
        checkpoint = await saver.aget({"configurable": {"thread_id": entry}})

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert (answered.content, answered.status) == (model_reads, "success")
    assert checkpoint is not None
    assert [artifact["name"] for artifact in checkpoint["channel_values"].get("artifacts") or []] == files


# A map whose keys JSON writes as one text keeps every value: a key written as its text (or as JSON writes a
# number) where another key already is that text is told apart by a number ("#2"); keys that are text stand.
KEYS_OF_ONE_TEXT = {
    "a date and its text": ({date(2026, 1, 1): 5, "2026-01-01": 6}, {"2026-01-01#2": 5, "2026-01-01": 6}),
    "a number and its text": ({1: "a", "1": "b"}, {"1#2": "a", "1": "b"}),
    "a truth and its text": ({True: "a", "true": "b"}, {"true#2": "a", "true": "b"}),
    "the next number taken": ({(1, 2): "a", "(1, 2)": "b", "(1, 2)#2": "c"},
                              {"(1, 2)#3": "a", "(1, 2)": "b", "(1, 2)#2": "c"}),
    "three keys of one text": ({_ClosedRow(): 1, "_ClosedRow()": 2, _ClosedRow(): 3},
                               {"_ClosedRow()#2": 1, "_ClosedRow()": 2, "_ClosedRow()#3": 3}),
    "in a list": ([{1: "a", "1": "b"}], [{"1#2": "a", "1": "b"}]),
    "keys of their own texts": ({date(2026, 1, 1): 5, 2: "x"}, {"2026-01-01": 5, "2": "x"}),
}
KEYED_TOOLS = {
    "package tool": lambda answer: PackageRecordTool(answer=answer),
    "LangChain tool": _langchain_record_tool,
    "LangChain tool class": lambda answer: LangChainRecordTool(answer=answer),
}


@pytest.mark.parametrize("maker", KEYED_TOOLS)
@pytest.mark.parametrize("row", KEYS_OF_ONE_TEXT)
async def test_a_map_whose_keys_are_written_as_one_text_keeps_every_value(row, maker):
    given, written = KEYS_OF_ONE_TEXT[row]
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    the_tool = KEYED_TOOLS[maker](lambda amount: {"moved": given})
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool])

    await agent.arun("Move 5.")

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    assert json.loads(answered.content) == {"moved": written}


DEEP_TOOLS = {
    **KEYED_TOOLS,
    "LangChain tool not reading the id": _plain_record_tool,
    "LangChain tool handling its failures": _handling_record_tool,
    # A list or a tuple is no record: LangChain writes it as text.
    "LangChain tool answering a list": lambda answer: _langchain_record_tool(lambda amount: [answer(amount)]),
    "LangChain tool answering a tuple": lambda answer: _langchain_record_tool(lambda amount: (answer(amount),)),
}


@pytest.mark.parametrize("maker", DEEP_TOOLS)
@pytest.mark.parametrize("row", DEEP_RESULTS)
async def test_a_deeply_nested_answer_reaches_the_model_whole(row, maker):
    levels, innermost = DEEP_RESULTS[row]
    answer = nested(levels(), innermost)
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model,
                                tools=[DEEP_TOOLS[maker](lambda amount: answer)])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path, as the tables above show
        await agent.arun("Move 5.")

    [answered] = [message for message in model.prompts[-1] if isinstance(message, ToolMessage)]
    # As JSON text, or as Python's text where the tool's path writes that.
    assert shows_whole(answered.content, levels())


@pytest.mark.parametrize("row", DEEP_RESULTS)
async def test_a_file_whose_data_is_nested_deep_reaches_the_a2a_stream(row):
    levels, innermost = DEEP_RESULTS[row]
    data = nested(levels(), innermost)
    the_tool = _plain_record_tool(lambda amount: {"result": "drew 5", "artifacts": [
        {"name": "deep.json", "mime_type": "application/json", "data": data}]})
    call = {"name": "move", "args": {"amount": 5}, "id": "call_9"}
    model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
    agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool])

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path, as the tables above show
        events = [event async for event in agent.arun_a2a_stream("Move 5.")]

    # Whole, every level kept: as it is, or as its JSON read back where JSON cannot write it as it is (a date key).
    [(name, handed)] = [(artifact["name"], artifact["data"]) for event in events
                        for artifact in event.get("artifacts") or []]
    assert name == "deep.json" and (handed is data or shows_whole(json_text(handed), levels()))
    assert events[-1]["event_type"] == A2AStreamEventType.FINAL_RESPONSE


class CountingMove(BaseTool):
    """A LangChain tool class reading the call's id that keeps state on itself: a count of its calls and a client
    it opens on its first call and reuses."""

    name: str = "move"
    description: str = "Move an amount to savings."
    args_schema: type[BaseModel] = MoveArguments
    answer: Any = None
    calls: int = 0
    opened: list[object] = Field(default_factory=list)
    _client: object | None = PrivateAttr(default=None)

    def _run(self, amount: int, tool_call_id: str) -> Any:
        self._count()
        return self.answer(amount)

    def _count(self) -> None:
        if self._client is None:
            self._client = object()
            self.opened.append(self._client)
        self.calls += 1


class AsyncCountingMove(CountingMove):
    async def _arun(self, amount: int, tool_call_id: str) -> Any:
        return self._run(amount, tool_call_id)


class InvokeCountingMove(CountingMove):
    """Counts its calls in its own `invoke` and `ainvoke`, which a graph's tool node calls with the tool call."""

    def _run(self, amount: int, tool_call_id: str) -> Any:
        return self.answer(amount)

    def invoke(self, *args: Any, **kwargs: Any) -> Any:
        self._count()
        return super().invoke(*args, **kwargs)

    async def ainvoke(self, *args: Any, **kwargs: Any) -> Any:
        self._count()
        return await super().ainvoke(*args, **kwargs)


def _drawing_at_a_time(amount: int) -> dict[str, Any]:
    return {**_drawing(amount), "extra": datetime(2026, 1, 2, tzinfo=UTC)}


# The host's own tool runs, whatever it returns: what it keeps on itself is there on its next call and after the run.
STATEFUL_ROWS = {
    "text": (lambda amount: f"moved {amount}", []),
    "a record JSON cannot write": (_drawing_at_a_time, ["p.png"]),
}


@pytest.mark.parametrize("tool_class", [CountingMove, AsyncCountingMove, InvokeCountingMove],
                         ids=["run", "async run", "invoke"])
@pytest.mark.parametrize("row", STATEFUL_ROWS)
async def test_the_host_s_own_tool_reading_its_call_id_runs(row, tool_class):
    answer, files = STATEFUL_ROWS[row]
    the_tool = tool_class(answer=answer)
    saver = InMemorySaver()
    for turn in range(3):
        call = {"name": "move", "args": {"amount": 5}, "id": f"call_{turn}"}
        model = ScriptedStreamingChatModel(replies=[AIMessage("", tool_calls=[call]), AIMessage("done")])
        agent = LangGraphReactAgent(name="worker", instruction="Move money.", model=model, tools=[the_tool],
                                    checkpointer=saver)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # the older tools' path, as the tables above show
            await agent.arun("Move 5.", configurable={"thread_id": f"{row}-{turn}"})
        checkpoint = saver.get({"configurable": {"thread_id": f"{row}-{turn}"}})
        assert checkpoint is not None
        assert [artifact["name"] for artifact in checkpoint["channel_values"].get("artifacts") or []] == files

    assert (the_tool.calls, len(the_tool.opened), the_tool._client) == (3, 1, the_tool.opened[0])
