"""Turns the endpoints of one connector-platform application into LangChain tools."""

from __future__ import annotations

import re
from typing import Any

import httpx
from langchain_core.tools import BaseTool, StructuredTool, ToolException

from tavo_connectors.connector import DEFAULT_MAX_ATTEMPTS, DEFAULT_TIMEOUT, TavoConnector
from tavo_connectors.wire import EndpointSpec, TavoConnectorError, path_segment

_UNSAFE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_-]+")
# The longest function name that model providers accept; a longer one fails every model call.
MAX_TOOL_NAME_LENGTH = 64


def tool_name(app_name: str, endpoint: str) -> str:
    """A tool name that model providers accept: letters, digits, "_" and "-", at most 64 of them."""
    return _UNSAFE_NAME_CHARS.sub("_", f"{app_name}_{endpoint}").strip("_")[:MAX_TOOL_NAME_LENGTH]


def unique_tool_names(names: list[str]) -> list[str]:
    """The names in order, a repeated one (after clean-up or shortening) made distinct with "_2", "_3", ...

    Two tools of one name would leave the agent calling one endpoint for both. A repeat takes the lowest
    number whose name is free, in time linear in the names.
    """
    taken: set[str] = set()
    # (stem, digits of the number) -> the lowest number of that many digits not yet tried for the stem. Names
    # that share a stem (a repeated name, or long names cut to the same stem) make the same suffixed names, and
    # a name once taken stays taken: each suffixed name is tried once, not again from 2 for every repeat.
    next_number: dict[tuple[str, int], int] = {}
    unique = []
    for name in names:
        candidate, number = name, 2
        while candidate in taken:
            digits = len(str(number))
            stem = name[: MAX_TOOL_NAME_LENGTH - 1 - digits]
            number = max(number, next_number.get((stem, digits), number))
            if len(str(number)) > digits:
                continue  # every number of that many digits is taken for this stem
            candidate = f"{stem}_{number}"
            number += 1
            next_number[(stem, digits)] = number
        taken.add(candidate)
        unique.append(candidate)
    return unique


class TAVOConnectorToolGenerator:
    """Builds one tool per endpoint that the platform lists for `app_name`."""

    def __init__(
        self,
        api_base_url: str,
        api_key: str,
        app_name: str,
        *,
        max_attempts: int = DEFAULT_MAX_ATTEMPTS,
        timeout: float | None = DEFAULT_TIMEOUT,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        path_segment(app_name, "app_name")
        self.app_name = app_name
        self.max_attempts = max_attempts
        self._connector = TavoConnector(
            api_base_url=api_base_url, api_key=api_key, timeout=timeout, transport=transport
        )

    def generate_tools(self) -> list[BaseTool]:
        """One request for the endpoint list; no tool calls the platform until it is run."""
        specs = self._connector.list_endpoints(self.app_name, max_attempts=self.max_attempts)
        names = unique_tool_names([tool_name(self.app_name, spec.name) for spec in specs])
        return [self._build_tool(spec, name) for spec, name in zip(specs, names)]

    def _build_tool(self, spec: EndpointSpec, name: str) -> BaseTool:
        connector, app_name, endpoint, max_attempts = self._connector, self.app_name, spec.name, self.max_attempts

        def call_endpoint(**kwargs: Any) -> dict[str, Any]:
            try:
                response, _ = connector.execute(app_name, endpoint, max_attempts=max_attempts, input_=kwargs)
            except TavoConnectorError as exc:
                # Shown to the model as the tool's answer instead of ending the run.
                raise ToolException(str(exc)) from exc
            return response

        return StructuredTool.from_function(
            func=call_endpoint,
            name=name,
            description=spec.description or f"Runs the '{endpoint.strip()}' endpoint of the '{app_name}' connector.",
            args_schema=spec.input_schema,
            handle_tool_error=True,
        )
