"""The abstract graph agent: an agent whose reasoning loop is a compiled LangGraph state graph.

It keeps the agent's tool sets (regular tools, A2A tools, delegation tools, MCP tools), compiles
the graph that a subclass lays out in `define_graph` and compiles it again after every change of
those tools, and offers the run entry points: `run`, `arun`, the text stream `arun_stream` and
the `A2AEvent` stream `arun_a2a_stream` that A2A executors and delegation tools consume.
"""

import asyncio
import json
import uuid
from abc import abstractmethod
from collections.abc import (
    AsyncGenerator,
    AsyncIterator,
    Callable,
    Iterable,
    Iterator,
    Mapping,
    MutableMapping,
    Sequence,
)
from contextlib import aclosing, asynccontextmanager, contextmanager
from functools import partial
from typing import TYPE_CHECKING, Any, Final, TypeVar, cast

from a2a.types import AgentCard
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from langgraph.checkpoint.base import BaseCheckpointSaver
from langgraph.errors import GraphRecursionError
from langgraph.graph import StateGraph
from langgraph.graph.message import add_messages
from langgraph.graph.state import CompiledStateGraph
from langgraph.types import Checkpointer
from pydantic import BaseModel, SecretStr, ValidationError
from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler
from typing_extensions import Annotated, TypedDict

from qorv_agents.agent.a2a_event_mapping import (
    A2AEventMapping,
    EarlierState,
    ai_message_event,
    attach_pending_artifacts,
    attach_references,
    collect_new_artifacts,
    completion_event,
    earlier_state,
    enhance_event,
    merge_event_metadata,
    message_to_event,
    should_yield_event,
    snapshot_events,
    tool_call_event,
    tool_processing_content,
    tool_result_event,
    with_message_ids,
)
from qorv_agents.agent.base_agent import BaseAgent
from qorv_agents.agent.types import StreamMode
from qorv_agents.exceptions import (
    AgentBuildError,
    AgentRunError,
    DuplicateToolNameError,
    ModelCutOffError,
    StepLimitError,
    chained_cause,
    error_text,
    run_failure_record,
    text_stream_error_record,
)
from qorv_agents.tools.tool_config_injector import (
    CONFIG_SCHEMA_ATTR,
    REQUEST_TOOL_SETTINGS_KEY,
    TOOL_CONFIG_SCHEMA_ATTR,
    inject_config_methods_into_tool,
    request_tool_settings,
    secret_settings_field_names,
    settings_field_names,
    without_request_settings,
)
from qorv_agents.types import A2AEvent
from qorv_agents.utils.langgraph.saver_from_any_loop import saver_from_any_loop, underlying_saver
from qorv_agents.utils.langgraph.sync_only_saver import refuse_sync_only_saver
from qorv_agents.utils.langgraph.tool_call_output import tool_output_text
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.message_content import answer_content, content_text
from qorv_agents.utils.model_finish import refusal_text, unfinished_run, with_refusal_in_content
from qorv_agents.utils.run_scope import in_own_scope
from qorv_agents.utils.run_threads import (
    drop_even_if_cancelled,
    drops_thread,
    given_thread_id,
    take_caller_ids,
)
from qorv_agents.utils.thread_turns import THREAD_TURNS, reader_stream

if TYPE_CHECKING:
    from qorv_agents.mcp.client.langchain import LangchainMCPClient

logger = LoggerManager().get_logger(__name__)

# Graph steps one run may take: a model turn and a tool turn are one step each.
DEFAULT_STEP_LIMIT = 25
# The fewest steps in which a run can use a tool and answer.
MIN_STEP_LIMIT = 3
# How long a text stream its caller stopped waits for the run behind it to wind down.
RUN_STOP_WAIT_SECONDS = 5.0
# LangGraph's name for the step limit in a run configuration.
RECURSION_LIMIT_KEY: Final = "recursion_limit"
# The key of the thread id in "configurable" that LangGraph's checkpointers read.
CHECKPOINTER_THREAD_KEY: Final = "thread_id"
# What a change of the tool sets may replace, kept by `_all_or_nothing` to be put back on failure.
_TOOL_STATE_ATTRIBUTES = (
    "tools",
    "regular_tools",
    "mcp_tools",
    "resolved_tools",
    "_compiled_graph",
    "_bound_chat_model",
)
# An item of one of the run's streams.
_Item = TypeVar("_Item")
# A chat message's content: text, or a list of content blocks.
_MessageContent = str | list[str | dict[Any, Any]]


def _checked_step_limit(step_limit: Any) -> int:
    """The step limit, refused unless it allows one tool round: a model turn, the tools, the answer."""
    if isinstance(step_limit, bool) or not isinstance(step_limit, int) or step_limit < MIN_STEP_LIMIT:
        raise ValueError(
            f"step_limit must be a whole number of at least {MIN_STEP_LIMIT} (a model turn, a tool turn and "
            f"the model turn that reads the tools' results), got {step_limit!r}"
        )
    return step_limit


def same_objects(first: Sequence[Any], second: Sequence[Any]) -> bool:
    """Whether two sequences hold the very same objects in the same order."""
    return len(first) == len(second) and all(a is b for a, b in zip(first, second))


def _run_settings(configurable: Any) -> Mapping[str, Any] | None:
    """The caller's "configurable" run settings: a mapping, or None as if none were given.

    Anything else is refused naming the argument."""
    if configurable is not None and not isinstance(configurable, Mapping):
        raise TypeError(
            f"configurable must be a mapping of run settings (such as {{'thread_id': ...}}), "
            f"got {type(configurable).__name__}"
        )
    return configurable


def step_limit_of(config: Mapping[str, Any] | None, default: int) -> int:
    """The step limit a run's configuration carries (see `_create_graph_config`), else `default`."""
    recursion_limit = (config or {}).get(RECURSION_LIMIT_KEY)
    return recursion_limit - 1 if isinstance(recursion_limit, int) else default


def step_limit_message(agent_name: str, step_limit: int, what_happened: str, steps_used: int | None = None) -> str:
    """The failure text of a run stopped by its step limit, naming the steps it used and was allowed.

    `steps_used` is given when the run stopped short of the limit because the next turns would not fit.
    """
    if steps_used is None or steps_used >= step_limit:
        used = f"all {step_limit} steps"
    else:
        used = f"{steps_used} of the {step_limit} steps"
    return f"Agent '{agent_name}' used {used} its step limit allows (model and tool turns) {what_happened}"


def _setting_names(settings: Any) -> str:
    """Name the settings of a tool default; the values may be secrets and never reach a log line."""
    if isinstance(settings, dict):
        return str([str(key) for key in settings])
    if isinstance(settings, BaseModel):
        return str(sorted(settings.model_fields_set))
    return f"<{type(settings).__name__}>"


def _describe_config_error(error: Exception) -> str:
    """Describe a refused tool default by the failing settings and the kind of failure, not the values."""
    if isinstance(error, ValidationError):
        problems = ", ".join(
            f"{'.'.join(str(part) for part in item['loc']) or '<model>'} ({item['type']})"
            for item in error.errors(include_url=False, include_input=False, include_context=False)
        )
        return f"{error.error_count()} validation error(s) for {error.title}: {problems}"
    return str(error)


def _whole_model_text(event: Mapping[str, Any]) -> str | None:
    """The text of a model turn that came whole (the model did not stream), from its end event."""
    data = event.get("data")
    output = data.get("output") if isinstance(data, Mapping) else None
    if not isinstance(output, BaseMessage):
        return None
    # Its text blocks and its refusal, wherever the model's form of message keeps the refusal.
    return content_text(with_refusal_in_content(output).content) or None


async def _drop_thread(checkpointer: BaseCheckpointSaver, thread_id: Any) -> None:
    """Delete a thread from its checkpointer; a failure is logged, never raised over the run's own outcome."""
    try:
        try:
            await checkpointer.adelete_thread(thread_id)
        except NotImplementedError:
            # A checkpointer with blocking operations only.
            await asyncio.to_thread(checkpointer.delete_thread, thread_id)
    except Exception as e:
        logger.warning(f"Could not drop thread {thread_id}: {e}")


class BaseLangGraphAgent(BaseAgent):
    """Abstract base of the agents whose loop is a LangGraph state graph.

    Subclasses implement `define_graph` (lay out and compile the graph over the builder they are
    given), `_prepare_graph_input` (query and run keywords to the initial state) and
    `_format_graph_output` (final state to the run's output). `define_graph` runs inside this
    constructor, so whatever it reads must be set before the subclass calls it.
    """

    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        model: Any | None = None,
        tools: Sequence[BaseTool] | None = None,
        state_schema: type | None = None,
        thread_id_key: str = "thread_id",
        event_emitter: EventEmitter | None = None,
        checkpointer: Checkpointer | None = None,
        *,
        step_limit: int = DEFAULT_STEP_LIMIT,
        **kwargs: Any,
    ):
        """Build the agent, resolve and configure its tools, and compile its graph.

        `step_limit` bounds the graph steps of one run (a run may set its own with the keyword
        argument of the same name); a run that reaches it without an answer fails.
        """
        step_limit = _checked_step_limit(step_limit)
        if checkpointer is not None and not thread_id_key:
            # No run could name its thread: every one would fail at the checkpointer.
            raise ValueError(
                f"Agent '{name}': thread_id_key must name the key of a run's thread id in 'configurable' "
                f"(\"{CHECKPOINTER_THREAD_KEY}\" by default) when a checkpointer keeps the threads, "
                f"got {thread_id_key!r}"
            )
        # The sequence is ours, the tool objects stay the host's.
        tool_list = list(tools) if tools else []
        super().__init__(
            name=name,
            instruction=instruction,
            description=description,
            model=model,
            tools=tool_list,
            **kwargs,
        )
        self.state_schema = state_schema
        self.thread_id_key = thread_id_key
        self.event_emitter = event_emitter
        self.checkpointer = checkpointer
        self.step_limit = step_limit

        # Imported here: the delegation manager imports the agent package back.
        from qorv_agents.utils.langgraph.tool_managers.a2a_tool_manager import A2AToolManager
        from qorv_agents.utils.langgraph.tool_managers.delegation_tool_manager import DelegationToolManager

        self.a2a_tool_manager = A2AToolManager(agent_name=self.name)
        self.delegation_tool_manager = DelegationToolManager()
        self.regular_tools: list[BaseTool] = self._resolve_and_validate_tools()
        self.mcp_tools: list[BaseTool] = []
        self.resolved_tools: list[BaseTool] = list(self.regular_tools)
        self._compiled_graph: CompiledStateGraph = self._build_and_compile_graph()

    # Tool resolution and agent-level tool configuration

    def _resolve_and_validate_tools(self) -> list[BaseTool]:
        """Keep the LangChain tools of `tools`, each configured, in their order."""
        resolved: list[BaseTool] = []
        for tool in self.tools:
            if isinstance(tool, BaseTool):
                self._configure_injected_tool(tool)
                resolved.append(tool)
            else:
                logger.warning(f"Agent '{self.name}': Tool {tool} is not a LangChain BaseTool, skipping")
        logger.debug(f"Agent '{self.name}': Resolved {len(resolved)} regular tools for LangGraph")
        return resolved

    def _configure_injected_tool(self, tool: BaseTool) -> None:
        """Give a configurable tool its settings operations and the agent's default settings."""
        if not self._should_auto_inject_config(tool):
            return
        self._auto_inject_config_capabilities(tool)
        self._apply_agent_config_to_tool(tool)

    def _should_auto_inject_config(self, tool: BaseTool) -> bool:
        """True for a tool that declares a settings model and has no settings operations yet."""
        if not hasattr(tool, TOOL_CONFIG_SCHEMA_ATTR):
            return False
        if getattr(tool, TOOL_CONFIG_SCHEMA_ATTR) is None:
            return False
        return not hasattr(tool, CONFIG_SCHEMA_ATTR)

    def _auto_inject_config_capabilities(self, tool: BaseTool) -> None:
        """Attach the settings operations for the tool's declared settings model."""
        try:
            config_schema = getattr(tool, TOOL_CONFIG_SCHEMA_ATTR)
            inject_config_methods_into_tool(tool, config_schema)
            logger.debug(f"Agent '{self.name}': Auto-injected config capabilities into tool '{tool.name}'")
        except Exception as e:
            logger.warning(f"Agent '{self.name}': Failed to auto-inject config into tool '{tool.name}': {e}")

    def _apply_agent_config_to_tool(self, tool: BaseTool) -> None:
        """Store the agent's default settings for the tool, looked up under its current name."""
        agent_config = self._get_agent_config_for_tool(tool.name)
        if agent_config is None:
            return
        try:
            # Added by the settings injector; a tool without it fails here and is reported below.
            getattr(tool, "set_tool_config")(agent_config)
            logger.debug(
                f"Agent '{self.name}': Configured tool '{tool.name}' with agent defaults: "
                f"{_setting_names(agent_config)}"
            )
        except Exception as e:
            logger.warning(
                f"Agent '{self.name}': Failed to configure tool '{tool.name}': {_describe_config_error(e)}"
            )

    def _get_agent_config_for_tool(self, tool_name: str) -> dict[str, Any] | None:
        """The agent-level settings stored under exactly this tool name, or None."""
        if not isinstance(self.tool_configs, dict):
            return None
        return self.tool_configs.get(tool_name)

    def _sanitize_tool_names(self):
        """Rename every graph tool, in place, to the model provider's tool-name rules.

        Two tools that would share a name are refused before any tool is renamed: a call
        could only ever reach one of them.
        """
        new_names = self._checked_tool_names()
        for tool, new_name in zip(self.resolved_tools, new_names):
            tool.name = new_name

    def _checked_tool_names(self) -> list[str]:
        """The provider-form names of the graph tools; refused when two tools would share one."""
        new_names = [self.name_preprocessor.sanitize_tool_name(tool.name) for tool in self.resolved_tools]
        first_holder: dict[str, str] = {}
        for tool, new_name in zip(self.resolved_tools, new_names):
            if new_name in first_holder:
                raise DuplicateToolNameError(
                    f"Agent '{self.name}': tools '{first_holder[new_name]}' and '{tool.name}' "
                    f"both have the name '{new_name}'; give each tool a name of its own"
                )
            first_holder[new_name] = tool.name
        return new_names

    # Graph compilation, tool sets and rebuild

    def _build_and_compile_graph(self) -> CompiledStateGraph:
        """Have the subclass lay out and compile a graph over a fresh builder."""
        self._sanitize_tool_names()
        try:
            graph_builder: StateGraph
            if self.state_schema:
                graph_builder = StateGraph(self.state_schema)
            else:

                class DefaultAgentState(TypedDict):
                    messages: Annotated[list[BaseMessage], add_messages]

                graph_builder = StateGraph(DefaultAgentState)
            compiled_graph = self.define_graph(graph_builder)
            # Here rather than in each layout, so that every graph agent's runs use a host's saver made on its
            # loop from any loop (the blocking calls' loop among them).
            checkpointer = getattr(compiled_graph, "checkpointer", None)
            if isinstance(checkpointer, BaseCheckpointSaver):
                refuse_sync_only_saver(checkpointer)
                compiled_graph.checkpointer = saver_from_any_loop(checkpointer)
            logger.info(
                f"Agent '{self.name}': Successfully compiled LangGraph with {len(self.resolved_tools)} total tools"
            )
            return compiled_graph
        except Exception as e:
            logger.error(f"Agent '{self.name}': Failed to build LangGraph: {e}")
            raise AgentBuildError(f"Failed to build LangGraph for agent '{self.name}': {e}") from e

    @abstractmethod
    def define_graph(self, graph_builder: StateGraph) -> CompiledStateGraph:
        """Add nodes, edges and the entry point to the builder, compile it and return the graph."""
        raise NotImplementedError(f"Agent '{self.name}': Subclasses must implement define_graph method")

    def _run_graph_input(self, query: Any, **kwargs: Any) -> dict[str, Any]:
        """The run's initial state (`_prepare_graph_input`), built from request metadata without the tools' settings
        that may hold secrets (`_without_request_settings`).

        The settings travel in the run configuration (see `_create_graph_config`): the state is what a checkpointer
        saves, the run returns and the events carry.
        """
        metadata = kwargs.get("metadata")
        if isinstance(metadata, Mapping):
            kept = self._without_request_settings(metadata)
            if len(kept) != len(metadata):
                # Only then: metadata without settings reaches the state as given.
                kwargs = {**kwargs, "metadata": kept}
        return self._prepare_graph_input(query, **kwargs)

    def _request_setting_names(self) -> frozenset[str]:
        """The top-level request metadata keys that are settings of one of the agent's tools (the flattened form)."""
        return settings_field_names(self.resolved_tools)

    def _without_request_settings(self, metadata: Mapping[str, Any]) -> dict[str, Any]:
        """A new map of the request metadata without the settings it gives the agent's tools that may hold secrets:
        its "tool_configs" whole, and its top-level keys naming such a setting (another setting, "user_id" say, is
        kept as the request's own key, and reaches the tools as well)."""
        return without_request_settings(metadata, secret_settings_field_names(self.resolved_tools, metadata))

    @abstractmethod
    def _prepare_graph_input(self, input_data: Any, **kwargs: Any) -> dict[str, Any]:
        """Turn the query and the run's keyword arguments into the initial graph state."""
        raise NotImplementedError(f"Agent '{self.name}': Subclasses must implement _prepare_graph_input method")

    @abstractmethod
    def _format_graph_output(self, final_state_result: dict[str, Any]) -> Any:
        """Turn the final graph state into the run's output."""
        raise NotImplementedError(f"Agent '{self.name}': Subclasses must implement _format_graph_output method")

    # Runs and output extraction

    def _extract_metadata_from_kwargs(self, **kwargs: Any) -> dict[str, Any]:
        """The run's "metadata" keyword argument as given, or a new empty record."""
        if "metadata" in kwargs:
            return kwargs["metadata"]
        return {}

    def _extract_output_from_dict_state(self, dict_state: dict[str, Any]) -> _MessageContent | None:
        """Answer of a record-shaped state: the last message's content, else a text "output"."""
        result = None
        messages = dict_state.get("messages")
        if isinstance(messages, list) and messages:
            last_message = messages[-1]
            if isinstance(last_message, AIMessage):
                result = last_message.content if last_message.content else ""
            elif hasattr(last_message, "content"):
                result = last_message.content
        if result is None:
            output = dict_state.get("output")
            if isinstance(output, str):
                result = output
        return result

    def _extract_output_from_list_state(self, list_state: list[Any]) -> _MessageContent | None:
        """Answer of a list-shaped state: the last AI message's content or a last text."""
        if not list_state:
            return None
        last_item = list_state[-1]
        if isinstance(last_item, AIMessage) and last_item.content is not None:
            return last_item.content
        if isinstance(last_item, str):
            return last_item
        return None

    def _extract_output_from_final_state(self, final_state_result: Any) -> _MessageContent:
        """The answer held by a final state, or a fixed error text when there is none."""
        if isinstance(final_state_result, dict):
            result = self._extract_output_from_dict_state(final_state_result)
        elif isinstance(final_state_result, str):
            result = final_state_result
        elif isinstance(final_state_result, list):
            result = self._extract_output_from_list_state(final_state_result)
        else:
            result = None
        if result is None:
            return "Error: Could not extract output from agent's final state."
        return result

    # Registration of remote agents, sub-agents and regular tools

    @contextmanager
    def _all_or_nothing(self) -> Iterator[None]:
        """A change of the tool sets that fails leaves the agent as it was before it.

        Kept and put back on failure: every tool list, the tool managers, the MCP settings, the
        compiled graph and the tools bound to the model (the model would otherwise be offered
        tools the agent refused).
        """
        saved = {name: getattr(self, name) for name in _TOOL_STATE_ATTRIBUTES if hasattr(self, name)}
        saved_lists = {name: list(value) for name, value in saved.items() if isinstance(value, list)}
        saved_mcp_config = dict(self.mcp_config)
        managers = [self.a2a_tool_manager, self.delegation_tool_manager]
        saved_managers = [dict(vars(manager)) for manager in managers]
        lm_invoker = getattr(self, "lm_invoker", None)
        offered = list(lm_invoker.tools) if lm_invoker is not None else []
        try:
            yield
        except BaseException:
            for name, value in saved.items():
                setattr(self, name, value)
            for name, contents in saved_lists.items():
                # Lists extended in place (the MCP tools) get their contents back as well.
                saved[name][:] = contents
            self.mcp_config.clear()
            self.mcp_config.update(saved_mcp_config)
            for manager, attributes in zip(managers, saved_managers):
                vars(manager).clear()
                vars(manager).update(attributes)
            if lm_invoker is not None and not same_objects(lm_invoker.tools, offered):
                lm_invoker.set_tools(offered)
            raise

    def register_a2a_agents(
        self,
        agent_cards: list[AgentCard],
        *,
        http_kwargs: dict[str, Any] | None = None,
        max_answer_bytes: int | None = None,
    ) -> None:
        """Turn remote agent cards into A2A tools, replacing earlier ones, and recompile.

        `http_kwargs` are the HTTP client options of the tools' calls (none: the connector's defaults);
        `max_answer_bytes` bounds what each call reads of one answer (none: the connector's default).
        """
        if not agent_cards:
            logger.info(f"Agent '{self.name}': No A2A agents to register")
            return
        with self._all_or_nothing():
            self.a2a_tool_manager.register_resources(
                agent_cards, http_kwargs=http_kwargs, max_answer_bytes=max_answer_bytes
            )
            logger.info(f"Agent '{self.name}': Registered {len(agent_cards)} A2A agents as tools")
            self._rebuild_graph()

    def register_delegation_agents(self, agents: list[BaseAgent]) -> None:
        """Turn sub-agents into streaming delegation tools, replacing earlier ones, and recompile."""
        if not agents:
            logger.info(f"Agent '{self.name}': No delegation agents to register")
            return
        with self._all_or_nothing():
            self.delegation_tool_manager.register_resources(agents)
            logger.info(f"Agent '{self.name}': Registered {len(agents)} delegation agents as streaming tools")
            self._rebuild_graph()

    def update_regular_tools(self, new_tools: list[BaseTool], rebuild_graph: bool | None = None) -> None:
        """Replace and re-resolve the regular tools; recompile unless `rebuild_graph` is false.

        A refused update (two tools of one name, a failed build) changes nothing.
        """
        logger.info(f"Agent '{self.name}': Updating regular tools from {len(self.tools)} to {len(new_tools)}")
        with self._all_or_nothing():
            self.tools = list(new_tools)
            previous_count = len(self.regular_tools)
            self.regular_tools = self._resolve_and_validate_tools()
            logger.debug(
                f"Agent '{self.name}': Regular tools changed from {previous_count} to {len(self.regular_tools)}"
            )
            self._rebuild_resolved_tools()
            should_rebuild = True if rebuild_graph is None else bool(rebuild_graph)
            if not should_rebuild:
                # Renamed only by the next build, but refused now: the next run would bind them.
                self._checked_tool_names()
                return
            logger.info(f"Agent '{self.name}': Rebuilding graph with updated tools")
            try:
                self._compiled_graph = self._build_and_compile_graph()
            except Exception as e:
                logger.error(f"Agent '{self.name}': Failed to rebuild graph after tool update: {e}")
                raise

    def _rebuild_resolved_tools(self) -> None:
        """Join regular, A2A, delegation and MCP tools, in that order, into a new list."""
        self.resolved_tools = list(self.regular_tools)
        if getattr(self, "a2a_tool_manager", None) is not None:
            a2a_tools = self.a2a_tool_manager.get_tools()
            self.resolved_tools.extend(a2a_tools)
            logger.debug(f"Agent '{self.name}': Added {len(a2a_tools)} A2A tools")
        if getattr(self, "delegation_tool_manager", None) is not None:
            delegation_tools = self.delegation_tool_manager.get_tools()
            self.resolved_tools.extend(delegation_tools)
            logger.debug(f"Agent '{self.name}': Added {len(delegation_tools)} delegation tools")
        if self.mcp_tools:
            self.resolved_tools.extend(self.mcp_tools)
            logger.debug(f"Agent '{self.name}': Added {len(self.mcp_tools)} MCP tools")
        logger.info(f"Agent '{self.name}': Rebuilt resolved tools: {len(self.resolved_tools)} total tools")

    def _rebuild_graph(self) -> None:
        """Rebuild the tool list and recompile the graph."""
        try:
            self._rebuild_resolved_tools()
            self._compiled_graph = self._build_and_compile_graph()
            logger.info(f"Agent '{self.name}': Successfully rebuilt graph")
        except Exception as e:
            logger.error(f"Agent '{self.name}': Failed to rebuild graph: {e}")
            raise AgentBuildError(f"Failed to rebuild graph for agent '{self.name}': {e}") from e

    # Runs

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Run `arun` to completion on the agent's own event loop; not for a thread whose loop is running."""
        return self._run_blocking(self.arun(query, **kwargs), "run")

    @in_own_scope
    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Fetch the MCP tools when servers are configured, then run the graph once."""
        if self.mcp_config:
            await self._register_mcp_tools()
        return await self._arun(query, **kwargs)

    async def _arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """One graph run: the result record with "output" and "full_final_state"."""
        graph_input = self._run_graph_input(query, **kwargs)
        async with self._thread_turn(**kwargs) as graph_config:
            try:
                final_state = await self._compiled_graph.ainvoke(graph_input, config=graph_config)
                if (unfinished := unfinished_run(final_state)) is not None:
                    # Half an answer, or tool calls never run, must not come back as the result.
                    raise ModelCutOffError(f"Agent '{self.name}': {unfinished}")
                output = self._format_graph_output(final_state)
                return {"output": output, "full_final_state": final_state}
            except Exception as caught:
                e = self._in_agent_terms(caught, graph_config)
                if isinstance(e, AgentRunError):
                    # The run's own failure (cut off, out of steps) keeps its class, and names the agent already.
                    logger.error(f"Error during graph execution: {e}")
                    raise e
                secrets = self._model_secrets()
                logger.error(f"Agent '{self.name}': Error during graph execution: {error_text(e, secrets)}")
                raise AgentRunError(
                    f"Agent '{self.name}': Graph execution failed: {error_text(e, secrets)}"
                ) from chained_cause(e, secrets)

    def _model_secrets(self) -> tuple[str, ...]:
        """The values the agent's own model sends as credentials (a LangChain model's secret fields, those its
        `lc_secrets` names among them), hidden by value in a failed run's texts: a provider echoes the key it
        refused, and a key of no known shape passes the masker. Read only when a run fails."""
        model = self.model
        fields = getattr(type(model), "model_fields", None)
        if not isinstance(fields, Mapping):
            return ()
        named = getattr(model, "lc_secrets", None)
        named_secrets = set(named) if isinstance(named, Mapping) else set()
        secrets: list[str] = []
        for name in {*fields, *named_secrets}:
            value = getattr(model, name, None)
            if isinstance(value, SecretStr):
                secrets.append(value.get_secret_value())
            elif isinstance(value, str) and name in named_secrets:
                secrets.append(value)
        return tuple(secrets)

    def _in_agent_terms(self, error: Exception, graph_config: RunnableConfig) -> Exception:
        """A run's error as the agent's host knows it: LangGraph's own step limit as the agent's."""
        if not isinstance(error, GraphRecursionError):
            return error
        step_limit = step_limit_of(graph_config, self.step_limit)
        limit_error = StepLimitError(step_limit_message(self.name, step_limit, "without finishing its run"))
        limit_error.__cause__ = error
        return limit_error

    # Text streaming

    async def _stream_with_lm_invoker(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Relay what the model invoker streams while `arun` runs as a background task.

        The run ends with the stream: a caller that stops reading (cancelled, out of time, or leaving
        the loop) stops the run too, so no tool of it goes on, and nothing of it reaches the thread, after.
        A run that fails ends the stream with the error record after what was relayed, as on the LangGraph
        path; an error in what the caller gave (the input, the configuration) is raised, as there.
        """
        stream_handler = StreamEventHandler(name=f"{self.name}_StreamHandler")
        event_emitter = EventEmitter(handlers=[stream_handler])

        async def run_and_cleanup() -> dict[str, Any]:
            try:
                return await self.arun(query=query, event_emitter=event_emitter, **kwargs)
            finally:
                await event_emitter.close()

        execution_task = asyncio.create_task(run_and_cleanup())
        relayed_text = False
        try:
            async with aclosing(stream_handler.stream()) as collected_events:
                async for raw_event in collected_events:
                    value = json.loads(raw_event).get("value", "")
                    if not value:
                        continue
                    if isinstance(value, str | dict):
                        relayed_text = relayed_text or isinstance(value, str)
                        yield value
            output = (await execution_task).get("output")
            if not relayed_text and isinstance(output, str) and output:
                # An invoker that gave its answer whole emitted nothing to relay: the answer is the stream's.
                yield output
        except Exception as e:
            execution_task.cancel()
            await event_emitter.close()
            try:
                await execution_task
            except asyncio.CancelledError:
                # Only the background run's cancellation is ours to swallow, not our own.
                current_task = asyncio.current_task()
                if current_task is not None and current_task.cancelling():
                    raise
            except AgentRunError as run_failure:
                # The run's own failure (logged by `arun`): the stream's end, not an error out of it.
                yield self._text_stream_failure(run_failure)
                return
            logger.error(f"Agent '{self.name}': Error during LM Invoker streaming: {e}")
            yield self._text_stream_failure(e)
        finally:
            if not execution_task.done():
                execution_task.cancel()
                await event_emitter.close()
                # Bounded: a run that ignores its cancellation is left to itself rather than holding the caller.
                await asyncio.wait({execution_task}, timeout=RUN_STOP_WAIT_SECONDS)
            if execution_task.done() and not execution_task.cancelled():
                # Read, so that a failure the caller no longer waits for is not reported as never retrieved.
                execution_task.exception()

    @asynccontextmanager
    async def _thread_turn(self, **kwargs: Any) -> AsyncIterator[RunnableConfig]:
        """The run's configuration (`_create_graph_config`), with the run holding its thread for its length.

        With a checkpointer, a second turn on the thread waits until the running one has ended (every
        loop of the process alike), and a thread nobody can go on with is dropped when the run ends,
        however it ends: a new thread whose id is not written into the caller's "configurable" mapping,
        and the threads of a run started for someone else (see `run_threads`).
        """
        caller_ids = take_caller_ids()
        settings = _run_settings(kwargs.get("configurable"))
        # A new id written into the caller's own mapping is handed back with it. A run for someone else hands
        # none back, nor does a read-only mapping: there the new id goes into a copy.
        handed_back = caller_ids is None and isinstance(settings, MutableMapping)
        if settings is not None and not handed_back:
            settings = dict(settings)
        given = given_thread_id(settings, self.thread_id_key) is not None
        graph_config = self._create_graph_config(**{**kwargs, "configurable": settings})
        checkpointer = getattr(self._compiled_graph, "checkpointer", None)
        # The thread the checkpointer keeps is the one held and dropped: under a key of the agent's own, the
        # caller's "thread_id" where it gave one, else the agent's key's id copied there (`_create_graph_config`).
        thread_id = (graph_config.get("configurable") or {}).get(CHECKPOINTER_THREAD_KEY)
        if not isinstance(checkpointer, BaseCheckpointSaver) or thread_id is None:
            # Nothing outlives the run, and no two runs share anything.
            yield graph_config
            return
        if self.thread_id_key != CHECKPOINTER_THREAD_KEY and given_thread_id(settings, CHECKPOINTER_THREAD_KEY) is not None:
            given = True
        # Keyed by the host's saver itself: agents sharing it share its threads, whatever wraps it.
        async with THREAD_TURNS.turn((id(underlying_saver(checkpointer)), str(thread_id)), str(thread_id)):
            try:
                yield graph_config
            finally:
                if drops_thread(str(thread_id), given=given, handed_back=handed_back, caller_ids=caller_ids):
                    await drop_even_if_cancelled(_drop_thread(checkpointer, thread_id))

    async def _on_thread_turn(
        self, stream: Callable[[RunnableConfig], AsyncGenerator[_Item, None]], **kwargs: Any
    ) -> AsyncGenerator[_Item, None]:
        """The items of `stream` over the run's configuration, the run holding its thread (`_thread_turn`)."""
        async with self._thread_turn(**kwargs) as graph_config:
            async with aclosing(stream(graph_config)) as items:
                async for item in items:
                    yield item

    def _keeps_threads(self) -> bool:
        """Whether the agent's graph has a checkpointer keeping its threads."""
        return isinstance(getattr(getattr(self, "_compiled_graph", None), "checkpointer", None), BaseCheckpointSaver)

    def _create_graph_config(self, **kwargs: Any) -> RunnableConfig:
        """The run configuration: the caller's "configurable" with a thread id, and the step limit.

        The request's per-tool settings ride in "configurable" under a key that checkpointers and the run's
        callbacks skip, for the tools alone (see `_run_graph_input`). Under a `thread_id_key` of the agent's own,
        the thread id stands under "thread_id" as well where a checkpointer keeps the threads, as it reads it there,
        unless the caller gave a "thread_id" of its own, which the checkpointer then reads.

        The run's own `step_limit` keyword wins over the agent's.
        """
        settings = _run_settings(kwargs.get("configurable"))
        # The run's own copy: LangGraph writes into its settings (a thread id turned into text), never the caller's.
        configurable = dict(settings or {})
        given = given_thread_id(configurable, self.thread_id_key) if self.thread_id_key else None
        if given is not None:
            # The run goes on under the id's own form (a UUID's text, a numpy integer's number); the caller's stays.
            configurable[self.thread_id_key] = given
        elif self.thread_id_key:
            # A thread id of None or '' is no id: the run opens a new thread, as for none, never one named so.
            configurable[self.thread_id_key] = str(uuid.uuid4())
            if isinstance(settings, MutableMapping):
                # Handed back in the caller's own mapping.
                settings[self.thread_id_key] = configurable[self.thread_id_key]
        if (
            self.thread_id_key
            and self.thread_id_key != CHECKPOINTER_THREAD_KEY
            and self._keeps_threads()
            and given_thread_id(configurable, CHECKPOINTER_THREAD_KEY) is None
        ):
            # A checkpointer reads a thread's id under its own key alone: the run's copy holds it there too, unless
            # the caller named the thread there itself (its threads were kept so before the agent's key was read).
            configurable[CHECKPOINTER_THREAD_KEY] = configurable[self.thread_id_key]
        step_limit = _checked_step_limit(kwargs["step_limit"]) if "step_limit" in kwargs else self.step_limit
        tool_settings = request_tool_settings(kwargs.get("metadata"), self._request_setting_names())
        if tool_settings is not None:
            configurable[REQUEST_TOOL_SETTINGS_KEY] = tool_settings
        config = RunnableConfig(configurable=configurable) if configurable else RunnableConfig()
        # LangGraph's limit counts the step that takes in the input as well.
        config[RECURSION_LIMIT_KEY] = step_limit + 1
        return config

    def _process_langgraph_event(self, event: Mapping[str, Any]) -> str | dict[str, Any] | None:
        """A streamed chat-model chunk's content, a finished tool's output record, or nothing."""
        event_kind = event.get("event")
        data = event.get("data")
        if event_kind == "on_chat_model_stream" and data:
            chunk = data.get("chunk")
            if chunk and hasattr(chunk, "content") and chunk.content:
                # A piece in content blocks (the Responses API's) is shown as its text; a call's pieces are no text.
                shown: Any = answer_content(chunk.content)
                return shown or None
            return None
        if event_kind == "on_chat_model_end" and data:
            # A refusal streams no content: it is the model's answer all the same.
            return refusal_text(data.get("output"))
        if event_kind == "on_tool_end" and data and "output" in data:
            # The tool's answer as the model reads it: not the message or command object that carries it. An answer
            # of 0, [], False or None is read as its text too; only an empty text shows nothing.
            text = tool_output_text(data["output"])
            return {"tool_output": text} if text else None
        return None

    @staticmethod
    def _unfinished_graph_end(event: Mapping[str, Any]) -> str | None:
        """At the end of the whole graph run: the failure text when its last model turn did not finish."""
        if event.get("event") != "on_chain_end" or event.get("parent_ids"):
            return None
        data = event.get("data")
        return unfinished_run(data.get("output") if isinstance(data, Mapping) else None)

    def _should_yield_a2a_event(self, event_data: A2AEvent) -> bool:
        """Drop status updates without content; let every other record through."""
        return should_yield_event(event_data)

    async def _stream_with_langgraph(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Reduce the graph's own event stream to streamed model text and tool outputs."""
        graph_input = self._run_graph_input(query, **kwargs)
        async with aclosing(self._on_thread_turn(partial(self._stream_graph_events, graph_input), **kwargs)) as items:
            async for item in items:
                yield item

    async def _stream_graph_events(
        self, graph_input: dict[str, Any], graph_config: RunnableConfig
    ) -> AsyncGenerator[str | dict[str, Any], None]:
        """The text stream's items from the graph's own events, on a configuration already settled."""
        try:
            # LangGraph declares an AsyncIterator; the stream is an async generator, with aclose.
            async with aclosing(  # type: ignore[type-var]
                self._compiled_graph.astream_events(graph_input, config=graph_config, version="v2")
            ) as events:
                # Model runs that streamed text; the others (a model that does not stream) give theirs at the end.
                streamed_runs: set[Any] = set()
                # Tool runs: what a tool runs inside (a nested agent's model) shows as the tool's answer only.
                tool_runs: set[Any] = set()
                async for event in events:
                    if unfinished := self._unfinished_graph_end(event):
                        # The text streamed so far stays with the caller; it was not the whole answer.
                        yield self._text_stream_failure(ModelCutOffError(f"Agent '{self.name}': {unfinished}"))
                        return
                    if event.get("event") == "on_tool_start":
                        tool_runs.add(event.get("run_id"))
                    if tool_runs.intersection(event.get("parent_ids") or ()):
                        continue
                    item = self._process_langgraph_event(event)
                    if event.get("event") == "on_chat_model_stream" and item is not None:
                        streamed_runs.add(event.get("run_id"))
                    elif event.get("event") == "on_chat_model_end" and event.get("run_id") not in streamed_runs:
                        item = _whole_model_text(event) or item
                    if item is not None:
                        yield item
        except Exception as caught:
            e = self._in_agent_terms(caught, graph_config)
            secrets = self._model_secrets()
            logger.error(f"Agent '{self.name}': Error during graph streaming: {error_text(e, secrets)}")
            yield self._text_stream_failure(e, secrets)

    @staticmethod
    def _text_stream_failure(error: Exception, secrets: Iterable[str] = ()) -> dict[str, Any]:
        """The last item of a text stream whose run failed, on either path: the record, not an error raised."""
        return cast(dict[str, Any], text_stream_error_record(f"Streaming failed: {error_text(error, secrets)}"))

    @reader_stream
    @in_own_scope
    async def arun_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Stream display chunks of one run: texts and tool-output records."""
        if self.mcp_config:
            await self._register_mcp_tools()
        async with aclosing(self._arun_stream(query, **kwargs)) as chunks:
            async for chunk in chunks:
                yield chunk

    async def _arun_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Stream through the model invoker's emitter when there is one, else through the graph."""
        if getattr(self, "lm_invoker", None):
            stream = self._stream_with_lm_invoker(query, **kwargs)
        else:
            stream = self._stream_with_langgraph(query, **kwargs)
        async with aclosing(stream) as chunks:
            async for chunk in chunks:
                yield chunk

    # MCP tools

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP server settings and recompile; the servers' tools join at the next run."""
        with self._all_or_nothing():
            super().add_mcp_server(mcp_config)
            self._rebuild_graph()

    async def _register_mcp_tools(self, client: "LangchainMCPClient | None" = None) -> None:
        """Fetch the configured servers' tools and add those whose names are free."""
        if not self.mcp_config:
            return
        if not client:
            # Loaded on first use: the MCP SDK is a large import that agents without servers never need.
            from qorv_agents.mcp.client.langchain import LangchainMCPClient

            client = LangchainMCPClient(self.mcp_config)
        try:
            logger.debug(f"Agent '{self.name}': Registering MCP tools.")
            fetched_tools = await client.get_tools()
            if not fetched_tools:
                logger.warning("No tools retrieved from MCP server. No changes made to agent tools.")
                return
            logger.info(f"Agent '{self.name}': Retrieved {len(fetched_tools)} tools from MCP server.")

            current_tool_names = {tool.name for tool in self.resolved_tools}
            new_mcp_tools: list[BaseTool] = []
            added_mcp_tools_count = 0
            for tool in fetched_tools:
                sanitized_tool_name = self.name_preprocessor.sanitize_tool_name(tool.name)
                if sanitized_tool_name in current_tool_names:
                    logger.warning(
                        f"Agent '{self.name}': MCP tool '{tool.name}' conflicts with an existing tool. Skipping."
                    )
                    continue
                new_mcp_tools.append(tool)
                current_tool_names.add(sanitized_tool_name)
                added_mcp_tools_count += 1

            if added_mcp_tools_count > 0:
                with self._all_or_nothing():
                    self.mcp_tools.extend(new_mcp_tools)
                    logger.info(
                        f"Agent '{self.name}': Added {added_mcp_tools_count} new MCP tools to MCP collection."
                    )
                    self._rebuild_graph()
            else:
                logger.info(
                    f"Agent '{self.name}': No new MCP tools were added (due to conflicts or empty initial list). "
                    "Graph not rebuilt via MCP registration."
                )
        except ValueError as e:
            logger.error(f"Agent '{self.name}': Value error during MCP tool registration: {e}")
            raise
        except Exception as e:
            logger.error(f"Agent '{self.name}': Failed to register MCP tools: {e}", exc_info=True)
            raise AgentBuildError(f"Failed to register MCP tools: {e}") from e

    # A2A event stream

    @reader_stream
    @in_own_scope
    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[dict[str, Any], None]:
        """Stream one run as `A2AEvent` records, fetching MCP tools first when servers are configured."""
        if not self.mcp_config:
            async with aclosing(self._arun_a2a_stream(query, **kwargs)) as records:
                async for record in records:
                    yield record
            return

        try:
            await self._register_mcp_tools()
            async with aclosing(self._arun_a2a_stream(query, **kwargs)) as records:
                async for record in records:
                    yield record
        except GeneratorExit:
            logger.info("A2A stream closed by client. MCP cleanup handled.")
            return
        except RuntimeError as e:
            if "Attempted to exit cancel scope" in str(e):
                logger.warning("Known issue in MCP library during cleanup, suppressing error: %s", e)
                return
            raise
        except Exception as e:
            logger.error(f"Error during A2A stream: {e}", exc_info=True)
            yield cast(dict[str, Any], run_failure_record(f"MCP Error: {e}"))

    # Names of the A2A event mapping, kept for callers; the mapping lives in `a2a_event_mapping`.

    def _get_tool_processing_content(self, tool_names: list[str]) -> str:
        """Progress text over tool names, each named once; sub-agents when a delegation tool is among them."""
        return tool_processing_content(tool_names)

    def _parse_a2a_stream_message(self, message: BaseMessage) -> tuple[A2AEvent | None, bool]:
        """One graph message to at most one event, and whether it is the final answer."""
        return message_to_event(message)

    def _create_tool_call_event(self, message: AIMessage) -> A2AEvent:
        """Tool-call event of a model turn that asked for tools."""
        return tool_call_event(message)

    def _create_tool_result_event(self, message: ToolMessage) -> A2AEvent:
        """Tool-result event of a tool message."""
        return tool_result_event(message)

    def _create_ai_message_event(self, message: AIMessage) -> tuple[A2AEvent, bool]:
        """Final-response event when the model ended its answer normally, else a content chunk."""
        return ai_message_event(message)

    def _process_artifacts(
        self,
        item: dict[str, Any],
        pending_artifacts: list[dict[str, Any]],
        seen_artifact_hashes: set[str],
    ) -> None:
        """Move the artifacts of a snapshot not seen before in this run to the pending list."""
        collect_new_artifacts(item, pending_artifacts, seen_artifact_hashes, self.name)

    def _process_a2a_stream_item(
        self,
        item: dict[str, Any],
        pending_artifacts: list[dict[str, Any]],
        seen_artifact_hashes: set[str],
        processed_message_count: int,
    ) -> tuple[list[A2AEvent], bool, int]:
        """The enriched events of a snapshot's new messages, whether one was final, and the new count."""
        return snapshot_events(item, pending_artifacts, seen_artifact_hashes, processed_message_count, self.name)

    def _enhance_event_with_context(
        self,
        event_data: A2AEvent,
        stream_item: dict[str, Any],
        pending_artifacts: list[dict[str, Any]],
        references: list[Any],
        is_final: bool,
    ) -> None:
        """Add the state's metadata, the pending artifacts and, on final events, references and usage."""
        enhance_event(event_data, stream_item, pending_artifacts, references, is_final)

    def _merge_event_metadata(self, event_data: A2AEvent, stream_item: dict[str, Any]) -> None:
        """The state's metadata first, the event's own entries over it."""
        merge_event_metadata(event_data, stream_item)

    def _attach_pending_artifacts(self, event_data: A2AEvent, pending_artifacts: list[dict[str, Any]]) -> None:
        """Hand every pending artifact to this event, once."""
        attach_pending_artifacts(event_data, pending_artifacts)

    def _attach_references_to_final_event(self, event_data: A2AEvent, references: list[Any]) -> None:
        """Put the state's references on a final event, as they stand."""
        attach_references(event_data, references)

    def _create_completion_event(self, pending_artifacts: list[dict[str, Any]], final_state: dict[str, Any]) -> A2AEvent:
        """Closing final response of a run that gave no final answer."""
        return completion_event(pending_artifacts, final_state)

    # The A2A event stream of one run

    async def _state_before_run(self, graph_input: dict[str, Any], graph_config: RunnableConfig) -> EarlierState:
        """What the run's state holds before the run: the messages passed in and the thread's checkpoint."""
        saved_values = None
        if isinstance(getattr(self._compiled_graph, "checkpointer", None), BaseCheckpointSaver):
            saved_values = (await self._compiled_graph.aget_state(graph_config)).values
        return earlier_state(graph_input, saved_values)

    async def _arun_a2a_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[dict[str, Any], None]:
        """Stream the graph's state snapshots and custom records as agent events.

        Only this run's messages become events, and final records carry this run's share of the
        thread's token usage and references, also when a checkpointer or the caller brings history.
        """
        graph_input = with_message_ids(self._run_graph_input(query, **kwargs))
        async with aclosing(self._on_thread_turn(partial(self._graph_run_events, graph_input), **kwargs)) as records:
            async for record in records:
                yield record

    async def _graph_run_events(
        self, graph_input: dict[str, Any], graph_config: RunnableConfig
    ) -> AsyncGenerator[dict[str, Any], None]:
        """The event records of the graph's run, on a configuration already settled."""
        mapping = A2AEventMapping(agent_name=self.name)
        try:
            mapping.earlier = await self._state_before_run(graph_input, graph_config)
            graph_stream = self._compiled_graph.astream(
                graph_input,
                config=graph_config,
                # Snapshots of the state, and the records that tools (delegation tools, a host's own
                # tools) write through LangGraph's stream writer.
                stream_mode=[StreamMode.VALUES.value, StreamMode.CUSTOM.value],
            )
            # LangGraph declares an AsyncIterator of maps; with several modes it yields (mode, data) pairs
            # from an async generator, which has aclose.
            mode: str
            data: Any
            async with aclosing(graph_stream) as stream_items:  # type: ignore[type-var]
                async for mode, data in stream_items:
                    if mode == StreamMode.CUSTOM:
                        # Records a tool (a delegation) wrote, already in event form.
                        if should_yield_event(data):
                            mapping.tool_record_out(data)
                            yield data
                    elif mode == StreamMode.VALUES:
                        for event in mapping.feed(data):
                            # An event record is one of the plain maps this stream yields.
                            yield cast(dict[str, Any], event)
            for record in mapping.finish():
                yield cast(dict[str, Any], record)
        except Exception as caught:
            e = self._in_agent_terms(caught, graph_config)
            secrets = self._model_secrets()
            # The traceback would quote the error's text as it is: logged only when that text hides nothing.
            logger.error(f"Error in agent stream: {error_text(e, secrets)}", exc_info=chained_cause(e, secrets) is e)
            yield cast(dict[str, Any], mapping.failure_record(e, secrets))
