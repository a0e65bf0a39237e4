"""Base MCP client: lists the tools and resources of every configured server."""

from collections.abc import Awaitable, Callable, Mapping
from typing import Any, TypeVar

import anyio
import httpx
from mcp import ClientSession, types

from qorv_core.text_masking import mask_base_url
from qorv_tools.mcp.client.config import MCPConfiguration, parse_mcp_config_map
from qorv_tools.mcp.client.resource import MCPResource
from qorv_tools.mcp.client.session import HTTP_READ_MARGIN, create_session
from qorv_tools.mcp.client.tool import MCPTool
from qorv_tools.tool_failure import masked_failure_text

_Item = TypeVar("_Item")


class MCPServerError(Exception):
    """A configured MCP server could not be reached or failed to list what it offers."""

    def __init__(self, server_name: str, config: MCPConfiguration, cause: BaseException):
        # The cause's text may quote the server's URL (an HTTP status error does), secrets included.
        # A cause without text (a bare time-out) is named by its type rather than left blank.
        detail = _failure_detail(cause, config) or type(cause).__name__
        super().__init__(f"MCP server '{server_name}' ({config.describe()}) failed: {detail}")
        self.server_name = server_name


# The HTTP client's text for an address it cannot read quotes the piece it stopped at, which may be the start of a
# password it took for a port or host ("Invalid port: 'pa'"): no masker can tell it is one.
UNREADABLE_ADDRESS = "an address it was to reach could not be read as a URL"


def _failure_detail(error: BaseException, config: MCPConfiguration) -> str:
    if isinstance(error, httpx.InvalidURL):
        return UNREADABLE_ADDRESS
    if isinstance(error, httpx.HTTPStatusError) and str(error).startswith("Redirect to "):
        return _redirect_refusal(error.response)
    return masked_failure_text(str(error), config.credentials())


def _shown_cause(error: BaseException) -> BaseException | None:
    """The cause a failure is chained to, where a logged traceback prints its text in full.

    None for the HTTP client's errors whose text the failure's own text stands in for: an unreadable address's
    quotes the piece it stopped at, and a status error's names the URL it resolved, where a redirect's target
    with no host ("http:///u:pw@h/x") keeps its user part in the path, past every masker's reach.
    """
    return None if isinstance(error, httpx.InvalidURL | httpx.HTTPStatusError) else error


# How much of a redirect's target a refusal names.
_SHOWN_TARGET = 200


def _redirect_refusal(response: httpx.Response) -> str:
    """A redirect the transport did not follow, its target named as the server wrote it, masked as base URLs are.

    The transport's own text names the target it resolved against the server's URL, where a target with no host
    ("http:///u:pw@h/x") keeps its user part in the path, past every masker's reach.
    """
    location = response.headers.get("location", "").strip()
    if not location:
        return f"Redirect ({response.status_code} {response.reason_phrase}) with a blank Location not followed"
    target = mask_base_url(location)
    if len(target) > _SHOWN_TARGET:  # cut once masked: what is left holds no secret a cut could leave half shown
        target = f"{target[:_SHOWN_TARGET]}… ({len(target)} characters)"
    if response.request.url.scheme == "https" and target.startswith("http:"):
        return f"Redirect to {target} not followed: it would downgrade this HTTPS endpoint to plain HTTP"
    return f"Redirect to {target} not followed; use that URL as the endpoint if it is the intended server"


def tool_call_failure_text(tool_name: str, config: MCPConfiguration, error: BaseException) -> str:
    """What a model is told of a tool call that failed on its way to the server or back.

    The error's text may quote the server's URL (an HTTP status error does), or echo a credential the settings
    send: its secrets are masked, the settings' credentials by their value.
    """
    detail = _failure_detail(error, config)
    return f"MCP tool '{tool_name}' ({config.describe()}) failed: {type(error).__name__}: {detail}"


TOOL_ERROR_PREFIX = "MCP tool execution failed: "


def tool_error_result_text(result: types.CallToolResult, config: MCPConfiguration | None) -> str:
    """What a model is told of a tool call the server answered with an error result: its texts joined by blanks.

    The server's words may name a URL with its secrets, a person's data, or echo a credential the settings
    (`config`) send: all are masked, the settings' credentials by their value.
    """
    texts = [item.text for item in result.content if isinstance(item, types.TextContent)]
    secrets = config.credentials() if config is not None else ()
    return masked_failure_text(TOOL_ERROR_PREFIX + " ".join(texts), secrets)


# The most pages one listing fetches: a server that hands a fresh cursor on every page would be asked forever.
MAX_PAGES = 100


# How much longer than one request's `read_timeout` each step of a listing (opening its session, each page)
# may take: a single request that is not answered fails first, with its own error naming what timed out (an
# SSE stream's read waits a few seconds more).
LISTING_MARGIN = 2 * HTTP_READ_MARGIN


class PageLimitError(Exception):
    """A server listed more pages than one listing fetches."""


class _StepDeadline:
    """A listing's bound, renewed at each step: every step ends in time, and `max_pages` bounds the steps."""

    def __init__(self, scope: anyio.CancelScope, seconds: float) -> None:
        self._scope = scope
        self.seconds = seconds
        self.renew()

    def renew(self) -> None:
        self._scope.deadline = anyio.current_time() + self.seconds


async def _collect_pages(
    fetch: Callable[[types.PaginatedRequestParams | None], Awaitable[Any]],
    items_of: Callable[[Any], list[_Item]],
    *,
    what: str,
    max_pages: int,
    deadline: _StepDeadline,
) -> list[_Item]:
    items: list[_Item] = []
    params: types.PaginatedRequestParams | None = None
    seen_cursors: set[str] = set()
    for _ in range(max_pages):
        deadline.renew()
        page = await fetch(params)
        items.extend(items_of(page))
        cursor = page.nextCursor
        # A server that repeats a cursor would otherwise be asked forever.
        if not cursor or cursor in seen_cursors:
            return items
        seen_cursors.add(cursor)
        params = types.PaginatedRequestParams(cursor=cursor)
    raise PageLimitError(
        f"it lists {what} on more than {max_pages} page{'' if max_pages == 1 else 's'}, the most one listing fetches "
        "(raise the server's max_pages setting to fetch more)"
    )


class MCPClient:
    """Connects to the servers of an MCP configuration map and hands each tool and
    resource, with its server's settings, to a conversion hook of the subclass.

    Each listing opens one session per server and closes it afterwards. A server's listing fetches at most
    its settings' `max_pages` pages (unset: this client's `max_pages`); opening its session and fetching each
    page each end within the server's `read_timeout` and `LISTING_MARGIN` seconds, so a listing whose every
    page answers in time is never cut, however many pages it has.
    """

    def __init__(self, config_map: Mapping[str, Any], *, max_pages: int = MAX_PAGES):
        if isinstance(max_pages, bool) or not isinstance(max_pages, int) or max_pages < 1:
            raise ValueError(f"max_pages must be an integer of at least 1, got {max_pages!r}")
        self.configurations: dict[str, MCPConfiguration] = parse_mcp_config_map(config_map)
        self.max_pages = max_pages

    async def get_tools(self) -> list[Any]:
        """Every server's tools, server by server in configuration order, through `_process_tool`."""
        tools: list[Any] = []
        for server_name, config in self.configurations.items():
            for tool in await self._list_server_tools(server_name, config):
                tools.append(self._process_tool(tool, config))
        return tools

    async def get_resources(self) -> list[Any]:
        """Every server's resources through `_process_resource`; servers without resources add none."""
        resources: list[Any] = []
        for server_name, config in self.configurations.items():
            for resource in await self._list_server_resources(server_name, config):
                resources.append(await self._process_resource(resource, config))
        return resources

    def _process_tool(self, tool: MCPTool, config: MCPConfiguration) -> Any:
        """Hook: turn one server tool into what `get_tools` returns."""
        return tool

    async def _process_resource(self, resource: MCPResource, config: MCPConfiguration) -> Any:
        """Hook: turn one server resource into what `get_resources` returns."""
        return resource

    async def _list_server_tools(self, server_name: str, config: MCPConfiguration) -> list[MCPTool]:
        async def list_tools(
            session: ClientSession, _: types.InitializeResult, deadline: _StepDeadline
        ) -> list[types.Tool]:
            return await _collect_pages(
                lambda params: session.list_tools(params=params),
                lambda page: page.tools,
                what="its tools",
                max_pages=config.max_pages or self.max_pages,
                deadline=deadline,
            )

        listed = await self._with_session(server_name, config, list_tools)
        return [MCPTool.from_mcp(tool) for tool in listed]

    async def _list_server_resources(
        self, server_name: str, config: MCPConfiguration
    ) -> list[MCPResource]:
        async def list_resources(
            session: ClientSession, init: types.InitializeResult, deadline: _StepDeadline
        ) -> list[types.Resource]:
            if init.capabilities.resources is None:
                return []
            return await _collect_pages(
                lambda params: session.list_resources(params=params),
                lambda page: page.resources,
                what="its resources",
                max_pages=config.max_pages or self.max_pages,
                deadline=deadline,
            )

        listed = await self._with_session(server_name, config, list_resources)
        return [MCPResource.from_mcp(resource) for resource in listed]

    @staticmethod
    async def _with_session(
        server_name: str,
        config: MCPConfiguration,
        work: Callable[[ClientSession, types.InitializeResult, _StepDeadline], Awaitable[_Item]],
    ) -> _Item:
        try:
            # Each request waits at most `read_timeout` already; this bounds what no request's wait covers
            # (connecting, a transport that hangs), step by step.
            with anyio.CancelScope() as scope:
                deadline = _StepDeadline(scope, config.read_timeout + LISTING_MARGIN)
                async with create_session(config) as session:
                    init = await session.initialize()
                    return await work(session, init, deadline)
            raise TimeoutError(
                f"a step of its listing (opening its session, or one page) did not end within {deadline.seconds:g} s "
                f"(its read_timeout and {LISTING_MARGIN:g} s)"
            )
        except Exception as error:
            raise MCPServerError(server_name, config, error) from _shown_cause(error)
