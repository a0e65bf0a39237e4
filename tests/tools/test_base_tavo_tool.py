import gc
import logging
import time
from typing import Any

import pytest
from langchain_core.tools import BaseTool as LangchainBaseTool
from pydantic import BaseModel

import qorv_agents.tools.base_tavo_tools as base_tavo_tools
from qorv_agents.tools.base_tavo_tools import BaseTavoTool
from qorv_agents.tools.tavo_tools_interface import TavoToolInterface
from tests.tools.conftest import PLATFORM_SECONDS

UNAVAILABLE = {"output": "TAVO Connector is unavailable."}


def _projects(tavo_platform, answer):
    tavo_platform.handlers[("github", "list_projects")] = lambda body: answer


def _probes(tavo_platform):
    return [body for _, path, body in tavo_platform.requests if path.endswith("/actions/github/list_projects")]


class PullInput(BaseModel):
    number: int


class PullTool(BaseTavoTool, LangchainBaseTool):
    """A concrete tool in the shape the base expects: this class first, LangChain's tool second."""

    name: str = "pull"
    description: str = "Fetches a pull request."
    args_schema: type[BaseModel] = PullInput

    def __init__(self, **kwargs: Any) -> None:
        LangchainBaseTool.__init__(self, **kwargs)
        BaseTavoTool.__init__(self, **kwargs)

    def _get_data_tavo(self, *args: Any, **kwargs: Any) -> Any:
        kwargs.pop("run_manager", None)
        return self._tavo_connector.execute_endpoint(action="github", endpoint="get_pull", input_=kwargs)["data"]

    def _format_response(self, data: Any) -> Any:
        return {"pull": data}


def test_base_tool_answers_when_the_platform_lists_projects(tavo_platform):
    _projects(tavo_platform, (200, {"data": [{"id": 1}]}))
    tool = BaseTavoTool()
    assert tool._run() == {"output": "TAVO base tool worked!"}
    assert tool._run() == {"output": "TAVO base tool worked!"}
    assert _probes(tavo_platform) == [{"organization": base_tavo_tools.TAVO_PROBE_ORGANIZATION}] * 2


@pytest.mark.parametrize(
    "answer", [(200, {"data": []}), (200, {"meta": {}})], ids=["no-projects", "no-data"]
)
def test_an_answer_without_error_means_available(tavo_platform, answer):
    _projects(tavo_platform, answer)
    assert BaseTavoTool()._run() == {"output": "TAVO base tool worked!"}


def test_an_error_answer_gives_the_fallback_and_logs_why(tavo_platform, caplog):
    _projects(tavo_platform, (404, {"error": "gone"}))
    with caplog.at_level(logging.WARNING, logger=base_tavo_tools.logger.name):
        assert BaseTavoTool()._run() == UNAVAILABLE
    [line] = [r.getMessage() for r in caplog.records if r.name == base_tavo_tools.logger.name]
    assert line.startswith("Connector platform unavailable: ") and "gone" in line


def test_without_connector_no_request_is_made(tavo_platform):
    tool = BaseTavoTool()
    tool._tavo_connector = None
    assert tool._run() == UNAVAILABLE
    assert tavo_platform.requests == []


def test_missing_key_fails_construction(monkeypatch):
    monkeypatch.setattr(base_tavo_tools, "TAVO_API_KEY", None)
    with pytest.raises(ValueError, match="TAVO_API_BASE_URL and TAVO_API_KEY must be provided"):
        BaseTavoTool()


def test_results_are_new_records(tavo_platform):
    tool = BaseTavoTool()
    tool._tavo_connector = None
    first = tool._run()
    first["output"] = "changed"
    assert tool._run() == UNAVAILABLE
    data = object()
    assert tool._format_response(data) is data


async def test_concrete_tool_runs_through_langchain(tavo_platform):
    _projects(tavo_platform, (200, {"data": [{"id": 1}]}))
    tavo_platform.handlers[("github", "get_pull")] = lambda body: (200, {"data": {"number": body["number"]}})
    tool = PullTool()

    assert tool.invoke({"number": 7}) == {"pull": {"number": 7}}
    assert await tool.ainvoke({"number": 8}) == {"pull": {"number": 8}}
    assert len(_probes(tavo_platform)) == 2


async def test_arun_hands_the_data_hooks_a_sync_run_manager():
    seen = []

    class Probe(BaseTavoTool):
        def _init_tavo_connector(self) -> None:
            self._tavo_connector = None

        def _get_data_fallback(self, *args: Any, **kwargs: Any) -> Any:
            seen.append((args, kwargs))
            return "fallback"

    class RunManager:
        def get_sync(self):
            return "sync-manager"

    tool = Probe()
    assert await tool._arun() == "fallback"
    assert await tool._arun(RunManager(), "positional", flag=True) == "fallback"
    assert seen == [((), {"run_manager": None}), (("positional",), {"run_manager": "sync-manager", "flag": True})]


def test_interface_is_abstract():
    with pytest.raises(TypeError):
        TavoToolInterface()

    class SixOfSeven(TavoToolInterface):
        def __init__(self): ...
        def _init_tavo_connector(self): ...
        def _check_tavo_availability(self): ...
        def _get_data_tavo(self): ...
        def _get_data_fallback(self): ...
        def _get_data(self): ...

    with pytest.raises(TypeError):
        SixOfSeven()
    with pytest.raises(NotImplementedError, match="^_get_data must be implemented by subclasses$"):
        TavoToolInterface._get_data(object())


def slowly(answer):
    """A platform handler that takes PLATFORM_SECONDS; only the fake platform's own thread waits."""

    def handler(body):
        time.sleep(PLATFORM_SECONDS)
        return answer

    return handler


async def test_the_awaitable_run_leaves_the_loop_free_while_the_platform_answers(tavo_platform, measure_loop_stall):
    tavo_platform.handlers[("github", "list_projects")] = slowly((200, {"data": [{"id": 1}]}))
    tavo_platform.handlers[("github", "get_pull")] = slowly((200, {"data": {"number": 7}}))
    tool = PullTool()
    gc.collect()  # a full collection due now would stall the loop whatever the tool does

    async with measure_loop_stall() as meter:
        assert await tool.ainvoke({"number": 7}) == {"pull": {"number": 7}}

    assert meter.longest < PLATFORM_SECONDS / 2
