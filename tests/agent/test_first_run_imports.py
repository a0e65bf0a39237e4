"""An agent imports what its runs need as it is built: its first run, on any entry point and outside any
server, imports (next to) nothing on its caller's loop. Each row in a process of its own, where nothing has
run yet: forked from one that made the imports an agent of its kind is built with (and nothing else)."""

import json
import os
from collections.abc import Iterator
from pathlib import Path

import pytest

from tests.warm_child import WarmChild

# A hang bound: a loaded machine takes long to import and run.
PROCESS_DEADLINE_SECONDS = 240

FIRST_RUN = """
import asyncio, json, sys, uuid
from qorv_inference.lm_invoker import register_script

kind, entry = sys.argv[1], sys.argv[2]

def get_weather(city: str) -> str:
    "Gives the weather for a city."
    return "Sunny."

def build():
    if kind == "adk":
        # Only the ADK rows load ADK: a graph agent's process never does.
        from qorv_agents.agent.google_adk_agent import GoogleADKAgent
        from tests.adk_agent.conftest import ScriptedAdkLlm, call, say
        model = "adk-agent-scripted-first-run-" + "".join(chr(ord("a") + int(digit)) for digit in str(uuid.uuid4().int)[:8])
        ScriptedAdkLlm.turns[model] = [[call("get_weather", city="Oslo")], say("Sunny.")]
        return GoogleADKAgent("assistant", "Help the user.", model, tools=[get_weather])
    from langchain_core.tools import tool
    from qorv_agents.agent import LangGraphReactAgent
    calls = [{"id": "c1", "name": "get_weather", "args": {"city": "Oslo"}}]
    register_script("first-run", [{"response": "", "tool_calls": calls}, {"response": "Sunny."}])
    return LangGraphReactAgent(name="assistant", model="scripted/first-run", tools=[tool(get_weather)])

async def first_run(agent):
    if entry == "arun":
        return (await agent.arun("Weather?"))["output"]
    return "".join(str(item) for item in [item async for item in getattr(agent, entry)("Weather?")])

agent = build()
before = set(sys.modules)
answer = agent.run("Weather?")["output"] if entry == "run" else asyncio.run(first_run(agent))
print(json.dumps({"answered": "Sunny" in answer, "imported": sorted(set(sys.modules) - before)}))
"""

# What building an agent of each kind imports first (`build` below), made once per kind.
BUILD_IMPORTS = {
    "adk": "import qorv_agents.agent.google_adk_agent, tests.adk_agent.conftest",
    "graph": "import langchain_core.tools, qorv_agents.agent",
}

ROWS = [("adk", "run"), ("adk", "arun"), ("adk", "arun_stream"), ("adk", "arun_a2a_stream"), ("graph", "arun")]


@pytest.fixture(scope="module")
def built_with() -> Iterator[dict[str, WarmChild]]:
    """A child per kind of agent, started as a row of that kind first needs it."""
    if not hasattr(os, "fork"):
        pytest.skip("no fork on this platform")
    children: dict[str, WarmChild] = {}
    yield children
    for child in children.values():
        child.close()


@pytest.mark.parametrize(("kind", "entry"), ROWS)
def test_an_agents_first_run_imports_next_to_nothing(built_with, kind, entry):
    if kind not in built_with:
        warm = "import asyncio, json, sys, uuid, qorv_inference.lm_invoker, " + BUILD_IMPORTS[kind].removeprefix("import ")
        built_with[kind] = WarmChild(warm, cwd=Path(__file__).resolve().parents[2], deadline=PROCESS_DEADLINE_SECONDS)
    done = built_with[kind].run(FIRST_RUN, kind, entry, timeout=PROCESS_DEADLINE_SECONDS)
    assert done.returncode == 0, done.stderr[-2000:]
    reading = json.loads(done.stdout.strip().splitlines()[-1])

    assert reading["answered"]
    # Imported during an ADK agent's first run, its runner's modules (some 300) stalled the caller's loop.
    assert len(reading["imported"]) < 20, reading["imported"]
