"""The interface every model invoker offers, and the retry and output handling they share."""

from __future__ import annotations

import asyncio
import email.utils
import json
import logging
import os
import re
import time
from abc import ABC, abstractmethod
from collections.abc import AsyncIterable, AsyncIterator, Awaitable, Callable, Mapping, Sequence
from datetime import datetime, timezone
from typing import Any, ClassVar, TypeVar
from urllib.parse import unquote_plus, urlsplit, urlunsplit

import httpx
import pydantic

from qorv_core.constants import EventLevel, EventType
from qorv_core.text_masking import (
    mask_text,
    names_credential,
    refused_base_url_as,
    user_part_credentials,
    without_secrets,
)
from qorv_core.utils.error_chain import shown_as_is
from qorv_core.utils.retry import RetryConfig

from qorv_inference.base_url import strip_blanks, unsendable_reason
from qorv_inference.exceptions import CutOffToolCallsError, InvokerError, MissingCredentialError, ProviderError
from qorv_inference.lm_invoker.prompt_parts import validate_prompt
from qorv_inference.schema import LMOutput, ModelId, ModelProvider, MultimodalOutput, MultimodalPrompt, printable_model
from qorv_inference.tool_schema import FunctionSchema, to_function_schemas

logger = logging.getLogger(__name__)

# Called with each streamed text piece as it arrives.
TextSink = Callable[[str], Awaitable[None]]

_Chunk = TypeVar("_Chunk")


class StreamedAttempt:
    """One streamed attempt as its invoker reads it: the provider's chunks pass through `read`, and each text piece
    goes out through `text`.

    The attempt's time limit bounds silence, as the providers' SDKs read theirs: the wait for the first chunk, then
    for each next one. A healthy answer longer than the limit is never cut after part of it went out. The time spent
    handing a piece to the emitter is the consumer's, not the provider's, and does not count."""

    def __init__(self, emit: TextSink, deadline: asyncio.Timeout, wait: float | None) -> None:
        self._emit = emit
        self._deadline = deadline
        self._wait = wait
        self.emitted = 0  # text pieces handed to the emitter

    async def read(self, chunks: AsyncIterable[_Chunk], response: Any = None) -> AsyncIterator[_Chunk]:
        """The provider's chunks, each one restarting the wait for the next. Given the HTTP `response` they are read
        from, any bytes of its body restart it too: a host's keep-alives (SSE comments, pings) are dropped by the SDK
        before any chunk is made, and the SDKs' own read time-outs count them as the provider speaking."""
        if response is not None:
            self._watch(response)
        async for chunk in chunks:
            self._restart()
            yield chunk

    async def text(self, piece: str) -> None:
        """Hand one text piece to the emitter."""
        if not piece:
            return
        self.emitted += 1
        self._hold()
        await self._emit(piece)
        self._restart()

    def _watch(self, response: Any) -> None:
        # The SDKs read the body through `aiter_bytes`; this attempt's reader sees each piece of it first.
        aiter_bytes = response.aiter_bytes

        async def watched(*args: Any, **kwargs: Any) -> AsyncIterator[bytes]:
            async for data in aiter_bytes(*args, **kwargs):
                self._restart()
                yield data

        response.aiter_bytes = watched

    def _hold(self) -> None:
        if not self._deadline.expired():
            self._deadline.reschedule(None)

    def _restart(self) -> None:
        if self._wait is not None and not self._deadline.expired():
            self._deadline.reschedule(asyncio.get_running_loop().time() + self._wait)


class IncompleteStreamError(Exception):
    """A streamed answer ended before the provider said the model had finished (a dropped stream)."""


class NoAnswerError(ValueError):
    """A reply that holds no answer at all, not even an empty one (no choice, no message): an error, never an
    empty answer."""

    def __init__(self, what: str) -> None:
        super().__init__(f"Model response holds no answer ({what})")


def require_answer(output: LMOutput) -> LMOutput:
    """The output of a reply that shows the model said something: text, a tool call, or why it stopped. An empty
    body, an error body sent as a success, or usage alone is none of these; as an empty answer it would pass a
    failed call off as a finished turn. An empty text with a stop reason (the model chose to say nothing) stays."""
    if not output.response and not output.tool_calls and output.finish_reason is None:
        raise NoAnswerError("no text, no tool call and no reason the model stopped")
    return output


def error_sent_as_success(reply: Any) -> str | None:
    """The message of an error body a host sent with a success status ({"error": {"message": ...}}), read from
    the SDK's parsed reply (which keeps fields it does not know); None when the reply is no error."""
    return error_field_text(getattr(reply, "error", None))


def error_field_text(error: Any) -> str | None:
    """The text of a reply's or a streamed chunk's "error" field; None when it holds nothing. An empty field
    (`"error": ""`, `{}`, `{"message": null}`, blanks) is no error: some hosts send one beside every answer.
    A blank message gives way to the type, or to what else the field holds (its code)."""
    if isinstance(error, Mapping):
        error = (
            _filled(error.get("message"))
            or _filled(error.get("type"))
            or {key: value for key, value in error.items() if _filled(value)}
        )
    error = _filled(error)
    if not error:
        return None
    return str(error)[:500]


def _filled(value: Any) -> Any:
    """A text without its surrounding blanks (a blank text reads empty); any other value as it is."""
    return value.strip() if isinstance(value, str) else value


class BaseLMInvoker(ABC):
    """Calls one model. Subclasses implement a single attempt; retries and output shape live here."""

    # Seconds before the first retry; doubled per retry up to the cap.
    retry_backoff_base: ClassVar[float] = 0.5
    retry_backoff_max: ClassVar[float] = 8.0
    # Longest wait a provider's Retry-After may ask for before the next attempt.
    retry_after_max: ClassVar[float] = 60.0
    # Environment variables read for the API key when no credentials are given (first one set wins).
    credential_env_vars: ClassVar[tuple[str, ...]] = ()
    # The variable the provider's SDK reads a base URL from when the identifier gives none (None: it reads none).
    base_url_env_var: ClassVar[str | None] = None
    # Whether the SDK reads that variable set to "" as unset (its own host), rather than as an empty address; one of
    # blanks it would send to, so it is refused as any variable's.
    empty_base_url_env_var_is_unset: ClassVar[bool] = False
    # Request fields the invoker sets itself, which default hyperparameters may not override.
    reserved_hyperparameters: ClassVar[frozenset[str]] = frozenset()
    # Whether each reply passes `require_answer`: a provider's always; a script's empty answer is its writer's.
    requires_answer: ClassVar[bool] = True

    def __init__(
        self,
        model_id: ModelId,
        *,
        credentials: str | None = None,
        default_hyperparameters: Mapping[str, Any] | None = None,
        retry_config: RetryConfig | None = None,
        tools: Sequence[Any] | None = None,
        output_analytics: bool = False,
    ) -> None:
        if not isinstance(model_id, ModelId):
            raise TypeError(f"model_id must be a ModelId, got {type(model_id).__name__}")
        if credentials is not None and not isinstance(credentials, str):
            raise ValueError(f"credentials for model '{printable_model(model_id)}' must be an API key text")
        if default_hyperparameters is not None and not isinstance(default_hyperparameters, Mapping):
            raise ValueError(
                f"default_hyperparameters for model '{printable_model(model_id)}' must be a mapping, "
                f"got {type(default_hyperparameters).__name__}"
            )
        if clash := self.reserved_hyperparameters & set(default_hyperparameters or {}):
            raise ValueError(
                f"default_hyperparameters for model '{printable_model(model_id)}' may not set {', '.join(sorted(clash))}"
            )
        self._model_id = model_id
        # How the model is named in errors, logs and repr: a password in the host's URL stays out.
        self._label = printable_model(model_id)
        self._credentials = credentials or None
        self.default_hyperparameters: dict[str, Any] = dict(default_hyperparameters or {})
        self.retry_config = _retry_config(retry_config, model_id)
        self.output_analytics = bool(output_analytics)
        self._tools: list[Any] = []
        self._tool_schemas: list[FunctionSchema] = []
        if tools:
            self.set_tools(tools)

    @property
    def model_id(self) -> ModelId:
        return self._model_id

    @property
    def model_provider(self) -> ModelProvider:
        return self._model_id.provider

    @property
    def model_name(self) -> str:
        return self._model_id.name

    @property
    def tools(self) -> list[Any]:
        return list(self._tools)

    def set_tools(self, tools: Sequence[Any]) -> None:
        """Offer these tools (replacing earlier ones) in every following call."""
        schemas = to_function_schemas(tools)
        self._tools = list(tools)
        self._tool_schemas = schemas

    def _api_key(self) -> str:
        """The key for this call: the given credentials, else the environment as it is now."""
        if self._credentials:
            return self._credentials
        for name in self.credential_env_vars:
            if value := os.environ.get(name):
                return value
        raise MissingCredentialError(self._label, self.credential_env_vars)

    def _masked(self, text: str) -> str:
        """A provider's error text as the invoker raises or logs it: its secrets masked, the key this invoker
        sends among them whatever its form (a gateway's key has no prefix the masker knows, and providers echo
        the key they refused), and personal data where the agent package is loaded (a provider may quote the
        prompt)."""
        try:
            key = self._api_key()
        except MissingCredentialError:
            key = ""
        return mask_text(without_secrets(text, [key, *self._credentials_sent_besides_the_key()]))

    def _base_url(self) -> str | None:
        """Where every call goes: the identifier's base URL, else the one set in `base_url_env_var` (read at each
        call, as the SDK would read it; None: the SDK's own host). The variable's address is checked as a record
        checks a base URL, its blanks around stripped: one the HTTP client cannot send fails the call with
        ValueError naming the variable and why, its secrets masked, where the SDK failed it late and vaguely."""
        if self._model_id.path:
            return self._model_id.path
        given = os.environ.get(self.base_url_env_var) if self.base_url_env_var else None
        if given is None or (self.empty_base_url_env_var_is_unset and given == ""):
            return None
        address = strip_blanks(given)
        if reason := unsendable_reason(address):
            raise ValueError(f"{self.base_url_env_var} {refused_base_url_as(given)!r} is {reason}")
        return address

    def _credentials_sent_besides_the_key(self) -> list[str]:
        """What else every call sends as a credential: the base URL's (`url_credentials`) and the values of
        request fields named as one (`named_credentials` of the default hyperparameters)."""
        return [*url_credentials(self._base_url_as_set()), *named_credentials(self.default_hyperparameters)]

    def _base_url_as_set(self) -> str | None:
        """The base URL as given, unchecked (its credentials are masked even where it is refused)."""
        if self._model_id.path or not self.base_url_env_var:
            return self._model_id.path
        return os.environ.get(self.base_url_env_var)

    def _sends_authentication_besides_the_key(self) -> bool:
        """Whether every call authenticates some other way than the key: the base URL's credentials, or a
        request field or header that authenticates (a "no key was sent" hint would send the caller astray)."""
        return bool(
            url_credentials(self._base_url_as_set())
            or named_credentials(self.default_hyperparameters, says_credential=authenticates)
        )

    async def invoke(self, prompt: MultimodalPrompt, event_emitter: Any = None) -> MultimodalOutput:
        """Run one model turn. With an emitter, each streamed text piece is emitted as it arrives."""
        entries = validate_prompt(prompt)
        started = time.monotonic()
        output = await self._invoke_with_retry(entries, event_emitter)
        if output.tool_calls and output.is_cut_off:
            # The last call's arguments were cut short (an SDK may even parse the stump as complete).
            names = tuple(call.name for call in output.tool_calls)
            raise CutOffToolCallsError(
                f"Model '{self._label}' stopped ({output.finish_reason}) before finishing its tool calls: "
                f"{', '.join(names)}",
                model=self._label,
                finish_reason=str(output.finish_reason),
                tool_names=names,
            )
        if self.output_analytics:
            output.duration = time.monotonic() - started
            return output
        if output.tool_calls:
            output.token_usage = None
            return output
        if output.is_cut_off or output.is_empty_refusal:
            # Plain text would pass a truncated, filtered or refused answer off as a finished one.
            output.token_usage = None
            return output
        return output.response

    async def _invoke_with_retry(self, prompt: MultimodalPrompt, event_emitter: Any) -> LMOutput:
        attempts = self.retry_config.max_retries + 1
        timeout = self.retry_config.timeout
        for attempt in range(1, attempts + 1):
            stream: StreamedAttempt | None = None
            emit_error: Exception | None = None

            async def emit(piece: str) -> None:
                nonlocal emit_error
                try:
                    await event_emitter.emit(event_type=EventType.RESPONSE, event_level=EventLevel.INFO, value=piece)
                except Exception as exc:
                    emit_error = exc
                    raise

            try:
                async with asyncio.timeout(timeout) as deadline:
                    if event_emitter is not None:
                        stream = StreamedAttempt(emit, deadline, timeout)
                    output = await self._invoke_once(prompt, stream)
                # Every provider's reply, whole or streamed, passes here.
                return require_answer(output) if self.requires_answer else output
            except InvokerError:
                raise
            except Exception as exc:
                if exc is emit_error:
                    raise  # the emitter's own failure, not the provider's
                # Pieces already streamed cannot be taken back, so a retry would repeat them.
                emitted = stream is not None and stream.emitted > 0
                if not self._is_transient(exc) or emitted or attempt == attempts:
                    error = self._as_invoker_error(exc, attempt, timeout, stream)
                    if error is exc:
                        raise
                    # An uncaught error's report prints its cause's text as it is: one quoting a key is not chained.
                    raise error from shown_as_is(exc, self._masked)
                delay = min(self.retry_backoff_base * 2 ** (attempt - 1), self.retry_backoff_max)
                # A rate-limited provider says when to come back; sooner would only spend an attempt.
                if (asked := retry_after_seconds(exc)) is not None:
                    delay = max(delay, min(asked, self.retry_after_max))
                logger.warning(
                    "Model '%s' attempt %d of %d failed (%s); retrying in %.2fs",
                    self._label, attempt, attempts, self._masked(self._error_message(exc)) or type(exc).__name__, delay,
                )
                await asyncio.sleep(delay)
        raise AssertionError("unreachable")  # pragma: no cover

    def _as_invoker_error(
        self, exc: Exception, attempt: int, timeout: float | None, stream: StreamedAttempt | None = None
    ) -> Exception:
        if isinstance(exc, TimeoutError) and not self._error_message(exc):
            message = f"timed out after {timeout}s"
            if stream is not None and stream.emitted:
                message += f" waiting for the stream's next piece ({stream.emitted} sent)"
        elif isinstance(exc, json.JSONDecodeError | pydantic.ValidationError):
            message = self._masked(_unreadable_reply(exc, "stream chunk" if stream is not None else "response"))
        else:
            # A provider may echo the key it refused ("Incorrect API key provided: sk-...").
            message = self._masked(self._error_message(exc)) or type(exc).__name__
        suffix = f" (after {attempt} attempts)" if attempt > 1 else ""
        return ProviderError(
            f"Model '{self._label}' call failed{suffix}: {message}",
            model=self._label,
            status_code=self._status_code(exc),
            attempts=attempt,
        )

    @abstractmethod
    async def _invoke_once(self, prompt: MultimodalPrompt, stream: StreamedAttempt | None) -> LMOutput:
        """One attempt. Streams when `stream` is given, reading the provider's chunks through it and handing it each
        text piece."""

    def _is_transient(self, exc: Exception) -> bool:
        """Whether another attempt may succeed (time-outs, connection trouble, rate limits, server errors)."""
        return isinstance(exc, (TimeoutError, IncompleteStreamError))

    def _status_code(self, exc: Exception) -> int | None:
        return getattr(exc, "status_code", None)

    def _error_message(self, exc: Exception) -> str:
        return str(exc)

    def __repr__(self) -> str:
        return f"{type(self).__name__}(model_id='{self._label}')"


def _unreadable_reply(exc: json.JSONDecodeError | pydantic.ValidationError, part: str) -> str:
    """What was wrong with a reply an SDK could not read (its body or a streamed chunk), in one line: the parser's own
    words name no part of it, and a validation report runs over several lines with a link."""
    if isinstance(exc, json.JSONDecodeError):
        return f"Model {part} is not JSON: {exc.doc[:200]!r}"
    first = exc.errors(include_url=False)[0]
    where = ".".join(str(step) for step in first["loc"])
    return f"Model {part} is malformed: {where}: {first['msg']}, got {first.get('input')!r:.100}"


def value_kind(value: Any) -> str:
    """How a malformed reply's field is named in an error: its JSON kind as Python names it, null for None."""
    return "null" if value is None else type(value).__name__


def object_fault(
    value: Any, where: str, *, texts: Sequence[str] = (), numbers: Sequence[str] = (), required: bool = False
) -> str | None:
    """What is wrong with an object of a reply as an SDK built it from the host's JSON, unchecked: not an object
    (None passes unless `required`), or one of its `texts` fields no text, or one of its `numbers` no whole number
    (an absent field passes, as null). None when nothing is; else the fault, naming the field at `where`."""
    if value is None and not required:
        return None
    if not isinstance(value, pydantic.BaseModel):
        return f"{where} is {value_kind(value)}, not an object"
    for name in texts:
        if not isinstance(field := getattr(value, name, None), str | None):
            return f"{where}.{name} is {value_kind(field)}, not text"
    for name in numbers:
        if not _is_whole_number(field := getattr(value, name, None)) and field is not None:
            return f"{where}.{name} is {value_kind(field)}, not a number"
    return None


def _is_whole_number(value: Any) -> bool:
    """Whether a reply's field holds a whole number: an int, or a float without a fraction (1.0), as JSON writers
    may send one; never a bool."""
    if isinstance(value, float):
        return value.is_integer()
    return isinstance(value, int) and not isinstance(value, bool)


def list_fault(value: Any, where: str) -> str | None:
    """The fault of a reply's list field that is no list (null passes), naming it; None when it is one."""
    return None if value is None or isinstance(value, list) else f"{where} is {value_kind(value)}, not a list"


def _retry_config(value: Any, model_id: ModelId) -> Any:
    if value is None:
        return RetryConfig()
    if isinstance(value, Mapping):
        return RetryConfig(**value)
    if not (hasattr(value, "max_retries") and hasattr(value, "timeout")):
        raise ValueError(
            f"retry_config for model '{printable_model(model_id)}' must be a RetryConfig or a mapping, got {type(value).__name__}"
        )
    return value


def base_url_and_query(url: str | None) -> tuple[str | None, bytes]:
    """A base URL without its query, and the query as written (percent-encoded as httpx sends it).

    The provider SDKs append the endpoint's path to the base URL's text, query included, so a
    base URL ".../v1?api-key=K" would call ".../v1/?api-key=Kchat/completions": the query has to
    travel as each request's parameters instead (`query_http_client`). It travels as written:
    repeated keys, a key without a value ("flag", not "flag=") and the encoding of its values.
    """
    if not url:
        return None, b""
    parts = urlsplit(url)
    if not parts.query:
        # Rebuilt, so that an empty query's "?" ("/v1?") goes too: the SDK would append its path after it.
        return urlunsplit(parts), b""
    return urlunsplit(parts._replace(query="")), httpx.URL(url).query


def url_credentials(url: str | None) -> list[str]:
    """The credentials a base URL carries: its user part's password, or the user part itself where it has none
    (and the Basic credentials the HTTP client sends for it, `user_part_credentials`), and the values of its query
    parameters that name a credential ("?api-key=K", "?key=K"), each as written and as decoded (a provider may
    echo either)."""
    if not url:
        return []
    try:
        query = urlsplit(url).query
    except ValueError:  # a host part this parser refuses: the query read by hand, never this error in its place
        query = url.partition("?")[2].partition("#")[0]
    found = user_part_credentials(url)
    for piece in query.split("&"):
        name, sep, value = piece.partition("=")
        if sep and value and names_credential(unquote_plus(name)):
            found += [value, unquote_plus(value)]
    # The longest first, so that a value's decoded form inside its written form is not masked half.
    return sorted(set(found), key=len, reverse=True)


def named_credentials(
    values: object, named: bool = False, says_credential: Callable[[str], bool] = names_credential
) -> list[str]:
    """The texts that `values` (a request's fields, at any depth) holds under a name that says credential
    ({"api_key": K}, {"extra_headers": {"X-Api-Key": K}}, {"auth": {"password": P}}, [["x-api-key", K]]); all
    the texts inside such a name's value count."""
    if isinstance(values, str):
        # A header's value may carry its scheme ("Bearer K"): a provider may echo the token alone.
        return [values, *values.split()[1:]] if named else []
    found: list[str] = []
    if isinstance(values, Mapping):
        for name, value in values.items():
            is_named = named or (isinstance(name, str) and says_credential(name))
            found += named_credentials(value, is_named, says_credential)
    elif isinstance(values, list | tuple):
        if len(values) == 2 and isinstance(values[0], str) and says_credential(values[0]):
            # A header or field given as a (name, value) pair.
            return found + named_credentials(values[1], True, says_credential)
        for value in values:
            found += named_credentials(value, named, says_credential)
    return found


# Words of a field's name that say it authenticates the caller: a cache's, an idempotency's or a sort's "key"
# is masked where echoed like any credential's, but is no key the provider could have wanted.
_AUTHENTICATING_WORDS = frozenset(
    {"api", "apikey", "auth", "authorization", "token", "secret", "password", "passwd", "bearer", "access",
     "subscription", "credential", "credentials", "cookie"}
)


def authenticates(name: str) -> bool:
    """Whether a request field or header named `name` carries the caller's authentication ("X-Api-Key",
    "access_token"; not "prompt_cache_key" or "idempotency_key")."""
    words = re.split(r"[^a-z0-9]+", re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", name).lower())
    return names_credential(name) and not _AUTHENTICATING_WORDS.isdisjoint(words)


def query_without(query: bytes, key: str) -> tuple[bytes, str | None]:
    """The query without the parameters named `key` in any letter case ("API-Version" is "api-version"), and
    the value of the first of them (None: none)."""
    kept: list[bytes] = []
    value: str | None = None
    for piece in query.split(b"&"):
        name, _, raw_value = piece.partition(b"=")
        if unquote_plus(name.decode("ascii")).lower() == key.lower():
            if value is None:
                value = unquote_plus(raw_value.decode("ascii"))
        else:
            kept.append(piece)
    return b"&".join(kept), value


class _SendThrough:
    """An HTTP transport that hands every request to a caller's client, which stays open and as it was."""

    def __init__(self, client: Any) -> None:
        self._client = client

    async def handle_async_request(self, request: Any) -> Any:
        return await self._client.send(request, stream=True)

    async def __aenter__(self) -> _SendThrough:
        return self

    async def __aexit__(self, *exc_info: object) -> None:
        pass

    async def aclose(self) -> None:
        pass  # the caller's client is the caller's to close


def query_http_client(client_class: Callable[..., Any], query: bytes, caller_client: Any) -> Any:
    """The HTTP client an SDK is given: one adding `query` to every request before its own parameters.

    Without a query it is the caller's client (None: the SDK's default). With one it is a new
    client of `client_class`, sending through the caller's client when there is one; the invoker
    closes it after the call. (A client's own `params` would replace a request's query, such as
    a streamed call's "alt=sse", rather than add to it.)
    """
    if not query:
        return caller_client

    async def add_query(request: Any) -> None:
        own = request.url.query
        request.url = request.url.copy_with(query=query + b"&" + own if own else query)

    transport = _SendThrough(caller_client) if caller_client is not None else None
    return client_class(transport=transport, event_hooks={"request": [add_query]})


def retry_after_seconds(exc: Exception) -> float | None:
    """The wait a provider's error response asks for (Retry-After, in seconds or as a date), if any.

    Read strictly: ASCII digits (with a decimal fraction, as some providers send) or an HTTP date.
    Anything else, such as "²", "٣", "nan", "inf" or "-5", asks for nothing."""
    headers = getattr(getattr(exc, "response", None), "headers", None)
    if headers is None:
        return None
    try:
        millis, value = headers.get("retry-after-ms"), headers.get("retry-after")
    except (TypeError, AttributeError):
        return None
    if isinstance(millis, str) and _DECIMAL.fullmatch(millis.strip()):
        return float(millis) / 1000
    if not isinstance(value, str):
        return None
    value = value.strip()
    if _DECIMAL.fullmatch(value):
        return float(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    if when.tzinfo is None:  # "-0000": a time in UTC
        when = when.replace(tzinfo=timezone.utc)
    return max((when - datetime.now(timezone.utc)).total_seconds(), 0.0)


# ASCII only: Python's own number parsing also takes digits of other scripts ("٣" reads 3).
_DECIMAL = re.compile(r"[0-9]+(?:\.[0-9]+)?", re.ASCII)


def is_transient_status(status_code: int | None) -> bool:
    return status_code is not None and (status_code in (408, 409, 429) or status_code >= 500)
