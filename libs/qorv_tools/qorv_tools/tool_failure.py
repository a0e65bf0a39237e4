"""How a tool's failure reaches the model: a text it reads, marked as a failure, masked by one masker."""

from collections.abc import Iterable

from qorv_core.text_masking import mask_text, without_secrets


class ToolFailureText(str):
    """A tool's text answer that reports its own failure (a delegation whose sub-agent failed, a remote
    agent that failed, an MCP call refused).

    The model reads it as any text; the answer to the call is marked failed (a `ToolMessage` with
    the "error" status), so the step is not reported as finished.
    """


def masked_failure_text(text: str, secrets: Iterable[str] = ()) -> str:
    """The text of a failure as a model, a host or a log is shown it: a server's error text may quote
    a URL with its password or key, or a person's data (masked too where the agent package is loaded),
    or echo `secrets` (the credentials the caller sent it), hidden by their value whatever their shape."""
    return mask_text(without_secrets(text, secrets))
