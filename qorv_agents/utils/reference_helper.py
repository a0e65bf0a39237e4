"""Reference chunks: state reducer, validation, metadata serialization and sub-agent extraction."""

import base64
import logging
from collections.abc import Sequence
from typing import Any

from qorv_core.schema import Chunk

logger = logging.getLogger(__name__)


def _chunks_of(side: Any) -> list[Chunk]:
    if not isinstance(side, list):
        return []
    return [item for item in side if isinstance(item, Chunk)]


def add_references_chunks(left: Any, right: Any) -> list[Chunk]:
    """Merge rule of the "references" state key: left chunks, then right; non-chunks dropped."""
    left_chunks = _chunks_of(left)
    right_chunks = _chunks_of(right)
    if not left_chunks:
        return right_chunks
    if not right_chunks:
        return left_chunks
    return left_chunks + right_chunks


def validate_references(references: Sequence[Any] | None) -> list[Chunk]:
    """Keep well-formed chunks, the first of each content value, in input order."""
    if not references:
        logger.debug("No references to deduplicate")
        return []

    seen_contents: set[str | bytes] = set()
    kept: list[Chunk] = []
    for item in references:
        if not isinstance(item, Chunk):
            logger.debug(f"Skipping non-Chunk reference: {type(item)}")
            continue
        content = item.content
        metadata = item.metadata
        if not isinstance(content, str | bytes) or not isinstance(metadata, dict):
            logger.debug(
                "Skipping reference with invalid content/metadata: "
                f"{type(content)}, {type(metadata)}"
            )
            continue
        if content in seen_contents:
            continue
        seen_contents.add(content)
        kept.append(item)
    return kept


# Marks a reference whose binary content travels as Base64 text.
CONTENT_ENCODING_KEY = "content_encoding"


def _with_sendable_content(fields: dict[str, Any]) -> dict[str, Any]:
    """The field map with binary content as text: UTF-8 as it reads, anything else as Base64, marked.

    A2A metadata travels as JSON, which has no bytes: UTF-8 content would go out as its text anyway,
    and other bytes would make the whole message (and every later read of the task) fail to send.
    """
    content = fields.get("content")
    if not isinstance(content, bytes):
        return fields
    try:
        return {**fields, "content": content.decode("utf-8")}
    except UnicodeDecodeError:
        return {**fields, "content": base64.b64encode(content).decode("ascii"), CONTENT_ENCODING_KEY: "base64"}


def serialize_references_for_metadata(references: Sequence[Any]) -> list[Any]:
    """Plain values for A2A message metadata: field maps, attribute maps or text."""
    serialized: list[Any] = []
    for item in references:
        if hasattr(item, "model_dump"):
            serialized.append(_with_sendable_content(item.model_dump(mode="python")))
        elif hasattr(item, "__dict__"):
            serialized.append(item.__dict__)
        else:
            serialized.append(str(item))
    return serialized


def extract_references_from_agent_response(result: Any) -> list[Chunk] | None:
    """The validated references of a delegated sub-agent's final state, or None."""
    if not isinstance(result, dict):
        return None
    final_state = result.get("full_final_state", {})
    if not isinstance(final_state, dict):
        return None
    references = final_state.get("references")
    if not isinstance(references, list) or not references:
        return None
    try:
        validated = validate_references(references)
    except Exception as exc:
        logger.warning(f"ExtractRefFromAgentResponse: Error validating references: {exc}")
        return None
    return validated or None
