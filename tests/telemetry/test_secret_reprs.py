"""Credentials in client and MCP settings stay out of repr/str but reach whoever uses the record."""

import logging

import pytest
from pydantic import ValidationError
from qorv_tools.mcp.client.config import MCPConfiguration

from qorv_agents.agent.types import A2AClientConfig, BaseAgentConfig, HttpxClientOptions

SECRET = "Bearer sk-live-0123456789"
COOKIE = "session-abcdef"
PASSWORD = "hunter2-password"
PIN = 98765432  # a credential held as a number


def _client_options() -> HttpxClientOptions:
    return HttpxClientOptions(
        timeout=5,
        headers={"Authorization": SECRET, "X-Trace": "visible-name-only"},
        cookies=[("sid", COOKIE)],
        auth=("user", PASSWORD),
    )


@pytest.mark.parametrize(
    ("record", "names"),
    [
        (_client_options(), ["Authorization", "X-Trace", "sid", "timeout=5.0"]),
        (A2AClientConfig(discovery_urls=["http://127.0.0.1:1"], httpx_client_options=_client_options()),
         ["Authorization", "X-Trace", "sid", "http://127.0.0.1:1"]),
        (MCPConfiguration(transport="streamable-http", url="http://127.0.0.1:1/mcp/",
                          headers={"Authorization": SECRET, "X-Tenant": COOKIE}),
         ["Authorization", "X-Tenant", "http://127.0.0.1:1/mcp/"]),
        (BaseAgentConfig(headers=[("x-api-key", PASSWORD)], auth=("user", PASSWORD), hdr={"Cookie": f"sid={COOKIE}"},
                         password=PIN),
         ["headers=[('x-api-key', '***')]", "auth=('***', '***')", "hdr={'Cookie': '***'}", "password='***'"]),
        # Credential names with qualifiers or other words after the credential word, in a command line and in keyword
        # reprs; a name whose last word names something else (api_key_name) stays readable.
        (MCPConfiguration(transport="stdio", command="docker",
                          args=["run", "-e", f"API_KEY_PROD={PASSWORD}", "-e", f"GITHUB_TOKEN_V2={COOKIE}", "-e",
                                f"API_KEY_FALLBACK={PASSWORD}", "img"]),
         ["'API_KEY_PROD=***'", "'GITHUB_TOKEN_V2=***'", "'API_KEY_FALLBACK=***'", "'img'"]),
        (BaseAgentConfig(openai_api_key_new=COOKIE, db_password_primary=PASSWORD, session_id_prod="s-1",
                         password_confirmation=PASSWORD, api_key_name="OPENAI"),
         ["openai_api_key_new='***'", "db_password_primary='***'", "session_id_prod='s-1'",
          "password_confirmation='***'", "api_key_name='OPENAI'"]),
    ],
    ids=["httpx-options", "a2a-client-config", "mcp-configuration", "agent-config", "mcp-command-line-qualified",
         "agent-config-qualified"],
)
def test_repr_and_str_show_header_names_but_no_values(record, names, caplog):
    logging.getLogger("tests.reprs").warning("settings: %s / %r", record, record)
    for shown in (repr(record), str(record), f"{record}", caplog.text):
        assert SECRET not in shown and COOKIE not in shown and PASSWORD not in shown and str(PIN) not in shown
        assert "user" not in shown  # the whole auth pair is hidden
        for name in names:
            assert name in shown


def test_the_values_are_still_there_for_the_client():
    options = _client_options()
    assert options.headers["Authorization"] == SECRET
    assert options.model_dump(exclude_none=True) == {
        "timeout": 5.0,
        "headers": {"Authorization": SECRET, "X-Trace": "visible-name-only"},
        "cookies": [("sid", COOKIE)],
        "auth": ("user", PASSWORD),
    }
    config = MCPConfiguration(transport="sse", url="http://127.0.0.1:1/sse", headers={"X-Key": SECRET})
    assert config.headers == {"X-Key": SECRET}
    assert config.model_dump()["headers"] == {"X-Key": SECRET}


def test_records_without_credentials_read_as_before():
    assert repr(HttpxClientOptions()) == "HttpxClientOptions(timeout=30.0)"
    assert "headers=None" in repr(MCPConfiguration(transport="stdio", command="python"))


def test_a_refused_mcp_configuration_does_not_quote_its_headers():
    with pytest.raises(ValidationError) as error:
        MCPConfiguration(transport="sse", headers={"X-Key": SECRET})
    assert "needs a non-empty 'url'" in str(error.value)
    assert SECRET not in str(error.value)
