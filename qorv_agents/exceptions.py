"""The errors qorv_agents raises, and the error records it hands to callers instead of raising.

Each exception class also subclasses the built-in error that callers already catch, so an
`except RuntimeError` (or `KeyError`) written against earlier releases keeps catching it, with the
same message text.

    QorvAgentsError                       base of every error raised on the package's own account
    ├── AgentBuildError (RuntimeError)    an agent could not be set up: model invoker, graph, MCP tools
    │   └── ADKAgentBuildError (ValueError)  the ADK agent tree or its MCP tools could not be built
    ├── AgentRunError (RuntimeError)      a run of an agent failed
    │   ├── StepLimitError                   a run used all its graph steps and still had tool calls to answer
    │   ├── ADKRunError                      the ADK runner reported a failed step (tool or model error)
    │   └── SubAgentRunError                 a sub-agent's stream ended without a final answer
    ├── MCPToolExecutionError (RuntimeError)  an MCP server answered a tool call with an error result
    ├── DuplicateToolNameError (ValueError)  two tools of one agent have the same name
    ├── AgentKindError (KeyError)         no A2A executor serves this kind of agent
    └── RemoteAgentError (RuntimeError)   a call to a remote A2A agent failed
        └── BlockingSendInRunningLoopError   the blocking send was called inside a running event loop

Error records are plain maps; one builder per shape. Their texts go to models and callers, so each
builder masks the secrets of any URL they quote (a server's password, a key in a query), as
`error_text` does for an error shown on its own:

    run_failure_record          {"status": "failed", "content"[, "artifacts"]}   an agent's own stream failed
    stream_error_record         {"status": "error", "error_type", "message"[, "code"]}   a remote call's stream broke
    remote_task_failure_record  a response record with "status" "error": the remote task failed, was canceled or rejected
    send_failure_record         the result of an awaited send that produced no answer
    run_error_result            {"output", "error", "session_id"}   an ADK agent's run that failed
                                (`raise_run_error` reads it: every reader of a run's result asks it)
    text_stream_error_record    {"error"}   the last chunk of a text stream that failed
    tool_error_record           {"status": "error", "error"}   a tool's answer to the model when its call failed
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterable, Mapping
from typing import Any, Literal, NotRequired, TypedDict, cast

from qorv_core.text_masking import without_secrets
from qorv_core.utils.error_chain import shown_as_is

from qorv_agents._native import is_credential_name, mask_text
from qorv_agents.utils.metadata_helper import Kind, Status, create_metadata

__all__ = [
    "ADKAgentBuildError",
    "ADKRunError",
    "AgentBuildError",
    "AgentKindError",
    "AgentRunError",
    "BlockingSendInRunningLoopError",
    "DuplicateToolNameError",
    "MCPToolExecutionError",
    "ModelCallError",
    "ModelCutOffError",
    "QorvAgentsError",
    "RemoteAgentError",
    "RemoteTaskFailureRecord",
    "RunErrorResult",
    "RunFailureRecord",
    "SendFailureRecord",
    "StepLimitError",
    "StreamErrorRecord",
    "SubAgentRunError",
    "TextStreamErrorRecord",
    "ToolErrorRecord",
    "chained_cause",
    "error_text",
    "failure_reason",
    "raise_run_error",
    "remote_task_failure_record",
    "run_error_result",
    "run_failure_record",
    "send_failure_record",
    "stream_error_record",
    "text_stream_error_record",
    "tool_error_record",
]


class QorvAgentsError(Exception):
    """Base of every error qorv_agents raises on its own account."""


class AgentBuildError(QorvAgentsError, RuntimeError):
    """An agent could not be set up: its model invoker, its graph or its MCP tools."""


class ADKAgentBuildError(AgentBuildError, ValueError):
    """The ADK agent tree or its MCP tools could not be built; still the ValueError it always was."""


class AgentRunError(QorvAgentsError, RuntimeError):
    """A run of an agent failed.

    Every run's failure reaches its caller through this error or a failure record: its text is masked as the
    records' are (`error_text`), whatever path raised it and whatever the cause's text quotes (a provider's
    error body naming a token, a URL's password).
    """

    def __init__(self, *args: object) -> None:
        super().__init__(*(error_text(arg) if isinstance(arg, str) else arg for arg in args))


class StepLimitError(AgentRunError):
    """A run used all the graph steps it may take while its model still called tools."""


class ModelCutOffError(AgentRunError):
    """The model stopped before finishing its turn (output limit, content filter), or refused without a word:
    no answer, no tools run."""


class ModelCallError(QorvAgentsError, RuntimeError):
    """A model call failed with a text that quoted a secret or a personal datum: its text masked, the error it
    stands for kept as its context."""


class ADKRunError(AgentRunError):
    """The ADK runner reported a failed step (a tool or model error) as an error event."""


class SubAgentRunError(AgentRunError):
    """A sub-agent's stream ended without a final answer (failed, canceled, needs auth, or just stopped)."""


class MCPToolExecutionError(QorvAgentsError, RuntimeError):
    """The MCP server answered a tool call with an error result."""


class DuplicateToolNameError(QorvAgentsError, ValueError):
    """Two tools of one agent have the same name under the model provider's name rules."""


class AgentKindError(QorvAgentsError, KeyError):
    """No A2A executor serves this kind of agent."""

    def __str__(self) -> str:
        # KeyError quotes its argument; this error's text is a sentence, not a key.
        return str(self.args[0]) if len(self.args) == 1 else super().__str__()


class RemoteAgentError(QorvAgentsError, RuntimeError):
    """A call to a remote A2A agent failed."""


class BlockingSendInRunningLoopError(RemoteAgentError):
    """The blocking send was called from a thread whose event loop is running.

    Waiting there would stall that loop for the whole call, and deadlock it for good when the
    remote agent is served by the same loop; the caller should await `asend_to_agent` instead.
    """


class RunFailureRecord(TypedDict):
    """An agent's own event stream failed; the last record of that stream."""

    status: Literal["failed"]
    content: str
    artifacts: NotRequired[list[dict[str, Any]]]


class StreamErrorRecord(TypedDict):
    """The last record of a remote call's stream that broke (transport, protocol or conversion failure)."""

    status: Literal["error"]
    error_type: str
    message: str
    code: NotRequired[int | None]
    task_id: NotRequired[str | None]
    context_id: NotRequired[str | None]
    # The answer's text received before the stream was cut off, when some was.
    partial_content: NotRequired[str]


class RemoteTaskFailureRecord(TypedDict):
    """A response record for a remote task that ended failed, canceled or rejected."""

    status: Literal["error"]
    task_state: str
    content: str
    task_id: str | None
    context_id: str | None
    artifacts: NotRequired[list[dict[str, Any]]]
    final: Literal[True]
    metadata: dict[str, Any]


class SendFailureRecord(TypedDict):
    """The result of an awaited send that produced no answer.

    `error_type` names what failed on the client's side, as the stream's error record does; a remote task the
    remote reported failed reads `task_state` "failed" too, without it. `partial_content` is the answer's
    text received before the remote's stream was cut off, when some was (`content` says what failed)."""

    status: Literal["error"]
    task_state: Literal["failed"]
    content: str
    task_id: str
    context_id: str
    final: Literal[True]
    artifacts: list[dict[str, Any]]
    metadata: dict[str, Any]
    error_type: NotRequired[str]
    partial_content: NotRequired[str]


class RunErrorResult(TypedDict):
    """The result of an ADK agent's run that failed: the error text as output, and the session."""

    output: str
    error: str
    session_id: str


class TextStreamErrorRecord(TypedDict):
    """The last chunk of an agent's text stream that failed."""

    error: str


class ToolErrorRecord(TypedDict):
    """A tool's answer to the model when its call failed, so that the run goes on."""

    status: Literal["error"]
    error: str


def error_text(error: object, secrets: Iterable[str] = ()) -> str:
    """An error's text as a model or a caller is shown it: the secrets and personal data it quotes masked (a URL's
    password, a provider's key echoed in its refusal, a person's e-mail address, and each of `secrets` by its
    value); an exception without text (`raise RuntimeError()`, a wait's `TimeoutError`) is named by its type, so
    that no failure is reported with an empty reason."""
    text = mask_text(without_secrets(str(error), secrets))
    if not text.strip() and isinstance(error, BaseException):
        return type(error).__name__
    return text


# "Error: ", "Error in A2A streaming: " and the like at the start of a failure text.
_LEADING_ERROR_PREFIXES = re.compile(r"(?:Error(?: in [^:\n]*)?: )+")


def chained_cause(error: BaseException, secrets: Iterable[str] = ()) -> BaseException | None:
    """`error` as the cause to chain to a run's error, or None when its text quotes a secret or a personal datum:
    an uncaught error's report prints its cause's text as it is. Raised `from None` in an `except` clause, the run's
    error still holds it as its context, out of the report: a caller that tells failures by their class finds it
    there (`errors_in_chain(..., suppressed=True)`)."""
    held = tuple(secrets)
    return shown_as_is(error, lambda text: error_text(text, held))


def failure_reason(error: object, agent_name: str | None = None) -> str:
    """Why something failed, for a text that already says it failed (and, given `agent_name`, names that
    agent): `error_text` without the leading "Error: " and "Agent '<agent_name>': " that a sub-agent's or a
    remote agent's failure text often starts with, so neither is said twice."""
    text = error_text(error)
    own_name = f"Agent '{agent_name}': " if agent_name else None
    # Read by position, cut once: a remote's text repeating the two could otherwise be copied once per repeat.
    start = 0
    while True:
        prefixes = _LEADING_ERROR_PREFIXES.match(text, start)
        end = prefixes.end() if prefixes else start
        if own_name and text.startswith(own_name, end):
            end += len(own_name)
        if end == start:
            return text[start:] or text  # a text of prefixes alone is shown as it is, never as an empty reason
        start = end


def run_failure_record(content: str, artifacts: list[dict[str, Any]] | None = None) -> RunFailureRecord:
    """The closing record of an agent's stream that failed; artifacts still pending ride along."""
    record: RunFailureRecord = {"status": "failed", "content": mask_text(content)}
    if artifacts:
        record["artifacts"] = artifacts
    return record


def stream_error_record(
    error_type: str,
    message: str,
    *,
    code: int | None = None,
    task_id: str | None = None,
    context_id: str | None = None,
) -> StreamErrorRecord:
    """The closing record of a remote call's stream; `code` is a JSON-RPC error code, ids when known."""
    record: StreamErrorRecord = {"status": "error", "error_type": error_type, "message": mask_text(message)}
    if code is not None:
        record["code"] = code
    if task_id is not None:
        record["task_id"] = task_id
    if context_id is not None:
        record["context_id"] = context_id
    return record


def _masked_metadata(value: Any) -> Any:
    """A copy of a JSON value with its texts masked as a failure's content is, and the values of entries
    named as credentials ("api_key", "authorization", ...) hidden whole."""
    try:
        if isinstance(value, str):
            return mask_text(value)
        if isinstance(value, dict):
            return {
                key: "***" if isinstance(key, str) and is_credential_name(key) else _masked_metadata(item)
                for key, item in value.items()
            }
        if isinstance(value, list | tuple):
            return [_masked_metadata(item) for item in value]
        return value
    except RecursionError:  # nested deeper than a walk goes: its JSON text masked as one
        return mask_text(json.dumps(value, default=str))


def remote_task_failure_record(
    task_state: str,
    content: str,
    task_id: str | None,
    context_id: str | None,
    *,
    artifacts: list[dict[str, Any]] | None = None,
    metadata: dict[str, Any] | None = None,
) -> RemoteTaskFailureRecord:
    """A final error record for a remote task that ended without an answer; `metadata` entries win.

    `artifacts`, when given, sit after the ids, where task records carry theirs.
    """
    content = mask_text(content)
    head: dict[str, Any] = {
        "status": "error",
        "task_state": task_state,
        "content": content,
        "task_id": task_id,
        "context_id": context_id,
    }
    if artifacts is not None:
        head["artifacts"] = artifacts
    tail = {
        "final": True,
        "metadata": create_metadata(
            content=content, is_final=True, status=Status.STOPPED, existing_metadata=_masked_metadata(metadata)
        ),
    }
    return cast(RemoteTaskFailureRecord, {**head, **tail})


def send_failure_record(
    content: str, task_id: str | None = "", context_id: str | None = "", *, error_type: str | None = None
) -> SendFailureRecord:
    """What an awaited send returns when it produced no answer; `error_type` names a failure on the client's side."""
    content = mask_text(content)
    record: SendFailureRecord = {
        "status": "error",
        "task_state": "failed",
        "content": content,
        "task_id": task_id if task_id is not None else "",
        "context_id": context_id if context_id is not None else "",
        "final": True,
        "artifacts": [],
        "metadata": create_metadata(content=content, kind=Kind.AGENT_STEP, status=Status.STOPPED, is_final=True),
    }
    if error_type is not None:
        record["error_type"] = error_type
    return record


class _FailedRunRecord(dict[str, Any]):
    """An error record that also holds the exception the run failed with, for `raise_run_error` to chain; not
    among its keys: the record stays plain data (equal to, copied, pickled and written as a plain dict)."""

    __slots__ = ("cause",)
    cause: BaseException | None

    def __reduce__(self) -> tuple[Any, ...]:
        return (dict, (dict(self),))


def run_error_result(output: str, error: str, session_id: str, cause: BaseException | None = None) -> RunErrorResult:
    """The result of an ADK agent's run that failed; `output` says so, `error` is the cause's text. `cause`, the
    exception the run failed with, is what `raise_run_error` chains its error to."""
    record = _FailedRunRecord(output=mask_text(output), error=mask_text(error), session_id=session_id)
    record.cause = cause
    return cast(RunErrorResult, record)


def raise_run_error(result: object, agent_name: str) -> None:
    """Raise `AgentRunError` when an agent's run `result` is the error record of a failed run (a text "error",
    as `run_error_result` gives), naming the agent once; a result that holds an answer passes.

    Whoever hands a run's result on as an answer asks this first: the record's "output" says the run failed in
    words a model or a client would take for the agent's answer. The error is chained to the exception the run
    failed with, where the record holds one (a provider out of reach: its HTTP client's error).
    """
    error = result.get("error") if isinstance(result, Mapping) else None
    if isinstance(error, str) and error:
        cause = getattr(result, "cause", None) if isinstance(result, _FailedRunRecord) else None
        raise AgentRunError(f"Agent '{agent_name}': {failure_reason(error, agent_name)}") from cause


def text_stream_error_record(message: str) -> TextStreamErrorRecord:
    """The closing chunk of a text stream that failed."""
    return {"error": mask_text(message)}


def tool_error_record(message: str) -> ToolErrorRecord:
    """What a tool answers the model when its call failed."""
    return {"status": "error", "error": mask_text(message)}
