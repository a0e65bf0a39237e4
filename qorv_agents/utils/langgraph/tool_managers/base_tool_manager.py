"""Common base of the tool managers: holds the tools a manager made and hands out copies."""

from abc import ABC, abstractmethod
from typing import Any

from langchain_core.tools import BaseTool
from pydantic import BaseModel

from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)


class QueryInput(BaseModel):
    """The one argument of a tool that hands a query on to another agent."""

    # Given to each such tool rather than inferred from its function at every build: LangChain infers a schema
    # inside `warnings.catch_warnings()`, which is not thread-safe, so tools built on several threads at once
    # let its deprecation warning through (an error in a host that turns warnings into errors).
    query: str


class BaseLangGraphToolManager(ABC):
    """Turns one kind of resource into LangChain tools and keeps the tools it made."""

    def __init__(self) -> None:
        self.created_tools: list[BaseTool] = []

    @abstractmethod
    def register_resources(self, resources: list[Any]) -> list[BaseTool]:
        """Register the given resources, convert them to tools and return the tools."""

    def get_tools(self) -> list[BaseTool]:
        """Return the created tools in a new list (the tool objects are shared)."""
        return list(self.created_tools)

    def clear_tools(self) -> None:
        """Forget the created tools; what the subclass knows of its resources stays."""
        self.created_tools.clear()
        logger.debug(f"{self.__class__.__name__}: Cleared all tools")

    @abstractmethod
    def get_resource_names(self) -> list[str]:
        """Return the names of the registered resources."""
