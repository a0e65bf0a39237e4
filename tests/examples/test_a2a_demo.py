import logging
import os
import socket
import subprocess
import sys

import pytest
from qorv_core.utils.retry import RetryConfig

from qorv_agents.examples import a2a_demo
from qorv_agents.exceptions import AgentBuildError
from qorv_agents.utils.logger_manager import LoggerManager


@pytest.fixture(autouse=True)
def restore_log_level():
    yield
    LoggerManager().set_level(logging.INFO)


def test_demo_serves_the_agent_and_answers_over_a2a(capsys):
    answer = a2a_demo.main([])

    assert answer == "Weather forecast for Monday: Sunny with temperatures between 28°C and 32°C."
    printed = capsys.readouterr().out.splitlines()
    assert printed[0].startswith("Serving WeatherAgent over A2A at http://127.0.0.1:")
    assert "  [working] Processing with tools: get_weather_forecast" in printed
    assert printed[-1] == f"Answer: {answer}"


DEMO_FAILURES = [
    pytest.param(
        ["--model", "openai/gpt-4o-mini"],
        "The agent could not answer: No API key for model 'openai/gpt-4o-mini': set the environment variable "
        "OPENAI_API_KEY, or pass credentials",
        id="no-key",
    ),
    pytest.param(
        ["--model", "gpt-4o-mini"],
        "The agent could not be built: Failed to build LM Invoker from model 'gpt-4o-mini': Cannot read model "
        "identifier 'gpt-4o-mini': expected '<provider>/<model>'",
        id="no-provider",
    ),
    pytest.param(
        ["--model", "foo/bar"],
        "The agent could not be built: Failed to build LM Invoker from model 'foo/bar': Cannot read model "
        "identifier 'foo/bar': unknown provider 'foo'",
        id="unknown-provider",
    ),
]


@pytest.mark.parametrize(("args", "reason"), DEMO_FAILURES)
def test_a_failing_demo_prints_its_reason_in_one_line_and_exits_1(args, reason):
    # As a newcomer runs it, in a process of its own: every log record and traceback would reach its stderr
    # (in this process the package's handler may write to a stream captured before the test began).
    env = {name: value for name, value in os.environ.items() if name != "OPENAI_API_KEY"}
    done = subprocess.run(
        [sys.executable, "-m", "qorv_agents.examples.a2a_demo", *args],
        capture_output=True, text=True, env=env, timeout=120,
    )

    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert line.startswith(reason)


def test_verbose_shows_the_log_lines_and_the_traceback(caplog, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    with pytest.raises(AgentBuildError, match="expected '<provider>/<model>'"):
        a2a_demo.main(["--model", "gpt-4o-mini", "--verbose"])
    assert "Failed to build LM Invoker from gpt-4o-mini" in caplog.text


@pytest.fixture
def model_server_that_never_answers():
    """A loopback listener that takes connections and never replies."""
    listener = socket.create_server(("127.0.0.1", 0))
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/v1"
    listener.close()


def test_a_model_that_never_answers_fails_the_demo_within_its_own_time_limit(
    model_server_that_never_answers, capfd, monkeypatch
):
    # The demo's own limit, made short here, reaches the model calls: the agents' default would be minutes.
    monkeypatch.setattr(a2a_demo, "DEMO_RETRY_CONFIG", RetryConfig(max_retries=0, timeout=1.0))
    monkeypatch.setenv("OPENAI_COMPATIBLE_API_KEY", "sk-test")

    with pytest.raises(SystemExit) as exit_info:
        a2a_demo.main(["--model", f"openai-compatible/{model_server_that_never_answers}:llama"])

    assert exit_info.value.code == 1
    err = capfd.readouterr().err
    assert "The agent could not answer:" in err and "timed out after 1.0s" in err, err


def test_ctrl_c_stops_the_demo_with_one_line(capfd, monkeypatch):
    def interrupted(model: str, query: str) -> str:
        raise KeyboardInterrupt

    monkeypatch.setattr(a2a_demo, "_serve_and_ask", interrupted)

    with pytest.raises(SystemExit) as exit_info:
        a2a_demo.main([])

    assert exit_info.value.code == 130
    assert capfd.readouterr().err.splitlines() == ["Stopped."]
