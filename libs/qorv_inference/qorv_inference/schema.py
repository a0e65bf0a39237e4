"""Records shared by every model invoker: identifiers, prompts and outputs."""

from __future__ import annotations

import re
from collections.abc import Iterable
from enum import StrEnum
from typing import Annotated, Any

from pydantic import AfterValidator, BaseModel, ConfigDict, Field, PlainValidator, ValidationError, ValidationInfo
from pydantic_core import InitErrorDetails, PydanticCustomError
from qorv_core.text_masking import (
    ADDRESS_LEFT_OUT,
    AUTHORITY_END,
    has_ambiguous_user_part,
    hide_blank_user_part,
    hide_schemeless_user_part,
    holds_key_of_one_case,
    key_shaped,
    mask_base_url,
    mask_text,
    masking_by_own_rules,
    unprintable_user_parts,
)

from qorv_inference.base_url import (
    BLANK_IN_USER_PART,
    CONTROL_CHARACTER,
    NOT_A_VALID_URL,
    READS_TWO_WAYS,
    OptionalBaseUrl,
    UnreadableBaseUrl,
    blank_in_host_or_port,
    refused_as,
    split_base_url_and_model,
    strip_blanks,
    unsendable_reason,
)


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

# Providers whose identifier is "<provider>/<model>": what follows the "/" is a model's name, never a base URL.
_MODEL_NAME_PROVIDERS = frozenset({p.value for p in ModelProvider} - URL_PROVIDERS)
# A provider's name as written before the "/" (a known or an unknown one); any other text there ("alice:pw",
# "Open AI") may be a user part itself.
_NAME_PROVIDER = re.compile(r"[A-Za-z0-9_.+-]+")


def printable_model(model: object) -> str:
    """A model identifier (or any model text) with the secrets of its base URL as "***".

    Of an identifier that splits into a base URL and a model, the base URL is masked on its own, so that an
    "@" in the model's name ("claude@2024") is not read as ending a user part. A user part holding a blank or a
    line break is "***" however the rest reads, as a refused base URL names it."""
    if isinstance(model, ModelId) and model.provider in URL_PROVIDERS and model.path:
        # Named from its own parts: its text ("http://127.0.0.1:8000:gpt-4o@2024-08-06") may read as a user part.
        return _base_url_and_name_shown(model.provider.value, model.path, model.name)
    # Named as it is read: stripped of the blanks around it and after its provider's "/" ("openai/ " or " " read as
    # "openai/" or "", "openai-compatible/ http://h/v1:m" as "openai-compatible/http://h/v1:m").
    text = hide_blank_user_part(_stripped_after_provider(strip_blanks(str(model))))
    if (digest := _DIGEST_AT_END.search(text)) is not None and _pinned_name(text[: digest.start()]):
        # A model pinned by its digest ("ai/smollm2@sha256:<hex>") names no address: shown whole, as a version is.
        return printable_model(text[: digest.start()]) + digest.group()
    if (named := _schemeless_address_after_at_named(text)) is not None:
        return named
    return _address_after_at_named_as_refused(_printable_model(text))


# A digest after a model's "@": "<algorithm>:<hex>" of the algorithm's length.
_DIGEST_AT_END = re.compile(
    r"@(?:sha1:[0-9a-fA-F]{40}|sha224:[0-9a-fA-F]{56}|sha256:[0-9a-fA-F]{64}|sha384:[0-9a-fA-F]{96}"
    r"|sha512:[0-9a-fA-F]{128})\Z"
)


def _pinned_name(head: str) -> bool:
    """Whether `head` ends in a model's name a digest may pin: written as a model's name, with no "@" nor, where no
    base URL comes before it, a ":" that may open a password ("alice:pw@sha256:<hex>" reads as an address)."""
    provider, sep, rest = head.partition("/")
    if not sep or provider not in _MODEL_NAME_PROVIDERS:
        try:
            split = split_base_url_and_model(rest) if sep else None
        except UnreadableBaseUrl:
            return False
        if split is None and (":" in rest or "://" in rest):
            return False
        rest = rest if split is None else split[1]
    return "@" not in rest and _MODEL_NAME.fullmatch(rest) is not None


def _stripped_after_provider(text: str) -> str:
    """`text` with no blanks after its provider's "/", as an identifier is read: a model's name or base URL is
    stripped of the blanks around it."""
    provider, sep, rest = text.partition("/")
    return f"{provider}/{strip_blanks(rest)}" if sep and _NAME_PROVIDER.fullmatch(provider) else text


def _schemeless_address_after_at_named(text: str) -> str | None:
    """`text` named with an address after its first "@" that has no scheme ("openai/gpt-4o@localhost:<key>",
    "…@//localhost:<key>") named as it would be with one: by its host alone when what follows the host is no plain
    port. None when there is no such address, or it reads the same named. Decided on the text as typed: the text
    masker may read "gpt-4o@localhost" as an e-mail address and hide it but not what follows."""
    head, at_sign, address = text.partition("@")
    bare = strip_blanks(address).removeprefix("//")
    if not at_sign or "://" in head or _SCHEME.match(bare):
        return None
    # Without a scheme no user part's start is known: all before the last "@" is hidden, from the first when a
    # ":" before it may open a password ("alice:pw@host:<key>").
    provider, sep, _ = head.partition("/")
    hidden = f"{provider}/***" if sep and _NAME_PROVIDER.fullmatch(provider) else "***"
    user, user_at, host_on = (text if ":" in head else bare).rpartition("@")
    named = refused_as(f"http://{host_on}", f"http://{host_on}").removeprefix("http://").lstrip()
    if user_at:
        # After a user part ("gpt-4o@@http://localhost:<key>", "…@localhost:8000@<hex key>"), an address with its
        # scheme is named as one after a single "@" is, and a long run of letters and digits as its host is a key.
        url = strip_blanks(host_on)
        scheme, _, after_scheme = url.partition("://") if _SCHEME.match(url) else ("", "", url)
        host = AUTHORITY_END.split(after_scheme, maxsplit=1)[0].rpartition("@")[2].partition(":")[0]
        if holds_key_of_one_case(host):
            named = f"{scheme}://{ADDRESS_LEFT_OUT}" if scheme else ADDRESS_LEFT_OUT.lstrip()
        elif scheme:
            named = _address_after_at_named_as_refused("@" + mask_base_url(url))[1:]
    # A second "@" ends a user part whatever comes before the first ("b/v1:gpt-4o@u:<key>@h"): hidden below.
    if named == host_on and "@" not in address:
        return None  # named by the text masker as it is
    if ":" in head or not sep or provider not in _MODEL_NAME_PROVIDERS:
        # After a provider that takes a base URL, one unknown or none, no model's name comes before the "@": what
        # does is a user part ("openai-compatible/<token>@localhost:m").
        return f"{hidden}@{named}"
    return f"{_printable_model(head)}@{'***@' if user_at else ''}{named}"


def _address_after_at_named_as_refused(shown: str) -> str:
    """`shown` (masked already) with an address after an "@" ("openai/gpt-4o@http://localhost:<key>") named as its
    refusal names a base URL: a key typed in its host's or port's place may be read as neither by the masker."""
    if (at := _AT_ADDRESS.search(shown)) is None:
        return shown
    url = strip_blanks(shown[at.end() :])  # read stripped, as identifiers are ("@ ${URL}")
    # After a user part ("localhost:8000@<key>", a port typed before an "@"), a long run of letters and digits is no
    # host's label as typed, though of one letter case: the address is named by its scheme alone.
    scheme, _, after_scheme = url.partition("://")
    user, user_at, host = AUTHORITY_END.split(after_scheme, maxsplit=1)[0].rpartition("@")
    if user_at and holds_key_of_one_case(host):
        return f"{shown[: at.start() + 1]}{scheme}://{ADDRESS_LEFT_OUT}"
    return shown[: at.start() + 1] + refused_as(url, url)


# An "@" with an address after it (blanks first too), its scheme first.
_AT_ADDRESS = re.compile(r"@\s*(?=[A-Za-z][A-Za-z0-9+.-]*://)")


def _printable_model(text: str) -> str:
    provider, sep, rest = text.partition("/")
    if not _NAME_PROVIDER.fullmatch(provider) or not sep:
        provider, sep, rest = "", "", text  # no provider: all of it may be a base URL
    shown = _masked_model(text, provider, sep, rest)
    if provider in _MODEL_NAME_PROVIDERS:
        return shown
    # After a provider that takes a base URL, one unknown or none, a key may stand where the address goes: a text
    # shaped as neither an address nor a model's name is named by its length, an address without its query or fragment.
    prefix = f"{provider}{sep}"
    if not _SCHEME.match(rest) and _shaped_as_model_name(rest):
        return shown
    if _SCHEME.match(rest) and rest.partition("://")[0].lower() not in ("http", "https"):
        return f"{prefix}(a text of {len(rest)} characters, not shown)"
    if blank_in_host_or_port(rest):
        # Named as its refused base URL is, as typed: split before the blank, it would read as in use.
        return prefix + refused_as(rest)
    if _SCHEME.match(rest) and _splits_into_base_url_and_model(rest) and not _key_in_host_or_port(rest):
        return shown  # an identifier in use: its base URL masked on its own, its model's name kept
    if (unread := _unread_model_with_at(rest)) is not None:
        return f"{prefix}{_base_url_and_name_shown(provider, *unread).removeprefix(f'{provider}/')}"
    return prefix + refused_as(rest, shown[len(prefix) :] if shown.startswith(prefix) else None)


def _unread_model_with_at(rest: str) -> tuple[str, str] | None:
    """The base URL and model part of "<base URL>:<model>" whose model part holds an "@" the reader refuses
    ("http://h/v1:gpt-4o@[::1]:<key>", "…:gpt-4o@localhost:<key>?x"), split at the first ":" past its authority;
    None for any other text. Masked whole, a key after that "@" in a port's place would be shown."""
    if rest.partition("://")[0].lower() not in ("http", "https") or has_ambiguous_user_part(rest):
        return None
    start = rest.find("://") + 3
    authority_end = match.start() if (match := AUTHORITY_END.search(rest, start)) else len(rest)
    if (colon := rest.find(":", authority_end)) < 0 or "@" not in rest[colon:]:
        return None
    try:
        split_base_url_and_model(rest)
    except UnreadableBaseUrl:
        return rest[:colon], rest[colon + 1 :]
    return None


# A scheme as a URL opens with ("ftp://", "HTTP://").
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]*://")
# A model's name as written: letters, digits and ".-_:/@", pieces of it short or not mixing letters and digits as
# keys are made ("gpt-4o", "Qwen/Qwen3-30B-A3B", "llama3.1:8b", "vertex/claude@20240620").
_MODEL_NAME = re.compile(r"[A-Za-z0-9._:/@-]{1,128}")


def _splits_into_base_url_and_model(rest: str) -> bool:
    """Whether `rest` reads as "<base URL>:<model>" with a base URL that can be sent (an identifier in use)."""
    try:
        split = split_base_url_and_model(rest)
    except UnreadableBaseUrl:
        return False
    return split is not None and unsendable_reason(rest[: len(split[0])]) is None


def _key_in_host_or_port(rest: str) -> bool:
    """Whether "<base URL>:<model>" may hold a key typed in its host's or port's place: its base URL's host reads as a
    key ("http://sk9Q9Xzz9Ab12Cd34Ef56:x/v1"), or, with no path, what reads as its model's name is no model's name
    ("https://h.example:sk9Q9Xzz9Ab12Cd34Ef56/v1:m" read as a host and the model "sk9Q9…/v1:m")."""
    split = split_base_url_and_model(rest)
    if split is None:
        return False
    base_url, name = split
    after_scheme = base_url.partition("://")[2]
    path = match.start() if (match := AUTHORITY_END.search(after_scheme)) else len(after_scheme)
    host = after_scheme[:path].rpartition("@")[2]
    if any(key_shaped(piece) for piece in re.split(r"[^A-Za-z0-9]", host)):
        return True
    if path < len(after_scheme):
        return False
    # A host alone before the ":": what follows it reads as a port that is no number, so a key of one letter case
    # as the host ("http://3f9a…2c:x/v1:m") is refused as the base URL "http://3f9a…2c:x/v1" is. A host of dotted
    # names holding a generated label ("vllm-7d9f…0c.svc.cluster.local") is a host, as the agent configuration
    # takes it.
    key_as_host = ":" not in host and "." not in host and holds_key_of_one_case(host)
    return key_as_host or not _shaped_as_model_name(name)


def _shaped_as_model_name(text: str) -> bool:
    # A long run of letters and digits between its ".-_:/@" is a key, as it is in a host.
    return _MODEL_NAME.fullmatch(text) is not None and not holds_key_of_one_case(text)


def _masked_model(text: str, provider: str, sep: str, rest: str) -> str:
    """`text` with the secrets of its base URL as "***" (see `printable_model`)."""
    if provider not in _MODEL_NAME_PROVIDERS and hide_schemeless_user_part(rest) != rest:
        # Not a URL ("u:pw@host/v1:m", "http//u:pw@host/v1:m", " u:p,w@host"): no scheme tells where a user part
        # starts nor what its password may hold, so all before its last "@" is hidden, as a base URL shown alone is.
        return f"{provider}{sep}{mask_base_url(rest.lstrip())}"
    try:
        split = split_base_url_and_model(rest) if sep else None
    except UnreadableBaseUrl:
        split = None
    if split is None or _reads_two_ways(rest, split[0]):  # masked through its last "@" by the text masker
        return mask_text(text)
    # The base URL as written (its scheme's letter case).
    return _base_url_and_name_shown(provider, rest[: len(split[0])], split[1])


def _base_url_and_name_shown(provider: str, base_url: str, name: str) -> str:
    """The identifier "<provider>/<base URL>:<model>" shown: its base URL masked on its own, its model's name as
    shown alone."""
    shown_name = _printable_name(name) if "@" in name else mask_text(name)
    return f"{provider}/{_hide_bare_query_pieces(mask_base_url(base_url))}:{shown_name}"


def _printable_name(name: str) -> str:
    """A model's name as `printable_model` shows it after a provider of model names: an address after its "@"
    named as a refused base URL is."""
    prefix = f"{ModelProvider.OPENAI.value}/"
    shown = printable_model(prefix + name)
    return shown.removeprefix(prefix)


NAME_HOLDS_ADDRESS = (
    "a model's name holds no address after '@' (a base URL goes in lm_base_url, or after a provider that takes one: "
    "'openai-compatible/<base URL>:<model>')"
)


def _no_address_after_at(name: str, info: ValidationInfo) -> str:
    """`name` unless `printable_model` hides or cuts any of it after its "@" (a key in an address's port or host,
    "gpt-4o@localhost:<key>"; a user part, "gpt-4o@@http://localhost:<key>"): sent as the model's name, the
    provider's reply would echo what is hidden into the log and the run's error. Names with a version after "@"
    ("gpt-4o@2024-08-06", "claude@20240620") are shown whole and stay. Read by the libraries' own rules: the
    package's masker would hide an e-mail-shaped version ("gpt-4o@example.com", "model@sha256.abc…"), which holds no
    address of a base URL, so the answer would hang on what is imported."""
    if "@" not in name:
        return name
    with masking_by_own_rules():
        if _printable_name(name) == name:
            return name
    provider = info.data.get("provider")
    # Named as its identifier is shown: after a provider that takes a base URL, what stands before the "@" may be
    # a user part.
    shown = printable_model(name if provider is None else f"{provider}/{name}")
    refusal = f"Cannot take model {shown!r}: {NAME_HOLDS_ADDRESS}"
    error = PydanticCustomError("value_error", "Value error, {error}", {"error": refusal})
    # The error's input (which `errors()` hands out) is the name as shown, never as given.
    raise ValidationError.from_exception_data("ModelName", [InitErrorDetails(type=error, loc=(), input=shown)])


def _hide_bare_query_pieces(base_url: str) -> str:
    """`base_url` with each piece of its query that has no "=" ("?<key>", "&<key>") and its fragment as "***": either
    may be a key pasted with no name; "region=eu" stays as the masker shows it."""
    base_url, hash_sign, fragment = base_url.partition("#")
    path, question_mark, query = base_url.partition("?")
    pieces = [piece if not piece or "=" in piece else "***" for piece in query.split("&")]
    return path + question_mark + "&".join(pieces) + hash_sign + ("***" if fragment else "")


def _reads_two_ways(rest: str, base_url: str | None) -> bool:
    """Whether `rest` ("<base URL>:<model>") may hold a password with a raw "/", "?" or "#" before its "@".

    Split at the ":" right after the authority (a base URL of a host alone), "http://alice:pa/ss@h/v1:m" reads as
    the host "alice" and a model "pa/ss@h/v1:m"; past a base URL's path the model's name is its own ("llama@latest")."""
    if not has_ambiguous_user_part(rest):
        return False
    return base_url is None or "/" not in base_url.partition("://")[2]


class ModelId(BaseModel):
    """A model identifier such as "openai/gpt-4o" or "openai-compatible/<base URL>:<model>"."""

    # A refused path is named masked by its own error, never as pydantic quotes an input.
    model_config = ConfigDict(frozen=True, hide_input_in_errors=True)

    provider: ModelProvider
    # Stripped as its base URL is: a blank or line break around it would be sent in the model's name.
    name: Annotated[str, AfterValidator(strip_blanks), AfterValidator(_no_address_after_at)]
    path: OptionalBaseUrl = None

    @classmethod
    def from_string(cls, text: str) -> ModelId:
        if not isinstance(text, str):
            raise ValueError(f"Model identifier must be text, got {type(text).__name__}: {printable_model(repr(text))}")
        # Read from a file or a variable, it may end with a line break: stripped before it is split, as a base URL is.
        text = _stripped_after_provider(strip_blanks(text))
        shown = printable_model(text)
        provider_text, sep, rest = text.partition("/")
        if not sep or not rest.strip():
            raise ValueError(f"Cannot read model identifier {shown!r}: expected '<provider>/<model>'")
        try:
            provider = ModelProvider(provider_text)
        except ValueError:
            known = ", ".join(p.value for p in ModelProvider)
            # A provider the shown identifier hides ("alice:pw/x@h") may be a user part: not named.
            named = f" {provider_text!r}" if shown.startswith(f"{provider_text}/") else ""
            raise ValueError(
                f"Cannot read model identifier {shown!r}: unknown provider{named} (known: {known})"
            ) from None
        if provider not in URL_PROVIDERS:
            return cls.read_as(shown, provider=provider, name=rest)
        if user_parts := unprintable_user_parts(rest):
            # Whatever the split makes of such a password ("my S3CRET/x" read as a host and a path), the blank or
            # control character is what is wrong, named as a refused base URL names it.
            blank = any(char.isspace() for part in user_parts for char in part)
            raise ValueError(
                f"Cannot read model identifier {shown!r}: its base URL is "
                f"{BLANK_IN_USER_PART if blank else CONTROL_CHARACTER}"
            )
        try:
            split = split_base_url_and_model(rest)
        except UnreadableBaseUrl as e:
            split, unreadable = None, str(e)
        else:
            unreadable = f"expected '{provider.value}/<base URL>:<model>'"
        # A password with a raw "/", "?" or "#" is read as a host and a port or path, then as a model name
        # (its tail sent as the model's name or the path): refused, named as what it is, whatever the split made of it.
        ambiguous = _reads_two_ways(rest, split[0] if split is not None else None)
        reason = READS_TWO_WAYS if ambiguous else unsendable_reason(split[0]) if split is not None else None
        if reason is None:
            # "http://localhost: 8000/v1:m" is split before the blank (the model "8000/v1:m" sent to port 80), where
            # the HTTP client reads the port past it: refused, as the base URL alone is.
            reason = blank_in_host_or_port(rest)
        if reason is None and split is not None and _key_in_host_or_port(rest):
            # A key typed in the port's or host's place ("https://h.example:<key>/v1:m") would be sent as the model's
            # name and echoed in the provider's error: refused, as printable_model hides it.
            reason = NOT_A_VALID_URL
        if split is not None and reason is None:
            return cls.read_as(shown, provider=provider, name=split[1], path=split[0])
        if reason is not None:
            unreadable = f"its base URL is {reason}"
        raise ValueError(f"Cannot read model identifier {shown!r}: {unreadable}") from None

    @classmethod
    def read_as(cls, shown: str, **fields: Any) -> ModelId:
        """The identifier made of `fields` (read from the text `printable_model` shows as `shown`), refused as an
        identifier read from text is: a ValueError naming it as `shown`."""
        try:
            return cls(**fields)
        except ValidationError as e:
            if any(error["loc"] == ("name",) for error in e.errors()):
                raise ValueError(f"Cannot read model identifier {shown!r}: {NAME_HOLDS_ADDRESS}") from None
            raise

    def __repr_args__(self) -> Iterable[tuple[str | None, Any]]:
        for name, value in super().__repr_args__():
            yield name, mask_base_url(value) if name == "path" and isinstance(value, str) else value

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

    `provider_data` is what the provider needs back with this call in later turns (JSON values only, such as
    Gemini's thought signature): it travels with the call wherever the conversation is kept, and callers that
    send the call back pass it unchanged.
    """

    id: str | None = None
    name: str
    args: Annotated[dict[str, Any], PlainValidator(_same_dict)] = Field(default_factory=dict)
    unreadable_args: str | None = None
    provider_data: dict[str, Any] | None = None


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
