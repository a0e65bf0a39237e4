"""A model turn's content may be a list of content blocks: the task carries its text, not a failure."""

import pytest

from qorv_agents.types import A2AStreamEventType as T

DONE = ("status", "completed", "Task completed successfully.")
# Text blocks and plain texts are kept in order; a block of another kind is left out.
BLOCKS = [{"type": "text", "text": "It is "}, {"type": "tool_use", "id": "t1", "name": "x", "input": {}}, "sunny."]


@pytest.mark.parametrize(
    ("records", "expected"),
    [
        pytest.param(
            [{"event_type": T.FINAL_RESPONSE, "content": BLOCKS}],
            [("artifact", "final_response", "It is sunny.", False, True), DONE],
            id="answer",
        ),
        pytest.param(
            [{"event_type": T.CONTENT_CHUNK, "content": BLOCKS}, {"event_type": T.FINAL_RESPONSE, "content": []}],
            [
                ("artifact", "streaming_response", "It is sunny.", False, False),
                ("artifact", "streaming_response", "It is sunny.", False, True),
                DONE,
            ],
            id="chunk-then-empty-answer",
        ),
        pytest.param(
            [{"event_type": T.TOOL_CALL, "content": BLOCKS}, {"event_type": T.STATUS_UPDATE, "content": BLOCKS}],
            [("status", "working", "It is sunny."), ("status", "working", "It is sunny."), DONE],
            id="tool-call-and-status",
        ),
        pytest.param(
            [{"event_type": T.ERROR, "content": BLOCKS}],
            [("status", "failed", "It is sunny.")],
            id="error",
        ),
    ],
)
async def test_content_blocks_reach_the_task_as_their_text(graph_server, records, expected):
    query = graph_server.script(*records)

    events = await graph_server.stream(query)

    assert graph_server.after_intake(events) == expected
