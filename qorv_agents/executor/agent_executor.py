"""A model invoker driving LangChain's classic multi-action agent loop.

`QORVMultiActionAgent` plans each turn with one call of the invoker; `AgentExecutor` runs it in the
classic loop, hands its event emitter to nested-agent tools and offers hooks around every tool call.
Runs are asynchronous only.
"""

import asyncio
import logging
from collections.abc import AsyncIterator, Mapping, Sequence
from typing import Any, Optional

from langchain_classic.agents import AgentExecutor as LangchainAgentExecutor
from langchain_classic.agents import BaseMultiActionAgent
from langchain_classic.agents.tools import InvalidTool
from langchain_core.agents import AgentAction, AgentActionMessageLog, AgentFinish, AgentStep
from langchain_core.callbacks import AsyncCallbackManagerForChainRun, CallbackManagerForChainRun, Callbacks
from langchain_core.messages import AIMessage, BaseMessage
from langchain_core.runnables import RunnableConfig
from langchain_core.tools import BaseTool
from pydantic import BaseModel, ConfigDict, PrivateAttr
from qorv_core.constants import EventLevel, EventType
from qorv_core.event import EventEmitter
from qorv_core.json_text import holds_unread_map, json_text, shown_text
from qorv_core.utils import LoggerManager
from qorv_inference.exceptions import CutOffToolCallsError
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from qorv_inference.schema import LMOutput, MultimodalOutput, MultimodalPrompt, PromptRole, ToolCall, ToolResult

from qorv_agents.exceptions import ModelCutOffError
from qorv_agents.tools.nested_agent_tool import NestedAgentTool
from qorv_agents.utils.model_finish import describe_unfinished_turn, unfinished_reason
from qorv_agents.utils.model_tool_calls import unreadable_call_answer
from qorv_agents.utils.run_scope import in_own_scope

manager = LoggerManager()
logger = manager.get_logger(__name__)


INPUT_KEY = "input"
OUTPUT_KEY = "output"
FORCE_STOPPING_METHOD = "force"
STOPPED_RESPONSE = "Agent stopped due to iteration limit or time limit."
# Arguments key of a step whose tool input was a plain value rather than a map.
PLAIN_INPUT_ARG = "query"
ACTION_CALLBACK_COLOR = "green"


# What a call carries beyond its tool and input, kept under this key of its action's message: the provider's data
# that goes back with the call in later turns, the argument text of a call whose arguments could not be read.
_CALL_DATA_KEY = "tool_call_data"
_CARRIED_FIELDS = ("provider_data", "unreadable_args")


def _action_for(call: ToolCall, tool_input: Any, log: str) -> AgentAction:
    """The step's action for a call the model asked for.

    A call carrying more than its tool and input keeps it in LangChain's own action type, so that a host's stored
    steps still load through LangChain's serializer. Its message is the call's text, as a plain call's is, the data
    aside in the message's extra fields: a host reading a run's messages sees one shape for every call, one it can
    send to any chat model."""
    carried = {field: value for field in _CARRIED_FIELDS if (value := getattr(call, field)) is not None}
    if not carried:
        return AgentAction(tool=call.name, tool_input=tool_input, log=log)
    message = AIMessage(content=log, additional_kwargs={_CALL_DATA_KEY: carried})
    return AgentActionMessageLog(tool=call.name, tool_input=tool_input, log=log, message_log=[message])


def _carried(action: AgentAction) -> dict[str, Any]:
    """What an action keeps of its call beyond its tool and input (`_action_for`); empty for a plain call."""
    if isinstance(action, AgentActionMessageLog):
        for message in action.message_log:
            data = message.additional_kwargs.get(_CALL_DATA_KEY)
            if isinstance(data, dict):
                return {field: data[field] for field in _CARRIED_FIELDS if field in data}
    return {}


class _CallStep(AgentStep):
    """A performed call. Its messages are a plain call's (the observation as the user's reply to the call's text),
    whatever the type of its action: LangChain would answer a message-log action with a function message, which
    follows no function call in a stream of text messages."""

    @property
    def messages(self) -> Sequence[BaseMessage]:
        plain = AgentAction(tool=self.action.tool, tool_input=self.action.tool_input, log=self.action.log)
        return AgentStep(action=plain, observation=self.observation).messages


class _InnerTimeout(Exception):
    """Carries a time-out of the model or of a tool past the loop, which takes any time-out for its own limit."""

    def __init__(self, error: TimeoutError) -> None:
        super().__init__(f"A step of the run timed out: {error}")
        self.error = error


def _check_limit(name: str, value: Any) -> None:
    # A limit of zero or less would stop every run before its first turn and answer as if it had been reached.
    if isinstance(value, (int, float)) and not isinstance(value, bool) and not value > 0:
        raise ValueError(f"AgentExecutor {name} must be a positive number or None, got {value!r}")


def _check_distinct_tool_names(tools: Sequence[BaseTool]) -> None:
    by_name: dict[str, BaseTool] = {}
    for tool in tools:
        known = by_name.setdefault(tool.name, tool)
        if known is not tool:
            raise ValueError(
                f"AgentExecutor tools must have distinct names: two different tools are named {tool.name!r}"
            )


def _render_prompt(prompt: MultimodalPrompt) -> str:
    return "\n".join(f"[{role}] {_rendered_contents(contents)}" for role, contents in prompt)


def _rendered_contents(contents: Any) -> str:
    """A prompt message's contents as Python's text, or, where a tool's result in them nests deeper than that
    goes, as JSON (a model as a map of its fields), so that the line still shows it whole and never ends the run.
    Contents holding a map not a dict the writer does not read (a cursor's rows without end) are written as JSON
    at once: their own text would read that map's."""
    items = contents if isinstance(contents, list | tuple) else [contents]
    fields = [
        {name: getattr(item, name) for name in type(item).model_fields} if isinstance(item, BaseModel) else item
        for item in items
    ]
    if not holds_unread_map(fields):
        try:
            return str(contents)
        except Exception:  # noqa: BLE001 - RecursionError, or a value's own str failing
            pass
    try:
        return json_text(fields)
    except Exception:  # noqa: BLE001 - a value holding itself: its placeholder
        return shown_text(contents)


class QORVMultiActionAgent(BaseMultiActionAgent):
    """Plans a turn by rebuilding the whole prompt and calling the invoker once.

    The invoker must already offer the tools to its model: only the tools' names are read here.
    """

    model_config = ConfigDict(arbitrary_types_allowed=True)

    instruction: str
    invoker: BaseLMInvoker
    tools: list[BaseTool]
    event_emitter: Optional[EventEmitter] = None
    input_keys_arg: list[str] = [INPUT_KEY]
    return_keys_arg: list[str] = [OUTPUT_KEY]
    prompt_memory: Optional[MultimodalPrompt] = None

    def __init__(
        self,
        instruction: str,
        invoker: BaseLMInvoker,
        tools: Sequence[BaseTool],
        event_emitter: Optional[EventEmitter] = None,
        prompt_memory: Optional[MultimodalPrompt] = None,
    ) -> None:
        # pydantic takes the fields as keywords; the checker sees only the parent's own (empty) field list.
        super().__init__(  # type: ignore[call-arg]
            instruction=instruction,
            invoker=invoker,
            tools=tools,
            event_emitter=event_emitter,
            prompt_memory=prompt_memory,
        )

    @property
    def input_keys(self) -> list[str]:
        return self.input_keys_arg

    @property
    def return_values(self) -> list[str]:
        return self.return_keys_arg

    def plan(
        self,
        intermediate_steps: list[tuple[AgentAction, str]],
        callbacks: Callbacks = None,
        **kwargs: Any,
    ) -> list[AgentAction] | AgentFinish:
        logger.warning(
            "QORVMultiActionAgent synchronous 'plan' method was called but is not implemented. Use 'aplan' instead."
        )
        raise NotImplementedError("Synchronous planning is not implemented. Please use the 'aplan' method.")

    async def aplan(
        self,
        intermediate_steps: list[tuple[AgentAction, str]],
        callbacks: Callbacks = None,
        **kwargs: Any,
    ) -> list[AgentAction] | AgentFinish:
        prompt = self._create_prompt(intermediate_steps, **kwargs)
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug(f"Prompt messages for QORVMultiActionAgent aplan: {_render_prompt(prompt)}")
        try:
            response = await self.invoker.invoke(prompt=prompt, event_emitter=self.event_emitter)
        except CutOffToolCallsError as error:
            # The invoker refuses to hand over calls cut short: a cut-off turn, as one without calls is.
            raise ModelCutOffError(describe_unfinished_turn(error.finish_reason, error.tool_names)) from error
        return await self._parse_response(response)

    def get_allowed_tools(self) -> list[str]:
        return [tool.name for tool in self.tools]

    def return_stopped_response(
        self,
        early_stopping_method: str,
        intermediate_steps: list[tuple[AgentAction, str]],
        **kwargs: Any,
    ) -> AgentFinish:
        if early_stopping_method == FORCE_STOPPING_METHOD:
            return AgentFinish(return_values={OUTPUT_KEY: STOPPED_RESPONSE}, log=f"{STOPPED_RESPONSE}\n")
        raise ValueError(f"Got unsupported early_stopping_method `{early_stopping_method}`")

    def tool_run_logging_kwargs(self) -> dict[str, Any]:
        # A fresh map each time: the executor adds keys for one tool run.
        return {}

    def _create_prompt(self, intermediate_steps: list[tuple[AgentAction, Any]], **kwargs: Any) -> MultimodalPrompt:
        prompt: MultimodalPrompt = [(PromptRole.SYSTEM, [self.instruction])]
        if self.prompt_memory:
            prompt.extend(self.prompt_memory)
        if INPUT_KEY in kwargs:
            prompt.append((PromptRole.USER, [kwargs[INPUT_KEY]]))
        for index, (action, observation) in enumerate(intermediate_steps):
            # Numbered over the full step list, so a step keeps its id in every later prompt.
            call_id = f"call_{action.tool}_{index}"
            tool_input = action.tool_input
            if isinstance(tool_input, dict):
                args = tool_input
            elif isinstance(tool_input, Mapping):
                args = dict(tool_input)
            else:
                args = {PLAIN_INPUT_ARG: tool_input}
            call = ToolCall(id=call_id, name=action.tool, args=args, **_carried(action))
            prompt.append((PromptRole.ASSISTANT, [call]))
            prompt.append((PromptRole.USER, [ToolResult(id=call_id, output=observation)]))
        return prompt

    async def _handle_tool_calls(self, tool_calls: Optional[Sequence[ToolCall]]) -> Optional[list[AgentAction]]:
        if not tool_calls:
            return None
        actions: list[AgentAction] = []
        for tool_call in tool_calls:
            tool_input = tool_call.args if tool_call.args else {}
            action_text = f"Invoking: `{tool_call.name}` with `{tool_input}`\n"
            log = f"\n{action_text}\n"
            actions.append(_action_for(tool_call, tool_input, log))
            if self.event_emitter is not None:
                await self.event_emitter.emit(
                    event_type=EventType.DATA, event_level=EventLevel.INFO, value=action_text
                )
        return actions

    async def _parse_response(self, response: MultimodalOutput) -> list[AgentAction] | AgentFinish:
        if logger.isEnabledFor(logging.DEBUG):
            logger.debug(f"Response from LM Invoker in QORVMultiActionAgent: {response!r}")
        if not isinstance(response, LMOutput):
            # The log is text by type; an invoker answering with something else still finishes the run.
            log = response if isinstance(response, str) else str(response)
            return AgentFinish(return_values={OUTPUT_KEY: response}, log=log)
        if (reason := unfinished_reason(response)) is not None:
            # Cut off or filtered: neither an answer nor tool calls to run.
            tool_names = [call.name for call in response.tool_calls]
            raise ModelCutOffError(describe_unfinished_turn(reason, tool_names))
        actions = await self._handle_tool_calls(response.tool_calls)
        if actions:
            return actions
        text = str(response.response)
        return AgentFinish(return_values={OUTPUT_KEY: text}, log=text)


class AgentExecutor(LangchainAgentExecutor):
    """Runs `QORVMultiActionAgent` in LangChain's classic loop; await `ainvoke({"input": query})`.

    The event emitter goes to the agent (and so to the invoker) and, on every call, to each
    nested-agent tool. Subclasses may rewrite a tool's input and result through the two hooks.
    """

    _event_emitter: Optional[EventEmitter] = PrivateAttr(default=None)

    def __init__(
        self,
        instruction: str,
        invoker: BaseLMInvoker,
        tools: Sequence[BaseTool],
        max_iterations: Optional[int] = 15,
        max_execution_time: Optional[float] = None,
        verbose: bool = False,
        event_emitter: Optional[EventEmitter] = None,
        handle_parsing_errors: bool = True,
        prompt_memory: Optional[MultimodalPrompt] = None,
        **kwargs: Any,
    ) -> None:
        if tools is None or isinstance(tools, (str, bytes, Mapping)) or not isinstance(tools, Sequence):
            raise TypeError(f"AgentExecutor tools must be a sequence of LangChain tools, got {type(tools).__name__}")
        # The agent answers a reached limit only by forcing a stop; any other method would fail the
        # run at its limit, after all its work, so it is refused here.
        stopping_method = kwargs.get("early_stopping_method", FORCE_STOPPING_METHOD)
        if stopping_method != FORCE_STOPPING_METHOD:
            raise ValueError(
                f"AgentExecutor supports only early_stopping_method '{FORCE_STOPPING_METHOD}', got {stopping_method!r}"
            )
        _check_limit("max_iterations", max_iterations)
        _check_limit("max_execution_time", max_execution_time)
        agent = QORVMultiActionAgent(
            instruction=instruction,
            invoker=invoker,
            tools=list(tools),
            event_emitter=event_emitter,
            prompt_memory=prompt_memory,
        )
        # The loop finds tools by name, so of two tools sharing one only the last could ever run.
        _check_distinct_tool_names(agent.tools)
        super().__init__(
            agent=agent,
            tools=tools,
            max_iterations=max_iterations,
            max_execution_time=max_execution_time,
            verbose=verbose,
            handle_parsing_errors=handle_parsing_errors,
            **kwargs,
        )
        self._event_emitter = event_emitter

    @property
    def event_emitter(self) -> Optional[EventEmitter]:
        return self._event_emitter

    async def _aiter_next_step(
        self,
        name_to_tool_map: dict[str, BaseTool],
        color_mapping: dict[str, str],
        inputs: dict[str, str],
        intermediate_steps: list[tuple[AgentAction, str]],
        run_manager: Optional[AsyncCallbackManagerForChainRun] = None,
    ) -> AsyncIterator[AgentFinish | AgentAction | AgentStep]:
        """One turn: plan, yield the planned actions, perform them together and yield their steps."""
        try:
            output = await self._action_agent.aplan(
                self._prepare_intermediate_steps(intermediate_steps),
                callbacks=run_manager.get_child() if run_manager is not None else None,
                **inputs,
            )
            if isinstance(output, AgentFinish):
                yield output
                return
            actions = [output] if isinstance(output, AgentAction) else output
            for action in actions:
                yield action
            steps = await self._aperform_agent_actions(name_to_tool_map, color_mapping, actions, run_manager)
        except TimeoutError as error:
            # The run's own time limit cancels a step and is reported outside it, so a time-out seen here
            # is the model's or a tool's failure; the loop must not answer it as a reached limit.
            raise _InnerTimeout(error) from error
        for step in steps:
            yield step

    async def _aperform_agent_actions(
        self,
        name_to_tool_map: dict[str, BaseTool],
        color_mapping: dict[str, str],
        actions: Sequence[AgentAction],
        run_manager: Optional[AsyncCallbackManagerForChainRun],
    ) -> list[AgentStep]:
        tasks = [
            asyncio.ensure_future(self._aperform_agent_action(name_to_tool_map, color_mapping, action, run_manager))
            for action in actions
        ]
        try:
            return list(await asyncio.gather(*tasks))
        except asyncio.CancelledError:
            raise  # the gather has cancelled every action already
        except BaseException:
            # A failed action leaves the others running; they end with the turn, before the failure is reported.
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            raise

    # The run's own spans (its chain's, its tools') become current in a scope of the run's own, from the
    # run's first callback on: the caller's scope never holds one, whether the run ends or is left pending.
    @in_own_scope
    async def ainvoke(
        self, input: dict[str, Any], config: Optional[RunnableConfig] = None, **kwargs: Any
    ) -> dict[str, Any]:
        return await super().ainvoke(input, config, **kwargs)

    async def _acall(
        self, inputs: dict[str, str], run_manager: Optional[AsyncCallbackManagerForChainRun] = None
    ) -> dict[str, str]:
        try:
            return await super()._acall(inputs, run_manager=run_manager)
        except _InnerTimeout as carrier:
            error = carrier.error
        raise error

    @in_own_scope
    async def astream(
        self, input: dict[str, Any] | Any, config: Optional[RunnableConfig] = None, **kwargs: Any
    ) -> AsyncIterator[Any]:
        try:
            async for chunk in super().astream(input, config, **kwargs):
                yield chunk
            return
        except _InnerTimeout as carrier:
            error = carrier.error
        raise error

    async def _aperform_agent_action(
        self,
        name_to_tool_map: dict[str, BaseTool],
        color_mapping: dict[str, str],
        agent_action: AgentAction,
        run_manager: Optional[AsyncCallbackManagerForChainRun] = None,
    ) -> AgentStep:
        if run_manager is not None:
            await run_manager.on_agent_action(agent_action, verbose=self.verbose, color=ACTION_CALLBACK_COLOR)
        tool = name_to_tool_map.get(agent_action.tool)
        if (unreadable := _carried(agent_action).get("unreadable_args")) is not None:
            observation: Any = unreadable_call_answer(agent_action.tool, unreadable)
            logger.warning(f"The model's call of tool '{agent_action.tool}' has arguments that cannot be read")
        elif tool is not None:
            tool_run_kwargs = self._action_agent.tool_run_logging_kwargs()
            if tool.return_direct:
                tool_run_kwargs["llm_prefix"] = ""
            if isinstance(tool, NestedAgentTool):
                # The nested agent's events join this run's stream, even when that is none.
                tool_run_kwargs["event_emitter"] = self.event_emitter
            tool_input = await self._preprocess_tool_input(agent_action.tool_input)
            observation = await tool.arun(
                tool_input,
                verbose=self.verbose,
                color=color_mapping.get(agent_action.tool),
                callbacks=run_manager.get_child() if run_manager is not None else None,
                **tool_run_kwargs,
            )
            observation = await self._postprocess_tool_output(observation)
            logger.info(f"Tool {agent_action.tool} responded: {shown_text(observation)}")
        else:
            tool_run_kwargs = self._action_agent.tool_run_logging_kwargs()
            observation = await InvalidTool().arun(
                tool_input={
                    "requested_tool_name": agent_action.tool,
                    "available_tool_names": list(name_to_tool_map.keys()),
                },
                verbose=self.verbose,
                color=None,
                callbacks=run_manager.get_child() if run_manager is not None else None,
                **tool_run_kwargs,
            )
            logger.warning(f"Invalid tool requested: {agent_action.tool}. Observation: {observation}")
        return _CallStep(action=agent_action, observation=observation)

    def _get_tool_return(self, next_step_output: tuple[AgentAction, str]) -> Optional[AgentFinish]:
        # A return_direct tool answers for the run only when it ran: the refusal of a call whose arguments
        # could not be read goes to the model, which plans the next turn.
        if _carried(next_step_output[0]).get("unreadable_args") is not None:
            return None
        return super()._get_tool_return(next_step_output)

    async def _preprocess_tool_input(self, tool_input: Any) -> Any:
        """Hook: rewrite a tool's input before the call."""
        return tool_input

    async def _postprocess_tool_output(self, tool_output: Any) -> Any:
        """Hook: rewrite a tool's result before it becomes the observation."""
        return tool_output

    def _perform_agent_action(
        self,
        name_to_tool_map: dict[str, BaseTool],
        color_mapping: dict[str, str],
        agent_action: AgentAction,
        run_manager: Optional[CallbackManagerForChainRun] = None,
    ) -> AgentStep:
        logger.warning(
            "AgentExecutor synchronous '_perform_agent_action' was called but is not implemented. "
            "Use '_aperform_agent_action' instead."
        )
        raise NotImplementedError(
            "Synchronous agent action execution is not implemented. Please use the '_aperform_agent_action' method."
        )
