import importlib.util
import socket
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractContextManager, contextmanager
from pathlib import Path
from typing import Any

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
CONTENT_SERVER = Path(__file__).with_name("content_server.py")


def _wait_for_port(port: int, process: subprocess.Popen[bytes], log: Any) -> None:
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            log.seek(0)
            raise RuntimeError(f"MCP server exited early: {log.read().decode(errors='replace')}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"MCP server did not listen on port {port}")


# Runs a server module as the main program, as a user would, except that the port
# its FastMCP server was built with is swapped for a free one.
_LAUNCHER = """
import runpy, sys
from mcp.server.fastmcp import FastMCP

_run = FastMCP.run

def _run_on_test_port(self, *args, **kwargs):
    self.settings.port = int(sys.argv[2])
    return _run(self, *args, **kwargs)

FastMCP.run = _run_on_test_port
runpy.run_module(sys.argv[1], run_name="__main__", alter_sys=True)
"""


@contextmanager
def run_server_module(module: str, port: int) -> Iterator[str]:
    """Run an example server module as a program on the given free loopback port; yield its base URL."""
    with tempfile.TemporaryFile() as log:
        process = subprocess.Popen(
            [sys.executable, "-c", _LAUNCHER, module, str(port)], cwd=REPO_ROOT, stdout=log, stderr=subprocess.STDOUT
        )
        try:
            _wait_for_port(port, process, log)
            yield f"http://127.0.0.1:{port}"
        finally:
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@pytest.fixture(scope="session")
def weather_sse_url(free_port: Callable[[], int]) -> Iterator[str]:
    with run_server_module("qorv_agents.examples.mcp_servers.mcp_server_sse", free_port()) as base:
        yield base + "/sse"


@pytest.fixture(scope="session")
def weather_http_url(free_port: Callable[[], int]) -> Iterator[str]:
    with run_server_module("qorv_agents.examples.mcp_servers.mcp_server_http", free_port()) as base:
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


@pytest.fixture(scope="session")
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
