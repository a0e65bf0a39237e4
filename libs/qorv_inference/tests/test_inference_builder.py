"""Model identifiers and building invokers: offline, keyless, with clear errors."""

import itertools
import json
import re
import time

import pytest
from langchain_core.tools import tool
from pydantic import BaseModel, TypeAdapter, ValidationError

from qorv_core.utils.retry import RetryConfig
from qorv_core.text_masking import hide_blank_user_part
from qorv_core.url_secrets import mask_url_secrets
from qorv_inference.base_url import BaseUrl
from qorv_inference.builder import build_lm_invoker
from qorv_inference.exceptions import MissingCredentialError
from qorv_inference.schema import ModelId, ModelProvider, PromptRole, printable_model

KEY_VARS = ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AZURE_OPENAI_API_KEY", "OPENAI_COMPATIBLE_API_KEY",
            "GOOGLE_API_KEY", "GEMINI_API_KEY")


@tool
def get_weather(city: str) -> str:
    """Weather for a city."""
    return "sunny"


@pytest.mark.parametrize("text, provider, name, path", [
    ("openai/gpt-4o", ModelProvider.OPENAI, "gpt-4o", None),
    ("google/gemini-2.5-flash", ModelProvider.GOOGLE, "gemini-2.5-flash", None),
    ("anthropic/claude-sonnet-4", ModelProvider.ANTHROPIC, "claude-sonnet-4", None),
    ("openai-compatible/http://localhost:8000/v1:Qwen/Qwen3-30B-A3B", ModelProvider.OPENAI_COMPATIBLE,
     "Qwen/Qwen3-30B-A3B", "http://localhost:8000/v1"),
    ("azure-openai/https://res.openai.azure.com:my-deployment", ModelProvider.AZURE_OPENAI,
     "my-deployment", "https://res.openai.azure.com"),
    ("scripted/demo", ModelProvider.SCRIPTED, "demo", None),
])
def test_model_id_forms_read_and_print_back(text, provider, name, path):
    model_id = ModelId.from_string(text)
    assert (model_id.provider, model_id.name, model_id.path) == (provider, name, path)
    assert str(model_id) == text
    invoker = build_lm_invoker(model_id=text, credentials=None, config=None)
    assert invoker.model_provider is provider and invoker.model_id == model_id


# The model is everything after the ":" that ends the base URL: in its path or query, else after its port.
@pytest.mark.parametrize("text, path, name", [
    ("openai-compatible/http://127.0.0.1:8000/v1:llama3.1:8b", "http://127.0.0.1:8000/v1", "llama3.1:8b"),
    ("openai-compatible/http://127.0.0.1:8000:llama3.1:8b", "http://127.0.0.1:8000", "llama3.1:8b"),
    ("openai-compatible/http://localhost:qwen3:4b", "http://localhost", "qwen3:4b"),
    ("openai-compatible/http://[::1]:8000:qwen3:4b", "http://[::1]:8000", "qwen3:4b"),
    ("openai-compatible/http://h:8000:7", "http://h:8000", "7"),
    ("openai-compatible/http://h:8000/v1:org/model:q4", "http://h:8000/v1", "org/model:q4"),
    ("openai-compatible/http://alice:p%3Aw@h:8000/v1:m:t", "http://alice:p%3Aw@h:8000/v1", "m:t"),
    ("openai-compatible/HTTP://127.0.0.1:8000/v1:m", "http://127.0.0.1:8000/v1", "m"),
    ("azure-openai/Https://gw.test/x?api-version=2025-01-01&flag:dep", "https://gw.test/x?api-version=2025-01-01&flag", "dep"),
    # A ":" of the query written %3A; a raw one where only one split leaves a model name (a tag holds no "/")
    ("openai-compatible/http://h/v1?exp=2025-01-01T00%3A00%3A00Z:gpt-4o", "http://h/v1?exp=2025-01-01T00%3A00%3A00Z",
     "gpt-4o"),
    ("openai-compatible/http://h/v1?t=10:30:org/model", "http://h/v1?t=10:30", "org/model"),
    ("openai-compatible/http://h:8000/v1:vertex/claude@20240620", "http://h:8000/v1", "vertex/claude@20240620"),
    ("openai-compatible/http://h:8000/v1?user=a@b.example:m", "http://h:8000/v1?user=a@b.example", "m"),
    ("openai-compatible/http://127.0.0.1:8000/v1:llama@latest", "http://127.0.0.1:8000/v1", "llama@latest"),
    ("openai-compatible/https://gw.example:8443/ai/v1:@cf/meta/llama-3.1-8b", "https://gw.example:8443/ai/v1",
     "@cf/meta/llama-3.1-8b"),
    # Blanks around the identifier (a line break left by a file, a byte order mark) are stripped before it is split.
    ("openai-compatible/http://127.0.0.1:8000/v1:m\n", "http://127.0.0.1:8000/v1", "m"),
    ("\ufeff openai-compatible/http://h:8000/v1:gpt-4o\xa0", "http://h:8000/v1", "gpt-4o"),
    ("openai/gpt-4o\r\n", None, "gpt-4o"),
    ("openai-compatible/http://h/v1:m ", "http://h/v1", "m"),
    ("openai-compatible/ http://127.0.0.1:8000/v1:m", "http://127.0.0.1:8000/v1", "m"),
    ("azure-openai/\xa0http://h/v1:dep\n", "http://h/v1", "dep"),
    ("openai-compatible/http://h:8000/v1: llama3.1:8b", "http://h:8000/v1", "llama3.1:8b"),
    ("openai/gpt-4o@2024-08-06", None, "gpt-4o@2024-08-06"),
    ("openai-compatible/ http://h/v1: m", "http://h/v1", "m"),
    # A generated label among a host's names is no key typed as the host: read as the agent configuration reads it.
    ("openai-compatible/http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local:tgi",
     "http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local", "tgi"),
    ("openai-compatible/https://jn6j7vb1gbt8nlnd.us-east-1.endpoints.example.cloud:tgi",
     "https://jn6j7vb1gbt8nlnd.us-east-1.endpoints.example.cloud", "tgi"),
    # A digest pinning the model after its "@" is no address.
    ("openai-compatible/http://h/v1:ai/smollm2@sha512:" + "a3f1" * 32, "http://h/v1", "ai/smollm2@sha512:" + "a3f1" * 32),
], ids=["tag", "tag-after-port", "tag-no-port", "ipv6", "digits-after-port", "slash-and-tag", "password",
        "upper-case-scheme", "mixed-case-scheme-and-query", "encoded-colon-in-query", "colon-in-query-slashed-name",
        "at-in-model-name", "e-mail-in-query-value", "at-and-word-after-port", "at-first-in-model-name",
        "a line break after", "blanks around", "a line end after a model name alone", "a blank after",
        "a blank after the provider", "a no-break space after the provider", "a blank before the model name",
        "a version after '@'", "blanks after the provider and before the model name",
        "a generated label in a service's name", "a generated label in an endpoint's name", "a digest after '@'"])
def test_the_model_is_everything_after_the_base_url(text, path, name):
    model_id = ModelId.from_string(text)
    assert (model_id.path, model_id.name) == (path, name)
    assert ModelId.from_string(str(model_id)) == model_id
    # Named as it is read (its scheme in the letter case typed).
    assert printable_model(text).lower() == printable_model(model_id).lower()


# A base URL's query and a model's tags may both hold ":": where more than one split leaves a model name, or none
# does, the identifier is refused, never split at a guess.
UNCLEAR = "where its base URL ends is unclear"
NO_MODEL = "no model name follows its base URL"


# Named as written, or (third) as a refused base URL is named: a key pasted in its place by its length, a URL
# without its query or fragment.
CUT = " (the rest of its address not shown)"


@pytest.mark.parametrize("text, reason, shown", [(*row, row[0])[:3] for row in [
    ("openai-compatible/Qwen/Qwen3-30B-A3B", "expected"),  # no base URL
    ("openai-compatible/http://localhost:8000/v1", "expected"),  # a port is not a model name
    ("openai-compatible/http://localhost:8000:", NO_MODEL),  # nor is nothing
    ("openai-compatible/ftp://localhost/v1:m", "expected", "openai-compatible/(a text of 20 characters, not shown)"),
    ("openai-compatible/ftp://h/S3CRET:m", "expected", "openai-compatible/(a text of 16 characters, not shown)"),
    ("mystery/model-1", "unknown provider"),
    ("nosuch/S3CRETkeyWithNoShape0123456789", "unknown provider", "nosuch/(a text of 30 characters, not shown)"),
    ("sk-proj-Q7xS3CRETabcdefghijklmnop1234567890", "expected", "(a text of 43 characters, not shown)"),
    ("gpt-4o", "expected"),
    ("openai/", "expected"),
    ("", "expected"),  # nothing is hidden: named as empty
    ("openai-compatible/", "expected"),
    (" ", "expected", ""),  # blanks alone: named as the empty text they strip to
    ("openai-compatible/ \n", "expected", "openai-compatible/"),
    ("openai-compatible/http://h/v1?exp=2025-01-01T00:00:00Z:gpt-4o", UNCLEAR, f"openai-compatible/http://h/v1{CUT}"),
    ("openai-compatible/http://h/v1?flag:llama3.1:8b", UNCLEAR, f"openai-compatible/http://h/v1{CUT}"),
    ("openai-compatible/http://h/v1:abc?x=1:m", NO_MODEL, f"openai-compatible/http://h/v1:abc{CUT}"),  # a ":" in the path
    ("openai-compatible/http://h/v1: ", NO_MODEL, "openai-compatible/http://h/v1:"),
    ("openai-compatible/http://h/v1?sig=S3CRET#S3CRET", "expected", f"openai-compatible/http://h/v1{CUT}"),
    ("openai-compatible/http://h:65536/v1?x=S3CRET:m", "past 65535", f"openai-compatible/http://h:65536/v1{CUT}"),
    ("openai-compatible/S3CRETkeyWithNoShape0123456789:m", "expected",
     "openai-compatible/(a text of 32 characters, not shown)"),
    ("openai-compatible/models/3F9A0C1E2D4B5A6978A1B2C3D4E5F6A7:m", "expected",
     "openai-compatible/(a text of 41 characters, not shown)"),
    ("azure-openai/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJTM0NSRVQifQ.S3CRETsig0123456789", "expected",
     "azure-openai/(a text of 63 characters, not shown)"),
    # A key typed in the port's or the host's place is never read as a model's name and sent as one.
    ("openai-compatible/https://api.example.com:S3CRETq9Xzz9Ab12Cd/v1:m", "not a valid URL",
     f"openai-compatible/https://api.example.com{CUT}"),
    ("azure-openai/https://res.openai.azure.com:S3CRETq9Xzz9Ab12Cd/v1:dep", "not a valid URL",
     f"azure-openai/https://res.openai.azure.com{CUT}"),
    ("openai-compatible/http://localhost:S3CRETq9Xzz9Ab12Cd:m", "not a valid URL",
     f"openai-compatible/http://localhost{CUT}"),
    ("openai-compatible/http://S3CRETq9Xzz9Ab12Cd:x/v1:m", "not a valid URL", f"openai-compatible/http://{CUT}"),
    ("openai-compatible/http://S3CRET0123456789ABCDEF:x/v1:m", "not a valid URL", f"openai-compatible/http://{CUT}"),
    # After a model's "@", an address shown cut (a key in its port's place) is not sent as the model's name either.
    ("openai/gpt-4o@http://localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'", f"openai/gpt-4o@http://localhost{CUT}"),
    ("openai/gpt-4o@ localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'", f"openai/gpt-4o@localhost{CUT}"),
    ("anthropic/claude@//localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'", f"anthropic/claude@localhost{CUT}"),
    ("openai/gpt-4o@S3CRET0123456789ABCDEF:x/v1", "no address after '@'", f"openai/gpt-4o@{CUT.lstrip()}"),
    ("openai/gpt-4o@ws://localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'",
     "openai/gpt-4o@(a text of 33 characters, not shown)"),
    ("openai-compatible/http://127.0.0.1:9/v1:gpt-4o@localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'",
     f"openai-compatible/http://127.0.0.1:9/v1:gpt-4o@localhost{CUT}"),
    # Nor is one the shown name hides any of after its first "@": a user part, a second "@", a key as the host.
    ("openai/gpt-4o@@http://localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'",
     f"openai/gpt-4o@***@http://localhost{CUT}"),
    ("openai/gpt-4o@ @http://localhost:S3CRETq9Xzz9Ab12Cd", "no address after '@'",
     f"openai/gpt-4o@***@http://localhost{CUT}"),
    ("openai/gpt-4o@localhost:8000@S3CRET0123456789ABCDEF", "no address after '@'", f"openai/gpt-4o@***@{CUT.lstrip()}"),
    ("openai/gpt-4o@http://u:S3CRETq9@h", "no address after '@'", "openai/gpt-4o@http://***@h"),
    ("openai/gpt-4o@u:S3CRETq9@h", "no address after '@'", "openai/gpt-4o@***@h"),
    # A model part the reader refuses is named after its base URL as it is after a provider of model names.
    ("openai-compatible/http://h/v1:gpt-4o@[::1]:S3CRETq9Xzz9Ab12Cd", NO_MODEL,
     f"openai-compatible/http://h/v1:gpt-4o@[::1]{CUT}"),
    ("openai-compatible/http://h/v1:gpt-4o@localhost:S3CRETq9Xzz9Ab12Cd?x", NO_MODEL,
     f"openai-compatible/http://h/v1:gpt-4o@localhost{CUT}"),
    ("openai-compatible/http://h/v1:gpt-4o@ @S3CRETq9Xzz9Ab12Cd", NO_MODEL,
     f"openai-compatible/http://h/v1:gpt-4o@***@{CUT.lstrip()}"),
    ("openai-compatible/https://api.example.com:8443/v1:gpt-4o @localhost:S3CRETq9Xzz9Ab12Cd", NO_MODEL,
     f"openai-compatible/https://api.example.com:8443/v1:gpt-4o @localhost{CUT}"),
    ("azure-openai/http://h/v1:gpt-4o@S3CRETq9Xzz9Ab12Cd x", NO_MODEL, f"azure-openai/http://h/v1:gpt-4o@{CUT.lstrip()}"),
    # Behind a query, a model part with a blank beside its "@" reads as one too: never split at a later ":".
    ("openai-compatible/http://h/v1?x=1:gpt-4o @localhost:S3CRETq9Xzz9Ab12Cd", UNCLEAR,
     f"openai-compatible/http://h/v1?x=1:gpt-4o @localhost{CUT}"),
    # Split at a ":" in the base URL's path, a model part with a user part after its "@" is no model's name either.
    ("openai-compatible/http://h/a:b/v1:gpt-4o@u:S3CRETq9Xzz9Ab12Cd@h", "no address after '@'",
     "openai-compatible/http://h/a:***@h"),
    ("openai-compatible/http://h/a:b/v1:gpt-4o@u:S3CRETq9Xzz9Ab12Cd@h x", NO_MODEL,
     "openai-compatible/http://h/a:***@h x"),
]])
def test_unreadable_identifiers_fail_at_build_naming_the_text(text, reason, shown):
    with pytest.raises(ValueError, match=re.escape(f"'{shown}'")) as info:
        build_lm_invoker(model_id=text, credentials=None, config={})
    assert reason in str(info.value) and "S3CRET" not in str(info.value)


@pytest.mark.parametrize("text, shown, reason", [
    ("openai-compatible/alice:S3CRET@127.0.0.1:9/v1:m", "openai-compatible/***@127.0.0.1:9/v1:m", "expected"),
    ("azure-openai/alice:S3CRET@127.0.0.1:9/v1:m", "azure-openai/***@127.0.0.1:9/v1:m", "expected"),
    ("openai-compatible/http//u:S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible/http:/u:S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible//u:S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible/u:S3CRET@h:m@x", "openai-compatible/***@x", "expected"),
    ("mystery/alice:S3CRET@h/v1:m", "mystery/***@h/v1:m", "unknown provider"),
    ("alice:S3CRET@h", "***@h", "expected"),
    ("openai-compatible/alice:p,S3CRET@127.0.0.1:9/v1:m", "openai-compatible/***@127.0.0.1:9/v1:m", "expected"),
    ("openai-compatible/alice:p'S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible/alice:p S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible/alice:p(S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("azure-openai/alice:p]S3CRET@h/v1:m", "azure-openai/***@h/v1:m", "expected"),
    ("openai-compatible/alice:S3CRET@h/v1:m ", "openai-compatible/***@h/v1:m", "expected"),
    ("openai-compatible/ alice:S3CRET@h/v1:m", "openai-compatible/***@h/v1:m", "expected"),
    ("Open AI/alice:S3CRET@h/v1:m", "***@h/v1:m", "unknown provider"),
    ("alice:p S3CRET@h/v1:m", "***@h/v1:m", "unknown provider"),
    ("alice:p/S3CRET@h/v1:m", "***@h/v1:m", "unknown provider"),
    ("openai-compatible/tok3nS3CRET@localhost:m", f"openai-compatible/***@localhost{CUT}", "expected"),
    ("azure-openai/tok3nS3CRET@127.0.0.1:dep", f"azure-openai/***@127.0.0.1{CUT}", "expected"),
    ("openai-compatible/tok3nS3CRET@:m", f"openai-compatible/***@{CUT.lstrip()}", "expected"),
    ("mystery/tok3nS3CRET@localhost:m", f"mystery/***@localhost{CUT}", "unknown provider"),
], ids=["user part", "azure", "scheme without colon", "one slash", "no scheme", "an '@' in the model", "unknown provider",
        "no provider", "comma", "quote", "blank", "parenthesis", "bracket", "trailing blank", "leading blank",
        "provider with a blank", "no provider, blank", "no provider, slash", "a token alone", "a token, azure",
        "a token, no host", "a token, unknown provider"])
def test_an_unreadable_identifier_with_no_scheme_is_named_without_its_user_part(text, shown, reason):
    """No scheme tells where a user part starts: all before the last "@" is hidden, as a base URL shown alone is."""
    with pytest.raises(ValueError, match=re.escape(f"Cannot read model identifier '{shown}'")) as info:
        build_lm_invoker(model_id=text, credentials=None, config={})
    assert reason in str(info.value) and "S3CRET" not in str(info.value) and "alice" not in str(info.value)
    assert printable_model(text) == shown


@pytest.mark.parametrize("text, shown", [
    ("openai-compatible/https://h/v1?S3CRETkey0123456789:m", "openai-compatible/https://h/v1?***:m"),
    ("openai-compatible/https://h/v1?region=eu&S3CRETkey0123456789:m", "openai-compatible/https://h/v1?region=eu&***:m"),
    ("openai-compatible/https://h/v1#S3CRETkey0123456789:m", "openai-compatible/https://h/v1#***:m"),
], ids=["a query piece with no name", "after a plain pair", "a fragment"])
def test_an_identifier_in_use_is_shown_with_its_bare_query_pieces_hidden(text, shown):
    """A key may be pasted in a base URL's query or fragment with no name before it: hidden as a named one is."""
    assert build_lm_invoker(model_id=text, credentials=None, config={}).model_id.name == "m"
    assert printable_model(text) == shown


def test_provider_members_equal_their_text():
    assert {"azure-openai": "AZURE_OPENAI_API_KEY"}[ModelProvider.AZURE_OPENAI] == "AZURE_OPENAI_API_KEY"
    assert ModelProvider.OPENAI_COMPATIBLE == "openai-compatible"


def test_model_id_made_by_the_agent_for_a_custom_provider_builds():
    model_id = ModelId(provider=ModelProvider.AZURE_OPENAI, name="dep", path="https://res.openai.azure.com")
    assert build_lm_invoker(model_id=model_id, credentials="k", config={}).model_id is model_id
    with pytest.raises(ValueError, match="azure-openai/dep"):
        build_lm_invoker(model_id=ModelId(provider=ModelProvider.AZURE_OPENAI, name="dep"), credentials="k", config={})


@pytest.mark.parametrize("model, variable", [
    ("openai/gpt-4o", "OPENAI_API_KEY"),
    ("anthropic/claude-sonnet-4", "ANTHROPIC_API_KEY"),
    ("azure-openai/https://res.openai.azure.com:dep", "AZURE_OPENAI_API_KEY"),
    ("google/gemini-2.5-flash", "GOOGLE_API_KEY"),
    # An OpenAI-compatible host may take no key: it is called without one (test_inference_openai.py).
])
async def test_missing_key_fails_at_first_call_naming_the_variable(model, variable, monkeypatch):
    for name in KEY_VARS:
        monkeypatch.delenv(name, raising=False)
    invoker = build_lm_invoker(model_id=model, credentials=None, config={"output_analytics": True})
    with pytest.raises(MissingCredentialError, match=variable):
        await invoker.invoke(prompt=[(PromptRole.USER, ["hi"])])


def test_configuration_is_taken_in():
    retry = RetryConfig(max_retries=1, timeout=2.0)
    invoker = build_lm_invoker(model_id="openai/gpt-4o", credentials="k", config={
        "default_hyperparameters": {"temperature": 0}, "retry_config": retry, "tools": [get_weather],
        "output_analytics": True, "name": "an agent field the invoker ignores",
    })
    assert invoker.retry_config is retry and invoker.output_analytics is True
    assert invoker.default_hyperparameters == {"temperature": 0}
    assert [t.name for t in invoker.tools] == ["get_weather"]

    from_map = build_lm_invoker(model_id="openai/gpt-4o", credentials="k", config={"retry_config": {"max_retries": 0}})
    assert from_map.retry_config.max_retries == 0


def test_tools_given_as_plain_records_are_described():
    class Args(BaseModel):
        query: str

    invoker = build_lm_invoker(model_id="openai/gpt-4o", credentials=None, config={
        "tools": [{"name": "search", "description": "Search.", "args_schema": Args, "return_direct": False}],
    })
    [schema] = invoker._tool_schemas
    assert (schema.name, schema.parameters["required"]) == ("search", ["query"])

    invoker.set_tools([get_weather])
    assert [s.name for s in invoker._tool_schemas] == ["get_weather"]


@pytest.mark.parametrize("config, message", [
    ({"retry_config": {"max_retries": -1}}, "max_retries"),
    ({"retry_config": "often"}, "retry_config"),
    ({"default_hyperparameters": {"model": "other"}}, "may not set model"),
    ({"default_hyperparameters": ["temperature"]}, "must be a mapping"),
    ({"tools": [42]}, "Cannot describe tool '42'"),
])
def test_bad_configuration_fails_at_build(config, message):
    with pytest.raises(ValueError, match=message):
        build_lm_invoker(model_id="openai/gpt-4o", credentials=None, config=config)


async def test_malformed_prompt_names_the_entry():
    invoker = build_lm_invoker(model_id="scripted/x", config={"script": ["never"]})
    with pytest.raises(ValueError, match="entry 1 has unknown role 'robot'"):
        await invoker.invoke(prompt=[(PromptRole.USER, ["hi"]), ("robot", ["beep"])])


# The password holds a raw "@", as the HTTP client reads it: everything up to the last "@" is the user part.
SECRET_URL_MODEL = "openai-compatible/http://alice:pw@S3CRET@127.0.0.1:9/v1?api-key=K-S3CRET"


@pytest.mark.parametrize(
    "build",
    [
        lambda: build_lm_invoker(model_id=f"{SECRET_URL_MODEL}:m", credentials=7),
        lambda: build_lm_invoker(model_id=f"{SECRET_URL_MODEL}:m", credentials="k", config=[1]),
        lambda: build_lm_invoker(model_id=f"{SECRET_URL_MODEL}:m", credentials="k", config={"default_hyperparameters": 3}),
        lambda: build_lm_invoker(model_id=f"{SECRET_URL_MODEL}:m", credentials="k", config={"retry_config": 3}),
        lambda: ModelId.from_string(SECRET_URL_MODEL),
    ],
    ids=["credentials", "config", "hyperparameters", "retry config", "unreadable identifier"],
)
def test_errors_naming_the_model_keep_its_url_secrets_out(build):
    with pytest.raises(ValueError) as info:
        build()
    assert "S3CRET" not in str(info.value) and "127.0.0.1:9" in str(info.value)


# The password holds a raw "/", "?" or "#": the HTTP client reads the authority up to it, as a host and a port
# (digits, none or anything else, or a host and port after a raw "@" of the password) and the rest as a path or
# query.
RAW_DELIMITER_PASSWORDS = ["pw/S3CRET", "pw?S3CRET", "pw#S3CRET", "/S3CRET", "2024/S3CRET", "12?S3CRET",
                           "p@127.0.0.1:1/S3CRET", "p@h/S3CRET", "correct S3CRET horse", "pw\tS3CRET", "my S3CRET/x",
                           "my S3CRET?x", "my\nS3CRET", "my\rS3CRET"]
RAW_DELIMITER_IDS = ["slash", "question mark", "hash", "empty port", "port and path", "port and query",
                     "at, port and slash", "at and slash", "spaces", "tab", "blank then slash", "blank then question mark",
                     "line feed", "carriage return"]


@pytest.mark.parametrize("password", RAW_DELIMITER_PASSWORDS, ids=RAW_DELIMITER_IDS)
@pytest.mark.parametrize("user", ["alice", ""], ids=["user", "empty user"])
@pytest.mark.parametrize("build", [
    lambda url: build_lm_invoker(model_id=f"openai-compatible/{url}:m", credentials="k"),
    lambda url: build_lm_invoker(model_id=f"azure-openai/{url}:m", credentials="k"),
    lambda url: build_lm_invoker(model_id=ModelId(provider=ModelProvider.ANTHROPIC, name="m", path=url), credentials="k"),
], ids=["identifier", "azure identifier", "path"])
@pytest.mark.parametrize("host", ["127.0.0.1:9", "localhost", "1"], ids=["host and port", "host alone", "host of digits"])
def test_a_password_holding_a_raw_delimiter_fails_at_build_unshown(build, user, password, host):
    with pytest.raises(ValueError, match="must be percent-encoded") as info:
        build(f"http://{user}:{password}@{host}/v1")
    assert "S3CRET" not in str(info.value) and f"***@{host}" in str(info.value)
    # no error chained to it quotes the piece of the password the HTTP client read as a port
    assert info.value.__cause__ is None and (info.value.__context__ is None or info.value.__suppress_context__)


def _shown_cases():
    shows = {"printable": printable_model, "masked": mask_url_secrets,
             "printable identifier": lambda text: printable_model(f"openai-compatible/{text}:m"),
             "printable after a blank": lambda text: printable_model(f" {text}"),
             "printable second url": lambda text: printable_model(f"openai-compatible/http://h/v1:m {text}"),
             "printable list's repr": lambda text: printable_model(repr(["http://h/v1", f"openai-compatible/{text}:m"]))}
    for (show_id, show), (password, password_id) in itertools.product(shows.items(), zip(RAW_DELIMITER_PASSWORDS, RAW_DELIMITER_IDS)):
        # The text masker alone reads a blank before a "/" or a line break as ending a password: a base URL or a
        # model identifier is named through the base-URL rule, which hides such a user part whole.
        if show_id == "masked" and password in ("my S3CRET/x", "my\nS3CRET", "my\rS3CRET"):
            continue
        yield pytest.param(show, password, id=f"{show_id}-{password_id}")


@pytest.mark.parametrize("show, password", list(_shown_cases()))
@pytest.mark.parametrize("host", ["127.0.0.1:9", "localhost", "1"], ids=["host and port", "host alone", "host of digits"])
def test_a_password_holding_a_raw_delimiter_is_shown_masked_whole(show, password, host):
    shown = show(f"http://alice:{password}@{host}/v1")
    assert "S3CRET" not in shown and f"***@{host}/v1" in shown


@pytest.mark.parametrize("url", [
    "http://:my pass S3CRET@127.0.0.1:9/v1",
    "http://alice:my\tS3CRET@127.0.0.1:9/v1",
    "http://alice:pw/S3CRET@127.0.0.1:9/v1",
    "http://alice:my S3CRET/x@127.0.0.1:9/v1",
], ids=["blanks after an empty user", "a tab", "a slash", "a blank, then a slash"])
@pytest.mark.parametrize("take", [
    lambda url: TypeAdapter(BaseUrl).validate_python(url),
    lambda url: TypeAdapter(list[BaseUrl]).validate_json(json.dumps(["http://127.0.0.1:8/", url])),
    lambda url: ModelId(provider=ModelProvider.ANTHROPIC, name="m", path=url),
    lambda url: ModelId.model_validate({"provider": "anthropic", "name": "m", "path": url}),
], ids=["type adapter", "list from JSON", "record", "record validated"])
def test_a_refused_base_urls_validation_error_never_quotes_its_password(take, url):
    """pydantic quotes the input of a failed value and hands it out in `errors()` and `json()`: a host logging any
    of them sees the URL as the refusal names it."""
    with pytest.raises(ValidationError) as info:
        take(url)
    error = info.value
    texts = [str(error), repr(error.errors()), error.json()]
    assert not any("S3CRET" in text for text in texts), texts
    assert all("***@127.0.0.1:9/v1" in text and "must be percent-encoded" in text for text in texts)
    assert [entry["type"] for entry in error.errors()] == ["value_error"]


@pytest.mark.parametrize("url, reason", [
    ("http://127.0.0.1:9/v\n1", "control character"),
    ("http://127.0.0.1:9/v1\r\n/x", "control character"),
    ("http://127.0.0.1:9/v\x7f1", "control character"),
    ("http://alice:p\x01S3CRET@127.0.0.1:9/v1", "control character"),
    ("http://alice:pwS3CRET@127.0.0.1:9x/v1", "its host or port cannot be read"),
    ("http://alice:pwS3CRET@127.0.0.1:99999/v1", "its port 99999 is past 65535"),
    ("http://alice:pwS3CRET@127.0.0.1:-9/v1", "its port -9 is not between 0 and 65535"),
    ("https://[127.0.0.1:9/v1", "its host or port cannot be read"),
], ids=["a line feed inside", "carriage return and line feed inside", "delete", "in its password", "a port of letters",
        "a port past the last", "a negative port", "an IPv6 host left unclosed"])
@pytest.mark.parametrize("take", [
    lambda url: TypeAdapter(BaseUrl).validate_python(url),
    lambda url: ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path=url),
], ids=["type adapter", "model identifier's path"])
def test_a_refused_base_url_names_what_is_wrong_with_it(take, url, reason):
    """A line break inside a base URL (one around it is stripped) is named as such, not as a password to encode."""
    with pytest.raises(ValueError, match=reason) as info:
        take(url)
    # A port that is no number may be a key typed in its place: the address is named up to its host.
    named = "127.0.0.1 (the rest of its address not shown)" if ":9x" in url else "127.0.0.1:" + ("-9" if ":-9" in url else "9")
    assert "S3CRET" not in str(info.value) and named in str(info.value)


@pytest.mark.parametrize("value", [
    ["openai-compatible/http://alice:my S3CRET/x@h/v1:m"],
    {"path": "http://:my\nS3CRET@h/v1"},
    ["openai-compatible/http://h/v1:m", "openai-compatible/http://alice:my S3CRET/x@h/v1:m"],
    ("openai-compatible/http://h/v1:m", "openai-compatible/http://alice:my S3CRET/x@h/v1:m"),
], ids=["list", "mapping", "list, second item", "tuple, second item"])
@pytest.mark.parametrize("take", [ModelId.from_string, lambda value: build_lm_invoker(model_id=value, credentials="k")],
                         ids=["parse", "build"])
def test_a_model_identifier_of_the_wrong_type_is_named_unshown(take, value):
    with pytest.raises(ValueError, match=f"got {type(value).__name__}: ") as info:
        take(value)
    assert "S3CRET" not in str(info.value) and "***@h/v1" in str(info.value)


@pytest.mark.parametrize("password, reason", [
    ("p\x01S3CRET", "control character"),
    ("p\x7fS3CRET", "control character"),
    ("p S3CRET", "its user part holds a blank"),
    ("p\nS3CRET", "its user part holds a blank"),
], ids=["start of heading", "delete", "space", "line feed"])
@pytest.mark.parametrize("take", [
    lambda url: TypeAdapter(BaseUrl).validate_python(url),
    lambda url: ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path=url),
    lambda url: ModelId.from_string(f"openai-compatible/{url}:m"),
], ids=["type adapter", "model identifier's path", "model identifier"])
def test_a_user_part_holding_an_unprintable_character_is_refused_in_one_wording(take, password, reason):
    with pytest.raises(ValueError, match=reason) as info:
        take(f"http://alice:{password}@127.0.0.1:9/v1")
    assert "S3CRET" not in str(info.value) and "***@127.0.0.1:9/v1" in str(info.value)


@pytest.mark.parametrize("url", ["http://my host:80/x@y", "http://my host:80/a b@y", "http://h:8000/v1 x@y"],
                         ids=["blank in the host", "blanks in host and path", "blank in the path"])
def test_an_at_after_a_host_and_port_ends_no_user_part(url):
    """No password is told in an authority of a host and a port: its host and path are shown as written."""
    assert hide_blank_user_part(url) == url


def test_every_url_of_a_long_text_is_read_in_linear_time():
    piece = "http://h:1 x/y, http://alice:my S3CRET/x@h/v1 "

    def seconds(text: str) -> float:
        best = float("inf")
        for _ in range(3):
            start = time.process_time()
            shown = printable_model(text)
            best = min(best, time.process_time() - start)
        assert "S3CRET" not in shown
        return best

    assert seconds(piece * 10_000) < 40 * max(seconds(piece * 1_000), 1e-4)


def test_an_at_in_the_path_after_a_user_part_is_refused_naming_the_path():
    """Read as the HTTP client reads it, the '@' belongs to the path; read as a password holding a raw '/', it ends
    the user part: the refusal names both, the path's '@' first."""
    with pytest.raises(ValueError, match="reads two ways") as info:
        build_lm_invoker(model_id="openai-compatible/http://u:pS3CRET@host:8080/a@b/v1:m", credentials="k")
    assert "an '@' of the path or query as %40" in str(info.value) and "S3CRET" not in str(info.value)
    model = build_lm_invoker(model_id="openai-compatible/http://u:pS3CRET@host:8080/a%40b/v1:m", credentials="k")
    assert model.model_id.path == "http://u:pS3CRET@host:8080/a%40b/v1" and "S3CRET" not in repr(model)


def test_model_id_repr_keeps_its_url_secrets_out():
    model_id = ModelId.from_string(f"{SECRET_URL_MODEL}:m")
    assert "S3CRET" not in repr(model_id) and "127.0.0.1:9" in repr(model_id)
    assert "S3CRET" in model_id.path  # the identifier itself keeps what the client needs
