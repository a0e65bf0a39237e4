"""Text of a chat message's content, which is either text or a list of content blocks."""

from typing import Any

# Blocks a model turn carries beside its answer (its calls, as the Responses API sends them, and its
# reasoning): never part of the answer's text.
BESIDE_THE_ANSWER = frozenset({"function_call", "tool_call", "tool_call_chunk", "tool_use", "reasoning", "thinking"})


def content_text(content: str | list[str | dict[str, Any]]) -> str:
    """The text itself, or the list's plain texts and "text" blocks joined; other blocks are left out."""
    if isinstance(content, str):
        return content
    texts = []
    for block in content:
        if isinstance(block, str):
            texts.append(block)
        elif isinstance(block, dict) and block.get("type") == "text" and isinstance(block.get("text"), str):
            texts.append(block["text"])
    return "".join(texts)


def answer_content(content: str | list[str | dict[str, Any]]) -> str | list[str | dict[str, Any]]:
    """An answer's content as its text when it is text: a list of text blocks (which the Responses API
    gives for a plain answer), beside the turn's calls and reasoning. A list that holds anything else
    (an image, a file) is an answer of its own kind and comes back as it is."""
    if isinstance(content, str):
        return content
    for block in content:
        kind = block.get("type") if isinstance(block, dict) else None
        if not isinstance(block, str) and kind != "text" and kind not in BESIDE_THE_ANSWER:
            return content
    return content_text(content)
