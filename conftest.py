"""Loopback servers and an event-loop stall meter for the whole suite (tests/ and libs/*/tests/), shared as fixtures."""

from __future__ import annotations

import asyncio
import socket
import threading
import time
from collections.abc import Callable, Iterator
from contextlib import AbstractAsyncContextManager, AbstractContextManager, asynccontextmanager, contextmanager
from typing import Any

import pytest
import uvicorn
from starlette.types import ASGIApp

START_DEADLINE_SECONDS = 10


def _free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


@contextmanager
def _serve_on_loopback(
    app: ASGIApp | None = None, *, build_app: Callable[[str], ASGIApp] | None = None, **config_overrides: Any
) -> Iterator[str]:
    """Serve an ASGI app with uvicorn on a free 127.0.0.1 port in a thread; yield its base URL (no trailing slash).

    Pass `build_app` instead of `app` when the app must know its own URL (an A2A agent card does): it is
    called with the base URL before the server starts. `config_overrides` go to `uvicorn.Config`.
    """
    if (app is None) == (build_app is None):
        raise TypeError("serve_on_loopback needs exactly one of app and build_app")
    # Binding here, before the server starts, gives the port without a race for it.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind(("127.0.0.1", 0))
        base_url = f"http://127.0.0.1:{sock.getsockname()[1]}"
        if build_app is not None:
            app = build_app(base_url)
        config = {"log_level": "warning", "timeout_graceful_shutdown": 2, **config_overrides}
        server = uvicorn.Server(uvicorn.Config(app, **config))
        thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
        thread.start()
        try:
            deadline = time.monotonic() + START_DEADLINE_SECONDS
            while not server.started:
                if not thread.is_alive():
                    raise RuntimeError(f"test server for {base_url} stopped before it started (see its log)")
                if time.monotonic() > deadline:
                    raise RuntimeError(f"test server for {base_url} did not start in {START_DEADLINE_SECONDS} s")
                time.sleep(0.01)
            yield base_url
        finally:
            server.should_exit = True
            thread.join(timeout=10)


@pytest.fixture(scope="session")
def serve_on_loopback() -> Callable[..., AbstractContextManager[str]]:
    """`with serve_on_loopback(app, **uvicorn_config_overrides) as base_url:` serves the app for the block."""
    return _serve_on_loopback


@pytest.fixture(scope="session")
def free_port() -> Callable[[], int]:
    """A function giving a loopback port that nothing listens on when it returns."""
    return _free_port


class LoopStallMeter:
    """The longest time the running event loop went without serving a ticker that wakes every `interval` seconds."""

    def __init__(self, interval: float) -> None:
        self.interval = interval
        self.longest = 0.0
        self._last = asyncio.get_running_loop().time()

    def _reading(self) -> None:
        now = asyncio.get_running_loop().time()
        self.longest = max(self.longest, now - self._last - self.interval)
        self._last = now

    async def _tick(self) -> None:
        while True:
            await asyncio.sleep(self.interval)
            self._reading()


@asynccontextmanager
async def _measure_loop_stall(interval: float = 0.005) -> Any:
    meter = LoopStallMeter(interval)
    ticker = asyncio.create_task(meter._tick())
    await asyncio.sleep(0)  # let the ticker take its first reading before the measured code runs
    try:
        yield meter
    finally:
        meter._reading()  # a stall that lasts to the end of the block counts too
        ticker.cancel()
        try:
            await ticker
        except asyncio.CancelledError:
            pass


@pytest.fixture(scope="session")
def measure_loop_stall() -> Callable[..., AbstractAsyncContextManager[LoopStallMeter]]:
    """`async with measure_loop_stall() as meter: ...` then `meter.longest` is the longest stall in seconds."""
    return _measure_loop_stall
