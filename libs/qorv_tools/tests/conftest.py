import importlib.util
import sys
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager
from pathlib import Path
from typing import Any

import pytest

FIXTURE_SERVER = Path(__file__).with_name("mcp_fixture_server.py")


def _load_fixture_module() -> Any:
    spec = importlib.util.spec_from_file_location("qorv_tools_mcp_fixture_server", FIXTURE_SERVER)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def sse_url(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[str]:
    with serve_on_loopback(_load_fixture_module().build_server().sse_app(), lifespan="on") as base:
        yield base + "/sse"


@pytest.fixture(scope="module")
def http_url(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[str]:
    with serve_on_loopback(_load_fixture_module().build_server().streamable_http_app(), lifespan="on") as base:
        yield base + "/mcp"


@pytest.fixture
def fixture_http_app() -> Any:
    """A new instance of the fixture server as a streamable-HTTP application (serve it with lifespan on)."""
    return _load_fixture_module().build_server().streamable_http_app()


@pytest.fixture
def server_settings(request: pytest.FixtureRequest) -> dict[str, Any]:
    """Settings of the fixture server for the transport named by the test's parameter."""
    transport = request.param
    if transport == "stdio":
        return {"transport": "stdio", "command": sys.executable, "args": [str(FIXTURE_SERVER)]}
    if transport == "sse":
        return {"transport": "sse", "url": request.getfixturevalue("sse_url")}
    return {"transport": "streamable-http", "url": request.getfixturevalue("http_url")}
