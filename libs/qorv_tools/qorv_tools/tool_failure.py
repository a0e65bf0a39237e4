"""How a tool's failure reaches the model: a text it reads, marked as a failure, masked by one masker."""

from qorv_core.text_masking import mask_text


class ToolFailureText(str):
    """A tool's text answer that reports its own failure (a delegation whose sub-agent failed, a remote
    agent that failed, an MCP call refused).

    The model reads it as any text; the answer to the call is marked failed (a `ToolMessage` with
    the "error" status), so the step is not reported as finished.
    """


def masked_failure_text(text: str) -> str:
    """The text of a failure as a model, a host or a log is shown it: a server's error text may quote
    a URL with its password or key, or a person's data (masked too where the agent package is loaded)."""
    return mask_text(text)
