import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import qorv_agents.tools.constants as constants_module
from qorv_agents.tools.constants import (
    Action,
    ActionEndpointMap,
    GitHubEndpoint,
    GoogleDocsEndpoint,
    GoogleDriveEndpoint,
    GoogleEndpoint,
    GoogleMailEndpoint,
    TwitterEndpoint,
)


def _fresh_constants():
    """A separate copy of the module, loaded now, so the environment is read again."""
    spec = importlib.util.spec_from_file_location("fresh_tavo_constants", constants_module.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    ("env", "base_url", "key"),
    [
        ({}, constants_module.DEFAULT_TAVO_API_BASE_URL, None),
        ({"TAVO_API_BASE_URL": "", "TAVO_API_KEY": ""}, "", ""),
        ({"TAVO_API_BASE_URL": "http://127.0.0.1:9/v1", "TAVO_API_KEY": "k"}, "http://127.0.0.1:9/v1", "k"),
    ],
)
def test_settings_are_read_from_the_environment_at_load(monkeypatch, env, base_url, key):
    for name in ("TAVO_API_BASE_URL", "TAVO_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    module = _fresh_constants()
    monkeypatch.setenv("TAVO_API_KEY", "changed later")
    assert (module.TAVO_API_BASE_URL, module.TAVO_API_KEY, module.TAVO_FETCH_MAX_RETRIES) == (base_url, key, 3)


def test_loading_the_tools_package_reads_settings_without_connecting_or_logging_the_key():
    key = "tavo-key-never-logged-42"
    script = textwrap.dedent(
        """
        import logging, sys
        def refuse_network(event, args):
            if event in ("socket.connect", "socket.getaddrinfo"):
                raise RuntimeError(f"network used at load: {event}")
        sys.addaudithook(refuse_network)
        logging.getLogger().setLevel(logging.DEBUG)
        import qorv_agents.tools as tools
        from qorv_agents.tools import constants, tavo_tools
        assert tools.__all__ == ["TAVO_AUTOMATED_TOOLS"] and len(tools.TAVO_AUTOMATED_TOOLS) == 0
        assert tavo_tools.get_tavo_modules._cache is None
        print(constants.TAVO_API_BASE_URL, constants.TAVO_API_KEY == sys.argv[1])
        """
    )
    env = {**os.environ, "TAVO_API_BASE_URL": "http://127.0.0.1:9/v1", "TAVO_API_KEY": key}
    done = subprocess.run(
        [sys.executable, "-c", script, key], env=env, capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["http://127.0.0.1:9/v1", "True"]
    assert key not in done.stderr


@pytest.mark.parametrize(
    ("enum", "count"),
    [
        (Action, 5),
        (GitHubEndpoint, 24),
        (GoogleDriveEndpoint, 20),
        (GoogleDocsEndpoint, 11),
        (GoogleEndpoint, 4),
        (TwitterEndpoint, 7),
        (GoogleMailEndpoint, 28),
    ],
)
def test_vocabulary_sizes_and_shared_members(enum, count):
    assert len(enum) == count
    if enum is not Action:
        assert [m.value for m in enum][:3] == ["integrations", "integration-exists", "success-authorize-callback"]


def test_members_are_not_their_values():
    assert GitHubEndpoint.INTEGRATIONS != GoogleEndpoint.INTEGRATIONS
    assert GitHubEndpoint.GET_PULL != "get_pull"
    assert GitHubEndpoint("get_pull") is GitHubEndpoint.GET_PULL
    assert GitHubEndpoint.GET_WEEKLY_COMMIT_COUNTS.value == "get_weekly_commit_count "
    with pytest.raises(ValueError):
        GitHubEndpoint("get_weekly_commit_count")


def test_action_endpoint_map():
    assert list(ActionEndpointMap.MAP.items()) == [
        (Action.GITHUB, GitHubEndpoint),
        (Action.GOOGLE, GoogleEndpoint),
        (Action.GOOGLE_DRIVE, GoogleDriveEndpoint),
        (Action.GOOGLE_MAIL, GoogleMailEndpoint),
        (Action.TWITTER, TwitterEndpoint),
    ]
    assert ActionEndpointMap.MAP[Action.GITHUB]["LIST_PROJECTS"].value == "list_projects"
    with pytest.raises(KeyError):
        ActionEndpointMap.MAP["github"]
