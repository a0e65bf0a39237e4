"""Base class of tools that fetch their data from the connector platform."""

import asyncio
from typing import Any, Optional

from langchain_core.callbacks import AsyncCallbackManagerForToolRun

from qorv_agents.tools.constants import TAVO_API_BASE_URL, TAVO_API_KEY, Action, GitHubEndpoint
from qorv_agents.tools.tavo_connector import TAVOConnector
from qorv_agents.tools.tavo_tools_interface import TavoToolInterface
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

# Organisation whose project listing tells whether the platform answers.
TAVO_PROBE_ORGANIZATION = "qorv"


class BaseTavoTool(TavoToolInterface):
    """Probes the platform before every fetch and falls back when it does not answer.

    A concrete tool lists this class first and LangChain's `BaseTool` second, initialises
    LangChain's base itself and then calls this constructor, and overrides `_get_data_tavo`.
    """

    def __init__(self, **kwargs: Any) -> None:
        self._init_tavo_connector()
        super().__init__(**kwargs)

    def _init_tavo_connector(self) -> None:
        self._tavo_connector = TAVOConnector(api_base_url=TAVO_API_BASE_URL, api_key=TAVO_API_KEY)

    def _check_tavo_availability(self) -> bool:
        # Any answer without "error" means the platform is there, also an empty project listing.
        if self._tavo_connector is None:
            logger.warning("Connector platform unavailable: the tool has no connector")
            return False
        try:
            result = self._tavo_connector.execute_endpoint(
                action=Action.GITHUB.value,
                endpoint=GitHubEndpoint.LIST_PROJECTS.value,
                input_={"organization": TAVO_PROBE_ORGANIZATION},
            )
            error = result.get("error")
        except Exception as e:
            logger.warning(f"Connector platform unavailable: {e}")
            return False
        if error:
            logger.warning(f"Connector platform unavailable: {error}")
            return False
        return True

    def _get_data_tavo(self, *args: Any, **kwargs: Any) -> Any:
        return {"output": "TAVO base tool worked!"}

    def _get_data_fallback(self, *args: Any, **kwargs: Any) -> Any:
        return {"output": "TAVO Connector is unavailable."}

    def _get_data(self, *args: Any, **kwargs: Any) -> Any:
        if self._check_tavo_availability():
            return self._get_data_tavo(*args, **kwargs)
        return self._get_data_fallback(*args, **kwargs)

    def _format_response(self, data: Any) -> Any:
        return data

    def _run(self, *args: Any, **kwargs: Any) -> Any:
        return self._format_response(self._get_data(*args, **kwargs))

    async def _arun(
        self, run_manager: Optional[AsyncCallbackManagerForToolRun] = None, *args: Any, **kwargs: Any
    ) -> Any:
        sync_run_manager = run_manager.get_sync() if run_manager is not None else None
        # The probe and the fetch block on the platform (for minutes, with its time-out and retries,
        # when it hangs): a worker thread waits for them instead of the event loop.
        return await asyncio.to_thread(self._run, *args, run_manager=sync_run_manager, **kwargs)
