"""Records shared by every model invoker: identifiers, prompts and outputs."""

from __future__ import annotations

import re
from collections.abc import Iterable
from enum import StrEnum
from typing import Annotated, Any

import httpx
from pydantic import BaseModel, ConfigDict, Field, PlainValidator

from qorv_inference.url_secrets import mask_url_secrets


class ModelProvider(StrEnum):
    """Where a model is served. Members equal their text, so text-keyed maps find them."""

    OPENAI = "openai"
    OPENAI_COMPATIBLE = "openai-compatible"
    AZURE_OPENAI = "azure-openai"
    ANTHROPIC = "anthropic"
    GOOGLE = "google"
    SCRIPTED = "scripted"


# Providers whose identifier carries the host's base URL before the model name.
URL_PROVIDERS = frozenset({ModelProvider.OPENAI_COMPATIBLE, ModelProvider.AZURE_OPENAI})

_HTTP_SCHEMES = ("http", "https")
# Where a URL's authority (user part, host and port) ends.
_AUTHORITY_END = re.compile(r"[/?#]")


def split_base_url_and_model(text: str) -> tuple[str, str] | None:
    """`<base URL>:<model>` split at the ":" that ends the base URL; None when it holds no http(s) URL.

    The model is everything after that ":", so model names with ":" tags ("llama3.1:8b") and "/" stay
    whole. The base URL ends at the first ":" after its host and port: in its path or query when it has
    them, else right after the port. The scheme is read in any letter case and written in lower case.
    """
    scheme, sep, _ = text.partition("://")
    if not sep or scheme.lower() not in _HTTP_SCHEMES:
        return None
    start = len(scheme) + len(sep)
    authority_end = match.start() if (match := _AUTHORITY_END.search(text, start)) else len(text)
    # The host starts after the user part: its password may hold ":" and "@".
    host = text.rfind("@", start, authority_end) + 1 or start
    if text.startswith("[", host):  # an IPv6 address
        end = text.find("]", host, authority_end) + 1
        if not end:
            return None
    else:
        end = colon if (colon := text.find(":", host, authority_end)) >= 0 else authority_end
    port_end = end + 1
    while port_end < authority_end and text[port_end].isdigit():
        port_end += 1
    if port_end > end + 1 and (port_end == authority_end or text[port_end] == ":"):
        end = port_end  # ":8000" is the port; a model named by digits alone needs a path before it
    if end == authority_end:
        end = text.find(":", authority_end)
        if end < 0:
            return None
    return scheme.lower() + text[len(scheme):end], text[end + 1:]


def _readable_url(url: str) -> bool:
    try:
        httpx.URL(url)
    except httpx.InvalidURL:
        return False
    return True


def _password_with_raw_delimiter(text: str) -> bool:
    """Whether the URL's password holds a raw "/", "?" or "#": its authority seems to end inside the
    password ("user:pa" of "http://user:pa/ss@host"), before an "@" that comes later."""
    start = text.find("://") + 3
    authority_end = match.start() if (match := _AUTHORITY_END.search(text, start)) else len(text)
    authority = text[start:authority_end]
    return "@" not in authority and "@" in text[authority_end:] and re.search(r":(?!\d*$)", authority) is not None


def printable_model(model: object) -> str:
    """A model identifier (or any model text) with the secrets of its base URL as "***"."""
    return mask_url_secrets(str(model))


class ModelId(BaseModel):
    """A model identifier such as "openai/gpt-4o" or "openai-compatible/<base URL>:<model>"."""

    model_config = ConfigDict(frozen=True)

    provider: ModelProvider
    name: str
    path: str | None = None

    @classmethod
    def from_string(cls, text: str) -> ModelId:
        if not isinstance(text, str):
            raise ValueError(f"Model identifier must be text, got {type(text).__name__}: {printable_model(repr(text))}")
        provider_text, sep, rest = text.partition("/")
        if not sep or not rest.strip():
            raise ValueError(f"Cannot read model identifier {mask_url_secrets(text)!r}: expected '<provider>/<model>'")
        try:
            provider = ModelProvider(provider_text)
        except ValueError:
            known = ", ".join(p.value for p in ModelProvider)
            raise ValueError(
                f"Cannot read model identifier {mask_url_secrets(text)!r}: unknown provider {provider_text!r} (known: {known})"
            ) from None
        if provider not in URL_PROVIDERS:
            return cls(provider=provider, name=rest)
        split = split_base_url_and_model(rest)
        base_url, name = split or ("", "")
        if not name:
            raise ValueError(
                f"Cannot read model identifier {mask_url_secrets(text)!r}: expected '{provider.value}/<base URL>:<model>'"
            )
        # httpx's own message would quote the piece it could not read: a piece of a password, when the
        # password holds a raw "/", "?" or "#" ("Invalid port: 'pw'").
        if _password_with_raw_delimiter(rest) or not _readable_url(base_url):
            raise ValueError(
                f"Cannot read model identifier {mask_url_secrets(text)!r}: its base URL is not a valid URL "
                "(a password holding '/', '?' or '#' must be percent-encoded)"
            ) from None
        return cls(provider=provider, name=name, path=base_url)

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        for name, value in super().__repr_args__():
            yield name, mask_url_secrets(value) if name == "path" and isinstance(value, str) else value

    def __str__(self) -> str:
        if self.provider in URL_PROVIDERS and self.path:
            return f"{self.provider.value}/{self.path}:{self.name}"
        return f"{self.provider.value}/{self.name}"


class PromptRole(StrEnum):
    SYSTEM = "system"
    USER = "user"
    ASSISTANT = "assistant"


def _same_dict(value: Any) -> dict[str, Any]:
    # Keep the caller's own mapping object: converters hand arguments on unchanged.
    if not isinstance(value, dict):
        raise ValueError(f"Tool call args must be a mapping, got {type(value).__name__}: {value!r}")
    return value


class ToolCall(BaseModel):
    """A model's request to run one tool; `id` is the provider's call id.

    `unreadable_args` is the argument text as the model sent it when that text is not a JSON object
    (`args` is then empty): such a call must not run, and the model is told why.
    """

    id: str | None = None
    name: str
    args: Annotated[dict[str, Any], PlainValidator(_same_dict)] = Field(default_factory=dict)
    unreadable_args: str | None = None


class ToolResult(BaseModel):
    """What a tool returned for the call with the same `id`."""

    id: str | None = None
    output: Any = None


class TokenUsage(BaseModel):
    input_tokens: int = Field(default=0, ge=0)
    output_tokens: int = Field(default=0, ge=0)

    @property
    def total_tokens(self) -> int:
        return self.input_tokens + self.output_tokens


# Finish reasons (lower-cased) of a turn the model ended itself: an answer, a refusal or a request
# for tools, as each provider spells them. Any other reason ("length", "max_tokens", "MAX_TOKENS",
# "content_filter", "SAFETY", ...) means the turn was cut off or filtered before it finished.
NORMAL_FINISH_REASONS = frozenset(
    {
        "stop", "tool_calls", "function_call",  # OpenAI and compatible hosts
        "end_turn", "stop_sequence", "tool_use", "refusal",  # Anthropic, Bedrock
        "finish_reason_unspecified",  # Gemini, when it names no reason
        "complete", "tool_call",  # Cohere
        "eos_token",  # text-generation servers
    }
)


def is_unfinished(finish_reason: str | None) -> bool:
    """Whether a provider's finish reason says the model stopped before finishing (a missing one does not)."""
    return finish_reason is not None and finish_reason.lower() not in NORMAL_FINISH_REASONS


class LMOutput(BaseModel):
    """One model turn: its text, the tools it asked for and, with analytics, what it cost.

    `finish_reason` is why the model stopped, as its provider spells it ("stop", "length",
    "max_tokens", "SAFETY", ...), or None when the provider did not say.
    """

    response: str = ""
    tool_calls: list[ToolCall] = Field(default_factory=list)
    token_usage: TokenUsage | None = None
    duration: float | None = None
    finish_reason: str | None = None

    @property
    def is_cut_off(self) -> bool:
        """Whether the provider said the model stopped before finishing (output limit, content filter)."""
        return is_unfinished(self.finish_reason)

    @property
    def is_empty_refusal(self) -> bool:
        """Whether the model refused without a word: a finished turn, but no answer to give."""
        return (self.finish_reason or "").lower() == "refusal" and not self.response.strip() and not self.tool_calls

    def __str__(self) -> str:
        return self.response


# Prompt entries: (role, contents). Contents are texts, content-part lists, ToolCall and ToolResult.
MultimodalPrompt = list[tuple[PromptRole, list[Any]]]

# An invoker answers with an LMOutput, or with the plain text when analytics are off and no tool is called.
MultimodalOutput = LMOutput | str
