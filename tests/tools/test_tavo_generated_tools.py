import asyncio
import gc
import logging
import time

import pytest
from tavo_connectors import TavoConnectorError
from tavo_connectors.wire import MAX_ERROR_DETAIL_CHARS

import qorv_agents.tools.tavo_tools as tavo_tools
from qorv_agents.tools import TAVO_AUTOMATED_TOOLS
from tests.tools.conftest import PLATFORM_SECONDS

LOGGER = "qorv_agents.tools.tavo_tools"
TWITTER_ENDPOINTS = [
    {"name": "tweet_search", "input_schema": {"type": "object", "properties": {"query": {"type": "string"}}}},
    {"name": "get_users"},
]


@pytest.fixture
def platform(tavo_platform, monkeypatch, caplog):
    monkeypatch.setattr(tavo_tools.get_tavo_modules, "_cache", None)
    TAVO_AUTOMATED_TOOLS.clear()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    yield tavo_platform
    TAVO_AUTOMATED_TOOLS.clear()


def _listings(platform):
    return len([r for r in platform.requests if r[1] == "/v1/modules"])


def _generations(platform):
    return [r for r in platform.requests if r[1].endswith("/endpoints")]


def _log(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]


def test_tools_are_generated_once_and_run_against_the_platform(platform):
    platform.endpoint_listings["twitter"] = [TWITTER_ENDPOINTS]
    platform.handlers[("twitter", "tweet_search")] = lambda body: (200, {"data": [f"tweet about {body['query']}"]})

    tools = TAVO_AUTOMATED_TOOLS["twitter"]
    requests_after_first = len(platform.requests)

    assert [t.name for t in tools] == ["twitter_tweet_search", "twitter_get_users"]
    assert TAVO_AUTOMATED_TOOLS["twitter"] is tools
    assert len(platform.requests) == requests_after_first == 2
    assert tools[0].invoke({"query": "qorv"}) == {"data": ["tweet about qorv"]}


def test_empty_listing_is_not_remembered(platform, caplog):
    platform.module_listings = [[], [], [], ["github"]]
    platform.endpoint_listings["github"] = [[{"name": "get_pull"}]]

    with pytest.raises(ValueError, match="^Invalid app name: github$"):
        TAVO_AUTOMATED_TOOLS["github"]
    assert _log(caplog) == [
        ("WARNING", "Failed to get TAVO available modules, retrying... (attempt 1 / 3)"),
        ("WARNING", "Failed to get TAVO available modules, retrying... (attempt 2 / 3)"),
        ("WARNING", "Failed to get TAVO available modules, retrying... (attempt 3 / 3)"),
        ("ERROR", "Failed to get TAVO available modules after maximum retries"),
    ]
    assert tavo_tools.get_tavo_modules._cache is None

    # The platform is back: the next lookup lists again and succeeds.
    assert [t.name for t in TAVO_AUTOMATED_TOOLS["github"]] == ["github_get_pull"]
    assert _listings(platform) == 4


def test_listing_that_recovers_on_the_second_attempt(platform, caplog):
    platform.module_listings = [[], ["twitter"]]
    platform.endpoint_listings["twitter"] = [TWITTER_ENDPOINTS]
    assert len(TAVO_AUTOMATED_TOOLS["twitter"]) == 2
    assert _log(caplog) == [("WARNING", "Failed to get TAVO available modules, retrying... (attempt 1 / 3)")]


def test_only_the_live_list_decides_validity(platform):
    platform.module_listings = [["jira"]]
    platform.endpoint_listings["jira"] = [[{"name": "list_tickets"}]]
    with pytest.raises(ValueError, match="Invalid app name: github"):
        TAVO_AUTOMATED_TOOLS["github"]
    assert [t.name for t in TAVO_AUTOMATED_TOOLS["jira"]] == ["jira_list_tickets"]
    assert _listings(platform) == 1, "a non-empty listing is kept"


def test_empty_generation_is_retried_and_not_stored(platform, caplog):
    platform.endpoint_listings["twitter"] = [[]]
    assert TAVO_AUTOMATED_TOOLS["twitter"] == []
    assert "twitter" not in TAVO_AUTOMATED_TOOLS
    assert _log(caplog) == [
        ("WARNING", "Failed to create TAVO tools, retrying... (attempt 1 / 3)"),
        ("WARNING", "Failed to create TAVO tools, retrying... (attempt 2 / 3)"),
        ("WARNING", "Failed to create TAVO tools, retrying... (attempt 3 / 3)"),
        ("ERROR", "Failed to create TAVO tools after maximum retries"),
    ]
    TAVO_AUTOMATED_TOOLS["twitter"]
    assert len(_generations(platform)) == 6


def test_plain_map_operations_fetch_nothing(platform):
    assert "twitter" not in TAVO_AUTOMATED_TOOLS
    assert TAVO_AUTOMATED_TOOLS.get("twitter", "default") == "default"
    assert platform.requests == []


def test_platform_errors_reach_the_caller_and_leave_no_memo(platform, caplog, monkeypatch):
    monkeypatch.setattr(tavo_tools, "TAVO_API_KEY", "wrong key")
    with pytest.raises(TavoConnectorError, match="401"):
        TAVO_AUTOMATED_TOOLS["twitter"]
    assert _log(caplog) == []
    assert tavo_tools.get_tavo_modules._cache is None
    assert _listings(platform) == 1


@pytest.mark.parametrize("key", [None, ""])
@pytest.mark.parametrize("listed_before", [False, True], ids=["listing", "generation"])
def test_a_missing_key_is_named_before_the_platform_is_asked(platform, monkeypatch, key, listed_before):
    if listed_before:
        monkeypatch.setattr(tavo_tools.get_tavo_modules, "_cache", ["twitter"])
    monkeypatch.setattr(tavo_tools, "TAVO_API_KEY", key)
    with pytest.raises(ValueError, match="TAVO_API_KEY must be provided"):
        TAVO_AUTOMATED_TOOLS["twitter"]
    assert platform.requests == []
    assert "twitter" not in TAVO_AUTOMATED_TOOLS


async def test_a_generated_tool_leaves_the_loop_free_while_the_platform_answers(platform, measure_loop_stall):
    def slow_search(body):
        time.sleep(PLATFORM_SECONDS)  # only the fake platform's own thread waits
        return 200, {"data": [f"tweet about {body['query']}"]}

    platform.endpoint_listings["twitter"] = [TWITTER_ENDPOINTS]
    platform.handlers[("twitter", "tweet_search")] = slow_search
    search = TAVO_AUTOMATED_TOOLS["twitter"][0]
    gc.collect()  # a full collection due now would stall the loop whatever the tool does

    async with measure_loop_stall() as meter:
        assert await search.ainvoke({"query": "qorv"}) == {"data": ["tweet about qorv"]}

    assert meter.longest < PLATFORM_SECONDS / 2


@pytest.mark.parametrize("entry", ["invoke", "ainvoke"])
async def test_a_platforms_huge_error_text_reaches_the_model_cut(platform, entry):
    platform.endpoint_listings["twitter"] = [TWITTER_ENDPOINTS]
    platform.handlers[("twitter", "tweet_search")] = lambda body: (502, {"error": "bad gateway " + "<p>" * 400_000})
    search = TAVO_AUTOMATED_TOOLS["twitter"][0]

    if entry == "invoke":
        answer = await asyncio.to_thread(search.invoke, {"query": "qorv"})
    else:
        answer = await search.ainvoke({"query": "qorv"})

    kept = ("bad gateway " + "<p>" * 400_000)[:MAX_ERROR_DETAIL_CHARS]
    assert answer == (
        f"connector platform answered 502: {kept}... (1198012 more characters left out) "
        "(not tried again: the platform may have run the action)"
    )


@pytest.mark.parametrize("entry", ["invoke", "ainvoke", "the error"])
async def test_a_platforms_error_text_reaches_the_model_and_logs_masked(platform, caplog, entry):
    error = "password: token: PWTOK4444 and https://x.test/cb?a=1&code=SECRETCODE9999"
    platform.endpoint_listings["twitter"] = [TWITTER_ENDPOINTS]
    platform.handlers[("twitter", "tweet_search")] = lambda body: (400, {"error": error})
    search = TAVO_AUTOMATED_TOOLS["twitter"][0]

    if entry == "invoke":
        answer = await asyncio.to_thread(search.invoke, {"query": "qorv"})
    elif entry == "ainvoke":
        answer = await search.ainvoke({"query": "qorv"})
    else:
        answer = str(TavoConnectorError(f"connector platform answered 400: {error}", status_code=400))

    assert answer.startswith("connector platform answered 400: password: ***")
    for secret in ("PWTOK4444", "SECRETCODE9999"):
        assert secret not in answer
        assert secret not in caplog.text

