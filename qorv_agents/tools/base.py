"""The framework's own tool base: a LangChain tool that runs asynchronously only."""

import asyncio
import inspect
import logging
from typing import Any, Optional

from langchain_core.callbacks import AsyncCallbackManager
from langchain_core.runnables.config import patch_config, set_config_context
from langchain_core.tools import BaseTool as LangchainBaseTool
from pydantic import BaseModel

from qorv_agents.utils.langgraph.tool_call_output import call_id_arguments, tool_call_output

EVENT_EMITTER_KWARG = "event_emitter"


class BaseTool(LangchainBaseTool):
    """Asynchronous-only tool: `arun` dispatches straight to the subclass's `_arun`.

    A map input is spread into keyword arguments, any other input is the one positional
    argument. Of the keyword arguments given beside the input only `event_emitter` travels
    on (an executor hands its emitter to nested-agent tools that way); the caller's callbacks
    hear of the run as of any LangChain tool's; the rest is ignored.

    Invoked with a model's whole tool call (`ainvoke(tool_call)`, as a graph's tool node does), the
    tool gives the call's id to the arguments that read it (annotated `InjectedToolCallId`), checks the
    call's arguments against `args_schema` and answers the call as LangChain's tools do: with a
    `ToolMessage`, or with a `Command` that carries one. Awaited with its arguments alone, it gives
    `_arun`'s result unchanged (an argument reading the call's id is then not given).
    """

    name: str = ""
    description: str = ""
    args_schema: Optional[type] = None
    return_direct: bool = False

    def _run(self, *args: Any, **kwargs: Any) -> Any:
        logging.warning(f"BaseTool {self.name} _run called, but not implemented.")
        raise NotImplementedError(f"Tool {self.name} does not support sync execution.")

    async def _arun(self, *args: Any, **kwargs: Any) -> Any:
        logging.warning(f"BaseTool {self.name} _arun called, but not implemented.")
        raise NotImplementedError(f"Tool {self.name} does not support async execution.")

    # LangChain's run options (verbose, color, callbacks, ...) are accepted and ignored.
    def run(self, tool_input: Any, *args: Any, **kwargs: Any) -> Any:
        logging.warning(
            f"BaseTool '{self.name}' synchronous 'run' method was called but is not implemented. Use 'arun' instead."
        )
        raise NotImplementedError(f"Tool {self.name} does not support sync execution. Please use the 'arun' method.")

    async def arun(self, tool_input: Any, *args: Any, tool_call_id: str | None = None, **kwargs: Any) -> Any:
        arguments = tool_input if tool_call_id is None else self._call_arguments(tool_input, tool_call_id)
        passed_on = {}
        if EVENT_EMITTER_KWARG in kwargs and self._arun_accepts(EVENT_EMITTER_KWARG):
            passed_on[EVENT_EMITTER_KWARG] = kwargs[EVENT_EMITTER_KWARG]
        # The run is reported to the caller's callbacks as LangChain's tools report theirs, so a graph's event
        # stream shows the tool's answer; what the tool runs inside (a nested agent) is the tool run's child.
        callbacks = AsyncCallbackManager.configure(
            kwargs.get("callbacks"), self.callbacks, self.verbose, kwargs.get("tags"), self.tags,
            kwargs.get("metadata"), self.metadata,
        )
        tool_run = await callbacks.on_tool_start(
            {"name": self.name, "description": self.description},
            tool_input if isinstance(tool_input, str) else str(tool_input),
            name=kwargs.get("run_name"),
            run_id=kwargs.get("run_id"),
            inputs=tool_input if isinstance(tool_input, dict) else None,
            tool_call_id=tool_call_id,
        )
        try:
            with set_config_context(patch_config(kwargs.get("config"), callbacks=tool_run.get_child())) as context:
                output = await asyncio.create_task(self._arun_with(arguments, passed_on), context=context)
            # Reported as LangChain's tools report theirs: the answer to the call (a content and artifact pair's
            # content alone, its artifact on the message), so the stream shows what the model reads.
            answer = output
            if tool_call_id is not None:
                answer = tool_call_output(output, tool_call_id, self.name, self.response_format)
        except BaseException as error:
            await tool_run.on_tool_error(error, tool_call_id=tool_call_id)
            raise
        await tool_run.on_tool_end(answer, name=self.name, tool_call_id=tool_call_id)
        return answer

    async def _arun_with(self, tool_input: Any, passed_on: dict[str, Any]) -> Any:
        if isinstance(tool_input, dict):
            # The input comes from the model: it must not replace the executor's emitter.
            return await self._arun(**{**tool_input, **passed_on})
        return await self._arun(tool_input, **passed_on)

    def _call_arguments(self, tool_input: Any, tool_call_id: str) -> Any:
        """A model's tool-call arguments with the call's id, checked against `args_schema` as LangChain's tools do.

        Each argument that reads the call's id gets it, whatever the model sent under its name; an `_arun`
        that does not take it runs without it, as it did before the id was given. Bad arguments raise
        pydantic's `ValidationError`, which a graph's tool node answers with an error message the model reads
        (and may call again), instead of failing the host's run.
        """
        if not isinstance(tool_input, dict):
            return tool_input
        reading_id = call_id_arguments(self)
        arguments = {**tool_input, **dict.fromkeys(reading_id, tool_call_id)}
        schema = self.args_schema
        if isinstance(schema, type) and issubclass(schema, BaseModel):
            schema.model_validate(arguments)
        return {name: value for name, value in arguments.items() if name not in reading_id or self._arun_accepts(name)}

    async def __call__(self, tool_input: Any) -> Any:
        return await self.arun(tool_input)

    def _arun_accepts(self, keyword: str) -> bool:
        """Whether the subclass's `_arun` takes `keyword`, so tools without it keep working."""
        parameters = inspect.signature(self._arun).parameters.values()
        return any(
            (p.name == keyword and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)) or p.kind is p.VAR_KEYWORD
            for p in parameters
        )
