import base64
import hashlib
import re

import pytest
from pydantic import ValidationError

from qorv_agents.a2a.types import ArtifactType, MimeType
from qorv_agents.utils.artifact_helpers import ArtifactHandler

B64_ERROR = "Artifact.data must be a valid base64-encoded string"


@pytest.fixture
def handler():
    return ArtifactHandler()


def test_text_artifact_payload(handler):
    out = handler.create_artifact("made it", "hi", "a.txt")
    assert out == {
        "result": "made it",
        "artifact": {
            "artifact_type": ArtifactType.FILE,
            "data": "aGk=",
            "name": "a.txt",
            "description": "",
            "mime_type": "text/plain",
            "metadata": None,
        },
    }
    assert list(out["artifact"]) == ["artifact_type", "data", "name", "description", "mime_type", "metadata"]
    assert out["artifact"]["artifact_type"] == "file"


@pytest.mark.parametrize(
    ("data", "name", "mime_type", "expected_data", "expected_mime"),
    [
        (b"hi", "a.json", None, "aGk=", "application/json"),
        ("aGk=", "b.png", None, "aGk=", "image/png"),
        (b"\x00\xff", "blob", None, "AP8=", "application/octet-stream"),
        (b"hi", "blob", "", "aGk=", "application/octet-stream"),
        ("aGk=", "a.txt", "TEXT/PLAIN", "aGk=", "TEXT/PLAIN"),
        ("aGk=", "a.txt", "Text/Plain", "aGk=", "Text/Plain"),
        ("aGk=", "a.json", "application/json; charset=utf-8", "aGk=", "application/json; charset=utf-8"),
        ("<svg/>", "a.svg", MimeType.TEXT_XML, "PHN2Zy8+", "text/xml"),
        ("é", "a.md", None, base64.b64encode("é".encode()).decode(), "text/markdown"),
    ],
)
def test_mime_type_decides_encoding(handler, data, name, mime_type, expected_data, expected_mime):
    payload = handler.create_artifact("r", data, name, mime_type=mime_type)["artifact"]
    assert payload["data"] == expected_data
    assert payload["mime_type"] == expected_mime


@pytest.mark.parametrize("mime_type", [None, "text/plain"])
def test_content_of_other_kind_is_refused(handler, mime_type):
    with pytest.raises(TypeError, match="data must be bytes or str"):
        handler.create_artifact("r", 42, "a.bin", mime_type=mime_type)
    assert handler.get_cache_size() == 0


def test_binary_text_that_is_not_base64_fails_without_caching(handler):
    with pytest.raises(ValidationError, match=B64_ERROR):
        handler.create_artifact("r", "not base64", "b.png")
    assert handler.get_cache_size() == 0


def test_deduplication_returns_remembered_payload(handler):
    first = handler.create_artifact("one", "hi", "a.txt", artifact_description="first")
    second = handler.create_artifact("two", b"hi", "a.txt", artifact_description="second")
    assert second == {"result": "Using cached artifact: a.txt", "artifact": first["artifact"]}
    assert second["artifact"]["description"] == "first"
    assert handler.get_cache_size() == 1

    handler.create_artifact("r", "hi", "b.txt")
    handler.create_artifact("r", "hi", "a.txt", mime_type="text/csv")
    assert handler.get_cache_size() == 3

    handler.clear_cache()
    assert handler.get_cache_size() == 0
    assert handler.create_artifact("again", "hi", "a.txt")["result"] == "again"


def test_changing_a_returned_payload_leaves_the_remembered_one_intact(handler):
    first = handler.create_artifact("one", "hi", "a.txt", artifact_description="first")
    first["artifact"]["name"] = "renamed.txt"
    second = handler.create_artifact("two", "hi", "a.txt")
    second["artifact"]["description"] = "changed"
    third = handler.create_artifact("three", "hi", "a.txt")
    assert third["result"] == "Using cached artifact: a.txt"
    assert (third["artifact"]["name"], third["artifact"]["description"]) == ("a.txt", "first")


def test_without_deduplication_cache_is_untouched(handler):
    for _ in range(2):
        out = handler.create_artifact("mine", "hi", "a.txt", enable_deduplication=False)
        assert out["result"] == "mine"
    assert handler.get_cache_size() == 0


def test_generate_artifact_hash():
    digest = ArtifactHandler.generate_artifact_hash("YWJj", "x.txt", MimeType.TEXT_PLAIN)
    assert digest == hashlib.sha256(b"YWJj:x.txt:text/plain").hexdigest()
    assert ArtifactHandler.generate_artifact_hash("a:b", "c", "d") == ArtifactHandler.generate_artifact_hash(
        "a", "b:c", "d"
    )


@pytest.mark.parametrize(("message", "expected"), [("boom", "Error: boom"), ("", "Error: ")])
def test_error_response(handler, message, expected):
    assert handler.create_error_response(message) == expected


@pytest.mark.parametrize(
    ("method", "content_key"),
    [("create_text_artifact", "artifact_text"), ("create_file_artifact", "artifact_data")],
)
def test_deprecated_creators_warn_and_delegate(handler, method, content_key):
    reason = re.escape("Use create_artifact(...) which handles text and binary.")
    with pytest.warns(DeprecationWarning, match=f"{reason}.*0\\.4\\.0"):
        out = getattr(handler, method)(
            result="r", artifact_name="a.txt", enable_deduplication=False, **{content_key: "hi"}
        )
    assert out == handler.create_artifact("r", "hi", "a.txt", enable_deduplication=False)
