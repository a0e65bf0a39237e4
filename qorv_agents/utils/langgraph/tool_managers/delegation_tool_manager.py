"""Turns in-process sub-agents into delegation tools.

A delegation tool runs its sub-agent's event stream inside the tool call, writes
the sub-agent's tool events into the calling graph run's custom stream as they
arrive, and returns the sub-agent's answer (prefixed with its name; a run that gave none
says so) with its
artifacts, metadata, token usage and references as a state update.
"""

import asyncio
import contextvars
import functools
import inspect
import uuid
from collections.abc import AsyncIterator, Callable, Collection, Mapping, Sequence
from typing import Any, Protocol, TypeVar

from langchain_core.runnables.config import var_child_runnable_config
from langchain_core.tools import BaseTool
from langgraph.config import get_stream_writer
from langgraph.types import Command, StreamWriter

from qorv_agents.exceptions import SubAgentRunError, failure_reason, raise_run_error
from qorv_agents.types import A2AEvent, A2AStreamEventType
from qorv_agents.types.a2a_events import NO_ANSWER_KEY
from qorv_agents.utils.artifact_helpers import extract_artifacts_from_agent_response, file_identity
from qorv_agents.utils.langgraph.tool_call_output import CallAnsweringTool, ToolFailureText
from qorv_agents.utils.langgraph.tool_managers.base_tool_manager import BaseLangGraphToolManager, QueryInput
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.message_content import content_text
from qorv_agents.utils.metadata_helper import Status
from qorv_agents.utils.reference_helper import extract_references_from_agent_response
from qorv_agents.utils.run_threads import context_for_caller
from qorv_agents.utils.sub_agent_answer import delegated_answer_text
from qorv_agents.utils.token_usage_helper import (
    TOTAL_USAGE_KEY,
    USAGE_METADATA_KEY,
    extract_token_usage_from_agent_response,
)

logger = LoggerManager().get_logger(__name__)

AGENT_RUN_A2A_STREAMING_METHOD = "arun_a2a_stream"

RESULT_KEY = "result"
ARTIFACTS_KEY = "artifacts"
METADATA_KEY = "metadata"
REFERENCES_KEY = "references"
OUTPUT_KEY = "output"

# Graph-runtime bookkeeping that must not leak into the parent's state.
METADATA_INTERNAL_PREFIXES = ("langgraph_",)
METADATA_INTERNAL_KEYS = frozenset({"thread_id", "checkpoint_ns"})

# Statuses with which a sub-agent's stream reports a run that gave no answer.
UNFINISHED_RUN_STATUSES = ("failed", "canceled", "auth_required")


_Result = TypeVar("_Result")


def _calling_run_variables() -> list[contextvars.ContextVar[Any]]:
    """The context variables through which LangChain and LangGraph hand a run's state to code below it.

    The run configuration (request metadata, thread id, checkpoint map, callbacks), the
    callback hooks and LangGraph's tool-output writer.
    """
    variables: list[contextvars.ContextVar[Any]] = [var_child_runnable_config]
    try:
        from langchain_core.tracers.context import _configure_hooks

        variables.extend(hook[0] for hook in _configure_hooks)
    except (ImportError, AttributeError, TypeError, IndexError):
        pass
    try:
        from langgraph.pregel._tools import _tool_call_writer

        variables.append(_tool_call_writer)
    except ImportError:
        pass
    return variables


def _clear_calling_run() -> None:
    for variable in _calling_run_variables():
        variable.set(None)


def sub_agent_context(opened_ids: Collection[str] = ()) -> contextvars.Context:
    """A copy of the current context with nothing of the calling graph run in it.

    A sub-agent started from a delegation tool would otherwise see the calling run's
    configuration (request metadata such as credentials, its thread id and checkpoints) through
    LangChain's context variables. Everything else (tracing context, for one) stays. The sub-agent's
    run is marked as one whose ids nobody takes back: its session or thread, and the thread ids the
    delegation opened for it (`opened_ids`), are dropped when it ends.
    """
    context = contextvars.copy_context()
    context.run(_clear_calling_run)
    return context_for_caller(context, opened_ids)


async def _run_in_sub_agent_context(work: Callable[[], Any], opened_ids: Collection[str] = ()) -> Any:
    """Await `work()` in a task of its own that runs in a clean sub-agent context."""
    return await asyncio.create_task(work(), context=sub_agent_context(opened_ids))


def _call_in_sub_agent_context(
    function: Callable[..., _Result], *args: Any, opened_ids: Collection[str] = (), **kwargs: Any
) -> _Result:
    """Call a blocking function in a clean sub-agent context."""
    return sub_agent_context(opened_ids).run(function, *args, **kwargs)


async def _awaited_sub_agent_run(agent: "SubAgent", query: str, configurable_kwargs: dict[str, Any]) -> Any:
    """Run the sub-agent for a caller that awaits it: its `arun` on the caller's loop.

    A host's checkpointer made on another loop serves it from there (the agent's graph sees to it). A
    sub-agent with only a blocking `run` runs in a worker thread, off the caller's loop.
    """
    opened_ids = _opened_thread_ids(configurable_kwargs)
    awaitable_run = getattr(agent, "arun", None)
    if awaitable_run is not None and inspect.iscoroutinefunction(awaitable_run):
        work = functools.partial(awaitable_run, query, **configurable_kwargs)
        return await _run_in_sub_agent_context(work, opened_ids)
    blocking_run = functools.partial(
        _call_in_sub_agent_context, agent.run, query, opened_ids=opened_ids, **configurable_kwargs
    )
    return await asyncio.get_running_loop().run_in_executor(None, blocking_run)


def _blocking_sub_agent_run(agent: "SubAgent", query: str, configurable_kwargs: dict[str, Any]) -> Any:
    """Run the sub-agent for a caller that blocks: its `run`.

    The run goes to the blocking calls' loop, whose pool gets a thread back while this caller waits:
    the caller may hold a thread of its own loop's pool (`asyncio.to_thread`), and the run needs none of
    that pool, its checkpointer included. A thread that runs a loop cannot wait: `run` refuses it,
    naming `arun`.
    """
    opened_ids = _opened_thread_ids(configurable_kwargs)
    return _call_in_sub_agent_context(agent.run, query, opened_ids=opened_ids, **configurable_kwargs)


def _opened_thread_ids(configurable_kwargs: dict[str, Any]) -> list[str]:
    """The thread ids a delegation opened for its sub-agent's run (see `_get_configurable_kwargs`)."""
    return [str(thread_id) for thread_id in configurable_kwargs.get("configurable", {}).values()]


def _describe_unfinished_run(last_status_record: dict[str, Any] | None) -> str:
    """The error text for a stream that ended without a final record."""
    if last_status_record is None:
        return "run ended without a final response"
    status = last_status_record.get("status")
    content = last_status_record.get("content")
    if isinstance(content, dict):
        # A credential request: tell the model where the user must go.
        message = content.get("message") or f"run ended with status '{status}'"
        auth_url = content.get("auth_url")
        return f"{message} Visit {auth_url}" if auth_url else str(message)
    if content:
        return str(content)
    return f"run ended with status '{status}'"



def _calling_run_writer() -> StreamWriter:
    """The custom stream writer of the graph run that calls the tool; one that drops events outside a graph run."""
    try:
        return get_stream_writer()
    except (KeyError, RuntimeError):
        # Invoked on its own (or inside a runnable that is no graph run): nobody watches the stream.
        return _drop_event


def _drop_event(event: Any) -> None:
    return None


class _StreamedFiles:
    """The files a sub-agent's records carry, each file once (as `file_identity` tells files apart), in order."""

    def __init__(self) -> None:
        self.gathered: list[Any] = []
        self._seen: set[str] = set()

    def add(self, artifacts: Any) -> None:
        """Take the files of one record's "artifacts"; anything but a list (or tuple) of them carries none."""
        if not isinstance(artifacts, (list, tuple)):
            return
        for artifact in artifacts:
            if isinstance(artifact, Mapping):
                identity = file_identity(artifact)
                if identity in self._seen:
                    continue
                self._seen.add(identity)
            self.gathered.append(artifact)


def delegation_tool_name(agent_name: str) -> str:
    """The name of the tool that delegates to the agent."""
    return f"delegate_to_{agent_name}"


class DelegationTool(CallAnsweringTool):
    """A delegation tool: invoked with a model's tool call, it answers the call with a `ToolMessage`, or with
    a `Command` that carries it; a failed delegation's message has the "error" status."""


class SubAgent(Protocol):
    """What a delegation tool needs of its sub-agent; the agents are not imported here, they import this.

    A sub-agent that also has `arun_a2a_stream` is run through its event stream.
    """

    name: str
    description: str | None

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]: ...


class DelegationToolManager(BaseLangGraphToolManager):
    """One streaming delegation tool per sub-agent."""

    def __init__(self) -> None:
        super().__init__()
        self.registered_agents: list[SubAgent] = []

    def register_resources(self, agents: Sequence[SubAgent]) -> list[BaseTool]:
        """Replace the registered sub-agents and tools with those of `agents`."""
        self.registered_agents = list(agents)
        self.created_tools = []
        for agent in agents:
            self.created_tools.append(self._create_delegation_tool_streaming(agent))
        logger.info(
            f"DelegationToolManager: Created {len(self.created_tools)} streaming delegation tools "
            f"for {len(agents)} agents"
        )
        return self.created_tools

    def get_resource_names(self) -> list[str]:
        """Return the names of the registered sub-agents, in order."""
        return [agent.name for agent in self.registered_agents]

    def _create_delegation_tool_streaming(self, agent: SubAgent) -> BaseTool:
        """Make the asynchronous delegation tool of `agent`."""

        async def delegate_to_agent(query: str) -> str | Command:
            """Delegate task to internal agent with real-time streaming.

            Args:
                query: The task to delegate to the internal agent.

            Returns:
                The result from the delegated agent, including artifacts if any.
            """
            writer = _calling_run_writer()
            try:
                logger.debug(f"DelegationToolManager: Delegating to '{agent.name}'")
                configurable_kwargs = self._get_configurable_kwargs(agent)
                if hasattr(agent, AGENT_RUN_A2A_STREAMING_METHOD):
                    final_chunk = await self._handle_delegation_streaming(agent, query, configurable_kwargs, writer)
                    result = self._format_final_chunk_sub_agent_output(final_chunk)
                else:
                    result = await _awaited_sub_agent_run(agent, query, configurable_kwargs)
                return self._handle_delegation_response_with_extras(agent.name, result)
            except Exception as e:
                self._notify_error_via_writer(writer, agent.name, e)
                return self._handle_delegation_error(agent.name, e)

        delegation_tool = DelegationTool.from_function(coroutine=delegate_to_agent, args_schema=QueryInput)
        self._name_delegation_tool(delegation_tool, agent)
        return delegation_tool

    def _notify_error_via_writer(self, writer: StreamWriter, agent_name: str, exception: BaseException) -> None:
        """Write one error event into the calling run's custom stream; a failing writer is ignored.

        The event names the failed step and its reason in its tool information and marks the step
        stopped, so a client tells the failure apart without reading the text.
        """
        reason = failure_reason(exception, agent_name)
        try:
            event: A2AEvent = {
                "event_type": A2AStreamEventType.ERROR,
                "content": f"Error in {agent_name}: {reason}",
                "metadata": {"status": Status.STOPPED},
                "tool_info": {"name": delegation_tool_name(agent_name), "error": reason},
                "is_final": False,
            }
            writer(event)
        except Exception:
            # The error text is still returned to the model; nothing more to do here.
            pass

    def _create_delegation_tool(self, agent: SubAgent) -> BaseTool:
        """Make the blocking delegation tool of `agent` (forwards no events).

        Awaited (as a graph's tool node awaits it inside a running agent), it awaits the sub-agent on the
        caller's loop. Invoked from a thread without a loop, it calls the sub-agent's blocking `run`, or runs
        the sub-agent on the host's loop its checkpointer is bound to.
        """

        def delegate_to_agent(query: str) -> str | Command:
            """Delegate task to internal agent.

            Args:
                query: The task to delegate to the internal agent.

            Returns:
                The result from the delegated agent, including artifacts and metadata if any.
            """
            try:
                logger.debug(f"DelegationToolManager: Delegating to '{agent.name}'")
                result = _blocking_sub_agent_run(agent, query, self._get_configurable_kwargs(agent))
                return self._handle_delegation_response_with_extras(agent.name, result)
            except Exception as e:
                return self._handle_delegation_error(agent.name, e)

        async def adelegate_to_agent(query: str) -> str | Command:
            try:
                logger.debug(f"DelegationToolManager: Delegating to '{agent.name}'")
                result = await _awaited_sub_agent_run(agent, query, self._get_configurable_kwargs(agent))
                return self._handle_delegation_response_with_extras(agent.name, result)
            except Exception as e:
                return self._handle_delegation_error(agent.name, e)

        delegation_tool = DelegationTool.from_function(
            func=delegate_to_agent, coroutine=adelegate_to_agent, args_schema=QueryInput
        )
        self._name_delegation_tool(delegation_tool, agent)
        return delegation_tool

    @staticmethod
    def _name_delegation_tool(delegation_tool: BaseTool, agent: SubAgent) -> None:
        delegation_tool.name = delegation_tool_name(agent.name)
        delegation_tool.description = (
            f"Delegate tasks to internal agent '{agent.name}'. "
            f"Use this when you need to: {agent.description or 'coordinate with this agent'}"
        )

    def _get_configurable_kwargs(self, agent: SubAgent) -> dict[str, Any]:
        """Keyword arguments for the sub-agent's run: a fresh thread id when it keeps threads."""
        if hasattr(agent, "thread_id_key"):
            # The whole UUID: a checkpointer keeps threads, and short ids can collide.
            thread_id = f"delegation_to_{agent.name}_{uuid.uuid4().hex}"
            return {"configurable": {agent.thread_id_key: thread_id}}
        return {}

    def _handle_delegation_response(self, agent_name: str, result: Any) -> str:
        """Legacy text form of a sub-agent's result."""
        try:
            if isinstance(result, dict):
                output = result.get(OUTPUT_KEY, f"No '{OUTPUT_KEY}' key found in response from agent {agent_name}.")
                logger.debug(f"DelegationToolManager: Agent '{agent_name}' responded: {output}")
                return str(output)
            return str(result)
        except Exception as e:
            logger.warning(f"DelegationToolManager: Error formatting delegation response from '{agent_name}': {e}")
            return str(result)

    # Streaming

    async def _handle_delegation_streaming(
        self,
        agent: SubAgent,
        query: str,
        configurable_kwargs: dict[str, Any],
        writer: StreamWriter,
    ) -> dict[str, Any]:
        """Drain the sub-agent's stream, forwarding its tool events; return its last final record.

        The sub-agent runs in a clean context: it sees only what is passed to it here, nothing
        of the calling run. The returned record carries the files of every record the sub-agent
        streamed (a graph sub-agent sends each file once, on the event of the step that made it),
        each file once, in the order they came.
        Raises `SubAgentRunError` when the stream ends without a final record, so that
        a failed, canceled or unauthenticated run is reported as a failed delegation.
        """
        # LangGraph's writer finds the calling run through the context: it writes from there.
        calling_run = contextvars.copy_context()

        def write_to_calling_run(record: Any) -> None:
            calling_run.run(writer, record)

        # The generator runs nothing until it is iterated, which happens inside the clean context.
        records = getattr(agent, AGENT_RUN_A2A_STREAMING_METHOD)(query, **configurable_kwargs)
        drain = functools.partial(self._drain_sub_agent_stream, records, write_to_calling_run)
        opened_ids = _opened_thread_ids(configurable_kwargs)
        return await _run_in_sub_agent_context(drain, opened_ids)

    async def _drain_sub_agent_stream(self, records: AsyncIterator[Any], writer: StreamWriter) -> dict[str, Any]:
        final_chunk: dict[str, Any] | None = None
        last_status_record: dict[str, Any] | None = None
        files = _StreamedFiles()
        streamed: list[str] = []
        async for chunk in records:
            if not isinstance(chunk, dict):
                continue
            self._forward_sub_agent_chunk(chunk, writer)
            files.add(chunk.get(ARTIFACTS_KEY))
            if self._is_delegation_chunk_final(chunk):
                final_chunk = chunk
            elif self._extract_event_type(chunk) is A2AStreamEventType.CONTENT_CHUNK:
                streamed.append(content_text(chunk.get("content") or ""))
            elif chunk.get("status") in UNFINISHED_RUN_STATUSES:
                last_status_record = chunk
        if final_chunk is None:
            raise SubAgentRunError(_describe_unfinished_run(last_status_record))
        if final_chunk.get(NO_ANSWER_KEY):
            # A closing record holds no answer: its text is the agent's closing words. The answer,
            # if any, came as content before it (as a served task's answer is built).
            final_chunk = {key: value for key, value in final_chunk.items() if key != NO_ANSWER_KEY}
            final_chunk["content"] = "".join(streamed)
        if files.gathered and files.gathered != final_chunk.get(ARTIFACTS_KEY):
            return {**final_chunk, ARTIFACTS_KEY: files.gathered}
        return final_chunk

    def _is_delegation_chunk_final(self, chunk: dict[str, Any]) -> bool:
        """A record is final when its "is_final" is true or its "status" is "completed"."""
        return bool(chunk.get("is_final")) or chunk.get("status") == "completed"

    # Results

    def _handle_delegation_response_with_extras(self, agent_name: str, result: Any) -> str | Command:
        """The tool's result: "[name] answer", or a `Command` that also carries the sub-agent's extras.

        A result that is a failed run's error record raises `AgentRunError`: the delegation failed.
        """
        raise_run_error(result, agent_name)
        try:
            answer, artifacts = extract_artifacts_from_agent_response(result)
            metadata_update = self._extract_metadata_from_agent_response(result)
            token_usage = extract_token_usage_from_agent_response(result)
            references = extract_references_from_agent_response(result)

            if artifacts:
                logger.debug(f"DelegationToolManager: Agent '{agent_name}' responded with {len(artifacts)} artifacts")
            if metadata_update:
                logger.debug(
                    f"DelegationToolManager: Agent '{agent_name}' responded with metadata updates: {metadata_update}"
                )
            if token_usage:
                logger.debug(f"DelegationToolManager: Agent '{agent_name}' responded with token usage: {token_usage}")
            if references:
                logger.debug(
                    f"DelegationToolManager: Agent '{agent_name}' responded with {len(references)} references"
                )

            no_answer = isinstance(result, dict) and bool(result.get(NO_ANSWER_KEY))
            text = delegated_answer_text(agent_name, None if no_answer else answer)
            if not (artifacts or metadata_update or token_usage or references):
                return text
            update: dict[str, Any] = {RESULT_KEY: text}
            if artifacts:
                update[ARTIFACTS_KEY] = artifacts
            if metadata_update:
                update[METADATA_KEY] = metadata_update
            if token_usage:
                update[USAGE_METADATA_KEY] = token_usage
            if references:
                update[REFERENCES_KEY] = references
            return Command(update=update)
        except Exception as e:
            logger.warning(f"DelegationToolManager: Error formatting delegation response from '{agent_name}': {e}")
            return str(result)

    def _extract_metadata_from_agent_response(self, result: Any) -> dict[str, Any] | None:
        """The filtered "metadata" of the result's "full_final_state", or None."""
        if not isinstance(result, dict):
            return None
        full_state = result.get("full_final_state", {})
        if not isinstance(full_state, dict):
            return None
        metadata = full_state.get("metadata")
        if not isinstance(metadata, dict):
            return None
        return self._filter_metadata(metadata)

    def _filter_metadata(self, metadata: dict[str, Any]) -> dict[str, Any]:
        """A new record without the graph runtime's internal keys."""
        return {
            key: value
            for key, value in metadata.items()
            if not key.startswith(METADATA_INTERNAL_PREFIXES) and key not in METADATA_INTERNAL_KEYS
        }

    # Forwarding and errors

    def _handle_delegation_error(self, agent_name: str, exception: BaseException) -> str:
        """Log a failed delegation and return the text the parent's model reads."""
        logger.error(
            f"DelegationToolManager: Error delegating to '{agent_name}': {exception}",
            exc_info=exception,
        )
        return ToolFailureText(f"Error calling agent {agent_name}: {failure_reason(exception, agent_name)}")

    def _forward_sub_agent_chunk(self, chunk: dict[str, Any], writer: StreamWriter) -> None:
        """Write the chunk into the parent's custom stream when it is a tool-call or tool-result event."""
        event_type = self._extract_event_type(chunk)
        if event_type is A2AStreamEventType.TOOL_CALL:
            self._forward_tool_call_event(chunk, writer)
        elif event_type is A2AStreamEventType.TOOL_RESULT:
            self._forward_tool_result_event(chunk, writer)

    def _extract_event_type(self, chunk: dict[str, Any]) -> A2AStreamEventType | None:
        """The chunk's event kind as a member, looked up by exact value for text; None otherwise."""
        event_type = chunk.get("event_type")
        if isinstance(event_type, A2AStreamEventType):
            return event_type
        if isinstance(event_type, str):
            try:
                return A2AStreamEventType(event_type)
            except ValueError:
                return None
        return None

    def _forward_tool_call_event(self, chunk: dict[str, Any], writer: StreamWriter) -> None:
        tool_info = chunk.get("tool_info", {})
        content = self._create_tool_call_message(tool_info)
        writer(self._forwarded_event(A2AStreamEventType.TOOL_CALL, content, chunk, tool_info))

    def _forward_tool_result_event(self, chunk: dict[str, Any], writer: StreamWriter) -> None:
        tool_info = chunk.get("tool_info", {})
        content = f"Processing with tools: {tool_info.get('name', 'unknown_tool')}"
        writer(self._forwarded_event(A2AStreamEventType.TOOL_RESULT, content, chunk, tool_info))

    @staticmethod
    def _forwarded_event(
        event_type: A2AStreamEventType, content: str, chunk: dict[str, Any], tool_info: dict[str, Any]
    ) -> A2AEvent:
        # The sub-agent's own metadata and usage stay inside the delegation; how its step ended is told. Its
        # time is not: it is part of the delegation's own, which a client adds up with the other steps' times.
        metadata = chunk.get("metadata")
        step = {"status": metadata["status"]} if isinstance(metadata, dict) and "status" in metadata else {}
        return {
            "event_type": event_type,
            "content": content,
            "metadata": step,
            "tool_info": tool_info,
            "is_final": False,
            "artifacts": chunk.get("artifacts"),
            "references": chunk.get("references"),
        }

    def _create_tool_call_message(self, tool_info: dict[str, Any]) -> str:
        """ "Processing with tools: " and the called tools' names, in order."""
        names = [tool_call.get("name", "unknown") for tool_call in tool_info.get("tool_calls", [])]
        return f"Processing with tools: {', '.join(names)}"

    def _format_final_chunk_sub_agent_output(self, final_result: Any) -> dict[str, Any]:
        """Reshape the sub-agent's final stream record into the form of an agent result."""
        if not isinstance(final_result, dict):
            return {
                "output": str(final_result),
                "full_final_state": {
                    "artifacts": [],
                    "references": [],
                    "metadata": {},
                    TOTAL_USAGE_KEY: {},
                },
            }
        return {
            "output": final_result["content"] if "content" in final_result else str(final_result),
            "full_final_state": {
                "artifacts": final_result.get("artifacts", []),
                "references": final_result.get("references", []),
                "metadata": final_result.get("metadata", {}),
                TOTAL_USAGE_KEY: final_result.get(TOTAL_USAGE_KEY, {}),
            },
        }
