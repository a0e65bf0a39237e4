"""Text of a chat message's content, which is either text or a list of content blocks."""

from typing import Any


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
