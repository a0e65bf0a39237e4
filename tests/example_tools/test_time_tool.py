import importlib
from datetime import datetime

import pytest
from pydantic import ValidationError
from qorv_core.schema import Chunk

from qorv_agents.examples.tools.time_tool import TimeTool

# The package binds the name time_tool to the class, so the module is taken by its path.
time_tool_module = importlib.import_module("qorv_agents.examples.tools.time_tool")


class FrozenClock(datetime):
    @classmethod
    def now(cls, tz=None):
        assert tz is None
        return cls(2024, 5, 15, 17, 30, 0)


@pytest.fixture(autouse=True)
def frozen(monkeypatch):
    monkeypatch.setattr(time_tool_module, "datetime", FrozenClock)


@pytest.mark.parametrize(
    ("args", "answer"),
    [
        ({}, "05/15/24 17:30:00"),
        ({"datetime_format": "%Y-%m-%d"}, "2024-05-15"),
        ({"datetime_format": "Time: %H:%M"}, "Time: 17:30"),
        # A wall-clock time without a zone: no zone name.
        ({"datetime_format": "%Z"}, ""),
        ({"datetime_format": ""}, ""),
    ],
)
def test_local_time_in_the_chosen_format(args, answer):
    assert TimeTool().invoke(args) == answer


async def test_awaited_call_answers_the_same():
    assert await TimeTool().ainvoke({"datetime_format": "%H:%M"}) == "17:30"


def test_a_format_the_clock_refuses_fails_the_call():
    with pytest.raises(ValueError):
        TimeTool().invoke({"datetime_format": "%H \ud800"})


def test_a_format_that_is_not_text_is_refused():
    with pytest.raises(ValidationError):
        TimeTool().invoke({"datetime_format": 5})


@pytest.mark.parametrize(("name", "output"), [(None, "05/15/24 17:30:00"), ("clock", "")])
def test_each_answer_is_one_reference_named_after_the_tool(name, output):
    tool = TimeTool() if name is None else TimeTool(name=name)
    [chunk] = tool._format_agent_reference(output)
    assert isinstance(chunk, Chunk)
    assert chunk.content == output
    assert chunk.metadata == {"tool_name": name or "time_tool"}


def test_tool_settings_seen_by_the_model():
    tool = TimeTool()
    assert (tool.name, tool.save_output_history) == ("time_tool", True)
    assert "Default format: '%m/%d/%y %H:%M:%S'" in tool.description
    schema = tool.args_schema.model_json_schema()
    assert schema["properties"]["datetime_format"]["default"] == "%m/%d/%y %H:%M:%S"
    assert TimeTool(save_output_history=False).save_output_history is False
