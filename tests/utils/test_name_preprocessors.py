import logging

import pytest

from qorv_agents.utils.name_preprocessor import (
    BaseNamePreprocessor,
    GoogleNamePreprocessor,
    OpenAINamePreprocessor,
)

LOGGER_NAME = "qorv_agents.utils.name_preprocessor.google_name_preprocessor"


def warning_text(name):
    return f"Invalid agent name: {name}. Agent name should start with a letter or an underscore."


@pytest.fixture
def warnings_logged(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER_NAME)

    def collect():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME]

    return collect


# (given, google tool, google agent, openai tool, google warns)
CASES = [
    ("get weather", "get_weather", "get_weather", "get_weather", False),
    ("get-weather", "get-weather", "get_weather", "get-weather", False),
    ("a.b.c", "a_b_c", "a_b_c", "a_b_c", False),
    ("Weather Agent!", "Weather_Agent", "Weather_Agent", "Weather_Agent", False),
    ("123abc", "Tool_123abc", "Agent_123abc", "123abc", True),
    ("9 lives", "Tool_9_lives", "Agent_9_lives", "9_lives", True),
    ("-x", "Tool_-x", "Agent_x", "-x", True),
    (" lead", "Tool_lead", "Agent_lead", "_lead", True),
    ("", "Tool", "Agent", "_", True),
    ("_", "_", "_", "_", False),
    ("___", "_", "_", "_", False),
    ("__a__b__", "_a_b", "_a_b", "_a_b", False),
    ("émoji tool", "_moji_tool", "émoji_tool", "_moji_tool", False),
    ("x½y", "x_y", "x½y", "x_y", False),
    ("x²", "x", "x²", "x", False),
    ("e\u0301clair", "e_clair", "e_clair", "e_clair", False),
    ("名前", "_", "名前", "_", False),
]


@pytest.mark.parametrize(("given", "g_tool", "g_agent", "o_tool", "warns"), CASES)
def test_rule_table(warnings_logged, given, g_tool, g_agent, o_tool, warns):
    google, openai = GoogleNamePreprocessor(), OpenAINamePreprocessor()
    assert google.sanitize_tool_name(given) == g_tool
    assert google.sanitize_agent_name(given) == g_agent
    assert openai.sanitize_tool_name(given) == o_tool
    assert openai.sanitize_agent_name(given) == given
    assert warnings_logged() == ([warning_text(given)] * 2 if warns else [])


@pytest.mark.parametrize(
    ("given", "google_tool", "openai_tool", "google_agent"),
    [
        ("a" * 70, "a" * 63, "a" * 64, "a" * 70),
        ("a" * 62 + "_bcd", "a" * 62 + "_", "a" * 62 + "_b", "a" * 62 + "_bcd"),
        ("a" * 62 + "-bcd", "a" * 62 + "-", "a" * 62 + "-b", "a" * 62 + "_bcd"),
    ],
)
def test_length_cut_comes_last(given, google_tool, openai_tool, google_agent):
    assert GoogleNamePreprocessor().sanitize_tool_name(given) == google_tool
    assert OpenAINamePreprocessor().sanitize_tool_name(given) == openai_tool
    assert GoogleNamePreprocessor().sanitize_agent_name(given) == google_agent


def test_openai_agent_names_are_untouched():
    for name in ["", "a b!", "__x__", "9"]:
        assert OpenAINamePreprocessor().sanitize_agent_name(name) == name


def test_warning_is_logged_on_every_call(warnings_logged):
    google = GoogleNamePreprocessor()
    google.sanitize_tool_name("1x")
    google.sanitize_tool_name("1x")
    assert warnings_logged() == [warning_text("1x")] * 2


def test_bad_prefix_setting_gains_underscore(warnings_logged):
    class NumberedPrefix(GoogleNamePreprocessor):
        NAME_SETTINGS = {"tool": {"prefix_fix": "9T_", "regex": r"[^a-zA-Z0-9_-]"}}

    assert NumberedPrefix().sanitize_tool_name("1x") == "_9T_1x"
    assert warnings_logged() == [warning_text("1x"), warning_text("9T_")]


def test_unknown_name_type_is_a_key_error():
    with pytest.raises(KeyError):
        GoogleNamePreprocessor()._common_process("model", "x")


def test_base_is_abstract():
    with pytest.raises(TypeError):
        BaseNamePreprocessor()
    with pytest.raises(NotImplementedError):
        BaseNamePreprocessor.sanitize_tool_name(OpenAINamePreprocessor(), "x")

