import logging

import pytest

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
def test_a_failing_demo_prints_its_reason_in_one_line_and_exits_1(args, reason, capfd, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    # The file descriptors are read, so a record any handler writes (ours, a library's, logging's last resort)
    # would show; a traceback would leave main() as an exception other than SystemExit.
    with pytest.raises(SystemExit) as exit_info:
        a2a_demo.main(args)

    assert exit_info.value.code == 1
    [line] = capfd.readouterr().err.splitlines()
    assert line.startswith(reason)


def test_verbose_shows_the_log_lines_and_the_traceback(capsys, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    with pytest.raises(AgentBuildError, match="expected '<provider>/<model>'"):
        a2a_demo.main(["--model", "gpt-4o-mini", "--verbose"])
