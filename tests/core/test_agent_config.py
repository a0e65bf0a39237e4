import httpx
import pytest
from a2a.types import AgentCard
from pydantic import ValidationError
from qorv_core.text_masking import mask_base_url
from qorv_core.utils.retry import RetryConfig
from qorv_inference.builder import build_lm_invoker
from qorv_inference.schema import ModelId, printable_model

from qorv_agents.agent.types import (
    A2AClientConfig,
    AgentConfig,
    BaseAgentConfig,
    HttpxClientOptions,
    StreamMode,
)
from tests.record_shapes import Entry, Header, HeaderModel, HeaderRecord, Login

CARD = {
    "name": "weather",
    "description": "Tells the weather.",
    "url": "http://127.0.0.1:9999/",
    "version": "1.0",
    "capabilities": {},
    "default_input_modes": ["text"],
    "default_output_modes": ["text"],
    "skills": [],
}

SECRET = "sk-test-0123456789"


def test_stream_modes_equal_their_text():
    assert [StreamMode.VALUES, StreamMode.CUSTOM] == ["values", "custom"]


def test_httpx_options_timeout_and_extra_keys():
    assert HttpxClientOptions().timeout == 30.0
    assert HttpxClientOptions(timeout=None).timeout is None
    options = HttpxClientOptions(timeout=5, verify=False)
    assert options.model_dump() == {"timeout": 5.0, "verify": False}
    # discovery drops None values, so a None timeout leaves the client's own default in force
    assert HttpxClientOptions(timeout=None, verify=False).model_dump(exclude_none=True) == {"verify": False}


def test_a2a_client_config_defaults_are_per_record():
    first, second = A2AClientConfig(), A2AClientConfig()
    assert first.discovery_urls is None and first.known_agents == {}
    assert first.httpx_client_options == HttpxClientOptions()
    first.known_agents["x"] = AgentCard.model_validate(CARD)
    assert second.known_agents == {}
    assert first.httpx_client_options is not second.httpx_client_options


def test_a2a_client_config_validates_cards_and_drops_extra_keys():
    config = A2AClientConfig(known_agents={"weather": CARD}, httpx_client_options=None, unknown=1)
    assert isinstance(config.known_agents["weather"], AgentCard)
    assert config.httpx_client_options is None
    assert "unknown" not in config.model_dump()
    with pytest.raises(ValidationError, match="known_agents"):
        A2AClientConfig(known_agents={"broken": {"name": "only a name"}})


@pytest.mark.parametrize("record", [BaseAgentConfig, AgentConfig])
def test_agent_configs_keep_extra_keys(record):
    config = record(planner="fast")
    assert config.planner == "fast" and config.model_dump()["planner"] == "fast"


def test_agent_config_fields_in_order_and_all_none():
    dump = AgentConfig().model_dump()
    assert list(dump) == [
        "tools",
        "default_hyperparameters",
        "lm_name",
        "lm_hyperparameters",
        "lm_provider",
        "lm_base_url",
        "lm_api_key",
        "lm_retry_config",
    ]
    assert set(dump.values()) == {None}


def test_agent_config_stores_retry_config_unchanged():
    retry = RetryConfig(max_retries=1, timeout=2.0)
    assert AgentConfig(lm_retry_config=retry).lm_retry_config is retry


@pytest.mark.parametrize(
    ("config", "read"),
    [
        (AgentConfig(lm_name="gpt-4o", lm_api_key=SECRET), lambda config: config.lm_api_key),
        (AgentConfig(lm_name="gpt-4o", api_key=SECRET), lambda config: config.api_key),
        (BaseAgentConfig(lm_name="gpt-4o", clientSecret=SECRET), lambda config: config.clientSecret),
        (AgentConfig(lm_name="gpt-4o", provider={"openai": {"token": SECRET}}), lambda config: config.provider["openai"]["token"]),
    ],
    ids=["declared key", "undeclared key", "undeclared secret", "nested key"],
)
def test_api_key_is_readable_but_not_shown(config, read):
    assert read(config) == SECRET
    assert type(read(config)) is str
    for text in (repr(config), str(config), repr([config]), repr({"config": config})):
        assert SECRET not in text
        assert "gpt-4o" in text


# A tool's parameters describe a property named like a credential: the schema stays readable, any literal in it
# (a default, an example) is hidden as a credential's value is.
TOOL_SCHEMA = {"type": "object", "required": ["api_key"], "properties": {
    "api_key": {"type": "string", "description": "the service key", "default": SECRET, "examples": [SECRET]},
    "password": {"anyOf": [{"type": "string"}, {"type": "null"}], "title": "Password"},
}}


@pytest.mark.parametrize(
    ("config", "shown", "hidden"),
    [
        (BaseAgentConfig(tools=[{"name": "login", "parameters": TOOL_SCHEMA}]),
         ["'api_key': {'type': 'string', 'description': 'the service key', 'default': '***', 'examples': '***'}",
          "'password': {'anyOf': [{'type': 'string'}, {'type': 'null'}], 'title': 'Password'}"], []),
        (AgentConfig(api_key={"type": "string", "value": SECRET}), [], ["'api_key': '***'", "api_key='***'"]),
        (AgentConfig(provider={"token": {"value": SECRET}}), ["'token': '***'"], []),
        (AgentConfig(sort_key=3, page_key=9999, api_key=12345, secret_key=4821, otpKey=12, totp_key=4821, passkey=7),
         ["sort_key=3", "page_key=9999", "api_key='***'", "secret_key='***'", "otpKey='***'", "totp_key='***'",
          "passkey='***'"], []),
    ],
    ids=["tool's schema", "a mapping with another key", "a mapping with no schema keyword", "numbers under key names"],
)
def test_schemas_and_small_numbers_under_credential_names_stay_readable(config, shown, hidden):
    text = repr(config)
    assert SECRET not in text
    assert all(part in text for part in shown)
    assert not hidden or any(part in text for part in hidden)


def test_agent_config_refuses_wrong_types():
    with pytest.raises(ValidationError, match="lm_retry_config"):
        AgentConfig(lm_retry_config={"max_retries": -1})


# Passwords hold a raw "@", as the HTTP client reads them: the user part runs to the last "@" before the host.
PROXY = "http://alice:pw@S3CRET@proxy.internal:3128"
BASE_URL = "https://alice:pw@S3CRET@llm.internal/v1?api-key=K-S3CRET&region=eu"


@pytest.mark.parametrize(
    ("record", "kept"),
    [
        (HttpxClientOptions(proxy=PROXY, params={"api_key": "K-S3CRET", "q": "x"}), "proxy.internal:3128"),
        (HttpxClientOptions(mounts={"https://": PROXY}), "proxy.internal:3128"),
        (A2AClientConfig(httpx_client_options={"proxy": PROXY, "params": {"token": "K-S3CRET"}}), "proxy.internal"),
        (A2AClientConfig(discovery_urls=[BASE_URL]), "llm.internal/v1?api-key=***&region=eu"),
        (AgentConfig(lm_base_url=BASE_URL), "https://***@llm.internal/v1?api-key=***&region=eu"),
        (HttpxClientOptions(proxy=httpx.Proxy(BASE_URL), base_url=httpx.URL(BASE_URL)), "llm.internal/v1?api-key=***"),
        (
            A2AClientConfig(known_agents={"remote": AgentCard.model_validate({**CARD, "url": BASE_URL})}),
            "url='https://***@llm.internal/v1?api-key=***&region=eu'",
        ),
        # a password holding a blank, then a raw "/" or a line break, under an undeclared key
        (AgentConfig(openai_base_url="http://alice:my S3CRET/x@llm.internal/v1"), "openai_base_url='http://***@llm.internal/v1'"),
        (BaseAgentConfig(base_url="http://:my\nS3CRET@llm.internal/v1"), "base_url='http://***@llm.internal/v1'"),
        (HttpxClientOptions(base_url="https://alice:my\rS3CRET@llm.internal/v1"), "base_url='https://***@llm.internal/v1'"),
        # every URL of such a setting, wherever it stands and however it is nested
        (AgentConfig(openai_base_url=" http://alice:my S3CRET/x@llm.internal/v1"), "openai_base_url=' http://***@llm.internal/v1'"),
        (AgentConfig(base_urls="http://h/v1 http://alice:my S3CRET/x@llm.internal/v1"), "'http://h/v1 http://***@llm.internal/v1'"),
        (AgentConfig(base_urls=["http://h/v1", "http://alice:my S3CRET/x@llm.internal/v1"]), "['http://h/v1', 'http://***@llm.internal/v1']"),
        (AgentConfig(base_urls=("http://h/v1", "http://:my\nS3CRET@llm.internal/v1")), "('http://h/v1', 'http://***@llm.internal/v1')"),
        (AgentConfig(endpoints={"openai": "http://alice:my S3CRET/x@llm.internal/v1"}), "{'openai': 'http://***@llm.internal/v1'}"),
        (BaseAgentConfig(endpoints={"a": [{"url": "http://alice:my S3CRET/x@llm.internal/v1"}]}), "'url': 'http://***@llm.internal/v1'"),
        (HttpxClientOptions(mounts={"http://alice:my S3CRET/x@llm.internal/v1": None}), "'http://***@llm.internal/v1': None"),
    ],
    ids=[
        "proxy and params", "mounted proxy", "nested client options", "discovery url", "model base url",
        "client's url objects", "known agent's card", "extra key, blank then slash", "extra key, line feed",
        "client's extra key, carriage return", "extra key after a blank", "second url of a text", "list",
        "tuple", "mapping", "nested", "client's mapping key",
    ],
)
def test_url_secrets_are_not_shown_but_kept(record, kept):
    for text in (repr(record), str(record), repr([record])):
        assert "S3CRET" not in text and kept in text
    assert "S3CRET" in repr(record.model_dump())  # the record itself keeps what the client needs


def test_a_model_identifier_an_invoker_and_their_errors_keep_the_url_secrets_out():
    model = f"openai-compatible/{BASE_URL}:m"
    invoker = build_lm_invoker(model_id=model, credentials="sk-test")
    with pytest.raises(ValueError) as refused:
        build_lm_invoker(model_id=model, credentials=7)
    for text in (repr(ModelId.from_string(model)), repr(invoker), str(refused.value)):
        assert "S3CRET" not in text and "https://***@llm.internal/v1?api-key=***&region=eu" in text


def _nested(depth: int) -> list:
    outer = inner = []
    for _ in range(depth):
        inner.append([])
        inner = inner[0]
    return outer


def _in_itself(first: str = "--verbose") -> list:
    looped = [first]
    looped.append(looped)
    return looped


def _deep(text: str, depth: int) -> list:
    value: list = [text]
    for _ in range(depth):
        value = [value]
    return value


BLANK_PASSWORD_URL = "http://alice:my S3CRET/x@llm.internal/v1"
# Each record shows a setting it holds somewhere of its own: a key of its own or the client options' extra key.
HOLDERS = {
    "agent config": lambda value: AgentConfig(lm_hyperparameters={"extra_body": {"setting": value}}),
    "base agent config": lambda value: BaseAgentConfig(setting=value),
    "a2a client config": lambda value: A2AClientConfig(httpx_client_options={"setting": value}),
    "client options": lambda value: HttpxClientOptions(setting=value),
}
# (the setting, a text the repr must not hold, a text it must hold)
SHAPES = {
    "named tuple": (lambda: Login("alice", SECRET), SECRET, "Login(user='alice', password='***')"),
    "named tuples in a list": (lambda: [Login("bob", SECRET)], SECRET, "[Login(user='bob', password='***')]"),
    "named tuple pair": (lambda: [Header("x-api-key", SECRET)], SECRET, "[Header(name='x-api-key', value='***')]"),
    "command line": (lambda: ["serve", "--api-key", SECRET, "-v"], SECRET, "['serve', '--api-key', '***', '-v']"),
    "command line option=value": (lambda: ["--password=" + SECRET, "-v"], SECRET, "['--password=***', '-v']"),
    "e-mail in a url path": (lambda: "http://h/alice.smith@example.com/v1", "alice.smith", "'http://h/[EMAIL]/v1'"),
    "card number": (lambda: "card 4111 1111 1111 1111", "4111", "'card [CARD]'"),
    "e-mail as a key": (lambda: {"alice.smith@example.com": 1}, "alice.smith", "{'[EMAIL]': 1}"),
    "list holding itself": (_in_itself, "RecursionError", "['--verbose', [...]]"),
    "named tuple of three fields": (lambda: Entry("x-api-key", SECRET, "header"), SECRET, "Entry(name='x-api-key', value='***', where='header')"),
    "dataclass record": (lambda: HeaderRecord("x-api-key", SECRET), SECRET, "HeaderRecord(name='x-api-key', value='***')"),
    "model record": (lambda: [HeaderModel(key="DB_PASSWORD", secret=SECRET)], SECRET, "secret='***'"),
    "environment list": (lambda: [{"name": "DB_PASSWORD", "value": SECRET}], SECRET, "[{'name': 'DB_PASSWORD', 'value': '***'}]"),
    "readable record": (lambda: HeaderRecord("x-request-id", "r-42"), "***", "HeaderRecord(name='x-request-id', value='r-42')"),
    "nesting deeper than shown": (lambda: _nested(5000), "RecursionError", "[[[[[...]]]]]"),
    # a base URL's password holding a blank, then a raw "/": named "***" at every depth a repr shows
    "blank password in a list holding itself": (lambda: _in_itself(BLANK_PASSWORD_URL), "S3CRET", "['http://***@llm.internal/v1', [...]]"),
    "blank password 90 levels down": (lambda: _deep(BLANK_PASSWORD_URL, 90), "S3CRET", "['http://***@llm.internal/v1']]"),
    "blank password deeper than shown": (lambda: _deep(BLANK_PASSWORD_URL, 5000), "S3CRET", "[[[[[...]]]]]"),
}


@pytest.mark.parametrize(("make", "hidden", "shown"), SHAPES.values(), ids=SHAPES.keys())
@pytest.mark.parametrize("hold", HOLDERS.values(), ids=HOLDERS.keys())
def test_reprs_hide_credentials_and_personal_data_in_every_shape(hold, make, hidden, shown):
    record = hold(make())
    for text in (repr(record), str(record)):
        assert hidden not in text and shown in text


@pytest.mark.parametrize(
    "record",
    [AgentConfig(lm_base_url="http://h/alice.smith@example.com/v1"),
     A2AClientConfig(discovery_urls=["http://h/alice.smith@example.com/v1"])],
    ids=["model base url", "discovery url"],
)
def test_urls_read_as_a_model_identifier_shows_them(record):
    shown = repr(ModelId.from_string("openai-compatible/http://h/alice.smith@example.com/v1:m"))
    assert "alice.smith" not in repr(record) and "http://h/[EMAIL]/v1" in repr(record) and "http://h/[EMAIL]/v1" in shown


@pytest.mark.parametrize(("depth", "cut"), [(99, False), (100, True)], ids=["100 levels", "one level more"])
def test_a_repr_shows_100_levels_of_nesting_and_cuts_the_next(depth, cut):
    text = repr(BaseAgentConfig(setting=_nested(depth)))
    assert text.count("[") == 101 if cut else text.count("[") == 100
    assert ("[...]" in text) is cut


# One rule for every caller that sends a base URL: with no user part before the host, an '@' of the path that
# starts one of its segments, or one of the query or the fragment after the path, is sent as written to the host
# and port the HTTP client reads, and named by the scheme alone (the maskers read "127.0.0.1:8000/" as a user
# part there, and the text after the '@' as a host never reached). A password holding a raw "/", "?" or "#" before
# its "@" stays refused.
SHOWN_BY_SCHEME = "http:// (the rest of its address not shown)"


def _take_as_model_id(url):
    taken = ModelId.from_string(f"openai-compatible/{url}:m")
    return taken.path, repr(taken)


def _take_as_path(url):
    taken = ModelId(provider="openai-compatible", name="m", path=url)
    return taken.path, repr(taken)


def _take_as_lm_base_url(url):
    return AgentConfig(lm_base_url=url).lm_base_url, ""


def _take_as_discovery_url(url):
    (taken,) = A2AClientConfig(discovery_urls=[url]).discovery_urls
    return taken, ""


def _take_as_connector_base_url(url):
    from tavo_connectors.connector import TavoConnector

    taken = TavoConnector(api_base_url=url, api_key="k-123456789")
    return taken.api_base_url, repr(taken)


def _take_as_mcp_server_url(url):
    from qorv_tools.mcp.client.config import MCPConfiguration

    taken = MCPConfiguration(transport="streamable-http", url=url)
    return taken.url, taken.describe()


BASE_URL_CALLERS = [_take_as_model_id, _take_as_path, _take_as_lm_base_url, _take_as_discovery_url,
                    _take_as_connector_base_url, _take_as_mcp_server_url]


@pytest.mark.parametrize("take", BASE_URL_CALLERS, ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize(("url", "named"), [
    ("http://127.0.0.1:8000/@owner/server/mcp", SHOWN_BY_SCHEME),
    ("http://127.0.0.1:8000/v1/@org", SHOWN_BY_SCHEME),
    ("http://127.0.0.1:8000/mcp?who@team", SHOWN_BY_SCHEME),
    ("http://127.0.0.1:8000/mcp#a@b", SHOWN_BY_SCHEME),
    ("http://[::1]:8000/@owner/v1", "http://[::1]:8000/@owner/v1"),
    ("http://localhost/@owner/v1", "http://localhost/@owner/v1"),  # no ":": the maskers read no user part
], ids=["a segment's start", "a later segment's start", "query", "fragment", "IPv6", "no port"])
def test_an_at_sign_past_the_host_is_sent_as_written_by_every_caller(take, url, named):
    if take is _take_as_connector_base_url and ("?" in url or "#" in url):
        # The connector platform's endpoints go after its base URL: a query or a fragment there is refused.
        with pytest.raises(ValueError, match="holds a query or a fragment"):
            take(url)
        return
    taken, shown = take(url)
    assert taken == url
    assert mask_base_url(url) == named and (named in shown or not shown) and "***" not in shown
    assert printable_model(f"openai-compatible/{url}:m") == f"openai-compatible/{named}:m"


@pytest.mark.parametrize("take", [take for take in BASE_URL_CALLERS if take is not _take_as_model_id],
                         ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize("url", [
    "alice:S3CRET@127.0.0.1:9/v1",
    "http//alice:S3CRET@127.0.0.1:9/v1",
    "//alice:S3CRET@127.0.0.1:9/v1",
    "127.0.0.1:9/v1?u=alice:S3CRET@127.0.0.1:9/v1",
    "http:///alice:S3CRET@127.0.0.1:9/v1",
    "https:////alice:S3CRET@127.0.0.1:9/v1",
], ids=["no scheme", "a scheme without its colon", "no scheme before the slashes", "an at sign past the path",
        "a slash too many", "two slashes too many"])
def test_an_address_with_no_scheme_is_shown_without_what_precedes_its_last_at_sign_by_every_caller(take, url):
    try:
        shown = take(url)[1]
    except ValueError as refused:
        shown = str(refused)
    assert mask_base_url(url) == "***@127.0.0.1:9/v1"
    assert "S3CRET" not in shown and "alice" not in shown


@pytest.mark.parametrize("take", BASE_URL_CALLERS, ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize("url", [
    "127.0.0.1:27010/v1",
    "localhost:27010/v1",
    "alice:S3CRET@127.0.0.1:27010/v1",
    "alice:p,S3CRET@127.0.0.1:27010/v1",
    "http//alice:S3CRET@127.0.0.1:27010/v1",
    "ftp://127.0.0.1:27010/v1",
], ids=["host and port", "name and port", "a user part", "a comma in the password", "a scheme without its colon",
        "another scheme"])
def test_an_address_with_no_http_scheme_is_refused_by_every_caller(take, url):
    """Refused when it is taken in, its user part hidden, where it was sent and failed as a connection error."""
    with pytest.raises(ValueError) as refused:
        take(url)
    assert "S3CRET" not in str(refused.value) and "alice" not in str(refused.value)


@pytest.mark.parametrize("take", [take for take in BASE_URL_CALLERS if take is not _take_as_model_id],
                         ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize("url", [
    " http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1  ", "\thttp://127.0.0.1:9/v1",
    # A line break left by reading it from a file or a mounted secret, and any other Unicode blank.
    "http://127.0.0.1:9/v1\n", "http://127.0.0.1:9/v1\r\n", "\nhttp://127.0.0.1:9/v1",
    "\xa0http://127.0.0.1:9/v1", "http://127.0.0.1:9/v1\xa0", "http://127.0.0.1:9/v1\u3000",
    # What a file saved with a byte order mark opens with, and a zero-width space pasted along.
    "\ufeffhttp://127.0.0.1:9/v1", "http://127.0.0.1:9/v1\u200b", "\u200b\ufeff http://127.0.0.1:9/v1\u2060\n",
], ids=["a blank before", "blanks after", "a tab before", "a line feed after", "a line end after", "a line feed before",
        "a no-break space before", "a no-break space after", "an ideographic space after", "a byte order mark before",
        "a zero-width space after", "invisible characters and blanks around"])
def test_blanks_around_a_base_url_are_stripped_or_named_by_every_caller(take, url):
    try:
        taken = take(url)[0]
    except ValueError as refused:
        assert "blank" in str(refused)
        return
    assert taken == "http://127.0.0.1:9/v1"


@pytest.mark.parametrize("take, unset", [
    (lambda url: AgentConfig(lm_base_url=url).lm_base_url, None),
    (lambda url: ModelId(provider="openai-compatible", name="m", path=url).path, None),
    (lambda url: A2AClientConfig(discovery_urls=[url]).discovery_urls, "empty"),
    (lambda url: _take_as_mcp_server_url(url), "non-empty 'url'|is empty"),
], ids=["lm_base_url", "path", "discovery url", "mcp server url"])
@pytest.mark.parametrize("url", ["", "  "], ids=["empty", "blanks"])
def test_an_empty_base_url_is_unset_where_it_may_be_left_out(take, unset, url):
    if unset is None:
        assert take(url) is None
    else:
        with pytest.raises(ValueError, match=unset):
            take(url)


@pytest.mark.parametrize("take", [take for take in BASE_URL_CALLERS if take is not _take_as_connector_base_url],
                         ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize(("url", "why"), [
    ("http://", "it names no host"),
    ("http://:27010/v1", "it names no host"),
    ("http://127.0.0.1:65536/v1", "its port 65536 is past 65535"),
    ("http://[::1]:70000/v1", "its port 70000 is past 65535"),
    ("http://alice:S3CRET@127.0.0.1:99999/v1", "its port 99999 is past 65535"),
    ("http://127.0.0.1:-1/v1", "its port -1 is not between 0 and 65535"),
    ("http://alice:S3CRET@[::1]:-80/v1", "its port -80 is not between 0 and 65535"),
    ("http://127.0.0.1:98765432109876543210/v1", r"http://127\.0\.0\.1 \(the rest .* its port \(20 digits\) is past 65535"),
    # Read by the HTTP client as port 9, by a model identifier as a host alone and the model "9/v1:m".
    ("http://127.0.0.1: 9/v1", "a blank stands in its host or port"),
    ("http://local host:9/v1", "a blank stands in its host or port"),
    ("http://127.0.0.1:\t9/v1", "a tab or another control character"),
    # The HTTP client cannot read a host holding a character that does not show: it is named by its code point.
    ("http://alice:S3CRET@local\u200bhost:9/v1", r"its host or port holds an invisible character \(U\+200B\)"),
    ("http://127.0.0.1\ufeff:9/v1", r"its host or port holds an invisible character \(U\+FEFF\)"),
    ("http://alice:S3CRET@127.0.0.1:9/" + "a/" * 40_000, "it is longer than the 65,536 characters the HTTP client takes"),
], ids=["scheme alone", "port alone", "one past the last port", "IPv6 host", "a user part", "one below the first port",
        "a negative port after a user part", "a key of digits as the port", "a blank before the port",
        "a blank in the host", "a tab before the port", "a zero-width space in the host",
        "a byte order mark before the port", "longer than the client takes"])
def test_an_address_no_connection_can_go_to_is_refused_naming_why_by_every_caller(take, url, why):
    """Taken, it failed each call late: after the client's retries, or with an OverflowError in an exception group."""
    with pytest.raises(ValueError, match=why) as refused:
        take(url)
    assert "S3CRET" not in str(refused.value)


@pytest.mark.parametrize("take", [_take_as_path, _take_as_lm_base_url, _take_as_discovery_url, _take_as_mcp_server_url],
                         ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize(("url", "named"), [
    ("S3CRETkeyWithNoShape0123456789", "'(a text of 30 characters, not shown)'"),
    ("gsk_S3CRET0123456789abcdefghij", "'(a text of 30 characters, not shown)'"),
    ("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTM0NSRVQifQ.S3CRETsig0123456789", "'(a text of 63 characters, not shown)'"),
    ("127.0.0.1:9/v1?key=S3CRET", "'127.0.0.1:9/v1 (the rest of its address not shown)'"),
    ("http://[::1/v1#S3CRET", "'http://[::1/v1 (the rest of its address not shown)'"),
    ("http://[::1/v1?key=S3CRET", "'http://[::1/v1 (the rest of its address not shown)'"),
    ("wJalrXUtnFEMI/K7MDENG/bPxS3CRETkey0123", "'(a text of 38 characters, not shown)'"),
    ("abc/S3CRETkey0123", "'(a text of 17 characters, not shown)'"),
    ("https://api.example.com:sk9S3CRET12Cd34Ef56/v1", "'https://api.example.com (the rest of its address not shown)'"),
    ("http://localhost:sk9S3CRET12Cd34Ef56", "'http://localhost (the rest of its address not shown)'"),
    ("http://sk9S3CRET12Cd34Ef56:x/v1", "'http:// (the rest of its address not shown)'"),
    ("http://localhost:3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c", "'http://localhost (the rest of its address not shown)'"),
    ("http://3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c:x/v1", "'http:// (the rest of its address not shown)'"),
    ("https://api.example.com:8443sk-proj-Ab3xS3CRETrstUVw4567/v1",
     "'https://api.example.com (the rest of its address not shown)'"),
    ("https://api.example.com:98765432109876543210/v1", "'https://api.example.com (the rest of its address not shown)'"),
], ids=["a key", "a key with an underscore", "a signed token", "no scheme, a query", "a fragment", "a query",
        "a key holding '/'", "a key with a short first piece", "a key as the port", "a key as the port, no path",
        "a key as the host", "a key of lower case as the port", "a key of lower case as the host",
        "a key after a port's digits", "a key of digits as the port"])
def test_a_refused_base_url_is_named_without_a_key_or_its_query_by_every_caller(take, url, named):
    with pytest.raises(ValueError) as refused:
        take(url)
    shown = str(refused.value) + repr(getattr(refused.value, "errors", list)())
    assert named in shown and "S3CRET" not in shown, shown
    # As a model identifier's base URL, an address may read as a host and a model's name: shown, it is hidden all
    # the same (with no scheme, "abc/S3CRETkey0123:m" is a model's name).
    assert "S3CRET" not in printable_model(f"openai-compatible/{url}:m") or "://" not in url
    if "://" in url:  # nor read as a base URL and a model's name taken from its port or path
        with pytest.raises(ValueError) as refused:
            ModelId.from_string(f"openai-compatible/{url}:m")
        assert f"'openai-compatible/{named[1:-1]}'" in str(refused.value)
        assert printable_model(f"openai-compatible/{url}:m") == f"openai-compatible/{named[1:-1]}"
    # After a model's name and an "@", an address is named as its refusal names it.
    if "://" in url:
        assert printable_model(f"openai/gpt-4o@{url}") == f"openai/gpt-4o@{named[1:-1]}"
        assert printable_model(f"openai/gpt-4o@ {url}") == f"openai/gpt-4o@{named[1:-1]}"
        # With no scheme, or "//" alone, it is named by its host as it would be with one.
        for address in (url.partition("://")[2], "//" + url.partition("://")[2]):
            assert printable_model(f"openai/gpt-4o@{address}") == f"openai/gpt-4o@{named[1:-1].partition('://')[2].lstrip()}"
        assert printable_model(f"openai/gpt-4o@u:S3CRET@{url.partition('://')[2]}").startswith("openai/gpt-4o@***@")
        # A port before an "@" reads as a user part: a key of one letter case after it is no host's name as typed.
        shown_host = printable_model(f"openai/gpt-4o@http://localhost:8000@{url.partition('://')[2].partition(':')[0]}")
        assert "S3CRET" not in shown_host and "3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c" not in shown_host
        # Nor is such an address sent as a model's name, whichever way the name is taken in.
        for name in (f"gpt-4o@{url}", f"gpt-4o@{url.partition('://')[2]}"):
            for read in (lambda: ModelId.from_string(f"openai/{name}"), lambda: ModelId(provider="openai", name=name),
                         lambda: ModelId(provider="openai-compatible", name=name, path="http://127.0.0.1:9/v1"),
                         lambda: ModelId.from_string(f"openai-compatible/http://127.0.0.1:9/v1:{name}")):
                with pytest.raises(ValueError) as refused:
                    read()
                shown = str(refused.value) + repr(getattr(refused.value, "errors", list)())
                assert "S3CRET" not in shown and "3f9a1c7e5b2d4f608a9c1e3b5d7f9a2c" not in shown, shown


def test_an_agent_configuration_names_its_base_url_with_no_scheme():
    with pytest.raises(ValidationError) as refused:
        AgentConfig(lm_base_url="alice:p,S3CRET@127.0.0.1:27010/v1")
    assert "lm_base_url" in str(refused.value) and "'***@127.0.0.1:27010/v1' is not a URL" in str(refused.value)
    assert "S3CRET" not in str(refused.value) and "S3CRET" not in str(refused.value.errors())


@pytest.mark.parametrize("take", BASE_URL_CALLERS, ids=lambda take: take.__name__.removeprefix("_take_as_"))
@pytest.mark.parametrize("url", [
    "http://alice:2024/S3CRET@127.0.0.1:9/v1",
    "http://alice:/S3CRET@127.0.0.1:9/v1",
    "http://alice:1?S3CRET@127.0.0.1:9/v1",
    "http://alice:1#S3CRET@127.0.0.1:9/v1",
    "http://alice:2024/v1/S3CRET@127.0.0.1:9/v1",
    "http://alice:S3CRET@127.0.0.1:9/v1/@team/v1",
], ids=["a port's digits, then a slash", "an empty port, then a slash", "a question mark", "a hash",
        "two slashes", "a user part, then an at sign past the host"])
def test_a_password_holding_a_raw_delimiter_is_refused_by_every_caller(take, url):
    with pytest.raises(ValueError, match="reads two ways") as refused:
        take(url)
    assert "S3CRET" not in str(refused.value)
