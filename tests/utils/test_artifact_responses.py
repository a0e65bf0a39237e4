import re

import pytest

from qorv_agents.a2a.types import Artifact
from qorv_agents.utils import artifact_helpers
from qorv_agents.utils.artifact_helpers import (
    create_artifact_command,
    create_artifact_response,
    create_delegation_response_with_artifacts,
    create_error_response,
    create_multiple_artifacts_command,
    create_multiple_artifacts_response,
    create_text_artifact_response,
    extract_artifacts_from_agent_response,
)


def deprecated_with(reason):
    return pytest.warns(DeprecationWarning, match=re.escape(reason) + r".*0\.4\.0")


PAYLOAD_KEYS = ["artifact_type", "data", "name", "description", "mime_type", "metadata"]
VALID = {"data": "aGk=", "name": "a.png", "mime_type": "image/png"}


@pytest.mark.parametrize("metadata_update", [None, {}])
def test_artifact_command_without_metadata(metadata_update):
    update = create_artifact_command("done", "hi", "a.txt", metadata_update=metadata_update).update
    assert list(update) == ["result", "artifacts"]
    assert update["result"] == "done"
    assert [a["data"] for a in update["artifacts"]] == ["aGk="]


def test_artifact_command_metadata_is_the_callers_map_and_never_cached():
    change = {"k": "v"}
    first = create_artifact_command("done", "hi", "a.txt", metadata_update=change).update
    second = create_artifact_command("done", "hi", "a.txt").update
    assert list(first) == ["result", "artifacts", "metadata"]
    assert first["metadata"] is change
    assert second["result"] == "done"
    assert second["artifacts"] == first["artifacts"]
    assert artifact_helpers._default_handler.get_cache_size() == 0


def test_multiple_artifacts_command_builds_payloads_in_order():
    artifact = Artifact(data="", name="e.txt", mime_type="text/plain")
    update = create_multiple_artifacts_command(
        "r", [artifact, {**VALID, "extra": 1}], metadata_update={"m": 1}
    ).update
    first, second = update["artifacts"]
    assert first["name"] == "e.txt"
    assert list(second) == PAYLOAD_KEYS
    assert second["artifact_type"] == "file" and second["description"] == "" and second["metadata"] is None
    assert update["metadata"] == {"m": 1}


@pytest.mark.parametrize("artifacts", [None, []])
def test_multiple_artifacts_command_needs_artifacts(artifacts):
    with pytest.raises(ValueError, match="At least one of 'artifacts' must be provided and non-empty"):
        create_multiple_artifacts_command("r", artifacts, metadata_update={"m": 1})


@pytest.mark.parametrize(
    ("item", "error", "message"),
    [
        ({"data": "aGk=", "mime_type": "image/png"}, ValueError, "^Invalid artifact dict: "),
        ({"data": "aGk=", "artifact_name": "a.png", "mime_type": "image/png"}, ValueError, "^Invalid artifact dict: "),
        ({**VALID, "data": "not base64"}, ValueError, "^Invalid artifact dict: "),
        ("text", TypeError, "artifacts items must be Artifact or dict"),
        (3, TypeError, "artifacts items must be Artifact or dict"),
    ],
)
def test_multiple_artifacts_command_rejects_bad_items(item, error, message):
    with pytest.raises(error, match=message) as excinfo:
        create_multiple_artifacts_command("r", [VALID, item])
    if error is ValueError:
        assert type(excinfo.value.__cause__).__name__ == "ValidationError"


def test_artifact_response():
    with deprecated_with("Use create_artifact_command(...) which returns a Command update."):
        response = create_artifact_response("r", "hi", "a.txt")
    assert list(response) == ["result", "artifacts"]
    assert response["result"] == "r"
    assert [a["data"] for a in response["artifacts"]] == ["aGk="]


def test_text_artifact_response_carries_artifacts_list():
    # the tool node reads "artifacts"; a payload under "artifact" would never reach the run
    with deprecated_with("Use create_artifact_command(...) which handles text and binary."):
        response = create_text_artifact_response("r", "hi", "a.txt", artifact_description="d")
    assert list(response) == ["result", "artifacts"]
    (payload,) = response["artifacts"]
    assert payload["data"] == "aGk=" and payload["description"] == "d"


def test_multiple_artifacts_response_passes_list_through():
    items = []
    with deprecated_with("Use create_artifact_command(...) and compose updates instead of dict responses."):
        response = create_multiple_artifacts_response("r", items)
    assert response == {"result": "r", "artifacts": []}
    assert response["artifacts"] is items


def test_error_response():
    assert create_error_response("boom") == "Error: boom"


ARTIFACTS = [{"name": "x"}]


@pytest.mark.parametrize(
    ("result", "expected_text", "expected_artifacts"),
    [
        ("plain text", "plain text", []),
        (None, "None", []),
        ({"output": "hi"}, "hi", []),
        ({"output": "hi", "full_final_state": {"artifacts": ARTIFACTS}}, "hi", ARTIFACTS),
        ({"output": "hi", "full_final_state": {"artifacts": None}}, "hi", []),
        ({"output": "hi", "full_final_state": {"artifacts": "text"}}, "hi", []),
        ({"output": None}, "None", []),
        ({"answer": 1}, str({"answer": 1}), []),
        ({"output": "hi", "full_final_state": None}, "hi", []),
        ({"output": "hi", "full_final_state": ["artifacts"]}, "hi", []),
        ({"output": "hi", "full_final_state": "state"}, "hi", []),
    ],
)
def test_extract_artifacts_from_agent_response(result, expected_text, expected_artifacts):
    text, artifacts = extract_artifacts_from_agent_response(result)
    assert text == expected_text
    assert artifacts == expected_artifacts
    if expected_artifacts:
        assert artifacts is ARTIFACTS


@pytest.mark.parametrize(
    ("artifacts", "agent_name", "expected"),
    [
        ([], "researcher", {"result": "[researcher] done"}),
        (None, "", {"result": "done"}),
        (ARTIFACTS, "r", {"result": "[r] done", "artifacts": ARTIFACTS}),
    ],
)
def test_delegation_response(artifacts, agent_name, expected):
    update = create_delegation_response_with_artifacts("done", artifacts, agent_name).update
    assert update == expected
    if artifacts:
        assert update["artifacts"] is artifacts
