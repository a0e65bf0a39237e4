"""An MCP server whose tools note the server's process id and then wait (one of them sending log messages all
the while): tests kill it, or cancel the call, mid-call.

Run as a program: `stalling_server.py stdio`, or `stalling_server.py sse|streamable-http PORT`.
"""

import asyncio
import os
import signal
import subprocess
import sys
import tempfile
from collections.abc import Iterator
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import anyio
from mcp.server.fastmcp import Context, FastMCP

SCRIPT = Path(__file__).resolve()


def build_server(port: int = 8000) -> FastMCP:
    server = FastMCP("Stalling", host="127.0.0.1", port=port)

    @server.tool()
    async def wait_here(pid_file: str) -> str:
        """Write the server's process id to `pid_file`, then wait ten minutes."""
        _note_pid(pid_file)
        await anyio.sleep(600)
        return "done waiting"

    @server.tool()
    async def chatter(pid_file: str, ctx: Context) -> str:
        """Write the server's process id to `pid_file`, then send log messages for ten minutes."""
        _note_pid(pid_file)
        with anyio.move_on_after(600):
            while True:
                await ctx.info("working " + "x" * 2000)
                await anyio.sleep(0.001)
        return "done chattering"

    return server


def _note_pid(pid_file: str) -> None:
    written = Path(pid_file + ".part")
    written.write_text(str(os.getpid()))
    written.rename(pid_file)  # the reader never sees half a number


@contextmanager
def stalling_server(transport: str) -> Iterator[dict[str, Any]]:
    """Settings of a stalling server over `transport`; an SSE or HTTP server runs as a process for the block."""
    if transport == "stdio":
        yield {"transport": "stdio", "command": sys.executable, "args": [str(SCRIPT), "stdio"]}
        return
    from tests.child_servers import ChildServer  # not at the top: the server runs as a plain program too
    from tests.mcp.conftest import SERVER_START_DEADLINE_SECONDS

    with tempfile.TemporaryFile() as log:
        server = ChildServer(lambda port: [str(SCRIPT), transport, str(port)], log, stdout=log, stderr=subprocess.STDOUT)
        try:
            port = server.wait(SERVER_START_DEADLINE_SECONDS)
            path = "/sse" if transport == "sse" else "/mcp"
            yield {"transport": transport, "url": f"http://127.0.0.1:{port}{path}"}
        finally:
            server.process.kill()
            server.process.wait()


async def wait_until_called(pid_file: Path, call: "asyncio.Future[Any]", *, within: float = 60) -> int:
    """Wait until the tool has noted its server's process id; return it.

    Fails instead of waiting for good when `call` ends first (the session never reached the tool) or the
    tool is not reached `within` seconds.
    """
    async with asyncio.timeout(within):
        while not pid_file.exists():
            if call.done():
                raise AssertionError(f"the call ended before its tool ran: {call.exception()!r}")
            await asyncio.sleep(0.02)
    return int(pid_file.read_text())


async def kill_when_called(
    pid_file: Path, call: "asyncio.Future[Any]", sig: signal.Signals = signal.SIGKILL, *, within: float = 60
) -> None:
    """Wait until the tool has noted its server's process id, then send that process `sig` (killed outright)."""
    os.kill(await wait_until_called(pid_file, call, within=within), sig)


if __name__ == "__main__":
    transport = sys.argv[1]
    build_server(int(sys.argv[2]) if len(sys.argv) > 2 else 8000).run(transport=transport)
