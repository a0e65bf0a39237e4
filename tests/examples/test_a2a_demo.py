import contextlib
import errno
import logging
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Iterator

import pytest
from qorv_core.utils.retry import RetryConfig

from qorv_agents.examples import a2a_demo, a2a_demo_agent
from qorv_agents.exceptions import AgentBuildError
from qorv_agents.utils.logger_manager import LoggerManager
from tests.interruptible import interruptible

pytestmark = pytest.mark.long_module


@pytest.fixture(autouse=True)
def restore_log_level():
    yield
    LoggerManager().set_level(logging.INFO)


def test_demo_serves_the_agent_and_answers_over_a2a(capsys):
    answer = a2a_demo.main([])

    assert answer == "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C."
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == "Loading the agent..."
    assert printed[1].startswith("Serving WeatherAgent over A2A at http://127.0.0.1:")
    assert "  [working] Processing with tools: get_weather_forecast" in printed
    assert printed[-1] == f"Answer: {answer}"


DEMO_FAILURES = [
    pytest.param(
        ["--model", "openai/gpt-4o-mini"],
        "The agent could not answer: No API key for model 'openai/gpt-4o-mini': set the environment variable "
        "OPENAI_API_KEY, or pass credentials",
        "pipe",
        id="no-key",
    ),
    pytest.param(
        ["--model", "gpt-4o-mini"],
        "The agent could not be built: Failed to build LM Invoker from model 'gpt-4o-mini': Cannot read model "
        "identifier 'gpt-4o-mini': expected '<provider>/<model>'",
        "pipe",
        id="no-provider",
    ),
    pytest.param(
        ["--model", "foo/bar"],
        "The agent could not be built: Failed to build LM Invoker from model 'foo/bar': Cannot read model "
        "identifier 'foo/bar': unknown provider 'foo'",
        "pipe",
        id="unknown-provider",
    ),
    pytest.param(
        ["--model", "azure-openai/notaurl"],
        "The agent could not be built: Failed to build LM Invoker from model 'azure-openai/notaurl': Cannot read "
        "model identifier 'azure-openai/notaurl': expected 'azure-openai/<base URL>:<model>'",
        "pipe",
        id="no-base-url",
    ),
    pytest.param(
        ["--model", "google/gemini-2.0-flash"],
        "The agent could not answer: No API key for model 'google/gemini-2.0-flash': set the environment variable "
        "GOOGLE_API_KEY or GEMINI_API_KEY, or pass credentials",
        "pipe",
        id="no-gemini-key",
    ),
    # Output nobody reads: a reader gone (`| true`, `| head -1`) ends the demo silently, as `head` expects;
    # output refused otherwise (`> /dev/full`) is named in one line.
    pytest.param([], "", "reader gone", id="stdout-reader-gone"),
    pytest.param(["--verbose"], "", "reader gone", id="stdout-reader-gone-verbose"),
    pytest.param([], "", "reader gone after one line", id="stdout-reader-gone-after-one-line"),
    pytest.param(
        [], "The demo could not write its output: [Errno 28] No space left on device", "full disk", id="stdout-full"
    ),
    pytest.param(
        [], "The demo could not write its output: [Errno 9] standard output is closed", "closed", id="stdout-closed"
    ),
]
# Unset for the failing rows, as on a newcomer's machine.
MODEL_KEYS = ("OPENAI_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY")


def read_one_line(read_end: int) -> None:
    with open(read_end, "rb") as lines:
        lines.readline()


@contextlib.contextmanager
def demo_stdout(kind: str) -> Iterator[int | None]:
    """Where the demo's row writes: a pipe read by the test, one whose reader has gone (or goes after the
    first line, as `| head -1`), a full disk, or nowhere (closed, as `>&-`: the child closes it as it starts)."""
    if kind == "reader gone after one line":
        read_end, write_end = os.pipe()
        reader = threading.Thread(target=read_one_line, args=(read_end,))
        reader.start()
        try:
            yield write_end
        finally:
            os.close(write_end)
            reader.join()
    elif kind == "reader gone":
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            yield write_end
        finally:
            os.close(write_end)
    elif kind == "closed":
        yield None
    elif kind == "full disk":
        with open("/dev/full", "wb") as full:
            yield full.fileno()
    else:
        yield subprocess.PIPE


@pytest.mark.parametrize(("args", "reason", "stdout"), DEMO_FAILURES)
def test_a_failing_demo_prints_its_reason_in_one_line_and_exits_1(args, reason, stdout):
    # As a newcomer runs it, in a process of its own: every log record and traceback would reach its stderr
    # (in this process the package's handler may write to a stream captured before the test began).
    env = {name: value for name, value in os.environ.items() if name not in MODEL_KEYS}
    with demo_stdout(stdout) as demo_writes_to:
        done = subprocess.run(
            [sys.executable, "-m", "qorv_agents.examples.a2a_demo", *args],
            stdout=demo_writes_to, stderr=subprocess.PIPE, text=True, env=env, timeout=120,
            preexec_fn=(lambda: os.close(1)) if stdout == "closed" else None,
        )

    assert done.returncode == 1
    assert "Traceback" not in done.stderr, done.stderr
    if not reason:
        assert done.stderr == ""
        return
    [line] = done.stderr.splitlines()
    assert line.startswith(reason)


def test_verbose_shows_the_log_lines_and_the_traceback(caplog, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    with pytest.raises(AgentBuildError, match="expected '<provider>/<model>'"):
        a2a_demo.main(["--model", "gpt-4o-mini", "--verbose"])
    assert "Failed to build LM Invoker from gpt-4o-mini" in caplog.text


@pytest.fixture
def never_answering_listener():
    """A loopback listener that takes connections and never replies."""
    listener = socket.create_server(("127.0.0.1", 0))
    yield listener
    listener.close()


@pytest.fixture
def model_server_that_never_answers(never_answering_listener):
    return f"http://127.0.0.1:{never_answering_listener.getsockname()[1]}/v1"


def test_a_model_that_never_answers_is_named_while_waited_for_and_fails_the_demo_within_its_own_time_limit(
    model_server_that_never_answers, capfd, monkeypatch
):
    # The demo's own limit, made short here, reaches the model calls: the agents' default would be minutes.
    monkeypatch.setattr(a2a_demo_agent, "DEMO_RETRY_CONFIG", RetryConfig(max_retries=1, timeout=1.0))
    monkeypatch.setattr(a2a_demo_agent, "WAITING_LINE_AFTER_SECONDS", 0.2)
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-test")
    model = f"openai-compatible/{model_server_that_never_answers}:llama"

    with pytest.raises(SystemExit) as exit_info:
        a2a_demo.main(["--model", model])

    assert exit_info.value.code == 1
    out, err = capfd.readouterr()
    # Said once, without --verbose, while the model is waited for.
    assert out.splitlines().count(f"Waiting for the model {model} to answer (at most 2 s a call)...") == 1, out
    assert "The agent could not answer:" in err and "timed out after 1.0s" in err, err


def test_output_lost_at_the_waiting_line_ends_the_demo_as_at_any_line(
    model_server_that_never_answers, capfd, caplog, monkeypatch
):
    # The waiting line is written from a timer, outside the question's own code: its reader gone still ends the
    # demo at once (silently, status 1), with no error record from the event loop, not at the model's time limit.
    monkeypatch.setattr(a2a_demo_agent, "DEMO_RETRY_CONFIG", RetryConfig(max_retries=0, timeout=60.0))
    monkeypatch.setattr(a2a_demo_agent, "WAITING_LINE_AFTER_SECONDS", 0.2)
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-test")
    said = a2a_demo_agent.say

    def reader_gone_at_the_waiting_line(line: str) -> None:
        if line.startswith("Waiting for the model"):
            raise a2a_demo_agent.OutputLost(BrokenPipeError(errno.EPIPE, "Broken pipe"))
        said(line)

    monkeypatch.setattr(a2a_demo_agent, "say", reader_gone_at_the_waiting_line)
    started = time.monotonic()

    with caplog.at_level(logging.ERROR, logger="asyncio"), pytest.raises(SystemExit) as exit_info:
        a2a_demo.main(["--model", f"openai-compatible/{model_server_that_never_answers}:llama", "--verbose"])

    assert exit_info.value.code == 1
    assert time.monotonic() - started < 30
    assert [record for record in caplog.records if record.name == "asyncio"] == []
    assert "Traceback" not in capfd.readouterr().err


def _read_until(stream, start: str) -> None:
    for line in stream:
        if line.startswith(start):
            return
    raise AssertionError(f"the demo ended before printing a line starting {start!r}")


def _wait_until_it_ignores_ctrl_c(process: subprocess.Popen) -> None:
    """Until the program has set Ctrl-C aside (its interpreter shuts down for a fraction of a second after)."""
    if not os.path.isdir(f"/proc/{process.pid}"):
        pytest.skip("reads the program's signal dispositions through /proc")
    deadline = time.monotonic() + 30
    while process.poll() is None and time.monotonic() < deadline:
        with open(f"/proc/{process.pid}/status") as status:
            ignored = int(next(line for line in status if line.startswith("SigIgn:")).split()[1], 16)
        if ignored & (1 << (signal.SIGINT - 1)):
            return
        time.sleep(0.001)
    raise AssertionError("the demo took Ctrl-C until it ended, after its answer")


# When the demo is interrupted, and what it prints or does just before: "import time:" lines come while the
# agent's libraries are imported (after the command's own start); "model" is the model's server taking the
# demo's call (the question is then open, its answer waited for).
INTERRUPT_MOMENTS = [
    pytest.param("import time:", id="importing"),
    pytest.param("Serving WeatherAgent", id="server-started"),
    pytest.param("Discovered 'WeatherAgent'", id="asking"),
    pytest.param("model", id="waiting-for-the-model"),
    # On the offline model, just after the answer, while the interpreter shuts down.
    pytest.param("Answer:", id="answered"),
]


@pytest.mark.parametrize("moment", INTERRUPT_MOMENTS)
def test_ctrl_c_at_any_moment_stops_the_demo_with_one_line(never_answering_listener, model_server_that_never_answers, moment):
    # A child process as a newcomer runs it, on a model that never answers so that the question stays open;
    # about 5 s a row: the agent's imports and the server's start come before the later moments.
    # Unbuffered, as on a terminal: each line is out when printed.
    env = {**os.environ, "OPENAI_COMPATIBLE_API_KEY": "sk-test", "PYTHONUNBUFFERED": "1"}
    model = f"openai-compatible/{model_server_that_never_answers}:llama"
    importing, answered = moment == "import time:", moment == "Answer:"
    # Import times are asked for only where they are read: unread, they would fill the pipe and block the child.
    command = [sys.executable, *(["-X", "importtime"] if importing else []), "-m", "qorv_agents.examples.a2a_demo"]
    command += [] if answered else ["--model", model]
    held = None
    with subprocess.Popen(
        interruptible(command), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env
    ) as demo:
        assert demo.stdout is not None and demo.stderr is not None
        try:
            if importing:
                next(line for line in demo.stderr if "langchain_core" in line)
            elif moment == "model":
                never_answering_listener.settimeout(60)
                held, _ = never_answering_listener.accept()  # kept open, unanswered, until the demo ends
            else:
                _read_until(demo.stdout, moment)
            if answered:
                _wait_until_it_ignores_ctrl_c(demo)  # the moment the interpreter would be shutting down
            demo.send_signal(signal.SIGINT)
            out, err = demo.communicate(timeout=60)
        finally:
            demo.kill()
            if held is not None:
                held.close()

    said = [line for line in err.splitlines() if not line.startswith("import time:")]
    if answered:
        # The answer is out: the rest of the exit is not interrupted, and nothing more is said.
        assert (demo.returncode, said) == (0, []), err[-3000:]
        return
    # 130 as the demo exits, or the interrupt's own signal when a library saw it first: both read 130 in a shell.
    assert demo.returncode in (130, -signal.SIGINT), (demo.returncode, err[-3000:])
    assert said == ["Stopped."], err[-3000:]


@pytest.mark.parametrize("step", ["ArgumentParser", "_run"], ids=["reading-the-arguments", "running"])
def test_ctrl_c_in_each_step_of_the_command_is_one_line(monkeypatch, capsys, step):
    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(a2a_demo.argparse if step == "ArgumentParser" else a2a_demo, step, interrupted)

    outcome: BaseException | None = None
    try:
        a2a_demo.main([])
    except (SystemExit, KeyboardInterrupt) as ended:  # an interrupt let through would stop the whole test run
        outcome = ended
    assert isinstance(outcome, SystemExit) and outcome.code == 130, repr(outcome)
    assert capsys.readouterr().err == "Stopped.\n"
