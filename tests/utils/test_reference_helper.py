import json
import logging

import pytest
from a2a.types import Message, Part, Role, TextPart
from qorv_core.schema import Chunk

from qorv_agents.utils.reference_helper import (
    add_references_chunks,
    extract_references_from_agent_response,
    serialize_references_for_metadata,
    validate_references,
)

LOGGER_NAME = "qorv_agents.utils.reference_helper"


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def logged(caplog, level=logging.DEBUG):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME and r.levelno == level]


A, B = Chunk(content="a"), Chunk(content="b")


@pytest.mark.parametrize(
    ("left", "right", "expected"),
    [
        (None, [A, B], [A, B]),
        ([A], [A], [A, A]),
        ([A, "x", 3], None, [A]),
        ((A,), [B], [B]),
        (A, "nope", []),
        ([A], [B], [A, B]),
    ],
)
def test_add_references_chunks(debug_logs, left, right, expected):
    result = add_references_chunks(left, right)
    assert result == expected
    assert result is not left and result is not right
    assert logged(debug_logs) == []


def test_validate_keeps_first_of_equal_contents_and_the_same_objects():
    first = Chunk(content="same", metadata={"n": 1})
    third = Chunk(content="same", metadata={"n": 3})
    text, raw = Chunk(content="abc"), Chunk(content=b"abc")
    result = validate_references((first, B, third, text, raw))
    assert result == [first, B, text, raw]
    assert result[0] is first


def test_validate_skips_invalid_items_with_debug_records(debug_logs):
    bad_content = Chunk.model_construct(content=5, metadata={})
    bad_metadata = Chunk.model_construct(content="ok", metadata=["m"])
    assert validate_references(["x", {"content": "y"}, bad_content, bad_metadata]) == []
    records = logged(debug_logs)
    assert len(records) == 4
    assert records[0].startswith("Skipping non-Chunk reference: ") and "str" in records[0]
    assert records[2].startswith("Skipping reference with invalid content/metadata: ")
    assert "int" in records[2] and "list" in records[3]


@pytest.mark.parametrize("empty", [None, []])
def test_validate_empty(debug_logs, empty):
    assert validate_references(empty) == []
    assert logged(debug_logs) == ["No references to deduplicate"]


def test_validate_non_iterable_fails():
    with pytest.raises(TypeError):
        validate_references(5)


class Holder:
    def __init__(self):
        self.title = "t"


def test_serialize_mixed_items():
    chunk = Chunk(content="c", metadata={"url": "u"})
    holder = Holder()
    result = serialize_references_for_metadata([chunk, holder, {"k": "v"}, "plain"])
    assert result[0] == chunk.model_dump(mode="python")
    assert result[0]["content"] == "c"
    assert result[1] is holder.__dict__
    assert result[2] == str({"k": "v"})
    assert result[3] == "plain"


@pytest.mark.parametrize(
    ("content", "expected"),
    [
        pytest.param(b"caf\xc3\xa9", {"content": "café"}, id="utf8-bytes-as-text"),
        pytest.param(b"\xff\xfe\x00", {"content": "//4A", "content_encoding": "base64"}, id="binary-as-base64"),
        pytest.param("text", {"content": "text"}, id="text-unchanged"),
    ],
)
def test_serialized_references_can_travel_in_a2a_metadata(content, expected):
    chunk = Chunk(content=content, metadata={"url": "u"})
    [serialized] = serialize_references_for_metadata([chunk])
    assert {key: serialized[key] for key in expected} == expected
    assert serialized["metadata"] == {"url": "u"}
    assert ("content_encoding" in serialized) == ("content_encoding" in expected)
    # What the executor sends: a status message whose metadata carries the references.
    message = Message(
        role=Role.agent, parts=[Part(root=TextPart(text="x"))], message_id="m", metadata={"references": [serialized]}
    )
    assert json.loads(message.model_dump_json())["metadata"]["references"][0]["content"] == expected["content"]
    assert chunk.content == content  # the state's own chunk is left as it was


def test_serialize_null_fails():
    with pytest.raises(TypeError):
        serialize_references_for_metadata(None)


@pytest.mark.parametrize(
    ("result", "expected"),
    [
        ({"full_final_state": {"references": [A, A, B]}}, [A, B]),
        ({"full_final_state": {"references": []}}, None),
        ({"full_final_state": {"references": ["x"]}}, None),
        ({"full_final_state": {"references": (A,)}}, None),
        ({"full_final_state": "state"}, None),
        ({"output": "x"}, None),
        ([A], None),
    ],
)
def test_extract_references(result, expected):
    assert extract_references_from_agent_response(result) == expected


def test_extract_turns_validation_errors_into_none(debug_logs, monkeypatch):
    from qorv_agents.utils import reference_helper

    def explode(references):
        raise RuntimeError("boom")

    monkeypatch.setattr(reference_helper, "validate_references", explode)
    assert extract_references_from_agent_response({"full_final_state": {"references": [A]}}) is None
    assert logged(debug_logs, logging.WARNING) == [
        "ExtractRefFromAgentResponse: Error validating references: boom"
    ]
