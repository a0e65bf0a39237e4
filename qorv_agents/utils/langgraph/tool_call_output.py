"""What a tool gives back when it is invoked with a model's whole tool call, as LangChain's tools do.

A graph's tool node (LangGraph's prebuilt one, a host's own) invokes a tool with the tool call and
accepts only a `ToolMessage` answering that call, or a `Command` whose update carries it.
Invoked with its arguments alone, a tool gives its plain result; these functions are not used then.
"""

import dataclasses
import functools
import json
import weakref
from collections.abc import Iterator, Mapping
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any

import langchain_core.tools.base as langchain_tool_base
from langchain_core.messages import ToolMessage
from langchain_core.messages.tool import ToolOutputMixin
from langchain_core.tools import BaseTool, InjectedToolCallId, StructuredTool
from langchain_core.tools.base import (
    _is_injected_arg_type,
    get_all_basemodel_annotations,
)
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.constants import CONFIG_KEY_CHECKPOINTER
from langgraph.types import Command
from pydantic import BaseModel
from pydantic.v1 import BaseModel as BaseModelV1
# Tools of the libraries below the package mark their failures with it too (the MCP tools).
from qorv_tools.tool_failure import ToolFailureText as ToolFailureText
from qorv_core.json_text import MapEntries, json_text, map_read_once, shown_text

from qorv_agents.utils.message_content import content_text
from qorv_agents.utils.token_usage_helper import USAGE_METADATA_KEY, is_file_payload, is_tool_record

# The key under which the framework's commands carry their text for the model.
COMMAND_TEXT_KEY = "result"
MESSAGES_KEY = "messages"


def call_id_arguments(tool: BaseTool) -> frozenset[str]:
    """The tool's arguments LangChain fills with the call's id (annotated `InjectedToolCallId`): fields of its
    arguments' schema, and a `tool_call_id` parameter of the function it runs."""
    names = set()
    schema = tool.args_schema
    if isinstance(schema, type) and issubclass(schema, (BaseModel, BaseModelV1)):
        for name, kind in get_all_basemodel_annotations(schema).items():
            if _is_injected_arg_type(kind, injected_type=InjectedToolCallId):
                names.add(name)
    if "tool_call_id" in getattr(tool, "_injected_args_keys", ()):
        names.add("tool_call_id")
    return frozenset(names)


class CallAnsweringTool(StructuredTool):
    """A tool that, invoked with a model's tool call, answers it itself (`tool_call_output`): a failure it
    reports as `ToolFailureText` gives a `ToolMessage` with the "error" status in any graph's tool node.

    A graph's tool node (LangGraph's prebuilt one among them) accepts a command only with that message.
    """

    async def arun(self, tool_input: Any, *args: Any, tool_call_id: str | None = None, **kwargs: Any) -> Any:
        # The call's answer is built here from the plain result, which still tells a failure apart.
        output = await super().arun(tool_input, *args, **kwargs)
        return self._answering_call(output, tool_call_id)

    def run(self, tool_input: Any, *args: Any, tool_call_id: str | None = None, **kwargs: Any) -> Any:
        output = super().run(tool_input, *args, **kwargs)
        return self._answering_call(output, tool_call_id)

    def _answering_call(self, output: Any, tool_call_id: str | None) -> Any:
        if tool_call_id is None:
            return output
        return tool_call_output(output, tool_call_id, self.name, self.response_format)


# Set within a graph agent's tool call (`answers_written_as_package`) to the texts the package wrote there for the
# maps a tool returned, and the texts of messages the tool built itself: a copied context (a tool run on a thread)
# shares the set.
_RECORDS_WRITTEN: ContextVar[set[str] | None] = ContextVar("qorv_agents_tool_records_written", default=None)

# The messages answering a call within the block whose text is one to read back as a record: a run's stream shows of
# such a message what the model reads (`tool_output_text`). Held weakly, each by its identity.
_RECORD_MESSAGES: "weakref.WeakValueDictionary[int, ToolMessage]" = weakref.WeakValueDictionary()


@contextmanager
def answers_written_as_package() -> Iterator[set[str]]:
    """Within the block (a graph agent's tool call), a LangChain tool invoked with its call writes an answer that
    is neither text nor content blocks (a record, a number, a list) as `tool_call_output` writes it.

    LangChain writes such an answer as JSON, or as its Python text where JSON cannot write a value of it (a time,
    a set, bytes): a record read back from that text lost its files, and a value nested past the recursion limit
    failed the call. Its writer is wrapped once, and only the text is changed, so the host's own instance runs
    (its `invoke`, `ainvoke`, `run`) and the call's status stays LangChain's. Outside the block the wrapper
    hands straight through, so a host's own use of its tools reads their answers as LangChain writes them.

    Gives the texts written in the block for the maps the tool returned, and the text of a message the tool built
    itself (as a tool reading its call id answers): only such a text is a record to read back; a text the tool
    answered stays its text, though it is JSON naming a "result" or files.
    """
    _write_as_package()
    written: set[str] = set()
    token = _RECORDS_WRITTEN.set(written)
    try:
        yield written
    finally:
        _RECORDS_WRITTEN.reset(token)


def _write_as_package() -> None:
    stringify = getattr(langchain_tool_base, "_stringify", None)
    if stringify is None or getattr(stringify, "_writes_as_package", False):
        return

    @functools.wraps(stringify)
    def written(content: Any) -> str:
        if _RECORDS_WRITTEN.get() is None:
            return stringify(content)
        return _written_text(content)

    written._writes_as_package = True  # type: ignore[attr-defined]
    langchain_tool_base._stringify = written
    _note_own_messages()


def _note_own_messages() -> None:
    """Within the block, the text of a message a tool returned as its answer is noted as one to read back: LangChain
    passes such a message on as it is, where it builds one around a text the tool answered."""
    format_output = getattr(langchain_tool_base, "_format_output", None)
    if format_output is None or getattr(format_output, "_notes_own_messages", False):
        return

    @functools.wraps(format_output)
    def formatted(content: Any, *args: Any, **kwargs: Any) -> Any:
        _note_own_message(content)
        output = format_output(content, *args, **kwargs)
        _note_record_message(output)
        return output

    formatted._notes_own_messages = True  # type: ignore[attr-defined]
    langchain_tool_base._format_output = formatted


def _note_own_message(output: Any) -> None:
    written = _RECORDS_WRITTEN.get()
    if written is not None and isinstance(output, ToolMessage) and (text := own_message_text(output.content)):
        written.add(text)


def _note_record_message(output: Any) -> None:
    written = _RECORDS_WRITTEN.get()
    if written is not None and isinstance(output, ToolMessage) and own_message_text(output.content) in written:
        _RECORD_MESSAGES[id(output)] = output


def own_message_text(content: Any) -> str | None:
    """The text of a message's content that is text alone (a string, or a list of one text block), else None: a
    message a tool built itself holds a record's JSON either way."""
    if isinstance(content, str):
        return content
    if isinstance(content, list) and len(content) == 1:
        [block] = content
        if isinstance(block, str):
            return block
        if isinstance(block, dict) and block.get("type") == "text" and isinstance(block.get("text"), str):
            return block["text"]
    return None


def tool_call_output(output: Any, tool_call_id: str, tool_name: str, response_format: str = "content") -> Any:
    """The tool's output as the answer to its call: a `ToolMessage`, or a `Command` that carries one.

    With the "content_and_artifact" response format the output is a pair of the content and the
    artifact, which the message carries beside its content. Messages and lists of messages or
    commands that the tool made itself are passed on unchanged.
    """
    if isinstance(output, Command):
        return command_answering_call(output, tool_call_id, tool_name)
    if isinstance(output, ToolOutputMixin) or _is_list_of_outputs(output):
        _note_own_message(output)
        _note_record_message(output)
        return output
    artifact = None
    if response_format == "content_and_artifact":
        if not (isinstance(output, tuple) and len(output) == 2):
            raise ValueError(
                f"Tool '{tool_name}' has the 'content_and_artifact' response format and must return a pair "
                f"of content and artifact, not {type(output).__name__}"
            )
        output, artifact = output
    status = "error" if isinstance(output, ToolFailureText) else "success"
    answer = ToolMessage(
        content=_message_content(output), artifact=artifact, tool_call_id=tool_call_id, name=tool_name, status=status
    )
    _note_record_message(answer)
    return answer


def command_answering_call(command: Command, tool_call_id: str, tool_name: str) -> Command:
    """The command, carrying a `ToolMessage` for the call when its update has none yet.

    The message's text is the command's "result" text. A command whose update is not a map
    (a list of messages, or none) is returned as it is.
    """
    update = command.update
    if not isinstance(update, dict):
        return command
    given = update.get(MESSAGES_KEY)
    messages = list(given) if isinstance(given, list | tuple) else ([] if given is None else [given])
    if any(isinstance(message, ToolMessage) and message.tool_call_id == tool_call_id for message in messages):
        return command
    text = update.get(COMMAND_TEXT_KEY)
    content = "" if text is None else _message_content(text)
    answer = ToolMessage(content=content, tool_call_id=tool_call_id, name=tool_name)
    return dataclasses.replace(command, update={**update, MESSAGES_KEY: [*messages, answer]})


def _is_list_of_outputs(output: Any) -> bool:
    return isinstance(output, list) and bool(output) and all(isinstance(item, ToolOutputMixin) for item in output)


def _message_content(value: Any) -> str | list[str | dict[str, Any]]:
    """Text, or a list of content blocks, as a tool message holds; other values as JSON, a value or a map's key
    JSON cannot write (a time, a set, bytes, a date or a pair as a key) as its text, so a record holding one is
    still read back with its files; two keys written as one text are both kept ("2026-01-01#2"). A value holding
    itself is written as its Python text."""
    if isinstance(value, str):
        return value
    if isinstance(value, list) and all(isinstance(item, str | dict) for item in value):
        return value
    return _written_text(value)


def _written_text(value: Any) -> str:
    """`value` as JSON (`_message_content`), a value holding itself as its Python text. A map's text written within
    a graph agent's tool call is noted there as a record's (`answers_written_as_package`).

    A value neither map nor list (a number, a model, a set) is written as LangChain writes it: as JSON, else its
    own text, unquoted."""
    if isinstance(value, Mapping) and not isinstance(value, dict):
        # A read-only map (MappingProxyType) is a record as a dict is; one that never ends is its text.
        value = map_read_once(value)
        if isinstance(value, str):
            return value  # past the bound: the map's own text, as a plain tool's is given
    if not isinstance(value, dict | list | tuple):
        try:
            return json.dumps(value, ensure_ascii=False)
        except Exception:  # noqa: BLE001 - no JSON for it (a model, a set, a number too long): its text, as LangChain's
            return shown_text(value)
    try:
        text = json_text(files_read(value) if isinstance(value, dict) else value)
    except Exception:  # noqa: BLE001 - a value holding itself, or one with no text at all: the tool's answer stands
        return shown_text(value)
    written = _RECORDS_WRITTEN.get()
    if written is not None and isinstance(value, dict):
        written.add(text)
    return text


def files_read(record: dict[Any, Any]) -> dict[Any, Any]:
    """The map with the files under its "artifacts" (a list or tuple of them) and "artifact" that are maps not dicts
    (read-only views of files) each read once into a dict, before the map is written, within one bound of entries for
    them all (`file_entries`): many files over cursors that never end are read in about the time of one.

    Each file is read apart from the walk of the map's text, so that the bounds that walk keeps on such maps (spent
    by a result of 100,000 rows, or by the files before it) never write a file as its text: the file would be lost
    and its data read by the model. A file read past the bound stands as the bound's text; one failing as it is
    read stands as it was, for the walk to write as its text. The map is copied only where a file was read."""
    copied: dict[Any, Any] | None = None
    entries = file_entries()
    for key in ("artifacts", "artifact"):
        given = record.get(key)
        if isinstance(given, list | tuple):
            files = [_file_read(entry, entries) for entry in given]
            if any(file is not entry for file, entry in zip(files, given)):
                copied = copied if copied is not None else dict(record)
                copied[key] = files if isinstance(given, list) else tuple(files)
        elif (file := _file_read(given, entries)) is not given:
            copied = copied if copied is not None else dict(record)
            copied[key] = file
    return record if copied is None else copied


# The entries each of an answer's read-only files is still read for once the bound they share is spent: a file's own
# keys are a few (its name, type, data, description), and one over a cursor that never ends is left out sooner.
_FILE_KEYS_READ = 1_000


def file_entries() -> MapEntries:
    """The bound of entries one answer's read-only files are read within, all of them together."""
    return MapEntries(least=_FILE_KEYS_READ)


def _file_read(entry: Any, entries: MapEntries) -> Any:
    if not isinstance(entry, Mapping) or isinstance(entry, dict):
        return entry
    try:
        return entries.read_once(entry)
    except Exception:  # noqa: BLE001 - its source gone: the walk writes it as its text, the other files stand
        return entry


def tool_record(content: Any) -> dict[str, Any] | None:
    """The record whose JSON text a message holds, else None."""
    if not isinstance(content, str) or not content.startswith("{"):
        return None
    try:
        value = json.loads(content)
    except (ValueError, RecursionError):  # not JSON, or nested deeper than the reader goes: the text stands
        return None
    return value if isinstance(value, dict) and is_tool_record(value) else None


def run_saver_writer(config: Any) -> Any:
    """The writer (`serde`) of the checkpointer a graph run keeps its thread with, as its node's `config` carries
    it; None where nothing writes the thread (a run without a checkpointer, a call outside a run)."""
    configurable = config.get("configurable") if isinstance(config, Mapping) else None
    saver = configurable.get(CONFIG_KEY_CHECKPOINTER) if isinstance(configurable, Mapping) else None
    return getattr(saver, "serde", None) if isinstance(saver, BaseCheckpointSaver) else None


def checkpointed_file(file: dict[Any, Any], writer: Any) -> dict[Any, Any]:
    """A file the run keeps, as the run's checkpointer (its `writer`, `run_saver_writer`) can write it: as it is
    where nothing writes the thread or the writer writes it; else as its JSON read back, as a tool invoked with its
    call has it (a host's object in it, a client or a lock, its text), so the run's thread is written and both kinds
    of tool keep the same file. One that has no such text (holding itself, nested past what the writer or JSON's
    reader goes) is kept as it is."""
    if writer is None:
        # Nothing writes it: the host's own object reaches the run's final state.
        return file
    try:
        writer.dumps_typed(file)
        return file
    except Exception:  # noqa: BLE001 - a value the writer has no form for: kept as its text below
        pass
    try:
        written = json.loads(json_text(file))
        writer.dumps_typed(written)
    except Exception:  # noqa: BLE001 - no text for it, or nested past what the writer or the reader goes
        return file
    return written if isinstance(written, dict) else file


def read_as_written(answer: dict[Any, Any]) -> dict[Any, Any]:
    """A map a tool given its arguments answered, read as the map of a tool invoked with its call is read back from
    the text the package writes for it (`_unwrapped_tool_message`): a map nested in it a dict, a value JSON cannot
    write its text; so both kinds of tool give the model and the run the same. Its files are kept as the tool gave
    them (their data unchanged), a read-only one as the dict `files_read` read it into (never read again), a tuple
    of them as a list. One that cannot be written or read back (holding itself, nested past the reader) is read as
    the tool answered it."""
    read = files_read(answer)  # its files read apart, as the text of the others is
    try:
        value = json.loads(json_text(read))
    except Exception:  # noqa: BLE001 - no text for it, or none read back: the tool's answer stands
        return answer
    if not isinstance(value, dict):
        return answer
    for key in ("artifacts", "artifact"):
        if key in answer and key in value:
            given, copies = answer[key], read[key]
            if isinstance(given, list | tuple):
                value[key] = [copy if isinstance(copy, dict) else entry for entry, copy in zip(given, copies)]
            else:
                value[key] = copies if isinstance(copies, dict) else given
    return value


def record_text(record: Mapping[Any, Any]) -> str:
    """What the model reads of the package's record: its "result"; with none (or a null one), the record's other
    values and its files, each without its data (its name kept), so that an error beside a null "result" is read
    and a file's data never reaches the model."""
    if record.get("result") is not None:
        return shown_text(record["result"])
    shown: dict[Any, Any] = {}
    for key, value in record.items():
        if key == USAGE_METADATA_KEY:  # counted, not read
            continue
        if key == "artifacts" and isinstance(value, list):
            value = [_without_data(entry) for entry in value]
        elif key == "artifact":
            value = _without_data(value)
        shown[key] = value
    try:
        return json_text(shown)  # as any other map the tool answers is read
    except ValueError:  # a value holding itself
        return shown_text(shown)


def map_text(answer: dict[Any, Any]) -> str:
    """A map a tool answered as JSON (`json_text`), one holding itself as its Python text."""
    try:
        return json_text(answer)
    except ValueError:
        return shown_text(answer)


def plain_text(answer: Any) -> str:
    """A tool's answer that is neither text nor a map: a list (or tuple) as JSON, as a tool invoked with its call
    gives it; another value (a number, None) its text form."""
    return content_read(answer) if isinstance(answer, list | tuple) else shown_text(answer)


def _without_data(entry: Any) -> Any:
    """The package's file without its data (its name, type and description kept); anything else as it is."""
    return {key: value for key, value in entry.items() if key != "data"} if is_file_payload(entry) else entry


def content_read(content: str | list[Any] | tuple[Any, ...]) -> str:
    """What the model reads of a tool message's content: its text; a list of content blocks (each a map naming its
    "type") read as blocks; any other list (plain texts, a tool's rows) as JSON, each item kept apart."""
    if isinstance(content, str):
        return content
    if content and all(isinstance(block, dict) and isinstance(block.get("type"), str) for block in content):
        return content_text(list(content))
    return _written_text(content)


def answer_text(answer: Any) -> str:
    """What the model reads of a tool's answer that is no message nor command: a text itself; the package's record
    its `record_text`; any other map its JSON (`map_text`), read as the agent reads it (`read_as_written`); another
    value its `plain_text`. A read-only map is read within `map_read_once`'s bound; one failing as it is read is its
    placeholder."""
    if isinstance(answer, str):
        return answer
    if isinstance(answer, Mapping) and not isinstance(answer, dict):
        try:
            answer = map_read_once(answer)
        except Exception:  # noqa: BLE001 - its source gone: shown, never read again
            return shown_text(answer)
        if isinstance(answer, str):
            return answer
    if isinstance(answer, dict):
        answer = read_as_written(answer)
        return record_text(answer) if is_tool_record(answer) else map_text(answer)
    return plain_text(answer)


def _message_text(message: ToolMessage) -> str:
    """What the model reads of a message answering a call: the record of one written as the package's (or built by
    the tool, `answers_written_as_package`) read back, any other its text."""
    text = content_read(message.content)
    if message.status == "error" or message.artifact is not None or _RECORD_MESSAGES.get(id(message)) is not message:
        return text
    record = tool_record(own_message_text(message.content))
    return text if record is None else record_text(record)


def tool_output_text(output: Any) -> str:
    """The text a tool's output gives the model, as a stream shows it: a message's (`_message_text`); a command's
    answer to the call (the tool messages its update carries, else its "result" text); a list of these, their texts
    one a line. Any other value as the model reads it (`answer_text`). A command that answers nothing gives the
    empty text."""
    if isinstance(output, ToolMessage):
        return _message_text(output)
    if isinstance(output, Command):
        answers = _tool_messages_of(output.update)
        if answers:
            return "\n".join(content_text(answer.content) for answer in answers)
        text = output.update.get(COMMAND_TEXT_KEY) if isinstance(output.update, dict) else None
        return "" if text is None else shown_text(text)
    if _is_list_of_outputs(output):
        return "\n".join(text for item in output if (text := tool_output_text(item)))
    return answer_text(output)  # a result nested past the recursion limit too: the stream never ends on it


def _tool_messages_of(update: Any) -> list[ToolMessage]:
    """The tool messages a command's update carries: under "messages" of a map, or as a list of messages or of
    (key, value) pairs."""
    if isinstance(update, dict):
        given = update.get(MESSAGES_KEY)
    elif isinstance(update, list | tuple):
        pairs = [item[1] for item in update if isinstance(item, tuple) and len(item) == 2 and item[0] == MESSAGES_KEY]
        given = pairs[-1] if pairs else update
    else:
        return []
    messages = given if isinstance(given, list | tuple) else [given]
    return [message for message in messages if isinstance(message, ToolMessage)]
