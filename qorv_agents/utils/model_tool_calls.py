"""A model turn's tool calls as the model sent them, and a history that answers every call it holds.

Arguments are judged from the text the model sent. When LangChain merges a streamed turn it
completes arguments cut short (`{"amount": 5, "to": "bo` becomes `{"amount": 5, "to": "bo"}`), so
the merged call looks whole; the raw text is read from the streamed chunks (`RawToolArguments`
collects them while the model runs; `may_stream` tells whether a call can stream at all, so a turn
that cannot goes without the collector and its callbacks) or from the provider's own record of the
calls, and a call whose text is not a JSON object becomes an invalid call: the tool node answers it
with an error and never runs the tool.

A turn that ended without finishing (cut off), or a run stopped before its tools answered (a
failure, a time-out, a cancelled caller), leaves calls without answers in the thread; providers
refuse a history that holds them ("An assistant message with 'tool_calls' must be followed by tool
messages"). `with_every_call_answered` gives each such call an answer, in what is sent to the model
only, so the thread stays usable. The answer tells what is known: the calls of a cut-off turn never
ran; a call of a finished turn may have run (the run may have stopped in the middle of it, or after
it, before the tools' answers were kept), and the model must not take it for one that did not.
"""

import functools
import json
import sys
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any
from uuid import UUID

from langchain_core.callbacks import BaseCallbackHandler, BaseCallbackManager
from langchain_core.language_models import BaseChatModel
from langchain_core.exceptions import OutputParserException
from langchain_core.messages import AIMessage, BaseMessage, ToolMessage
from langchain_core.messages.tool import InvalidToolCall, ToolCall
from langchain_core.outputs import ChatGenerationChunk, GenerationChunk
from langchain_core.runnables import RunnableBinding, RunnableConfig
from langchain_core.runnables.config import ensure_config
from langchain_core.tracers import context as tracer_context

from qorv_agents.utils.model_finish import unfinished_reason

# The methods between a chat model's `ainvoke` and LangChain's decision to stream.
_CALL_PATH = ("ainvoke", "agenerate_prompt", "agenerate", "_agenerate_with_cache")

# The answer sent to the model for a call of an unfinished turn (no tool was run for it).
UNANSWERED_CALL_TEXT = "Error: tool '{name}' was not run: the turn that called it did not finish."
# The answer sent for a call of a finished turn whose run stopped before the call's answer was kept.
STOPPED_CALL_TEXT = (
    "Error: tool '{name}' gave no answer: the run was stopped before its answer came back; "
    "the tool may have run, check before calling it again."
)


def unreadable_arguments_error(name: str, raw_arguments: str) -> str:
    """Why a call's arguments cannot be used: the raw text is not a JSON object."""
    if _is_json_but_no_object(raw_arguments):
        return f"Function {name} arguments are not a JSON object: {raw_arguments!r}"
    return f"Function {name} arguments are not a complete JSON object: {raw_arguments!r}"


def unreadable_call_answer(name: str, raw_arguments: Any = None) -> str:
    """The answer the model gets for a call whose arguments could not be read; the tool was not run.

    The arguments as sent are quoted where they are known (some model classes drop them), with what is
    wrong with them: text that is no JSON, or JSON that is no object (`[5]`, `null`, a quoted object).
    """
    if raw_arguments is None:
        return f"Error executing tool '{name}': its arguments are not a valid JSON object"
    if isinstance(raw_arguments, str) and _is_json_but_no_object(raw_arguments):
        return f"Error executing tool '{name}': its arguments are not a JSON object: {raw_arguments!r}"
    return f"Error executing tool '{name}': its arguments are not valid JSON: {raw_arguments!r}"


# Set while an agent's own model turn runs: the reading of langchain-openai's replies applies the
# unreadable-arguments rule only then, so a host's own use of the model reads replies as the library does.
_AGENT_TURN: ContextVar[bool] = ContextVar("qorv_agents_agent_model_turn", default=False)


@contextmanager
def non_object_arguments_refused() -> Iterator[None]:
    """Within the block (an agent's model turn), langchain-openai's reading of a provider's whole record of
    a turn holds the unreadable-arguments rule.

    It reads each call's arguments, turning text that is not JSON into an invalid call; JSON that is
    not an object (`5`, `[5]`, a quoted object) passed, and the message then failed to build
    ("validation error for AIMessage ... tool_calls.0.args"), failing the whole turn before any
    message reached the agent, the provider's record with it; `null` (and any JSON it counts as false)
    became no arguments, and the tool ran with its defaults. So both of its readings are wrapped, once
    and only if the host has loaded langchain-openai, and such a call becomes an invalid call, as a
    streamed chat-completions turn's does: `parse_tool_call` (chat completions) and the Responses API's
    reading of a whole response (`use_responses_api`, which a streamed turn also reads once it
    completes). Outside an agent's turn the wrappers hand straight through.
    """
    module = sys.modules.get("langchain_openai.chat_models.base")
    if module is not None:
        _refuse_in_chat_completions(module)
        _refuse_in_responses(module)
    token = _AGENT_TURN.set(True)
    try:
        yield
    finally:
        try:
            _AGENT_TURN.reset(token)
        except ValueError:
            # Closed from another context (a run left on a loop closed by hand, finalized by the collector):
            # the mark was set in the turn's own context only, which nothing runs in any more.
            pass


def _refuse_in_chat_completions(module: Any) -> None:
    parse = getattr(module, "parse_tool_call", None)
    if parse is None or getattr(parse, "_refuses_non_objects", False):
        return

    @functools.wraps(parse)
    def parse_object_call(raw_tool_call: dict[str, Any], **kwargs: Any) -> dict[str, Any] | None:
        # Judged from the text as sent: the parser takes JSON that is no object (`[5]`) for arguments, and reads
        # `null`, `0`, `false`, `""` and `[]` as no arguments at all, so the tool would run with its defaults.
        function = raw_tool_call.get("function")
        if _AGENT_TURN.get() and not kwargs.get("partial") and isinstance(function, Mapping):
            arguments = function.get("arguments")
            if isinstance(arguments, str) and _is_json_but_no_object(arguments):
                raise OutputParserException(unreadable_arguments_error(str(function.get("name")), arguments))
        return parse(raw_tool_call, **kwargs)

    parse_object_call._refuses_non_objects = True  # type: ignore[attr-defined]
    module.parse_tool_call = parse_object_call


def _refuse_in_responses(module: Any) -> None:
    construct = getattr(module, "_construct_lc_result_from_responses_api", None)
    if construct is None or getattr(construct, "_refuses_non_objects", False):
        return

    @functools.wraps(construct)
    def construct_with_object_calls(response: Any, *args: Any, **kwargs: Any) -> Any:
        # The Responses reading has no parser to wrap: it calls `json.loads` itself. A call whose
        # arguments are JSON but no object is read from text that is no JSON at all (so it becomes an
        # invalid call), then given back its text as sent, in the call and in the content block that
        # sends it back to the provider with its answer.
        if not _AGENT_TURN.get():
            return construct(response, *args, **kwargs)
        refused = {
            item.call_id: item.arguments
            for item in response.output
            if item.type == "function_call" and _is_json_but_no_object(item.arguments)
        }
        if not refused:
            return construct(response, *args, **kwargs)
        output = [
            item.model_copy(update={"arguments": ""}) if item.type == "function_call" and item.call_id in refused
            else item
            for item in response.output
        ]
        result = construct(response.model_copy(update={"output": output}), *args, **kwargs)
        message = result.generations[0].message
        for call in message.invalid_tool_calls:
            if call["id"] in refused:
                call["args"] = refused[call["id"]]
                call["error"] = unreadable_arguments_error(str(call["name"]), refused[call["id"]])
        if isinstance(message.content, list):
            for block in message.content:
                if isinstance(block, dict) and block.get("type") == "function_call" and block.get("call_id") in refused:
                    block["arguments"] = refused[block["call_id"]]
        return result

    construct_with_object_calls._refuses_non_objects = True  # type: ignore[attr-defined]
    module._construct_lc_result_from_responses_api = construct_with_object_calls


def _is_json_but_no_object(raw_arguments: str) -> bool:
    """Whether argument text is JSON the Responses reading would take for arguments though it is no object
    (text that is no JSON it makes an invalid call itself)."""
    try:
        return not isinstance(json.loads(raw_arguments, strict=False), dict)
    except ValueError:
        return False


def _is_readable(raw_arguments: str) -> bool:
    """Whether argument text is a JSON object; no text at all is a call without arguments."""
    if not raw_arguments.strip():
        return True
    try:
        return isinstance(json.loads(raw_arguments), dict)
    except ValueError:
        return False


class RawToolArguments(BaseCallbackHandler):
    """Collects, per call, the argument text a chat model streams while it runs (one model call).

    Handed to the model call in its run configuration; when the model streams, LangChain passes
    every chunk through `on_llm_new_token`, with the chunk's tool-call pieces as sent.
    """

    # Called in the model's own task: cheap, and the pieces arrive in order.
    run_inline = True

    def __init__(self) -> None:
        super().__init__()
        self._calls: dict[Any, dict[str, Any]] = {}
        self._run_id: UUID | None = None

    def on_chat_model_start(self, serialized: Any, messages: Any, *, run_id: UUID, **kwargs: Any) -> None:
        # A model retried or replaced by a fallback starts again: only the last attempt's pieces count.
        self._calls = {}
        self._run_id = run_id

    def on_llm_new_token(
        self,
        token: str | list[str | dict[str, Any]],
        *,
        chunk: GenerationChunk | ChatGenerationChunk | None = None,
        run_id: UUID,
        parent_run_id: UUID | None = None,
        tags: list[str] | None = None,
        **kwargs: Any,
    ) -> None:
        if self._run_id is not None and run_id != self._run_id:
            return
        message = getattr(chunk, "message", None)
        for piece in getattr(message, "tool_call_chunks", None) or []:
            key = piece.get("index")
            if key is None:
                key = piece.get("id") or len(self._calls)
            # The pieces are joined once, when read: adding each to the text so far copied it every time,
            # a cost growing with the square of the arguments' length.
            call = self._calls.setdefault(key, {"id": None, "args": []})
            if piece.get("id"):
                call["id"] = piece["id"]
            if isinstance(piece.get("args"), str):
                call["args"].append(piece["args"])

    def streamed(self) -> list[tuple[str | None, str]]:
        """(call id, argument text) of each streamed call, in the model's order."""
        return [(call["id"], "".join(call["args"])) for _, call in sorted(self._calls.items(), key=_order)]


def config_with_handler(config: RunnableConfig | None, handler: BaseCallbackHandler) -> RunnableConfig:
    """A new run configuration: `config`, filled in as LangChain fills it in, with `handler` added to its
    callbacks and inherited by the runs below. The caller's configuration is not changed.

    For the configuration of the run the call is made in (a graph node's own), this is what
    `merge_configs(config, {"callbacks": [handler]})` gives, at about half the cost: the merge fills in and
    copies both configurations whole, callbacks included, and a model turn makes one.
    """
    merged = ensure_config(config)
    # Tags as the merge leaves them: each once, sorted.
    merged["tags"] = sorted(set(merged["tags"]))
    callbacks = merged.get("callbacks")
    if callbacks is None:
        merged["callbacks"] = [handler]
    elif isinstance(callbacks, list):
        merged["callbacks"] = [*callbacks, handler]
    else:
        # A callback manager, which `ensure_config` has copied.
        callbacks.add_handler(handler, inherit=True)
    return merged


class _RunHandlers:
    """The handlers a model call's run gets, in the one form LangChain's streaming rule reads them."""

    def __init__(self, handlers: list[BaseCallbackHandler]) -> None:
        self.handlers = handlers


def _handler_list(callbacks: Any) -> list[BaseCallbackHandler] | None:
    """The handlers of a callbacks value (none, a list or a callback manager); None for anything else."""
    if callbacks is None:
        return []
    if isinstance(callbacks, list):
        return callbacks
    if isinstance(callbacks, BaseCallbackManager):
        return callbacks.handlers
    return None


def _streams(runnable: Any, config: RunnableConfig | None) -> bool:
    model, kwargs = runnable, {}
    if isinstance(runnable, RunnableBinding):
        # Only a binding that adds arguments: one that adds configuration could add handlers.
        if type(runnable).ainvoke is not RunnableBinding.ainvoke or runnable.config or runnable.config_factories:
            return True
        model, kwargs = runnable.bound, dict(runnable.kwargs)
    if not isinstance(model, BaseChatModel):
        return True
    model_class = type(model)
    if any(getattr(model_class, name) is not getattr(BaseChatModel, name) for name in _CALL_PATH):
        return True
    # A model set to stream may stream inside its own generation, whatever LangChain decides.
    if getattr(model, "streaming", None):
        return True
    # A configuration without callbacks takes those of the run the call is made in.
    callbacks = config.get("callbacks") if config else None
    inherited = None if callbacks is None else _handler_list(callbacks)
    local = _handler_list(model.callbacks)
    if inherited is None or local is None:
        return True
    # Handlers that LangChain's configuration hooks (context variables, settings) would add, whatever they are.
    hooks = tracer_context._configure_hooks
    if any(var.get() is not None or env_var is not None for var, _, _, env_var in hooks):
        return True
    # The tracers and printers LangChain's own settings add (verbose, debug, tracing) never stream.
    run = _RunHandlers([*inherited, *local])
    return bool(
        model._should_use_protocol_streaming(async_api=True, run_manager=run, **kwargs)  # type: ignore[arg-type]
        or model._should_stream(async_api=True, run_manager=run, **kwargs)  # type: ignore[arg-type]
    )


def may_stream(runnable: Any, config: RunnableConfig | None) -> bool:
    """Whether `runnable.ainvoke(messages, config)`, a chat model call, may stream the turn to the run's handlers.

    Decided by LangChain's own rule, the model's `_should_stream` (and its event streaming, for handlers
    that ask for events) over the handlers the call's run gets: a model class that cannot stream, streaming
    switched off, or no streaming handler among the run's handlers (no `astream_events`, no "messages"
    stream mode) means no pieces reach a handler, and the provider's record of the calls holds the raw
    text. Any doubt counts as "may": something other than the chat model or the model with bound
    arguments, a model class with its own call path or set to stream, callbacks not in the run
    configuration, a hook that adds handlers, or LangChain not answering as expected.
    """
    try:
        return _streams(runnable, config)
    except Exception:  # noqa: BLE001 - any failure to decide keeps the collector
        return True


def _order(item: tuple[Any, dict[str, Any]]) -> tuple[int, str]:
    key = item[0]
    return (key, "") if isinstance(key, int) else (1 << 30, str(key))


def _provider_arguments(message: AIMessage) -> list[tuple[str | None, str]]:
    """(call id, argument text) of the calls an OpenAI-style chat model keeps as the provider sent them."""
    raw_calls = message.additional_kwargs.get("tool_calls")
    found: list[tuple[str | None, str]] = []
    if not isinstance(raw_calls, list):
        return found
    for raw_call in raw_calls:
        function = raw_call.get("function") if isinstance(raw_call, Mapping) else None
        arguments = function.get("arguments") if isinstance(function, Mapping) else None
        if isinstance(arguments, str):
            found.append((raw_call.get("id"), arguments))
    return found


def with_raw_arguments_judged(message: Any, streamed: Sequence[tuple[str | None, str]] = ()) -> Any:
    """The model turn with every call whose raw argument text is not a JSON object made an invalid call.

    The raw text is the streamed text (`RawToolArguments.streamed`) when the model streamed, else
    the provider's record of the calls; a call is found by its id, or by its place when the raw
    calls carry no ids. Anything but an AI message with tool calls comes back as it is.
    """
    if not isinstance(message, AIMessage) or not message.tool_calls:
        return message
    raw = list(streamed) or _provider_arguments(message)
    if not raw:
        return message
    by_id = {call_id: text for call_id, text in raw if call_id}
    by_place = [text for _, text in raw] if len(raw) == len(message.tool_calls) else []
    kept: list[ToolCall] = []
    refused: list[InvalidToolCall] = []
    for place, call in enumerate(message.tool_calls):
        call_id = call.get("id")
        text = by_id[call_id] if call_id in by_id else (by_place[place] if by_place else None)
        if text is None or _is_readable(text):
            kept.append(call)
            continue
        refused.append(
            InvalidToolCall(
                type="invalid_tool_call",
                name=call["name"],
                args=text,
                id=call.get("id"),
                error=unreadable_arguments_error(call["name"], text),
            )
        )
    if not refused:
        return message
    return message.model_copy(
        update={"tool_calls": kept, "invalid_tool_calls": [*message.invalid_tool_calls, *refused]}
    )


def _call_ids(message: AIMessage) -> list[tuple[str, str]]:
    """(id, tool name) of every call of a model turn, invalid ones included (providers are sent both)."""
    calls: list[tuple[str, str]] = []
    for call in [*message.tool_calls, *message.invalid_tool_calls]:
        call_id = call.get("id")
        if call_id:
            calls.append((call_id, call.get("name") or "unknown"))
    return calls


def with_every_call_answered(messages: Sequence[BaseMessage]) -> list[BaseMessage]:
    """The history with an error answer right after the answers of each model turn, for each call left unanswered.

    A cut-off turn's calls are answered as never run, a finished turn's as calls that may have run.
    Nothing is added to a history in which every call is answered by the tool messages that follow
    its turn.
    """
    repaired: list[BaseMessage] = []
    position = 0
    while position < len(messages):
        message = messages[position]
        repaired.append(message)
        position += 1
        if not isinstance(message, AIMessage):
            continue
        calls = _call_ids(message)
        if not calls:
            continue
        answered: set[str] = set()
        while position < len(messages) and isinstance(messages[position], ToolMessage):
            tool_message = messages[position]
            answered.add(tool_message.tool_call_id)  # type: ignore[attr-defined]
            repaired.append(tool_message)
            position += 1
        # A cut-off turn's calls are never run (see `model_finish`); a finished turn's calls go to the tools.
        text = UNANSWERED_CALL_TEXT if unfinished_reason(message) is not None else STOPPED_CALL_TEXT
        for call_id, name in calls:
            if call_id not in answered:
                repaired.append(ToolMessage(content=text.format(name=name), tool_call_id=call_id, status="error"))
    return repaired
