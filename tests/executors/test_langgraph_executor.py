"""The graph agent's executor: how it calls the agent, and the typical request through our own connector."""

import pytest

from qorv_agents.types import A2AStreamEventType as T
from qorv_agents.utils.a2a_connector import A2AConnector

pytestmark = pytest.mark.filterwarnings("ignore:A2AClient is deprecated:DeprecationWarning")


def test_the_thread_id_goes_under_the_agents_key(graph_server):
    from qorv_agents.a2a.server import LangGraphA2AExecutor

    executor = LangGraphA2AExecutor(graph_server.agent)
    graph_server.agent.thread_id_key = "conversation"
    try:
        assert executor._get_configurable_kwargs("t1") == {"configurable": {"conversation": "t1"}}
        del graph_server.agent.thread_id_key
        assert executor._get_configurable_kwargs("t1") == {}
    finally:
        graph_server.agent.thread_id_key = "thread_id"


async def test_a_client_streams_a_question_through_the_connector(graph_server):
    tool_configs = {"get_weather": {"api_key": "SECRET"}}
    query = graph_server.script(
        {"event_type": T.TOOL_CALL, "content": "Processing with tools: get_weather",
         "tool_info": {"tool_calls": [{"name": "get_weather", "args": {"city": "Oslo"}}], "status": "running"}},
        {"event_type": T.TOOL_RESULT, "content": "sunny",
         "tool_info": {"name": "get_weather", "args": {"city": "Oslo"}, "output": "sunny", "execution_time": 0.1}},
        {"event_type": T.CONTENT_CHUNK, "content": "It is "},
        {"event_type": T.FINAL_RESPONSE, "content": "It is sunny."},
    )

    metadata = {"tool_configs": tool_configs, "user_tag": "u1"}
    stream = A2AConnector.astream_to_agent(graph_server.card, query, metadata=metadata)
    records = [record async for record in stream]

    assert [record["content"] for record in records] == [
        "Processing with tools: get_weather",
        "Completed get_weather",
        "It is ",
        "It is sunny.",
    ]
    assert records[-1]["final"] is True and records[-1]["status"] == "success"
    assert [artifact["name"] for artifact in records[-1]["artifacts"]] == ["streaming_response"]
    assert "tool_configs" not in records[1]["metadata"] and records[1]["metadata"]["user_tag"] == "u1"
    assert records[1]["metadata"]["tool_info"]["output"] == "sunny"
    assert graph_server.call_for(query)["metadata"] == metadata
