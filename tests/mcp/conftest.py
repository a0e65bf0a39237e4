import importlib.util
import subprocess
import sys
import tempfile
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path
from typing import Any

import pytest

from tests.child_servers import ChildServer

REPO_ROOT = Path(__file__).resolve().parents[2]
CONTENT_SERVER = Path(__file__).with_name("content_server.py")
SERVER_START_DEADLINE_SECONDS = 20


@contextmanager
def run_server_module(module: str) -> Iterator[str]:
    """Run an example server module as a program on a loopback port of its own; yield its base URL."""
    with tempfile.TemporaryFile() as log:
        # Run as a user runs it; the port its FastMCP server was built with is left unbound (see ChildServer).
        server = ChildServer(lambda port: ["-m", module], log, stdout=log, stderr=subprocess.STDOUT)
        try:
            yield f"http://127.0.0.1:{server.wait(SERVER_START_DEADLINE_SECONDS)}"
        finally:
            server.stop()


@pytest.fixture(scope="session")
def weather_sse_url() -> Iterator[str]:
    with run_server_module("qorv_agents.examples.mcp_servers.mcp_server_sse") as base:
        yield base + "/sse"


@pytest.fixture(scope="session")
def weather_http_url() -> Iterator[str]:
    with run_server_module("qorv_agents.examples.mcp_servers.mcp_server_http") as base:
        yield base + "/mcp/"


@pytest.fixture
def weather_config(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> dict[str, Any]:
    """The example client settings for the transport named by the test's parameter,
    pointed at a server started for the test."""
    from qorv_agents.examples.mcp_configs import configs

    transport = request.param
    if transport == "stdio":
        settings = dict(configs.mcp_config_stdio["weather_tools"], command=sys.executable)
        monkeypatch.chdir(REPO_ROOT)  # the script path is relative to the working directory
    elif transport == "sse":
        settings = dict(configs.mcp_config_sse["weather_tools"], url=request.getfixturevalue("weather_sse_url"))
    else:
        settings = dict(configs.mcp_config_http["weather_tools"], url=request.getfixturevalue("weather_http_url"))
    return {"weather_tools": settings}


# A server per test: the server writes the end of a client's session after the client has returned, and
# those records must land in the test that opened the session, not in whichever test runs next.
@pytest.fixture
def content_server_url(serve_on_loopback: Callable[..., AbstractContextManager[str]]) -> Iterator[str]:
    spec = importlib.util.spec_from_file_location("mcp_content_server", CONTENT_SERVER)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    with serve_on_loopback(module.build_server().streamable_http_app()) as base:
        yield base + "/mcp"


@pytest.fixture
def content_config(content_server_url: str) -> dict[str, Any]:
    return {"content": {"transport": "streamable-http", "url": content_server_url}}
