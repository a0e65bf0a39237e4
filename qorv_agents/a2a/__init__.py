"""Artifact and MIME vocabulary of the A2A pipeline."""

from qorv_agents.a2a.types import (
    ArtifactType,
    MimeType,
    get_extension_from_mime_type,
    get_mime_type_from_filename,
)

__all__ = [
    "ArtifactType",
    "MimeType",
    "get_mime_type_from_filename",
    "get_extension_from_mime_type",
]
