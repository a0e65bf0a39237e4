"""An agent imports what its runs need as it is built: its first run, on any entry point and outside any
server, imports (next to) nothing on its caller's loop. Each row in a fresh process, where nothing is
imported yet."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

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

ROWS = [("adk", "run"), ("adk", "arun"), ("adk", "arun_stream"), ("adk", "arun_a2a_stream"), ("graph", "arun")]


@pytest.mark.parametrize(("kind", "entry"), ROWS)
def test_an_agents_first_run_imports_next_to_nothing(kind, entry):
    done = subprocess.run(
        [sys.executable, "-c", FIRST_RUN, kind, entry],
        cwd=Path(__file__).resolve().parents[2], capture_output=True, text=True, timeout=PROCESS_DEADLINE_SECONDS,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    reading = json.loads(done.stdout.strip().splitlines()[-1])

    assert reading["answered"]
    # Imported during an ADK agent's first run, its runner's modules (some 300) stalled the caller's loop.
    assert len(reading["imported"]) < 20, reading["imported"]
