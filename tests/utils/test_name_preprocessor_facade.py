import logging

import pytest

from qorv_agents.utils.name_preprocessor import (
    GoogleNamePreprocessor,
    NamePreprocessor,
    OpenAINamePreprocessor,
)

GOOGLE_LOGGER = "qorv_agents.utils.name_preprocessor.google_name_preprocessor"


@pytest.mark.parametrize("provider", ["openai", "openai-compatible"])
def test_openai_providers(caplog, provider):
    caplog.set_level(logging.WARNING, logger=GOOGLE_LOGGER)
    facade = NamePreprocessor(provider)
    assert isinstance(facade.preprocessor, OpenAINamePreprocessor)
    assert facade.sanitize_agent_name("9 lives") == "9 lives"
    assert facade.sanitize_tool_name("9 lives") == "9_lives"
    assert facade.sanitize_tool_name("a" * 64) == "a" * 64
    assert caplog.records == []


@pytest.mark.parametrize("provider", ["google", "anthropic", "unknown", "", "OpenAI", " openai", None])
def test_every_other_provider_takes_google_rules(caplog, provider):
    caplog.set_level(logging.WARNING, logger=GOOGLE_LOGGER)
    facade = NamePreprocessor(provider)
    assert isinstance(facade.preprocessor, GoogleNamePreprocessor)
    assert facade.sanitize_tool_name("9 lives") == "Tool_9_lives"
    assert facade.sanitize_agent_name("9 lives") == "Agent_9_lives"
    assert facade.sanitize_tool_name("a" * 64) == "a" * 63
    assert len([r for r in caplog.records if r.name == GOOGLE_LOGGER]) == 2


def test_rules_are_chosen_once_and_not_shared():
    first, second = NamePreprocessor("openai"), NamePreprocessor("openai")
    assert first.preprocessor is not second.preprocessor
    first.provider = "google"
    assert first.sanitize_agent_name("9 lives") == "9 lives"
