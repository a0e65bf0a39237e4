"""Model invokers, one per provider, behind the `BaseLMInvoker` interface.

Provider modules load on first use, so importing this package does not import every SDK.
"""

from __future__ import annotations

import importlib
from typing import Any

_EXPORTS = {
    "BaseLMInvoker": "lm_invoker",
    "OpenAILMInvoker": "openai_lm_invoker",
    "OpenAICompatibleLMInvoker": "openai_lm_invoker",
    "AzureOpenAILMInvoker": "openai_lm_invoker",
    "AnthropicLMInvoker": "anthropic_lm_invoker",
    "GoogleLMInvoker": "google_lm_invoker",
    "ScriptedLMInvoker": "scripted_lm_invoker",
    "register_script": "scripted_lm_invoker",
    "unregister_script": "scripted_lm_invoker",
    "clear_scripts": "scripted_lm_invoker",
}

__all__ = sorted(_EXPORTS)


def __getattr__(name: str) -> Any:
    module = _EXPORTS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(f"{__name__}.{module}"), name)
