import logging
import subprocess
import sys

import pytest
from qorv_inference.schema import ModelId, ModelProvider

from qorv_agents.credentials.manager import CredentialsManager

LOGGER_NAME = "qorv_agents.credentials.manager"
ENV_VARS = [
    "OPENAI_API_KEY",
    "ANTHROPIC_API_KEY",
    "AZURE_OPENAI_API_KEY",
    "OPENAI_COMPATIBLE_API_KEY",
    "DEEPSEEK_API_KEY",
    "GROQ_DEEPSEEK_API_KEY",
    "DEEPINFRA_API_KEY",
    "TOGETHER_API_KEY",
]


@pytest.fixture
def env(monkeypatch):
    """Every credential variable set to a value naming the variable itself."""
    for name in ENV_VARS:
        monkeypatch.setenv(name, f"key-of-{name}")
    return monkeypatch


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER_NAME]


@pytest.mark.parametrize(
    ("model", "provider", "env_var"),
    [
        ("openai/gpt-4o", "openai", "OPENAI_API_KEY"),
        ("anthropic/claude-x", "anthropic", "ANTHROPIC_API_KEY"),
        ("azure-openai/https://res.openai.azure.com:deploy", "azure-openai", "AZURE_OPENAI_API_KEY"),
        ("openai-compatible/https://api.together.xyz/v1:llama", "openai-compatible", "TOGETHER_API_KEY"),
        ("openai-compatible/https://api.deepinfra.com/v1/openai:qwen", "openai-compatible", "DEEPINFRA_API_KEY"),
        ("openai-compatible/https://api.groq.com/openai/v1:m", "openai-compatible", "GROQ_DEEPSEEK_API_KEY"),
        # table order decides, not the position in the path
        ("openai-compatible/https://groq.example/deepseek/v1:m", "openai-compatible", "DEEPSEEK_API_KEY"),
        # a host name is read as it is resolved, in any letter case
        ("openai-compatible/https://api.DeepSeek.com/v1:m", "openai-compatible", "DEEPSEEK_API_KEY"),
        # a word counts alone, not inside a longer word
        ("openai-compatible/https://gw.example/together-ai/v1:m", "openai-compatible", "TOGETHER_API_KEY"),
        ("openai-compatible/https://togetherness.example/v1:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        ("openai-compatible/http://127.0.0.1:8000/deepseeker/v1:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        # the query, the fragment and the user part name no host
        ("openai-compatible/http://127.0.0.1:8000/v1?team=together:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        ("openai-compatible/http://127.0.0.1:8000/v1#deepseek:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        ("openai-compatible/http://groq@127.0.0.1:8000/v1:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        ("openai-compatible/http://127.0.0.1:8000/v1:m", "openai-compatible", "OPENAI_COMPATIBLE_API_KEY"),
        # host words count only for the OpenAI-compatible provider
        (
            ModelId(provider=ModelProvider.OPENAI, name="deepseek-chat", path="https://deepseek.example"),
            "openai",
            "OPENAI_API_KEY",
        ),
    ],
)
def test_provider_selects_variable(env, logs, model, provider, env_var):
    assert CredentialsManager.get_credentials(model) == f"key-of-{env_var}"
    assert messages(logs) == [("INFO", f"Using credentials for {provider} from environment variable '{env_var}'.")]
    # The name a failure's line gives to check is the variable read.
    assert CredentialsManager.key_variable(model) == env_var


def test_explicit_credential_wins_without_looking_at_model(env, logs):
    assert CredentialsManager.get_credentials("not a model", "explicit") == "explicit"
    assert messages(logs) == [("DEBUG", "Using explicitly provided credentials.")]


def test_empty_explicit_credential_counts_as_absent(env):
    assert CredentialsManager.get_credentials("openai/gpt-4o", "") == "key-of-OPENAI_API_KEY"


def test_unexpected_model_type(logs):
    assert CredentialsManager.get_credentials(42) is None
    assert messages(logs) == [("WARNING", "Unexpected model type: <class 'int'>")]


def test_unparsable_model_text(env, logs):
    text = "openai-compatible/Qwen/Qwen3-30B-A3B"
    assert CredentialsManager.get_credentials(text) is None
    assert messages(logs) == [("WARNING", f"Could not parse provider from model string: {text}")]


@pytest.mark.parametrize(
    ("text", "shown"),
    [
        ("openai-compatible/http://proxy:pw-SECRET@localhost:4000", "openai-compatible/http://***@localhost:4000"),
        # no model after the address: named as a refused base URL is, without its query
        ("openai-compatible/https://host/v1?api_key=SECRET&x=1", "openai-compatible/https://host/v1 (the rest of its address not shown)"),
        # no scheme: all before the last "@" may be a user part, and is hidden with the card and the name
        ("x 4111 1111 1111 1111 alice.smith@example.com", "***@example.com"),
    ],
    ids=["password in the base URL", "key in the query", "personal data"],
)
def test_unparsable_model_text_is_logged_without_the_secrets_its_url_carries(env, logs, text, shown):
    assert CredentialsManager.get_credentials(text) is None
    assert messages(logs) == [("WARNING", f"Could not parse provider from model string: {shown}")]
    assert "SECRET" not in logs.text


# A host imports the manager alone: nothing else of the package is loaded, yet the line is masked by the core.
_ALONE = """
import logging, sys
logging.basicConfig(stream=sys.stdout, format="%(message)s")
from qorv_agents.credentials.manager import CredentialsManager
CredentialsManager.get_credentials("x 4111 1111 1111 1111 alice.smith@example.com")
print(sorted(name for name in sys.modules if name.startswith("qorv_agents.utils")))
"""


def test_the_manager_imported_alone_masks_personal_data_in_what_it_logs():
    done = subprocess.run([sys.executable, "-c", _ALONE], capture_output=True, text=True, timeout=60, check=True)
    assert done.stdout.splitlines() == ["Could not parse provider from model string: ***@example.com", "[]"]


def test_identifier_without_provider_is_silent(env, logs):
    assert CredentialsManager.get_credentials(ModelId.model_construct(provider=None, name="x")) is None
    assert messages(logs) == []


def test_provider_without_mapping(env, logs):
    assert CredentialsManager.get_credentials("google/gemini-2.5-flash") is None
    assert messages(logs) == [
        (
            "INFO",
            "Provider 'google' identified, but no known environment variable mapping in CredentialsManager.",
        )
    ]


@pytest.mark.parametrize("value", [None, ""])
def test_missing_or_empty_variable(monkeypatch, logs, value):
    if value is None:
        monkeypatch.delenv("ANTHROPIC_API_KEY", raising=False)
    else:
        monkeypatch.setenv("ANTHROPIC_API_KEY", value)
    assert CredentialsManager.get_credentials("anthropic/claude-x") is None
    assert messages(logs) == [("WARNING", "Environment variable 'ANTHROPIC_API_KEY' not found for anthropic.")]


def test_variable_set_later_is_seen(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    assert CredentialsManager.get_credentials("openai/gpt-4o") is None
    monkeypatch.setenv("OPENAI_API_KEY", "late")
    assert CredentialsManager.get_credentials("openai/gpt-4o") == "late"


def test_credential_values_never_logged(env, logs):
    CredentialsManager.get_credentials("openai/gpt-4o")
    CredentialsManager.get_credentials("openai/gpt-4o", "explicit-secret")
    assert logs.records
    assert not any("key-of-" in r.getMessage() or "explicit-secret" in r.getMessage() for r in logs.records)


def test_openai_compatible_identifier_without_path_uses_own_variable(env):
    model = ModelId.model_construct(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path=None)
    assert CredentialsManager.get_credentials(model) == "key-of-OPENAI_COMPATIBLE_API_KEY"


def test_subclass_tables_are_used(env):
    class OnlyAnthropic(CredentialsManager):
        _ENV_VAR_MAP = {ModelProvider.OPENAI: "ANTHROPIC_API_KEY"}

    assert OnlyAnthropic.get_credentials("openai/gpt-4o") == "key-of-ANTHROPIC_API_KEY"


def test_errors_other_than_value_errors_propagate(monkeypatch, logs):
    def broken(cls, text):
        raise RuntimeError("boom")

    monkeypatch.setattr(ModelId, "from_string", classmethod(broken))
    with pytest.raises(RuntimeError, match="boom"):
        CredentialsManager.get_credentials("openai/gpt-4o")
    assert messages(logs) == []
