"""An ADK agent's run under a caller's `user_id` and `app_name`, the texts ADK keys its sessions by: a value of
another type (a number, a mapping, a list) is refused naming the setting and its type, before the model is asked,
on every entry point; None and '' give the default, as no value does."""

import asyncio
from typing import Any

import pytest

from tests.adk_agent.conftest import ScriptedAdkLlm, say

ANSWER = "Hello there."


async def via_run(agent: Any, **settings: Any) -> str:
    # The blocking form: called from a thread that runs no loop.
    result = await asyncio.to_thread(agent.run, "Hi", **settings)
    return result.get("error") or result["output"]


async def via_arun(agent: Any, **settings: Any) -> str:
    result = await agent.arun("Hi", **settings)
    return result.get("error") or result["output"]


async def via_arun_stream(agent: Any, **settings: Any) -> str:
    chunks = [chunk async for chunk in agent.arun_stream("Hi", **settings)]
    return chunks[-1]["error"] if isinstance(chunks[-1], dict) else "".join(chunks)


async def via_arun_a2a_stream(agent: Any, **settings: Any) -> str:
    *_, last = [record async for record in agent.arun_a2a_stream("Hi", **settings)]
    return last["content"]


ENTRIES = {"run": via_run, "arun": via_arun, "arun_stream": via_arun_stream, "arun_a2a_stream": via_arun_a2a_stream}
WRONG = {"a number": (5, "int"), "a mapping": ({"id": "u1"}, "dict"), "a list": (["u1"], "list"),
         "a flag": (True, "bool")}


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("value", WRONG)
@pytest.mark.parametrize("setting", ["user_id", "app_name"])
async def test_a_name_of_another_type_is_refused_naming_the_setting(make_agent, setting, value, entry):
    agent = make_agent(say(ANSWER))
    given, kind = WRONG[value]

    text = await ENTRIES[entry](agent, **{setting: given})

    assert f"{setting} must be text, got {kind}" in text, text
    assert ScriptedAdkLlm.requests.get(agent.model, []) == []


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("given", [None, "", "alice"])
@pytest.mark.parametrize("setting", ["user_id", "app_name"])
async def test_a_name_given_as_text_or_none_runs(make_agent, setting, given, entry):
    agent = make_agent(say(ANSWER))

    assert (await ENTRIES[entry](agent, **{setting: given})).strip() == ANSWER
