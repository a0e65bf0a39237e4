import base64
import copy
import email.utils
import gc
import json
import logging
import pickle
import random
import socket
import subprocess
import sys
import time
import traceback
from urllib.parse import quote

import httpx
import pytest
from qorv_core.text_masking import mask_text
from qorv_core.url_secrets import mask_url_secrets

from tavo_connectors import AnswerBudget, TavoConnector, TavoConnectorError, TAVOConnectorToolGenerator
from tavo_connectors import connector as connector_module
from tavo_connectors.tool_generator import MAX_TOOL_NAME_LENGTH, unique_tool_names
from tavo_connectors.wire import MAX_ERROR_DETAIL_CHARS

BASE_URL = "http://platform.test/api/v1"
KEY = "sk-secret-123"


class FakePlatform:
    """The platform's REST contract, scripted per path; records every request."""

    def __init__(self):
        self.requests: list[httpx.Request] = []
        self.answers: dict[tuple[str, str], list] = {}

    def script(self, method, path, *answers):
        self.answers[(method, path)] = list(answers)

    def __call__(self, request: httpx.Request) -> httpx.Response:
        self.requests.append(request)
        queue = self.answers.get((request.method, request.url.raw_path.decode()), [])
        answer = queue.pop(0) if len(queue) > 1 else (queue[0] if queue else (404, {"error": "no such path"}))
        if isinstance(answer, Exception):
            raise answer
        if isinstance(answer, httpx.Response):
            return answer
        status, body = answer
        return httpx.Response(status, json=body)

    def bodies(self):
        return [json.loads(r.content) if r.content else None for r in self.requests]


@pytest.fixture
def platform():
    return FakePlatform()


@pytest.fixture
def connector(platform):
    return TavoConnector(api_base_url=BASE_URL, api_key=KEY, retry_delay=0, transport=httpx.MockTransport(platform))


def test_execute_posts_input_with_bearer_key(platform, connector):
    page = {"data": [1, 2], "meta": {"has_next": False}, "0": {"x": 1}}
    platform.script("POST", "/api/v1/actions/github/get_pull", (200, page))

    response, status = connector.execute("github", "get_pull", max_attempts=3, input_={"number": 7})

    assert (response, status) == (page, 200)
    (request,) = platform.requests
    assert request.headers["authorization"] == f"Bearer {KEY}"
    assert platform.bodies() == [{"number": 7}]


@pytest.mark.parametrize(
    ("action", "endpoint", "path"),
    [
        ("github", "get_weekly_commit_count ", "/api/v1/actions/github/get_weekly_commit_count%20"),
        ("../admin", "x/y", "/api/v1/actions/..%2Fadmin/x%2Fy"),
    ],
)
def test_names_stay_one_path_segment(platform, connector, action, endpoint, path):
    platform.script("POST", path, (200, {"data": []}))
    assert connector.execute(action, endpoint, input_={})[1] == 200
    assert platform.requests[0].url.raw_path.decode() == path


@pytest.mark.parametrize("endpoint", ["", ".", "..", None])
def test_unusable_names_are_refused_before_any_request(platform, connector, endpoint):
    with pytest.raises(ValueError, match="endpoint"):
        connector.execute("github", endpoint, input_={})
    assert platform.requests == []


def test_busy_platform_is_tried_again(platform, connector):
    platform.script("GET", "/api/v1/modules", (503, {}), httpx.ConnectError("refused"), (200, {"data": ["github"]}))
    assert connector.get_available_modules(max_attempts=3) == ["github"]
    assert len(platform.requests) == 3


def test_attempts_end_with_the_last_failure(platform, connector):
    platform.script("GET", "/api/v1/modules", (503, {"error": "down for maintenance"}))
    with pytest.raises(TavoConnectorError, match="503: down for maintenance") as caught:
        connector.get_available_modules(max_attempts=2)
    assert caught.value.status_code == 503
    assert len(platform.requests) == 2


@pytest.mark.parametrize(
    ("call", "method", "path"),
    [
        (lambda c: c.get_available_modules(max_attempts=3), "GET", "/api/v1/modules"),
        (lambda c: c.execute("github", "get_pull", max_attempts=3, input_={}), "POST",
         "/api/v1/actions/github/get_pull"),
    ],
    ids=["read-retried", "action-retried"],
)
def test_a_huge_error_text_is_cut_in_the_error_and_every_retry_warning(platform, connector, caplog, call, method, path):
    # A platform (or a proxy before it) that answers with a whole page as its error text.
    platform.script(method, path, (503, {"error": "busy " + "z" * 1_000_000}))
    with caplog.at_level(logging.WARNING, logger=connector_module.logger.name):
        with pytest.raises(TavoConnectorError) as caught:
            call(connector)
    kept = "busy " + "z" * (MAX_ERROR_DETAIL_CHARS - 5)
    cut = f"connector platform answered 503: {kept}... (998005 more characters left out)"
    assert str(caught.value) == cut and caught.value.status_code == 503
    warnings = [r.getMessage() for r in caplog.records if r.name == connector_module.logger.name]
    assert len(warnings) == 2 and all(cut + ";" in w and len(w) < len(cut) + 100 for w in warnings)


# A platform text whose end the masking hides to its line's end: a Basic value (the notes go on their own line),
# a quote the cut left open (shown closed).
BASIC_AT_THE_END = "relay said: header: Basic: dXNlcjpw"
QUOTE_LEFT_OPEN = '{"api_key": "K-' + "z" * MAX_ERROR_DETAIL_CHARS
MAY_HAVE_RUN = "(not tried again: the platform may have run the action)"
LONGER_WAIT = f"before trying again, longer than the {connector_module.MAX_RETRY_AFTER:g} s this client waits)"


@pytest.mark.parametrize(
    ("method", "answer", "told"),
    [
        ("POST", (500, {"error": BASIC_AT_THE_END}), f"500: relay said: header: Basic: ***\n{MAY_HAVE_RUN}"),
        ("POST", (502, {"error": QUOTE_LEFT_OPEN}), f'502: {{"api_key": "***"... (15 more characters left out) {MAY_HAVE_RUN}'),
        ("GET", (403, {"error": QUOTE_LEFT_OPEN}), '403: {"api_key": "***"... (15 more characters left out)'),
        ("GET", httpx.Response(429, headers={"retry-after": "3600"}, json={"error": BASIC_AT_THE_END}),
         f"429: relay said: header: Basic: ***\n(the platform asked to wait 3600 s {LONGER_WAIT}"),
    ],
    ids=["action-may-have-run", "cut-and-action", "cut", "asked-to-wait"],
)
def test_the_clients_own_notes_follow_a_platform_text_masked_to_its_end(platform, connector, method, answer, told):
    # The masking covers the platform's words alone: a note hidden with them would not tell the model that
    # the action may have run (and may be sent again) or that the text was cut.
    path = "/api/v1/actions/github/get_pull" if method == "POST" else "/api/v1/modules"
    platform.script(method, path, answer)
    with pytest.raises(TavoConnectorError) as caught:
        if method == "POST":
            connector.execute("github", "get_pull", max_attempts=3, input_={})
        else:
            connector.get_available_modules(max_attempts=2)
    assert str(caught.value) == f"connector platform answered {told}"
    assert caught.value.status_code == int(told[:3])
    # Masked again (a log record's masking), copied or pickled (a process pool): the same text, notes included.
    for again in (mask_text, mask_url_secrets):
        assert again(str(caught.value)) == str(caught.value)
    for copied in (copy.copy(caught.value), copy.deepcopy(caught.value), pickle.loads(pickle.dumps(caught.value))):
        assert (type(copied), str(copied), copied.status_code) == (TavoConnectorError, str(caught.value), int(told[:3]))


@pytest.mark.parametrize(
    ("headers", "body"),
    [
        ({"content-encoding": "gzip"}, b"not gzip at all"),
        ({}, b"[" * 100_000 + b"]" * 100_000),
        ({}, b'{"data": ["\xff"]}'),
    ],
    ids=["undecodable-encoding", "nested-too-deep", "not-utf8"],
)
def test_unreadable_answers_raise_the_connector_error(platform, connector, headers, body):
    platform.script("GET", "/api/v1/modules", httpx.Response(200, headers=headers, stream=httpx.ByteStream(body)))
    with pytest.raises(TavoConnectorError, match="connector platform answer"):
        connector.get_available_modules(max_attempts=3)
    assert len(platform.requests) == 1


def bounded_connector(platform, **bounds):
    return TavoConnector(api_base_url=BASE_URL, api_key=KEY, retry_delay=0, transport=httpx.MockTransport(platform),
                         **bounds)


def test_an_answer_over_the_size_bound_is_refused(platform):
    platform.script("GET", "/api/v1/modules", (200, {"data": ["x" * 2000]}))
    with pytest.raises(TavoConnectorError, match=r"larger than 1000 bytes \(raise max_answer_bytes to allow more\)"):
        bounded_connector(platform, max_answer_bytes=1000).get_available_modules(max_attempts=3)
    assert len(platform.requests) == 1


def test_one_budget_bounds_the_answers_it_is_handed_together(platform, connector):
    page = {"data": ["x" * 300]}
    platform.script("POST", "/api/v1/actions/github/list_issues", (200, page))
    budget = AnswerBudget(max_bytes=1000)
    for _ in range(3):
        assert connector.execute("github", "list_issues", budget=budget)[0] == page
    assert 900 < budget.bytes_used <= 1000
    with pytest.raises(TavoConnectorError, match="answers of this call are larger than 1000 bytes together"):
        connector.execute("github", "list_issues", budget=budget)
    # Without a budget each answer has the client's own bounds.
    assert connector.execute("github", "list_issues")[0] == page


def test_an_error_answer_is_not_charged_to_the_budget(platform, connector):
    platform.script("POST", "/api/v1/actions/github/get_pull", (404, {"error": "x" * 900}))
    budget = AnswerBudget(max_bytes=1000)
    with pytest.raises(TavoConnectorError, match="answered 404"):
        connector.execute("github", "get_pull", budget=budget)
    assert (budget.bytes_used, budget.elements_used) == (0, 0)


@pytest.mark.parametrize(
    ("bounds", "message"),
    [
        ({"max_answer_bytes": 0}, "^max_answer_bytes must be an integer of at least 1, got 0$"),
        ({"max_answer_bytes": 1.5}, "^max_answer_bytes must be an integer of at least 1, got 1.5$"),
        ({"max_answer_elements": True}, "^max_answer_elements must be an integer of at least 1, got True$"),
    ],
)
def test_unusable_bounds_are_refused_at_construction(platform, bounds, message):
    with pytest.raises(ValueError, match=message):
        bounded_connector(platform, **bounds)


def test_the_element_bound_follows_the_byte_bound(platform):
    # Some 4.3 MB of small records: more than a million elements, an eighth of the default byte bound.
    records = [{"i": n % 10, "a": [n % 7]} for n in range(270_000)]
    text = json.dumps({"data": records}, separators=(",", ":"))
    assert 4_000_000 < len(text) < 4_500_000
    platform.script("POST", "/api/v1/actions/github/list_issues", httpx.Response(200, content=text.encode()))
    assert bounded_connector(platform).execute("github", "list_issues")[0]["data"] == records
    with pytest.raises(TavoConnectorError, match=f"more than {len(text) * 2 // 8} JSON elements"):
        bounded_connector(platform, max_answer_bytes=len(text) * 2).execute("github", "list_issues")
    assert AnswerBudget(max_bytes=8 * 1000).max_elements == 1000




ELEMENTS_BOUND = 10


def _eight_entries(entry):
    # `{`, `"d"`, `[` and seven commas: ten elements.
    return '{"d": [%s]}' % ", ".join([entry] * 8)


@pytest.mark.parametrize(
    ("text", "encoding", "accepted"),
    [
        (_eight_entries("0"), "utf-8", True),
        (_eight_entries("0") + " ", "utf-16", True),
        ('{"d": ["{[,{[,\\"{[,{[,{[,", 0, 0, 0, 0, 0, 0]}', "utf-8", True),
        ('{"d": [0, 0, 0, 0, 0, 0, 0, 0, 0]}', "utf-8", False),
        ('{"d": [0, 0, 0, 0, 0, 0, 0, 0, 0]}', "utf-16", False),
        ('{"d": [[], [], [], [], [], [], [], []]}', "utf-8", False),
        ('{"d": ["a", "b", "c", "d", 0]}', "utf-8", False),
    ],
    ids=["at-bound", "at-bound-utf16", "punctuation-inside-strings", "one-past", "one-past-utf16", "empty-arrays",
         "strings"],
)
def test_an_answer_with_too_many_elements_is_refused_before_parsing(platform, text, encoding, accepted):
    # Each element costs tens of bytes once parsed, whatever its size as text.
    connector = bounded_connector(platform, max_answer_elements=ELEMENTS_BOUND)
    answer = httpx.Response(200, headers={"content-type": "application/json"}, content=text.encode(encoding))
    platform.script("POST", "/api/v1/actions/github/get_pull", answer)
    if accepted:
        assert connector.execute("github", "get_pull")[0] == json.loads(text)
    else:
        with pytest.raises(TavoConnectorError, match="more than 10 JSON elements") as caught:
            connector.execute("github", "get_pull")
        assert caught.value.status_code == 200
        assert "raise max_answer_elements to allow more" in str(caught.value)
    assert len(platform.requests) == 1


def test_a_trickling_answer_ends_at_the_timeout(loopback_platform):
    body = json.dumps({"data": ["github"]}).encode()

    def trickle(handler):
        # About 4 s in all, one byte every 0.2 s.
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        for index in range(len(body)):
            if loopback_platform.stopping.is_set():
                return
            handler.wfile.write(body[index : index + 1])
            handler.wfile.flush()
            time.sleep(0.2)

    # Every single read comes well within the time-out; the whole answer does not.
    connector = TavoConnector(api_base_url=loopback_platform(trickle), api_key=KEY, timeout=0.5, retry_delay=0)
    with pytest.raises(TavoConnectorError, match="unreachable: ReadTimeout: answer not complete after 0.5 s"):
        connector.get_available_modules(max_attempts=1)


@pytest.mark.parametrize(
    ("call", "requests_seen"),
    [
        # The action may have run (a message sent, an issue opened): running it again could do it twice.
        (lambda c: c.execute("google_mail", "send_email", max_attempts=3, input_={"to": "a@example.com"}), 1),
        (lambda c: c.get_available_modules(max_attempts=3), 3),
    ],
    ids=["action-not-repeated", "listing-repeated"],
)
def test_platform_dying_mid_answer(loopback_platform, call, requests_seen):
    seen = []

    def die_mid_answer(handler):
        seen.append(handler.path)
        handler.send_response(200)
        handler.send_header("Content-Length", "100")
        handler.end_headers()
        handler.wfile.write(b'{"data"')
        handler.wfile.flush()
        handler.connection.shutdown(socket.SHUT_RDWR)

    connector = TavoConnector(api_base_url=loopback_platform(die_mid_answer), api_key=KEY, retry_delay=0)
    with pytest.raises(TavoConnectorError, match="RemoteProtocolError"):
        call(connector)
    assert len(seen) == requests_seen


def test_an_action_is_tried_again_when_the_platform_never_got_it(caplog, free_port):
    connector = TavoConnector(api_base_url=f"http://127.0.0.1:{free_port()}/api", api_key=KEY, retry_delay=0)
    with caplog.at_level(logging.WARNING), pytest.raises(TavoConnectorError, match="ConnectError") as caught:
        connector.execute("github", "get_pull", max_attempts=2, input_={})
    assert "failed (attempt 1 / 2)" in caplog.text
    assert "not tried again" not in str(caught.value)


def _http_date(seconds_ahead: float) -> str:
    return email.utils.formatdate(time.time() + seconds_ahead, usegmt=True)


@pytest.mark.parametrize(
    ("call", "status", "retry_after", "least_gap", "requests_seen"),
    [
        (lambda c: c.get_available_modules(max_attempts=3), 503, "2", 2, 2),
        (lambda c: c.execute("github", "get_pull", max_attempts=3), 429, "2", 2, 2),
        # A date has whole seconds: two seconds ahead is one to two from now.
        (lambda c: c.get_available_modules(max_attempts=3), 503, lambda: _http_date(2), 0.9, 2),
        (lambda c: c.get_available_modules(max_attempts=3), 429, "soon", 0, 2),
        # Digits of other scripts are no number of seconds: the byte 0xB2 ("²"), an Arabic-Indic three in UTF-8.
        (lambda c: c.get_available_modules(max_attempts=3), 503, "\xb2", 0, 2),
        (lambda c: c.execute("github", "get_pull", max_attempts=3), 429, "٣".encode().decode("latin-1"), 0, 2),
        # One past the longest wait granted: trying sooner than asked would only spend an attempt.
        (lambda c: c.get_available_modules(max_attempts=3), 503, "3", None, 1),
        (lambda c: c.execute("github", "get_pull", max_attempts=3), 429, "3600", None, 1),
    ],
    ids=["seconds-read", "seconds-action", "http-date", "unreadable", "superscript-two", "other-script-digit",
         "one-past-the-bound", "an-hour"],
)
def test_a_busy_platform_is_tried_again_no_sooner_than_it_asks(loopback_platform, monkeypatch, call, status,
                                                               retry_after, least_gap, requests_seen):
    monkeypatch.setattr(connector_module, "MAX_RETRY_AFTER", 2.0)
    seen = []

    def busy_once(handler):
        seen.append(time.monotonic())
        body = json.dumps({"data": ["github"]} if len(seen) > 1 else {"error": "busy"}).encode()
        handler.send_response(200 if len(seen) > 1 else status)
        if len(seen) == 1:
            handler.send_header("Retry-After", retry_after() if callable(retry_after) else retry_after)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    connector = TavoConnector(api_base_url=loopback_platform(busy_once), api_key=KEY, retry_delay=0)
    if requests_seen == 1:
        with pytest.raises(TavoConnectorError, match=f"{status}: busy \\(the platform asked to wait \\d+ s"):
            call(connector)
    else:
        call(connector)
        assert seen[1] - seen[0] >= least_gap
    assert len(seen) == requests_seen


def test_client_errors_are_not_retried(platform, connector):
    platform.script("POST", "/api/v1/actions/github/get_pull", (401, {"error": "bad key"}))
    with pytest.raises(TavoConnectorError, match="401: bad key"):
        connector.execute("github", "get_pull", max_attempts=5, input_={})
    assert len(platform.requests) == 1


@pytest.mark.parametrize(
    ("answer", "call"),
    [
        ((200, ["not", "an", "object"]), lambda c: c.execute("github", "get_pull")),
        ((200, {"data": [1, 2]}), lambda c: c.get_available_modules()),
        ((200, {"items": []}), lambda c: c.get_available_modules()),
    ],
)
def test_malformed_answers_raise(platform, connector, answer, call):
    platform.answers = {key: [answer] for key in [("POST", "/api/v1/actions/github/get_pull"), ("GET", "/api/v1/modules")]}
    with pytest.raises(TavoConnectorError):
        call(connector)
    assert len(platform.requests) == 1


@pytest.mark.parametrize(
    ("base_url", "key", "message"),
    [
        ("", KEY, "api_base_url"),
        ("platform.test/api", KEY, "api_base_url"),
        ("ftp://platform.test", KEY, "api_base_url"),
        # The endpoints' paths go after the base URL: a query or a fragment would take them in.
        ("https://platform.test/api?who=team", KEY, "api_base_url 'https://platform.test/api \\(the rest of its address not shown\\)' holds a query"),
        ("https://platform.test/api?token=S3CRETQ", KEY, "api_base_url 'https://platform.test/api \\(the rest of its address not shown\\)' holds a query"),
        ("https://platform.test/api#S3CRETQ", KEY, "api_base_url 'https://platform.test/api \\(the rest of its address not shown\\)' holds a query"),
        # A key pasted in its place is named by its length; an address without a scheme is shown.
        ("S3CRETkeyWithNoShape0123456789", KEY, "got '\\(a text of 30 characters, not shown\\)'$"),
        ("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTM0NSRVQifQ.S3CRETsig0123456789", KEY, "got '\\(a text of 63 characters"),
        ("platform.test:8000/api", KEY, "got 'platform.test:8000/api'$"),
        # One of megabytes is named cut where a path's segment ends, with its length.
        ("https://platform.test/" + "seg/" * 1_000_000 + "?q", KEY,
         "^api_base_url 'https://platform.test/(seg/){40,45}seg… \\(an address of 4000024 characters\\)' holds a query"),
        # The HTTP client takes these and fails every call late.
        ("http://:8000/api", KEY, "api_base_url 'http://:8000/api' is not a valid URL: it names no host"),
        ("http://alice:S3CRETQ@platform.test:65536/api", KEY, "'http://\\*\\*\\*@platform.test:65536/api' is not a valid URL: its port 65536 is past 65535"),
        ("http://platform.test:98765432109876543210/api", KEY, "'http://platform.test \\(the rest of its address not shown\\)' is not a valid URL: its port \\(20 digits\\) is past 65535$"),
        ("https://platform.test/" + "a/" * 40_000, KEY, "is not a valid URL: it is longer than the 65,536 characters"),
        ("http://platform.test:-1/api", KEY, "'http://platform.test:-1/api' is not a valid URL: its port -1 is not between 0 and 65535"),
        # A blank in the host or before the port: the HTTP client reads past it, or fails every call late.
        ("http://127.0.0.1 :8000/api", KEY, "'http://127.0.0.1 :8000/api' is not a valid URL: a blank stands in its host"),
        ("http://platform.test: 8000/api", KEY, "is not a valid URL: a blank stands in its host or port"),
        ("http://platform.test:\u00a08000/api", KEY, "is not a valid URL: a blank stands in its host or port"),
        ("http://platform .test/api", KEY, "is not a valid URL: a blank stands in its host or port"),
        ("https://platform.test/api#team", KEY, "api_base_url .* holds a query or a fragment"),
        ("https://platform.test/api?", KEY, "api_base_url .* holds a query or a fragment"),
        (BASE_URL, None, "api_key"),
        (BASE_URL, "", "api_key"),
    ],
)
def test_construction_refuses_bad_settings(base_url, key, message):
    with pytest.raises(ValueError, match=message):
        TavoConnector(api_base_url=base_url, api_key=key)


# Base URLs holding a password, refused with the reason and the password masked: one whose password holds a raw "/"
# or "#" reads two ways (the HTTP client would send its tail as the path, to a host named after the user), ones the
# HTTP client cannot read, one of another scheme.
REFUSED_BASE_URLS = {
    "a raw slash after a port's digits": ("http://alice:1234/K9s3cr3t@localhost/v1", "reads two ways", "K9s3cr3t"),
    "a raw slash": ("http://alice:pa/ssK9s3cr3t@localhost/v1", "reads two ways", "ssK9s3cr3t"),
    "a raw slash, then a host of digits alone": ("http://alice:pa/ssK9s3cr3t@10", "reads two ways", "ssK9s3cr3t"),
    "a port's digits and a raw slash, then a host of digits alone": ("http://alice:12/K9s3cr3t@10", "reads two ways",
                                                                    "K9s3cr3t"),
    "a port of letters": ("http://alice:s3cr3tPW99@h.example:8x/", "not a valid URL", "s3cr3tPW99"),
    "a broken address": ("http://alice:s3cr3tPW99@[::1/v1", "not a valid URL", "s3cr3tPW99"),
    "a raw hash": ("https://alice:1#K9s3cr3t@platform.example/api", "reads two ways", "K9s3cr3t"),
    "another scheme": ("ftp://alice:s3cr3tPW99@h.example/", "absolute http", "s3cr3tPW99"),
}


@pytest.mark.parametrize(("base_url", "message", "password"), REFUSED_BASE_URLS.values(), ids=REFUSED_BASE_URLS.keys())
def test_base_urls_reading_two_ways_are_refused_without_showing_the_password(base_url, message, password):
    with pytest.raises(ValueError, match=message) as caught:
        TavoConnector(api_base_url=base_url, api_key=KEY)
    shown = "".join(traceback.format_exception(caught.value))
    assert password not in shown and "***@" in str(caught.value)


@pytest.mark.parametrize(("base_url", "authorization"), [
    ("https://alice:Pw0rd9x%2F@platform.test/api/v1", "Basic YWxpY2U6UHcwcmQ5eC8="),
    ("https://alice@platform.test/api/v1", "Basic YWxpY2U6"),
    ("https://@platform.test/api/v1", f"Bearer {KEY}"),
    ("https://platform.test/api/v1", f"Bearer {KEY}"),
], ids=["user and password", "user alone", "empty user part", "none"])
def test_a_base_urls_user_part_goes_as_the_header_the_http_client_made_of_it(platform, base_url, authorization):
    connector = TavoConnector(api_base_url=base_url, api_key=KEY, retry_delay=0, transport=httpx.MockTransport(platform))
    platform.script("GET", "/api/v1/modules", (200, {"data": ["github"]}))

    assert connector.get_available_modules(max_attempts=1) == ["github"]
    (request,) = platform.requests
    assert str(request.url) == "https://platform.test/api/v1/modules"
    assert request.headers["authorization"] == authorization


def test_a_base_urls_password_is_sent_but_never_shown(platform):
    connector = TavoConnector(api_base_url="https://alice:Pw0rd9x%2F@platform.test/api/v1", api_key=KEY,
                              retry_delay=0, transport=httpx.MockTransport(platform))
    platform.script("GET", "/api/v1/modules", (200, {"data": ["github"]}))

    assert connector.get_available_modules(max_attempts=1) == ["github"]
    (request,) = platform.requests
    assert request.url.host == "platform.test"
    assert repr(connector) == str(connector) == "TavoConnector(api_base_url='https://***@platform.test/api/v1')"


@pytest.mark.parametrize(
    "key",
    [KEY + "\n", " " + KEY, KEY + "\t", "sk-s\u00e9cret", "sk-\x00x"],
    ids=["line-break-after", "blank-before", "tab-after", "non-ascii", "control"],
)
def test_keys_that_cannot_travel_in_a_header_are_refused_without_showing_them(key, caplog):
    with caplog.at_level(logging.DEBUG), pytest.raises(ValueError, match="api_key") as caught:
        TavoConnector(api_base_url=BASE_URL, api_key=key)
    assert key.strip() not in str(caught.value)
    assert key.strip() not in caplog.text


@pytest.mark.parametrize(
    ("setting", "value"),
    [("timeout", "30"), ("timeout", 0), ("timeout", -1.0), ("timeout", float("nan")), ("retry_delay", None),
     ("retry_delay", -0.5), ("retry_delay", float("inf"))],
)
def test_unusable_timings_are_refused_at_construction(setting, value):
    # A time-out given as text used to fail only at the first call, deep inside the HTTP layer.
    with pytest.raises(ValueError, match=f"{setting} must be a number of seconds"):
        TavoConnector(api_base_url=BASE_URL, api_key=KEY, **{setting: value})


@pytest.mark.parametrize("attempts", [0, -1, 1.5, True])
def test_bad_attempt_counts_are_refused(connector, attempts):
    with pytest.raises(ValueError, match="max_attempts"):
        connector.get_available_modules(max_attempts=attempts)


def test_key_is_never_shown(platform, connector, caplog):
    platform.script("GET", "/api/v1/modules", (500, {"error": "boom"}))
    with caplog.at_level(logging.DEBUG), pytest.raises(TavoConnectorError) as caught:
        connector.get_available_modules(max_attempts=3)
    assert caplog.records, "retries are logged"
    assert KEY not in caplog.text
    assert KEY not in str(caught.value)
    assert KEY not in repr(connector)


# A key and a password of no shape a masker knows, which only their values can hide.
PLAIN_KEY = "plainKeyNoPrefix7Q2w9ZxK"
PLAIN_PASSWORD = "plainPw/NoShape42"
ECHOING_URL = f"https://alice:{quote(PLAIN_PASSWORD, safe='')}@platform.test/api/v1"
# What the client sends for the URL's user part: the Basic token of "alice:<password>".
BASIC_TOKEN = base64.b64encode(f"alice:{PLAIN_PASSWORD}".encode()).decode()
# A user part with no password, a token of its own: the client sends it as the Basic token of "<token>:".
USER_TOKEN = "plainUserTok/NoShape58"
USER_TOKEN_URL = f"https://{quote(USER_TOKEN, safe='')}@platform.test/api/v1"
USER_TOKEN_BASIC = base64.b64encode(f"{USER_TOKEN}:".encode()).decode()
ACTION_PATH = "/api/v1/actions/github/get_pull"


@pytest.mark.parametrize(
    ("answer", "call", "url"),
    [
        ((401, {"error": f"invalid key: {PLAIN_KEY}"}), "read", ECHOING_URL),
        ((401, {"error": f"invalid key: {PLAIN_KEY}"}), "action", ECHOING_URL),
        ((503, {"error": f"busy, retry with {PLAIN_KEY}"}), "read", ECHOING_URL),
        ((403, {"error": f"bad password {PLAIN_PASSWORD} or {quote(PLAIN_PASSWORD, safe='')}"}), "read", ECHOING_URL),
        # The key straddling the cut: hidden whole before it, no start of it left.
        ((403, {"error": "x" * (MAX_ERROR_DETAIL_CHARS - 10) + PLAIN_KEY}), "read", ECHOING_URL),
        (httpx.ConnectError(f"proxy refused key {PLAIN_KEY}"), "read", ECHOING_URL),
        (httpx.ReadError(f"proxy dropped key {PLAIN_KEY}"), "action", ECHOING_URL),
        ((403, {"error": f"invalid key: {PLAIN_KEY}"}), "generated-tool", ECHOING_URL),
        ((401, {"error": f"credentials {BASIC_TOKEN} refused"}), "read", ECHOING_URL),
        ((401, {"error": f"credentials {BASIC_TOKEN} refused"}), "generated-tool", ECHOING_URL),
        ((401, {"error": f"credentials {USER_TOKEN_BASIC} refused"}), "read", USER_TOKEN_URL),
        ((401, {"error": f"credentials {USER_TOKEN}: refused"}), "action", USER_TOKEN_URL),
        ((401, {"error": f"token {quote(USER_TOKEN, safe='')} refused"}), "generated-tool", USER_TOKEN_URL),
    ],
    ids=["401-read", "401-action", "503-retried", "password", "key-at-the-cut", "unreachable", "dropped-action",
         "generated-tool", "basic-token", "basic-token-generated-tool", "user-only-basic-token",
         "user-only-decoded-pair", "user-only-generated-tool"],
)
def test_the_platforms_echo_of_the_clients_own_secrets_is_hidden_by_value(platform, caplog, answer, call, url):
    platform.script("GET", "/api/v1/modules", answer)
    platform.script("POST", ACTION_PATH, answer)
    platform.script("GET", "/api/v1/modules/github/endpoints", (200, {"data": [{"name": "get_pull"}]}))
    transport = httpx.MockTransport(platform)
    with caplog.at_level(logging.DEBUG):
        if call == "generated-tool":
            (tool,) = TAVOConnectorToolGenerator(
                api_base_url=url, api_key=PLAIN_KEY, app_name="github", transport=transport
            ).generate_tools()
            shown = tool.invoke({})
        else:
            connector = TavoConnector(api_base_url=url, api_key=PLAIN_KEY, retry_delay=0, transport=transport)
            with pytest.raises(TavoConnectorError) as caught:
                if call == "read":
                    connector.get_available_modules(max_attempts=2)
                else:
                    connector.execute("github", "get_pull", max_attempts=2, input_={})
            shown = str(caught.value)
    assert "***" in shown
    for secret in (PLAIN_KEY, PLAIN_KEY[:10], PLAIN_PASSWORD, quote(PLAIN_PASSWORD, safe=""), BASIC_TOKEN,
                   USER_TOKEN, quote(USER_TOKEN, safe=""), USER_TOKEN_BASIC):
        assert secret not in shown and secret not in caplog.text


def test_generated_tools_call_their_endpoint(platform):
    schema = {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}
    platform.script(
        "GET",
        "/api/v1/modules/twitter/endpoints",
        (200, {"data": [{"name": "tweet_search", "description": "Search tweets.", "input_schema": schema}, {"name": "get_users"}]}),
    )
    platform.script("POST", "/api/v1/actions/twitter/tweet_search", (200, {"data": ["t1"]}))
    generator = TAVOConnectorToolGenerator(
        api_base_url=BASE_URL, api_key=KEY, app_name="twitter", transport=httpx.MockTransport(platform)
    )

    search, users = generator.generate_tools()

    assert (search.name, search.description, search.args) == ("twitter_tweet_search", "Search tweets.", schema["properties"])
    assert users.name == "twitter_get_users" and "get_users" in users.description
    assert search.invoke({"query": "qorv"}) == {"data": ["t1"]}
    assert platform.bodies()[-1] == {"query": "qorv"}


def names_tried_in_turn(names):
    """The naming rule at its plainest: each repeat tries "_2", "_3", ... from 2 until one is free."""
    taken, unique = set(), []
    for name in names:
        candidate, number = name, 2
        while candidate in taken:
            suffix = f"_{number}"
            candidate = name[: MAX_TOOL_NAME_LENGTH - len(suffix)] + suffix
            number += 1
        taken.add(candidate)
        unique.append(candidate)
    return unique


STEM = "s" * 60  # names of 64 characters and more share their stem once cut for a suffix
NAME_LISTINGS = {
    "repeats": ["a", "a", "b", "a", "b", "a"],
    "suffixed-name-listed-first": ["a_2", "a", "a", "a_3", "a", "a"],
    "suffixed-name-listed-after": ["a", "a", "a_2", "a_3", "a", "a_2", "a_2"],
    "into-two-digits": ["a"] * 12 + ["a_12", "a", "a_10_2", "a_10", "a"],
    "long-names-sharing-a-stem": [STEM + "abcd", STEM + "abce", STEM + "abcd", STEM + "abce", STEM[:58] + "ab_2",
                                  STEM + "abcd", STEM[:62] + "_2", STEM + "abcf"],
    "long-and-two-digit-suffixes": [STEM + "abcd"] * 12 + [STEM + "abce"] * 3 + [STEM[:61] + "_10", STEM + "abcd"],
    "longer-than-allowed": ["y" * 70, "y" * 70, "y" * 62 + "_2", "y" * 70, ""],
    "empty-names": ["", "", "_2", ""],
    "mixed-at-random": random.Random(7).choices(
        ["a", "a_2", "a_2_2", "b", STEM + "ab", STEM + "ac", STEM[:61] + "_2"], k=400
    ),
}


@pytest.mark.parametrize("names", NAME_LISTINGS.values(), ids=NAME_LISTINGS.keys())
def test_repeated_names_get_the_lowest_free_number(names):
    unique = unique_tool_names(names)
    assert unique == names_tried_in_turn(names)
    assert len(set(unique)) == len(names)


def test_naming_repeats_takes_time_linear_in_their_count():
    # Trying again from 2 for every repeat took 51 s for 20,000 endpoints of one name: twice the names took
    # four times as long, where it takes about twice as long now (best of five runs each, in CPU time). Four times
    # the names, against a bound of eight: a loaded machine made twice the names cost 3.3 times the CPU time, and a
    # quadratic naming costs sixteen times.
    def best_time(count):
        names = ["github_search"] * count + [STEM + f"{i:04d}" for i in range(count // 10)] * 2
        times = []
        gc.disable()  # a collection in one run and not the other would weigh more than the naming
        try:
            for _ in range(5):
                start = time.process_time()
                unique = unique_tool_names(names)
                times.append(time.process_time() - start)
        finally:
            gc.enable()
        assert unique[count - 1] == f"github_search_{count}" and len(set(unique)) == len(names)
        return min(times)

    assert best_time(40_000) < 8 * best_time(10_000)


def test_generated_tool_names_are_distinct_and_short_enough(platform):
    long_endpoint = "list_review_comments_of_every_pull_request_for_the_authenticated_user"
    endpoints = ["get.pull", "get_pull", "get pull", long_endpoint, long_endpoint + "_2"]
    platform.script("GET", "/api/v1/modules/github/endpoints", (200, {"data": [{"name": e} for e in endpoints]}))
    for endpoint in endpoints:
        platform.script("POST", "/api/v1/actions/github/" + quote(endpoint, safe=""), (200, {"data": endpoint}))
    tools = TAVOConnectorToolGenerator(
        api_base_url=BASE_URL, api_key=KEY, app_name="github", transport=httpx.MockTransport(platform)
    ).generate_tools()

    shortened = ("github_" + long_endpoint)[:64]
    assert [tool.name for tool in tools] == [
        "github_get_pull", "github_get_pull_2", "github_get_pull_3", shortened, shortened[:62] + "_2"
    ]
    # Each tool still runs its own endpoint.
    assert [tool.invoke({}) for tool in tools] == [{"data": endpoint} for endpoint in endpoints]


LONG_ERROR = "x" * MAX_ERROR_DETAIL_CHARS + "tail of a 10 MB page"


@pytest.mark.parametrize(
    ("error", "answer"),
    [
        ("not connected", "connector platform answered 403: not connected"),
        ("x" * MAX_ERROR_DETAIL_CHARS, "connector platform answered 403: " + "x" * MAX_ERROR_DETAIL_CHARS),
        (LONG_ERROR, "connector platform answered 403: " + "x" * MAX_ERROR_DETAIL_CHARS
         + "... (20 more characters left out)"),
    ],
    ids=["short", "at-the-bound", "cut"],
)
def test_generated_tool_reports_failure_as_its_answer(platform, error, answer):
    platform.script("GET", "/api/v1/modules/github/endpoints", (200, {"data": [{"name": "get_pull"}]}))
    platform.script("POST", "/api/v1/actions/github/get_pull", (403, {"error": error}))
    (tool,) = TAVOConnectorToolGenerator(
        api_base_url=BASE_URL, api_key=KEY, app_name="github", transport=httpx.MockTransport(platform)
    ).generate_tools()
    assert tool.invoke({}) == answer


# The client alone, under a host's root handler: the base URL's user part travels as a Basic header, so no library's
# own record (httpx's "HTTP Request: ..." line, httpcore's at DEBUG) holds the password.
HOST_ROOT_HANDLER_SCRIPT = """
import base64, http.server, json, logging, sys, threading
from tavo_connectors import TavoConnector

logging.basicConfig(level=sys.argv[1], stream=sys.stdout, format="%(name)s | %(message)s")
seen = []

class Platform(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        seen.append((self.path, self.headers.get("Authorization")))
        body = json.dumps({"data": ["github"]}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Platform)
threading.Thread(target=server.serve_forever, daemon=True).start()
url = f"http://alice:{sys.argv[2]}@127.0.0.1:{server.server_port}/api"
print("MODULES", TavoConnector(api_base_url=url, api_key="sk-platform-key").get_available_modules(max_attempts=1))
(path, authorization), = seen
print("SENT", path, base64.b64decode(authorization.removeprefix("Basic ")).decode())
server.shutdown()
"""


@pytest.mark.parametrize("level", ["INFO", "DEBUG"])
def test_a_base_urls_password_travels_as_a_header_and_no_librarys_record_holds_it(level):
    done = subprocess.run(
        [sys.executable, "-c", HOST_ROOT_HANDLER_SCRIPT, level, "Pw0rd9x%2FS3CRET"],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "MODULES ['github']" in done.stdout and "SENT /api/modules alice:Pw0rd9x/S3CRET" in done.stdout
    written = done.stdout.replace("alice:Pw0rd9x/S3CRET", "")  # the platform's own print of what it received
    assert "HTTP Request: GET http://127.0.0.1:" in written and "S3CRET" not in written + done.stderr
