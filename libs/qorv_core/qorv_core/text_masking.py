"""The masker every library below the agent package applies to the texts it shows: reprs, error texts, retry
lines, tool failures a model reads. The libraries mask through here only, never through `url_secrets` itself.

Used alone, a library masks the secrets of a text (`mask_url_secrets`). The agent package hands its own masker
(personal data and secrets, one pass in its core) when it is imported, so that a provider's error quoting the
prompt's e-mail address reads the same as the package's own log line.
"""

from __future__ import annotations

from collections.abc import Callable

_masker: Callable[[str], str] | None = None


def use_text_masker(masker: Callable[[str], str]) -> None:
    """Mask with `masker` from now on: one that masks at least what `mask_url_secrets` masks."""
    global _masker
    _masker = masker


def mask_text(text: str) -> str:
    """The text as a host, a log or a model may be shown it."""
    if _masker is not None:
        return _masker(text)
    # Imported on first use: its patterns cost an import that a host of the agent package never needs.
    from qorv_core.url_secrets import mask_url_secrets

    return mask_url_secrets(text)


def mask_base_url(url: str) -> str:
    """A base URL alone as a host, a log or a model may be shown it: no model's version tag follows it, so an "@"
    after a raw "/", "?" or "#" ends its password ("http://u:pa/ss@10" is shown "http://***@10")."""
    from qorv_core.url_secrets import base_url_without_user_part

    return mask_text(base_url_without_user_part(url))


def names_credential(key: str) -> bool:
    """Whether a key (a query's, a command-line option's) names a credential: one of its words is a credential
    word ("api_key", "--auth-token"), as the masker reads a query's keys."""
    from qorv_core.url_secrets import names_credential as rule

    return rule(key)
