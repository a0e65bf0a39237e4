"""An example program that cannot start or reach its model ends with one line and status 1; a fault keeps its
traceback; Ctrl-C ignored by the program's parent stays ignored."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import textwrap
import uuid
from collections.abc import Callable, Iterator
from pathlib import Path

import httpx
import httpx2
import openai
import pytest
from google.genai import errors as genai_errors
from langchain_openai.chat_models._client_utils import StreamChunkTimeoutError
from qorv_inference.exceptions import ProviderError
from tavo_connectors.wire import TavoConnectorError, check_base_url

from qorv_agents.examples.a2a_failures import error_text, is_failure
from qorv_agents.examples.failures import (
    GEMINI,
    MODEL_WAIT_VARIABLE,
    OPENAI,
    addresses_read,
    check_model_addresses,
    model_provider,
    model_wait_seconds,
    setup_failure_reason,
    stream_error_text,
)
from qorv_agents.exceptions import AgentBuildError, AgentRunError
from qorv_agents.utils.a2a_connector import A2AConnector
from tests.agent_cards import text_agent_card
from tests.examples.conftest import REPO_ROOT
from tests.warm_child import WarmChild

pytestmark = pytest.mark.long_module  # some thirty programs, each loading its libraries

KEY = "sk-do-not-show-me"
PLATFORM_KEY = "tv-SECRETPLATFORMKEY-0123456789abcdef"  # a key of no known shape: masked by its value alone
PROVIDER = httpx2.Request("POST", "http://127.0.0.1:9/v1/chat/completions")
EXAMPLES = REPO_ROOT / "qorv_agents" / "examples"
MODEL_KEYS = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY", "DEEPINFRA_API_KEY")


def status_error(kind: type[openai.APIStatusError], status: int) -> openai.APIStatusError:
    # A provider may echo the key it refused: the reason never repeats the provider's text then.
    said = {"message": f"Incorrect API key provided: {KEY}" if status == 401 else "The model\n `m` does not exist"}
    response = httpx2.Response(status, request=PROVIDER)
    return kind(f"Error code: {status} - {said}", response=response, body=said)


def run_failed(cause: BaseException) -> AgentRunError:
    try:
        raise AgentRunError("Agent 'A': Graph execution failed") from cause
    except AgentRunError as error:
        return error


def call_failed(model: str, cause: BaseException) -> AgentRunError:
    """A run failed by a call of `model` that failed with `cause`, as the model identifiers' invokers raise it."""
    failed = ProviderError(f"Model '{model}' call failed: {cause}", model=model)
    failed.__cause__ = cause
    return run_failed(failed)


def refused_base_url(url: str) -> ValueError:
    """The error the connector platform's check of its address raised for `url`."""
    try:
        check_base_url(url)
    except ValueError as error:
        return error
    raise AssertionError(f"{url!r} was taken")


PROVIDER_AT = "The model provider at 127.0.0.1"
TIMED_OUT = "Model 'openai/m' call failed (after 4 attempts): timed out after 30.0s"
GEMINI_AT_HOME = "http://gemini.home.test:8080/v1beta/models/m:generateContent"
GEMINI_REFUSAL = {"error": {"code": 400, "message": f"API key not valid {KEY}", "status": "INVALID_ARGUMENT"}}
# (error, the start of its one line or None for a fault that keeps its traceback, id)
REASON_ROWS = [
    (openai.OpenAIError("Missing credentials. Please pass an `api_key`"), "OPENAI_API_KEY is not set", "no-openai-key"),
    (ValueError("Missing key inputs argument! To use the Google AI API"), "GOOGLE_API_KEY is not set", "no-google-key"),
    (ValueError("OPENAI_API_KEY environment variable not set"), "OPENAI_API_KEY is not set", "program-checks-its-key"),
    (
        ValueError("TAVO_API_BASE_URL and TAVO_API_KEY must be provided"),
        "TAVO_API_BASE_URL and TAVO_API_KEY must all be set: the program needs them in the environment.",
        "connector-settings",
    ),
    (ValueError("No API key for model 'm'. Set GOOGLE_API_KEY"), "No API key for model 'm'. Set GOOGLE_API_KEY", "lib"),
    (
        status_error(openai.AuthenticationError, 401),
        f"{PROVIDER_AT} refused the API key (HTTP 401): check OPENAI_API_KEY.",
        "key-refused",
    ),
    # A model identifier's refused key: the variable its key is read from for that model's host.
    *[
        (
            call_failed(model, status_error(openai.AuthenticationError, 401)),
            f"{PROVIDER_AT} refused the API key (HTTP 401): check {variable}.",
            f"key-refused-{variable}",
        )
        for model, variable in [
            ("openai/gpt-4.1", "OPENAI_API_KEY"),
            ("openai-compatible/http://127.0.0.1:8080/v1:Qwen/Qwen3-32B", "OPENAI_COMPATIBLE_API_KEY"),
            ("openai-compatible/https://api.deepinfra.com/v1/openai:Qwen/Qwen3-30B-A3B", "DEEPINFRA_API_KEY"),
            ("azure-openai/https://r.openai.azure.com:gpt-4o-mini", "AZURE_OPENAI_API_KEY"),
        ]
    ],
    (status_error(openai.NotFoundError, 404), f"{PROVIDER_AT} answered HTTP 404: The model `m` does not exist", "404"),
    (
        openai.NotFoundError(
            "404", response=httpx2.Response(404, request=PROVIDER), body={"message": "no \x1b[31mm\x1b[0m"}
        ),
        f"{PROVIDER_AT} answered HTTP 404: no [31mm[0m",
        "404-with-escapes",
    ),
    (status_error(openai.InternalServerError, 500), f"{PROVIDER_AT} answered HTTP 500: The model", "provider-failing"),
    (run_failed(openai.APIConnectionError(request=PROVIDER)), f"{PROVIDER_AT} could not be reached", "unreachable"),
    (run_failed(httpx.ConnectError("All connection attempts failed")), "The model provider", "unreachable-plain-http"),
    (
        genai_errors.ClientError(400, GEMINI_REFUSAL),
        "The model provider at 127.0.0.1 answered HTTP 400 INVALID_ARGUMENT: check GOOGLE_API_KEY.",
        "gemini-key-refused",  # no response: the host GOOGLE_GEMINI_BASE_URL names
    ),
    (
        genai_errors.ClientError(401, {}, response=httpx.Response(401, request=httpx.Request("POST", GEMINI_AT_HOME))),
        "The model provider at gemini.home.test answered HTTP 401: check GOOGLE_API_KEY.",
        "gemini-401-at-its-host",
    ),
    (
        run_failed(openai.APITimeoutError(request=PROVIDER)),
        f"{PROVIDER_AT} did not answer in time.",  # the request carries no wait of its own
        "no-answer",
    ),
    (
        run_failed(openai.APITimeoutError(request=httpx.Request(
            "POST", "http://127.0.0.1:9/v1/chat/completions", headers={"x-stainless-retry-count": "1"},
            extensions={"timeout": {"connect": 60.0, "read": 60.0}}))),
        f"{PROVIDER_AT} did not answer in 60 s (after 2 attempts).",  # its client's retry: each waited 60 s
        "no-answer-retried",
    ),
    (
        run_failed(httpx.ReadTimeout("", request=httpx.Request("POST", "http://127.0.0.1:9/v1beta/m", extensions={
            "timeout": {"connect": 60.0, "read": 60.0, "write": 60.0, "pool": 60.0}}))),
        f"{PROVIDER_AT} did not answer in 60 s.",  # the Gemini client's: the wait it was told
        "no-answer-plain-http",
    ),
    (
        run_failed(ProviderError(TIMED_OUT, model="openai/m")),
        f"{PROVIDER_AT} did not answer: {TIMED_OUT}",
        "no-answer-to-a-model-identifier",
    ),
    (
        call_failed("openai/m", ValueError("OPENAI_BASE_URL '127.0.0.1:9/v1' is not a URL: expected 'http://'")),
        "OPENAI_BASE_URL '127.0.0.1:9/v1' is not a URL: expected 'http://'",  # the invoker's refusal of the variable
        "address-variable-refused-by-a-model-identifier",
    ),
    (
        run_failed(StreamChunkTimeoutError(120.0, model_name="gpt-4.1")),
        f"{PROVIDER_AT} did not answer in 120 s (its stream sent nothing).",
        "no-stream-chunk",
    ),
    (AgentBuildError("no tools"), "The agent could not be built: no tools", "build-error"),
    (
        TavoConnectorError("connector platform unreachable: ConnectError: [Errno 111] Connection refused"),
        "The connector platform",
        "connector-platform-unreachable",
    ),
    (TavoConnectorError("connector platform answered 401", status_code=401), "The connector platform", "connector-401"),
    (
        TavoConnectorError(f"connector platform answered 403: key {KEY} refused", status_code=403),
        "The connector platform",
        "connector-403",
    ),
    # A platform that knows no such address: its own words, else what that means; never its key.
    (
        TavoConnectorError("connector platform answered 404", status_code=404),
        "The connector platform answered HTTP 404 (it does not know the address): check TAVO_API_BASE_URL.",
        "connector-404",
    ),
    (
        TavoConnectorError(f"connector platform answered 404: no route /api/v1 for key={KEY}", status_code=404),
        "The connector platform answered HTTP 404 (no route /api/v1 for key=",
        "connector-404-in-its-words",
    ),
    # Its words echoing its key plainly, over several lines, with a terminal's escapes: one line, none of them.
    (
        TavoConnectorError(f"connector platform answered 404: unknown path for key {PLATFORM_KEY}", status_code=404),
        "The connector platform answered HTTP 404 (unknown path for key ***): check TAVO_API_BASE_URL.",
        "connector-404-echoing-its-key",
    ),
    (
        TavoConnectorError(
            "connector platform answered 404: no such module\nTraceback (most\r\n  File x", status_code=404
        ),
        "The connector platform answered HTTP 404 (no such module Traceback (most File x): check TAVO_API_BASE_URL.",
        "connector-404-over-lines",
    ),
    (
        TavoConnectorError(
            "connector platform answered 404: bad \x1b[31mRED\x1b[0m \x1b]0;t\x07 pa\u200bth", status_code=404
        ),
        "The connector platform answered HTTP 404 (bad [31mRED[0m ]0;t path): check TAVO_API_BASE_URL.",
        "connector-404-with-escapes",
    ),
    # A connector platform address its check refuses: named by its variable, its secrets masked by the check.
    (
        refused_base_url(f"http://127.0.0.1:9/api?key={KEY}"),
        "TAVO_API_BASE_URL cannot be used: api_base_url 'http://127.0.0.1:9/api (the rest of its address not shown)'"
        " holds a query or a fragment",
        "connector-address-with-query",
    ),
    (
        refused_base_url("ftp://127.0.0.1:9/api"),
        "TAVO_API_BASE_URL cannot be used: api_base_url must be an absolute http(s) URL,"
        " got '(a text of 21 characters, not shown)'",
        "connector-address-not-http",
    ),
    # Faults of the program keep their tracebacks.
    (KeyError("output"), None, "fault"),
    (ValueError("api_base_url must be an absolute http(s) URL"), None, "fault-in-the-checks-words"),
    (run_failed(TypeError("bad tool")), None, "fault-under-a-run-error"),
    # The connector platform's other errors (a failing platform, an answer it cannot read) are not set-up failures.
    (TavoConnectorError("connector platform answered 500", status_code=500), None, "connector-500"),
]
REASONS = [pytest.param(error, reason, id=row_id) for error, reason, row_id in REASON_ROWS]


@pytest.mark.parametrize(("error", "reason"), REASONS)
def test_a_set_up_failure_is_told_in_one_line_without_the_key(error, reason, monkeypatch):
    # Where an error that names no request went.
    monkeypatch.setenv("OPENAI_BASE_URL", "http://127.0.0.1:9/v1")
    monkeypatch.setenv("GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9/")
    monkeypatch.setenv("TAVO_API_KEY", PLATFORM_KEY)

    told = setup_failure_reason(error)

    if reason is None:
        assert told is None
        return
    assert told is not None and told.startswith(reason)
    assert told.isprintable() and KEY not in told and PLATFORM_KEY not in told
    if isinstance(error, TavoConnectorError):  # the variable to look at, by its name
        assert "TAVO_API_KEY" in told if error.status_code in (401, 403) else "TAVO_API_BASE_URL" in told


# One program of each kind: graph, chain, model-identifier, ADK, MCP, multi-agent, A2A server and client agents.
PROGRAMS = [
    "hello_world_langgraph",
    "hello_world_langchain_stream",
    "hello_world_langgraph_stream_lm_invoker",
    "hello_world_google_adk",
    "hello_world_langgraph_mcp_stdio",
    "hello_world_multi_agent_langchain",
    "hello_world_a2a_langgraph_server",
    "hello_world_a2a_langchain_client_agent",
    "hello_world_a2a_google_adk_client_agent",  # tells its own failure
]


def without_keys(**extra: str) -> dict[str, str]:
    environment = {name: value for name, value in os.environ.items() if name not in MODEL_KEYS}
    return {**environment, "NO_PROXY": "127.0.0.1,localhost", **extra}


@pytest.fixture(scope="module")
def closed_port() -> Iterator[int]:
    """A loopback port nothing listens on (bound, never listened: a connection is refused)."""
    import socket

    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    yield holder.getsockname()[1]
    holder.close()


# A program run as `python -m` runs it, in a process forked from a child that holds its libraries already (their
# imports are most of a fresh interpreter's time): its examples' package, its failure reporting and its own module
# are still loaded from nothing in that process. Run by its path, under a parent's signal dispositions, or as a
# server's port is handled, a program still gets a fresh interpreter.
RUN_AS_MAIN = """
import io, os, runpy, sys
os.chdir({cwd!r})
for name in {drop!r}:
    os.environ.pop(name, None)
os.environ.update({environment!r})
sys.stdin = io.StringIO({stdin!r})
sys.argv = ["-m", *{args!r}]
sys.orig_argv = [sys.executable, "-m", {module!r}, *{args!r}]
try:
    runpy.run_module({module!r}, run_name="__main__", alter_sys=True)
except SystemExit:
    raise
except BaseException:  # as the interpreter ends a program: through its exception hook
    sys.excepthook(*sys.exc_info())
    sys.exit(1)
"""


@pytest.fixture(scope="module")
def warm_programs() -> Iterator[WarmChild]:
    # Their libraries, not the examples' package: it installs its failure reporting as a program starts. Loaded
    # in the environment a fresh program's libraries load in: no model key, loopback never through a proxy.
    imports = f"""
import os
for name in {MODEL_KEYS!r}:
    os.environ.pop(name, None)
os.environ["NO_PROXY"] = "127.0.0.1,localhost"
import google.adk, google.adk.runners, google.genai, fastapi, langchain_openai, mcp, nest_asyncio, openai, uvicorn
import qorv_agents.agent, qorv_agents.agent.google_adk_agent
"""
    with WarmChild(imports, cwd=REPO_ROOT) as child:
        yield child


def run_as_module(
    warm_programs: WarmChild, program: str, cwd: Path, *args: str, stdin: str = "", timeout: float, **extra: str
) -> subprocess.CompletedProcess[str]:
    """The example `program` run as `python -m` runs it in `cwd`, without the model keys, with `extra` set."""
    environment = {"NO_PROXY": "127.0.0.1,localhost", **extra}
    script = RUN_AS_MAIN.format(
        cwd=str(cwd), drop=MODEL_KEYS, environment=environment, stdin=stdin, args=args,
        module=f"qorv_agents.examples.{program}",
    )
    return warm_programs.run(script, timeout=timeout)


CASES = [
    pytest.param(program, way, provider, id=f"{program}-{way}-{provider}")
    for program in PROGRAMS
    for way, provider in (
        ("module", "no-key"), ("path", "no-key"), ("module", "unreachable"), ("module", "bad-url"),
        ("module", "other-bad-url"),
    )
    # A server asks its model only when asked; a model identifier's calls are retried for some 20 s, to the same
    # end as the graph program's.
    if not (
        provider in ("unreachable", "other-bad-url")
        and (program.endswith("_server") or program.endswith("_lm_invoker"))
    )
]


@pytest.mark.parametrize(("program", "way", "provider"), CASES)
def test_an_example_that_cannot_reach_its_model_ends_with_one_line(
    program, way, provider, closed_port, warm_programs, tmp_path
):
    extra = {}
    reads, other = "OPENAI_BASE_URL", "GOOGLE_GEMINI_BASE_URL"  # the address the program's model client reads
    if "google_adk" in program:
        reads, other = other, reads
    if provider in ("unreachable", "other-bad-url"):
        base = f"http://127.0.0.1:{closed_port}"
        extra = {"OPENAI_API_KEY": KEY, "GOOGLE_API_KEY": KEY, "OPENAI_BASE_URL": f"{base}/v1"}
        extra |= {"GOOGLE_GEMINI_BASE_URL": base}
    if provider == "bad-url":  # one no client reads, a key as its password; the other address is left alone
        extra = {"OPENAI_API_KEY": KEY, "GOOGLE_API_KEY": KEY, reads: f"http://u:{KEY}@[::1/v1"}
        extra[other] = "http://127.0.0.1:99999"
    if provider == "other-bad-url":  # an address the program never reads does not stop it
        extra[other] = f"http://u:{KEY}@[::1/v1"
    # A server is given a port nothing else serves on: it must fail before it serves there.
    serving = ["--port", str(closed_port)] if program.endswith("_server") else []

    if way == "module":
        done = run_as_module(warm_programs, program, tmp_path, *serving, timeout=120, **extra)
    else:  # a fresh interpreter: what a program run by its path installs is all it has
        done = subprocess.run(
            [sys.executable, str(EXAMPLES / f"{program}.py"), *serving], cwd=tmp_path, env=without_keys(**extra),
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
        )

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert '"level": "ERROR"' not in done.stderr and "stacktrace" not in done.stderr, done.stderr
    assert "stream_chunk_timeout" not in done.stderr and "LANGCHAIN_OPENAI" not in done.stderr, done.stderr
    last = done.stderr.splitlines()[-1]
    # Said by this package's line, or by a program that reports its own failures in one line.
    expected = {
        "no-key": ("GOOGLE_API_KEY",) if "google_adk" in program else ("OPENAI_API_KEY",),
        "bad-url": (f"{reads} 'http://***@[::1/v1' is not a valid URL",),
    }.get(provider, ("could not be reached", "Connection error", "connection attempts failed"))
    assert any(text in last for text in expected), done.stderr
    assert KEY not in done.stdout + done.stderr


PROGRAM = """
    import logging, sys
    sys.argv = ["-m"]
    sys.orig_argv = [sys.executable, "-m", "qorv_agents.examples.x"]
    import qorv_agents.examples
    from qorv_agents.exceptions import AgentBuildError
    log = logging.getLogger("qorv_agents.example")
    try:
        raise {error}
    except Exception:
        log.error("the run failed")
        raise
"""


@pytest.mark.parametrize(
    ("error", "one_line"),
    [("AgentBuildError('no model')", True), ("KeyError('output')", False)],
    ids=["set-up-failure", "fault"],
)
def test_a_set_up_failure_hides_its_record_and_traceback_and_a_fault_keeps_both(error, one_line):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(PROGRAM.format(error=error))], env=without_keys(),
        capture_output=True, text=True, timeout=60,
    )

    assert done.returncode == 1
    assert ("Traceback" in done.stderr) is not one_line, done.stderr
    assert ("the run failed" in done.stderr) is not one_line, done.stderr
    if one_line:
        assert done.stderr.splitlines() == ["The agent could not be built: no model"]


IGNORING = """
    import os, signal, time
    from qorv_agents.examples.stopping import loaded, stop_while_loading
    {step}()
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(0.1)
    print(signal.getsignal(signal.SIGINT) is signal.SIG_IGN)
"""


@pytest.mark.parametrize("step", ["stop_while_loading", "loaded"])
def test_ctrl_c_ignored_by_the_parent_stays_ignored(step):
    # As `cmd &` in a script, or a supervisor that keeps Ctrl-C for itself, starts a program.
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(IGNORING.format(step=step))], capture_output=True, text=True,
        timeout=60, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN),
    )

    assert (done.returncode, done.stdout, done.stderr) == (0, "True\n", "")


SERVING = """
    import os, signal, threading, time, uvicorn
    from qorv_agents.examples.failures import serving
    from qorv_agents.examples.stopping import run_until_stopped

    async def app(scope, receive, send):
        pass

    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=0, log_level="warning", lifespan="off"))

    def press_ctrl_c():
        while not server.started:
            time.sleep(0.01)
        ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN
        print("ignored" if ignored else "taken", flush=True)
        os.kill(os.getpid(), signal.SIGINT)
        if ignored:
            server.should_exit = True  # as its other stop signal (SIGTERM) would

    threading.Thread(target=press_ctrl_c, daemon=True).start()
    if "{entry}" == "serving":
        serving()
        try:
            server.run()
        except KeyboardInterrupt:
            print("stopped by Ctrl-C")
    else:
        run_until_stopped(server.run)
    print("stopped")
"""


@pytest.mark.parametrize(
    ("entry", "parent", "told"),
    [
        ("serving", "ignores", (0, "ignored\nstopped\n", "")),
        ("serving", "default", (0, "taken\nstopped by Ctrl-C\nstopped\n", "")),
        ("run_until_stopped", "ignores", (0, "ignored\nstopped\n", "")),
        ("run_until_stopped", "default", (130, "taken\n", "Stopped.\n")),
    ],
)
def test_a_server_keeps_ctrl_c_ignored_by_its_parent_and_stops_on_it_otherwise(entry, parent, told):
    # The A2A servers call `serving()` before the web server starts; the MCP servers run in `run_until_stopped`.
    keep = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if parent == "ignores" else None

    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(SERVING.replace("{entry}", entry))], capture_output=True, text=True,
        timeout=60, preexec_fn=keep,
    )

    assert (done.returncode, done.stdout, done.stderr) == told


@pytest.fixture(scope="module")
def refusing_platform() -> Iterator[str]:
    """A connector platform (or a model provider) on loopback that refuses every key with 401."""
    import threading
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Refuse(BaseHTTPRequestHandler):
        def do_POST(self) -> None:  # a model provider's call
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            self.do_GET()

        def do_GET(self) -> None:
            body = b'{"error": "invalid api key"}'
            self.send_response(401)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args: object) -> None:
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Refuse)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()
    thread.join()


@pytest.mark.parametrize(
    ("platform", "said"),
    [
        ("unreachable", "The connector platform at 127.0.0.1 could not be reached"),
        ("refusing", "The connector platform at 127.0.0.1 refused the API key (HTTP 401)"),
        ("not-found", "The connector platform at 127.0.0.1 answered HTTP 404 (it does not know the address): check "),
        (
            "with-query",
            "TAVO_API_BASE_URL cannot be used: api_base_url 'http://127.0.0.1:9/api (the rest of its address not shown)'"
            " holds a query",
        ),
    ],
)
def test_the_connector_program_tells_a_platform_it_cannot_use_in_one_line(
    platform, said, closed_port, refusing_platform, fake_openai, tmp_path
):
    base = {
        "refusing": refusing_platform,
        "not-found": fake_openai.root_url,  # the fake model provider knows none of the platform's routes
        "with-query": f"http://127.0.0.1:9/api?key={KEY}",
    }.get(platform, f"http://127.0.0.1:{closed_port}")
    environment = without_keys(OPENAI_API_KEY=KEY, TAVO_API_KEY=KEY, TAVO_API_BASE_URL=base)

    # A fresh interpreter: the connector's settings are read from the environment as its library loads.
    done = subprocess.run(
        [sys.executable, "-m", "qorv_agents.examples.hello_world_langgraph_tavo_twitter"], cwd=tmp_path,
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
    )

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    last = done.stderr.splitlines()[-1]
    assert last.startswith(said), done.stderr
    assert KEY not in done.stdout + done.stderr


@pytest.mark.parametrize(
    ("provider", "said"),
    [
        ("no-key", "OPENAI_API_KEY is not set"),
        ("unreachable", "could not be reached"),
        ("refusing-quoting-the-key", "refused the API key (HTTP 401): check OPENAI_API_KEY."),
    ],
)
def test_the_telemetry_app_names_why_its_agent_route_failed_last(provider, said, closed_port, fake_openai, tmp_path):
    environment = without_keys()
    if provider == "unreachable":
        environment |= {"OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": f"http://127.0.0.1:{closed_port}/v1"}
    if provider == "refusing-quoting-the-key":
        environment |= {"OPENAI_API_KEY": refusing_key(fake_openai, "whole"), "OPENAI_BASE_URL": fake_openai.base_url}
    runner = REPO_ROOT / "tests" / "examples" / "run_with_server_port.py"

    done = subprocess.run(
        [sys.executable, str(runner), "qorv_agents.examples.hello_world_sentry", "0"], cwd=tmp_path,
        env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
    )

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    lines = done.stderr.splitlines()
    assert "1 of 4 requests failed: /langgraph-hello-world." in lines[-1] and said in lines[-1], done.stderr
    # The server's own last lines come before the script's, the deliberate error among them in one line.
    assert "Finished server process" in lines[-2], done.stderr
    deliberate = "failed on purpose: RuntimeError: This is a test error for Sentry!"
    assert any(deliberate in line for line in lines[:-1]), done.stderr
    shown = done.stdout + done.stderr
    assert KEY not in shown and environment.get("OPENAI_API_KEY", KEY) not in shown


LM = "Streaming failed: Agent 'A': Graph execution failed: Model 'openai/gpt-4o' call failed"
GEMINI_CALL = "Streaming failed: Agent 'A': The call of model 'gemini-2.0-flash' failed"
AT = "the model provider at 127.0.0.1"
ADDRESSES = {"OPENAI_BASE_URL": "http://127.0.0.1:9/v1", "GOOGLE_GEMINI_BASE_URL": "http://127.0.0.1:9/"}


MCP_DOWN = "Streaming failed: Agent 'A': Failed to load tools from MCP servers: MCP server 'weather_tools' (sse at \
http://127.0.0.1:9/sse) failed"
REFUSED = "refused the API key"
UNREACHED = "could not be reached: check"


@pytest.mark.parametrize(
    ("text", "provider", "told"),
    [
        ("Streaming failed: Error code: 401 - invalid api key", OPENAI, f"{REFUSED}, HTTP 401: check OPENAI_API_KEY"),
        ("Streaming failed: Error code: 403 - forbidden", OPENAI, f"{REFUSED}, HTTP 403: check OPENAI_API_KEY"),
        (f"{LM}: invalid api key", OPENAI, f"{REFUSED}: check OPENAI_API_KEY"),
        (f"{LM}: Incorrect API key provided: ***", OPENAI, f"{REFUSED}: check OPENAI_API_KEY"),
        (f"{GEMINI_CALL}: 401 None. {{'error': {{}}}}", GEMINI, f"{REFUSED}, HTTP 401: check GOOGLE_API_KEY"),
        (f"{GEMINI_CALL}: 400 INVALID_ARGUMENT. API key not valid.", GEMINI, f"{REFUSED}: check GOOGLE_API_KEY"),
        ("Streaming failed: Connection error.", OPENAI, f"{UNREACHED} OPENAI_BASE_URL"),
        (f"{LM} (after 6 attempts): Connection error.", OPENAI, f"{UNREACHED} OPENAI_BASE_URL"),
        (f"{GEMINI_CALL}: All connection attempts failed", GEMINI, f"{UNREACHED} GOOGLE_GEMINI_BASE_URL"),
        ("Streaming failed: Request timed out.", OPENAI, "did not answer in time"),
        (f"{LM} (after 6 attempts): timed out after 30.0s", OPENAI, "did not answer in time"),
        ("Streaming failed: No streaming chunk received for 120.0s (model=gpt-4.1, chunks_received=0).", OPENAI,
         "did not answer in 120 s"),
        ("Streaming failed: Error code: 500 - the provider failed", OPENAI, None),
        ("Streaming failed: Error code: 4010", OPENAI, None),
        ("Streaming failed: the tool 'add' failed: division by zero", GEMINI, None),
        # Another peer out of reach or refusing: its own text names it, no model provider's host or variable.
        (f"{MCP_DOWN}: All connection attempts failed", GEMINI, None),
        ("Streaming failed: Lost the connection to the remote agent 'Weather' at http://127.0.0.1:9: Connection "
         "refused", OPENAI, None),
    ],
    ids=[
        "openai-401", "openai-403", "invoker-refused", "invoker-refused-echoing", "gemini-401", "gemini-400-key",
        "openai-unreachable", "invoker-unreachable", "gemini-unreachable", "openai-no-answer", "invoker-no-answer", "openai-no-chunk",
        "500", "not-a-status", "a-tool-failed", "mcp-server-unreachable", "remote-agent-lost",
    ],
)
def test_a_streamed_runs_failure_names_the_provider_and_what_to_check(text, provider, told, monkeypatch):
    for name, address in ADDRESSES.items():
        monkeypatch.setenv(name, address)

    said = stream_error_text(text, provider)

    assert said == (text if told is None else f"{text} (the model provider at 127.0.0.1 {told})")



@pytest.mark.parametrize(
    ("model", "where", "key_variable"),
    [
        ("openai/gpt-4o-mini", "the model provider at 127.0.0.1", "OPENAI_API_KEY"),
        ("openai-compatible/http://127.0.0.1:8000/deepinfra/v1:Qwen/Qwen3", "the model provider at 127.0.0.1",
         "DEEPINFRA_API_KEY"),
        # Its host alone: never the password the address carries.
        ("openai-compatible/https://u:P4ss@llm.example.com/v1:m", "the model provider at llm.example.com",
         "OPENAI_COMPATIBLE_API_KEY"),
        ("azure-openai/https://r.example.net:gpt-4o-mini", "the model provider at r.example.net", "AZURE_OPENAI_API_KEY"),
        ("openai-compatible/not a url", None, None),
        ("anthropic/claude-3-5-sonnet", None, None),
        ("scripted", None, None),
    ],
    ids=["openai", "compatible-hosted", "compatible-with-password", "azure", "unreadable", "no-address", "scripted"],
)
def test_a_model_identifier_names_the_host_it_is_asked_at_and_its_keys_variable(model, where, key_variable, monkeypatch):
    for name, address in ADDRESSES.items():
        monkeypatch.setenv(name, address)

    provider = model_provider(model)

    assert (provider and (provider.where(), provider.key_variable)) == (where and (where, key_variable))


NOT_A_URL = "(not a URL: it needs a scheme and a host"


@pytest.mark.parametrize(
    ("provider", "address", "where"),
    [
        (OPENAI, "http://127.0.0.1:9/v1", "the model provider at 127.0.0.1"),
        (OPENAI, None, "the model provider at api.openai.com"),
        (GEMINI, " ", "the model provider at generativelanguage.googleapis.com"),
        # Set, but naming no host: no request went to the default host, so the setting itself is named.
        (OPENAI, "127.0.0.1:9/v1", f"the model provider at OPENAI_BASE_URL '127.0.0.1:9/v1' {NOT_A_URL}"),
        (OPENAI, "http//127.0.0.1:9/v1", f"the model provider at OPENAI_BASE_URL 'http//127.0.0.1:9/v1' {NOT_A_URL}"),
        (GEMINI, "http:///", f"the model provider at GOOGLE_GEMINI_BASE_URL 'http:///' {NOT_A_URL}"),
        (OPENAI, "http://[::1/v1", f"the model provider at OPENAI_BASE_URL 'http://[::1/v1' {NOT_A_URL}"),
        # Its secrets masked, a user part with no scheme before it too.
        (OPENAI, "http//u:S3CRET@127.0.0.1:9/v1", f"the model provider at OPENAI_BASE_URL '***@127.0.0.1:9/v1' {NOT_A_URL}"),
        (OPENAI, "127.0.0.1:9/v1?key=S3CRET", f"the model provider at OPENAI_BASE_URL '127.0.0.1:9/v1?key=***' {NOT_A_URL}"),
    ],
    ids=["url", "unset", "blank", "no-scheme", "scheme-without-colon", "no-host", "unreadable", "user-part", "query"],
)
def test_a_providers_address_is_its_host_or_the_setting_that_names_none(provider, address, where, monkeypatch):
    if address is None:
        monkeypatch.delenv(provider.address_variable, raising=False)
    else:
        monkeypatch.setenv(provider.address_variable, address)

    assert provider.where().startswith(where)
    # The last lines built on it (the client's request built from such an address names no host either), the
    # variable's name as it is written.
    lines = [stream_error_text("Streaming failed: Connection error.", provider)]
    if provider is OPENAI:
        lines.append(setup_failure_reason(openai.APIConnectionError(request=httpx2.Request("POST", "v1/chat"))))
    for line in lines:
        assert line is not None and "S3CRET" not in line
        assert where in line or where.replace("the", "The", 1) in line
        assert provider.address_variable.lower() not in line


@pytest.mark.parametrize(
    ("provider", "address", "line"),
    [
        (OPENAI, "http://[::1/v1", "OPENAI_BASE_URL 'http://[::1/v1' is not a valid URL"),
        (OPENAI, "http://127.0.0.1:abc/v1", "OPENAI_BASE_URL 'http://127.0.0.1 (the rest of its address not shown)' is not a valid URL"),
        (GEMINI, "http://127.0.0.1:65536/",
         "GOOGLE_GEMINI_BASE_URL 'http://127.0.0.1:65536/' is not a valid URL: its port 65536 is past 65535"),
        (OPENAI, "http://127.0.0.1:-1/v1",
         "OPENAI_BASE_URL 'http://127.0.0.1:-1/v1' is not a valid URL: its port -1 is not between 0 and 65535"),
        (OPENAI, "http://u:S3CRET@127.0.0.1:99999/v1?key=S3CRET",
         "OPENAI_BASE_URL 'http://***@127.0.0.1:99999/v1 (the rest of its address not shown)' is not a valid URL"),
        # Split by the standard library, not by the clients' own URL parser (a port that follows a ']').
        (OPENAI, "http://u:S3CRET@[::1]x/v1", "OPENAI_BASE_URL 'http://***@[::1]x/v1' is not a valid URL"),
        # A scheme the clients send nothing to, refused as the library refuses it in a configured base URL.
        (GEMINI, "ftp://u:S3CRET@h/v1", "GOOGLE_GEMINI_BASE_URL 'ftp://***@h/v1' is not a URL: expected 'http://'"),
        # A key typed in the port's or the host's place, or as a query's or a fragment's bare piece: named as the
        # library names a refused base URL.
        (OPENAI, "https://api.example.com:sk9Q9Xzz9Ab12Cd34Ef56S3CRET/v1",
         "OPENAI_BASE_URL 'https://api.example.com (the rest of its address not shown)' is not a valid URL"),
        (OPENAI, "http://sk9Q9Xzz9Ab12Cd34Ef56S3CRET:x/v1",
         "OPENAI_BASE_URL 'http:// (the rest of its address not shown)' is not a valid URL"),
        (OPENAI, "http://127.0.0.1:99999/v1#sk9Q9Xzz9Ab12Cd34Ef56S3CRET",
         "OPENAI_BASE_URL 'http://127.0.0.1:99999/v1 (the rest of its address not shown)' is not a valid URL"),
        (GEMINI, "ftp://h/v1?sk9Q9Xzz9Ab12Cd34Ef56S3CRET",
         "GOOGLE_GEMINI_BASE_URL '(a text of 38 characters, not shown)' is not a URL: expected 'http://'"),
        # Read by the clients: a request's failure names it.
        (OPENAI, "http://127.0.0.1:65535/v1", None),
        (OPENAI, "127.0.0.1:9/v1", None),
        (OPENAI, "", None),
        # Blanks around it (a line break left by a file or a mounted secret, a no-break space) are stripped, as the
        # library strips a base URL's, and its client reads it so.
        (OPENAI, "http://127.0.0.1:65535/v1\r\n", None),
        (GEMINI, "\u00a0http://127.0.0.1:9/\t", None),
    ],
    ids=[
        "ipv6-unclosed", "port-not-a-number", "port-one-past", "port-negative", "masked", "port-after-bracket", "other-scheme",
        "key-as-port", "key-as-host", "key-as-fragment", "key-as-query-piece", "port-at-limit",
        "no-scheme", "blank", "line-break-after", "blanks-around",
    ],
)
def test_an_address_no_model_client_reads_is_the_programs_one_line(provider, address, line, monkeypatch):
    monkeypatch.setenv(provider.address_variable, address)
    program = {OPENAI: "hello_world_langgraph", GEMINI: "hello_world_multi_agent_adk"}[provider]

    try:
        check_model_addresses(program)
        said = None
    except SystemExit as stop:
        said = str(stop.code)

    assert said == line if line is None else said is not None and said.startswith(line) and "S3CRET" not in said
    if line is None:  # taken: what its model client reads from the variable is sendable
        assert os.environ[provider.address_variable] == address.strip()


@pytest.mark.parametrize(
    ("program", "read"),
    [
        ("hello_world_langgraph", (OPENAI,)),
        ("hello_world_a2a_google_adk_client", ()),
        ("hello_world_a2a_google_adk_client_agent", (GEMINI,)),
        ("hello_world_multi_agent_adk", (GEMINI,)),
        ("hello_world_pii_logger", ()),
        ("a2a_demo", ()),
        ("hello_world_model_switch_cli", (OPENAI, GEMINI)),
    ],
)
def test_an_example_checks_only_the_addresses_its_model_clients_read(program, read):
    assert addresses_read(program) == read


# langchain_openai's advice after its text (its own setting and variable, which the examples set themselves) is cut:
# the line reads as the other unanswered requests' lines, with the wait that ran out.
NO_CHUNK = "No streaming chunk received for 0.5s (model=gpt-4.1, chunks_received=0)"
ADVICE = (
    ". The connection may be alive at the TCP layer but is not producing content. Tune or disable via the "
    "`stream_chunk_timeout` constructor kwarg (set to None or 0 to disable) or the "
    "`LANGCHAIN_OPENAI_STREAM_CHUNK_TIMEOUT_S` env var. See also `http_socket_options` for the kernel-level TCP "
    "timeout that catches dead TCP peers."
)


@pytest.mark.parametrize(
    ("text", "told"),
    [
        (f"Streaming failed: {NO_CHUNK}{ADVICE}", f"Streaming failed: {NO_CHUNK}"),
        (f"Model 'gpt-4.1' call failed: {NO_CHUNK}{ADVICE}", f"Model 'gpt-4.1' call failed: {NO_CHUNK}"),
        (f"Streaming failed: {NO_CHUNK}.", f"Streaming failed: {NO_CHUNK}."),
    ],
    ids=["streamed", "a-call", "no-advice"],
)
def test_a_stream_that_sent_nothing_is_told_with_its_wait_without_the_librarys_advice(text, told, monkeypatch):
    for name, address in ADDRESSES.items():
        monkeypatch.setenv(name, address)

    assert stream_error_text(text) == f"{told} (the model provider at 127.0.0.1 did not answer in 0.5 s)"


# A remote's answers as event streams: its task working, then failed by its agent, or nothing more (the stream
# ends), or an answer over the call's bound, or the connection lost.
TASK = {"taskId": "t1", "contextId": "c1"}


def event(result: dict) -> bytes:
    return b"data: " + json.dumps({"jsonrpc": "2.0", "id": "1", "result": result}).encode() + b"\n\n"


def agent_message(text: str) -> dict:
    return {"kind": "message", "role": "agent", "messageId": "m", "parts": [{"kind": "text", "text": text}]}


def task_status(state: str, text: str, final: bool) -> bytes:
    status = {"state": state, "message": agent_message(text)}
    return event({"kind": "status-update", **TASK, "final": final, "status": status})


WORKING = task_status("working", "thinking", final=False)
FAILED_BY_ITS_AGENT = task_status("failed", "Error: Connection error.", final=True)
OVER_THE_BOUND = event(
    {"kind": "artifact-update", **TASK, "lastChunk": True,
     "artifact": {"artifactId": "a", "name": "final_response", "parts": [{"kind": "text", "text": "x" * 20_000}]}}
)


class CutAfterWorking(httpx.AsyncByteStream):
    async def __aiter__(self):
        yield WORKING
        raise httpx.RemoteProtocolError("peer closed connection without sending complete message body")


# A card without streaming: the remote answers `message/send` with its whole task.
WHOLE_TASK_FAILED = {
    "jsonrpc": "2.0",
    "id": "1",
    "result": {
        "kind": "task", "id": "t1", "contextId": "c1",
        "status": {"state": "failed", "message": agent_message("Error: Connection error.")},
    },
}


async def connector_record(call: str, answer: bytes | httpx.AsyncByteStream | dict) -> dict:
    """The record an example client reads: `asend_to_agent`'s answer, or the last of `astream_to_agent`'s."""
    if isinstance(answer, dict):
        reply = httpx.Response(200, json=answer)
    elif isinstance(answer, bytes):
        reply = httpx.Response(200, headers={"content-type": "text/event-stream"}, content=answer)
    else:
        reply = httpx.Response(200, headers={"content-type": "text/event-stream"}, stream=answer)
    transport = httpx.MockTransport(lambda _: reply)
    options = {"http_kwargs": {"transport": transport}, "max_answer_bytes": 10_000}
    card = text_agent_card("http://remote.test/", "peer", streaming=not isinstance(answer, dict))
    if call == "send":
        return await A2AConnector.asend_to_agent(card, "q", **options)
    return [record async for record in A2AConnector.astream_to_agent(card, "q", **options)][-1]


@pytest.mark.parametrize("call", ["send", "stream"])
@pytest.mark.parametrize(
    ("answer", "told"),
    [
        (WORKING + FAILED_BY_ITS_AGENT, "the server's agent failed: Connection error."),
        (WORKING, "The remote agent's stream ended before its task finished (last state: working)"),
        (WORKING + OVER_THE_BOUND, "An unexpected error occurred: The remote agent 'peer' at http://remote.test/ sent"),
        (CutAfterWorking(), "An unexpected error occurred: Lost the connection to the remote agent 'peer'"),
        (WHOLE_TASK_FAILED, "the server's agent failed: Connection error."),
    ],
    ids=[
        "the-servers-task-failed", "stream-ended-before-the-task", "answer-over-the-bound", "connection-lost",
        "the-servers-whole-task-failed",
    ],
)
async def test_a_client_blames_the_servers_agent_only_for_a_task_the_server_failed(call, answer, told):
    record = await connector_record(call, answer)

    assert is_failure(record) and record["task_id"] == "t1"
    assert error_text(record).startswith(told)


@pytest.mark.parametrize(
    ("record", "told"),
    [
        (
            {"status": "error", "task_state": "failed", "content": "Error: Connection error.", "task_id": "t1"},
            "the server's agent failed: Connection error.",
        ),
        (
            {"status": "error", "task_state": "failed", "task_id": "", "content": "Could not connect to the remote"},
            "Could not connect to the remote",
        ),
        ({"status": "error", "message": "Error during message sending: boom"}, "Error during message sending: boom"),
        # The connector's own failures once the task is known: a send's failed record, a stream's error record.
        (
            {"status": "error", "task_state": "failed", "task_id": "t1", "error_type": "client_side_exception",
             "content": "An unexpected error occurred: Lost the connection"},
            "An unexpected error occurred: Lost the connection",
        ),
        (
            {"status": "error", "error_type": "remote_jsonrpc_error", "task_id": "t1",
             "message": "Remote agent returned JSON-RPC error -32603: Internal error"},
            "Remote agent returned JSON-RPC error -32603: Internal error",
        ),
        # The server's model stream sent nothing: langchain_openai's advice is about the server's own settings.
        (
            {"status": "error", "task_state": "failed", "task_id": "t1",
             "content": f"Error: Streaming failed: {NO_CHUNK}{ADVICE}"},
            f"the server's agent failed: Streaming failed: {NO_CHUNK}",
        ),
    ],
    ids=["the-servers-task-failed", "server-out-of-reach", "the-call-failed", "send-failed-mid-task",
         "stream-failed-mid-task", "the-servers-model-stream-sent-nothing"],
)
def test_a_client_tells_its_servers_failed_task_as_the_servers_agents_failure(record, told):
    assert is_failure(record) and error_text(record) == told


@pytest.fixture(scope="module")
def silent_provider() -> Iterator[str]:
    """A model provider on loopback that takes every connection and request and never answers (the kernel
    completes the connections; nothing reads or writes them)."""
    import socket

    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(64)
        yield f"http://127.0.0.1:{listening.getsockname()[1]}"


# Each streamed program, and a blocking one, against a provider that refuses the key, is out of reach, or never
# answers: the last line names the provider's host and what to check, never the key.
STREAMED = "Error: Streaming failed: "
STREAM_CASES = [
    ("hello_world_langgraph_stream", "refusing", STREAMED, f"{REFUSED}, HTTP 401: check OPENAI_API_KEY"),
    ("hello_world_langchain_stream_lm_invoker", "refusing", STREAMED, f"{REFUSED}, HTTP 401: check OPENAI_API_KEY"),
    ("hello_world_langgraph_stream_lm_invoker", "refusing", STREAMED, f"{REFUSED}, HTTP 401: check OPENAI_API_KEY"),
    ("hello_world_google_adk_stream", "refusing", "Streaming failed: ", f"{REFUSED}, HTTP 401: check GOOGLE_API_KEY"),
    ("hello_world_google_adk", "refusing", "The model provider at 127.0.0.1 answered HTTP 401: check GOOGLE_API_KEY.", None),
    ("hello_world_google_adk", "unreachable", "The model provider at 127.0.0.1 could not be reached", None),
    ("hello_world_langchain_stream", "unreachable", STREAMED, f"{UNREACHED} OPENAI_BASE_URL"),
    ("hello_world_google_adk_stream", "unreachable", "Streaming failed: ", f"{UNREACHED} GOOGLE_GEMINI_BASE_URL"),
    # The examples' model requests wait a bounded time for an answer (shortened here), then say so: the chat model's,
    # a model identifier's (two attempts) and the ADK agent's, blocking and streamed.
    ("hello_world_langchain_stream", "silent", f"{STREAMED}No streaming chunk received for 0.5s", "did not answer in 0.5 s"),
    # A stream's first chunk is waited for as long as any answer, not langchain_openai's own 120 s.
    ("hello_world_langgraph_stream", "silent", f"{STREAMED}No streaming chunk received for 0.5s", "did not answer in 0.5 s"),
    ("hello_world_langgraph", "silent", "The model provider at 127.0.0.1 did not answer in 0.5 s (after 2 attempts).",
     None),
    ("hello_world_langchain_lm_invoker", "silent", "The model provider at 127.0.0.1 did not answer: Model 'openai/gpt-4o'"
     " call failed (after 2 attempts): timed out after 2.0s", None),
    ("hello_world_langgraph_stream_lm_invoker", "silent", STREAMED, "did not answer in time"),
    ("hello_world_multi_agent_langgraph_lm_invoker", "silent", "The model provider at 127.0.0.1 did not answer: Model "
     "'openai/gpt-4o' call failed (after 2 attempts): timed out after 2.0s", None),
    ("hello_world_google_adk", "silent", "The model provider at 127.0.0.1 did not answer in 2 s.", None),
    ("hello_world_google_adk_stream", "silent", "Streaming failed: ", "did not answer in time"),
]


def silent_wait(program: str) -> str:
    """The model wait for a provider that never answers. The waiting line comes at half the wait from the request's
    start; the wait of an ADK program or a model identifier starts before its request does, which a loaded machine
    may delay past that half (the line then never comes): their wait leaves room for that."""
    waits_before_its_request = ("google_adk" in program or program.endswith(("_adk", "_lm_invoker"))
                                or program == "hello_world_model_switch_cli")
    return "2" if waits_before_its_request else "0.5"


@pytest.mark.parametrize(("program", "provider", "starts", "said"), STREAM_CASES)
def test_a_program_whose_provider_fails_it_names_the_host_and_what_to_check_last(
    program, provider, starts, said, refusing_platform, closed_port, silent_provider, warm_programs, tmp_path
):
    base = {"refusing": refusing_platform, "silent": silent_provider}.get(provider, f"http://127.0.0.1:{closed_port}")
    environment = {"OPENAI_API_KEY": KEY, "GOOGLE_API_KEY": KEY}
    # A short wait where the provider never answers; a long one elsewhere, so that a quick answer is never late.
    wait = silent_wait(program) if provider == "silent" else "30"
    environment |= {"OPENAI_BASE_URL": f"{base}/v1", "GOOGLE_GEMINI_BASE_URL": base, MODEL_WAIT_VARIABLE: wait}

    done = run_as_module(warm_programs, program, tmp_path, timeout=60, **environment)

    # A late answer is named once, however many attempts and agents wait for it; a quick one never.
    waiting = [line for line in done.stderr.splitlines() if line.startswith("Waiting for the model provider")]
    assert waiting == ([f"Waiting for the model provider at 127.0.0.1 (up to {wait} s)..."] if provider == "silent" else [])

    assert done.returncode == 1, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert '"level": "ERROR"' not in done.stderr and "stacktrace" not in done.stderr, done.stderr
    assert "stream_chunk_timeout" not in done.stderr and "LANGCHAIN_OPENAI" not in done.stderr, done.stderr
    last = done.stderr.splitlines()[-1]
    if said is None:
        assert last.startswith(starts), done.stderr
    else:
        assert last.startswith(starts) and last.endswith(f"(the model provider at 127.0.0.1 {said})"), done.stderr
    assert KEY not in done.stdout + done.stderr

def refusing_key(fake_openai, quoted: str) -> str:
    """A key shaped as a provider's (the fake's own are too short to be told for keys) that the fake provider refuses
    (HTTP 401) on every call, its refusal quoting the key whole or partly masked, as OpenAI-compatible servers do."""
    key = f"sk-proj-{uuid.uuid4().hex}"
    shown = key if quoted == "whole" else f"{key[:8]}{'*' * 20}{key[-4:]}"
    refusal = {"status": 401, "message": f"Incorrect API key provided: {shown}. Find your API key in your account."}
    fake_openai.requests[key] = []
    fake_openai.scripts[key] = [refusal] * 4
    return key


REFUSED_LINE = "The model provider at 127.0.0.1 refused the API key (HTTP 401): check OPENAI_API_KEY."
# (program, the end of its last line): a graph agent's run and a model identifier's raised, a streamed run's error
# record, and the chat's failed turn (on stdout, before its goodbye).
ECHOED_KEY_PROGRAMS = [
    ("hello_world_langgraph", REFUSED_LINE),
    ("hello_world_langchain_lm_invoker", REFUSED_LINE),
    ("hello_world_langgraph_stream", f"({AT} {REFUSED}, HTTP 401: check OPENAI_API_KEY)"),
    ("hello_world_model_switch_cli", REFUSED_LINE),
]


@pytest.mark.parametrize("quoted", ["whole", "masked"])
@pytest.mark.parametrize(("program", "ends"), ECHOED_KEY_PROGRAMS)
def test_a_refusal_quoting_the_key_is_told_in_one_line_without_it(
    program, ends, quoted, fake_openai, warm_programs, tmp_path
):
    key = refusing_key(fake_openai, quoted)
    environment = {"OPENAI_API_KEY": key, "OPENAI_BASE_URL": fake_openai.base_url, MODEL_WAIT_VARIABLE: "30"}

    done = run_as_module(warm_programs, program, tmp_path, stdin="Hello\n/exit\n", timeout=120, **environment)

    chat = program == "hello_world_model_switch_cli"  # tells the failed turn and goes on
    assert done.returncode == (0 if chat else 1), done.stderr
    assert "Traceback" not in done.stderr and '"level": "ERROR"' not in done.stderr, done.stderr
    last = done.stdout.splitlines()[-2] if chat else done.stderr.splitlines()[-1]
    assert last.endswith(ends), (done.stdout, done.stderr)
    assert fake_openai.requests[key], "the provider was never asked"
    assert key not in done.stdout + done.stderr


@pytest.fixture
def counting_silent_provider() -> Iterator[tuple[str, Callable[[], list[bytes]]]]:
    """A model provider on loopback that reads every request and never answers, and a call that stops it and gives
    the request lines it read (those still queued too: a program may end before they are taken)."""
    import socket
    import threading

    requests: list[bytes] = []
    taken: list[socket.socket] = []
    stop = threading.Event()

    def take(listening: socket.socket) -> None:
        while True:
            try:
                connection, _ = listening.accept()
            except TimeoutError:
                if stop.is_set():
                    return
                continue
            except OSError:
                return
            taken.append(connection)
            connection.settimeout(10)
            try:
                head = connection.recv(65536)
            except OSError:
                continue
            requests.append(head.split(b"\r\n", 1)[0])

    with socket.socket() as listening:
        listening.bind(("127.0.0.1", 0))
        listening.listen(64)
        listening.settimeout(0.1)
        taking = threading.Thread(target=take, args=(listening,), daemon=True)
        taking.start()

        def asked() -> list[bytes]:
            stop.set()
            taking.join(60)
            return requests

        try:
            yield f"http://127.0.0.1:{listening.getsockname()[1]}", asked
        finally:
            asked()
            for connection in taken:
                connection.close()


# Every example's model request against a provider that never answers: it is asked as often as the last line says,
# the examples' one retry (two waits), so the wait named is the whole of it: the chat model's, blocking and
# streamed, and a model identifier's.
SILENT_ATTEMPTS = [
    ("hello_world_langgraph", 2, "The model provider at 127.0.0.1 did not answer in 0.5 s (after 2 attempts)."),
    ("hello_world_langchain", 2, "The model provider at 127.0.0.1 did not answer in 0.5 s (after 2 attempts)."),
    ("hello_world_langgraph_stream", 1, f"{STREAMED}No streaming chunk received for 0.5s"),
    ("hello_world_langchain_lm_invoker", 2, "The model provider at 127.0.0.1 did not answer: Model 'openai/gpt-4o'"
     " call failed (after 2 attempts): timed out after 2.0s"),
]


@pytest.mark.parametrize(("program", "asked", "starts"), SILENT_ATTEMPTS)
def test_a_provider_that_never_answers_is_asked_as_often_as_the_last_line_says(
    program, asked, starts, counting_silent_provider, warm_programs, tmp_path
):
    base, asked_for = counting_silent_provider
    environment = {"OPENAI_API_KEY": KEY, "OPENAI_BASE_URL": f"{base}/v1", MODEL_WAIT_VARIABLE: silent_wait(program)}

    done = run_as_module(warm_programs, program, tmp_path, timeout=120, **environment)

    assert done.returncode == 1, done.stderr
    assert asked_for() == [b"POST /v1/chat/completions HTTP/1.1"] * asked, done.stderr
    assert done.stderr.splitlines()[-1].startswith(starts), done.stderr


@pytest.mark.parametrize(
    ("error", "on_terminal", "reason"),
    [
        (openai.OpenAIError("Missing credentials. Please pass an `api_key`"), False, "OPENAI_API_KEY is not set"),
        (RuntimeError("This is a test error for Sentry!"), False, None),  # said in one line of its own
        (KeyError("output"), True, None),
    ],
    ids=["set-up-failure", "deliberate-error", "fault"],
)
def test_the_telemetry_apps_server_records_leave_the_error_reporting_the_whole_record(error, on_terminal, reason):
    import importlib
    import logging

    server_errors = importlib.import_module("qorv_agents.examples.hello_world_sentry").ServerErrorRecords()
    failed = (type(error), error, error.__traceback__)
    message = "Exception in ASGI application\n"
    record = logging.LogRecord("uvicorn.error", logging.ERROR, __file__, 1, message, None, failed)

    assert server_errors.filter(record) is on_terminal
    # The error reporting reads a record after the handlers: it still gets the error.
    assert record.exc_info == failed and record.getMessage() == message
    assert [told.split(":")[0] for told in server_errors.reasons] == ([reason] if reason else [])


@pytest.mark.parametrize(
    ("given", "wait"),
    [(None, 60.0), ("", 60.0), (" 2.5 ", 2.5), ("abc", None), ("0", None), ("-1", None), ("inf", None), ("nan", None)],
)
def test_the_examples_model_wait_is_moved_by_its_variable_and_a_wrong_value_is_named(given, wait, monkeypatch):
    if given is None:
        monkeypatch.delenv(MODEL_WAIT_VARIABLE, raising=False)
    else:
        monkeypatch.setenv(MODEL_WAIT_VARIABLE, given)
    if wait is not None:
        assert model_wait_seconds() == wait
    else:
        with pytest.raises(SystemExit, match=f"^{MODEL_WAIT_VARIABLE} must be a number of seconds above 0, got "):
            model_wait_seconds()


# The programs that word their own failures (the coordinator of ADK agents, the model-switching chat, the demo)
# against a missing key, a refused one, a provider out of reach and one that never answers: each says it in the
# shared wording, naming the variable to set or the host asked.
NO_KEY_FOR = "No API key for model '{}'"
AT_HOME = "The model provider at 127.0.0.1"
BOTH_FAILED = "Error: 2 of 2 queries failed: "
OWN_WORDING_CASES = [
    # (program, its arguments, provider, status, the line's start, its end)
    # The coordinator asks both its questions, then counts the failures and says what to check.
    ("hello_world_multi_agent_adk", (), "no-key", 1, f"{BOTH_FAILED}{NO_KEY_FOR.format('gemini-2.0-flash')}",
     "GOOGLE_API_KEY (or GEMINI_API_KEY) for Gemini models."),
    ("hello_world_multi_agent_adk", (), "refusing", 1, f"{BOTH_FAILED}{AT_HOME} answered HTTP 401: check "
     "GOOGLE_API_KEY.", ""),
    ("hello_world_multi_agent_adk", (), "unreachable", 1, f"{BOTH_FAILED}{AT_HOME} could not be reached: ", ""),
    ("hello_world_multi_agent_adk", (), "silent", 1, f"{BOTH_FAILED}{AT_HOME} did not answer in 2 s.", ""),
    # The chat tells a failed turn and goes on: another model may be chosen.
    ("hello_world_model_switch_cli", (), "no-key", 0, f"You: {NO_KEY_FOR.format('openai/gpt-4.1')}: set the "
     "environment variable OPENAI_API_KEY", ""),
    ("hello_world_model_switch_cli", (), "refusing", 0, f"You: {AT_HOME} refused the API key (HTTP 401): check "
     "OPENAI_API_KEY.", ""),
    ("hello_world_model_switch_cli", (), "unreachable", 0, f"You: {AT_HOME} could not be reached: ", ""),
    ("hello_world_model_switch_cli", (), "silent", 0, f"You: {AT_HOME} did not answer: Model 'openai/gpt-4.1' call "
     "failed (after 2 attempts): timed out after 2.0s", ""),
    # The demo waits for its model by its own time limit and names it on its own line (its tests): not silent here.
    ("a2a_demo", ("--model", "openai/gpt-4o-mini"), "no-key", 1, "The agent could not answer: "
     f"{NO_KEY_FOR.format('openai/gpt-4o-mini')}", ""),
    ("a2a_demo", ("--model", "openai/gpt-4o-mini"), "refusing", 1, "The agent could not answer: ",
     "(the model provider at 127.0.0.1 refused the API key, HTTP 401: check OPENAI_API_KEY)"),
    ("a2a_demo", ("--model", "google/gemini-2.5-flash"), "refusing", 1, "The agent could not answer: ",
     "(the model provider at 127.0.0.1 refused the API key, HTTP 401: check GOOGLE_API_KEY)"),
    ("a2a_demo", ("--model", "openai/gpt-4o-mini"), "unreachable", 1, "The agent could not answer: ",
     "(the model provider at 127.0.0.1 could not be reached: check OPENAI_BASE_URL)"),
    # An identifier carrying its own address: its host, and the variable its key is read from for that host.
    ("a2a_demo", ("--model", "openai-compatible/{base}/deepinfra/v1:Qwen/Qwen3"), "refusing", 1,
     "The agent could not answer: ", "(the model provider at 127.0.0.1 refused the API key, HTTP 401: check "
     "DEEPINFRA_API_KEY)"),
    ("a2a_demo", ("--model", "azure-openai/{base}:gpt-4o-mini"), "refusing", 1, "The agent could not answer: ",
     "(the model provider at 127.0.0.1 refused the API key, HTTP 401: check AZURE_OPENAI_API_KEY)"),
    ("a2a_demo", ("--model", "openai-compatible/{base}/v1:llama"), "unreachable", 1, "The agent could not answer: ",
     "(the model provider at 127.0.0.1 could not be reached: check the base URL in the model identifier)"),
    # A model named on the command line: the address its provider's client reads is checked at start, as the
    # other programs check theirs.
    ("a2a_demo", ("--model", "openai/gpt-4o-mini"), "bad-url", 1,
     "OPENAI_BASE_URL 'http://***@127.0.0.1:99999/v1' is not a valid URL", ""),
    ("a2a_demo", ("--model", "google/gemini-2.5-flash"), "bad-url", 1,
     "GOOGLE_GEMINI_BASE_URL 'http://***@127.0.0.1:99999' is not a valid URL", ""),
]


@pytest.mark.parametrize(
    ("program", "args", "provider", "status", "starts", "ends"),
    [pytest.param(*case, id=f"{case[0]}-{case[2]}-{'-'.join(case[1][1:])}") for case in OWN_WORDING_CASES],
)
def test_a_program_wording_its_own_failure_names_the_variable_or_host_in_one_line(
    program, args, provider, status, starts, ends, warm_programs, refusing_platform, closed_port, silent_provider,
    tmp_path,
):
    base = {"refusing": refusing_platform, "silent": silent_provider, "bad-url": f"http://u:{KEY}@127.0.0.1:99999"}.get(
        provider, f"http://127.0.0.1:{closed_port}"
    )
    environment = {MODEL_WAIT_VARIABLE: silent_wait(program) if provider == "silent" else "30"}
    if provider != "no-key":
        environment |= {"OPENAI_API_KEY": KEY, "GOOGLE_API_KEY": KEY, "OPENAI_BASE_URL": f"{base}/v1"}
        environment |= {"GOOGLE_GEMINI_BASE_URL": base, "DEEPINFRA_API_KEY": KEY, "AZURE_OPENAI_API_KEY": KEY}
    args = tuple(arg.replace("{base}", base) for arg in args)  # an identifier carrying the provider's address

    done = run_as_module(warm_programs, program, tmp_path, *args, stdin="Hello\n/exit\n", timeout=120, **environment)

    assert done.returncode == status, done.stderr
    assert "Traceback" not in done.stderr, done.stderr
    assert '"level": "ERROR"' not in done.stderr and "stacktrace" not in done.stderr, done.stderr
    # A failing program's last line on stderr; the chat's, the answer to its one turn, before its goodbye.
    lines = done.stdout.splitlines()[-2:-1] if status == 0 else done.stderr.splitlines()[-1:]
    assert len(lines) == 1 and lines[0].startswith(starts) and lines[0].endswith(ends), (done.stdout, done.stderr)
    if status == 0:
        assert done.stdout.splitlines()[-1] == "You: Goodbye!"
    waiting = [line for line in done.stderr.splitlines() if line.startswith("Waiting for the model provider")]
    assert len(waiting) == (provider == "silent"), done.stderr
    assert KEY not in done.stdout + done.stderr
