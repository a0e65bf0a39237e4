"""How a tool's failure reaches the model: a text it reads, marked as a failure, masked by one masker."""

from collections.abc import Callable

from qorv_inference.schema import mask_url_secrets


class ToolFailureText(str):
    """A tool's text answer that reports its own failure (a delegation whose sub-agent failed, a remote
    agent that failed, an MCP call refused).

    The model reads it as any text; the answer to the call is marked failed (a `ToolMessage` with
    the "error" status), so the step is not reported as finished.
    """


_mask_failure_text: Callable[[str], str] = mask_url_secrets


def use_failure_masker(masker: Callable[[str], str]) -> None:
    """Mask failure texts with `masker` from now on: one that masks at least the secrets of URLs.

    The agent package hands its masker of personal data and secrets when its MCP clients are loaded.
    """
    global _mask_failure_text
    _mask_failure_text = masker


def masked_failure_text(text: str) -> str:
    """The text of a failure as a model, a host or a log is shown it: a server's error text may quote
    a URL with its password or key, or a person's data."""
    return _mask_failure_text(text)
