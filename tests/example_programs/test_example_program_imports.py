"""Importing an example program does only what it states: its imports and at most one load-time action.

All programs are imported in one child interpreter, so a program's load-time action (a dotenv load,
the nested-event-loop patch) cannot reach the test process. There, everything a program might
start by mistake is replaced by a recorder: agent and chat-model construction, event loops,
threads, child processes, dotenv loads and the nested-event-loop patch.
"""

import json
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]

PROGRAMS = [
    "hello_world_google_adk",
    "hello_world_langchain",
    "hello_world_langchain_lm_invoker",
    "hello_world_langgraph",
    "hello_world_google_adk_stream",
    "hello_world_langchain_stream",
    "hello_world_langchain_stream_lm_invoker",
    "hello_world_langgraph_stream",
    "hello_world_langgraph_stream_lm_invoker",
    "hello_world_google_adk_mcp_http",
    "hello_world_google_adk_mcp_http_stream",
    "hello_world_google_adk_mcp_sse",
    "hello_world_google_adk_mcp_sse_stream",
    "hello_world_google_adk_mcp_stdio",
    "hello_world_google_adk_mcp_stdio_stream",
    "hello_world_langchain_mcp_http",
    "hello_world_langchain_mcp_http_stream",
    "hello_world_langchain_mcp_sse",
    "hello_world_langchain_mcp_sse_stream",
    "hello_world_langchain_mcp_stdio",
    "hello_world_langchain_mcp_stdio_stream",
    "hello_world_langgraph_mcp_http",
    "hello_world_langgraph_mcp_http_stream",
    "hello_world_langgraph_mcp_sse",
    "hello_world_langgraph_mcp_sse_stream",
    "hello_world_langgraph_mcp_stdio",
    "hello_world_langgraph_mcp_stdio_stream",
    "hello_world_multi_agent_adk",
    "hello_world_multi_agent_langchain",
    "hello_world_multi_agent_langgraph",
    "hello_world_multi_agent_langgraph_lm_invoker",
    "hello_world_langgraph_tavo",
    "hello_world_langgraph_tavo_twitter",
    "hello_world_model_switch_cli",
    "hello_world_pii_logger",
    "hello_world_sentry",
]

PII_MESSAGE_PREFIX = "Logging sensitive information for processing: \n"

# What loading each program does besides its imports; every other program does nothing.
LOAD_TIME_ACTIONS = {
    "hello_world_langchain_stream_lm_invoker": [["dotenv", {"override": True}]],
    "hello_world_langgraph_stream_lm_invoker": [["dotenv", {"override": True}]],
    "hello_world_multi_agent_langgraph_lm_invoker": [["dotenv", {"override": True}]],
    "hello_world_model_switch_cli": [["dotenv", {"override": False}]],
    "hello_world_multi_agent_adk": [["nest_asyncio.apply", {}]],
}

RECORDING_IMPORTER = r"""
import asyncio, contextlib, importlib, io, json, logging, subprocess, sys, threading

import dotenv, nest_asyncio
from langchain_openai import ChatOpenAI

# Loaded first: the logger manager takes over the root logger once, and the telemetry package
# loads its own dotenv file; neither belongs to a program.
import qorv_agents.agent
from qorv_agents.agent.base_agent import BaseAgent
import qorv_agents.sentry

events = []

def recorder(kind, result=None):
    def record(*args, **kwargs):
        events.append([kind, {k: v for k, v in kwargs.items() if k == "override"}])
        return result
    return record

dotenv.load_dotenv = lambda *args, override=False, **kwargs: events.append(["dotenv", {"override": override}])
nest_asyncio.apply = recorder("nest_asyncio.apply")
asyncio.run = recorder("asyncio.run")
threading.Thread.start = recorder("thread")
subprocess.Popen.__init__ = recorder("process")
BaseAgent.__init__ = recorder("agent")
ChatOpenAI.__init__ = recorder("chat model")

class ProgramRecords(logging.Handler):
    def emit(self, record):
        if record.name.startswith("qorv_agents.examples"):
            events.append(["log", {"name": record.name, "level": record.levelname, "message": record.getMessage()}])

logging.getLogger().addHandler(ProgramRecords())

report = {}
for name in sys.argv[1:]:
    events.clear()
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        module = importlib.import_module("qorv_agents.examples." + name)
    report[name] = {"stdout": captured.getvalue(), "events": list(events)}
    if name == "hello_world_pii_logger":
        report[name]["sensitive_info"] = module.sensitive_info
print(json.dumps(report))
"""


@pytest.fixture(scope="module")
def import_report() -> dict:
    completed = subprocess.run(
        [sys.executable, "-c", RECORDING_IMPORTER, *PROGRAMS],
        cwd=REPO_ROOT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr[-3000:]
    return json.loads(completed.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", sorted(set(PROGRAMS) - {"hello_world_pii_logger"}))
def test_importing_a_program_runs_nothing_but_its_load_time_action(import_report, name):
    assert import_report[name] == {"stdout": "", "events": LOAD_TIME_ACTIONS.get(name, [])}


def test_importing_the_pii_demonstration_logs_its_one_record_with_the_data_masked(import_report):
    report = import_report["hello_world_pii_logger"]
    sample = report["sensitive_info"]
    [[kind, record]] = report["events"]

    assert report["stdout"] == ""
    assert (kind, record["name"], record["level"]) == ("log", "qorv_agents.examples.hello_world_pii_logger", "INFO")
    assert len(sample.splitlines()) == 4 and not sample.endswith("\n")
    # The masking handler rewrites the values in the record; the line labels stay as they were.
    logged_lines = record["message"].removeprefix(PII_MESSAGE_PREFIX).splitlines()
    assert [line.split(": ")[0] for line in logged_lines] == [line.split(": ")[0] for line in sample.splitlines()]
    assert record["message"].startswith(PII_MESSAGE_PREFIX) and record["message"] != PII_MESSAGE_PREFIX + sample
