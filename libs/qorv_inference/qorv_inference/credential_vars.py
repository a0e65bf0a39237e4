"""Which environment variable holds the API key of a model's host.

An OpenAI-compatible identifier names its host in its base URL: a service with a key variable of its own
is known by a word of that URL; any other host (a self-hosted server) takes OPENAI_COMPATIBLE_API_KEY.
The agent layer's credentials lookup and the invokers read the same table, so a key set for one host is
never sent to another.
"""

from __future__ import annotations

OPENAI_COMPATIBLE_KEY_VAR = "OPENAI_COMPATIBLE_API_KEY"

# Words looked for in an OpenAI-compatible model's base URL, in this order (case-sensitive); first match wins.
OPENAI_COMPATIBLE_HOST_KEY_VARS: dict[str, str] = {
    "deepseek": "DEEPSEEK_API_KEY",
    "groq": "GROQ_DEEPSEEK_API_KEY",
    "deepinfra": "DEEPINFRA_API_KEY",
    "together": "TOGETHER_API_KEY",
}


def openai_compatible_key_var(base_url: str | None) -> str:
    """The variable holding the key of the OpenAI-compatible host at `base_url`."""
    for word, name in OPENAI_COMPATIBLE_HOST_KEY_VARS.items():
        if base_url and word in base_url:
            return name
    return OPENAI_COMPATIBLE_KEY_VAR
