"""The common base of every concrete agent.

It resolves the model (a model invoker built from a model identifier, or a model object kept as
given), normalises the agent configuration, picks the provider's name rules, calls and discovers
remote A2A agents, registers MCP servers and serves the agent over A2A.
"""

import time
from collections.abc import AsyncGenerator, Callable, Coroutine
from contextlib import aclosing
from typing import TYPE_CHECKING, Any, TypeVar

import httpx
from a2a.types import AgentCard
from qorv_core.text_masking import strip_blanks
from qorv_core.utils.retry import RetryConfig
from qorv_inference.builder import build_lm_invoker
from qorv_inference.lm_invoker.lm_invoker import BaseLMInvoker
from qorv_inference.schema import ModelId, ModelProvider, printable_model
from langchain_core.language_models import BaseChatModel
from starlette.applications import Starlette

from qorv_agents.agent.interface import AgentInterface
from qorv_agents.agent.types import A2AClientConfig, AgentConfig, BaseAgentConfig
from qorv_agents.credentials.manager import CredentialsManager
from qorv_agents.exceptions import (
    AgentBuildError,
    AgentKindError,
    AgentRunError,
    BlockingSendInRunningLoopError,
    RemoteAgentError,
    chained_cause,
)
from qorv_agents.utils.a2a_connector import A2AConnector, send_for_agent
from qorv_agents.utils.a2a_connector.sending import shown_address
from qorv_agents.utils.blocking_loop import BLOCKING_LOOP, RunningLoopError
from qorv_agents.utils.logger_manager import LoggerManager
from qorv_agents.utils.name_preprocessor.name_preprocessor import NamePreprocessor

if TYPE_CHECKING:
    from qorv_agents.a2a.server.base_executor import BaseA2AExecutor

logger = LoggerManager().get_logger(__name__)

T = TypeVar("T")

_AGENT_PACKAGE = "qorv_agents.agent"


def _agent_executor_mapping() -> "dict[str, Callable[[Any], BaseA2AExecutor]]":
    """The A2A server executor of each agent kind, by the name of the package's agent class; a subclass is
    served by the executor of the nearest of these classes it derives from (`AGENT_EXECUTOR_MAPPING`).

    Made on first use: the A2A server's modules (the SDK's request handlers and task stores, which load
    SQLAlchemy) are imported as an agent is served, not by every program that only runs one.
    """
    mapping = globals().get("AGENT_EXECUTOR_MAPPING")
    if mapping is None:
        from qorv_agents.a2a.server.google_adk_executor import GoogleADKExecutor
        from qorv_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

        made: dict[str, Callable[[Any], BaseA2AExecutor]] = {
            "LangGraphReactAgent": LangGraphA2AExecutor,
            "LangGraphAgent": LangGraphA2AExecutor,
            "LangChainAgent": LangGraphA2AExecutor,
            "GoogleADKAgent": GoogleADKExecutor,
        }
        # One table for every thread that asks first: the first one set stays.
        mapping = globals().setdefault("AGENT_EXECUTOR_MAPPING", made)
    return mapping


def __getattr__(name: str) -> Any:
    if name == "AGENT_EXECUTOR_MAPPING":
        return _agent_executor_mapping()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _executor_class_for(agent_class: type) -> "Callable[[Any], BaseA2AExecutor]":
    """The executor of the nearest agent class of this package in the class's method resolution order."""
    mapping = _agent_executor_mapping()
    for cls in agent_class.__mro__:
        if cls.__name__ in mapping and cls.__module__.startswith(f"{_AGENT_PACKAGE}."):
            return mapping[cls.__name__]
    raise AgentKindError(f"No A2A executor for agent class '{agent_class.__name__}'")


DEFAULT_RETRY_CONFIG = RetryConfig(max_retries=5, timeout=240.0)

LM_EXCLUDE_FIELDS = {
    "lm_name",
    "lm_hyperparameters",
    "lm_provider",
    "lm_base_url",
    "lm_api_key",
    "lm_retry_config",
}

# Model-identifier prefixes whose model needs a base URL from the agent configuration.
CUSTOM_PROVIDERS = {
    "openai-compatible/": ModelProvider.OPENAI_COMPATIBLE,
    "azure-openai/": ModelProvider.AZURE_OPENAI,
}

OUTPUT_ANALYTICS_KEY = "output_analytics"

# Walked in order, first hit wins: "vertex" must come before "anthropic".
_CLASS_NAME_PROVIDER_KEYWORDS = (
    ("openai", "openai"),
    ("google", "google"),
    ("vertex", "google"),
    ("anthropic", "anthropic"),
)

# Where a served agent publishes its card: the current address first, then the earlier one.
_AGENT_CARD_PATHS = ("/.well-known/agent-card.json", "/.well-known/agent.json")


# A card is a few kilobytes: a peer sending more, or sending it slowly past the client's time-out, is refused.
MAX_AGENT_CARD_BYTES = 4 * 1024 * 1024
DEFAULT_CARD_FETCH_SECONDS = 30.0


def _get_card(client: httpx.Client, card_url: str) -> httpx.Response:
    """The answer to a GET of `card_url`, its body read whole within MAX_AGENT_CARD_BYTES and within the client's
    read time-out for the whole answer (a time-out applies to each read, which a peer sending a byte at a time
    never reaches)."""
    seconds = client.timeout.read if client.timeout.read is not None else DEFAULT_CARD_FETCH_SECONDS
    deadline = time.monotonic() + seconds
    # Asked for as it is: the HTTP client decodes a compressed chunk whole, so a few kilobytes of it may expand
    # to gigabytes before any count; a card in a coding not asked for is refused unread.
    shown = shown_address(card_url)  # its query or session may be a secret
    with client.stream("GET", card_url, headers={"Accept-Encoding": "identity"}) as response:
        coding = response.headers.get("content-encoding", "identity").strip().lower()
        if coding not in ("", "identity"):
            raise ValueError(f"the agent card at {shown} was sent in a coding not asked for ({coding[:40]})")
        body = bytearray()
        for chunk in response.iter_raw():
            body += chunk
            if len(body) > MAX_AGENT_CARD_BYTES:
                raise ValueError(f"the agent card at {shown} is larger than {MAX_AGENT_CARD_BYTES} bytes")
            if time.monotonic() > deadline:
                raise TimeoutError(f"the agent card at {shown} took longer than {seconds:g} s to arrive")
    content_type = {"content-type": response.headers["content-type"]} if "content-type" in response.headers else {}
    return httpx.Response(response.status_code, headers=content_type, content=bytes(body), request=response.request)


def _fetch_failure(error: Exception) -> str:
    """Why a card could not be fetched; a refusal by its HTTP status alone (httpx's own text quotes the whole URL)."""
    if isinstance(error, httpx.HTTPStatusError):
        return f"HTTP {error.response.status_code} {error.response.reason_phrase}"
    return str(error)


def _card_url(base_url: str, card_path: str) -> str:
    """The card's address below a base URL, which keeps its query (a gateway's key or tenant, say)."""
    url = httpx.URL(base_url)
    path = url.raw_path.partition(b"?")[0].rstrip(b"/") + card_path.encode("ascii")
    return str(url.copy_with(raw_path=path + (b"?" + url.query if url.query else b""), fragment=None))


def _tools_of_config(config: Any) -> list[Any]:
    """A new list of the tools a configuration record or map holds; empty for anything else."""
    if isinstance(config, BaseAgentConfig):
        record_tools = config.tools
    elif isinstance(config, dict):
        record_tools = config.get("tools")
    else:
        return []
    return list(record_tools) if isinstance(record_tools, list | tuple) else []


class BaseAgent(AgentInterface):
    """Common base of the framework's agents.

    Subclasses implement `run`, `arun`, `arun_stream` and `register_a2a_agents`.
    """

    def __init__(
        self,
        name: str,
        instruction: str,
        description: str | None = None,
        model: Any | None = None,
        tools: list[Any] | None = None,
        config: BaseAgentConfig | dict[str, Any] | None = None,
        tool_configs: dict[str, Any] | None = None,
        **kwargs: Any,
    ) -> None:
        """Resolve the model and configuration, then choose the name rules for the model's provider.

        Without a `tools` argument the agent takes the tools of the configuration record.
        """
        # Every kind of agent: a number or None was kept (and logged, served, keyed by) as the name, or failed
        # later in the ADK name rules with a bare TypeError.
        if not isinstance(name, str):
            raise TypeError(f"name must be text, got {type(name).__name__}")
        if not tools:
            tools = _tools_of_config(config)
        processed_config = self._process_config(config, tools)
        lm_invoker, kept_model = self._process_model_parameter(name, model, tools if tools else [], processed_config)
        super().__init__(
            name=name,
            instruction=instruction,
            description=description,
            lm_invoker=lm_invoker,
            config=processed_config,
            **kwargs,
        )
        self.model = kept_model
        self.tools = tools if tools else []
        self.mcp_config = {}
        self.tool_configs = tool_configs if tool_configs else {}
        self.name_preprocessor = self.get_name_preprocessor()

    # Blocking runs

    def _run_blocking(self, coroutine: Coroutine[Any, Any, T], method: str) -> T:
        """Run one of the agent's coroutines for a blocking method, on the long-lived loop of blocking calls.

        Every blocking call shares that loop, so the model's HTTP client finds its connections on
        the loop that opened them. Refused in a thread whose loop is running; the coroutine is then
        closed unstarted. An `AgentRunError` passes as it is; any other `RuntimeError` comes back
        as one, naming the agent and the method.
        """
        try:
            return BLOCKING_LOOP.run(coroutine)
        except RunningLoopError as e:
            raise AgentRunError(
                f"Agent '{self.name}': the blocking '{method}' cannot be called from a thread whose event loop "
                f"is running (it would stall that loop); await 'a{method}' instead"
            ) from e
        except AgentRunError:
            raise
        except RuntimeError as e:
            raise AgentRunError(f"Agent '{self.name}': Error in sync '{method}'. Original: {e}") from chained_cause(e)

    # Provider detection and name rules

    def get_name_preprocessor(self) -> NamePreprocessor:
        """Return the name rules for the agent's current model provider."""
        return NamePreprocessor(self.model_provider)

    @property
    def model_provider(self) -> str:
        """The provider of the agent's model: the invoker's own value wins over a kept model."""
        lm_invoker = getattr(self, "lm_invoker", None)
        if lm_invoker is not None:
            return lm_invoker.model_provider
        model = getattr(self, "model", None)
        if model is not None:
            return self._detect_provider_from_model(model)
        return "unknown"

    def _detect_provider_from_model(self, model: Any) -> str:
        if isinstance(model, str):
            return self._detect_provider_from_string(model)
        return self._detect_provider_from_class(type(model).__name__)

    def _detect_provider_from_string(self, model_str: str) -> str:
        lowered = model_str.lower()
        if lowered.startswith("gemini") or lowered.startswith("google"):
            return "google"
        if "/" in model_str:
            return model_str.split("/", 1)[0]
        return model_str

    def _detect_provider_from_class(self, class_name: str) -> str:
        lowered = class_name.lower()
        for keyword, provider in _CLASS_NAME_PROVIDER_KEYWORDS:
            if keyword in lowered:
                return provider
        return "unknown"

    # Configuration

    def _process_config(
        self,
        config: BaseAgentConfig | dict[str, Any] | None,
        tools: list[Any] | None = None,
    ) -> BaseAgentConfig | None:
        if config is None:
            return AgentConfig(tools=tools) if tools else None
        if isinstance(config, BaseAgentConfig):
            if tools and not config.tools:
                # A copy: the caller's record may be shared, and one agent's tools must not reach another.
                return config.model_copy(update={"tools": tools})
            return config
        if isinstance(config, dict):
            config_dict = config.copy()
            if tools and "tools" not in config_dict:
                config_dict["tools"] = tools
            if "lm_hyperparameters" in config_dict and "default_hyperparameters" not in config_dict:
                config_dict["default_hyperparameters"] = config_dict.pop("lm_hyperparameters")
            return AgentConfig(**config_dict)
        raise TypeError(f"Config must be BaseAgentConfig, dict, or None, got {type(config)}")

    # Model resolution and model-invoker configuration

    def _extract_api_key_from_config(self, config: BaseAgentConfig | None) -> str | None:
        if config is None:
            return None
        if isinstance(config, AgentConfig) and config.lm_api_key:
            return config.lm_api_key
        return None

    def _get_credentials(self, model: str | ModelId, config: BaseAgentConfig | None) -> str | None:
        credentials = self._extract_api_key_from_config(config) if config else None
        if not credentials:
            credentials = CredentialsManager.get_credentials(model)
        return credentials

    def _extract_retry_config(self, config: BaseAgentConfig | None, use_default: bool = True) -> RetryConfig | None:
        if config and isinstance(config, AgentConfig) and config.lm_retry_config:
            retry_config = config.lm_retry_config
            if isinstance(retry_config, dict):
                return RetryConfig(**retry_config)
            return retry_config
        if use_default:
            return DEFAULT_RETRY_CONFIG
        return None

    def _update_config_with_tools(
        self,
        tools: list[Any],
        config: BaseAgentConfig | None = None,
    ) -> dict[str, Any] | None:
        if config is None:
            return {"tools": tools} if tools else None

        # The record's tools are live tool objects: take them as they are, since a dump would turn
        # each into plain data that the invoker cannot call.
        config_dict = config.model_dump(exclude_none=True, exclude=LM_EXCLUDE_FIELDS | {"tools"})
        if config.tools is not None:
            config_dict = {"tools": config.tools, **config_dict}
        if isinstance(config, AgentConfig) and config.lm_hyperparameters:
            config_dict["default_hyperparameters"] = config.lm_hyperparameters
        config_dict["retry_config"] = self._extract_retry_config(config)
        if tools:
            config_dict["tools"] = tools
        return config_dict

    def _finalize_lm_invoker_config(self, tools: list[Any], config: BaseAgentConfig | None) -> dict[str, Any]:
        processed_config = self._update_config_with_tools(tools, config)
        if processed_config is None:
            processed_config = {}
        if OUTPUT_ANALYTICS_KEY not in processed_config:
            processed_config[OUTPUT_ANALYTICS_KEY] = True
        return processed_config

    def _setup_lm_invoker_param(
        self,
        model: str | ModelId,
        tools: list[Any],
        config: BaseAgentConfig | None = None,
    ) -> tuple[ModelId | str, str | None, dict[str, Any] | None]:
        model_id = model
        credentials = None
        processed_as_custom = False

        if isinstance(model, str):
            model = model_id = strip_blanks(model)  # as the model identifier's reader strips it
            for prefix, provider in CUSTOM_PROVIDERS.items():
                if not model.startswith(prefix):
                    continue
                processed_as_custom = True
                if config is None or not isinstance(config, AgentConfig):
                    raise ValueError(f"AgentConfig is required for model '{printable_model(model)}'")
                try:
                    model_id = ModelId.from_string(model)
                except ValueError as e:
                    if model[len(prefix) :].lower().startswith(("http://", "https://")):
                        raise  # the identifier names its base URL: its own error says what is wrong with it
                    base_url = config.lm_base_url
                    if not base_url:
                        # Worded by the identifier's form, as every other unreadable identifier is.
                        raise ValueError(f"{e} (or '{prefix}<model>' with the agent configuration's lm_base_url)") from None
                    name = model[len(prefix) :]
                    model_id = ModelId.read_as(printable_model(model), provider=provider, name=name, path=base_url)
                credentials = self._extract_api_key_from_config(config)
                break

        if credentials is None or not processed_as_custom:
            credentials = self._get_credentials(model_id, config)

        processed_config = self._finalize_lm_invoker_config(tools, config)
        return model_id, credentials, processed_config

    def _process_model_parameter(
        self,
        agent_name: str,
        model: Any | None,
        tools: list[Any],
        config: BaseAgentConfig | None = None,
    ) -> tuple[BaseLMInvoker | None, Any | None]:
        if isinstance(model, BaseLMInvoker):
            logger.debug(f"Agent '{agent_name}': Using provided LM Invoker: {type(model).__name__}")
            return model, None

        if isinstance(model, str | ModelId):
            logger.info(f"Agent '{agent_name}': Building LM Invoker from model identifier: {printable_model(model)}")
            try:
                model_id, credentials, preprocessed_config = self._setup_lm_invoker_param(model, tools, config)
                lm_invoker = build_lm_invoker(model_id=model_id, credentials=credentials, config=preprocessed_config)
            except Exception as e:
                logger.error(f"Agent '{agent_name}': Failed to build LM Invoker from {printable_model(model)}: {e}")
                raise AgentBuildError(f"Failed to build LM Invoker from model '{printable_model(model)}': {e}") from e
            return lm_invoker, None

        if isinstance(model, BaseChatModel):
            logger.debug(f"Agent '{agent_name}': Using provided LangChain model: {type(model).__name__}")
            return None, model

        if model is None:
            logger.debug(f"Agent '{agent_name}': No model provided")
            return None, None

        logger.debug(f"Agent '{agent_name}': Using provided model of type: {type(model)}")
        return None, model

    # Serving over A2A

    def to_a2a(self, agent_card: AgentCard, **kwargs: Any) -> Starlette:
        """Build a web application that serves this agent over A2A under the given card.

        Keywords: `task_store` (None, or not given: a `BoundedInMemoryTaskStore`), `request_handler`,
        `routes` (added to the application's), and for an ADK agent `sign_in_timeout_seconds`: how long a
        task waits for a sign-in before it is dropped (an hour), and `max_waiting_sign_ins`: how many tasks
        may wait for a sign-in at once (1000; past it the oldest wait is dropped as if its time ran out).
        """
        # The A2A server (its SDK loads FastAPI and SQLAlchemy) is imported here, as an app is built: a
        # program that only runs agents never loads it.
        from a2a.server.apps import A2AStarletteApplication

        from qorv_agents.a2a.server.google_adk_executor import (
            DEFAULT_MAX_WAITING_SIGN_INS,
            DEFAULT_SIGN_IN_TIMEOUT_SECONDS,
            GoogleADKExecutor,
            SignInExpiringTaskStore,
            check_max_waiting_sign_ins,
            check_sign_in_timeout,
        )
        from qorv_agents.a2a.server.request_handler import LoopLocalRequestHandler
        from qorv_agents.a2a.server.task_store import BoundedInMemoryTaskStore, check_task_store, initialized_once

        task_store = kwargs.get("task_store")
        if task_store is None:
            task_store = BoundedInMemoryTaskStore()
        check_task_store(task_store)  # at build: a database's URL given here failed every request
        # A store that sets itself up on first use (the SDK's SQL store) does so once, not once per
        # concurrent first request.
        task_store = initialized_once(task_store)

        executor_class = _executor_class_for(type(self))
        executor: BaseA2AExecutor
        if executor_class is GoogleADKExecutor:
            # A task left waiting for a sign-in expires: the executor drops it from the store too.
            adk_executor = GoogleADKExecutor(
                self,
                task_store=task_store,
                sign_in_timeout_seconds=kwargs.get("sign_in_timeout_seconds", DEFAULT_SIGN_IN_TIMEOUT_SECONDS),
                max_waiting_sign_ins=kwargs.get("max_waiting_sign_ins", DEFAULT_MAX_WAITING_SIGN_INS),
            )
            executor = adk_executor
            # The handler reads the store through the executor's view: a task whose sign-in is over
            # (its time ran out, or another process left it) is gone for every request alike.
            task_store = SignInExpiringTaskStore(task_store, adk_executor)
        else:
            # Never used (only ADK agents wait for a sign-in), but a bad value is still a mistake to report.
            if "sign_in_timeout_seconds" in kwargs:
                check_sign_in_timeout(kwargs["sign_in_timeout_seconds"])
            if "max_waiting_sign_ins" in kwargs:
                check_max_waiting_sign_ins(kwargs["max_waiting_sign_ins"])
            executor = executor_class(self)

        if "request_handler" in kwargs:
            request_handler = kwargs["request_handler"]
        else:
            # One app may be served from several loops (servers each on a thread): the SDK's handler keeps
            # per-loop locks and queues, so each loop gets one of its own.
            request_handler = LoopLocalRequestHandler(agent_executor=executor, task_store=task_store)

        a2a_app = A2AStarletteApplication(agent_card=agent_card, http_handler=request_handler)
        routes = a2a_app.routes()
        if "routes" in kwargs:
            routes.extend(kwargs["routes"])
        return Starlette(routes=routes)

    # Remote agents

    @classmethod
    def discover_agents(cls, a2a_config: A2AClientConfig, **kwargs: Any) -> list[AgentCard]:
        """Fetch the agent card published at each configured base URL, skipping those that fail."""
        if a2a_config is None or not a2a_config.discovery_urls:
            logger.debug("No discovery URLs configured")
            return []

        client_options: dict[str, Any] = {}
        if a2a_config.httpx_client_options:
            client_options = a2a_config.httpx_client_options.model_dump(exclude_none=True)

        discovered: list[AgentCard] = []
        with httpx.Client(**client_options) as client:
            for base_url in a2a_config.discovery_urls:
                try:
                    card_url, response = cls._fetch_agent_card(client, base_url)
                    try:
                        card = AgentCard.model_validate(response.json())
                        discovered.append(card)
                        logger.info(f"Successfully discovered agent '{card.name}' at {shown_address(base_url)}")
                    except Exception as e:
                        logger.error(f"Error parsing agent card from {shown_address(card_url)}: {e}")
                except Exception as e:
                    logger.error(
                        f"Unexpected error discovering agents from {shown_address(base_url)}: {_fetch_failure(e)}"
                    )

        card_lines = "\n".join(f"{position}. {card.name}" for position, card in enumerate(discovered, start=1))
        logger.info(f"Discovered agents ({len(discovered)} Agents): \n{card_lines}")
        return discovered

    @staticmethod
    def _fetch_agent_card(client: httpx.Client, base_url: str) -> tuple[str, httpx.Response]:
        """GET the card at its current address, or at the earlier one when the current gives 404."""
        current_path, earlier_path = _AGENT_CARD_PATHS
        card_url = _card_url(base_url, current_path)
        response = _get_card(client, card_url)
        if response.status_code == httpx.codes.NOT_FOUND:
            card_url = _card_url(base_url, earlier_path)
            response = _get_card(client, card_url)
        response.raise_for_status()
        return card_url, response

    def send_to_agent(self, agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any) -> dict[str, Any]:
        """Send one message to a remote agent and wait for its aggregated answer."""
        try:
            return send_for_agent(self.name, agent_card, message, **kwargs)
        except BlockingSendInRunningLoopError:
            raise
        except RuntimeError as e:
            raise RemoteAgentError(f"Agent '{self.name}': Error in sync 'send_to_agent'. Original error: {e}") from e

    async def asend_to_agent(
        self, agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> dict[str, Any]:
        """Send one message to a remote agent and return its aggregated answer."""
        return await A2AConnector.asend_to_agent(agent_card, message, **kwargs)

    async def astream_to_agent(
        self, agent_card: AgentCard, message: str | dict[str, Any], **kwargs: Any
    ) -> AsyncGenerator[dict[str, Any], None]:
        """Send one message to a remote agent and yield its response records as they come.

        Closing this stream early closes the connector's stream, and with it the HTTP response.
        """
        async with aclosing(A2AConnector.astream_to_agent(agent_card, message, **kwargs)) as records:
            async for record in records:
                yield record

    @staticmethod
    def format_agent_description(agent_card: AgentCard) -> str:
        """Describe a remote agent for use as a tool description: description, skills, tags, examples."""
        text = agent_card.description or ""
        if agent_card.skills:
            text += "\n\nSkills:"
            for skill in agent_card.skills:
                text += f"\n• {skill.name}: {skill.description}"
                if skill.tags:
                    text += f" (Tags: {', '.join(skill.tags)})"
                if skill.examples:
                    text += "\n  Examples:"
                    for example in skill.examples:
                        text += f"\n    - {example}"
        return text

    # MCP servers

    def add_mcp_server(self, mcp_config: dict[str, dict[str, Any]]) -> None:
        """Add MCP server settings by server name; either every server is added or none."""
        if not mcp_config:
            raise ValueError("MCP configuration must not be empty or None")
        for server_name, server_config in mcp_config.items():
            if server_name in self.mcp_config:
                raise KeyError(f"Server '{server_name}' already exists in MCP configuration")
            if not isinstance(server_config, dict):
                raise ValueError(f"Configuration for server '{server_name}' must be a dictionary")
            if not server_config:
                raise ValueError(f"Configuration for server '{server_name}' must not be empty")
        # Settings the MCP client cannot use would fail the tool fetch of every later run, and nothing
        # removes a server: refuse them now, with the client's own reasons. Imported here: the MCP
        # client package loads the MCP SDK, a large import that agents without servers never need.
        from qorv_tools.mcp.client.config import parse_mcp_config_map

        parse_mcp_config_map(mcp_config)
        self.mcp_config.update(mcp_config)
