"""The contract of tools that fetch their data from the connector platform."""

from abc import ABC, abstractmethod
from typing import Any, Optional

from pydantic import BaseModel

from qorv_agents.tools.tavo_connector import TAVOConnector


class TavoToolInterface(ABC):
    """Splits a tool run into connector set-up, availability probe, fetch, fallback and shaping."""

    name: str
    description: Optional[str]
    args_schema: Optional[type[BaseModel]]
    _tavo_connector: Optional[TAVOConnector]

    @abstractmethod
    def __init__(self, **kwargs: Any) -> None:
        # Ends the constructor chain: LangChain's tool base is initialised by the concrete tool,
        # with the same keyword arguments, so they are ignored here.
        del kwargs

    @abstractmethod
    def _init_tavo_connector(self) -> None:
        raise NotImplementedError("_init_tavo_connector must be implemented by subclasses")

    @abstractmethod
    def _check_tavo_availability(self) -> bool:
        raise NotImplementedError("_check_tavo_availability must be implemented by subclasses")

    @abstractmethod
    def _get_data_tavo(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("_get_data_tavo must be implemented by subclasses")

    @abstractmethod
    def _get_data_fallback(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("_get_data_fallback must be implemented by subclasses")

    @abstractmethod
    def _get_data(self, *args: Any, **kwargs: Any) -> Any:
        raise NotImplementedError("_get_data must be implemented by subclasses")

    @abstractmethod
    def _format_response(self, data: Any) -> Any:
        raise NotImplementedError("_format_response must be implemented by subclasses")
