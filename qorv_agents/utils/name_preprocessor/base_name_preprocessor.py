"""Shared steps of the provider name rules."""

import re
from abc import ABC, abstractmethod


class BaseNamePreprocessor(ABC):
    """Base of the provider rule sets; the rules never refuse a name."""

    def regex_substitute(self, name: str, regex: str, replacement: str) -> str:
        """Replace every non-overlapping match of `regex` in `name`."""
        return re.sub(regex, replacement, name)

    def clean_up_name(self, name: str) -> str:
        """Collapse runs of "_" and drop trailing ones; an emptied name becomes "_"."""
        collapsed = self.regex_substitute(name, "_{2,}", "_")
        return collapsed.rstrip("_") or "_"

    @abstractmethod
    def sanitize_agent_name(self, name: str) -> str:
        raise NotImplementedError

    @abstractmethod
    def sanitize_tool_name(self, name: str) -> str:
        raise NotImplementedError
