import functools
import json
import logging

import httpx
import pytest
from pydantic import ValidationError
from tavo_connectors.connector import TavoConnector

import qorv_agents.tools.base_tavo_tools as base_tavo_tools
import qorv_agents.tools.tavo_connector as tavo_connector
from qorv_agents.examples.tools.pr_details_tavo_tool import DEFAULT_OWNER, GitHubPRDetailsTool

API_KEY = "pr-tool-test-key-7c1d"
BASE_URL = "http://platform.test/v1"
UNAVAILABLE = {"output": "TAVO Connector is unavailable."}


class FakePlatform:
    """Answers the connector's requests in-process: a project listing and pull requests by number."""

    def __init__(self):
        self.projects = [{"id": 1}]
        self.unavailable = False
        self.pulls: dict[int, tuple[int, dict]] = {}
        self.requests: list[tuple[str, dict]] = []

    def handle(self, request: httpx.Request) -> httpx.Response:
        assert request.headers["authorization"] == f"Bearer {API_KEY}"
        endpoint = request.url.path.rsplit("/", 1)[-1]
        body = json.loads(request.content)
        self.requests.append((endpoint, body))
        if endpoint == "list_projects":
            if self.unavailable:
                return httpx.Response(503, json={"error": "maintenance"})
            return httpx.Response(200, json={"data": self.projects})
        status, answer = self.pulls.get(body["pull_number"], (200, {"data": {}}))
        return httpx.Response(status, json=answer)

    def pull_requests(self):
        return [body for endpoint, body in self.requests if endpoint == "get_pull"]


@pytest.fixture
def platform(monkeypatch):
    fake = FakePlatform()
    monkeypatch.setattr(base_tavo_tools, "TAVO_API_BASE_URL", BASE_URL)
    monkeypatch.setattr(base_tavo_tools, "TAVO_API_KEY", API_KEY)
    monkeypatch.setattr(
        tavo_connector,
        "TavoConnector",
        functools.partial(TavoConnector, transport=httpx.MockTransport(fake.handle), retry_delay=0),
    )
    return fake


def pull(number, **extra):
    return (200, {"data": {"number": number, "title": f"PR {number}", **extra}})


@pytest.mark.parametrize(
    ("repository", "pair"),
    [
        ("agents", (DEFAULT_OWNER, "agents")),
        ("octo/agents", ("octo", "agents")),
        ("octo/", ("octo", "")),
        ("/agents", ("", "agents")),
        (" Octo / Agents", (" Octo ", " Agents")),
    ],
)
def test_repository_resolution(platform, repository, pair):
    assert GitHubPRDetailsTool()._resolve_repository(repository) == pair


def test_pull_requests_come_back_in_order_without_their_bodies(platform):
    platform.pulls = {
        7: pull(7, body="b", body_html="<p>b</p>", body_text="b", state="open"),
        3: pull(3, body_text="only text"),
    }
    result = GitHubPRDetailsTool().invoke({"repository": "octo/agents", "pr_numbers": [7, 3, 7]})

    assert result == {
        "output": [
            {"number": 7, "title": "PR 7", "state": "open"},
            {"number": 3, "title": "PR 3"},
            {"number": 7, "title": "PR 7", "state": "open"},
        ]
    }
    assert [endpoint for endpoint, _ in platform.requests] == ["list_projects"] + ["get_pull"] * 3
    assert platform.pull_requests()[0] == {"owner": "octo", "repo": "agents", "pull_number": 7}


async def test_awaited_call_fetches_the_same(platform):
    platform.pulls = {5: pull(5, body="long")}
    result = await GitHubPRDetailsTool().ainvoke({"repository": "agents", "pr_numbers": [5]})
    assert result == {"output": [{"number": 5, "title": "PR 5"}]}
    assert platform.pull_requests() == [{"owner": DEFAULT_OWNER, "repo": "agents", "pull_number": 5}]


def test_an_answer_with_meta_gives_one_flat_entry_without_bodies(platform):
    number, body = 4, {"body": "b", "body_html": "<p>b</p>", "body_text": "b"}
    platform.pulls = {number: (200, {"data": {"number": number, **body}, "meta": {"has_next": False}})}
    result = GitHubPRDetailsTool().invoke({"repository": "o/r", "pr_numbers": [number]})
    assert result == {"output": [{"number": number}]}


def test_a_pull_request_without_data_is_left_out(platform):
    platform.pulls = {1: (200, {"data": {}}), 2: pull(2)}
    assert GitHubPRDetailsTool().invoke({"repository": "o/r", "pr_numbers": [1, 2]}) == {
        "output": [{"number": 2, "title": "PR 2"}]
    }


def test_failed_requests_are_reported_not_passed_off_as_no_data(platform):
    platform.pulls = {1: (404, {"error": "Not Found"}), 2: pull(2), 3: (401, {"error": "bad token"})}
    result = GitHubPRDetailsTool().invoke({"repository": "o/r", "pr_numbers": [1, 2, 3]})

    assert result["output"] == [{"number": 2, "title": "PR 2"}]
    assert result["errors"] == [
        "PR #1: connector platform answered 404: Not Found",
        "PR #3: connector platform answered 401: bad token",
    ]


def test_a_raising_request_is_logged_and_reported(platform, monkeypatch, caplog):
    tool = GitHubPRDetailsTool()
    monkeypatch.setattr(
        tool._tavo_connector,
        "execute_endpoint",
        lambda **kw: {"data": [1]} if kw["endpoint"] == "list_projects" else 1 / 0,
    )
    with caplog.at_level(logging.ERROR, logger="qorv_agents.examples.tools.pr_details_tavo_tool"):
        result = tool.invoke({"repository": "o/r", "pr_numbers": [9]})

    assert result == {"output": [], "errors": ["PR #9: division by zero"]}
    [record] = caplog.records
    assert record.getMessage() == "Error retrieving PR #9 from o/r: division by zero"
    assert record.exc_info is not None


def test_unavailable_platform_gives_the_fallback(platform):
    platform.unavailable = True
    assert GitHubPRDetailsTool().invoke({"repository": "o/r", "pr_numbers": [1]}) == UNAVAILABLE
    assert platform.pull_requests() == []


def test_a_repository_path_with_two_slashes_is_refused_before_any_pull_request(platform):
    with pytest.raises(ValueError, match="repository must be 'owner/name' or a bare name, got 'a/b/c'"):
        GitHubPRDetailsTool().invoke({"repository": "a/b/c", "pr_numbers": [1]})
    assert platform.pull_requests() == []


@pytest.mark.parametrize("args", [{"repository": "o/r", "pr_numbers": []}, {"repository": "o/r"}, {"pr_numbers": [1]}])
def test_invalid_input_is_refused(platform, args):
    with pytest.raises(ValidationError):
        GitHubPRDetailsTool().invoke(args)
    assert platform.requests == []


def test_construction_needs_the_platform_key(platform, monkeypatch):
    monkeypatch.setattr(base_tavo_tools, "TAVO_API_KEY", None)
    with pytest.raises(ValueError, match="TAVO_API_BASE_URL and TAVO_API_KEY must be provided"):
        GitHubPRDetailsTool()

