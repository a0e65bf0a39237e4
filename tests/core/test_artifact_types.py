import base64

import pytest
from pydantic import ValidationError

from qorv_agents.a2a.types import (
    EXTENSION_TO_MIME_TYPE,
    MIME_TYPE_TO_EXTENSION,
    Artifact,
    ArtifactType,
    MimeType,
    get_extension_from_mime_type,
    get_mime_type_from_filename,
)

BASE64_ERROR = "Artifact.data must be a valid base64-encoded string"


def test_tables_have_their_sizes_and_order():
    assert len(MimeType) == 43 and len({m.value for m in MimeType}) == 43
    assert len(EXTENSION_TO_MIME_TYPE) == 45
    assert len(MIME_TYPE_TO_EXTENSION) == 41
    assert list(MIME_TYPE_TO_EXTENSION)[0] == "text/plain"
    assert list(MIME_TYPE_TO_EXTENSION)[-1] == "font/woff2"
    assert set(MimeType) - set(MIME_TYPE_TO_EXTENSION) == {MimeType.APPLICATION_XML, MimeType.APPLICATION_OCTET_STREAM}


def test_string_enumerations_stand_for_their_values():
    assert MimeType.TEXT_CSV == "text/csv"
    assert str(MimeType.TEXT_CSV) == "text/csv" and f"{MimeType.TEXT_CSV}" == "text/csv"
    assert {MimeType.TEXT_CSV: 1}["text/csv"] == 1
    assert [a.value for a in ArtifactType] == ["file", "data", "text"]


@pytest.mark.parametrize(
    ("filename", "expected"),
    [
        ("data.csv", "text/csv"),
        ("image.png", "image/png"),
        ("unknown.xyz", "application/octet-stream"),
        ("README", "application/octet-stream"),
        ("", "application/octet-stream"),
        ("REPORT.PDF", "application/pdf"),
        ("Photo.JpEg", "image/jpeg"),
        ("archive.tar.gz", "application/gzip"),
        ("backup.tar", "application/x-tar"),
        (".csv", "text/csv"),
        (".bashrc", "application/octet-stream"),
        ("notes.", "application/octet-stream"),
        ("data.csv ", "application/octet-stream"),
        ("release.old/readme", "application/octet-stream"),
        ("release.old/readme.md", "text/markdown"),
        ("page.xml", "text/xml"),
    ],
)
def test_mime_type_from_filename(filename, expected):
    result = get_mime_type_from_filename(filename)
    assert isinstance(result, MimeType) and result == expected


@pytest.mark.parametrize(
    ("mime_type", "expected"),
    [
        ("text/csv", ".csv"),
        (MimeType.TEXT_CSV, ".csv"),
        ("image/png", ".png"),
        ("unknown/type", None),
        ("text/html", ".htm"),
        ("text/markdown", ".markdown"),
        ("image/jpeg", ".jpeg"),
        ("image/tiff", ".tif"),
        ("application/xml", None),
        ("application/octet-stream", None),
        ("TEXT/CSV", None),
        ("text/csv; charset=utf-8", None),
    ],
)
def test_extension_from_mime_type(mime_type, expected):
    assert get_extension_from_mime_type(mime_type) == expected


def test_lookups_round_trip():
    for mime_type, extension in MIME_TYPE_TO_EXTENSION.items():
        assert get_mime_type_from_filename("file" + extension.upper()) == mime_type
    lost = {ext for ext, mime in EXTENSION_TO_MIME_TYPE.items() if get_extension_from_mime_type(mime) != ext}
    assert lost == {".html", ".md", ".jpg", ".tiff"}


def test_artifact_defaults_and_dump():
    artifact = Artifact(data="QUJD", name="a.txt", mime_type="text/plain", extra="dropped")
    assert artifact.artifact_type is ArtifactType.FILE and artifact.description == ""
    assert artifact.model_dump() == {
        "artifact_type": "file",
        "data": "QUJD",
        "name": "a.txt",
        "description": "",
        "mime_type": "text/plain",
        "metadata": None,
    }


@pytest.mark.parametrize(
    "data",
    ["", "QUJD", "QQ==", "QUI=", "QR==", base64.b64encode(bytes(range(256))).decode()],
)
def test_artifact_accepts_strict_base64_and_keeps_it(data):
    assert Artifact(data=data, name="a", mime_type="x/y").data == data


@pytest.mark.parametrize(
    "data",
    [
        "QQ=",
        "QUI",
        "Q",
        "QUJD=",
        "QUJD==",
        "Q===",
        "QQ===",
        "QUJD====",
        "QQ==QUJD",
        "=QUJ",
        "QU=D",
        "QU JD",
        "QUJD\n",
        "ab-_",
        "QUJDé===",
        base64.encodebytes(bytes(100)).decode(),
    ],
)
def test_artifact_refuses_bad_base64(data):
    with pytest.raises(ValidationError, match=BASE64_ERROR) as info:
        Artifact(data=data, name="a", mime_type="x/y")
    assert [error["loc"] for error in info.value.errors()] == [("data",)]


def test_base64_error_keeps_decoder_cause():
    with pytest.raises(ValueError, match=BASE64_ERROR) as info:
        Artifact.validate_base64("QQ=")
    assert info.value.__cause__ is not None


@pytest.mark.parametrize(
    ("artifact_type", "ok"), [("file", True), ("data", True), (ArtifactType.TEXT, True), ("FILE", False), ("image", False)]
)
def test_artifact_type_values(artifact_type, ok):
    kwargs = {"artifact_type": artifact_type, "data": "", "name": "a", "mime_type": "made/up"}
    if ok:
        assert Artifact(**kwargs).artifact_type == artifact_type
    else:
        with pytest.raises(ValidationError, match="artifact_type"):
            Artifact(**kwargs)


@pytest.mark.parametrize("missing", ["data", "name", "mime_type"])
def test_artifact_required_fields(missing):
    kwargs = {"data": "", "name": "a", "mime_type": "text/plain"}
    del kwargs[missing]
    with pytest.raises(ValidationError, match=missing):
        Artifact.model_validate(kwargs)
