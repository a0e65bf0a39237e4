"""Text of a chat message's content, which is either text or a list of content blocks."""

from typing import Any

# Blocks a model turn carries beside its answer: its calls of the host's tools (as the Responses API and other
# providers send them, whole or in pieces), its reasoning, and the Responses API's records of the calls it made
# to the provider's own tools and what they gave back. Never part of the answer's text.
BESIDE_THE_ANSWER = frozenset(
    {
        "function_call", "custom_tool_call", "tool_call", "tool_call_chunk", "tool_use", "reasoning", "thinking",
        "compaction", "mcp_list_tools", "tool_search_output", "apply_patch_call_output",
    }
)
# The provider's own tools whose record holds an answer of its own kind (a generated image): kept as it is.
CALLS_WITH_AN_ANSWER = frozenset({"image_generation_call"})
# The blocks of the answer's text, each holding it under its own kind: text, and a refusal (the model's answer in
# its own words).
TEXT_KINDS = frozenset({"text", "refusal"})


def _is_beside_the_answer(kind: Any) -> bool:
    # Any call of a provider's own tool (web_search_call, file_search_call, code_interpreter_call, mcp_call, and
    # those it adds later) is a record of work done on the way to the answer.
    if not isinstance(kind, str) or kind in CALLS_WITH_AN_ANSWER:
        return False
    return kind in BESIDE_THE_ANSWER or kind.endswith("_call")


def block_text(block: str | dict[str, Any]) -> str | None:
    """A content block's text when it is text (a plain string, a "text" block, or a "refusal" block's words), else None."""
    if isinstance(block, str):
        return block
    if not isinstance(block, dict):
        return None
    kind = block.get("type")
    if kind not in TEXT_KINDS:
        return None
    # A streamed piece may carry no text of its own (an annotation added to the text so far).
    text = block.get(kind)
    return text if isinstance(text, str) else ""


def content_text(content: str | list[str | dict[str, Any]]) -> str:
    """The text itself, or the list's texts joined (plain texts, "text" blocks, refusals); other blocks are left out."""
    if isinstance(content, str):
        return content
    return "".join(text for block in content if (text := block_text(block)) is not None)


def answer_content(content: str | list[str | dict[str, Any]]) -> str | list[str | dict[str, Any]]:
    """An answer's content as its text when it is text: a list of text or refusal blocks (which the Responses API
    gives for a plain answer or a refusal), beside the turn's calls, the provider's own tools' records and the
    reasoning. A list that holds anything else (an image, a file) is an answer of its own kind and comes back as
    it is."""
    if isinstance(content, str):
        return content
    for block in content:
        if block_text(block) is None and not _is_beside_the_answer(block.get("type") if isinstance(block, dict) else None):
            return content
    return content_text(content)
