"""An example program that cannot start or reach its model ends with one line saying why, and status 1.

A missing key, a key the provider refuses, a provider that cannot be reached or does not know the model, and an
agent that cannot be built are what a newcomer meets first: each ends the program with one line naming the
reason (the environment variable's name, never its value) instead of a traceback, and the library's error record
about it stays off the terminal. Any other error is a fault in the program and keeps its traceback.

Light to import (the examples' package installs it before their libraries load): errors are told by the names
of their classes.
"""

from __future__ import annotations

import importlib
import inspect
import logging
import os
import re
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass
from types import TracebackType
from typing import Any
from urllib.parse import urlsplit

from qorv_core.text_masking import mask_base_url, mask_text, refused_base_url_as, strip_blanks
from qorv_core.utils.error_chain import errors_in_chain

# How long the examples' model clients wait for an answer, each attempt: a provider that takes the connection and
# never answers ends the program with one line, not a silent wait. QORV_EXAMPLES_MODEL_WAIT_SECONDS moves it (a
# slow local model, a test).
MODEL_WAIT_SECONDS = 60.0
MODEL_WAIT_VARIABLE = "QORV_EXAMPLES_MODEL_WAIT_SECONDS"


def model_wait_seconds() -> float:
    """The examples' wait for a model's answer, each attempt: MODEL_WAIT_VARIABLE's seconds, else the default."""
    given = os.environ.get(MODEL_WAIT_VARIABLE, "").strip()
    if not given:
        return MODEL_WAIT_SECONDS
    try:
        wait = float(given)
    except ValueError:
        wait = 0.0
    if not 0 < wait < float("inf"):
        raise SystemExit(f"{MODEL_WAIT_VARIABLE} must be a number of seconds above 0, got {given!r}.")
    return wait


# A model request still unanswered after this long (or half the wait, when that is shorter) is named once, on
# stderr: a newcomer should not stare at a silent terminal for the whole wait.
WAITING_LINE_AFTER_SECONDS = 5.0
# The model providers' routes (OpenAI's and its look-alikes', Gemini's, Anthropic's): other requests (an A2A
# peer, an MCP server, a connector platform) are not waits for a model.
_MODEL_ROUTES = re.compile(r"/(?:chat/)?completions$|/responses$|/embeddings$|/messages$|:\w*[gG]enerate\w*$")
_waiting_said = threading.Event()


def _say_waiting(host: str, wait: float) -> None:
    if not _waiting_said.is_set():
        _waiting_said.set()
        print(f"Waiting for the model provider at {host} (up to {wait:g} s)...", file=sys.stderr, flush=True)


def _waiting_notice(request: object) -> threading.Timer | None:
    """A timer that names the request's provider once its answer is late, for a model request; else None."""
    url = getattr(request, "url", None)
    if _waiting_said.is_set() or not _MODEL_ROUTES.search(str(getattr(url, "path", ""))):
        return None
    try:
        wait = model_wait_seconds()
    except SystemExit:  # a wrong value is named where the program reads it, not from inside a request
        return None
    notice = threading.Timer(min(WAITING_LINE_AFTER_SECONDS, wait / 2), _say_waiting, (getattr(url, "host", ""), wait))
    notice.daemon = True
    notice.start()
    return notice


def _announcing(send: Callable[..., Any]) -> Callable[..., Any]:
    if inspect.iscoroutinefunction(send):

        async def send_async(client: object, request: object, *args: Any, **kwargs: Any) -> Any:
            notice = _waiting_notice(request)
            try:
                return await send(client, request, *args, **kwargs)
            finally:
                if notice is not None:
                    notice.cancel()

        return send_async

    def send_sync(client: object, request: object, *args: Any, **kwargs: Any) -> Any:
        notice = _waiting_notice(request)
        try:
            return send(client, request, *args, **kwargs)
        finally:
            if notice is not None:
                notice.cancel()

    return send_sync


def late_model_answers_told_by_the_program() -> None:
    """The program names its waits for the model itself (the demo's line): the shared line is never said."""
    _waiting_said.set()


def announce_late_model_answers() -> None:
    """For the rest of the program, a model request whose answer is late says once that the program waits for it,
    naming the provider's host and the wait. Every HTTP client sends through its class's `send`: the model
    clients (OpenAI's, Gemini's, the model identifiers') all pass there."""
    for name in ("httpx", "httpx2"):
        try:
            module = importlib.import_module(name)
        except ImportError:
            continue
        for client in (module.Client, module.AsyncClient):
            if not getattr(client.send, "_announces_late_answers", False):
                client.send = _announcing(client.send)
                client.send._announces_late_answers = True


@dataclass(frozen=True)
class ModelProvider:
    """A model provider the examples call: the variable holding its key, the one that moves it, its own host."""

    key_variable: str
    address_variable: str
    default_host: str

    def where(self) -> str:
        """ "the model provider at HOST" (its address alone: no path, no credentials); a set address that names no
        host ("127.0.0.1:8000/v1", "http//...") is named by its variable and its masked value: the default host
        was never asked."""
        address = os.environ.get(self.address_variable, "") if self.address_variable else ""
        try:
            host = urlsplit(address).hostname
        except ValueError:  # "http://[::1/v1": no host read
            host = None
        if host:
            return f"the model provider at {host}"
        if not address.strip():
            return f"the model provider at {self.default_host}"
        shown = mask_base_url(address.strip())
        return f"the model provider at {self.address_variable} {shown!r} (not a URL: it needs a scheme and a host, \
as http://127.0.0.1:8000/v1)"

    def strip_address(self) -> None:
        """The blanks around the address set (a line break left by a file or a mounted secret, a no-break space, a
        byte order mark) stripped as the library strips a base URL's: the model clients read the variable itself,
        so it is set to the stripped address. One of blanks alone is left as it is."""
        given = os.environ.get(self.address_variable) if self.address_variable else None
        if given is not None and given != (stripped := strip_blanks(given)) and stripped:
            os.environ[self.address_variable] = stripped

    def unreadable_address(self) -> str | None:
        """The program's one line for an address set that no client can send to ("http://[::1/v1", a port "abc"
        or 99999, an "ftp://" scheme), its secrets masked; None for one that it can. The model clients would fail
        on it with a traceback as they are made, or as unreachable after their retries. It is refused as the
        library refuses a configured base URL; a text with no "://" at all is left to the request's failure, which
        names it as no URL (`where`). Read as set: blanks around it are the library's reason (`strip_address`)."""
        address = os.environ.get(self.address_variable, "") if self.address_variable else ""
        if "://" not in address:
            return None
        # Imported only for an address set: the examples' package stays light.
        from qorv_inference.base_url import unsendable_reason

        reason = unsendable_reason(address)
        try:
            # A port the standard library cannot read (" 80", a full-width digit), which the library's rule lets by.
            urlsplit(address).port
        except ValueError:
            reason = reason or "not a valid URL"
        if reason is None:
            return None
        # Named as the library names a refused base URL (a key in its port, host, query or fragment not shown), for
        # the library's reason.
        shown = refused_base_url_as(address)
        return f"{self.address_variable} {shown!r} is {reason} (an address reads as http://127.0.0.1:8000/v1)."


def _opening(text: str) -> str:
    """`text` opening a sentence: its first letter upper case, the rest as it is (a variable's name, a value)."""
    return text[:1].upper() + text[1:]


OPENAI = ModelProvider("OPENAI_API_KEY", "OPENAI_BASE_URL", "api.openai.com")
GEMINI = ModelProvider("GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL", "generativelanguage.googleapis.com")

# The programs whose model clients read other addresses than their family's (an ADK program's Gemini client reads
# GEMINI's, the others' OpenAI clients OPENAI's), by their module's name.
_ADDRESSES_READ: dict[str, tuple[ModelProvider, ...]] = {
    "hello_world_pii_logger": (),  # no model
    "a2a_demo": (),  # a scripted model, unless --model names one: its identifier says where
    "a2a_demo_agent": (),
    # They send to a peer agent: their own Gemini model is never made a client for.
    "hello_world_a2a_google_adk_client": (),
    "hello_world_a2a_google_adk_client_streaming": (),
    "hello_world_model_switch_cli": (OPENAI, GEMINI),
}


def addresses_read(program: str, model: str | None = None) -> tuple[ModelProvider, ...]:
    """The providers whose address (OPENAI_BASE_URL, GOOGLE_GEMINI_BASE_URL) the example `program`'s model client
    reads from the environment; `program` is its module's name ("hello_world_google_adk"). A program given a model
    identifier (the demo's --model) reads the address of that model's provider alone."""
    if model is not None:
        provider = model_provider(model)
        return (provider,) if provider is not None and provider.address_variable else ()
    if program in _ADDRESSES_READ:
        return _ADDRESSES_READ[program]
    return (GEMINI,) if "_adk" in program else (OPENAI,)


def model_provider(model: str | None) -> ModelProvider | None:
    """The provider a model identifier ("openai/gpt-4o", "google/gemini-2.5-flash") is asked at: through the
    environment, or at the address an identifier carries ("openai-compatible/<base URL>:<model>") with the key
    the credentials code reads for it; None for a scripted model or an identifier that cannot be read."""
    known = {"openai": OPENAI, "google": GEMINI}.get(str(model or "").partition("/")[0])
    if known is not None or not model:
        return known
    from qorv_agents.credentials.manager import CredentialsManager  # loaded by then: the model was called
    from qorv_inference.schema import ModelId

    try:
        base_url = ModelId.from_string(model).path
    except ValueError:
        return None
    host = urlsplit(str(base_url or "")).hostname
    variable = CredentialsManager.key_variable(model)
    # Its address is the identifier's own: no variable moves it.
    return ModelProvider(variable, "", host) if host and variable else None


# "OPENAI_API_KEY environment variable not set" (a program checks its environment itself), "TAVO_API_BASE_URL and
# TAVO_API_KEY must be provided" (a connector's settings).
_VARIABLE = r"[A-Z][A-Z0-9_]*_(?:KEY|TOKEN|URL)"
_UNSET_VARIABLE = re.compile(
    rf"\b({_VARIABLE}(?: and {_VARIABLE})*) (?:environment variables? (?:is |are )?not set|must be provided)"
)
# The HTTP clients' errors for a host that does not answer (the Gemini client lets them through as they are): one
# out of reach, one that took the request and never answered.
_UNREACHABLE = {"ConnectError", "ConnectTimeout"}
_UNANSWERED = {"ReadTimeout"}


def _class_names(error: BaseException) -> set[str]:
    return {f"{cls.__module__}.{cls.__qualname__}" for cls in type(error).__mro__}


def _asked_host(error: BaseException) -> str | None:
    """The host the failed request went to, from the error's request or its response's, or None."""
    try:
        request = getattr(error, "request", None)
    except RuntimeError:  # an HTTP client's error raised before its request was set
        request = None
    if request is None:  # the Gemini client's errors keep the response alone
        try:
            request = getattr(getattr(error, "response", None), "request", None)
        except RuntimeError:
            request = None
    return urlsplit(str(getattr(request, "url", "") or "")).hostname


def _provider(error: BaseException, provider: ModelProvider = OPENAI) -> str:
    """Where the failed request went, as "the model provider at HOST" (no path, no query, no credentials)."""
    host = _asked_host(error)
    return f"the model provider at {host}" if host else provider.where()


def _waited(error: BaseException) -> str:
    """How long the timed-out request waited for its answer ("60 s"), as its client was told, or ""."""
    timeout = getattr(getattr(error, "request", None), "extensions", {}).get("timeout")
    read = timeout.get("read") if isinstance(timeout, dict) else None
    return f"{read:g} s" if isinstance(read, int | float) else ""


def _attempts(error: BaseException) -> int:
    """How many times the failed request was sent: OpenAI's client numbers its retries in a header; else 1."""
    headers: Any = getattr(getattr(error, "request", None), "headers", {})
    retries = str(headers.get("x-stainless-retry-count", "")) if hasattr(headers, "get") else ""
    return int(retries) + 1 if retries.isdigit() else 1


def _unanswered(error: BaseException) -> str:
    """A request its provider took and never answered: "The model provider at HOST did not answer in 60 s.", with
    "(after 2 attempts)" before the stop when it was sent more than once, so that the wait named is not taken for
    the whole of it."""
    waited, attempts = _waited(error), _attempts(error)
    tried = f" (after {attempts} attempts)" if attempts > 1 else ""
    return f"{_opening(_provider(error))} did not answer{' in ' + waited if waited else ' in time'}{tried}."


def _one_line(words: str) -> str:
    """A server's own words as one line of plain text: its line breaks and blanks run together into single spaces,
    its other control and format characters (a terminal's escapes, a zero-width space) left out."""
    return " ".join("".join(char for char in words if char.isspace() or char.isprintable()).split())


def _provider_message(error: BaseException) -> str:
    """The message of a provider's error answer ({"error": {"message": ...}}), on one line, or ""."""
    body = getattr(error, "body", None)
    message = body.get("message") if isinstance(body, dict) else None
    return _one_line(str(message)) if message else ""


def _connector_platform() -> str:
    """The connector platform as "the connector platform at HOST" (its address alone), from TAVO_API_BASE_URL."""
    host = urlsplit(os.environ.get("TAVO_API_BASE_URL", "")).hostname
    return f"the connector platform at {host}" if host else "the connector platform"


# A key held shorter than this is not looked for in a platform's words: every such run of letters would go.
_SHORTEST_KEY_MASKED = 4


def _platform_words(text: str) -> str:
    """A connector platform's own words (or its client's about it) as one line, the TAVO_API_KEY value it may echo
    masked by that value: the package's masker knows a key by its shape or its name before it, and this one has
    neither where a platform quotes it plainly."""
    words = _one_line(text)
    key = _one_line(os.environ.get("TAVO_API_KEY", ""))
    return words.replace(key, "***") if len(key) >= _SHORTEST_KEY_MASKED else words


def _connector_reason(error: BaseException) -> str | None:
    """A connector platform that cannot be reached, refuses the key or knows no such address (its base URL missing
    its path, another server there); its other errors are not set-up failures."""
    status = getattr(error, "status_code", None)
    if status in (401, 403):
        where = _opening(_connector_platform())
        return f"{where} refused the API key (HTTP {status}): check TAVO_API_KEY and TAVO_API_BASE_URL."
    if status == 404:  # its own words after "connector platform answered 404: ", when it sent some
        said = _platform_words(str(error).partition(": ")[2]) or "it does not know the address"
        return f"{_opening(_connector_platform())} answered HTTP 404 ({said}): check TAVO_API_BASE_URL."
    text = str(error)
    if text.startswith("connector platform unreachable: "):
        detail = _platform_words(text.removeprefix("connector platform unreachable: "))
        return f"{_opening(_connector_platform())} could not be reached ({detail}): check TAVO_API_BASE_URL."
    return None


def _raised_in(error: BaseException, module: str, function: str) -> bool:
    """Whether `error` was raised by `function` of `module` (a check that refused a setting, told by where it stands:
    its ValueError's class says nothing)."""
    last = error.__traceback__
    while last is not None and last.tb_next is not None:
        last = last.tb_next
    if last is None:
        return False
    frame = last.tb_frame
    return frame.f_code.co_name == function and frame.f_globals.get("__name__") == module


def _key_hint(names: set[str], model: str | None = None) -> str:
    """The variable holding the refused key: the one the credentials code reads for the failed call's model
    (an OpenAI-compatible host's own, say), else the provider's by its client's errors."""
    if model and not any(name.startswith("google.") for name in names):
        from qorv_agents.credentials.manager import CredentialsManager  # loaded by then: the model was called

        if variable := CredentialsManager.key_variable(model):
            return variable
    return (GEMINI if any(name.startswith("google.") for name in names) else OPENAI).key_variable


def _reason_of(error: BaseException, model: str | None = None) -> str | None:
    names = _class_names(error)
    text = str(error)
    if "qorv_agents.exceptions.AgentBuildError" in names:
        return f"The agent could not be built: {text}"
    if text.startswith("No API key for model "):  # the library's own: it names the variable to set
        return text
    unset = _UNSET_VARIABLE.search(text)
    if unset is not None:
        variables = unset.group(1)
        if " and " in variables:  # which of them is missing, the error does not say
            return f"{variables} must all be set: the program needs them in the environment."
        return f"{variables} is not set: the program needs it in the environment."
    if "Missing credentials" in text or "api_key client option must be set" in text:
        return "OPENAI_API_KEY is not set: the model provider needs its API key in the environment."
    if "Missing key inputs argument" in text:
        return "GOOGLE_API_KEY is not set: the Gemini API needs its API key in the environment."
    if names & {"openai.AuthenticationError", "openai.PermissionDeniedError"}:
        status = getattr(error, "status_code", "")
        return f"{_opening(_provider(error))} refused the API key (HTTP {status}): check {_key_hint(names, model)}."
    if "tavo_connectors.wire.TavoConnectorError" in names:
        return _connector_reason(error)
    if isinstance(error, ValueError) and _raised_in(error, "tavo_connectors.wire", "check_base_url"):
        return f"TAVO_API_BASE_URL cannot be used: {text}"  # its secrets masked by the check
    if "openai.APITimeoutError" in names:
        return _unanswered(error)
    if "qorv_agents.agent.adk_model_wait.ModelAnswerTimeout" in names:  # an ADK agent's bounded model wait
        wait = getattr(error, "wait", None)
        waited = f"in {wait:g} s" if isinstance(wait, int | float) else "in time"
        return f"{_opening(GEMINI.where())} did not answer {waited}."
    if "qorv_inference.exceptions.ProviderError" in names and (refused := _REFUSED_ADDRESS.search(text)):
        # A model identifier's invoker refused the provider's address variable as set (its secrets masked).
        return refused.group(0)
    if "qorv_inference.exceptions.ProviderError" in names and "timed out after" in text:  # a model identifier's
        where = OPENAI.where() if str(getattr(error, "model", "")).startswith("openai/") else "the model provider"
        return f"{_opening(where)} did not answer: {text}"
    if "langchain_openai.chat_models._client_utils.StreamChunkTimeoutError" in names:  # a stream that sent nothing
        chunk_wait = getattr(error, "timeout_s", None)
        wait = f"{chunk_wait:g} s" if isinstance(chunk_wait, int | float) else "time"
        return f"{_opening(OPENAI.where())} did not answer in {wait} (its stream sent nothing)."
    if "openai.APIConnectionError" in names:
        return f"{_opening(_provider(error))} could not be reached: {text}"
    if "openai.APIStatusError" in names:  # not an answer about the key: the provider's own words say more
        status = getattr(error, "status_code", "?")
        said = _provider_message(error)
        known = " (it does not know the model, or the address)" if status == 404 and not said else ""
        return f"{_opening(_provider(error))} answered HTTP {status}{known}{': ' + said if said else '.'}"
    if "google.genai.errors.APIError" in names:
        code = getattr(error, "code", "?")
        hint = f": check {_key_hint(names)}" if code in (400, 401, 403) else ""
        where = _opening(_provider(error, GEMINI))  # the host asked: a local server as well as Google's own
        return f"{where} answered HTTP {code} {getattr(error, 'status', '') or ''}{hint}.".replace(" :", ":")
    if type(error).__module__.startswith(("httpx", "httpcore")) and type(error).__name__ in _UNREACHABLE:
        return f"{_opening(_provider(error))} could not be reached: {text}"
    if type(error).__module__.startswith(("httpx", "httpcore")) and type(error).__name__ in _UNANSWERED:
        return _unanswered(error)
    return None


# The model invokers' refusal of a provider's address variable, from the variable's name to the reason's end.
_REFUSED_ADDRESS = re.compile(r"\b(?:OPENAI|ANTHROPIC|GOOGLE_GEMINI)_BASE_URL '.*' is .*\Z", re.DOTALL)


# What a streamed run's error record tells (its text alone reaches the program): a refused key as the OpenAI client
# words it ("Error code: 401 - ..."), the Gemini client ("failed: 401 None. ...") or the provider itself ("invalid
# api key", "API key not valid"); a provider out of reach; one that took the request and never answered.
_REFUSED_KEY_TEXT = re.compile(
    r"(?:\bError code: |\bfailed: )(?P<status>401|403)\b"
    r"|\b(?:invalid|incorrect)\b[^.]*\bapi[ _-]?key\b|\bapi key not valid\b",
    re.IGNORECASE,
)
_UNREACHED_TEXT = re.compile(r"\bConnection error\.|\bAll connection attempts failed\b|\bConnection refused\b")
_UNANSWERED_TEXT = re.compile(r"\bRequest timed out\.|\btimed out after\b|\bNo streaming chunk received for\b")
# langchain_openai's text for a stream that sent nothing in its wait, and its advice on its own setting and variable
# that follows: the examples set that wait themselves (MODEL_WAIT_VARIABLE), so the advice is cut.
_NO_CHUNK_TEXT = re.compile(
    r"\bNo streaming chunk received for (?P<wait>\d+(?:\.\d+)?)s(?: \([^()]*\))?(?P<advice>\. The connection .*)?",
    re.DOTALL,
)
# A peer other than the model that failed the run (an MCP server, a remote agent, the connector platform): its
# error names it and its address, and the model provider's host and variables would point at the wrong peer.
_OTHER_PEER_TEXT = re.compile(r"\bMCP servers?\b|\bremote agent\b|\bconnector platform\b")


def without_stream_wait_advice(text: str) -> str:
    """`text` without langchain_openai's advice after its "No streaming chunk received for Ns (...)"."""
    no_chunk = _NO_CHUNK_TEXT.search(text)
    return text[: no_chunk.start("advice")] if no_chunk is not None and no_chunk["advice"] else text


def stream_error_text(text: str, provider: ModelProvider = OPENAI) -> str:
    """A streamed run's error record, told as its text, ending with what a blocking run's last line says: the
    provider's host, and the variable to check when the provider refused the key or could not be reached; a
    failure of another peer (an MCP server, a remote agent) as its text tells it."""
    if _OTHER_PEER_TEXT.search(text):
        return text
    if (refused := _REFUSED_KEY_TEXT.search(text)) is not None:
        status = f", HTTP {refused['status']}" if refused["status"] else ""
        return f"{text} ({provider.where()} refused the API key{status}: check {provider.key_variable})"
    if _UNREACHED_TEXT.search(text):
        check = provider.address_variable or "the base URL in the model identifier"
        return f"{text} ({provider.where()} could not be reached: check {check})"
    if (no_chunk := _NO_CHUNK_TEXT.search(text)) is not None:
        waited = f"{float(no_chunk['wait']):g} s"
        return f"{without_stream_wait_advice(text)} ({provider.where()} did not answer in {waited})"
    if _UNANSWERED_TEXT.search(text):
        return f"{text} ({provider.where()} did not answer in time)"
    return text


def setup_failure_reason(error: BaseException) -> str | None:
    """The one line for a known set-up or reach failure anywhere in the error's chain, or None (a fault).

    The chain walked holds the errors raised `from None` over too: a run's error chains no cause whose text quotes
    a secret (a provider's refusal echoing the key it was sent), and that cause is what tells the failure. The line
    is masked, as the texts it quotes may be such a cause's."""
    model = None  # the model a failed call was made to, as the call's error names it above the client's
    for link in errors_in_chain(error, suppressed=True):
        if model is None and isinstance(named := getattr(link, "model", None), str):
            model = named
        reason = _reason_of(link, model)
        if reason is not None:
            return mask_text(reason)
    return None


def error_line(error: Exception) -> str:
    """The line of an error a program reports and goes on after (a chat's turn): its set-up or reach failure told
    as one, else "Error: " and its text."""
    return setup_failure_reason(error) or f"Error: {error}"


def failed_run_line(result: dict[str, object]) -> str:
    """The last line of a program whose agent's run came back failed: its set-up or reach failure told as one,
    as when raised, else "Error: " and the run's error."""
    cause = getattr(result, "cause", None)  # the exception the run failed with, where its record holds it
    reason = setup_failure_reason(cause) if isinstance(cause, Exception) else None
    return reason or f"Error: {result.get('error')}"


class _HoldBackSetupFailureRecords(logging.Filter):
    """Error records about a known set-up failure stay off the terminal: the program's last line says it."""

    def filter(self, record: logging.LogRecord) -> bool:
        if getattr(record, "source", None) == "stream_chunk_timeout" and record.name.startswith("langchain_openai"):
            return False  # langchain_openai's note of the stream that sent nothing: the last line says it
        if record.levelno < logging.ERROR:
            return True
        error = record.exc_info[1] if record.exc_info else sys.exception()
        return error is None or setup_failure_reason(error) is None


_previous_hook = sys.excepthook


def _report(kind: type[BaseException], error: BaseException, traceback: TracebackType | None) -> None:
    reason = setup_failure_reason(error) if isinstance(error, Exception) else None
    if reason is None:
        _previous_hook(kind, error, traceback)
        return
    print(reason, file=sys.stderr, flush=True)  # the interpreter then exits with status 1


def check_model_addresses(program: str, model: str | None = None) -> None:
    """An example's model client reads its provider's address from the environment: one it cannot read ends the
    program with its one line (SystemExit), before the client is made. An address it never reads is left alone.
    `model` is the identifier a program was given on its command line, if any."""
    for provider in addresses_read(program, model):
        provider.strip_address()
        if (unreadable := provider.unreadable_address()) is not None:
            raise SystemExit(unreadable)


def report_setup_failures(program: str = "") -> None:
    """For the rest of the program, a known set-up or reach failure that ends it is its one last line. `program`
    is the example's module name: the model addresses it reads are checked now."""
    global _previous_hook
    if sys.excepthook is not _report:
        _previous_hook = sys.excepthook
        sys.excepthook = _report
    # The library's logging is set up now, so that its handler is there to be given the filter.
    from qorv_agents.utils.logger_manager import LoggerManager

    LoggerManager()
    check_model_addresses(program)
    announce_late_model_answers()
    for handler in logging.root.handlers:
        if not any(isinstance(existing, _HoldBackSetupFailureRecords) for existing in handler.filters):
            handler.addFilter(_HoldBackSetupFailureRecords())


def serving() -> None:
    """The program serves from here on: a failed request's error records stay on its terminal, as a server's log;
    a Ctrl-C its parent had it ignore stays ignored."""
    from qorv_agents.examples.stopping import keep_ignored_interrupts_while_serving

    keep_ignored_interrupts_while_serving()
    for handler in logging.root.handlers:
        for existing in [f for f in handler.filters if isinstance(f, _HoldBackSetupFailureRecords)]:
            handler.removeFilter(existing)


def show_details() -> None:
    """A program's verbose switch: its errors keep their tracebacks and error records from here on."""
    if sys.excepthook is _report:
        sys.excepthook = _previous_hook
    serving()
