"""Artifact payloads and the MIME types the system names."""

import base64
import binascii
from enum import StrEnum
from typing import Any

from pydantic import BaseModel, Field, field_validator


class MimeType(StrEnum):
    """MIME types named by the system; members are the strings themselves."""

    TEXT_PLAIN = "text/plain"
    TEXT_HTML = "text/html"
    TEXT_CSS = "text/css"
    TEXT_JAVASCRIPT = "text/javascript"
    TEXT_CSV = "text/csv"
    TEXT_XML = "text/xml"
    TEXT_MARKDOWN = "text/markdown"
    APPLICATION_JSON = "application/json"
    APPLICATION_XML = "application/xml"
    APPLICATION_PDF = "application/pdf"
    APPLICATION_ZIP = "application/zip"
    APPLICATION_GZIP = "application/gzip"
    APPLICATION_TAR = "application/x-tar"
    APPLICATION_OCTET_STREAM = "application/octet-stream"
    APPLICATION_MSWORD = "application/msword"
    APPLICATION_EXCEL = "application/vnd.ms-excel"
    APPLICATION_POWERPOINT = "application/vnd.ms-powerpoint"
    APPLICATION_DOCX = "application/vnd.openxmlformats-officedocument.wordprocessingml.document"
    APPLICATION_XLSX = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
    APPLICATION_PPTX = "application/vnd.openxmlformats-officedocument.presentationml.presentation"
    IMAGE_JPEG = "image/jpeg"
    IMAGE_PNG = "image/png"
    IMAGE_GIF = "image/gif"
    IMAGE_WEBP = "image/webp"
    IMAGE_SVG = "image/svg+xml"
    IMAGE_BMP = "image/bmp"
    IMAGE_TIFF = "image/tiff"
    IMAGE_ICO = "image/x-icon"
    AUDIO_MP3 = "audio/mpeg"
    AUDIO_WAV = "audio/wav"
    AUDIO_OGG = "audio/ogg"
    AUDIO_AAC = "audio/aac"
    AUDIO_FLAC = "audio/flac"
    VIDEO_MP4 = "video/mp4"
    VIDEO_AVI = "video/x-msvideo"
    VIDEO_MOV = "video/quicktime"
    VIDEO_WMV = "video/x-ms-wmv"
    VIDEO_WEBM = "video/webm"
    VIDEO_MKV = "video/x-matroska"
    FONT_TTF = "font/ttf"
    FONT_OTF = "font/otf"
    FONT_WOFF = "font/woff"
    FONT_WOFF2 = "font/woff2"


class ArtifactType(StrEnum):
    """Kind of an artifact."""

    FILE = "file"
    DATA = "data"
    TEXT = "text"


# Insertion order matters: where a type has two extensions, the later one is its
# canonical extension in the inverse table.
EXTENSION_TO_MIME_TYPE: dict[str, MimeType] = {
    ".txt": MimeType.TEXT_PLAIN,
    ".html": MimeType.TEXT_HTML,
    ".htm": MimeType.TEXT_HTML,
    ".css": MimeType.TEXT_CSS,
    ".js": MimeType.TEXT_JAVASCRIPT,
    ".csv": MimeType.TEXT_CSV,
    ".xml": MimeType.TEXT_XML,
    ".md": MimeType.TEXT_MARKDOWN,
    ".markdown": MimeType.TEXT_MARKDOWN,
    ".json": MimeType.APPLICATION_JSON,
    ".pdf": MimeType.APPLICATION_PDF,
    ".zip": MimeType.APPLICATION_ZIP,
    ".gz": MimeType.APPLICATION_GZIP,
    ".tar": MimeType.APPLICATION_TAR,
    ".doc": MimeType.APPLICATION_MSWORD,
    ".xls": MimeType.APPLICATION_EXCEL,
    ".ppt": MimeType.APPLICATION_POWERPOINT,
    ".docx": MimeType.APPLICATION_DOCX,
    ".xlsx": MimeType.APPLICATION_XLSX,
    ".pptx": MimeType.APPLICATION_PPTX,
    ".jpg": MimeType.IMAGE_JPEG,
    ".jpeg": MimeType.IMAGE_JPEG,
    ".png": MimeType.IMAGE_PNG,
    ".gif": MimeType.IMAGE_GIF,
    ".webp": MimeType.IMAGE_WEBP,
    ".svg": MimeType.IMAGE_SVG,
    ".bmp": MimeType.IMAGE_BMP,
    ".tiff": MimeType.IMAGE_TIFF,
    ".tif": MimeType.IMAGE_TIFF,
    ".ico": MimeType.IMAGE_ICO,
    ".mp3": MimeType.AUDIO_MP3,
    ".wav": MimeType.AUDIO_WAV,
    ".ogg": MimeType.AUDIO_OGG,
    ".aac": MimeType.AUDIO_AAC,
    ".flac": MimeType.AUDIO_FLAC,
    ".mp4": MimeType.VIDEO_MP4,
    ".avi": MimeType.VIDEO_AVI,
    ".mov": MimeType.VIDEO_MOV,
    ".wmv": MimeType.VIDEO_WMV,
    ".webm": MimeType.VIDEO_WEBM,
    ".mkv": MimeType.VIDEO_MKV,
    ".ttf": MimeType.FONT_TTF,
    ".otf": MimeType.FONT_OTF,
    ".woff": MimeType.FONT_WOFF,
    ".woff2": MimeType.FONT_WOFF2,
}

# Keyed by the members, which equal their plain MIME-type texts.
MIME_TYPE_TO_EXTENSION: dict[str, str] = {}
for _extension, _mime_type in EXTENSION_TO_MIME_TYPE.items():
    MIME_TYPE_TO_EXTENSION[_mime_type] = _extension
del _extension, _mime_type


def get_mime_type_from_filename(filename: str) -> str:
    """MIME type for a file name by its last extension, any case; octet-stream when unknown."""
    if "." not in filename:
        return MimeType.APPLICATION_OCTET_STREAM
    extension = "." + filename.split(".")[-1].lower()
    return EXTENSION_TO_MIME_TYPE.get(extension, MimeType.APPLICATION_OCTET_STREAM)


def get_extension_from_mime_type(mime_type: str) -> str | None:
    """Canonical extension (with its dot) for a MIME type given exactly, or None."""
    return MIME_TYPE_TO_EXTENSION.get(mime_type)


_BASE64_ERROR = "Artifact.data must be a valid base64-encoded string"


class Artifact(BaseModel):
    """One artifact payload; its content is Base64 text."""

    artifact_type: ArtifactType = Field(default=ArtifactType.FILE, description="Kind of artifact.")
    data: str = Field(description="The content, Base64-encoded.")
    name: str = Field(description="Display name or file name of the artifact.")
    description: str = Field(default="", description="Optional description.")
    mime_type: str = Field(description="MIME type of the content.")
    metadata: dict[str, Any] | None = Field(default=None, description="Optional per-artifact metadata.")

    @field_validator("data")
    @classmethod
    def validate_base64(cls, v: str) -> str:
        try:
            base64.b64decode(v, validate=True)
            # The decoder lets padding after a whole group through ("QUJD=", "QUJD===="): the text
            # must be whole groups of four, the last one ending in at most two "=".
            if len(v) % 4 or v.endswith("==="):
                raise binascii.Error("Excess padding")
        except (binascii.Error, ValueError) as exc:
            raise ValueError(_BASE64_ERROR) from exc
        return v
