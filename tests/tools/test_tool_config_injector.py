import logging

import pytest
from langchain_core.tools import tool
from pydantic import BaseModel, ValidationError

from qorv_agents.tools.tool_config_injector import TOOL_CONFIGS_KEY, inject_config_methods_into_tool

SECRET = "sk-live-7c1d"
LOGGER = "qorv_agents.tools.tool_config_injector"


class SearchConfig(BaseModel):
    # The limit first: a list of two whose first item names a credential is masked as a header pair would be.
    limit: int = 5
    api_key: str


class Defaults(BaseModel):
    region: str = "eu"
    limit: int = 5


def _make_tool(name="search"):
    @tool(name)
    def search(query: str) -> str:
        """Search."""
        return query

    return search


@pytest.fixture
def search():
    tool_ = _make_tool()
    inject_config_methods_into_tool(tool_, SearchConfig)
    tool_.set_tool_config({"api_key": "default-key", "limit": 1})
    return tool_


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.mark.parametrize("config", [None, {}, {"metadata": None}, {"metadata": "x"}, {"configurable": {}}])
def test_without_per_request_settings_the_default_applies(search, config, debug_logs):
    assert search.get_tool_config(config) == SearchConfig(api_key="default-key", limit=1)
    assert not [r for r in debug_logs.records if r.name == LOGGER]


@pytest.mark.parametrize(
    ("metadata", "expected"),
    [
        # nested wins over flattened keys and over the default
        ({TOOL_CONFIGS_KEY: {"search": {"api_key": "n"}}, "api_key": "f"}, SearchConfig(api_key="n")),
        # nested fails validation -> flattened
        ({TOOL_CONFIGS_KEY: {"search": {"limit": 3}}, "api_key": "f"}, SearchConfig(api_key="f")),
        # nested is neither map nor model -> flattened
        ({TOOL_CONFIGS_KEY: {"search": "text"}, "api_key": "f", "limit": 9}, SearchConfig(api_key="f", limit=9)),
        # entry for another tool only -> flattened
        ({TOOL_CONFIGS_KEY: {"other": {"api_key": "o"}}, "api_key": "f"}, SearchConfig(api_key="f")),
        # flattened without the required field -> default
        ({"limit": 2}, SearchConfig(api_key="default-key", limit=1)),
        # flattened with a bad value -> default
        ({"api_key": "f", "limit": "many"}, SearchConfig(api_key="default-key", limit=1)),
        # unrelated keys only -> default
        ({"user": "u"}, SearchConfig(api_key="default-key", limit=1)),
    ],
)
def test_sources_in_order(search, metadata, expected):
    assert search.get_tool_config({"metadata": metadata}) == expected


def test_nested_model_instance_is_returned_as_is(search):
    given = SearchConfig(api_key="x")
    assert search.get_tool_config({"metadata": {TOOL_CONFIGS_KEY: {"search": given}}}) is given


def test_request_settings_replace_the_default_whole():
    tool_ = _make_tool()
    inject_config_methods_into_tool(tool_, Defaults)
    tool_.set_tool_config({"region": "us", "limit": 50})
    assert tool_.get_tool_config({"metadata": {TOOL_CONFIGS_KEY: {"search": {}}}}) == Defaults()
    assert tool_.get_tool_config({"metadata": {"limit": 7}}) == Defaults(limit=7)


def test_missing_required_setting_is_a_warning_naming_it(search, caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER)
    search.get_tool_config({"metadata": {"limit": 2}})
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Missing required fields for flattened config in tool 'search': {'api_key'}"
    ]


@pytest.mark.parametrize(
    "metadata",
    [
        {TOOL_CONFIGS_KEY: {"search": {"api_key": 123456, "limit": SECRET}}},
        {"api_key": ["not", SECRET], "limit": SECRET},
        {TOOL_CONFIGS_KEY: {"search": {1: SECRET}}, "api_key": SECRET, "limit": f"{SECRET}!"},
    ],
)
def test_debug_lines_name_settings_but_never_show_values(search, debug_logs, metadata):
    assert search.get_tool_config({"metadata": metadata}) == SearchConfig(api_key="default-key", limit=1)
    lines = [r.getMessage() for r in debug_logs.records if r.name == LOGGER]
    failures = [line for line in lines if line.startswith("Failed to validate")]
    assert failures and any("limit (int_parsing)" in line for line in failures)
    assert SECRET not in debug_logs.text


def test_unrelated_metadata_is_reported_by_key_names(search, debug_logs):
    search.get_tool_config({"metadata": {"user": SECRET}})
    assert debug_logs.messages == [
        "No valid config fields found in flattened metadata for tool 'search'. "
        "Available metadata keys: ['user'], Expected config fields: ['limit', 'api_key']"
    ]


def test_set_tool_config_states(search):
    search.set_tool_config(None)
    assert (search.has_tool_config(), search.get_default_config()) == (False, None)
    instance = SearchConfig(api_key="k")
    search.set_tool_config(instance)
    assert search.get_default_config() is instance and search.has_tool_config()


@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        (Defaults(), ValueError, "Config must be an instance of SearchConfig or dict, got Defaults"),
        ("text", ValueError, "Config must be an instance of SearchConfig or dict, got str"),
        ({"limit": 1}, ValidationError, "api_key"),
    ],
)
def test_set_tool_config_refuses_bad_values_and_keeps_the_default(search, value, error, message):
    with pytest.raises(error, match=message):
        search.set_tool_config(value)
    assert search.get_default_config() == SearchConfig(api_key="default-key", limit=1)


@pytest.mark.parametrize(
    ("value", "field"),
    [
        ({"api_key": ["not", SECRET]}, "api_key"),
        ({"api_key": "k", "limit": SECRET}, "limit"),
    ],
    ids=["secret of the wrong kind", "secret in the wrong field"],
)
def test_set_tool_config_refusal_names_the_setting_but_never_shows_its_value(search, value, field):
    with pytest.raises(ValidationError) as refused:
        search.set_tool_config(value)
    assert field in str(refused.value)
    assert SECRET not in str(refused.value) and SECRET not in repr(refused.value)
    assert SECRET not in repr(refused.value.errors())
    assert search.get_default_config() == SearchConfig(api_key="default-key", limit=1)


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda t: inject_config_methods_into_tool(t, "SearchConfig"), "settings model must be a class, got str"),
        (lambda t: inject_config_methods_into_tool(t, SearchConfig(api_key="k")), "settings model must be a class, got SearchConfig"),
        (lambda t: t.get_tool_config(["metadata"]), "get_tool_config takes a run configuration map or None, got list"),
        (lambda t: t.get_tool_config("metadata"), "get_tool_config takes a run configuration map or None, got str"),
    ],
    ids=["model name as text", "model instance", "configuration as list", "configuration as text"],
)
def test_bad_arguments_are_refused_by_what_was_wrong(search, call, message):
    with pytest.raises(TypeError, match=message):
        call(search)
    assert search.get_default_config() == SearchConfig(api_key="default-key", limit=1)


def test_attributes_live_on_the_instance_only():
    first, second = _make_tool(), _make_tool()
    inject_config_methods_into_tool(first, SearchConfig)
    inject_config_methods_into_tool(second, SearchConfig)
    first.set_tool_config({"api_key": "a"})
    assert second.get_default_config() is None
    assert not hasattr(type(first), "get_tool_config") and not hasattr(type(first), "_config")
    assert not hasattr(_make_tool(), "get_tool_config")


def test_injecting_again_clears_the_default_and_switches_model(search):
    inject_config_methods_into_tool(search, Defaults)
    assert search.get_default_config() is None
    assert search.get_tool_config({"metadata": {"region": "us"}}) == Defaults(region="us")
