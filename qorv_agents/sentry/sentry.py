"""Error reporting and tracing for a web application that hosts agents.

Settings come from the environment (after a dotenv file is loaded) and are read once, when
this module loads. `setup_telemetry` turns on Sentry through tavo_core's telemetry SDK, with
OpenTelemetry tracing of the application unless `USE_OPENTELEMETRY` says otherwise, and then
traces every public operation of the agent classes. Error reports leave personal data out
unless `SENTRY_SEND_DEFAULT_PII` is "true": then no event, breadcrumb or span carries a tool's arguments,
the model's text, a personal datum or a URL's secrets, exception texts included (every text is masked
as the package's log lines are, and the values of tool calls' arguments are taken out of it, whatever
shape an error gives them). An error the agent caught and dealt with (a tool's failure, which
the model is told of) is reported as handled; a run its caller cancelled is no error and is not reported.
"""

import inspect
import os
from typing import Any
from urllib.parse import urlsplit

from tavo_core.telemetry import FastAPIConfig, OpenTelemetryConfig, SentryConfig, TelemetryConfig, init_telemetry
from tavo_core.telemetry.opentelemetry.instrument.functions import TAVOFunctionsInstrumentor

from dotenv import load_dotenv
from fastapi import FastAPI

from qorv_agents import _native
from qorv_agents.agent import BaseAgent, GoogleADKAgent, LangChainAgent, LangGraphAgent
from qorv_agents.utils.caller_cancels import cancelled_by_caller, track_caller_cancels
from qorv_agents.utils.handled_errors import errors_are_handled
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.tool_call_arguments import track_tool_call_arguments, without_tool_call_arguments

load_dotenv()

logger = LoggerManager().get_logger(__name__)

SENTRY_DSN = os.getenv("SENTRY_DSN")
SENTRY_ENVIRONMENT = os.getenv("SENTRY_ENVIRONMENT", "development")
SENTRY_PROJECT = os.getenv("SENTRY_PROJECT")
VERSION_NUMBER = os.getenv("VERSION_NUMBER", "0.0.0")
BUILD_NUMBER = os.getenv("BUILD_NUMBER", "0")
USE_OPENTELEMETRY = os.getenv("USE_OPENTELEMETRY", "true").lower() == "true"
# Personal data (request headers, cookies, query string and body, local variables of stack
# frames, user details) goes to Sentry only when asked for.
SENTRY_SEND_DEFAULT_PII = os.getenv("SENTRY_SEND_DEFAULT_PII", "false").lower() == "true"

CLASSES_TO_INSTRUMENT = [BaseAgent, LangGraphAgent, LangChainAgent, GoogleADKAgent]


def _release() -> str:
    return f"{SENTRY_PROJECT}@{VERSION_NUMBER}+{BUILD_NUMBER}"


def traces_sampler(*args) -> float:
    """Sample every transaction."""
    return 1.0


def report_handled_errors_as_handled(event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any]:
    """`before_send`: an error raised where the agent catches it is reported as handled.

    Integrations report some errors as they are raised (LangChain's, for every failed tool run),
    marking them unhandled before anything could catch them.
    """
    exc_info = hint.get("exc_info")
    error = exc_info[1] if isinstance(exc_info, tuple) and len(exc_info) == 3 else None
    if not (isinstance(error, Exception) and errors_are_handled()):
        return event
    for value in (event.get("exception") or {}).get("values") or ():
        mechanism = value.get("mechanism") if isinstance(value, dict) else None
        if isinstance(mechanism, dict) and mechanism.get("handled") is False:
            mechanism["handled"] = True
    return event


def report_errors_only(event: dict[str, Any], hint: dict[str, Any]) -> dict[str, Any] | None:
    """`before_send`: a caller's cancellation sends no event; every error goes, those the agent handles marked handled.

    A caller that cancels a run (a time-out of its own, a client gone, the executor's time limit) ends it
    with `CancelledError`, which LangChain's integration reports as an unhandled error of each step it stops.
    A `CancelledError` nobody asked for (a tool awaiting a future something else cancelled) fails its run: it goes.
    """
    exc_info = hint.get("exc_info")
    if isinstance(exc_info, tuple) and len(exc_info) == 3 and cancelled_by_caller(exc_info[1]):
        return None
    return report_handled_errors_as_handled(event, hint)


def telemetry_text(text: str) -> str:
    """A text as telemetry may send it: without the arguments of the tool calls in progress, then masked
    as the package's log lines are (personal data and the secrets of URLs)."""
    return _native.mask_text(without_tool_call_arguments(text))


def error_text_without_arguments(text: str, error: BaseException) -> str:
    """A text about `error` without the arguments of the calls it left or in progress."""
    return without_tool_call_arguments(text, error)


def span_error_text_without_arguments(text: str) -> str:
    """A span's text about an error recorded after its call ended (an agent framework's exception event), the
    error no longer at hand: every failed call's values kept are taken out, ordinary ones too, as that text has
    only those to hide its call's values by."""
    return without_tool_call_arguments(text, ordinary_too=True)


def _header_writes(text: str) -> bool:
    """Whether a request header can carry `text`: printable, and written in Latin-1 as HTTP clients write headers."""
    try:
        text.encode("latin-1")
    except UnicodeEncodeError:
        return False
    return text.isprintable()


def _sentry_config(**settings: Any) -> SentryConfig:
    from qorv_core.text_masking import refused_base_url_as, strip_blanks
    from qorv_inference.base_url import unsendable_reason

    dsn = strip_blanks(SENTRY_DSN or "")  # blanks around it (a line break read from a file) the SDK drops too
    if dsn and (unsendable := unsendable_reason(dsn)):
        # Read as a base URL is: the SDK takes some that no request can go to (a blank or an invisible character
        # in the host), reports itself set up, and loses every event.
        raise ValueError(f"the DSN {refused_base_url_as(dsn)} is {unsendable}")
    if dsn and not (_header_writes(urlsplit(dsn).username or "") and _header_writes(urlsplit(dsn).password or "")):
        # Its keys go in a header of every request: one no header can hold fails each, and the event is lost.
        raise ValueError(
            f"the DSN {refused_base_url_as(dsn)} holds a key with a character no request header can carry "
            "(an invisible character, or a letter outside Latin-1), which must be removed"
        )
    track_caller_cancels()
    if not SENTRY_SEND_DEFAULT_PII:
        # Tool calls hand their argument values to the scrubbing of every text that may quote them.
        track_tool_call_arguments()
    return SentryConfig(
        dsn=SENTRY_DSN,
        traces_sampler=traces_sampler,
        environment=SENTRY_ENVIRONMENT,
        release=_release(),
        send_default_pii=SENTRY_SEND_DEFAULT_PII,
        text_masker=telemetry_text,
        # An error's text may quote the arguments of the call it left, known only to the error by then.
        error_text_masker=error_text_without_arguments,
        span_error_text_masker=span_error_text_without_arguments,
        # Names (an error's type, a route, a header, a logger) are masked by pattern only: another call's
        # argument ("users", "content-type") never blanks one.
        name_masker=_native.mask_text,
        before_send=report_errors_only,
        **settings,
    )


def get_all_methods(cls: type) -> list:
    """The public functions, class methods and coroutine functions of a class, inherited ones included, by name."""
    return [
        member
        for name, member in inspect.getmembers(cls)
        if not name.startswith("_")
        and (inspect.isfunction(member) or inspect.ismethod(member) or inspect.iscoroutinefunction(member))
    ]


def instrument_tavo_functions() -> None:
    """Trace the public operations of every class in `CLASSES_TO_INSTRUMENT`."""
    if TAVOFunctionsInstrumentor is None:
        return
    agent_methods = []
    for cls in CLASSES_TO_INSTRUMENT:
        agent_methods.extend(get_all_methods(cls))
    # The instrumentor wraps an operation listed for several classes only once.
    TAVOFunctionsInstrumentor().instrument(methods=agent_methods)


def _one_printable_line(text: str) -> str:
    """`text` on one printable line: each control or format character (a line break, a terminal's escape, a bidi
    override) written as its escape ("\\n", "\\x1b", "\\u202e"), so a host's plain handler shows no forged line."""
    return "".join(char if char.isprintable() else ascii(char)[1:-1] for char in text)


def _environment_shown() -> str:
    """The environment as the set-up's line names it: on one printable line, as the host set it."""
    return _one_printable_line(SENTRY_ENVIRONMENT)


def _set_up_failure(error: Exception) -> str:
    """What a failed set-up says, on one printable line: a DSN the SDK cannot read is named as a refused address
    is, up to its host, as the SDK's own text quotes the piece it could not read (a key typed in the port's place)
    whole."""
    from sentry_sdk.utils import Dsn
    from qorv_core.text_masking import refused_base_url_as

    try:
        Dsn(SENTRY_DSN or "")
    except Exception:
        return _one_printable_line(f"the DSN {refused_base_url_as(SENTRY_DSN or '')} cannot be read")
    return _one_printable_line(str(error))


def setup_sentry_with_open_telemetry(app: FastAPI) -> None:
    """Sentry with OpenTelemetry tracing of the application and of LangChain runs."""
    try:
        fastapi_config = FastAPIConfig(app)
        open_telemetry_config = OpenTelemetryConfig(use_langchain=True, fastapi_config=fastapi_config)
        sentry_config = _sentry_config(open_telemetry_config=open_telemetry_config)
        init_telemetry(TelemetryConfig(sentry_config=sentry_config))
        logger.info(f"Telemetry initialized with OpenTelemetry for environment: {_environment_shown()}")
    except Exception as e:
        logger.error(f"Failed to initialize telemetry with OpenTelemetry: {_set_up_failure(e)}")


def setup_sentry_only() -> None:
    """Sentry without OpenTelemetry tracing."""
    try:
        sentry_config = _sentry_config()
        init_telemetry(TelemetryConfig(sentry_config=sentry_config))
        logger.info(f"Telemetry initialized with Sentry only for environment: {_environment_shown()}")
    except Exception as e:
        logger.error(f"Failed to initialize telemetry with Sentry only: {_set_up_failure(e)}")


def setup_telemetry(app: FastAPI) -> None:
    """Configure and initialize telemetry based on configuration."""
    if not SENTRY_DSN:
        logger.warning("Warning: SENTRY_DSN not set. Sentry will not be enabled.")
        return
    if USE_OPENTELEMETRY:
        setup_sentry_with_open_telemetry(app)
    else:
        setup_sentry_only()
    instrument_tavo_functions()
