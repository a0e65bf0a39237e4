"""Provider detection, model resolution and the configuration handed to the invoker builder."""

import logging

import pytest
from langchain_core.language_models.fake_chat_models import FakeListChatModel
from langchain_core.tools import tool
from pydantic import ValidationError
from qorv_core import text_masking
from qorv_core.utils.retry import RetryConfig
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from qorv_inference.lm_invoker.scripted_lm_invoker import ScriptedLMInvoker
from qorv_inference.schema import ModelId, ModelProvider, printable_model

from qorv_agents.agent import base_agent
from qorv_agents.agent.base_agent import DEFAULT_RETRY_CONFIG
from qorv_agents.agent.types import A2AClientConfig, AgentConfig, BaseAgentConfig
from qorv_agents.exceptions import AgentBuildError
from qorv_agents.utils.name_preprocessor.google_name_preprocessor import GoogleNamePreprocessor
from qorv_agents.utils.name_preprocessor.openai_name_preprocessor import OpenAINamePreprocessor

LOGGER = "qorv_agents.agent.base_agent"


@tool
def add(a: int, b: int) -> int:
    """Add two numbers."""
    return a + b


class StubChatOpenAI(FakeListChatModel):
    """A chat model whose class name says OpenAI."""


# Provider detection


@pytest.mark.parametrize(
    ("text", "provider"),
    [
        ("gemini-1.5-pro", "google"),
        ("Gemini-Pro", "google"),
        ("GOOGLE/gemini-2.0", "google"),
        ("openai/gpt-4o", "openai"),
        ("OpenAI/gpt-4o", "OpenAI"),
        ("azure-openai/gpt-4o", "azure-openai"),
        ("openai-compatible/deepseek-chat", "openai-compatible"),
        ("a/b/c", "a"),
        ("/leading", ""),
        ("", ""),
        ("gpt-4o", "gpt-4o"),
    ],
)
def test_provider_from_text(agent_class, text, provider):
    assert agent_class("a", "i")._detect_provider_from_string(text) == provider


@pytest.mark.parametrize(
    ("class_name", "provider"),
    [
        ("ChatOpenAI", "openai"),
        ("AzureChatOpenAI", "openai"),
        ("ChatGoogleGenerativeAI", "google"),
        ("ChatVertexAI", "google"),
        ("ChatAnthropic", "anthropic"),
        ("ChatAnthropicVertex", "google"),
        ("ChatOllama", "unknown"),
        ("ModelId", "unknown"),
    ],
)
def test_provider_from_class_name(agent_class, class_name, provider):
    assert agent_class("a", "i")._detect_provider_from_class(class_name) == provider


@pytest.mark.parametrize(
    ("model", "provider", "rules"),
    [
        (None, "unknown", GoogleNamePreprocessor),
        (StubChatOpenAI(responses=["hi"]), "openai", OpenAINamePreprocessor),
        (FakeListChatModel(responses=["hi"]), "unknown", GoogleNamePreprocessor),
        ({"not": "a model"}, "unknown", GoogleNamePreprocessor),
    ],
)
def test_kept_model_decides_provider_and_name_rules(agent_class, model, provider, rules):
    agent = agent_class("a", "i", model=model)
    assert agent.model_provider == provider
    assert type(agent.name_preprocessor.preprocessor) is rules


@pytest.mark.parametrize(
    ("model", "rules"),
    [
        ("openai/gpt-4o", OpenAINamePreprocessor),
        ("openai-compatible/http://127.0.0.1:8000/v1:qwen", OpenAINamePreprocessor),
        ("scripted/echo", GoogleNamePreprocessor),
    ],
)
def test_built_invoker_decides_name_rules(agent_class, no_model_keys, model, rules):
    agent = agent_class("a", "i", model=model, config=AgentConfig())
    assert isinstance(agent.lm_invoker, BaseLMInvoker)
    assert type(agent.name_preprocessor.preprocessor) is rules


def test_invoker_provider_wins_over_kept_model(agent_class):
    agent = agent_class("a", "i", model=StubChatOpenAI(responses=["hi"]))

    class Invoker:
        model_provider = ModelProvider.ANTHROPIC

    agent.lm_invoker = Invoker()
    assert agent.model_provider is ModelProvider.ANTHROPIC
    # Chosen once, at construction.
    assert type(agent.name_preprocessor.preprocessor) is OpenAINamePreprocessor


# Model resolution


def test_invoker_given_as_model_is_used_as_is(agent_class, builder_calls, caplog):
    invoker = ScriptedLMInvoker(ModelId.from_string("scripted/echo"), script=["hi"])
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        agent = agent_class("a", "i", model=invoker)
    assert agent.lm_invoker is invoker
    assert agent.model is None
    assert agent.model_provider == ModelProvider.SCRIPTED
    assert builder_calls == []
    assert "Agent 'a': Using provided LM Invoker: ScriptedLMInvoker" in caplog.messages


@pytest.mark.parametrize(
    ("model", "config", "env", "model_id", "credentials"),
    [
        ("openai/gpt-4o", None, {"OPENAI_API_KEY": "sk-env"}, "openai/gpt-4o", "sk-env"),
        ("openai/gpt-4o", AgentConfig(lm_api_key="sk-own"), {"OPENAI_API_KEY": "sk-env"}, "openai/gpt-4o", "sk-own"),
        ("anthropic/claude-sonnet", None, {}, "anthropic/claude-sonnet", None),
        ("Azure-OpenAI/gpt-4o", AgentConfig(lm_base_url="https://az.example"), {}, "Azure-OpenAI/gpt-4o", None),
        (
            ModelId(provider=ModelProvider.AZURE_OPENAI, name="dep", path="https://az.example"),
            None,
            {"AZURE_OPENAI_API_KEY": "az-env"},
            ModelId(provider=ModelProvider.AZURE_OPENAI, name="dep", path="https://az.example"),
            "az-env",
        ),
        (
            "azure-openai/gpt-4o",
            AgentConfig(lm_base_url="https://az.example", lm_api_key="az-own"),
            {"AZURE_OPENAI_API_KEY": "az-env"},
            ModelId(provider=ModelProvider.AZURE_OPENAI, name="gpt-4o", path="https://az.example"),
            "az-own",
        ),
        (
            "azure-openai/gpt-4o",
            AgentConfig(lm_base_url="https://az.example"),
            {"AZURE_OPENAI_API_KEY": "az-env"},
            ModelId(provider=ModelProvider.AZURE_OPENAI, name="gpt-4o", path="https://az.example"),
            "az-env",
        ),
        (
            "openai-compatible/http://127.0.0.1:8000/v1:qwen",
            AgentConfig(),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="qwen", path="http://127.0.0.1:8000/v1"),
            "oc-env",
        ),
        # Blanks around an identifier read from a file or a variable are stripped, never sent in the model's name.
        (
            " openai-compatible/http://127.0.0.1:8000/v1:qwen\n",
            AgentConfig(),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="qwen", path="http://127.0.0.1:8000/v1"),
            "oc-env",
        ),
        (
            "openai-compatible/qwen\xa0\n",
            AgentConfig(lm_base_url="http://127.0.0.1:8000/v1"),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="qwen", path="http://127.0.0.1:8000/v1"),
            "oc-env",
        ),
        # A version after the model's "@" behind a base URL of a host and port alone: no user part, though its text
        # ("http://127.0.0.1:8000:gpt-4o@2024-08-06") reads as one.
        (
            "openai-compatible/gpt-4o@2024-08-06",
            AgentConfig(lm_base_url="http://127.0.0.1:8000"),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="gpt-4o@2024-08-06", path="http://127.0.0.1:8000"),
            "oc-env",
        ),
        # A generated label among a host's names: the same model and base URL read from the identifier or from
        # lm_base_url.
        (
            "openai-compatible/http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local:tgi",
            AgentConfig(),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider="openai-compatible", name="tgi", path="http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local"),
            "oc-env",
        ),
        (
            "openai-compatible/tgi",
            AgentConfig(lm_base_url="http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local"),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider="openai-compatible", name="tgi", path="http://vllm-7d9f8b6c5d4e3f2a1b0c.svc.cluster.local"),
            "oc-env",
        ),
        # An e-mail-shaped version after the model's "@" holds no address of a base URL: taken whichever masker
        # shows it (the package's hides it as an e-mail address).
        ("openai/gpt-4o@example.com", None, {"OPENAI_API_KEY": "sk-env"}, "openai/gpt-4o@example.com", "sk-env"),
        (
            "openai-compatible/http://127.0.0.1:8000/v1:model@sha256.abc123def456",
            AgentConfig(),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(
                provider=ModelProvider.OPENAI_COMPATIBLE, name="model@sha256.abc123def456", path="http://127.0.0.1:8000/v1"
            ),
            "oc-env",
        ),
        # Nor does a digest pinning the model ("@sha256:<hex>"), after a provider of model names or with lm_base_url.
        ("openai/ai/smollm2@sha256:" + "a3f1" * 16, None, {"OPENAI_API_KEY": "sk-env"},
         "openai/ai/smollm2@sha256:" + "a3f1" * 16, "sk-env"),
        (
            "openai-compatible/ai/smollm2@sha1:" + "a3f1" * 10,
            AgentConfig(lm_base_url="http://127.0.0.1:8000/v1"),
            {"OPENAI_COMPATIBLE_API_KEY": "oc-env"},
            ModelId(provider="openai-compatible", name="ai/smollm2@sha1:" + "a3f1" * 10, path="http://127.0.0.1:8000/v1"),
            "oc-env",
        ),
    ],
)
@pytest.mark.parametrize("masker", ["the package's", "the libraries' own"])
def test_model_identifier_resolution(
    agent_class, builder_calls, no_model_keys, monkeypatch, model, config, env, model_id, credentials, masker
):
    if masker == "the libraries' own":  # as in a process that never imports the package
        monkeypatch.setattr(text_masking, "_masker", None)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    agent = agent_class("a", "i", model=model, config=config)
    (call,) = builder_calls
    assert call["model_id"] == model_id
    assert type(call["model_id"]) is type(model_id)
    assert call["credentials"] == credentials
    assert agent.lm_invoker.model_id == model_id
    assert agent.model is None
    # Holding no secret, named whole from its own parts; only the package's masker hides an e-mail address's shape.
    shown = printable_model(model_id)
    assert (shown == str(model_id)) if "[EMAIL]" not in shown else (masker == "the package's")


def test_plain_identifier_without_configuration_sends_only_output_analytics(agent_class, builder_calls):
    agent_class("a", "i", model="openai/gpt-4o")
    assert builder_calls[0]["config"] == {"output_analytics": True}


@pytest.mark.parametrize(
    ("model", "config", "message", "cause_has_cause"),
    [
        ("openai-compatible/qwen", None, "AgentConfig is required for model 'openai-compatible/qwen'", False),
        ("azure-openai/gpt-4o", BaseAgentConfig(), "AgentConfig is required for model 'azure-openai/gpt-4o'", False),
        (  # no base URL in the identifier nor in the configuration: said by the identifier's form
            "azure-openai/gpt-4o",
            AgentConfig(),
            "Cannot read model identifier 'azure-openai/gpt-4o': expected 'azure-openai/<base URL>:<model>' "
            "(or 'azure-openai/<model>' with the agent configuration's lm_base_url)",
            False,
        ),
        (
            "openai-compatible/notaurl",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/notaurl': expected 'openai-compatible/<base URL>:<model>' "
            "(or 'openai-compatible/<model>' with the agent configuration's lm_base_url)",
            False,
        ),
        (  # a key pasted where the base URL goes: named by its length in the error and the agent's lines
            "openai-compatible/S3CRETkeyWithNoShape0123456789:m",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/(a text of 32 characters, not shown)': expected "
            "'openai-compatible/<base URL>:<model>' (or 'openai-compatible/<model>' with the agent configuration's "
            "lm_base_url)",
            False,
        ),
        (  # no scheme tells where the user part starts: all before the last "@" is hidden
            "openai-compatible/alice:S3CRET@127.0.0.1:9/v1:m",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/***@127.0.0.1:9/v1:m': expected "
            "'openai-compatible/<base URL>:<model>' (or 'openai-compatible/<model>' with the agent configuration's "
            "lm_base_url)",
            False,
        ),
        (
            "azure-openai/http//u:S3CRET@127.0.0.1:9/v1:m",
            AgentConfig(),
            "Cannot read model identifier 'azure-openai/***@127.0.0.1:9/v1:m': expected "
            "'azure-openai/<base URL>:<model>' (or 'azure-openai/<model>' with the agent configuration's lm_base_url)",
            False,
        ),
        (  # the password holds a raw "/": the identifier's own error, the password masked
            "openai-compatible/http://alice:pw/S3CRET@127.0.0.1:9/v1:m",
            AgentConfig(lm_base_url="http://other:9/v1"),
            "Cannot read model identifier 'openai-compatible/http://***@127.0.0.1:9/v1:m': its base URL is not a valid "
            "URL: it reads two ways, as an '@' after a '/', '?' or '#' ends either a password holding that character "
            "or nothing (an '@' of the path or query); one of them must be percent-encoded: an '@' of the path or "
            "query as %40, or a password's '@', '/', '?' and '#' as %40, %2F, %3F and %23",
            False,
        ),
        (  # with lm_base_url, an address after the model's "@" is no more sent as its name than in the identifier
            "openai-compatible/gpt-4o@localhost:S3CRETq9Xzz9Ab12Cd",
            AgentConfig(lm_base_url="http://127.0.0.1:9/v1"),
            "Cannot read model identifier 'openai-compatible/***@localhost (the rest of its address not shown)': "
            "a model's name holds no address after '@' (a base URL goes in lm_base_url, or after a provider that "
            "takes one: 'openai-compatible/<base URL>:<model>')",
            False,
        ),
        (  # a token typed before an "@" and an address: a user part, hidden in the error and the agent's lines
            "openai-compatible/tok3nS3CRET@localhost:m",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/***@localhost (the rest of its address not shown)': "
            "expected 'openai-compatible/<base URL>:<model>' (or 'openai-compatible/<model>' with the agent "
            "configuration's lm_base_url)",
            False,
        ),
        (  # nor is one after a second "@", read as a user part before it
            "openai-compatible/gpt-4o@@http://localhost:S3CRETq9Xzz9Ab12Cd",
            AgentConfig(lm_base_url="http://127.0.0.1:9/v1"),
            "Cannot read model identifier 'openai-compatible/***@http://localhost (the rest of its address not "
            "shown)': a model's name holds no address after '@' (a base URL goes in lm_base_url, or after a provider "
            "that takes one: 'openai-compatible/<base URL>:<model>')",
            False,
        ),
        (  # an address after the "@" of a model part the reader refuses is named as it is after "openai/"
            "openai-compatible/http://h/v1:gpt-4o@[::1]:S3CRETq9Xzz9Ab12Cd",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/http://h/v1:gpt-4o@[::1] (the rest of its address not "
            "shown)': no model name follows its base URL: expected '<base URL>:<model>', where the model name holds "
            "no blank, '?', '#', '=' or '&' (a ':' in the base URL's path or query is written %3A)",
            False,
        ),
        (  # behind a query, a blank beside its "@" splits it at no later ":" (the key never sent as the name)
            "openai-compatible/http://127.0.0.1:9/v1?x=1:gpt-4o @localhost:S3CRETq9Xzz9Ab12Cd",
            AgentConfig(),
            "Cannot read model identifier 'openai-compatible/http://127.0.0.1:9/v1?x=1:gpt-4o @localhost (the rest of "
            "its address not shown)': where its base URL ends is unclear: a ':' in its query and a ':' before a model "
            "name's tag read alike (write the query's ':' as %3A; for a tagged model behind a query, give the base URL "
            "apart: ModelId(path=...), or the agent configuration's lm_base_url)",
            False,
        ),
        (  # the same with the scheme in capitals: never sent to lm_base_url as a model name
            "openai-compatible/HTTP://alice:pw/S3CRET@127.0.0.1:9/v1:m",
            AgentConfig(lm_base_url="http://other:9/v1"),
            "Cannot read model identifier 'openai-compatible/HTTP://***@127.0.0.1:9/v1:m': its base URL is not a valid "
            "URL: it reads two ways, as an '@' after a '/', '?' or '#' ends either a password holding that character "
            "or nothing (an '@' of the path or query); one of them must be percent-encoded: an '@' of the path or "
            "query as %40, or a password's '@', '/', '?' and '#' as %40, %2F, %3F and %23",
            False,
        ),
    ],
)
def test_custom_provider_requirements(agent_class, builder_calls, caplog, model, config, message, cause_has_cause):
    with pytest.raises(RuntimeError) as caught:
        agent_class("a", "i", model=model, config=config)
    assert str(caught.value) == f"Failed to build LM Invoker from model '{printable_model(model)}': {message}"
    assert isinstance(caught.value.__cause__, ValueError)
    assert (caught.value.__cause__.__cause__ is not None) is cause_has_cause
    assert f"Agent 'a': Failed to build LM Invoker from {printable_model(model)}: {message}" in caplog.messages
    assert builder_calls == []
    assert not any("S3CRET" in text for text in [str(caught.value), *caplog.messages])


# A password holding a raw "/", "?", "#" or blank (the HTTP client reads a host and a port up to it, digits, none or
# other), or a host and port followed by an "@" in the path or query: refused wherever an agent takes a base URL
# in, the password masked; a host of digits alone that ends the base URL too (no model's version tag follows one).
@pytest.mark.parametrize("host", ["127.0.0.1:9/v1", "10"], ids=["host-port-path", "digits-alone"])
@pytest.mark.parametrize("password", ["pw/S3CRET", "/S3CRET", "2024/S3CRET", "12?S3CRET", "p@127.0.0.1:1/S3CRET",
                                      "correct S3CRET horse", "my S3CRET/x", "my\nS3CRET", "my\rS3CRET"],
                         ids=["slash", "empty-port", "port-and-path", "port-and-query", "at-port-and-slash", "spaces",
                              "blank-then-slash", "line-feed", "carriage-return"])
@pytest.mark.parametrize("user", ["alice", ""], ids=["user", "empty-user"])
@pytest.mark.parametrize(
    "take",
    [
        lambda agent_class, url: agent_class("a", "i", model=f"openai-compatible/{url}:m", config=AgentConfig()),
        lambda agent_class, url: agent_class("a", "i", model=f"azure-openai/{url}:m", config=AgentConfig()),
        lambda agent_class, url: agent_class("a", "i", model="openai-compatible/m", config=AgentConfig(lm_base_url=url)),
        lambda agent_class, url: agent_class(
            "a", "i", model=ModelId(provider=ModelProvider.OPENAI_COMPATIBLE, name="m", path=url)
        ),
        lambda agent_class, url: A2AClientConfig(discovery_urls=["http://127.0.0.1:8/", url]),
    ],
    ids=["identifier", "azure-identifier", "lm_base_url", "model-id-path", "discovery_urls"],
)
def test_every_base_url_taken_in_refuses_a_raw_delimiter_password_unshown(
    agent_class, builder_calls, caplog, take, user, password, host
):
    with caplog.at_level(logging.DEBUG), pytest.raises((ValueError, RuntimeError), match="must be percent-encoded") as info:
        take(agent_class, f"http://{user}:{password}@{host}")
    assert f"http://***@{host}" in str(info.value)
    texts = [str(info.value), repr(info.value), *caplog.messages]
    if isinstance(info.value, ValidationError):  # what a host may log of it: its entries quote their input
        texts += [repr(info.value.errors()), info.value.json()]
    else:  # the agent's lines, building and failing, name the model as its error does
        assert isinstance(info.value, AgentBuildError)
        assert len([line for line in caplog.messages if "LM Invoker from" in line and f"***@{host}" in line]) == 2
    assert not any("S3CRET" in text for text in texts)
    assert builder_calls == []


def test_builder_failure_becomes_runtime_error_with_cause(agent_class, monkeypatch):
    failure = ValueError("no such model")

    def build(**kwargs):
        raise failure

    monkeypatch.setattr(base_agent, "build_lm_invoker", build)
    with pytest.raises(RuntimeError, match="^Failed to build LM Invoker from model 'openai/x': no such model$") as caught:
        agent_class("a", "i", model="openai/x")
    assert isinstance(caught.value, AgentBuildError) and caught.value.__cause__ is failure


@pytest.mark.parametrize(
    ("model", "line"),
    [
        (None, "Agent 'a': No model provided"),
        ({"k": "v"}, "Agent 'a': Using provided model of type: <class 'dict'>"),
        (FakeListChatModel(responses=["x"]), "Agent 'a': Using provided LangChain model: FakeListChatModel"),
    ],
)
def test_other_models_are_kept_unchanged(agent_class, builder_calls, caplog, model, line):
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        agent = agent_class("a", "i", model=model)
    assert agent.model is model
    assert agent.lm_invoker is None
    assert builder_calls == []
    assert line in caplog.messages


# The invoker configuration map


@pytest.mark.parametrize(
    ("config", "expected"),
    [
        (
            {"lm_hyperparameters": {"temperature": 0.1}},
            {"default_hyperparameters": {"temperature": 0.1}, "retry_config": DEFAULT_RETRY_CONFIG, "output_analytics": True},
        ),
        (
            AgentConfig(default_hyperparameters={"temperature": 0.9}, lm_hyperparameters={"temperature": 0.1}),
            {"default_hyperparameters": {"temperature": 0.1}, "retry_config": DEFAULT_RETRY_CONFIG, "output_analytics": True},
        ),
        (
            AgentConfig(default_hyperparameters={"temperature": 0.9}, lm_hyperparameters={}),
            {"default_hyperparameters": {"temperature": 0.9}, "retry_config": DEFAULT_RETRY_CONFIG, "output_analytics": True},
        ),
        (
            AgentConfig(lm_retry_config={"max_retries": 3}),
            {"retry_config": RetryConfig(max_retries=3), "output_analytics": True},
        ),
        # An empty map of retry settings is none: the agent's default, not the retry library's own.
        (
            AgentConfig(lm_retry_config={}),
            {"retry_config": DEFAULT_RETRY_CONFIG, "output_analytics": True},
        ),
        (
            {"lm_retry_config": {}},
            {"retry_config": DEFAULT_RETRY_CONFIG, "output_analytics": True},
        ),
        (
            AgentConfig(output_analytics=False, region="eu", lm_api_key="sk", lm_name="gpt"),
            {"output_analytics": False, "region": "eu", "retry_config": DEFAULT_RETRY_CONFIG},
        ),
    ],
)
def test_invoker_configuration(agent_class, builder_calls, config, expected):
    agent_class("a", "i", model="openai/gpt-4o", config=config)
    sent = builder_calls[0]["config"]
    assert sent == expected
    assert list(sent) == list(expected)


def test_default_retry_configuration_is_the_shared_object(agent_class, builder_calls):
    agent_class("a", "i", model="openai/gpt-4o", config=AgentConfig())
    assert builder_calls[0]["config"]["retry_config"] is DEFAULT_RETRY_CONFIG
    assert (DEFAULT_RETRY_CONFIG.max_retries, DEFAULT_RETRY_CONFIG.timeout) == (5, 240.0)


def test_tools_given_to_the_agent_reach_the_invoker(agent_class, builder_calls):
    tools = [add]
    agent_class("a", "i", model="openai/gpt-4o", tools=tools)
    sent = builder_calls[0]["config"]
    assert list(sent) == ["tools", "retry_config", "output_analytics"]
    assert sent["tools"] is tools


def test_agent_tools_replace_the_records_tools(agent_class, builder_calls):
    other = object()
    agent_class("a", "i", model="openai/gpt-4o", tools=[add], config=AgentConfig(tools=[other]))
    assert builder_calls[0]["config"]["tools"] == [add]


def test_tools_given_only_through_the_record_reach_the_invoker_as_tool_objects(agent_class, builder_calls):
    agent_class("a", "i", model="openai/gpt-4o", config=AgentConfig(tools=[add]))
    sent_tools = builder_calls[0]["config"]["tools"]
    assert sent_tools[0] is add
