import logging

import pytest

from qorv_agents.utils import metadata_helper
from qorv_agents.utils.metadata_helper import (
    Kind,
    MetadataTimeTracker,
    Status,
    create_metadata,
    detect_agent_step_content,
)

LOGGER_NAME = "qorv_agents.utils.metadata_helper"


@pytest.fixture
def debug_logs(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER_NAME)
    return caplog


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME and r.levelno == level]


def test_defaults_give_generated_keys_in_order():
    record = create_metadata()
    assert list(record) == ["kind", "message", "status", "time"]
    assert record == {"kind": "agent_default", "message": {"en": ""}, "status": "running", "time": 0.0}


@pytest.mark.parametrize(
    ("tool_calls", "content", "kind", "expected_kind", "expected_text"),
    [
        (["search"], "Searching", Kind.AGENT_DEFAULT, "agent_step", "Searching"),
        (["search", "fetch", "search"], "Completed search", Kind.AGENT_DEFAULT, "agent_step",
         "Processing with tools: search, fetch"),
        (["search", "delegate_to_weather"], "Task COMPLETED", Kind.AGENT_DEFAULT, "agent_step",
         "Processing with sub-agents: search, delegate_to_weather"),
        (["delegate_together"], "completed", Kind.AGENT_DEFAULT, "agent_step",
         "Processing with sub-agents: delegate_together"),
        ([], "completed", "final_response", "final_response", "completed"),
        (None, "hello", "agent_step", "agent_step", "hello"),
    ],
)
def test_kind_and_tool_step_rewrite(tool_calls, content, kind, expected_kind, expected_text):
    record = create_metadata(content=content, kind=kind, tool_calls=tool_calls)
    assert record["kind"] == expected_kind
    assert record["message"] == {"en": expected_text}
    assert record["status"] == "running"


@pytest.mark.parametrize(
    ("status", "kind", "expected_status"),
    [
        (Status.RUNNING, "agent_step", "finished"),
        ("stopped", "agent_step", "stopped"),
        ("running", "nonsense", "finished"),
    ],
)
def test_final_record(status, kind, expected_status):
    record = create_metadata(
        content="Here is the answer", kind=kind, status=status, tool_calls=["x"], is_final=True
    )
    assert record["kind"] == "final_response"
    assert record["message"] == {"en": "Agent execution finished"}
    assert record["status"] == expected_status


@pytest.mark.parametrize(("kind", "tool_calls"), [("AGENT_STEP", None), ("", ["search"]), (" agent_step", None)])
def test_invalid_kind_fails_with_one_warning(debug_logs, kind, tool_calls):
    expected = (
        f"Invalid default_kind '{kind}'. Must be one of: "
        "['agent_step', 'final_response', 'agent_default']"
    )
    with pytest.raises(ValueError) as excinfo:
        create_metadata(content="x", kind=kind, tool_calls=tool_calls)
    assert str(excinfo.value) == expected
    assert isinstance(excinfo.value.__cause__, ValueError)
    assert messages(debug_logs, logging.WARNING) == [
        f"Invalid default_kind '{kind}' provided. Must be one of: "
        "['agent_step', 'final_response', 'agent_default']"
    ]


def test_detect_returns_default_kind_as_passed():
    assert detect_agent_step_content("ignored", "final_response") == "final_response"
    assert detect_agent_step_content("ignored", "final_response", ["t"]) == Kind.AGENT_STEP


@pytest.mark.parametrize(("time", "expected"), [(2.5, 2.5), (None, 0.0), (0, 0)])
def test_time(time, expected):
    result = create_metadata(time=time)["time"]
    # a given 0 is kept as given, not replaced by the 0.0 default
    assert result == expected and type(result) is type(expected)


def test_key_constants():
    assert (metadata_helper.METADATA_STATUS_KEY, metadata_helper.TIME_KEY) == ("status", "time")
    assert metadata_helper.FINAL_RESPONSE_MESSAGE == "Agent execution finished"


def test_existing_metadata_overlays_in_place_and_is_not_changed():
    existing = {"tool_info": {"name": "t"}, "status": "finished", "time": 1.5}
    record = create_metadata(existing_metadata=existing)
    assert list(record) == ["kind", "message", "status", "time", "tool_info"]
    assert record["status"] == "finished"
    assert record["time"] == 1.5
    assert existing == {"tool_info": {"name": "t"}, "status": "finished", "time": 1.5}
    assert create_metadata(existing_metadata={"message": "x"})["message"] == "x"
    assert create_metadata(existing_metadata={}) == create_metadata()


def step(status, **extra):
    return {"metadata": {"kind": "agent_step", "status": status, **extra}}


def final(time=0.0, is_final=True, kind="final_response"):
    response = {"metadata": {"kind": kind, "status": "finished", "time": time}}
    if is_final is not None:
        response["final"] = is_final
    return response


def test_tracker_sums_finished_steps_into_final_response(debug_logs):
    tracker = MetadataTimeTracker()
    for response in (step("finished", time=1.25), step("running", time=0.5), step("finished")):
        assert tracker.update_response_metadata(response) is response
    response = final()
    assert tracker.update_response_metadata(response) is response
    assert response["metadata"]["time"] == 1.25
    assert messages(debug_logs, logging.DEBUG) == [
        "Accumulated agent step time: 1.25s, total: 1.25s",
        "Accumulated agent step time: 0.0s, total: 1.25s",
    ]


@pytest.mark.parametrize(
    "response",
    [final(time=9.0, is_final=False), final(time=9.0, is_final=None), final(time=9.0, kind="agent_default")],
)
def test_tracker_keeps_time_of_non_final_responses(response):
    tracker = MetadataTimeTracker()
    tracker.update_response_metadata(step("finished", time=1.0))
    tracker.update_response_metadata(response)
    assert response["metadata"]["time"] == 9.0


def test_tracker_total_is_not_rounded_and_each_final_gets_current_total():
    tracker = MetadataTimeTracker()
    tracker.update_response_metadata(step("finished", time=0.1))
    tracker.update_response_metadata(step("finished", time=0.2))
    first = tracker.update_response_metadata(final())
    tracker.update_response_metadata(step("finished", time=1.0))
    second = tracker.update_response_metadata(final())
    assert first["metadata"]["time"] == 0.1 + 0.2
    assert second["metadata"]["time"] == 0.1 + 0.2 + 1.0


@pytest.mark.parametrize("response", [None, {"content": "x"}])
def test_tracker_passes_through_responses_without_metadata(response):
    tracker = MetadataTimeTracker()
    assert tracker.update_response_metadata(response) is response
    assert tracker._get_total_time() == 0.0


@pytest.mark.parametrize("bad", [step("finished", time=None), {"metadata": "not a map"}])
def test_tracker_warns_on_bad_input_and_keeps_going(debug_logs, bad):
    tracker = MetadataTimeTracker()
    tracker.update_response_metadata(step("finished", time=1.0))
    assert tracker.update_response_metadata(bad) is bad
    warnings = messages(debug_logs, logging.WARNING)
    assert len(warnings) == 1
    assert warnings[0].startswith("Failed to update response metadata with time tracking: ")
    tracker.update_response_metadata(step("finished", time=2.0))
    assert tracker.update_response_metadata(final())["metadata"]["time"] == 3.0
