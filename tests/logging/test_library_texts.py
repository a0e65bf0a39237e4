"""The texts the libraries below the package show (reprs, error messages) are masked by one masker: with the
package loaded, the core's (personal data and secrets); used alone, the libraries' own rules (secrets)."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from tests.record_shapes import Header

SECRET = "S3cretPw9"
EMAIL = "bob.smith@example.com"


def _error(make) -> str:
    try:
        make()
    except ValueError as exc:
        return str(exc)
    raise AssertionError("no error")


def _unreadable(url: str) -> str:
    """The URL with a host the HTTP client refuses (a zero-width space in it)."""
    return url.replace("models.example", "models\u200b.example")


def _model_repr(url):
    from qorv_inference.schema import ModelId

    return repr(ModelId.from_string(f"openai-compatible/{url}:llama3"))


def _printable_model(url):
    from qorv_inference.schema import printable_model

    return printable_model(f"openai-compatible/{url}:llama3")


def _unsendable_base_url(url):
    from qorv_inference.base_url import check_base_url

    return _error(lambda: check_base_url(_unreadable(url)))


def _mcp_repr(url):
    from qorv_tools.mcp.client.config import MCPConfiguration

    return repr(MCPConfiguration(transport="streamable-http", url=url))


def _mcp_described(url):
    from qorv_tools.mcp.client.config import MCPConfiguration

    return MCPConfiguration(transport="sse", url=url).describe()


def _mcp_arguments(url):
    from qorv_tools.mcp.client.config import MCPConfiguration

    return repr(MCPConfiguration(transport="stdio", command="server", args=["--base", url]))


def _connector_repr(url):
    from tavo_connectors.connector import TavoConnector

    return repr(TavoConnector(url, "platform-key"))


def _connector_refusal(url):
    from tavo_connectors.connector import TavoConnector

    return _error(lambda: TavoConnector(_unreadable(url), "platform-key"))


def _tavo_log_line(url):
    """A host's logger masked by tavo_core's filter with no masker of the host's (its own default)."""
    import io
    import logging

    from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter

    written = io.StringIO()
    handler = logging.StreamHandler(written)
    handler.addFilter(RegexPIIFilter())
    handler.handle(logging.makeLogRecord({"msg": "fetching %s", "args": (url,)}))
    return written.getvalue()


def _tavo_structures(url):
    """A name/value record and a command line in a record's extra and in an exception it carries, as tavo_core's
    filter writes them with no masker of the host's."""
    import io
    import logging

    from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter

    written = io.StringIO()
    handler = logging.StreamHandler(written)
    handler.setFormatter(logging.Formatter("%(message)s %(env)s %(argv)s"))
    handler.addFilter(RegexPIIFilter())
    try:
        raise ValueError(Header("x-api-key", SECRET), ["serve", "--password", SECRET])
    except ValueError:
        handler.handle(logging.makeLogRecord({
            "msg": "starting", "exc_info": sys.exc_info(), "argv": ["serve", "--api-key", SECRET, "--base", url],
            "env": [{"name": "DB_PASSWORD", "value": SECRET}, {"name": "ENDPOINT", "value": url}],
        }))
    return written.getvalue()


def _tavo_exception_group(url):
    """An exception group (its member made with a name/value record and a URL, inside a nested group) carried by a
    record, given as an argument and the member in its extra, as tavo_core's filter writes it with no masker of the
    host's: the message, the traceback and the exception handlers get in its place."""
    import io
    import logging
    import traceback

    from tavo_core.logger.regex_pii_logger_handler import RegexPIIFilter

    member = ValueError(Header("x-api-key", SECRET), url)
    group = ExceptionGroup("calls", [ExceptionGroup("inner", [member])])
    record = logging.makeLogRecord({"msg": "calls failed: %r", "args": (group,), "levelno": logging.ERROR, "error": member})
    try:
        raise group
    except ExceptionGroup:
        record.exc_info = sys.exc_info()
    written = io.StringIO()
    handler = logging.StreamHandler(written)
    handler.setFormatter(logging.Formatter("%(message)s %(error)s"))
    handler.addFilter(RegexPIIFilter())
    handler.handle(record)
    return written.getvalue() + "".join(traceback.format_exception(record.exc_info[1]))


def _tavo_error_text(url):
    """An error text as tavo_core's telemetry sends it, set up with no masker of the host's."""
    from tavo_core.telemetry import SentryConfig
    from tavo_core.telemetry.sentry_options import error_text_scrubber

    text = f"could not reach {url}"
    scrub = error_text_scrubber(SentryConfig())
    assert scrub is not None
    return scrub(text, RuntimeError(text))


SHOWN = {
    "model identifier repr": _model_repr,
    "printable model": _printable_model,
    "unsendable base URL": _unsendable_base_url,
    "MCP server repr": _mcp_repr,
    "MCP server described": _mcp_described,
    "MCP command arguments": _mcp_arguments,
    "connector repr": _connector_repr,
    "connector's refused base URL": _connector_refusal,
    "tavo_core log line": _tavo_log_line,
    "tavo_core structures in a record and its exception": _tavo_structures,
    "tavo_core exception group in a record": _tavo_exception_group,
    "tavo_core telemetry error text": _tavo_error_text,
}
# A password in a base URL's user part, and an e-mail address in its path (a per-user route).
URLS = {
    "secret": f"http://alice:{SECRET}@models.example/v1",
    "personal": f"http://models.example/v1/users/{EMAIL}/",
}


def _all_shown() -> dict[str, str]:
    return {f"{path}/{kind}": show(url) for path, show in SHOWN.items() for kind, url in URLS.items()}


@pytest.fixture(scope="module")
def shown_alone():
    """What each path shows in a process that never imports the package."""
    script = (
        "import json, sys, importlib.util\n"
        f"sys.path.insert(0, {str(Path(__file__).parents[2])!r})\n"
        f"spec = importlib.util.spec_from_file_location('library_texts', {str(Path(__file__))!r})\n"
        "module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module)\n"
        "shown = module._all_shown()\n"
        "from qorv_core import text_masking\n"
        "shown['credential names'] = [text_masking.names_credential(name) for name, _ in module.CREDENTIAL_NAMES]\n"
        "assert not any(name.partition('.')[0] == 'qorv_agents' for name in sys.modules), 'the package was loaded'\n"
        "print(json.dumps(shown))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("show", SHOWN.values(), ids=SHOWN.keys())
def test_with_the_package_each_library_text_is_masked_by_the_core(show):
    import qorv_agents.utils  # noqa: F401  hands the core's masker to the libraries

    secret, personal = show(URLS["secret"]), show(URLS["personal"])
    assert SECRET not in secret and "***" in secret
    assert EMAIL not in personal and "[EMAIL]" in personal


@pytest.mark.parametrize("path", SHOWN)
def test_used_alone_each_library_text_keeps_its_secrets_out(shown_alone, path):
    shown = shown_alone[f"{path}/secret"]
    assert SECRET not in shown and "***" in shown


# Names a setting, an option, a mapping's key or a span attribute may carry: (name, whether it says credential).
CREDENTIAL_NAMES = [
    ("api_key", True), ("x-api-key", True), ("Authorization", True), ("client_secret", True), ("PGPASSWORD", True),
    ("passwd", True), ("session_token", True), ("--api-key", True), ("apiKey", True), ("Set-Cookie", True),
    ("X-Auth-Token", True), ("Ocp-Apim-Subscription-Key", True), ("db.password", True), ("MYSQL_PWD", True),
    ("token_count", False), ("keyboard", False), ("author", False), ("session_id", False), ("KeyError", False),
    ("max_tokens", False), ("monkey", False), ("password_hash", False), ("-v", False), ("", False),
    # A number ending a name: the word before it decides.
    ("API_KEY_2", True), ("--token-2", True), ("password1", True), ("apikey2", True), ("apiKey_2", True),
    ("SESSION_ID_2", False), ("TOKEN_COUNT_2", False), ("v2", False), ("_2", False),
    # Qualifiers after the credential word (an environment, a role, a state, a version): the word before decides.
    ("API_KEY_PROD", True), ("SECRET_KEY_PROD", True), ("OPENAI_API_KEY_NEW", True), ("GITHUB_TOKEN_V2", True),
    ("DB_PASSWORD_PRIMARY", True), ("STRIPE_KEY_LIVE", True), ("password_value", True), ("API_KEY_TEST", True),
    ("TOKEN_OLD", True), ("API_KEY_PROD_V2", True), ("apiKeyProd", True), ("tokenV3", True),
    ("SESSION_ID_PROD", False), ("token_count_new", False), ("key_id", False), ("token_type", False),
    ("password_file", False), ("secret_name", False), ("prod", False), ("value_v2", False),
    # Any other word after the credential word: still the credential's name.
    ("API_KEY_FALLBACK", True), ("api_key_sandbox", True), ("TOKEN_READONLY", True), ("password_confirmation", True),
    ("SECRET_KEY_BASE", True), ("apiKeySandbox", True), ("STRIPE_KEY_FALLBACK", True), ("x-api-key-fallback", True),
    ("credentials_json", True), ("AUTHORIZATION_CODE", True), ("AWS_BEARER_TOKEN_BEDROCK", True), ("key_prod", True),
    ("DB_PASS_FALLBACK", True), ("MYSQL_PWD_READONLY", True), ("pass_through", False), ("pwd_dir", False),
    # Words before a preposition decide.
    ("SECRET_FOR_USER_ID", True), ("API_KEY_FOR_PROD", True), ("token_count_per_request", False),
    # A last word naming something else; words that say credential only ending a name; a bare "key" or "pass".
    ("TOKEN_EXPIRES_AT", False), ("PASSWORD_RESET_URL", False), ("password_min_length", False),
    ("API_KEY_HEADER", False), ("api_key_name", False), ("TOKEN_ENDPOINT", False), ("API_KEY_ENV", False),
    ("token_usage", False), ("api_key_required", False), ("token_expiry", False), ("input_token_details", False),
    ("prompt_token_count", False), ("input_tokens", False), ("tokenizer", False), ("key_value", False),
    ("pass_test", False), ("pass_rate", False), ("session_timeout", False), ("auth_method", False),
    ("sort_key_func", False), ("on_key_press", False), ("time_to_first_token_ms", False), ("output_token_number", False),
    # Prose, and a setting written whole: the last word decides.
    ("token expired for alice", False), ("--password=P-1", False),
]


def test_every_rule_for_credential_names_gives_the_core_s_answers():
    """The core's rule, the libraries' own (what they and tavo_core's log filter and telemetry use alone; the tests'
    oracle) and the libraries' entry point with the package loaded answer alike."""
    import qorv_agents._library_masker  # noqa: F401
    from qorv_agents import _native
    from qorv_core import text_masking, url_secrets

    rules = [_native.is_credential_name, url_secrets.is_credential_name, text_masking.names_credential]
    answers = {name: [rule(name) for rule in rules] for name, _ in CREDENTIAL_NAMES}
    assert answers == {name: [says] * len(rules) for name, says in CREDENTIAL_NAMES}


def test_with_the_package_the_libraries_ask_the_core_which_names_say_credential(monkeypatch):
    """Credential names and command lines: the libraries ask the core (its name rule, its record walk)."""
    import importlib

    from qorv_core.text_masking import names_credential
    from qorv_tools.mcp.client.config import MCPConfiguration

    from qorv_agents import _library_masker, _native

    asked: list[object] = []

    def spy(rule):
        def asking(value, *args, **kwargs):
            asked.append(value)
            return rule(value, *args, **kwargs)

        return asking

    monkeypatch.setattr(_native, "is_credential_name", spy(_native.is_credential_name))
    monkeypatch.setattr(_native, "masked_structure", spy(_native.masked_structure))
    try:
        importlib.reload(_library_masker)  # the hand-over, made again with the spies in the core's place
        config = MCPConfiguration(transport="stdio", command="serve", args=["--pgpassword", "P-1", "API_TOKEN=T-2"])
        assert "args=['--pgpassword', '***', 'API_TOKEN=***']" in repr(config)
        assert names_credential("PGPASSWORD")
    finally:
        monkeypatch.undo()
        importlib.reload(_library_masker)
    assert ["--pgpassword", "P-1", "API_TOKEN=T-2"] in asked and "PGPASSWORD" in asked


def test_used_alone_the_libraries_tell_credential_names_as_the_core_does(shown_alone):
    assert shown_alone["credential names"] == [says for _, says in CREDENTIAL_NAMES]

