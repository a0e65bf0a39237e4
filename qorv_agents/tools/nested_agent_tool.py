"""A tool that hands its query to another agent."""

import logging
import re
from typing import TYPE_CHECKING, Any, Optional, cast

from pydantic import BaseModel, Field

from qorv_agents.exceptions import failure_reason, raise_run_error
from qorv_agents.tools.base import BaseTool
from qorv_agents.utils.langgraph.tool_call_output import ToolFailureText
from qorv_agents.utils.run_threads import for_caller
from qorv_agents.types import AgentProtocol
from qorv_agents.types.a2a_events import NO_ANSWER_KEY
from qorv_agents.utils.sub_agent_answer import no_answer_text

if TYPE_CHECKING:
    from qorv_core.event import EventEmitter

_NAME_REPLACED = re.compile(r"[^a-z0-9_-]+")
_LOGGED_QUERY_CHARS = 50


def _tool_name_from_agent_name(agent_name: str) -> str:
    ascii_name = agent_name.encode("ascii", "ignore").decode("ascii").lower()
    return _NAME_REPLACED.sub("_", ascii_name).strip("_")


def _agent_name(agent: Any) -> str:
    # Say what the agent lacks rather than failing inside the name's sanitising.
    if not hasattr(agent, "name"):
        raise AttributeError(f"NestedAgentTool wraps an agent with a text 'name'; {type(agent).__name__} has none")
    if not isinstance(agent.name, str):
        # The same error type as a missing name: the name is read as text (encoded) right away.
        raise AttributeError(f"NestedAgentTool wraps an agent with a text 'name'; its name is {type(agent.name).__name__}")
    return agent.name


class NestedAgentTool(BaseTool):
    """Runs the wrapped agent's `arun` and returns its answer; a failed run (raised, or a result that is a
    failed run's error record) returns a `ToolFailureText`, so the step reads failed.

    A run that gave no answer (blank, or a result flagged as holding none) returns `no_answer_text`.
    """

    class ArgsSchema(BaseModel):
        query: str = Field(..., description="User query to delegate to the nested agent.")

    name: str = ""
    description: str = ""
    nested_agent: AgentProtocol = Field(..., description="The agent protocol compliant instance to wrap.")
    return_direct: bool = False
    logger: Optional[logging.Logger] = Field(default=None, exclude=True)
    args_schema: type[BaseModel] = ArgsSchema

    def __init__(self, nested_agent: AgentProtocol, **kwargs: Any) -> None:
        derived_name = _tool_name_from_agent_name(_agent_name(nested_agent))
        kwargs.setdefault("name", derived_name)
        agent_description = nested_agent.description
        kwargs.setdefault("description", agent_description)
        # pydantic takes the fields as keywords; the checker sees only the parent's field list.
        super().__init__(nested_agent=nested_agent, **kwargs)  # type: ignore[call-arg]
        self.logger = logging.getLogger(f"NestedAgentTool.{self.name}")
        if self.logger:
            self.logger.debug(f"Created nested agent tool wrapping agent: {self.name}")

    def _has_cached_components(self) -> bool:
        return getattr(self, "_cached_llm", None) is not None and getattr(self, "_cached_tools", None) is not None

    def _cache_components_from_agent(self) -> None:
        if hasattr(self.nested_agent, "llm"):
            self._cached_llm = self.nested_agent.llm
        if hasattr(self.nested_agent, "tools"):
            self._cached_tools = self.nested_agent.tools

    def _process_agent_result(self, result: Any) -> Any:
        response = self._answer_of(result)
        if response is None or (isinstance(response, str) and not response.strip()):
            # Said plainly: the agent's own words for a run without an answer are not its answer.
            return no_answer_text(self.nested_agent.name)
        return response

    def _answer_of(self, result: Any) -> Any:
        """The agent's answer in its result, None when the result says it holds none."""
        if not isinstance(result, dict):
            return str(result)
        steps = result.get("steps", [])
        if steps and hasattr(self.nested_agent, "steps"):
            self.nested_agent.steps.extend([f"[{self.nested_agent.name}] {step}" for step in steps])
        if result.get(NO_ANSWER_KEY):
            return None
        if "response" in result:
            return result["response"]
        if "output" in result:
            return result["output"]
        return str(result)

    def _run(self, query: str) -> Any:
        if self.logger:
            self.logger.warning(
                f"NestedAgentTool '{self.name}' synchronous '_run' method was called but is not implemented. "
                "Use '_arun' instead."
            )
        raise NotImplementedError(f"Tool {self.name} does not support sync execution. Please use the '_arun' method.")

    async def _arun(self, query: str | list[Any], event_emitter: Optional["EventEmitter"] = None, **kwargs: Any) -> Any:
        name = self.name
        if not isinstance(query, str | list):
            # A text, or a list of content parts, is handed on; anything else is refused by name
            # instead of failing somewhere inside the agent.
            raise TypeError(f"NestedAgentTool '{name}' takes a text query, got {type(query).__name__}")
        if self.logger:
            self.logger.debug(f"Running nested agent '{name}' asynchronously with query: {query[:_LOGGED_QUERY_CHARS]}...")
        try:
            # Handed on as given: the protocol types the query as text, a list of content parts passes too.
            # The result stays with this tool: a session or thread the agent opens for the run goes at its end.
            with for_caller():
                result = await self.nested_agent.arun(query=cast(str, query), event_emitter=event_emitter, **kwargs)
            raise_run_error(result, self.nested_agent.name)
            response = self._process_agent_result(result)
            if self.logger:
                self.logger.debug(f"Nested agent '{name}' execution successful")
            return response
        except Exception as error:
            if self.logger:
                self.logger.error(f"Error running nested agent '{name}' asynchronously: {error}", exc_info=True)
            # A failed answer: the step reads stopped; the agent's own failure text does not name it again.
            return ToolFailureText(f"Error in {name}: {failure_reason(error, self.nested_agent.name)}")
