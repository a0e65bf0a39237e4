"""Helpers for the example tool tests: artifact decoding and a filter for the legacy artifact helper."""

import base64
import io
from types import SimpleNamespace
from typing import Any

import pytest


def decode_artifact(artifact: dict[str, Any]) -> bytes:
    return base64.b64decode(artifact["data"], validate=True)


def open_png(artifact: dict[str, Any]):
    from PIL import Image

    image = Image.open(io.BytesIO(decode_artifact(artifact)))
    assert image.format == "PNG"
    return image


@pytest.fixture
def artifacts() -> SimpleNamespace:
    """Artifact helpers by name (test modules cannot import a conftest)."""
    return SimpleNamespace(decode=decode_artifact, open_png=open_png)
