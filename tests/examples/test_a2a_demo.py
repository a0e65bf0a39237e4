import logging

import pytest

from qorv_agents.examples import a2a_demo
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


def test_demo_without_a_model_key_says_what_to_set_and_exits_without_a_traceback(capsys, monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)

    with pytest.raises(SystemExit) as exit_info:
        a2a_demo.main(["--model", "openai/gpt-4o-mini"])

    assert exit_info.value.code == 1
    err = capsys.readouterr().err
    assert "The agent could not answer: No API key for model 'openai/gpt-4o-mini'" in err
    assert "OPENAI_API_KEY" in err
