"""A fake connector platform on 127.0.0.1 that speaks the REST contract of tavo_connectors."""

from dataclasses import dataclass, field
from typing import Any, Callable

import pytest
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route

API_KEY = "tavo-test-key-0f9e"
# The fake platform's time for a slow answer. A tool that waited for it on the loop would stall the loop
# that long; tests allow half of it, room for a loaded machine's own stalls.
PLATFORM_SECONDS = 1.0


@dataclass
class FakeTavoPlatform:
    base_url: str = ""
    api_key: str = API_KEY
    # Successive answers of GET modules; the last one repeats.
    module_listings: list[Any] = field(default_factory=lambda: [["github", "twitter"]])
    # app -> successive endpoint lists (or (status, body) pairs); the last one repeats.
    endpoint_listings: dict[str, list[Any]] = field(default_factory=dict)
    # (action, endpoint) -> handler(input record) -> (status, body)
    handlers: dict[tuple[str, str], Callable[[dict], tuple[int, Any]]] = field(default_factory=dict)
    requests: list[tuple[str, str, Any]] = field(default_factory=list)

    def reset(self) -> None:
        self.module_listings = [["github", "twitter"]]
        self.endpoint_listings = {}
        self.handlers = {}
        self.requests = []


def _next(queue: list[Any]) -> Any:
    return queue.pop(0) if len(queue) > 1 else queue[0]


def _answer(answer: Any) -> JSONResponse:
    if isinstance(answer, tuple):
        return JSONResponse(answer[1], status_code=answer[0])
    return JSONResponse({"data": answer})


def _build_app(platform: FakeTavoPlatform) -> Starlette:
    async def record(request: Request) -> JSONResponse | None:
        body = await request.json() if request.method == "POST" else None
        platform.requests.append((request.method, request.url.path, body))
        if request.headers.get("authorization") != f"Bearer {API_KEY}":
            return JSONResponse({"error": "unknown key"}, status_code=401)
        return None

    async def modules(request: Request) -> JSONResponse:
        return await record(request) or _answer(_next(platform.module_listings))

    async def endpoints(request: Request) -> JSONResponse:
        refused = await record(request)
        queue = platform.endpoint_listings.get(request.path_params["app"])
        return refused or (_answer(_next(queue)) if queue else JSONResponse({"error": "unknown app"}, status_code=404))

    async def actions(request: Request) -> JSONResponse:
        refused = await record(request)
        if refused:
            return refused
        handler = platform.handlers.get((request.path_params["action"], request.path_params["endpoint"]))
        if handler is None:
            return JSONResponse({"error": "unknown endpoint"}, status_code=404)
        status, body = handler(platform.requests[-1][2])
        return JSONResponse(body, status_code=status)

    return Starlette(
        routes=[
            Route("/v1/modules", modules),
            Route("/v1/modules/{app}/endpoints", endpoints),
            Route("/v1/actions/{action}/{endpoint}", actions, methods=["POST"]),
        ]
    )


@pytest.fixture(scope="session")
def _tavo_server(serve_on_loopback):
    platform = FakeTavoPlatform()
    with serve_on_loopback(_build_app(platform), lifespan="off") as base_url:
        platform.base_url = f"{base_url}/v1"
        yield platform


@pytest.fixture
def tavo_platform(_tavo_server, monkeypatch):
    """The fake platform, reset, with the package's connector settings pointing at it."""
    import qorv_agents.tools.base_tavo_tools as base_tavo_tools
    import qorv_agents.tools.tavo_tools as tavo_tools

    _tavo_server.reset()
    for module in (base_tavo_tools, tavo_tools):
        monkeypatch.setattr(module, "TAVO_API_BASE_URL", _tavo_server.base_url)
        monkeypatch.setattr(module, "TAVO_API_KEY", API_KEY)
    return _tavo_server
