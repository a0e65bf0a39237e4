"""Which environment variable holds the API key of a model's host.

An OpenAI-compatible identifier names its host in its base URL: a service with a key variable of its own
is known by a word of that URL's host name or path (a gateway may route the service under a path of its
own); any other host (a self-hosted server) takes OPENAI_COMPATIBLE_API_KEY. A word counts where it stands
alone, between characters that are neither letters nor digits ("api.together.xyz", "/together-ai/v1"): inside a
longer word ("togetherness.example") it names another host. The query, the fragment and the
user part name no host: a word there picks no key. The agent layer's credentials lookup and the invokers read
the same rule, so a key set for one host is never sent to another.
"""

from __future__ import annotations

import re
from collections.abc import Mapping

import httpx

OPENAI_COMPATIBLE_KEY_VAR = "OPENAI_COMPATIBLE_API_KEY"

# Words looked for in an OpenAI-compatible model's base URL, in this order; first match wins. A host name is
# read in lower case (as it is resolved), a path as written.
OPENAI_COMPATIBLE_HOST_KEY_VARS: dict[str, str] = {
    "deepseek": "DEEPSEEK_API_KEY",
    "groq": "GROQ_DEEPSEEK_API_KEY",
    "deepinfra": "DEEPINFRA_API_KEY",
    "together": "TOGETHER_API_KEY",
}


def host_key_var(base_url: str | None, words: Mapping[str, str] = OPENAI_COMPATIBLE_HOST_KEY_VARS) -> str | None:
    """The variable of the first of `words` in the host name or the path of `base_url`, as the HTTP client reads
    them; None when none is there (or the URL cannot be read)."""
    if not base_url:
        return None
    try:
        url = httpx.URL(base_url)
    except httpx.InvalidURL:
        return None
    where = (url.host, url.path)
    for word, name in words.items():
        alone = re.compile(rf"(?<![A-Za-z0-9]){re.escape(word)}(?![A-Za-z0-9])")
        if any(alone.search(piece) for piece in where):
            return name
    return None


def openai_compatible_key_var(base_url: str | None) -> str:
    """The variable holding the key of the OpenAI-compatible host at `base_url`."""
    return host_key_var(base_url) or OPENAI_COMPATIBLE_KEY_VAR
