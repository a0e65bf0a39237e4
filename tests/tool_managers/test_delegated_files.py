"""A sub-agent's files reach its coordinator's state, whichever delegation tool runs it and wherever in its
stream the sub-agent sends them.

One table: the delegation tool (blocking, streaming) x where the sub-agent's stream carries its file (on the
tool-result event of the step that made it, as a graph sub-agent sends it; on its final record; on both) x how
the coordinator is run (`arun`, `run`, `arun_a2a_stream`). Each row reads the coordinator's checkpointed state,
the state its run returns, and how often the file went out on the coordinator's own stream.
"""

import asyncio
from typing import Any

import pytest
from langchain_core.tools import tool
from langgraph.types import Command
from langgraph.checkpoint.memory import InMemorySaver

from qorv_agents.agent import LangGraphReactAgent
from qorv_agents.types import A2AStreamEventType
from qorv_agents.utils.artifact_helpers import create_artifact_command
from qorv_agents.utils.langgraph.tool_managers import DelegationToolManager
from tests.scripted_models import scripts  # noqa: F401 (a fixture)

CHART = {"name": "chart.png", "data": "iVBORw0KGgo=", "mime_type": "image/png"}
THREAD = {"thread_id": "boss-thread"}


@tool
def draw(subject: str) -> Command:
    """Draws a chart of the subject."""
    return create_artifact_command(result="drawn", artifact_data=b"\x89PNG\r\n", artifact_name="chart.png")


def graph_drawer(scripts: Any) -> LangGraphReactAgent:
    """A graph sub-agent: its stream sends the file once, on the result event of the tool that made it."""
    model = scripts({"name": "draw", "args": {"subject": "rain"}}, "Drawn.")
    return LangGraphReactAgent(name="drawer", instruction="Draw.", model=model, tools=[draw])


class FinalRecordDrawer:
    """A sub-agent whose stream carries its file on its final record, and on a tool-result event before it
    when `on_tool_result` (each record its own copy); its runs return the file in their final state."""

    def __init__(self, on_tool_result: bool) -> None:
        self.name = "drawer"
        self.description = "Draws charts"
        self.on_tool_result = on_tool_result

    async def arun_a2a_stream(self, query: str, **kwargs: Any) -> Any:
        yield {
            "event_type": A2AStreamEventType.TOOL_RESULT,
            "content": "Completed draw",
            "tool_info": {"name": "draw", "args": {}, "output": "drawn"},
            "is_final": False,
            "artifacts": [dict(CHART)] if self.on_tool_result else None,
        }
        yield {
            "event_type": A2AStreamEventType.FINAL_RESPONSE,
            "content": "Drawn.",
            "is_final": True,
            "artifacts": [dict(CHART)],
        }

    async def arun(self, query: str, **kwargs: Any) -> dict[str, Any]:
        return self.run(query, **kwargs)

    def run(self, query: str, **kwargs: Any) -> dict[str, Any]:
        return {"output": "Drawn.", "full_final_state": {"artifacts": [dict(CHART)]}}


SUB_AGENTS = {
    "tool-result": graph_drawer,
    "final-record": lambda scripts: FinalRecordDrawer(on_tool_result=False),
    "both": lambda scripts: FinalRecordDrawer(on_tool_result=True),
}


def boss(delegation: str, sub_agent: Any, scripts: Any) -> LangGraphReactAgent:
    model = scripts({"name": "delegate_to_drawer", "args": {"query": "Draw the rain."}}, "Done.")
    if delegation == "streaming":
        return LangGraphReactAgent(name="boss", model=model, agents=[sub_agent], checkpointer=InMemorySaver())
    blocking_tool = DelegationToolManager()._create_delegation_tool(sub_agent)
    return LangGraphReactAgent(name="boss", model=model, tools=[blocking_tool], checkpointer=InMemorySaver())


def names(files: Any) -> list[Any]:
    return [file.get("name") for file in files or []]


async def run_boss(agent: LangGraphReactAgent, how: str) -> tuple[list[Any], list[Any]]:
    """The files of the run's returned state (of every event, for a stream) and of the checkpointed state."""
    if how == "arun_a2a_stream":
        records = [record async for record in agent.arun_a2a_stream("Draw.", configurable=THREAD)]
        assert records[-1]["is_final"] and records[-1]["content"] == "Done."
        returned = [file for record in records for file in record.get("artifacts") or []]
    else:
        if how == "arun":
            result = await agent.arun("Draw.", configurable=THREAD)
        else:
            result = await asyncio.to_thread(agent.run, "Draw.", configurable=THREAD)
        assert result["output"] == "Done."
        returned = result["full_final_state"]["artifacts"]
    saved = await agent._compiled_graph.aget_state({"configurable": THREAD})
    return returned, saved.values["artifacts"]


@pytest.mark.parametrize("how", ["arun", "run", "arun_a2a_stream"])
@pytest.mark.parametrize("sent_on", list(SUB_AGENTS))
@pytest.mark.parametrize("delegation", ["blocking", "streaming"])
async def test_the_sub_agents_file_reaches_the_coordinators_state_once(delegation, sent_on, how, scripts):
    agent = boss(delegation, SUB_AGENTS[sent_on](scripts), scripts)

    returned, saved = await run_boss(agent, how)

    assert names(saved) == ["chart.png"]
    assert names(returned) == ["chart.png"]
