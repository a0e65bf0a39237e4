"""Reading a prompt's entries into typed parts that each provider then renders."""

from __future__ import annotations

import base64
import binascii
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from qorv_core.json_text import json_text, shown_text
from qorv_core.text_masking import mask_text

from qorv_inference.schema import PromptRole, ToolCall, ToolResult


@dataclass(frozen=True)
class TextPart:
    text: str


@dataclass(frozen=True)
class ImagePart:
    """An image by URL: http(s) or a data: URL holding the bytes."""

    url: str


Part = TextPart | ImagePart | ToolCall | ToolResult


def validate_prompt(prompt: Any) -> list[tuple[PromptRole, list[Any]]]:
    """Check the prompt's shape and normalise roles; names the first entry that is wrong."""
    if isinstance(prompt, (str, bytes, dict)) or not isinstance(prompt, Sequence):
        raise ValueError(f"Prompt must be a list of (role, contents) pairs, got {type(prompt).__name__}")
    entries: list[tuple[PromptRole, list[Any]]] = []
    for index, entry in enumerate(prompt):
        if not isinstance(entry, (tuple, list)) or len(entry) != 2:
            # What is quoted of the prompt is masked as the provider's own errors are: it may hold personal data.
            raise ValueError(f"Prompt entry {index} must be a (role, contents) pair, got {mask_text(repr(entry))}")
        role, contents = entry
        try:
            role = PromptRole(role)
        except ValueError:
            raise ValueError(
                f"Prompt entry {index} has unknown role {mask_text(repr(role))} (expected one of {', '.join(PromptRole)})"
            ) from None
        if isinstance(contents, (str, bytes, dict)) or not isinstance(contents, Sequence):
            raise ValueError(f"Prompt entry {index} contents must be a list, got {type(contents).__name__}")
        entries.append((role, list(contents)))
    return entries


def _image_url_from_block(block: dict[str, Any]) -> str | None:
    if block.get("type") == "image_url":
        image_url = block.get("image_url")
        return image_url.get("url") if isinstance(image_url, dict) else image_url
    if block.get("type") == "image":
        if block.get("url"):
            return block["url"]
        data = block.get("base64") or block.get("data")
        if data:
            mime_type = block.get("mime_type") or "image/png"
            return f"data:{mime_type};base64,{data}"
    return None


def iter_parts(contents: Sequence[Any]) -> Iterator[Part]:
    """Flatten one entry's contents; content-part lists (as chat messages carry them) are opened up."""
    for item in contents:
        if item is None:
            continue
        if isinstance(item, (ToolCall, ToolResult)):
            yield item
        elif isinstance(item, str):
            yield TextPart(item)
        elif isinstance(item, (list, tuple)):
            yield from iter_parts(item)
        elif isinstance(item, dict):
            if item.get("type") == "text" and isinstance(item.get("text"), str):
                yield TextPart(item["text"])
            elif url := _image_url_from_block(item):
                yield ImagePart(url)
            else:
                yield TextPart(_as_json(item))
        else:
            yield TextPart(str(item))


def tool_output_text(output: Any) -> str:
    """A tool's result as the text a model reads: JSON, a value or a map's key JSON cannot write (a time, a date as a
    key) as its text (`json_text`); a value holding itself as its Python text, or a placeholder where that text is
    too deep to write (`shown_text`)."""
    if isinstance(output, str):
        return output
    if isinstance(output, (Mapping, list, tuple, int, float, bool)) or output is None:  # a map of any kind, as nested
        return _as_json(output)
    return shown_text(output)


def _as_json(value: Any) -> str:
    try:
        return json_text(value)
    except ValueError:  # a value holding itself: it stands as its Python text (or a placeholder), the run goes on
        return shown_text(value)


def parse_data_url(url: str) -> tuple[str, bytes] | None:
    """(mime type, bytes) of a base64 data: URL, or None for any other URL."""
    if not url.startswith("data:") or "," not in url:
        return None
    header, _, payload = url[5:].partition(",")
    mime_type, _, encoding = header.partition(";")
    if encoding != "base64":
        return None
    try:
        return (mime_type or "application/octet-stream", base64.b64decode(payload, validate=True))
    except (binascii.Error, ValueError):
        raise ValueError(f"Image data URL is not valid base64: {url[:40]}...") from None


def joined_text(parts: Sequence[Part]) -> str:
    return "".join(p.text for p in parts if isinstance(p, TextPart))
