"""The agent whose reasoning loop is an LLM agent of Google's Agent Development Kit (ADK).

`GoogleADKAgent` converts plain functions, ADK tools, MCP server tools and remote A2A agents
into ADK tools, builds an ADK agent tree (the agent and one level of sub-agents) and runs
queries through an ADK runner over its own in-memory session service. It answers as one
result record (`run`, `arun`), as a text stream (`arun_stream`) and as a stream of status
records for the A2A server (`arun_a2a_stream`). A model turn that was cut off is no answer on
any of them (see `adk_model_turns`).
"""

from __future__ import annotations

import asyncio
import base64
import copy
import dataclasses
import datetime
import enum
import importlib
import inspect
import json
import math
import os
import re
import sys
import time
import uuid
from collections import deque
from collections.abc import AsyncGenerator, AsyncIterator, Iterator, Mapping, Set
from contextlib import aclosing, asynccontextmanager, contextmanager
from functools import partial
from itertools import accumulate
from typing import Any, cast

from a2a.types import AgentCard
from google.adk.agents import BaseAgent as ADKBaseAgent
from google.adk.agents import LlmAgent
from google.adk.agents.llm_agent import ToolUnion
from google.adk.agents.invocation_context import InvocationContext, new_invocation_context_id
from google.adk.agents.run_config import RunConfig, ToolThreadPoolConfig
from google.adk.events import Event
from google.adk.integrations.langchain import LangchainTool
from google.adk.runners import Runner
from google.adk.sessions import InMemorySessionService, Session
from google.adk.sessions.state import State
from google.adk.tools import FunctionTool
from google.adk.tools.base_tool import BaseTool as GoogleADKBaseTool
from google.genai.types import Content, GenerateContentConfig, HttpOptions, Part
from langchain_core.messages.ai import UsageMetadata
from langchain_core.tools import BaseTool as LangchainBaseTool
from langchain_core.tools import StructuredTool
from pydantic import BaseModel, Field, field_validator
from qorv_core.json_text import holds_map, json_text, map_read_once, shown_text

from qorv_agents.agent.adk_model_turns import answer_unreadable_calls, cut_off_reason, refuse_unreadable_calls
from qorv_agents.agent.adk_model_wait import WaitBoundLlmAgent
from qorv_agents.agent.adk_run_failures import RunFailures, failures_of, keep_failures, run_events
from qorv_agents.agent.base_agent import DEFAULT_RETRY_CONFIG, BaseAgent
# ADKRunError is also imported from here, where it used to live.
from qorv_agents.exceptions import (
    ADKAgentBuildError,
    ADKRunError,
    DuplicateToolNameError,
    ModelCutOffError,
    TextStreamErrorRecord,
    chained_cause,
    error_text,
    failure_reason,
    run_error_result,
    run_failure_record,
    text_stream_error_record,
)
from qorv_agents.mcp.client.google_adk import GoogleADKMCPClient
from qorv_agents.utils.a2a_connector import (
    A2AConnector,
    check_max_answer_bytes,
    send_for_agent,
    send_options,
    unanswered_reason,
)
from qorv_agents.types import A2AStreamEventType
from qorv_agents.types.a2a_events import NO_ANSWER_KEY
from qorv_agents.utils.langgraph.tool_call_output import ToolFailureText
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.tool_call_arguments import hold_adk_tool_call_arguments, note_adk_tool_error
from qorv_agents.utils.metadata_helper import Status
from qorv_agents.utils.model_finish import describe_unfinished_turn
from qorv_agents.utils.run_scope import in_own_scope
from qorv_agents.utils.run_threads import (
    checked_thread_id,
    drop_even_if_cancelled,
    drops_thread,
    given_thread_id,
    take_caller_ids,
)
from qorv_agents.utils.thread_turns import THREAD_TURNS, reader_stream
from qorv_agents.utils.token_usage_helper import STEP_USAGE_KEY, TOTAL_USAGE_KEY, add_usage_metadata

logger = LoggerManager().get_logger(__name__)

MODEL_TEMPERATURE = 0.2

# Answered for a credential request that carries no authorization address of its own.
DEFAULT_AUTH_URL = "https://example.com/oauth2/authorize"

# Modules the ADK runner imports the first time it runs an agent: with what they import, some 350
# (its flows and workflow engine, credential handling with its OAuth and cryptography libraries,
# telemetry). Imported on a server's event loop they would stall it for about a second on the first
# request; a served agent imports them before it serves (see `import_runner_modules`).
_RUNNER_MODULES = (
    "google.adk.flows.llm_flows.auto_flow",
    "google.adk.flows.llm_flows.single_flow",
    "google.adk.flows.llm_flows.functions",
    "google.adk.workflow._workflow",
    "google.adk.workflow._llm_agent_wrapper",
    "google.adk.workflow._node_runner",
    "google.adk.workflow._node_runner_utils",
    "google.adk.models.google_llm",
    "google.adk.auth.auth_preprocessor",
    "google.adk.auth.auth_handler",
    "google.adk.auth.exchanger.oauth2_credential_exchanger",
    "google.adk.telemetry.tracing",
    "google.adk.a2a.converters.event_converter",
    "google.adk.agents.remote_a2a_agent",
    "google.adk.agents._agent_router",
    "google.adk.tools.google_search_tool",
    "google.adk.tools.vertex_ai_search_tool",
)


_runner_modules_imported = False


def import_runner_modules() -> None:
    """Import what an agent's first ADK run would import, so no run pays for it on its caller's loop
    (a server's, or a host's own); done once per process.

    A module this version of ADK does not have is skipped: the run imports what it needs anyway.
    """
    global _runner_modules_imported
    if _runner_modules_imported:
        return
    _runner_modules_imported = True
    for name in _RUNNER_MODULES:
        try:
            importlib.import_module(name)
        except ImportError as e:
            logger.debug(f"ADK module {name} not imported ahead of the first run: {e}")

DEFAULT_USER_ID = "default_user"
DEFAULT_APP_NAME = "qorv_agents_app"
NO_RESPONSE_OUTPUT = "No response generated"
UNKNOWN_SESSION_ID = "unknown_due_to_early_error"

CREDENTIAL_REQUEST_FUNCTION_NAME = "adk_request_credential"
AUTH_MESSAGE = "Authentication required to proceed."
TASK_COMPLETED_MESSAGE = "Task completed successfully."
NO_SPECIFIC_RESPONSE_MESSAGE = "No specific response was generated, but the task completed."
CANCELED_MESSAGE = "The operation was canceled."
# Status records after which a status stream reads no further event.
LAST_RECORD_STATUSES = frozenset({"completed", "auth_required"})

# Synchronous tools block for as long as they work; they run on worker threads so that the event
# loop, and every other request of a served agent, stays free meanwhile.
# The pool belongs to the event loop and starts its threads only as calls need them.
TOOL_THREAD_POOL_MAX_WORKERS = 32


# Google's client refuses a Gemini model without a key in these words, which name no setting (ADK reports
# the refusal as a failed run, in the same words).
GEMINI_MISSING_KEY_TEXT = "No API key was provided."
GEMINI_KEY_HINT = "Set the environment variable GOOGLE_API_KEY (or GEMINI_API_KEY) for Gemini models."


GEMINI_KEY_VARIABLES = ("GOOGLE_API_KEY", "GEMINI_API_KEY")
# Either one set to "true" or "1" sends Gemini models to Vertex AI, which authenticates without a key; the first
# one set wins, as in Google's client.
GEMINI_VERTEX_SWITCHES = ("GOOGLE_GENAI_USE_ENTERPRISE", "GOOGLE_GENAI_USE_VERTEXAI")


def keyless_gemini_model(agent: ADKBaseAgent) -> str | None:
    """The first model named in `agent`'s tree that Google's client would refuse for want of a key, if any.

    Checked before a run starts: the client refuses from inside its constructor, leaving a half-built client
    whose finaliser logs an error of its own, and ADK logs the refusal with its stack trace besides.
    """
    if any(os.environ.get(name) for name in GEMINI_KEY_VARIABLES):
        return None
    switch = next((value for name in GEMINI_VERTEX_SWITCHES if (value := os.environ.get(name)) is not None), None)
    if switch is not None and switch.lower() in ("true", "1"):
        return None
    from google.adk.models.google_llm import Gemini
    from google.adk.models.registry import LLMRegistry

    pending = [agent]
    while pending:
        node = pending.pop()
        pending.extend(node.sub_agents)
        model = getattr(node, "model", None)
        # A model object brings its own client settings; "projects/..." names a Vertex AI endpoint.
        if not isinstance(model, str) or not model or model.startswith("projects/"):
            continue
        try:
            model_class = LLMRegistry.resolve(model)
        except ValueError:
            continue  # ADK names the model it cannot resolve when the run starts
        gemini_on_adks_client = issubclass(model_class, Gemini) and _client_from_environment(model_class)
        if gemini_on_adks_client and _calls_gemini_api(model_class, model):
            return model
    return None


# ADK's proxy model takes its path from the model string's documented form,
# "apigee/[<provider>/][<version>/]<model_id>". These providers need no Gemini key: Vertex AI authenticates with
# the environment's Google credentials, "openai" is its chat-completions path with no Google client at all.
# "gemini", or no provider with Vertex AI switched off, is the Gemini API.
_KEYLESS_PROXY_PATHS = ("apigee/vertex_ai/", "apigee/openai/")


def _calls_gemini_api(model_class: type, model: str) -> bool:
    """Whether the model, as ADK builds it for the run, calls the Gemini API, the one path that needs a key."""
    try:
        model_class(model=model)
    except Exception:
        return False  # ADK names what is wrong with the model (a Vertex project not set, say) when the run starts
    if not model.startswith(_KEYLESS_PROXY_PATHS):
        return True
    from google.adk.models.apigee_llm import ApigeeLlm

    return not issubclass(model_class, ApigeeLlm)


def _client_from_environment(model_class: type) -> bool:
    """Whether a Gemini class calls Google through the client ADK builds from the environment. A host's
    subclass that makes its own client (its key from the host's own secrets, say) or its own calls does not."""
    for name in ("api_client", "generate_content_async"):
        owner = next(klass for klass in model_class.__mro__ if name in vars(klass))
        if not owner.__module__.startswith("google.adk."):
            return False
    return True


def _failure_text(error: Exception) -> str:
    """The text of a run's failure; a missing Gemini key also names the variables that hold it."""
    text = error_text(error)
    if text.startswith(GEMINI_MISSING_KEY_TEXT):
        return f"{text} {GEMINI_KEY_HINT}"
    return text


class A2AToolInput(BaseModel):
    """Argument of the A2A tool: the message for the remote agent."""

    query: str


def _checked_name(value: Any, setting: str) -> str | None:
    """A run's user id or application name: text, or None where none is given (None, ''), for the default.

    ADK keys its sessions by these texts: anything else (a number, a mapping) would fail deep in the session
    store with a message naming neither the setting nor the run.
    """
    if value is None or isinstance(value, str):
        return value or None
    raise TypeError(f"{setting} must be text, got {type(value).__name__}")


class A2ATool(LangchainBaseTool):
    """Sends the model's query to one remote A2A agent and returns the agent's response record."""

    name: str = "a2a_tool"
    description: str = "A tool that communicates with an A2A agent."
    args_schema: type[BaseModel] = A2AToolInput
    agent_card: AgentCard = Field(..., description="The agent card to communicate with.")
    agent_name: str | None = Field(None, description="The name of the agent whose tool this is.")
    # Options of the HTTP client (headers may hold credentials: kept out of the tool's repr).
    http_kwargs: dict[str, Any] | None = Field(None, description="HTTP client options of its calls.", repr=False)
    max_answer_bytes: int | None = Field(None, description="The most its calls read of one answer, in bytes.")

    @field_validator("max_answer_bytes")
    @classmethod
    def _usable_bound(cls, value: int | None) -> int | None:
        return None if value is None else check_max_answer_bytes(value)

    # The whole response record goes back to the model, not only its text.

    def _run(self, query: str) -> dict[str, Any]:
        return send_for_agent(self.agent_name, self.agent_card, query, **self._send_options())

    async def _arun(self, query: str) -> dict[str, Any]:
        return await A2AConnector.asend_to_agent(self.agent_card, query, **self._send_options())

    def _send_options(self) -> dict[str, Any]:
        return send_options(self.http_kwargs, self.max_answer_bytes)


class A2AAgentTool(LangchainTool):
    """The ADK form of an `A2ATool`: its answer is the remote agent's response record."""


def create_a2a_tool(
    agent_card: AgentCard,
    agent_name: str | None = None,
    http_kwargs: dict[str, Any] | None = None,
    max_answer_bytes: int | None = None,
) -> LangchainTool:
    """Wrap a new `A2ATool` for the remote agent of `agent_card` as an ADK tool of the agent `agent_name`.

    ADK runs the tool's awaitable form on the run's event loop: waiting for the remote agent
    holds none of the tool threads, which synchronous tools (those of a remote's inner run
    served by this same process among them) need.
    """
    tool = A2ATool(
        agent_card=agent_card, agent_name=agent_name, http_kwargs=http_kwargs, max_answer_bytes=max_answer_bytes
    )
    awaitable = StructuredTool.from_function(
        coroutine=tool._arun,
        name=agent_card.name,
        description=GoogleADKAgent.format_agent_description(agent_card),
        args_schema=A2AToolInput,
    )
    return A2AAgentTool(awaitable)


def _event_usage(event: Any) -> UsageMetadata | None:
    """The token usage of one ADK event (a model turn), in the form a graph agent's events carry."""
    usage = getattr(event, "usage_metadata", None)
    if usage is None:
        return None
    input_tokens = usage.prompt_token_count or 0
    output_tokens = (usage.candidates_token_count or 0) + (usage.thoughts_token_count or 0)
    return UsageMetadata(
        input_tokens=input_tokens,
        output_tokens=output_tokens,
        total_tokens=usage.total_token_count or input_tokens + output_tokens,
    )


def _tool_call_record(calls: list[Any], step_usage: UsageMetadata | None) -> dict[str, Any]:
    """The working record of a model turn that calls tools, with the calls as a graph agent reports them."""
    names = ", ".join(call.name or "<unnamed>" for call in calls)
    return {
        "status": "working",
        "content": f"Processing with tools: {names}",
        "event_type": A2AStreamEventType.TOOL_CALL,
        "tool_info": {
            "tool_calls": [{"name": call.name, "args": dict(call.args or {})} for call in calls],
            "status": "running",
        },
        "metadata": {"status": Status.RUNNING},
        "is_final": False,
        STEP_USAGE_KEY: step_usage,
    }


def _tool_result_record(
    response: Any,
    calls_in_progress: dict[str, tuple[dict[str, Any], float]],
    a2a_tool_names: Set[str] = frozenset(),
) -> dict[str, Any]:
    """The working record of a tool's answer, with its arguments, output and time as a graph agent reports them.

    The answer of a remote agent's tool (named in `a2a_tool_names`) that holds no answer (the remote
    task failed) marks the step stopped, as a graph agent's failed delegation does; so does a reply that
    says the call failed.
    """
    args, started = calls_in_progress.pop(response.id or response.name or "", ({}, None))
    seconds = time.monotonic() - started if started is not None else None
    output = response.response
    # A plain function's return value arrives wrapped as {"result": value}.
    if isinstance(output, Mapping) and set(output) == {"result"}:
        output = output["result"]
    # A remote agent that gave no answer, or a reply saying the call failed (the tool was not found, or not
    # run), marks the step stopped, as a graph agent's failed tool answer does.
    failed = (response.name in a2a_tool_names and unanswered_reason(output) is not None) or _is_failure_reply(output)
    return {
        "status": "working",
        "content": f"Processing with tools: {response.name}",
        "event_type": A2AStreamEventType.TOOL_RESULT,
        "tool_info": {"name": response.name, "args": args, "output": output, "execution_time": seconds},
        "metadata": {"status": Status.STOPPED if failed else Status.FINISHED, "time": seconds},
        "is_final": False,
    }


def _is_failure_reply(output: Any) -> bool:
    """Whether a tool's answer says its call failed: an error record ({"status": "error", ...}), ADK's answer to
    a call of a tool it does not have ({"error": ...}), or a text that reports its own failure (a nested agent's
    run that failed)."""
    if isinstance(output, ToolFailureText):
        return True
    return isinstance(output, Mapping) and (output.get("status") == "error" or set(output) == {"error"})


def _json_writes(answer: Any) -> bool:
    """Whether JSON's writer takes `answer` (or finds it nested past its depth), as a model's wire writes it: a host's
    object, an exception or a class in it fails the model's call, and with it the run."""
    try:
        json.dumps(answer, allow_nan=False)  # a wire's strict JSON has no NaN or infinity
    except RecursionError:
        return True  # nested past what JSON's writer goes: no text of it would be read back either
    except (TypeError, ValueError):
        return False
    return True


def _session_copies(answer: Any) -> bool:
    """Whether ADK's copy of the session (a deep copy of each event) takes `answer`: one holding a lock, a
    connection or a read-only map inside a model or a plain object fails it, and with it the run."""
    try:
        copy.deepcopy(answer)
    except Exception:  # noqa: BLE001 - any failure of the copy fails ADK's the same way
        return False
    return True


def _keys_are_text(answer: Any) -> bool:
    """Whether ADK's function response takes the keys of `answer`: a dict's keys must be text (deeper ones JSON
    writes as text)."""
    return not isinstance(answer, dict) or all(isinstance(key, str) for key in answer)


def _most_levels() -> int:
    """How deep an answer written anew may nest and still reach the model as an object: ADK's own walks of it and a
    model's wire go down it by Python's recursion, which ends some 950 levels deep where it allows 1,000."""
    return sys.getrecursionlimit() // 2


# A string, a number or a word of JSON text: each one is a level of its own, as a value is on ADK's walks.
_JSON_LEAF = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"|[^\s\[\]{},:"]+')
_NOT_BRACKET = re.compile(r"[^\[\]{}<>]+")
_LEVEL_STEPS = {"[": 1, "{": 1, "<": 1, "]": -1, "}": -1, ">": -1}


def _written_levels(text: str) -> int:
    """How many levels the JSON `text` nests, as ADK's walks of it read back go down them: the whole value is the
    first, each map and list one below the one holding it, each value in it (a map's key with its value) one below
    it. Every value in the text counts, however it came to be written there (a dataclass or model as its fields, a
    set as a list, a map not a dict as a dict). Linear in the text."""
    marks = _NOT_BRACKET.sub("", _JSON_LEAF.sub("<>", text))  # each leaf a level opened and closed
    return max(accumulate(map(_LEVEL_STEPS.__getitem__, marks)), default=0)


def _own_form(value: Any, records: bool) -> Any:
    """`value` as ADK and a model's wire write it themselves, where they do: an enum as its value, a datetime in ISO
    form, bytes as their URL-safe Base64, NaN or an infinity as its text (strict JSON has no word for them), and
    where `records` a pydantic model as it dumps itself by field name (fields set to None
    left out) and a dataclass as a dict of its fields; else `value`."""
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, float) and not math.isfinite(value):
        return json.dumps(value)  # "NaN", "Infinity", "-Infinity", as JSON's writer names them
    if isinstance(value, datetime.datetime):
        return value.isoformat()
    if isinstance(value, bytes | bytearray):
        return base64.urlsafe_b64encode(value).decode("ascii")
    if not records:
        return value
    try:
        if isinstance(value, BaseModel):
            return value.model_dump(exclude_none=True)
        if dataclasses.is_dataclass(value) and not isinstance(value, type):
            return {field.name: getattr(value, field.name) for field in dataclasses.fields(value)}
    except Exception:  # noqa: BLE001 - a dump or a field that fails: the value is written as its text
        pass
    return value


def _wire_form(answer: Any, records: bool) -> Any:
    """`answer` with every value `_own_form` knows in that form, through its dicts, lists, tuples, sets and deques
    (an enum as a key too), anything else left for `json_text`; the answer itself where it holds itself. A walk
    keeping its own stack, each container met once: linear in what the answer holds, at any depth."""
    built: dict[int, Any] = {}  # each value met (by id) as written
    held: list[Any] = []  # the values met and the forms made, alive while the walk lasts, so no id is taken twice
    open_ids: set[int] = set()
    # A value still to write (parts None), or one whose parts are written: ("map", keys, values), ("list", items)
    # or ("as", the form it is written as).
    stack: list[tuple[Any, Any]] = [(answer, None)]
    while stack:
        item, parts = stack.pop()
        ident = id(item)
        if parts is not None:
            open_ids.discard(ident)
            if parts[0] == "map":
                built[ident] = {key: built[id(value)] for key, value in zip(parts[1], parts[2], strict=True)}
            elif parts[0] == "list":
                built[ident] = [built[id(value)] for value in parts[1]]
            else:
                built[ident] = built[id(parts[1])]
            continue
        if ident in built:
            continue
        if ident in open_ids:
            return answer
        form = _own_form(item, records)
        if form is not item:
            held.append(form)
            parts, children = ("as", form), [form]
        elif isinstance(item, dict):
            keys = [key.value if isinstance(key, enum.Enum) else key for key in item]
            values = list(item.values())
            parts, children = ("map", keys, values), values
        elif isinstance(item, list | tuple) or (records and isinstance(item, set | frozenset | deque)):
            # A set or deque as a list, as JSON has none (`json_text` writes one holding a map not a dict so itself).
            items = item if isinstance(item, list | tuple) else list(item)
            parts, children = ("list", items), list(items)
        else:
            built[ident] = item
            continue
        held.append(item)
        open_ids.add(ident)
        stack.append((item, parts))
        stack.extend((child, None) for child in reversed(children))
    return built[id(answer)]


def _form_holding_no_map(value: Any) -> Any:
    """`value`, holding no map not a dict, as `_wire_form` writes an answer holding none."""
    return _wire_form(value, records=True)


def _read_tool_answer_once(tool: Any, args: dict[str, Any], tool_context: Any, tool_response: Any) -> Any:
    """After a tool runs, before ADK reads its answer (to build its event, copy it into the session, trace it): an
    answer holding maps not dicts read once, by the bounds the graph agent reads them by. A map not a dict as the
    whole answer is read into a dict, or past the bound its text; one inside the answer (or the dict read), in any
    container `holds_map` looks into (a dict, list, tuple, set, deque, dataclass or pydantic model), makes the answer
    its JSON as the package writes it (a set or deque as a list, a dataclass or model as an object of its fields),
    such a map as a dict, or past the bound its text. So a map over a cursor that never ends does not fill memory,
    and a read-only map does not fail ADK's copy of the session. An answer that copy, JSON's writer or ADK's function
    response (a key not text at the top) fails on is its JSON too: an enum, a datetime, bytes, a model or a dataclass
    as ADK and the Gemini wire write them (`_own_form`), a key as JSON writes it, any other value JSON cannot write (a
    host's object, an exception, a class) as its text, as the graph agent's model reads it, so every model's wire
    can write it; a model or dataclass as the whole answer stays under "result", as ADK puts it. One nested past
    what ADK's walks go (`_most_levels`) is its JSON text, one holding itself its text. None (the answer as it is)
    for any other answer."""
    answer = tool_response
    if isinstance(answer, Mapping) and not isinstance(answer, dict):
        answer = map_read_once(answer)  # what its own read raises is the tool's failure
    holds = holds_map(answer)
    copies = None if holds else _json_writes(answer) and _keys_are_text(answer) and _session_copies(answer)
    if not copies:
        form = _wire_form(answer, records=not holds)
        try:
            # A value `json_text` is left that holds no map not a dict (a set, a dataclass, one in such a map's
            # entries) in the form it has beside no such map.
            text = json_text(form, _form_holding_no_map)
            # Its levels counted as written: a dataclass, a model, a set or a map not a dict in it nests as
            # deep as what it was written as. NaN and the infinities as their text: a wire's strict JSON has no word
            # for them.
            written = text if _written_levels(text) > _most_levels() else json.loads(text, parse_constant=str)
            # ADK puts an answer not a dict under "result": a model or dataclass it took as it was stays there.
            wrapped = not holds and isinstance(written, dict) and not isinstance(answer, dict)
            answer = {"result": written} if wrapped else written
        except (ValueError, RecursionError):  # holding itself, or nested deeper than JSON's reader goes: ADK reads
            # it as it was given where it can copy it
            if copies is None:
                copies = _session_copies(answer)
            if not copies:
                answer = shown_text(answer)
    return None if answer is tool_response else answer


# On every ADK agent of the tree: a call whose arguments could not be read gets an error reply, never a run;
# telemetry learns every call's argument values, to leave them out of what it sends; a tool's answer holding maps
# not dicts is read once, within bounds, and one ADK cannot copy written as JSON, before ADK reads it.
_MODEL_TURN_CALLBACKS: dict[str, Any] = {
    "after_model_callback": answer_unreadable_calls,
    "before_tool_callback": [hold_adk_tool_call_arguments, refuse_unreadable_calls],
    "after_tool_callback": _read_tool_answer_once,
    "on_tool_error_callback": note_adk_tool_error,
}


def _content_config(agent: Any) -> GenerateContentConfig:
    """The model settings of an agent's ADK agent: each model request waits as long as one attempt of the
    package's other agents (the agent config's `lm_retry_config`, or the default), so that a provider that
    takes the request and never answers (or only trickles bytes) fails the run instead of holding it for good. The
    HTTP client reads it per read; `WaitBoundLlmAgent` bounds the answers themselves by it."""
    retry = agent._extract_retry_config(agent.config) if isinstance(agent, BaseAgent) else DEFAULT_RETRY_CONFIG
    wait = retry.timeout if retry is not None else None
    http_options = HttpOptions(timeout=math.ceil(wait * 1000)) if wait else None  # the client counts milliseconds
    return GenerateContentConfig(temperature=MODEL_TEMPERATURE, http_options=http_options)


def _run_config() -> RunConfig:
    """The run configuration of every run: synchronous tools go to the tool thread pool."""
    return RunConfig(tool_thread_pool_config=ToolThreadPoolConfig(max_workers=TOOL_THREAD_POOL_MAX_WORKERS))


def _failed_record(message: str) -> dict[str, Any]:
    """The last status record of a run that failed."""
    return cast(dict[str, Any], run_failure_record(message))


def _credential_value(record: Mapping[str, Any], snake_key: str, camel_key: str) -> Any:
    """Credential requests arrive with camelCase keys; older producers use snake_case."""
    if snake_key in record:
        return record[snake_key]
    return record.get(camel_key)


def _callable_name(func: Any) -> str:
    """The name ADK gives a function tool: the callable's own, a partial's function's, else its class name."""
    if isinstance(func, partial) and not hasattr(func, "__name__"):
        return _callable_name(func.func)
    return getattr(func, "__name__", None) or type(func).__name__


def _rename_callable(func: Any, name: str) -> None:
    """Give a callable the tool name `name`; one that already has it is left untouched."""
    current = _callable_name(func)
    if current == name:
        return
    # A bound method takes no attributes of its own: its function carries the name.
    target = func.__func__ if inspect.ismethod(func) else func
    try:
        target.__name__ = name
    except (AttributeError, TypeError) as e:
        raise ValueError(f"Tool '{current}' cannot be renamed to '{name}': {e}") from e


class GoogleADKAgent(BaseAgent):
    """An agent run by an ADK `LlmAgent`, with function tools, sub-agents, MCP tools and A2A tools."""

    adk_native_agent: LlmAgent | None
    # The ADK model name.
    model: str

    def __init__(
        self,
        name: str,
        instruction: str,
        model: str,
        tools: list[Any] | None = None,
        description: str | None = None,
        max_iterations: int = 3,
        agents: list[GoogleADKAgent] | None = None,
        **kwargs: Any,
    ) -> None:
        """Build the agent and its ADK agent tree; `model` is the ADK model name.

        Without a `tools` argument the agent takes the tools of its configuration record.
        """
        # The base gets no model: ADK drives the model, and the name rules stay the Google ones.
        # Nor the tools argument: the base would put it into the configuration it keeps.
        super().__init__(
            name=name,
            instruction=instruction,
            description=description if description else instruction,
            **kwargs,
        )
        self.model = model
        self.max_iterations = max(1, min(max_iterations, 10))
        # Without a `tools` argument the base has taken the record's tools, as a list of its own.
        self.tools = tools if tools else self.tools
        self.agents = agents if agents else []
        self.session_service = InMemorySessionService()
        self.adk_native_agent = None
        # The MCP tools of the latest fetch; a later fetch replaces them instead of piling up copies.
        self._mcp_tools: list[Any] = []
        self.name = self.name_preprocessor.sanitize_agent_name(self.name)
        self.tools = self._setup_tools()
        self._load_agent()
        # As the agent is built, not on the caller's loop during its first run (some 300 modules, 0.4 s or more).
        import_runner_modules()

    # Tools and the ADK agent tree

    def _process_tool(self, tool: Any) -> GoogleADKBaseTool:
        """Turn one tool entry into an ADK tool, renaming the given object in place."""
        if isinstance(tool, GoogleADKBaseTool):
            tool.name = self.name_preprocessor.sanitize_tool_name(tool.name)
            return tool
        if callable(tool):
            # FunctionTool takes its name from the callable, so the rename must come first.
            _rename_callable(tool, self.name_preprocessor.sanitize_tool_name(_callable_name(tool)))
            return FunctionTool(tool)
        raise ValueError(f"Unsupported tool type: {type(tool).__name__}")

    def _setup_tools(self) -> list[ToolUnion]:
        """Convert the current tool list into a new list of ADK tools."""
        return [self._process_tool(tool) for tool in self.tools]

    def _check_tool_names(self, tools: list[Any]) -> None:
        """Refuse two tools of one name: ADK would offer the model both and run only the later one."""
        taken: set[str] = set()
        for tool in tools:
            if tool.name in taken:
                raise DuplicateToolNameError(
                    f"Agent '{self.name}': two tools have the name '{tool.name}'; give each tool a name of its own"
                )
            taken.add(tool.name)

    def _load_agent(self) -> None:
        """Build a fresh ADK agent tree from the agent's current attributes."""
        try:
            adk_tools = self._setup_tools()
            self._check_tool_names(adk_tools)
            children: list[ADKBaseAgent] = []
            if self.agents:
                logger.info(
                    f"Initializing Google ADK agent with {len(adk_tools)} tools and {len(self.agents)} "
                    f"sub-agents using model {self.model}"
                )
            for sub_agent in self.agents:
                setup_tools = getattr(sub_agent, "_setup_tools", None)
                children.append(
                    WaitBoundLlmAgent(
                        name=self.name_preprocessor.sanitize_agent_name(sub_agent.name),
                        instruction=sub_agent.instruction,
                        model=sub_agent.model,
                        tools=setup_tools() if setup_tools is not None else [],
                        generate_content_config=_content_config(sub_agent),
                        **_MODEL_TURN_CALLBACKS,
                    )
                )
            self.adk_native_agent = WaitBoundLlmAgent(
                name=self.name,
                instruction=self.instruction,
                model=self.model,
                tools=adk_tools,
                sub_agents=children,
                generate_content_config=_content_config(self),
                **_MODEL_TURN_CALLBACKS,
            )
        except DuplicateToolNameError:
            raise
        except Exception as e:
            message = f"Failed to initialize ADK agent: {e}"
            logger.error(message, exc_info=True)
            raise ADKAgentBuildError(message) from e

    async def _register_mcp_tools(self) -> None:
        """Fetch the tools of every configured MCP server and rebuild the ADK agent with them."""
        all_mcp_tools: list[Any] = []
        try:
            client = GoogleADKMCPClient(self.mcp_config)
            all_mcp_tools = await client.get_tools()
        except Exception as e:
            message = f"Failed to load tools from MCP servers: {e}"
            logger.error(message, exc_info=True)
            raise ADKAgentBuildError(message) from e

        previous_mcp_tools = {id(tool) for tool in self._mcp_tools}
        current_tools = [self._process_tool(tool) for tool in self.tools if id(tool) not in previous_mcp_tools]
        taken = {tool.name for tool in current_tools}
        mcp_tools: list[Any] = []
        for tool in all_mcp_tools:
            if tool.name in taken:
                logger.warning(f"Agent '{self.name}': MCP tool '{tool.name}' conflicts with an existing tool. Skipping.")
                continue
            taken.add(tool.name)
            mcp_tools.append(tool)
        with self._kept_on_failure():
            self.tools = current_tools + mcp_tools
            self._mcp_tools = mcp_tools
            self._load_agent()
        logger.info(
            f"Re-initialized agent with {len(self.tools)} total tools ({len(current_tools)} function tools + "
            f"{len(mcp_tools)} MCP tools)"
        )

    @contextmanager
    def _kept_on_failure(self) -> Iterator[None]:
        """A change of the tools that fails leaves the agent's tools and ADK agent tree as they were."""
        saved = (self.tools, self._mcp_tools, self.adk_native_agent)
        try:
            yield
        except BaseException:
            self.tools, self._mcp_tools, self.adk_native_agent = saved
            raise

    # Run environment

    async def _get_or_create_session(
        self, app_name: str, user_id: str, session_id: str, state: dict[str, Any] | None = None
    ) -> Session:
        # The service refuses to create a session twice: a reused id continues its session.
        session = await self.session_service.get_session(app_name=app_name, user_id=user_id, session_id=session_id)
        if session is not None:
            return session
        return await self.session_service.create_session(
            app_name=app_name, user_id=user_id, session_id=session_id, state=state
        )

    async def _create_invocation_context(self, query: str, session_id: str) -> InvocationContext:
        """Build an invocation context for `query` by hand, with the query as the session's first event."""
        user_content = Content(role="user", parts=[Part(text=query)])
        initial_state = State(value={}, delta={})
        session = await self._get_or_create_session(
            DEFAULT_APP_NAME, DEFAULT_USER_ID, session_id, state=initial_state.to_dict()
        )
        user_event = Event(author="USER", content=user_content, timestamp=time.time())
        await self.session_service.append_event(session=session, event=user_event)
        logger.debug(f"Created session {session_id} for query: '{query}'")
        return InvocationContext(
            invocation_id=new_invocation_context_id(),
            agent=self.adk_native_agent,
            session=session,
            session_service=self.session_service,
            user_content=user_content,
            run_config=_run_config(),
        )

    @asynccontextmanager
    async def _prepare_run_environment(
        self,
        query: str,
        session_id_override: str | None = None,
        user_id_override: str | None = None,
        app_name_override: str | None = None,
        log_prefix: str = "Processing",
        hands_back_session: bool = False,
    ) -> AsyncIterator[tuple[Runner, str, str, Content]]:
        """Settle the run's ids and session and yield (runner, session id, user id, user content).

        A session is kept only where someone can reuse it: under the id the caller gave, or under a
        new id that the entry point hands back (`hands_back_session`) in its result. Any other session
        is dropped when the run ends, however it ends: nobody could ever continue it; so is one whose
        run raised a cut-off or was cancelled instead of handing back a result, and the sessions of a
        run started for someone else (see `run_threads`). The run holds its session meanwhile: a
        second turn on the session waits until this one has ended.
        """
        caller_ids = take_caller_ids()
        if self.adk_native_agent is None:
            raise ValueError("ADK Native agent not initialized.")
        if keyless_model := keyless_gemini_model(self.adk_native_agent):
            raise ValueError(f"No API key for model '{keyless_model}'. {GEMINI_KEY_HINT}")
        if self.mcp_config:
            await self._register_mcp_tools()

        # An empty id is no id (a session of its own); a number names the session of its text.
        given_id = checked_thread_id(session_id_override, "session_id")
        session_id_override = None if given_id is None else str(given_id)
        session_id = session_id_override if session_id_override else str(uuid.uuid4())
        user_id = _checked_name(user_id_override, "user_id") or DEFAULT_USER_ID
        app_name = _checked_name(app_name_override, "app_name") or DEFAULT_APP_NAME
        logger.info(f"{log_prefix} query: '{query}' with session {session_id}, user {user_id}, app {app_name}")

        user_content = Content(role="user", parts=[Part(text=query)])
        async with THREAD_TURNS.turn((id(self.session_service), app_name, user_id, session_id), session_id):
            await self._get_or_create_session(app_name, user_id, session_id)
            try:
                runner = Runner(agent=self.adk_native_agent, app_name=app_name, session_service=self.session_service)
                keep_failures(runner)
                yield runner, session_id, user_id, user_content
            except BaseException as e:
                if isinstance(e, ModelCutOffError) or not isinstance(e, Exception):
                    # Raised to the caller (a cut-off, a cancellation), whom no result tells the new id.
                    hands_back_session = False
                raise
            finally:
                if drops_thread(
                    session_id,
                    given=bool(session_id_override),
                    handed_back=hands_back_session,
                    caller_ids=caller_ids,
                ):
                    await drop_even_if_cancelled(self._drop_session(app_name, user_id, session_id))

    async def _drop_session(self, app_name: str, user_id: str, session_id: str) -> None:
        """Drop a session nobody can reuse; a failure is logged, never raised over the run's own outcome."""
        try:
            await self.session_service.delete_session(app_name=app_name, user_id=user_id, session_id=session_id)
        except Exception as e:
            logger.warning(f"Could not drop session {session_id}: {e}")

    # Blocking and awaitable runs

    async def _arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        session_id_kw = kwargs.get("session_id")
        session_id = session_id_kw if session_id_kw else UNKNOWN_SESSION_ID
        tool_calls: list[dict[str, Any]] = []
        final_text = ""
        try:
            async with self._prepare_run_environment(
                query,
                session_id_override=session_id_kw,
                user_id_override=kwargs.get("user_id"),
                app_name_override=kwargs.get("app_name"),
                log_prefix="Processing (internal async run)",
                # The result names the session: the caller continues it by passing the id back.
                hands_back_session=True,
            ) as (runner, session_id, user_id, user_content):
                events = run_events(
                    runner, user_id=user_id, session_id=session_id, new_message=user_content, run_config=_run_config()
                )
                async with aclosing(events):
                    async for event in events:
                        self._raise_on_error_event(event, failures_of(runner))
                        tool_calls.extend(self._extract_tool_calls_from_event(event))
                        if self._is_final_response(event):
                            final_text = self._extract_text_from_event(event)
                            break
                result: dict[str, Any] = {
                    "output": final_text if final_text else NO_RESPONSE_OUTPUT,
                    "tool_calls": tool_calls,
                    "session_id": session_id,
                }
                if not final_text:
                    # The output is the agent's words, not the model's (see NO_ANSWER_KEY).
                    result[NO_ANSWER_KEY] = True
            return result
        except ModelCutOffError as e:
            # Half an answer, or calls never run, must not come back as the result.
            logger.error(f"{e} (Session: {session_id})")
            raise
        except Exception as e:
            failure = _failure_text(e)
            message = f"Error in agent execution: {failure}"
            logger.error(f"{message} (Session: {session_id})")
            # A host's error (`raise_run_error`) is chained to what failed: the exception ADK caught, where it was that.
            cause = e.__cause__ if isinstance(e, ADKRunError) and e.__cause__ is not None else chained_cause(e)
            return cast(dict[str, Any], run_error_result(message, failure, session_id, cause))

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Answer `query` on the agent's own event loop; not for threads that run a loop."""
        return self._run_blocking(self._arun(query, **kwargs), "run")

    def _raise_on_error_event(self, event: Any, failures: RunFailures | None = None) -> None:
        # A turn the model stopped writing (token limit, content filter) arrives as an ordinary
        # answer or function call, or without content under an error code; read as an answer, the
        # cut-off text would pass for the whole answer. Raised here, before the runner goes on to
        # run the event's function calls.
        reason = cut_off_reason(event)
        error_message = getattr(event, "error_message", None)
        if reason is not None:
            get_function_calls = getattr(event, "get_function_calls", None)
            calls = get_function_calls() if callable(get_function_calls) else []
            text = describe_unfinished_turn(reason, [call.name or "<unnamed>" for call in calls])
            if isinstance(error_message, str) and error_message:
                text = f"{text}: {error_message}"
            # Named by the agent whose model it was: the root agent or one of its sub-agents.
            author = getattr(event, "author", None)
            raise ModelCutOffError(f"Agent '{author if isinstance(author, str) and author else self.name}': {text}")
        # ADK reports a failing tool or model as a final event without content before it raises;
        # read as an answer, that event would turn the failure into an empty success. The exception ADK caught
        # is the error's cause, so a host can tell a provider out of reach or refusing its key by its class.
        error_code = getattr(event, "error_code", None)
        if error_code:
            failure = failures.cause_of(event) if failures is not None else None
            if failure is None:
                raise ADKRunError(str(error_code) if error_message is None else error_message)
            raise ADKRunError(failure.text()) from chained_cause(failure.error)

    @staticmethod
    def _is_final_response(event: Any) -> bool:
        is_final_response = getattr(event, "is_final_response", None)
        return callable(is_final_response) and bool(is_final_response())

    @staticmethod
    def _event_parts(event: Any) -> list[Any]:
        content = getattr(event, "content", None)
        if not content or not content.parts:
            return []
        return content.parts

    def _extract_text_from_event(self, event: Event) -> str:
        """The event's text parts, trimmed and joined with one blank."""
        texts = []
        for part in self._event_parts(event):
            if isinstance(part.text, str) and part.text.strip():
                texts.append(part.text.strip())
        return " ".join(texts)

    def _extract_tool_calls_from_event(self, event: Event) -> list[dict[str, Any]]:
        """One record with "name" and "args" per function call of the event, in part order."""
        return [
            {"name": part.function_call.name, "args": part.function_call.args}
            for part in self._event_parts(event)
            if part.function_call
        ]

    def _extract_tool_responses_from_event(self, event: Event) -> list[dict[str, Any]]:
        """One record with "name" and "response" per function response of the event, in part order."""
        return [
            {"name": part.function_response.name, "response": part.function_response.response}
            for part in self._event_parts(event)
            if part.function_response
        ]

    @in_own_scope
    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        """Answer `query`: the final text, the tool calls made and the session id; a run that failed (its model
        or a tool raised, its MCP servers could not be reached) gives an error record (`run_error_result`), which
        whoever hands the result on reads as the failure (`raise_run_error`).

        A turn the model did not finish (output limit, content filter) raises `ModelCutOffError`.
        """
        return await self._arun(query, **kwargs)

    # Text stream

    async def _process_adk_events(
        self, adk_event_iterator: AsyncIterator[Any], failures: RunFailures | None = None
    ) -> AsyncGenerator[str, None]:
        async for event in adk_event_iterator:
            self._raise_on_error_event(event, failures)
            content = getattr(event, "content", None)
            parts = getattr(content, "parts", None)
            if not parts:
                continue
            for part in parts:
                if part.function_call:
                    continue
                if part.text and part.text.strip():
                    yield part.text.strip()

    @reader_stream
    @in_own_scope
    async def arun_stream(self, query: str, **kwargs: Any) -> AsyncGenerator[str | dict[str, Any], None]:
        """Yield every non-blank text part of the run as it comes.

        A run that fails (its model or a tool raised, its MCP servers could not be reached, the model did not
        finish its turn) ends the stream with an error record ({"error": "Streaming failed: ..."}), as a graph
        agent's does: the text before it was not the whole answer.
        """
        try:
            async with self._prepare_run_environment(
                query,
                session_id_override=kwargs.get("session_id"),
                user_id_override=kwargs.get("user_id"),
                app_name_override=kwargs.get("app_name"),
                log_prefix="Streaming",
            ) as (runner, session_id, user_id, user_content):
                try:
                    events = run_events(
                        runner,
                        user_id=user_id,
                        session_id=session_id,
                        new_message=user_content,
                        run_config=_run_config(),
                    )
                    texts = self._process_adk_events(events, failures_of(runner))
                    async with aclosing(events), aclosing(texts) as chunks:
                        async for chunk in chunks:
                            yield chunk
                except Exception as e:
                    failure = self._stream_failure(e)
                    logger.error(f"{failure['error']} (Session: {session_id})")
                    yield cast(dict[str, Any], failure)
        except Exception as e:
            # The run never started: no agent tree, or its MCP tools could not be fetched.
            failure = self._stream_failure(e)
            logger.error(failure["error"])
            yield cast(dict[str, Any], failure)

    def _stream_failure(self, error: Exception) -> TextStreamErrorRecord:
        """The record a failed text stream ends with, naming the agent once (a cut-off names the agent whose
        model it was, which may be a sub-agent)."""
        if isinstance(error, ModelCutOffError):
            return text_stream_error_record(f"Streaming failed: {error}")
        return text_stream_error_record(
            f"Streaming failed: Agent '{self.name}': {failure_reason(_failure_text(error), self.name)}"
        )

    # Remote agents and MCP servers

    def register_a2a_agents(
        self,
        agent_cards: list[AgentCard],
        *,
        http_kwargs: dict[str, Any] | None = None,
        max_answer_bytes: int | None = None,
    ) -> None:
        """Give the agent one tool per remote A2A agent and rebuild the ADK agent.

        `http_kwargs` are the HTTP client options of the tools' calls (none: the connector's defaults);
        `max_answer_bytes` bounds what each call reads of one answer (none: the connector's default).
        """
        if not agent_cards:
            logger.info("No A2A agents to register")
            return
        new_a2a_tools = []
        for agent_card in agent_cards:
            tool_a2a = create_a2a_tool(agent_card, self.name, http_kwargs, max_answer_bytes)
            tool_a2a.name = self.name_preprocessor.sanitize_tool_name(agent_card.name)
            new_a2a_tools.append(tool_a2a)
        current_base_tools = list(self.tools) if self.tools else []
        with self._kept_on_failure():
            self.tools = current_base_tools + new_a2a_tools
            self._load_agent()
        tool_lines = "\n".join(f"{position}. {tool.name}" for position, tool in enumerate(new_a2a_tools, start=1))
        logger.info(f"Registered {len(new_a2a_tools)} A2A Agents: \n{tool_lines}")

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Record copies of MCP server settings by server name, every server or none; their tools
        arrive with the next run."""
        copies = {
            server_name: dict(server_config) if isinstance(server_config, dict) else server_config
            for server_name, server_config in (mcp_config or {}).items()
        }
        super().add_mcp_server(copies)

    # A2A status stream

    @reader_stream
    @in_own_scope
    async def arun_a2a_stream(
        self, query: str, configurable: dict[str, Any] | None = None, **kwargs: Any
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Yield status records ("status", "content") for the A2A server, ending at the first final one."""
        session_id_override = None
        if configurable:
            if not isinstance(configurable, Mapping):
                raise TypeError(f"configurable must be a mapping, got {type(configurable).__name__}")
            thread_id = given_thread_id(configurable, "thread_id")
            # An empty id is no id (a session of its own); a number names the session of its text.
            session_id_override = None if thread_id is None else str(thread_id)

        try:
            async with self._prepare_run_environment(
                query,
                session_id_override=session_id_override,
                user_id_override=kwargs.get("user_id"),
                app_name_override=kwargs.get("app_name"),
                log_prefix="Processing A2A",
            ) as (runner, session_id, user_id, user_content):
                # The session stays: a reused thread id continues the conversation. A served task's
                # session is dropped by the executor when the task ends.
                try:
                    last_record = None
                    records = self._stream_status_records(runner, session_id, user_id, user_content)
                    async with aclosing(records):
                        async for record in records:
                            if record["status"] in LAST_RECORD_STATUSES:
                                last_record = record
                                break
                            yield record
                except asyncio.CancelledError:
                    logger.warning(f"A2A stream canceled for session {session_id}.")
                    yield {"status": "canceled", "content": CANCELED_MESSAGE}
                    raise
                except ModelCutOffError as e:
                    # The record a graph agent's stream ends with for the same turn.
                    logger.error(f"{e} (Session: {session_id})")
                    yield _failed_record(str(e))
                    return
                except Exception as e:
                    message = f"Error in A2A streaming: {_failure_text(e)}"
                    logger.error(f"{message} (Session: {session_id})")
                    yield _failed_record(message)
                    return
                if last_record is not None:
                    yield last_record
        except ValueError as e:
            message = f"A2A stream setup error: {e}"
            logger.error(message)
            yield _failed_record(message)
        except Exception as e:
            message = f"Unexpected error in A2A stream setup: {e}"
            logger.error(message)
            yield _failed_record(message)

    async def _end_task_session(self, session_id: str) -> None:
        """Drop the session of a served task, which a credential request keeps for the resumed request."""
        await self.session_service.delete_session(
            app_name=DEFAULT_APP_NAME, user_id=DEFAULT_USER_ID, session_id=session_id
        )

    async def _has_task_session(self, session_id: str) -> bool:
        """Whether the session of a served task is still kept."""
        session = await self.session_service.get_session(
            app_name=DEFAULT_APP_NAME, user_id=DEFAULT_USER_ID, session_id=session_id
        )
        return session is not None

    async def _stream_status_records(
        self, runner: Runner, session_id: str, user_id: str, user_content: Content
    ) -> AsyncGenerator[dict[str, Any], None]:
        """The run's status records; tool calls and results carry their tool information and usage, as a
        graph agent's tool events do, and the final record the run's total usage."""
        yielded_working = False
        # A call's id (its name when it has none) -> its arguments and when the model asked for it.
        calls_in_progress: dict[str, tuple[dict[str, Any], float]] = {}
        # Remote agents' tools, of this agent and of its sub-agents, whose answer may be a failure record.
        a2a_tool_names = {
            tool.name for agent in (self, *self.agents) for tool in agent.tools or [] if isinstance(tool, A2AAgentTool)
        }
        total_usage: Any = None
        events = run_events(
            runner, user_id=user_id, session_id=session_id, new_message=user_content, run_config=_run_config()
        )
        async with aclosing(events):
            async for event in events:
                self._raise_on_error_event(event, failures_of(runner))
                if self._check_event_requires_auth(event):
                    auth_url = self._extract_auth_url_from_event(event)
                    yield {"status": "auth_required", "content": {"message": AUTH_MESSAGE, "auth_url": auth_url}}
                    return
                step_usage = _event_usage(event)
                total_usage = add_usage_metadata(total_usage, step_usage)
                calls = [part.function_call for part in self._event_parts(event) if part.function_call]
                if calls:
                    yielded_working = True
                    for call in calls:
                        calls_in_progress[call.id or call.name or ""] = (dict(call.args or {}), time.monotonic())
                    yield _tool_call_record(calls, step_usage)
                for part in self._event_parts(event):
                    if part.function_response:
                        yield _tool_result_record(part.function_response, calls_in_progress, a2a_tool_names)
                if self._is_final_response(event):
                    text = self._extract_text_from_event(event)
                    record: dict[str, Any] = {
                        "status": "completed",
                        "content": text if text else TASK_COMPLETED_MESSAGE,
                    }
                    if not text:
                        # The content is the agent's words, not the model's: no answer to serve.
                        record[NO_ANSWER_KEY] = True
                    if step_usage:
                        record[STEP_USAGE_KEY] = step_usage
                    if total_usage:
                        record[TOTAL_USAGE_KEY] = total_usage
                    yield record
                    return
                text = self._extract_text_from_event(event)
                if text:
                    yielded_working = True
                    yield {"status": "working", "content": text}
        if not yielded_working:
            yield {"status": "completed", "content": NO_SPECIFIC_RESPONSE_MESSAGE, NO_ANSWER_KEY: True}

    # Credential requests

    def _check_event_requires_auth(self, event: Event) -> bool:
        """Whether the event carries a long-running credential request."""
        long_running_ids = getattr(event, "long_running_tool_ids", None)
        for part in self._event_parts(event):
            call = part.function_call
            if (
                call
                and call.name == CREDENTIAL_REQUEST_FUNCTION_NAME
                and long_running_ids
                and call.id in long_running_ids
            ):
                return True
        return False

    def _get_oauth_uri_from_credential(self, credential: dict[str, Any]) -> str | None:
        if not isinstance(credential, Mapping):
            return None
        oauth2 = credential.get("oauth2")
        if not isinstance(oauth2, Mapping):
            return None
        return _credential_value(oauth2, "auth_uri", "authUri")

    def _get_auth_uri_from_config(self, auth_config: dict[str, Any]) -> str | None:
        if not isinstance(auth_config, Mapping):
            return None
        return self._get_oauth_uri_from_credential(
            _credential_value(auth_config, "exchanged_auth_credential", "exchangedAuthCredential")
        )

    def _extract_auth_url_from_event(self, event: Event) -> str:
        """The authorization address of the event's first credential request that has one."""
        for part in self._event_parts(event):
            call = part.function_call
            if not call or call.name != CREDENTIAL_REQUEST_FUNCTION_NAME:
                continue
            args = call.args if call.args else {}
            if "auth_config" in args or "authConfig" in args:
                auth_uri = self._get_auth_uri_from_config(_credential_value(args, "auth_config", "authConfig"))
                if auth_uri:
                    return auth_uri
        return DEFAULT_AUTH_URL
