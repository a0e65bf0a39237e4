"""LangChain tools of the connector platform's applications, generated on first lookup."""

from typing import Optional

from langchain_core.tools import BaseTool
from tavo_connectors import TAVOConnectorToolGenerator
from tavo_connectors.connector import TavoConnector

from qorv_agents.tools.constants import TAVO_API_BASE_URL, TAVO_API_KEY, TAVO_FETCH_MAX_RETRIES
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

TAVO_MODULES = ["github", "twitter", "google", "google_drive", "google_mail", "google_docs"]


def _platform_key() -> str:
    """The platform key; unset or empty, it fails here, naming the setting (the SDK's refusal does not)."""
    if not TAVO_API_KEY:
        raise ValueError("TAVO_API_BASE_URL and TAVO_API_KEY must be provided")
    return TAVO_API_KEY


def get_tavo_modules_with_retry() -> list[str]:
    """The platform's application names, or an empty list after every attempt came back empty."""
    client = TavoConnector(api_base_url=TAVO_API_BASE_URL, api_key=_platform_key())
    for attempt in range(1, TAVO_FETCH_MAX_RETRIES + 1):
        modules = list(client.get_available_modules())
        if modules:
            return modules
        logger.warning(
            f"Failed to get TAVO available modules, retrying... (attempt {attempt} / {TAVO_FETCH_MAX_RETRIES})"
        )
    logger.error("Failed to get TAVO available modules after maximum retries")
    return []


class _TavoModuleListing:
    """The application list, fetched once per process.

    An empty listing is not kept: one outage would otherwise turn every valid name
    "invalid" until the process restarts.
    """

    _cache: Optional[list[str]] = None

    def __call__(self) -> list[str]:
        if self._cache is None:
            modules = get_tavo_modules_with_retry()
            if not modules:
                return modules
            self._cache = modules
        return self._cache


get_tavo_modules = _TavoModuleListing()


class LazyTavoToolsDict(dict):
    """Application name -> its tools; an index lookup of a missing name generates and stores them."""

    def __missing__(self, app: str) -> list[BaseTool]:
        if app not in get_tavo_modules():
            raise ValueError(f"Invalid app name: {app}")
        for attempt in range(1, TAVO_FETCH_MAX_RETRIES + 1):
            generator = TAVOConnectorToolGenerator(
                api_base_url=TAVO_API_BASE_URL, api_key=_platform_key(), app_name=app
            )
            tools = generator.generate_tools()
            if tools:
                self[app] = tools
                return tools
            logger.warning(f"Failed to create TAVO tools, retrying... (attempt {attempt} / {TAVO_FETCH_MAX_RETRIES})")
        logger.error("Failed to create TAVO tools after maximum retries")
        return []


TAVO_AUTOMATED_TOOLS = LazyTavoToolsDict()
