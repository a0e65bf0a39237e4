import logging
import subprocess
import sys

import pytest
from tavo_connectors import TavoConnectorError

from qorv_agents.tools.tavo_connector import TAVOConnector

LOGGER = "qorv_agents.tools.tavo_connector"


class ScriptedSdk:
    """Stands in for the SDK client: answers `execute` with scripted pages, records each request."""

    def __init__(self, *pages, error=None):
        self.pages, self.error = list(pages), error
        self.requests: list[dict] = []

    def execute(self, action, endpoint, *, max_attempts, input_, budget=None):
        self.requests.append({"action": action, "endpoint": endpoint, "max_attempts": max_attempts, "input": input_})
        if self.error is not None:
            raise self.error
        if len(self.requests) > 20:
            raise AssertionError("pagination did not stop")
        return self.pages.pop(0), 200


def connector_with(sdk):
    connector = TAVOConnector(api_base_url="http://127.0.0.1:9/v1", api_key="k")
    connector.tavo = sdk
    return connector


@pytest.mark.parametrize(("base_url", "key"), [("http://127.0.0.1:9", ""), ("http://127.0.0.1:9", None), ("", "k")])
def test_settings_are_required(base_url, key):
    with pytest.raises(ValueError, match="^TAVO_API_BASE_URL and TAVO_API_KEY must be provided$"):
        TAVOConnector(api_base_url=base_url, api_key=key)


def test_cursor_pages_are_gathered_and_input_left_alone():
    sdk = ScriptedSdk(
        {"data": ["a", "b"], "meta": {"has_next": True, "forwards_cursor": "c1"}},
        {"data": ["c"], "meta": {"has_next": False}},
    )
    caller_input = {"org": "o"}
    result = connector_with(sdk).execute_endpoint(action="github", endpoint="list_projects", input_=caller_input)
    assert result == {"0": {}, "data": ["a", "b", "c"], "meta": {"has_next": False}}
    assert [r["input"] for r in sdk.requests] == [{"org": "o"}, {"org": "o", "cursor": "c1"}]
    assert caller_input == {"org": "o"}


@pytest.mark.parametrize(("start", "pages_sent"), [({}, [None, 2, 3]), ({"page": 5}, [5, 6, 7])])
def test_page_numbers_follow_the_callers_page(start, pages_sent):
    more = {"has_next": True}
    sdk = ScriptedSdk({"data": [1], "meta": more}, {"data": [2], "meta": more}, {"data": [3], "meta": {"has_next": False}})
    result = connector_with(sdk).execute_endpoint("github", "list_issues", dict(start), forwards_cursor=False)
    assert result["data"] == [1, 2, 3]
    assert [r["input"].get("page") for r in sdk.requests] == pages_sent


@pytest.mark.parametrize("forwards_cursor", [False, None, 0])
def test_empty_forwards_cursor_selects_page_mode(forwards_cursor):
    sdk = ScriptedSdk({"data": [1], "meta": {"has_next": True, "forwards_cursor": "c"}}, {"data": []})
    connector_with(sdk).execute_endpoint("github", "x", {}, forwards_cursor=forwards_cursor)
    assert sdk.requests[1]["input"] == {"page": 2}


@pytest.mark.parametrize(
    ("pages", "expected", "requests"),
    [
        # has_next without a cursor key: one request
        ([{"data": [1], "meta": {"has_next": True}}], {"0": {}, "data": [1], "meta": {"has_next": True}}, 1),
        # unpaginated single object keeps its shape
        ([{"data": {"id": 7}, "0": {"s": 1}}], {"0": {"s": 1}, "data": {"id": 7}, "meta": {}}, 1),
        ([{}], {"0": {}, "data": {}, "meta": {}}, 1),
        ([{"meta": {"has_next": True}}], {"0": {}, "data": [], "meta": {"has_next": True}}, 1),
        ([{"data": [], "meta": {"has_next": True}}], {"0": {}, "data": [], "meta": {"has_next": True}}, 1),
    ],
)
def test_result_shapes(pages, expected, requests):
    sdk = ScriptedSdk(*pages)
    assert connector_with(sdk).execute_endpoint("github", "x", {}) == expected
    assert len(sdk.requests) == requests


@pytest.mark.parametrize("last_page", [{"data": ["c"]}, {"data": []}, {}])
def test_last_page_without_meta_keeps_every_page(last_page):
    sdk = ScriptedSdk({"data": ["a", "b"], "meta": {"has_next": True, "forwards_cursor": "c1"}}, last_page)
    result = connector_with(sdk).execute_endpoint("github", "list_projects", {})
    assert result["data"] == ["a", "b", *last_page.get("data", [])]


@pytest.mark.parametrize(
    ("cursors", "requests"),
    [
        (["c1", "c1", "c1"], 2),  # the same cursor again
        (["c1", "c2", "c1"], 3),  # back to a cursor already asked for
        ([None], 1),  # more pages but no cursor
        ([""], 1),
    ],
)
def test_cursor_loops_stop(cursors, requests, caplog):
    pages = [{"data": [i], "meta": {"has_next": True, "forwards_cursor": c}} for i, c in enumerate(cursors)]
    sdk = ScriptedSdk(*pages)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = connector_with(sdk).execute_endpoint("github", "list_projects", {})
    assert len(sdk.requests) == requests
    assert result["data"] == list(range(requests))
    assert "error" not in result
    assert any("Stopping pagination of list_projects" in m for m in caplog.messages)


@pytest.mark.parametrize(("given", "sent"), [({}, 3), ({"max_attempts": 5}, 5)])
def test_attempts_go_to_every_request(given, sent):
    sdk = ScriptedSdk({"data": [1], "meta": {"has_next": True, "forwards_cursor": "c"}}, {"data": [2], "meta": {}})
    connector_with(sdk).execute_endpoint("github", "x", {}, **given)
    assert [r["max_attempts"] for r in sdk.requests] == [sent, sent]


# The client's error ending in a value hidden to its line's end: its note is kept in the record and the log line.
NOTED = TavoConnectorError("platform answered 500: header: Basic: dXNlcjpw").noted("not tried again: it may have run")


@pytest.mark.parametrize("error", [RuntimeError("platform down"), NOTED], ids=["plain", "noted"])
def test_failures_become_error_records(caplog, error):
    connector = connector_with(ScriptedSdk(error=error))
    with caplog.at_level(logging.INFO, logger=LOGGER):
        first = connector.execute_endpoint("github", "get_pull", {})
        second = connector.execute_endpoint("github", "get_pull", {})
    assert first == {"0": {}, "data": [], "meta": {}, "error": str(error)}
    first["data"].append(1)
    assert second["data"] == []
    assert caplog.messages[:2] == ["Executing endpoint: get_pull", f"Error fetching data from get_pull: {error}"]
    assert "dXNlcjpw" not in caplog.text


@pytest.mark.parametrize("page", [{"data": 5, "meta": {}}, "not a map"])
def test_unreadable_answers_become_error_records(page):
    result = connector_with(ScriptedSdk(page)).execute_endpoint("github", "x", {})
    assert result["data"] == [] and result["error"]


def test_pages_from_the_platform_over_http(tavo_platform, caplog):
    pages = {
        None: {"data": ["a", "b"], "meta": {"has_next": True, "forwards_cursor": "c1"}, "0": {"total": 3}},
        "c1": {"data": ["c"], "meta": {"has_next": False}, "0": {"total": 3}},
    }
    tavo_platform.handlers[("github", "list_projects")] = lambda body: (200, pages[body.get("cursor")])
    connector = TAVOConnector(api_base_url=tavo_platform.base_url, api_key=tavo_platform.api_key)
    with caplog.at_level(logging.DEBUG):
        result = connector.execute_endpoint(action="github", endpoint="list_projects", input_={"organization": "o"})
    assert result == {"0": {"total": 3}, "data": ["a", "b", "c"], "meta": {"has_next": False}}
    assert [body for _, _, body in tavo_platform.requests] == [{"organization": "o"}, {"organization": "o", "cursor": "c1"}]
    assert tavo_platform.api_key not in caplog.text


def test_refused_key_over_http_is_an_error_record(tavo_platform):
    result = TAVOConnector(api_base_url=tavo_platform.base_url, api_key="wrong").execute_endpoint("github", "get_pull", {})
    assert result["error"] == "connector platform answered 401: unknown key"


class EndlessSdk:
    """A platform that always reports another page, each with new items and a new cursor."""

    def __init__(self):
        self.requests = 0

    def execute(self, action, endpoint, *, max_attempts, input_, budget=None):
        self.requests += 1
        if self.requests > 1000:
            raise AssertionError("pagination did not stop")
        return {"data": [self.requests], "meta": {"has_next": True, "forwards_cursor": f"c{self.requests}"}}, 200


class LimitedSdk(EndlessSdk):
    """Reports another page until `pages` have been sent."""

    def __init__(self, pages):
        super().__init__()
        self.pages = pages

    def execute(self, action, endpoint, *, max_attempts, input_, budget=None):
        page, status = super().execute(action, endpoint, max_attempts=max_attempts, input_=input_)
        page["meta"]["has_next"] = self.requests < self.pages
        return page, status


@pytest.mark.parametrize("forwards_cursor", [True, False], ids=["cursor", "page-number"])
@pytest.mark.parametrize(
    ("limit", "pages", "failed"),
    [
        ({}, 100, False),  # the default limit, reached and not passed
        ({}, 101, True),  # one past it
        ({"max_pages": 3}, 3, False),
        ({"max_pages": 3}, 4, True),
        ({"max_pages": 3}, None, True),  # a platform that always reports more
        ({"max_pages": 1}, 2, True),
    ],
    ids=["default-at-limit", "default-one-past", "set-at-limit", "set-one-past", "set-endless", "one-page-one-past"],
)
def test_a_call_cut_at_the_page_limit_fails_saying_so(forwards_cursor, limit, pages, failed):
    sdk = EndlessSdk() if pages is None else LimitedSdk(pages)
    connector = TAVOConnector(api_base_url="http://127.0.0.1:9/v1", api_key="k", **limit)
    connector.tavo = sdk

    result = connector.execute_endpoint("github", "list_projects", {}, forwards_cursor=forwards_cursor)

    max_pages = limit.get("max_pages", 100)
    assert sdk.requests == min(pages or max_pages, max_pages)
    if failed:
        assert result == {"0": {}, "data": [], "meta": {}, "error": (
            f"list_projects has more than {'1 page' if max_pages == 1 else f'{max_pages} pages'}, the most one call "
            "fetches (raise max_pages to fetch more)"
        )}
    else:
        assert result["data"] == list(range(1, pages + 1)) and "error" not in result


@pytest.mark.parametrize("forwards_cursor", [True, False], ids=["cursor", "page-number"])
def test_pages_that_repeat_items_are_all_gathered(forwards_cursor, caplog):
    # A listing may hold equal items on neighbouring pages: only the cursor tells a loop.
    pages = [[0, 0, 1, 0], [0, 0, 1, 0], [5, 2, 7, 3]]
    metas = [{"has_next": True, "forwards_cursor": "c1"}, {"has_next": True, "forwards_cursor": "c2"}, {"has_next": False}]
    sdk = ScriptedSdk(*[{"data": items, "meta": meta} for items, meta in zip(pages, metas)])

    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = connector_with(sdk).execute_endpoint("github", "list_issues", {}, forwards_cursor=forwards_cursor)

    assert result["data"] == [0, 0, 1, 0, 0, 0, 1, 0, 5, 2, 7, 3] and "error" not in result
    assert len(sdk.requests) == 3 and not caplog.messages


def test_all_pages_of_a_call_share_one_memory_bound(tavo_platform):
    # Three pages of about 400 bytes each: two fit a bound of 1000 bytes, three do not.
    def page(cursor, last):
        meta = {"has_next": not last, "forwards_cursor": f"{cursor or 'c'}x"}
        return {"data": ["x" * 350], "meta": meta}

    def pages_up_to(count):
        def answer(body):
            cursor = body.get("cursor")
            return 200, page(cursor, len(cursor or "") >= count)
        return answer

    for count, failed in [(2, False), (3, True)]:
        tavo_platform.handlers[("github", "list_issues")] = pages_up_to(count)
        connector = TAVOConnector(api_base_url=tavo_platform.base_url, api_key=tavo_platform.api_key, max_bytes=1000)
        result = connector.execute_endpoint("github", "list_issues", {})
        if failed:
            assert result["error"] == (
                "connector platform answers of this call are larger than 1000 bytes together "
                "(raise max_bytes to allow more)"
            )
        else:
            assert result["data"] == ["x" * 350] * 2 and "error" not in result


@pytest.mark.parametrize(
    ("bounds", "message"),
    [({"max_bytes": 0}, "^max_bytes must be an integer of at least 1"), ({"max_elements": -1}, "^max_elements must")],
)
def test_unusable_call_bounds_are_refused(bounds, message):
    with pytest.raises(ValueError, match=message):
        TAVOConnector(api_base_url="http://127.0.0.1:9/v1", api_key="k", **bounds)


@pytest.mark.parametrize("max_pages", [0, -1, True, 2.5, "3"])
def test_the_page_limit_must_be_a_positive_integer(max_pages):
    with pytest.raises(ValueError, match="^max_pages must be an integer of at least 1, got "):
        TAVOConnector(api_base_url="http://127.0.0.1:9/v1", api_key="k", max_pages=max_pages)


# Runs in a fresh interpreter; Linux resets its peak RSS (VmHWM) on request, so the peak is this call's.
PEAK_SCRIPT = """
import sys
from qorv_agents.tools.tavo_connector import TAVOConnector

def status_kib(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith(field + ":"))

connector = TAVOConnector(api_base_url=sys.argv[1], api_key=sys.argv[2], max_pages=10_000, max_bytes=int(sys.argv[3]))
connector.execute_endpoint("github", "list_issues", {"warm": "up"})
with open("/proc/self/clear_refs", "w") as clear_refs:
    clear_refs.write("5")
before = status_kib("VmRSS")
result = connector.execute_endpoint("github", "list_issues", {})
print(result.get("error"), file=sys.stderr)
print((status_kib("VmHWM") - before) * 1024)
"""
CALL_BOUND = 8 * 1024 * 1024
# Parsed records take a few times their text; the answer being read and the allocator's rounding add a few MiB.
ALLOWED_CALL_GROWTH = 8 * CALL_BOUND


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the peak RSS from /proc")
def test_a_platform_that_pages_without_end_costs_one_bound_not_one_per_page(tavo_platform):
    # Pages of about 1 MiB of records, each with a new cursor, without end: 100 times the call's bound and more.
    page = [{"i": n, "s": "x" * 40} for n in range(16_000)]

    def endless(body):
        if "warm" in body:
            return 200, {"data": [1]}
        cursor = body.get("cursor", "")
        return 200, {"data": page, "meta": {"has_next": True, "forwards_cursor": cursor + "x"}}

    tavo_platform.handlers[("github", "list_issues")] = endless
    done = subprocess.run(
        [sys.executable, "-c", PEAK_SCRIPT, tavo_platform.base_url, tavo_platform.api_key, str(CALL_BOUND)],
        capture_output=True, text=True, timeout=120,
    )
    assert f"larger than {CALL_BOUND} bytes together (raise max_bytes to allow more)" in done.stderr, done.stderr
    growth = int(done.stdout.strip().splitlines()[-1])
    assert growth < ALLOWED_CALL_GROWTH, f"{growth // 2**20} MiB"
    assert len(tavo_platform.requests) < 12  # the bound ended it, some 8 pages in


def test_a_base_urls_password_reaches_no_text(tavo_platform, caplog):
    """A base URL's password shows nowhere: not in the client's repr, the records, a failed call's error record, nor
    the refusal of a base URL whose password holds a raw "/" (which would be sent to a host named after the user)."""
    password = "Pw0rd9x-S3CRET"
    base_url = tavo_platform.base_url.replace("http://", f"http://alice:{password}@")
    with caplog.at_level(logging.DEBUG):
        connector = TAVOConnector(api_base_url=base_url, api_key=tavo_platform.api_key)
        failed = connector.execute_endpoint("github", "no_such_endpoint", {})
        with pytest.raises(ValueError, match="reads two ways") as refused:
            TAVOConnector(api_base_url=base_url.replace(password, f"1/{password}"), api_key="k")
    assert "error" in failed and tavo_platform.requests
    shown = "\n".join([caplog.text, repr(connector.tavo), str(failed), str(refused.value)])
    assert password not in shown and "***@127.0.0.1" in repr(connector.tavo)
