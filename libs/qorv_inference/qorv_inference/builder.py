"""Building a model invoker from a model identifier and an invoker configuration."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import importlib

from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from qorv_inference.schema import ModelId, ModelProvider, printable_model

# Invoker class per provider, as (module, class); a provider's SDK is imported only when it is used.
INVOKER_CLASSES: Mapping[ModelProvider, tuple[str, str]] = {
    ModelProvider.OPENAI: ("openai_lm_invoker", "OpenAILMInvoker"),
    ModelProvider.OPENAI_COMPATIBLE: ("openai_lm_invoker", "OpenAICompatibleLMInvoker"),
    ModelProvider.AZURE_OPENAI: ("openai_lm_invoker", "AzureOpenAILMInvoker"),
    ModelProvider.ANTHROPIC: ("anthropic_lm_invoker", "AnthropicLMInvoker"),
    ModelProvider.GOOGLE: ("google_lm_invoker", "GoogleLMInvoker"),
    ModelProvider.SCRIPTED: ("scripted_lm_invoker", "ScriptedLMInvoker"),
}


def invoker_class(provider: ModelProvider) -> type[BaseLMInvoker]:
    module, name = INVOKER_CLASSES[provider]
    return getattr(importlib.import_module(f"qorv_inference.lm_invoker.{module}"), name)


def build_lm_invoker(
    *,
    model_id: str | ModelId,
    credentials: str | None = None,
    config: Mapping[str, Any] | None = None,
) -> BaseLMInvoker:
    """Make the invoker for a model. Needs neither network nor key: a missing key fails at the first call.

    Configuration keys read: "default_hyperparameters", "retry_config" (a RetryConfig or a mapping of
    its options), "tools", "output_analytics" and, for scripted models, "script". Others are ignored.
    """
    if isinstance(model_id, str):
        model = ModelId.from_string(model_id)
    elif isinstance(model_id, ModelId):
        model = model_id
    else:
        raise ValueError(
            f"model_id must be text or a ModelId, got {type(model_id).__name__}: {printable_model(repr(model_id))}"
        )
    if config is None:
        config = {}
    elif not isinstance(config, Mapping):
        raise ValueError(f"config for model '{printable_model(model)}' must be a mapping, got {type(config).__name__}")
    if model.provider not in INVOKER_CLASSES:
        raise ValueError(f"No invoker for provider {model.provider.value!r} of model '{printable_model(model)}'")
    cls = invoker_class(model.provider)
    options: dict[str, Any] = {
        "credentials": credentials,
        "default_hyperparameters": config.get("default_hyperparameters"),
        "retry_config": config.get("retry_config"),
        "tools": config.get("tools"),
        "output_analytics": bool(config.get("output_analytics", False)),
    }
    if model.provider is ModelProvider.SCRIPTED:
        options["script"] = config.get("script")
    try:
        return cls(model, **options)
    except ValueError as exc:
        if printable_model(model) in str(exc):
            raise
        raise ValueError(f"Cannot build invoker for model '{printable_model(model)}': {exc}") from exc
