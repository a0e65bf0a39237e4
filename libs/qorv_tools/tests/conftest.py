import importlib.util
import socket
import sys
import threading
import time
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest
import uvicorn

FIXTURE_SERVER = Path(__file__).with_name("mcp_fixture_server.py")


def _load_fixture_module() -> Any:
    spec = importlib.util.spec_from_file_location("qorv_tools_mcp_fixture_server", FIXTURE_SERVER)
    assert spec and spec.loader
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@contextmanager
def _serve(app: Any) -> Iterator[str]:
    """Serve an ASGI app on a free loopback port in a thread; yield its base URL."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    server = uvicorn.Server(
        uvicorn.Config(app, log_level="warning", lifespan="on", timeout_graceful_shutdown=2)
    )
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    deadline = time.monotonic() + 10
    while not server.started:
        if not thread.is_alive() or time.monotonic() > deadline:
            raise RuntimeError("fixture MCP server did not start")
        time.sleep(0.01)
    try:
        yield f"http://127.0.0.1:{port}"
    finally:
        server.should_exit = True
        thread.join(timeout=10)
        sock.close()


@pytest.fixture(scope="module")
def sse_url() -> Iterator[str]:
    with _serve(_load_fixture_module().build_server().sse_app()) as base:
        yield base + "/sse"


@pytest.fixture(scope="module")
def http_url() -> Iterator[str]:
    with _serve(_load_fixture_module().build_server().streamable_http_app()) as base:
        yield base + "/mcp"


@pytest.fixture
def server_settings(request: pytest.FixtureRequest) -> dict[str, Any]:
    """Settings of the fixture server for the transport named by the test's parameter."""
    transport = request.param
    if transport == "stdio":
        return {"transport": "stdio", "command": sys.executable, "args": [str(FIXTURE_SERVER)]}
    if transport == "sse":
        return {"transport": "sse", "url": request.getfixturevalue("sse_url")}
    return {"transport": "streamable-http", "url": request.getfixturevalue("http_url")}
