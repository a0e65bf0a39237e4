"""The contract of an agent executor that hosts write themselves."""

from abc import ABC, abstractmethod
from typing import Any


class BaseExecutor(ABC):
    """Runs an agent on a map of inputs and answers with a map holding the result."""

    @abstractmethod
    def invoke(self, inputs: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Run to completion, blocking; `kwargs` customise the execution."""
        raise NotImplementedError("Subclasses must implement invoke()")

    @abstractmethod
    async def ainvoke(self, inputs: dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Run to completion on the caller's event loop; `kwargs` customise the execution."""
        raise NotImplementedError("Subclasses must implement ainvoke()")
