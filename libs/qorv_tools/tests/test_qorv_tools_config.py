import base64
import json
import time
import traceback

import httpx
import pytest
from pydantic import BaseModel, TypeAdapter, ValidationError

from qorv_tools.mcp.client import client as client_module
from qorv_tools.mcp.client.client import MCPClient, MCPServerError, tool_call_failure_text
from qorv_tools.mcp.client.config import MCPConfiguration, parse_mcp_config_map


@pytest.mark.parametrize(
    "settings",
    [
        {"transport": "stdio", "command": "python", "args": ["server.py"]},
        {"transport": "sse", "url": "http://127.0.0.1:8000/sse"},
        {"transport": "streamable-http", "url": "http://127.0.0.1:8000/mcp/", "headers": {"X-Key": "k"}},
        # An '@' past the host and port, with no user part: the HTTP client reads it as written.
        {"transport": "streamable-http", "url": "http://127.0.0.1:8000/@owner/server/mcp"},
        {"transport": "streamable-http", "url": "http://127.0.0.1:8000/mcp?who@team"},
        {"transport": "sse", "url": "http://127.0.0.1:8000/sse#a@b"},
        {"transport": "sse", "url": "http://localhost:8000/sse?email=me@x.org"},
        {"transport": "streamable-http", "url": "http://alice:pw@127.0.0.1:8000/mcp"},
        {"transport": "streamable-http", "url": "http://alice:p%2Fw@127.0.0.1:8000/mcp"},
    ],
)
def test_valid_settings_are_kept(settings):
    config = parse_mcp_config_map({"weather": settings})["weather"]
    assert config.model_dump(include=set(settings)) == settings


@pytest.mark.parametrize(
    ("url", "shown"),
    [
        ("http://127.0.0.1:8000/@owner/server/mcp", "http:// (the rest of its address not shown)"),
        ("http://127.0.0.1:8000/mcp#a@b", "http:// (the rest of its address not shown)"),
        ("http://127.0.0.1:8000/mcp?who=@team", "http://127.0.0.1:8000/mcp?who=@team"),  # a query's value
    ],
)
def test_an_at_sign_past_the_host_names_no_other_host(url, shown):
    """The maskers read "127.0.0.1:8000/" as a user part there, and the text after the '@' as the host."""
    config = MCPConfiguration(transport="streamable-http", url=url)
    assert config.describe() == f"streamable-http at {shown}"
    assert f"url={shown!r}" in repr(config)


@pytest.mark.parametrize(
    ("settings", "fragment"),
    [
        ({"command": "python"}, "transport"),
        ({"transport": "websocket", "url": "ws://x"}, "transport"),
        ({"transport": "stdio", "args": ["x.py"]}, "needs a non-empty 'command'"),
        ({"transport": "sse"}, "needs a non-empty 'url'"),
        ({"transport": "streamable-http", "url": ""}, "needs a non-empty 'url'"),
        ("stdio", "must be a mapping"),
        # A password holding a raw "/", "?" or "#": the HTTP client would read its start as a port.
        ({"transport": "streamable-http", "url": "http://alice:S3CRET?ssWORD@127.0.0.1:9/mcp"}, "reads two ways"),
        ({"transport": "streamable-http", "url": "http://alice:S3CRET#ssWORD@127.0.0.1:9/mcp"}, "reads two ways"),
        ({"transport": "streamable-http", "url": "http://alice:S3CRET/ssWORD@127.0.0.1:9/mcp"}, "reads two ways"),
        ({"transport": "sse", "url": "http://alice:S3CRET/ssWORD@127.0.0.1:9/sse"}, "reads two ways"),
        ({"transport": "sse", "url": "http://alice:S3CRET@127.0.0.1:nine/sse"}, "not a valid URL"),
        # A user part, then an '@' past a '/': the password may run to it or end before the host.
        ({"transport": "sse", "url": "http://alice:S3CRET@127.0.0.1:9/ssWORD/@team/sse"}, "reads two ways"),
    ],
)
def test_bad_settings_name_the_server_and_the_problem(settings, fragment):
    with pytest.raises(ValueError) as error:
        MCPClient({"good": {"transport": "sse", "url": "http://h/sse"}, "weather": settings})
    assert "MCP server 'weather'" in str(error.value)
    assert fragment in str(error.value)
    assert "S3CRET" not in str(error.value) and "ssWORD" not in str(error.value)


@pytest.mark.parametrize(
    "url",
    [
        "http://alice:S3CRET/ssWORD@127.0.0.1:9/mcp",
        "http://alice:S3CRET?ssWORD@127.0.0.1:9/mcp",
        "http://alice:S3CRET@127.0.0.1:nine/mcp",
        "http://alice:S3CRET ssWORD@127.0.0.1:9/mcp",
    ],
)
def test_a_refused_url_leaves_its_password_out_of_every_text_of_the_error(url):
    with pytest.raises(ValidationError) as error:
        MCPConfiguration(transport="streamable-http", url=url, headers={"Authorization": "S3CRET"})
    with pytest.raises(ValueError) as client_error:  # which holds the record's error as its context
        MCPClient({"weather": {"transport": "streamable-http", "url": url}})
    assert client_error.value.__context__ is not None
    for refusal in (error.value, client_error.value.__context__):
        texts = [str(refusal), repr(refusal), repr(refusal.errors()), refusal.json()]  # type: ignore[attr-defined]
        assert not [text for text in texts if "S3CRET" in text or "ssWORD" in text]
    assert "not a valid URL" in str(error.value)


@pytest.mark.parametrize(
    "settings",
    [
        {"transport": "streamable-http", "url": "http://127.0.0.1:9/mcp", "headers": {"Authorization": ["Bearer S3CRET"]}},
        {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": {"Authorization": "Bearer S3CRET", "X-N": 5}},
        {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": ["Authorization: Bearer S3CRET"]},
        {"transport": "sse", "url": ["http://alice:S3CRET@127.0.0.1:9/sse"]},
        {"transport": "stdio", "command": ["server", "--token", "S3CRET"]},
        {"transport": "stdio", "command": "server", "args": ["--token", {"value": "S3CRET"}]},
        "http://alice:S3CRET@127.0.0.1:9/mcp",
        ["Authorization: Bearer S3CRET"],
        # Read as JSON, text that is not whole JSON: cut short, or followed by more.
        '{"url": "http://alice:S3CRET@127.0.0.',
        '{"transport": "sse", "url": "http://alice:S3CRET@127.0.0.1:9/sse"} x',
    ],
    ids=["a header's value a list", "another header's value a number", "headers a list", "url a list", "command a list",
         "an argument a mapping", "the settings a bare text", "the settings a list", "JSON cut short",
         "JSON followed by more"],
)
@pytest.mark.parametrize(
    "held", ["alone", "in a host's model", "read as JSON", "read as JSON by a type adapter", "read as JSON after a rebuild"]
)
def test_a_setting_of_the_wrong_type_leaves_its_value_out_of_every_text_of_the_error(settings, held):
    class Host(BaseModel):
        servers: dict[str, MCPConfiguration]

    text = settings if isinstance(settings, str) else json.dumps(settings)
    with pytest.raises(ValidationError) as error:
        if held == "read as JSON":
            MCPConfiguration.model_validate_json(text)
        elif held.startswith("read as JSON"):
            if held.endswith("rebuild"):
                MCPConfiguration.model_rebuild(force=True)
            TypeAdapter(MCPConfiguration).validate_json(text)
        elif held == "in a host's model":
            Host(servers={"s": settings})
        else:
            MCPConfiguration.model_validate(settings)
    texts = [str(error.value), repr(error.value), repr(error.value.errors()), error.value.json()]
    assert not [text for text in texts if "S3CRET" in text]
    kinds = (["string_type"], ["dict_type"], ["list_type"], ["model_type"], ["json_invalid"])
    assert [item["type"] for item in error.value.errors()] in kinds


FAILURE_TEXTS = [
    lambda config, error: str(MCPServerError("weather", config, error)),
    lambda config, error: tool_call_failure_text("forecast", config, error),
]


@pytest.mark.parametrize("failure_text", FAILURE_TEXTS, ids=["listing", "tool call"])
def test_an_address_the_http_client_cannot_read_is_not_quoted(failure_text):
    """Its text quotes the piece the client stopped at, which may be a password's start read as a port."""
    config = MCPConfiguration(transport="sse", url="http://127.0.0.1:9/sse")
    text = failure_text(config, httpx.InvalidURL("Invalid port: 'S3CRET'"))
    assert "S3CRET" not in text and "could not be read as a URL" in text


# Settings holding a credential of no shape a masker knows, and that credential: a failure's text quoting it
# (a proxy's, a server's words in a transport error) shows it masked by its value.
PLAIN = "plainNoShape9Kq2Vw"
PLAIN_BASIC = base64.b64encode(f"bob:{PLAIN}".encode()).decode()
HELD_CREDENTIALS = {
    "header value": {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": {"X-Api-Key": PLAIN}},
    "token after the scheme": {"transport": "sse", "url": "http://127.0.0.1:9/sse",
                               "headers": {"Authorization": f"Bearer {PLAIN}"}},
    "URL password": {"transport": "streamable-http", "url": f"http://reader:{PLAIN}@127.0.0.1:9/mcp"},
    "URL query key": {"transport": "streamable-http", "url": f"http://127.0.0.1:9/mcp?api_key={PLAIN}"},
    "option's next item": {"transport": "stdio", "command": "server", "args": ["--token", PLAIN]},
    "option's value": {"transport": "stdio", "command": "server", "args": [f"--api-key={PLAIN}"]},
    "environment setting": {"transport": "stdio", "command": "env", "args": [f"SERVICE_TOKEN={PLAIN}", "server"]},
    "argument URL's password": {"transport": "stdio", "command": "server", "args": [f"http://u:{PLAIN}@db/x"]},
    "Basic header's password": {"transport": "sse", "url": "http://127.0.0.1:9/sse",
                                "headers": {"Authorization": f"Basic {PLAIN_BASIC}"}},
    "cookie value": {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": {"Cookie": f"a=b; sid={PLAIN}"}},
    # A host's own header may authenticate whatever its name says.
    **{f"{header} header": {"transport": "sse", "url": "http://127.0.0.1:9/sse", "headers": {header: PLAIN}}
       for header in ("X-Private-Key", "X-Tenant-Key", "X-Session-Id", "X-Jwt", "X-Signature")},
    "URL user part without a password": {"transport": "streamable-http", "url": f"http://{PLAIN}@127.0.0.1:9/mcp"},
}


@pytest.mark.parametrize("failure_text", FAILURE_TEXTS, ids=["listing", "tool call"])
@pytest.mark.parametrize("held", list(HELD_CREDENTIALS))
def test_a_failure_echoing_a_credential_the_settings_hold_shows_it_masked(held, failure_text):
    config = MCPConfiguration.model_validate(HELD_CREDENTIALS[held])
    text = failure_text(config, ConnectionError(f"peer closed: {PLAIN} refused"))
    assert PLAIN not in text and "peer closed: *** refused" in text


@pytest.mark.parametrize("failure_text", FAILURE_TEXTS, ids=["listing", "tool call"])
def test_a_failure_quoting_standard_headers_that_carry_no_secret_keeps_them_readable(failure_text):
    headers = {"Accept": "application/json", "Accept-Language": "en-GB,en;q=0.9",
               "Content-Type": "application/json", "User-Agent": "weather-client/2.1"}
    config = MCPConfiguration(transport="sse", url="http://127.0.0.1:9/sse", headers=headers)
    quoted = "expected application/json in en-GB,en;q=0.9 from weather-client/2.1"
    assert quoted in failure_text(config, ConnectionError(quoted))


# A redirect not followed names its target as the server wrote it, masked; a blank one as such, a long one cut.
REDIRECTS = {
    "a blank target": ("  ", "Redirect (307 Temporary Redirect) with a blank Location not followed"),
    "a long target": ("http://h.example/" + "a" * 60_000 + "?password=S3CRET",
                      "Redirect to http://h.example/aaaa"),
}


@pytest.mark.parametrize("failure_text", FAILURE_TEXTS, ids=["listing", "tool call"])
@pytest.mark.parametrize("target", list(REDIRECTS))
def test_a_redirect_not_followed_names_its_target_readably(target, failure_text):
    location, named = REDIRECTS[target]
    config = MCPConfiguration(transport="streamable-http", url="http://127.0.0.1:9/mcp")
    request = httpx.Request("POST", "http://127.0.0.1:9/mcp")
    response = httpx.Response(307, headers={"location": location}, request=request)
    text = failure_text(config, httpx.HTTPStatusError(f"Redirect to {location} not followed", request=request,
                                                      response=response))
    assert named in text and "not followed" in text
    assert "S3CRET" not in text and len(text) < 500


async def test_a_listing_failing_on_an_address_it_cannot_read_keeps_it_out_of_the_traceback(monkeypatch):
    def unreadable(config):
        raise httpx.InvalidURL("Invalid port: 'S3CRET'")

    monkeypatch.setattr(client_module, "create_session", unreadable)
    with pytest.raises(MCPServerError) as error:
        await MCPClient({"weather": {"transport": "sse", "url": "http://127.0.0.1:9/sse"}}).get_tools()
    assert "S3CRET" not in "".join(traceback.format_exception(error.value))


def test_config_map_must_be_a_mapping():
    with pytest.raises(ValueError, match="mapping of server name to settings"):
        MCPClient([("weather", {"transport": "sse", "url": "http://h/sse"})])


def test_ready_made_configuration_is_accepted_as_is():
    config = MCPConfiguration(transport="sse", url="http://h/sse")
    assert MCPClient({"weather": config}).configurations["weather"] is config


def test_stdio_arguments_show_their_names_but_no_credential():
    config = MCPConfiguration(
        transport="stdio", command="server",
        args=["--api-key=K1", "--token", "K2", "--port", "8000", "--keyword=weather", "SESSION_TOKEN=K3",
              "SESSION_ID=s-1", "--verbose", "--tokens", '{"access": "K4", "n": 4}'],
    )
    assert config.args[2] == "K2"  # the settings keep what the server needs
    shown = ["--api-key=***", "--token", "***", "--port", "8000", "--keyword=weather", "SESSION_TOKEN=***",
             "SESSION_ID=s-1", "--verbose", "--tokens", '{"access": "***", "n": 4}']
    assert f"args={shown!r}" in repr(config)


def test_a_server_error_masks_a_long_text_in_linear_time():
    """The server writes the error text: ten and a hundred times the text take about ten and a hundred times as long."""
    config = MCPConfiguration(transport="sse", url="http://127.0.0.1:9/sse")

    def seconds(size):
        text = "http://alice:pw@h/?" + "key" * (size // 3) + " and http://h/?token=s3cret"
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            error = MCPServerError("weather", config, RuntimeError(text))
            best = min(best, time.perf_counter() - start)
        assert "s3cret" not in str(error) and "pw" not in str(error)
        return best

    base = max(seconds(20_000), 1e-4)
    assert seconds(200_000) < 80 * base and seconds(2_000_000) < 1500 * base
