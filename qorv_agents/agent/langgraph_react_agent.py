"""The reasoning-and-acting graph agent: a model node, a tool node and the router between them.

The model node calls the agent's model invoker (through the message converter) or its LangChain
chat model. The tool node runs the model's tool calls one after the other, in the model's order,
each with its own configuration resolved from the agent's tool settings and the request metadata,
and folds their messages, artifacts, metadata, references and token usage into one state update.
"""

import time
import uuid
from collections.abc import Collection, Mapping, Sequence
from dataclasses import dataclass
from functools import reduce
from typing import Annotated, Any, cast

from deprecated import deprecated
from langchain_core.language_models import BaseChatModel
from langchain_core.messages import AIMessage, BaseMessage, HumanMessage, SystemMessage, ToolMessage
from langchain_core.messages.ai import UsageMetadata
from langchain_core.messages.tool import InvalidToolCall, ToolCall
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from langgraph.errors import GraphBubbleUp
from langgraph.graph import END, StateGraph
from langgraph.graph.message import add_messages
from langgraph.graph.state import CompiledStateGraph
from langgraph.managed import IsLastStep, RemainingSteps
from langgraph.types import Command
from qorv_core.event import EventEmitter
from qorv_core.json_text import map_read_once, shown_text
from qorv_core.schema import Chunk
from qorv_inference.exceptions import CutOffToolCallsError
from typing_extensions import TypedDict

from qorv_agents.agent.base_langgraph_agent import (
    BaseLangGraphAgent,
    same_objects,
    step_limit_message,
    step_limit_of,
)
from qorv_agents.exceptions import ModelCallError, ModelCutOffError, StepLimitError, chained_cause, error_text
from qorv_agents.tools.base import BaseTool as PackageBaseTool
from qorv_agents.tools.tool_config_injector import (
    CONFIG_SCHEMA_ATTR,
    REQUEST_TOOL_SETTINGS_KEY,
    TOOL_CALL_SETTINGS_KEY,
    TOOL_CONFIGS_KEY,
    secret_settings_field_names,
    settings_shown_to_callbacks,
)
from qorv_agents.utils.langgraph.converter import (
    convert_langchain_messages_to_multimodal_prompt,
    convert_lm_output_to_langchain_message,
)
from qorv_agents.utils.langgraph.tool_call_output import (
    ToolFailureText,
    answers_written_as_package,
    call_id_arguments,
    checkpointed_file,
    content_read,
    file_entries,
    map_text,
    own_message_text,
    plain_text,
    read_as_written,
    record_text,
    run_saver_writer,
    tool_record,
)
from qorv_agents.utils.handled_errors import errors_handled_here
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.loop_chat_models import for_running_loop
from qorv_agents.utils.message_content import answer_content
from qorv_agents.utils.model_finish import describe_unfinished_turn, unfinished_reason, with_refusal_in_content
from qorv_agents.utils.model_tool_calls import (
    RawToolArguments,
    config_with_handler,
    may_stream,
    non_object_arguments_refused,
    unreadable_call_answer,
    with_every_call_answered,
    with_raw_arguments_judged,
)
from qorv_agents.utils.reference_helper import add_references_chunks
from qorv_agents.utils.token_usage_helper import (
    TOTAL_USAGE_KEY,
    USAGE_METADATA_KEY,
    add_usage_metadata,
    extract_and_update_token_usage_from_ai_message,
    extract_token_usage_from_tool_output,
    is_file_payload,
    is_tool_record,
)

# Keys starting with "__" are neither saved with a checkpoint nor copied into its metadata.
RUN_EVENT_EMITTER_KEY = "__event_emitter"

logger = LoggerManager().get_logger(__name__)

DEFAULT_INSTRUCTION = "You are a helpful assistant. Use the available tools to help answer questions."
SAVE_OUTPUT_HISTORY = "save_output_history"
FORMAT_AGENT_REFERENCE = "_format_agent_reference"


def _with_carried_tool_settings(metadata: Any, configurable: Any) -> Any:
    """The request metadata with the per-tool settings its run carries in its configuration (not in its state).

    What a tool of the run wrote into the state's metadata since wins, as it did when the settings stood there.
    """
    carried = configurable.get(REQUEST_TOOL_SETTINGS_KEY) if isinstance(configurable, Mapping) else None
    if not isinstance(carried, dict):
        return metadata
    return {**carried, **(metadata if isinstance(metadata, dict) else {})}


def _steps_used(state: dict[str, Any], step_limit: int) -> int | None:
    """The steps the run has taken, this one included, when the state tells how many remain."""
    remaining_steps = state.get("remaining_steps")
    if isinstance(remaining_steps, int) and not isinstance(remaining_steps, bool):
        # LangGraph counts the running step among those remaining.
        return step_limit - remaining_steps + 1
    return None


def _out_of_steps(state: dict[str, Any]) -> bool:
    """Whether the run has too few steps left for a tool turn and the model turn after it.

    LangGraph fails a run whose node runs with no step remaining, so the model turn that reads
    the tools' results needs one step left after it: three from here.
    """
    remaining_steps = state.get("remaining_steps")
    if isinstance(remaining_steps, int):
        return remaining_steps < 3
    return bool(state.get("is_last_step", False))


def _as_new_reply(reply: BaseMessage, thread: Sequence[BaseMessage]) -> BaseMessage:
    """The model's reply under an id no message of the thread has yet.

    The thread merges messages by id: a reply whose id it already holds would replace that earlier message, and
    the turn would end without its answer, reporting its own question. Models hand back an id again (a model
    answering with one message object, whose id LangChain set on its first use; a provider giving every response
    one id). The reply is copied: the earlier message may be the very same object.
    """
    if reply.id is None or all(message.id != reply.id for message in thread):
        return reply
    return reply.model_copy(update={"id": str(uuid.uuid4())})


# The id a call without one is given where LangChain must answer it with a message; the message is unwrapped.
_UNNAMED_CALL_ID = "unnamed_call"


def _tool_input(tool: BaseTool, tool_call: ToolCall) -> Any:
    """What the tool is invoked with: its arguments, or the whole call for a tool that reads the call's id or
    handles its own failures.

    LangChain refuses to run a tool taking the call's id from its arguments alone. The whole call makes
    LangChain wrap the tool's answer in a tool message (see `_unwrapped_tool_message`) whose "error" status
    marks a failure the tool handled itself (`handle_tool_error`, `handle_validation_error`): invoked with its
    arguments alone it would give the bare text, read as a finished step. The package's tool answering content and
    an artifact gives the pair as it is to its arguments alone: with the whole call its message holds the content,
    which the model reads, and the artifact beside it, which never reaches the model. The other tools keep getting
    their arguments and their answers stay as they gave them (a record of artifacts).
    """
    call_id = tool_call["id"]
    if not call_id_arguments(tool):
        answers_a_pair = isinstance(tool, PackageBaseTool) and tool.response_format == "content_and_artifact"
        if not (tool.handle_tool_error or tool.handle_validation_error or answers_a_pair):
            return tool_call["args"]
        call_id = call_id or _UNNAMED_CALL_ID
    return ToolCall(name=tool_call["name"], args=tool_call["args"], id=call_id, type="tool_call")


# How much of a tool's file entry that is not a map a warning shows.
_SHOWN_ENTRY = 100


def _unwrapped_tool_message(tool_output: Any, records_written: Collection[str], built_by_tool: bool = False) -> Any:
    """The text of a tool message a tool answered with, a failure's (its "error" status) as a failure.

    A record the tool returned reaches here as the JSON text the package wrote for it, or in a message the tool
    built itself (its text a string or one text block; one of `records_written`, or any message when
    `built_by_tool`): it is read back into the record (`is_tool_record`), so its artifacts, usage and "result" text
    are handled as with a tool given its arguments. Any other text stays text, though it is JSON naming a
    "result" or files (a body passed on).
    """
    if not isinstance(tool_output, ToolMessage):
        return tool_output
    content = tool_output.content
    text = content_read(content)
    if tool_output.status == "error":
        return ToolFailureText(text)
    own_text = own_message_text(content) if tool_output.artifact is None else None
    written = own_text is not None and (built_by_tool or own_text in records_written)
    record = tool_record(own_text) if written else None
    return text if record is None else record


def _asks_for_tools(message: AIMessage) -> bool:
    """Whether a model turn calls tools, those whose arguments could not be read included."""
    return bool(message.tool_calls or message.invalid_tool_calls)


@dataclass(frozen=True)
class _BoundChatModel:
    """A chat model with the tools bound to it at the last build."""

    model: BaseChatModel
    tools: list[BaseTool]
    runnable: Any


@dataclass
class ToolCallResult:
    """Everything one executed tool call produced."""

    messages: list[ToolMessage]
    artifacts: list[dict[str, Any]]
    metadata_delta: dict[str, Any]
    references: list[Chunk]
    step_usage: UsageMetadata | None


class ReactAgentState(TypedDict):
    """Graph state of the ReAct loop."""

    messages: Annotated[Sequence[BaseMessage], add_messages]
    is_last_step: IsLastStep
    remaining_steps: RemainingSteps
    event_emitter: EventEmitter | None
    artifacts: list[dict[str, Any]] | None
    references: Annotated[list[Chunk], add_references_chunks]
    metadata: dict[str, Any] | None
    total_usage: Annotated[UsageMetadata | None, add_usage_metadata]


class LangGraphReactAgent(BaseLangGraphAgent):
    """A graph agent whose loop is: model turn, tools, model turn again, until the model answers."""

    # The instruction as a system message, kept for the model turns (see `_instruction_message`).
    _system_message: SystemMessage | None = None

    def __init__(
        self,
        name: str,
        instruction: str = DEFAULT_INSTRUCTION,
        model: Any | None = None,
        tools: Sequence[BaseTool] | None = None,
        agents: Sequence[Any] | None = None,
        description: str | None = None,
        thread_id_key: str = "thread_id",
        event_emitter: EventEmitter | None = None,
        **kwargs: Any,
    ) -> None:
        state_schema = kwargs.pop("state_schema") if "state_schema" in kwargs else ReactAgentState
        super().__init__(
            name=name,
            instruction=instruction,
            description=description,
            model=model,
            tools=tools,
            state_schema=state_schema,
            thread_id_key=thread_id_key,
            event_emitter=event_emitter,
            **kwargs,
        )
        if agents:
            self.register_delegation_agents(list(agents))

    def _handle_tool_artifacts(
        self, tool_output: Any, pending_artifacts: list[dict[str, Any]]
    ) -> tuple[str, list[dict[str, Any]]]:
        """Split a tool output into the text for the model and the artifacts for the user."""
        if isinstance(tool_output, dict) and "artifacts" in tool_output:
            artifacts = tool_output["artifacts"]
            if isinstance(artifacts, list):
                pending_artifacts.extend(artifacts)
            return tool_output.get("result", ""), pending_artifacts
        return shown_text(tool_output), pending_artifacts

    def define_graph(self, graph_builder: StateGraph) -> CompiledStateGraph:
        """Lay out the ReAct loop over the agent's current tools and compile it."""

        async def agent_node(state: dict[str, Any], config: RunnableConfig | None = None) -> dict[str, Any]:
            # A thread may hold calls of a turn that never finished: the model is sent an answer to each.
            current_messages = with_every_call_answered(state["messages"])
            try:
                if self.lm_invoker:
                    update = await self._handle_lm_invoker_call(current_messages, state, config)
                elif isinstance(self.model, BaseChatModel):
                    update = await self._handle_langchain_model_call(current_messages, state, config)
                else:
                    raise ValueError(
                        f"Agent '{self.name}': No valid LMInvoker or LangChain model configured for ReAct agent node."
                    )
            except GraphBubbleUp:
                raise
            except Exception as error:
                if (stand_in := self._writable_failure(error)) is error:
                    raise
                raise stand_in from None  # the error it stands for kept as its context, out of its report
            update["messages"] = [_as_new_reply(reply, state["messages"]) for reply in update["messages"]]
            return update

        async def tool_node_logic(state: dict[str, Any], config: RunnableConfig | None = None) -> dict[str, Any]:
            messages = state.get("messages")
            if not messages:
                return {}
            last_message = messages[-1]
            if not isinstance(last_message, AIMessage) or not _asks_for_tools(last_message):
                return {}

            # Calls whose arguments could not be read: the model hears why and may call again.
            tool_messages: list[BaseMessage] = [
                self._unreadable_call_message(call, position)
                for position, call in enumerate(last_message.invalid_tool_calls)
            ]
            # A copy: the state's own list must not change under the checkpointer's feet.
            pending_artifacts: list[dict[str, Any]] = list(state.get("artifacts") or [])
            reference_updates: list[Chunk] = []
            tool_map = {tool.name: tool for tool in self.resolved_tools}
            merged_metadata: dict[str, Any] = {}
            usages: list[UsageMetadata] = []

            for tool_call in last_message.tool_calls:
                result = await self._run_single_tool_call(
                    tool_map=tool_map, tool_call=tool_call, config=config, state=state
                )
                if result.messages:
                    tool_messages.extend(result.messages)
                if result.artifacts:
                    pending_artifacts.extend(result.artifacts)
                if result.metadata_delta:
                    merged_metadata.update(result.metadata_delta)
                if result.references:
                    reference_updates.extend(result.references)
                if result.step_usage:
                    usages.append(result.step_usage)

            update: dict[str, Any] = {"messages": tool_messages, "artifacts": pending_artifacts}
            if reference_updates:
                update["references"] = reference_updates
            if merged_metadata:
                # The update replaces the state's metadata: keep the request's own keys (its
                # per-tool settings above all) so later turns still see them.
                current_metadata = state.get("metadata")
                base_metadata = current_metadata if isinstance(current_metadata, dict) else {}
                update["metadata"] = {**base_metadata, **merged_metadata}
            tools_usage = self._process_tool_usage(usages)
            if tools_usage:
                update[TOTAL_USAGE_KEY] = tools_usage
            return update

        def should_continue(state: dict[str, Any], config: RunnableConfig | None = None) -> str:
            messages = state.get("messages", [])
            if not messages:
                return END
            last_message = messages[-1]
            if isinstance(last_message, AIMessage) and unfinished_reason(last_message) is not None:
                # Cut off or filtered: its tool calls may be stumps, and the run reports it as a failure.
                return END
            asks_for_tools = isinstance(last_message, AIMessage) and _asks_for_tools(last_message)
            if asks_for_tools and _out_of_steps(state):
                # No step is left for a model turn to read the tools' results. Ending here would
                # pass the unanswered tool calls off as an (empty) answer.
                step_limit = step_limit_of(config, self.step_limit)
                raise StepLimitError(
                    step_limit_message(
                        self.name,
                        step_limit,
                        "while its model still calls tools, and running them needs two more",
                        steps_used=_steps_used(state, step_limit),
                    )
                )
            return "tools" if asks_for_tools else END

        self._offer_tools_to_model()
        # LangGraph types a node's state as the schema class; these nodes serve any schema, as a map.
        graph_builder.add_node("agent", agent_node)  # type: ignore[type-var]
        # Also without tools: a call the model makes anyway is answered with an error, not dropped.
        graph_builder.add_node("tools", tool_node_logic)  # type: ignore[type-var]
        graph_builder.add_conditional_edges("agent", should_continue, {"tools": "tools", END: END})
        graph_builder.add_edge("tools", "agent")
        graph_builder.set_entry_point("agent")
        return graph_builder.compile(checkpointer=self.checkpointer)

    def _writable_failure(self, error: Exception) -> Exception:
        """What the model node raises for `error`: a node's error is written to a host's checkpointer as its text,
        so one quoting the model's key (a provider's refusal echoes it) or a personal datum is raised as
        `ModelCallError` with that text masked, its own error kept as its context; any other is raised as is."""
        secrets = self._model_secrets()
        return error if chained_cause(error, secrets) is error else ModelCallError(error_text(error, secrets))

    def _offer_tools_to_model(self) -> None:
        """Bind the graph's tools to the model once per build, not on every model turn."""
        self._bound_chat_model: _BoundChatModel | None = None
        if isinstance(self.model, BaseChatModel):
            tools = list(self.resolved_tools)
            runnable = self._model_with_tools(self.model, tools) if tools else self.model
            self._bound_chat_model = _BoundChatModel(model=self.model, tools=tools, runnable=runnable)
        if self.lm_invoker and self.resolved_tools:
            self.lm_invoker.set_tools(self.resolved_tools)

    def _model_with_tools(self, model: BaseChatModel, tools: list[BaseTool]) -> Any:
        """The chat model with the tools bound; a model that cannot call tools is named, with the tools it was given.

        LangChain's base chat model refuses with a `NotImplementedError` without text: a run would fail for no
        reason given.
        """
        try:
            return model.bind_tools(tools)
        except NotImplementedError as error:
            name = getattr(model, "model_name", None) or getattr(model, "model", None)
            shown = f"'{name}' ({type(model).__name__})" if isinstance(name, str) and name else type(model).__name__
            reason = f": {text}" if (text := str(error).strip()) else ""
            raise NotImplementedError(
                f"The chat model {shown} does not support tool calling, and agent '{self.name}' has "
                f"tools ({', '.join(tool.name for tool in tools)}){reason}; give it a model that calls tools, "
                "or no tools"
            ) from error

    def _add_usage_metadata_to_tool_message(
        self, messages: list[ToolMessage], usage_metadata: UsageMetadata | None
    ) -> None:
        """Put a call's usage on its tool message when the call produced exactly one."""
        if len(messages) == 1 and isinstance(messages[0], ToolMessage) and usage_metadata is not None:
            messages[0].response_metadata[USAGE_METADATA_KEY] = usage_metadata

    def _process_tool_usage(self, total_tools_token_usage: list[UsageMetadata]) -> UsageMetadata | None:
        """The summed usage of one turn's tool calls, or None when none reported any."""
        if not total_tools_token_usage:
            return None
        return reduce(add_usage_metadata, total_tools_token_usage, None)

    def _process_command_tool_output(
        self, tool_output: Command, tool_call: ToolCall, execution_time: float
    ) -> tuple[list[ToolMessage], list[dict[str, Any]], dict[str, Any]]:
        """Messages, artifacts and metadata update of a tool that returned a state-update command."""
        update = getattr(tool_output, "update", None) or {}
        messages: list[ToolMessage] = []
        artifacts: list[dict[str, Any]] = []
        metadata_delta: dict[str, Any] = {}

        if isinstance(update.get("artifacts"), list):
            artifacts.extend(update["artifacts"])
        if isinstance(update.get("metadata"), dict):
            metadata_delta.update(update["metadata"])
        if isinstance(update.get("messages"), list):
            messages.extend(update["messages"])
        else:
            text = shown_text(update.get("result", ""))
            messages.append(self._tool_message(text, tool_call, execution_time))
        return messages, artifacts, metadata_delta

    def _process_simple_tool_output(
        self, agent_result_text: str, tool_call: ToolCall, execution_time: float
    ) -> tuple[list[ToolMessage], list[dict[str, Any]]]:
        """The tool message of a tool that returned text."""
        return [self._tool_message(agent_result_text, tool_call, execution_time)], []

    @deprecated(version="0.4.0", reason="Use _process_command_tool_output instead")
    def _process_legacy_tool_output(
        self, tool_output: dict[str, Any], tool_call: ToolCall, execution_time: float
    ) -> tuple[list[ToolMessage], list[dict[str, Any]]]:
        """The tool message and artifacts of an older tool that returned a record."""
        if isinstance(tool_output, Mapping) and is_tool_record(tool_output):
            files = tool_output.get("artifacts")
            artifacts = list(files) if isinstance(files, list) else []
            if tool_output.get("result") is None:
                # Known by the package's files it carries: a map beside them that is no file (a peer's listing entry)
                # is none of the run's files; a name alone is left out with a warning by `_file_maps`.
                artifacts = [entry for entry in artifacts if is_file_payload(entry) or not isinstance(entry, Mapping)]
            file = tool_output.get("artifact")
            # One file, as `ArtifactHandler` gives it; beside a "result", whatever stands there is listed as an entry
            # of "artifacts" is: a map (a host's own file) kept, anything else (a link) left out with a warning by
            # `_file_maps`.
            if is_file_payload(file) or (tool_output.get("result") is not None and file is not None):
                artifacts = [*artifacts, file]
            text = record_text(tool_output)
        else:
            # Numbers, lists, None: the model reads their text form; a map that is no record (a body passed on) its
            # JSON, as a tool invoked with its call gives it.
            artifacts = []
            text = map_text(tool_output) if isinstance(tool_output, dict) else plain_text(tool_output)
        return [self._tool_message(text, tool_call, execution_time)], artifacts

    def _unreadable_call_message(self, call: InvalidToolCall, position: int) -> ToolMessage:
        """The answer to a tool call whose arguments could not be read; the tool is not run (a failed step)."""
        name = call.get("name") or "unknown"
        text = ToolFailureText(error_text(unreadable_call_answer(name, call.get("args"))))
        tool_call = ToolCall(name=name, args={}, id=call.get("id") or f"unreadable_call_{position}")
        logger.warning(f"Agent '{self.name}': the model's call of tool '{name}' has arguments that cannot be read")
        return self._tool_message(text, tool_call, 0.0)

    @staticmethod
    def _tool_message(text: str, tool_call: ToolCall, execution_time: float) -> ToolMessage:
        """A tool message carrying the tool-call record that the event mapping reads back.

        A failure's text gives a message with the "error" status: the step did not finish.
        """
        record = {"name": tool_call["name"], "args": tool_call["args"], "output": text, "time": execution_time}
        status = "error" if isinstance(text, ToolFailureText) else "success"
        return ToolMessage(content=text, tool_call_id=tool_call["id"], tool_calls=record, status=status)

    async def _run_single_tool_call(
        self,
        tool_map: dict[str, BaseTool],
        tool_call: ToolCall,
        config: RunnableConfig | None,
        state: dict[str, Any],
    ) -> ToolCallResult:
        """Run one tool call and normalise whatever the tool returned."""
        tool_name = tool_call["name"]
        tool = tool_map.get(tool_name)
        references: list[Chunk] = []
        execution_time = 0.0

        if tool is None:
            tool_output: Any = ToolFailureText(f"Error: Tool '{tool_name}' not found.")
        else:
            started = time.time()
            try:
                tool_config = self._create_tool_config(config, state, tool_name=tool_name, tool=tool)
                # A run configuration built as a plain map.
                # The tool's failure is the model's business: reports of it (made as it is raised) say it was handled.
                # The host's own instance runs; an answer LangChain writes as text is written as the package's.
                tool_input = _tool_input(tool, tool_call)
                with errors_handled_here(), answers_written_as_package() as records_written:
                    tool_output = await tool.ainvoke(tool_input, cast(RunnableConfig, tool_config))
                # Given its arguments alone, a tool answering with a message built it itself (whatever its class).
                tool_output = _unwrapped_tool_message(
                    tool_output, records_written, built_by_tool=tool_input is tool_call["args"]
                )
                if isinstance(tool_output, Mapping) and not isinstance(tool_output, dict):
                    # Read here, once, so that a map failing as it is read (its source gone) is the tool's failure,
                    # reported to the model as a raise is, and does not end the run; its copy is read from then on.
                    # Read within a bound: past it (a map over a cursor that never ends) the model reads its text.
                    tool_output = map_read_once(tool_output)
                references = self._extract_references_from_tool(tool, tool_output)
                if isinstance(tool_output, dict):
                    tool_output = read_as_written(tool_output)
            except Exception as error:
                tool_output = ToolFailureText(f"Error executing tool '{tool_name}': {error_text(error)}")
                references = []
            finally:
                execution_time = time.time() - started

        usage = extract_token_usage_from_tool_output(tool_output)
        metadata_delta: dict[str, Any] = {}

        if isinstance(tool_output, Command):
            messages, artifacts, command_metadata = self._process_command_tool_output(
                tool_output=tool_output, tool_call=tool_call, execution_time=execution_time
            )
            if command_metadata:
                metadata_delta.update(command_metadata)
            # Delegation tools hand back their sub-agent's references this way.
            references = references + self._references_from_command(tool_output)
        elif isinstance(tool_output, str):
            messages, artifacts = self._process_simple_tool_output(
                agent_result_text=tool_output, tool_call=tool_call, execution_time=execution_time
            )
        else:
            messages, artifacts = self._process_legacy_tool_output(
                tool_output=tool_output, tool_call=tool_call, execution_time=execution_time
            )

        self._add_usage_metadata_to_tool_message(messages, usage)
        return ToolCallResult(
            messages=messages,
            artifacts=self._file_maps(tool_name, artifacts, run_saver_writer(config)),
            metadata_delta=metadata_delta,
            references=references,
            step_usage=usage,
        )

    def _file_maps(self, tool_name: str, artifacts: list[Any], writer: Any) -> list[dict[str, Any]]:
        """A tool's files that are maps, each as a dict; any other entry (a file's name alone) is left out with a
        warning, so that no way of running the agent fails reading it.

        A map that is not a dict (a read-only view of a file) is copied into one, so that a checkpointer can write
        the thread; they are read within one bound of entries for them all (`file_entries`), and one past it, or
        failing as it is read, is left out with a warning too, shown by the bound's placeholder (its own text may list
        a cursor without end). Each file is kept as the run's checkpointer (its `writer`) writes it
        (`checkpointed_file`): a host's object in it that the writer has no form for as its text; with no checkpointer,
        as it is."""
        kept: list[dict[str, Any]] = []
        entries = file_entries()
        for entry in artifacts:
            reason = "is not a map"
            copied: Any = entry
            if isinstance(entry, Mapping) and not isinstance(entry, dict):
                try:
                    copied = entries.read_once(entry)
                except Exception as error:  # noqa: BLE001 - its source gone: the other files stand
                    copied, reason = None, f"could not be read ({error_text(error)})"
                if isinstance(copied, str):
                    reason = "holds more entries than a file is read for"
            if isinstance(copied, dict):
                # Every tool kind's files pass here: a value the run's checkpointer cannot write must not fail the run.
                kept.append(checkpointed_file(copied, writer))
                continue
            # Past the bound, its placeholder: its own text would read it again.
            shown = copied if isinstance(copied, str) and copied is not entry else shown_text(entry)
            shown = shown if len(shown) <= _SHOWN_ENTRY else f"{shown[:_SHOWN_ENTRY]}… ({len(shown)} characters)"
            logger.warning(
                f"Agent '{self.name}': tool '{tool_name}' listed a file that {reason}, left out: "
                f"{type(entry).__name__} {shown!r}"
            )
        return kept

    @staticmethod
    def _references_from_command(command: Command) -> list[Chunk]:
        """The reference chunks a command's update carries."""
        update = getattr(command, "update", None) or {}
        references = update.get("references") if isinstance(update, dict) else None
        if not isinstance(references, list):
            return []
        return [item for item in references if isinstance(item, Chunk)]

    async def _handle_lm_invoker_call(
        self, current_messages: Sequence[BaseMessage], state: dict[str, Any], _config: RunnableConfig | None = None
    ) -> dict[str, Any]:
        """One model turn through the model invoker."""
        invoker = self.lm_invoker
        if invoker is None:
            raise ValueError(f"Agent '{self.name}': no model invoker configured")
        prompt = convert_langchain_messages_to_multimodal_prompt(list(current_messages), self.instruction)
        configurable = (_config or {}).get("configurable") or {}
        event_emitter = configurable.get(RUN_EVENT_EMITTER_KEY) or state.get("event_emitter") or self.event_emitter
        # Set at build; set again only when something else (an agent sharing the invoker) changed them.
        offered = getattr(self.lm_invoker, "tools", None)
        if self.resolved_tools and (offered is None or not same_objects(offered, self.resolved_tools)):
            invoker.set_tools(self.resolved_tools)
        try:
            output = await invoker.invoke(prompt=prompt, event_emitter=event_emitter)
        except CutOffToolCallsError as error:
            # The invoker refuses to hand over calls cut short; the run fails as any cut-off turn does.
            raise ModelCutOffError(
                f"Agent '{self.name}': {describe_unfinished_turn(error.finish_reason, error.tool_names)}"
            ) from error
        ai_message = convert_lm_output_to_langchain_message(output)
        update: dict[str, Any] = {"messages": [ai_message]}
        update.update(extract_and_update_token_usage_from_ai_message(ai_message))
        return update

    def _instruction_message(self) -> SystemMessage:
        """The instruction as the system message of every model turn.

        Built once and shared by the turns of every run (a message is some twenty microseconds
        to build); built again when the instruction has changed.
        """
        message = self._system_message
        if message is None or message.content != self.instruction:
            message = SystemMessage(content=self.instruction)
            self._system_message = message
        return message

    async def _handle_langchain_model_call(
        self, current_messages: Sequence[BaseMessage], _state: dict[str, Any], config: RunnableConfig | None = None
    ) -> dict[str, Any]:
        """One model turn through the LangChain chat model."""
        prompt = [self._instruction_message(), *current_messages]
        bound = getattr(self, "_bound_chat_model", None)
        if bound is None or bound.model is not self.model or not same_objects(bound.tools, self.resolved_tools):
            # The model or the tools changed without a build (a swapped model, tools updated
            # without a rebuild): bind again.
            self._offer_tools_to_model()
            bound = self._bound_chat_model
        if bound is None:
            raise ValueError(f"Agent '{self.name}': no LangChain chat model configured")
        # On this loop's own HTTP client: the host may run the agent, or use the model, from other loops.
        runnable = for_running_loop(bound.runnable, bound.model)
        # The arguments are judged from the text the model sent, which a streamed turn's merge completes:
        # collected from the pieces when the turn may stream, else read from the provider's record.
        streamed: list[tuple[str | None, str]] = []
        with non_object_arguments_refused():
            if may_stream(runnable, config):
                raw_arguments = RawToolArguments()
                answer = await runnable.ainvoke(prompt, config_with_handler(config, raw_arguments))
                streamed = raw_arguments.streamed()
            else:
                answer = await runnable.ainvoke(prompt, config)
        ai_message = with_refusal_in_content(with_raw_arguments_judged(answer, streamed))
        update: dict[str, Any] = {"messages": [ai_message]}
        update.update(extract_and_update_token_usage_from_ai_message(ai_message))
        return update

    def _prepare_graph_input(self, input_data: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """The initial state: earlier messages, the query, the run's emitter and request metadata."""
        if isinstance(input_data, str):
            query = input_data
        elif isinstance(input_data, dict) and "query" in input_data:
            query = input_data["query"]
        else:
            raise TypeError(f"Unsupported input type for LangGraphReactAgent: {type(input_data)}")
        earlier_messages = kwargs.get("messages") or []
        return {
            "messages": earlier_messages + [HumanMessage(content=query)],
            # The run's emitter travels in the run configuration (see `_create_graph_config`):
            # a checkpointer saves the graph input and cannot save a live emitter.
            "event_emitter": None,
            "artifacts": [],
            "metadata": self._extract_metadata_from_kwargs(**kwargs),
        }

    def _create_graph_config(self, **kwargs: Any) -> RunnableConfig:
        """The base run configuration, plus the run's event emitter under a key checkpointers skip."""
        config = super()._create_graph_config(**kwargs)
        event_emitter = kwargs.get("event_emitter")
        if event_emitter is None:
            return config
        return {**config, "configurable": {**config.get("configurable", {}), RUN_EVENT_EMITTER_KEY: event_emitter}}

    def _resolve_tool_metadata(self, tool_name: str, metadata: dict[str, Any] | None) -> dict[str, Any]:
        """The metadata one tool sees: agent defaults, then request-wide, then request per-tool."""
        effective_metadata: dict[str, Any] = {}
        self._apply_agent_defaults(effective_metadata, tool_name)
        self._apply_global_metadata(effective_metadata, metadata)
        self._apply_per_tool_metadata(effective_metadata, tool_name, metadata)
        return effective_metadata

    def _apply_agent_defaults(self, effective_metadata: dict[str, Any], tool_name: str) -> None:
        """Flat defaults, then the tool's direct entry, then its entry under "tool_configs"."""
        tool_configs = self.tool_configs
        if not isinstance(tool_configs, dict):
            return
        for key, value in tool_configs.items():
            if key != TOOL_CONFIGS_KEY and not isinstance(value, dict):
                effective_metadata[key] = value
        direct = tool_configs.get(tool_name)
        if isinstance(direct, dict):
            effective_metadata.update(direct)
        nested = tool_configs.get(TOOL_CONFIGS_KEY)
        if isinstance(nested, dict):
            per_tool = self._sanitize_tool_names_map(nested).get(tool_name)
            if isinstance(per_tool, dict):
                effective_metadata.update(per_tool)

    def _apply_global_metadata(self, effective_metadata: dict[str, Any], metadata: dict[str, Any] | None) -> None:
        """Every request key except the per-tool section applies to every tool."""
        if not metadata or not isinstance(metadata, dict):
            return
        effective_metadata.update({key: value for key, value in metadata.items() if key != TOOL_CONFIGS_KEY})

    def _apply_per_tool_metadata(
        self, effective_metadata: dict[str, Any], tool_name: str, metadata: dict[str, Any] | None
    ) -> None:
        """The request's own settings for this tool win over everything else."""
        if not metadata or not isinstance(metadata, dict):
            return
        per_tool_map = metadata.get(TOOL_CONFIGS_KEY, {})
        if not isinstance(per_tool_map, dict):
            return
        per_tool = self._sanitize_tool_names_map(per_tool_map).get(tool_name, {})
        if isinstance(per_tool, dict):
            effective_metadata.update(per_tool)

    def _sanitize_tool_names_map(self, tools_map: dict[str, Any]) -> dict[str, Any]:
        """A new map keyed by the runtime (provider-form) tool names."""
        sanitized: dict[str, Any] = {}
        for key, value in tools_map.items():
            sanitized[self.name_preprocessor.sanitize_tool_name(key)] = value
        return sanitized

    def _create_tool_config(
        self,
        base_config: Mapping[str, Any] | None,
        state: dict[str, Any],
        tool_name: str | None = None,
        tool: BaseTool | None = None,
    ) -> dict[str, Any]:
        """The run configuration for one tool call, with that tool's resolved metadata.

        The whole of it stands under a key callbacks and checkpointers skip, where the tool's settings are read
        (`get_tool_config`). For a tool reading its settings so (one with a settings model), the call's metadata,
        which every callback of the call (a host's tracer) is shown, holds what of it holds no secret; any other tool
        reads it all in the call's metadata, its only place for it.
        """
        tool_config: dict[str, Any] = dict(base_config) if isinstance(base_config, dict) and base_config else {}
        configurable = tool_config.get("configurable")
        raw_metadata = _with_carried_tool_settings(state.get("metadata"), configurable)
        if isinstance(configurable, Mapping) and (
            REQUEST_TOOL_SETTINGS_KEY in configurable or TOOL_CALL_SETTINGS_KEY in configurable
        ):
            # The tool reads its settings as resolved below: neither a second time from the request's, nor those a
            # calling run resolved for its own tool.
            tool_config["configurable"] = {
                key: value
                for key, value in configurable.items()
                if key not in (REQUEST_TOOL_SETTINGS_KEY, TOOL_CALL_SETTINGS_KEY)
            }
        if tool_name:
            effective_metadata = self._resolve_tool_metadata(tool_name, raw_metadata)
        else:
            effective_metadata = raw_metadata if isinstance(raw_metadata, dict) else {}
        if not effective_metadata:
            return tool_config

        existing = tool_config.get("metadata")
        shown = self._tool_metadata_shown(tool, tool_name, raw_metadata, effective_metadata, state.get("metadata"))
        # A fresh record per call: the node's configuration is shared by every call of the turn,
        # and one tool's settings must not reach the next tool.
        if isinstance(existing, dict):
            tool_config["metadata"] = {**existing, **shown}
        else:
            tool_config["metadata"] = dict(shown)
        call_configurable = tool_config.get("configurable") or {}
        tool_config["configurable"] = {**call_configurable, TOOL_CALL_SETTINGS_KEY: effective_metadata}
        # Settings may hold credentials: name them, never show their values.
        logger.debug(
            f"Agent '{self.name}': Passing metadata to tool '{tool_name}': keys {sorted(map(str, effective_metadata))}"
        )
        return tool_config

    def _tool_metadata_shown(
        self,
        tool: BaseTool | None,
        tool_name: str | None,
        raw_metadata: Any,
        effective_metadata: dict[str, Any],
        state_metadata: Any = None,
    ) -> dict[str, Any]:
        """What of a tool call's resolved metadata its callbacks are shown, in its metadata.

        A tool with a settings model reads them elsewhere: none that may hold a secret, but for the request's own keys,
        which the run's state holds anyway (`state_metadata`). Any other tool reads its own there: all but the
        request's top-level settings holding secrets for the other tools' settings models, unless its own entry (the
        agent's or the request's) gives them.
        """
        if hasattr(tool, CONFIG_SCHEMA_ATTR):
            secret_names = secret_settings_field_names([tool], effective_metadata)
            return settings_shown_to_callbacks(effective_metadata, secret_names, state_metadata)
        others = secret_settings_field_names(self.resolved_tools, raw_metadata)
        if not others or not tool_name:
            return effective_metadata
        own: dict[str, Any] = {}
        self._apply_agent_defaults(own, tool_name)
        self._apply_per_tool_metadata(own, tool_name, raw_metadata)
        return {key: value for key, value in effective_metadata.items() if key not in others or key in own}

    def _extract_references_from_tool(self, tool: BaseTool, tool_output: Any) -> list[Chunk]:
        """Reference chunks of a tool that keeps its output history, else none."""
        references: list[Chunk] = []
        try:
            if not getattr(tool, SAVE_OUTPUT_HISTORY, False) or not hasattr(tool, FORMAT_AGENT_REFERENCE):
                return references
            reference_data = getattr(tool, FORMAT_AGENT_REFERENCE)(tool_output)
            if isinstance(reference_data, list):
                references.extend(reference_data)
            elif isinstance(reference_data, Chunk):
                references.append(reference_data)
            else:
                logger.warning(f"Invalid reference data format from {type(tool).__name__}: {shown_text(reference_data)}")
        except (AttributeError, ValueError, TypeError) as error:
            logger.warning(f"Failed to extract references from {type(tool).__name__}: {error}")
            return []
        except Exception as error:
            logger.error(
                f"Unexpected error extracting references from {type(tool).__name__}: {error}", exc_info=True
            )
            return []
        return references

    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        """The run's answer, as the base class finds it in the final state; an answer in text blocks as its text."""
        return answer_content(self._extract_output_from_final_state(final_state_result))


class LangGraphAgent(LangGraphReactAgent):
    """Alias for LangGraphReactAgent."""


class LangChainAgent(LangGraphReactAgent):
    """Alias for LangGraphReactAgent."""
