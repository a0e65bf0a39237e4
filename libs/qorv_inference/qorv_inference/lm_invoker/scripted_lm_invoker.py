"""An offline model that plays back a fixed script of outputs. No key, no network, deterministic."""

from __future__ import annotations

import re
import threading
from collections.abc import Mapping, Sequence
from typing import Any

from qorv_inference.exceptions import ScriptError
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker, StreamedAttempt
from qorv_inference.lm_invoker.prompt_parts import TextPart, iter_parts, tool_output_text
from qorv_inference.schema import LMOutput, ModelId, MultimodalPrompt, TokenUsage, ToolCall, ToolResult

# One scripted turn: a text, a tool call, a list of tool calls, a {"response", "tool_calls"} record,
# an LMOutput, or an exception instance to raise.
ScriptItem = str | ToolCall | Sequence[ToolCall | Mapping[str, Any]] | Mapping[str, Any] | LMOutput | BaseException

_scripts: dict[str, tuple[LMOutput | BaseException, ...]] = {}
_scripts_lock = threading.Lock()

_PIECE = re.compile(r"\S+\s*|\s+")


def split_pieces(text: str) -> list[str]:
    """The pieces a scripted text streams in: each word with the whitespace after it."""
    return _PIECE.findall(text)


def _tool_call(value: Any, turn: int, index: int, where: str) -> ToolCall:
    if isinstance(value, ToolCall):
        call = value
    elif isinstance(value, Mapping) and isinstance(value.get("name"), str):
        call = ToolCall(id=value.get("id"), name=value["name"], args=dict(value.get("args") or {}))
    else:
        raise ValueError(f"{where}: tool call {index} must be a ToolCall or a record with 'name', got {value!r}")
    if call.id is None:
        # Deterministic ids, so tests can name them.
        call = call.model_copy(update={"id": f"call_{turn}_{index}"})
    return call


def _script_output(item: Any, turn: int, where: str) -> LMOutput | BaseException:
    where = f"{where}, output {turn}"
    if isinstance(item, BaseException):
        return item
    if isinstance(item, LMOutput):
        calls = [_tool_call(c, turn, i, where) for i, c in enumerate(item.tool_calls)]
        return item.model_copy(update={"tool_calls": calls})
    if isinstance(item, str):
        return LMOutput(response=item)
    if isinstance(item, ToolCall):
        return LMOutput(tool_calls=[_tool_call(item, turn, 0, where)])
    if isinstance(item, Mapping):
        if "name" in item and "response" not in item and "tool_calls" not in item:
            return LMOutput(tool_calls=[_tool_call(item, turn, 0, where)])
        unknown = set(item) - {"response", "tool_calls", "token_usage", "duration"}
        if unknown:
            raise ValueError(f"{where}: unknown keys {sorted(unknown)} (use 'response' and 'tool_calls')")
        response = item.get("response") or ""
        if not isinstance(response, str):
            raise ValueError(f"{where}: 'response' must be text, got {type(response).__name__}")
        calls = [_tool_call(c, turn, i, where) for i, c in enumerate(item.get("tool_calls") or [])]
        usage = item.get("token_usage")
        return LMOutput(
            response=response, tool_calls=calls, token_usage=TokenUsage.model_validate(usage) if usage else None
        )
    if isinstance(item, Sequence) and not isinstance(item, (bytes, bytearray)):
        return LMOutput(tool_calls=[_tool_call(c, turn, i, where) for i, c in enumerate(item)])
    raise ValueError(f"{where}: cannot script {type(item).__name__} {item!r}")


def compile_script(outputs: Sequence[ScriptItem], where: str) -> tuple[LMOutput | BaseException, ...]:
    if isinstance(outputs, (str, bytes, Mapping)) or not isinstance(outputs, Sequence):
        raise ValueError(f"{where}: outputs must be a list, got {type(outputs).__name__}")
    return tuple(_script_output(item, turn, where) for turn, item in enumerate(outputs))


def register_script(name: str, outputs: Sequence[ScriptItem]) -> None:
    """Give the model "scripted/<name>" its outputs, one per call, in order. Replaces an earlier script."""
    if not isinstance(name, str) or not name:
        raise ValueError(f"Script name must be non-empty text, got {name!r}")
    compiled = compile_script(outputs, f"Script {name!r}")
    with _scripts_lock:
        _scripts[name] = compiled


def unregister_script(name: str) -> None:
    with _scripts_lock:
        _scripts.pop(name, None)


def clear_scripts() -> None:
    with _scripts_lock:
        _scripts.clear()


def _count_tokens(prompt: MultimodalPrompt) -> int:
    # A word count stands in for tokens: stable across runs and easy to predict in tests.
    count = 0
    for _, contents in prompt:
        for part in iter_parts(contents):
            if isinstance(part, TextPart):
                count += len(part.text.split())
            elif isinstance(part, ToolResult):
                count += len(tool_output_text(part.output).split())
            else:
                count += 1
    return count


class ScriptedLMInvoker(BaseLMInvoker):
    """Plays its script: each `invoke` returns the next output; texts stream word by word.

    The script comes from `config["script"]` at build time, else from `register_script` under the
    model's name, looked up at the first call. Each invoker plays its own copy from the start.
    `prompts` records every prompt received, for tests to inspect.
    """

    credential_env_vars = ()
    requires_answer = False

    def __init__(self, model_id: ModelId, *, script: Sequence[ScriptItem] | None = None, **kwargs: Any) -> None:
        super().__init__(model_id, **kwargs)
        self._script = compile_script(script, f"Script of model '{model_id}'") if script is not None else None
        self._position = 0
        self.prompts: list[MultimodalPrompt] = []

    def _api_key(self) -> str:
        return ""

    @property
    def remaining(self) -> int | None:
        """Outputs not yet played, or None before the registered script has been looked up."""
        return None if self._script is None else len(self._script) - self._position

    def _load_script(self) -> tuple[LMOutput | BaseException, ...]:
        if self._script is None:
            with _scripts_lock:
                script = _scripts.get(self.model_name)
            if script is None:
                raise ScriptError(
                    f"No script for model '{self.model_id}': call register_script({self.model_name!r}, outputs) "
                    f"or build it with config={{'script': outputs}}"
                )
            self._script = script
        return self._script

    async def _invoke_once(self, prompt: MultimodalPrompt, stream: StreamedAttempt | None) -> LMOutput:
        script = self._load_script()
        if self._position >= len(script):
            raise ScriptError(f"Model '{self.model_id}' has played all {len(script)} scripted outputs")
        item = script[self._position]
        self._position += 1
        self.prompts.append(prompt)
        if isinstance(item, BaseException):
            # The script's own object, raised each time it is played: without its last traceback, whose frames
            # (and their prompts) every raise would add to.
            raise item.with_traceback(None)
        pieces = split_pieces(item.response)
        if stream is not None:
            for piece in pieces:
                await stream.text(piece)
        usage = item.token_usage or TokenUsage(
            input_tokens=_count_tokens(prompt), output_tokens=len(pieces) + len(item.tool_calls)
        )
        return LMOutput(
            response=item.response, tool_calls=list(item.tool_calls), token_usage=usage, finish_reason=item.finish_reason
        )

    def _is_transient(self, exc: Exception) -> bool:
        return False

    def _as_invoker_error(
        self, exc: Exception, attempt: int, timeout: float | None, stream: StreamedAttempt | None = None
    ) -> Exception:
        # A scripted failure reaches the caller as the very exception the script holds.
        return exc
