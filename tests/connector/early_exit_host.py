"""A host process that reads the scripted agent's streams and leaves them early, under one way of running loops.

Run as `python -m tests.connector.early_exit_host URL HOST` from the repository root. For each
scenario (a remote that streams many pieces, one that holds its stream open and goes silent) and each
way of leaving (break, raise inside the loop, cancel, read to the end), it makes the call the way the
host runs its loops, then prints one JSON line: how long the call took, the connections to the remote
this process still holds, and the tasks still pending on a loop that lives on. Hosts:

- `asyncio.run`: a loop per call, shut down and closed by `asyncio.run`;
- `by-hand`: `loop.run_until_complete` then `loop.close()`, without shutting its generators down.
  Such a loop runs nothing after its last call, not even the closing of a generator the caller
  dropped, so the caller closes the stream it leaves (`contextlib.aclosing`), as on any such loop;
- `uvloop`: `uvloop.run` per call;
- `notebook`: one loop running for good in another thread, calls given to it by
  `asyncio.run_coroutine_threadsafe` (the loop and its idle connections stay);
- `threads`: four threads at once, each with its own `asyncio.run`.
"""

from __future__ import annotations

import asyncio
import gc
import json
import logging
import os
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Coroutine
from contextlib import aclosing, nullcontext
from pathlib import Path
from typing import Any

from qorv_agents.utils.a2a_connector import A2AConnector, http_clients
from tests.agent_cards import text_agent_card
from tests.child_servers import socket_inodes_of

SCENARIOS = ("many-chunks", "hang")
WAYS = ("break", "raise", "cancel", "read")
# The remote's silence the calls accept here (the default is a minute).
SILENCE_SECONDS = 0.5
# A call that has not ended by then is a wait without a bound.
CALL_DEADLINE_SECONDS = 20.0
THREADS = 4
REPOSITORY = Path(__file__).resolve().parents[2]


async def leave(card: Any, scenario: str, way: str, closing: bool = False) -> None:
    """Read the scenario's stream and leave it the given way; `closing`: the caller closes the stream it leaves."""

    async def read(stop_after: int) -> None:
        seen = 0
        stream = A2AConnector.astream_to_agent(card, scenario)
        async with aclosing(stream) if closing else nullcontext(stream):
            async for _record in stream:
                seen += 1
                if seen == stop_after:
                    if way == "raise":
                        raise ValueError("the caller's own error")
                    break

    if way == "cancel":
        reader = asyncio.create_task(read(stop_after=-1))
        await asyncio.sleep(0.2)
        reader.cancel()
        try:
            await reader
        except asyncio.CancelledError:
            pass
        return
    try:
        await read(stop_after=-1 if way == "read" else 1)
    except ValueError:
        pass


def connections_to(port: int) -> int:
    """Sockets of this process connected to `port` on 127.0.0.1 (open, or closed by the remote but still held)."""
    inodes = socket_inodes_of(os.getpid())
    held = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                # 06 TIME_WAIT and 07 CLOSE are gone from the process's point of view.
                if remote_port == port and fields[3] not in ("06", "07") and fields[9] in inodes:
                    held += 1
    return held


def settled_connections(port: int, kept: int) -> int:
    """The connections to `port` once no more than `kept` are left, or a few seconds have passed: a connection the
    remote is still writing to closes at once, but the kernel may take a moment to say so on a loaded machine."""
    deadline = time.monotonic() + 5
    while (held := connections_to(port)) > kept and time.monotonic() < deadline:
        time.sleep(0.01)
    return held


def run_per_call(runner: Callable[[Coroutine[Any, Any, None]], None]) -> Callable[[Callable[[], Coroutine[Any, Any, None]]], None]:
    def run(make_call: Callable[[], Coroutine[Any, Any, None]]) -> None:
        runner(make_call())

    return run


def by_hand(call: Coroutine[Any, Any, None]) -> None:
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(call)
    finally:
        loop.close()


def in_threads(make_call: Callable[[], Coroutine[Any, Any, None]]) -> None:
    failures: list[BaseException] = []

    def work() -> None:
        try:
            asyncio.run(make_call())
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(CALL_DEADLINE_SECONDS)
        if thread.is_alive():
            raise TimeoutError("a thread's call did not end")
    if failures:
        raise failures[0]


class Notebook:
    """One loop running for good in a thread of its own, as a notebook's kernel keeps it."""

    def __init__(self) -> None:
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def run(self, make_call: Callable[[], Coroutine[Any, Any, None]]) -> None:
        asyncio.run_coroutine_threadsafe(make_call(), self.loop).result(CALL_DEADLINE_SECONDS)

    def pending_tasks(self) -> int:
        async def others() -> int:
            return len(asyncio.all_tasks() - {asyncio.current_task()})

        return asyncio.run_coroutine_threadsafe(others(), self.loop).result(CALL_DEADLINE_SECONDS)

    def close(self) -> None:
        """Stop the loop and close it, as a kernel does when it shuts down."""
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(CALL_DEADLINE_SECONDS)
        self.loop.close()


Runner = Callable[[Callable[[], Coroutine[Any, Any, None]]], None]


def host_runner(host: str) -> tuple[Runner, Notebook | None]:
    """How `host` runs a call, and its notebook loop when it keeps one."""
    if host == "asyncio.run":
        return run_per_call(asyncio.run), None
    if host == "by-hand":
        return run_per_call(by_hand), None
    if host == "uvloop":
        import uvloop

        return run_per_call(uvloop.run), None
    if host == "threads":
        return in_threads, None
    if host == "notebook":
        notebook = Notebook()
        return notebook.run, notebook
    raise SystemExit(f"unknown host {host!r}")


HOSTS = ["asyncio.run", "by-hand", "uvloop", "notebook", "threads"]


def has_uvloop() -> bool:
    try:
        import uvloop  # noqa: F401
    except ImportError:
        return False
    return True


def run_hosts(module: str, url: str) -> dict[str, tuple[int, str, str]]:
    """Run `python -m module URL HOST` for every host installed, side by side: host -> (exit status, stdout, stderr)."""
    processes = {
        host: subprocess.Popen(
            [sys.executable, "-m", module, url, host], cwd=REPOSITORY, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        for host in HOSTS
        if host != "uvloop" or has_uvloop()
    }
    runs = {}
    for host, process in processes.items():
        try:
            stdout, stderr = process.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
            stderr += "\n(killed: the host's calls did not end in 120 s)"
        runs[host] = (process.returncode, stdout, stderr)
    return runs


def host_reports(runs: dict[str, tuple[int, str, str]], host: str) -> list[dict[str, Any]]:
    """The reports of `host`'s process, which ended cleanly and wrote nothing on stderr (skipped when not installed)."""
    import pytest

    if host not in runs:
        pytest.skip(f"{host} is not installed")
    returncode, stdout, stderr = runs[host]
    assert (returncode, stderr) == (0, ""), stderr
    return [json.loads(line) for line in stdout.splitlines()]


def main() -> None:
    url, host = sys.argv[1:3]
    logging.getLogger("httpx").setLevel(logging.WARNING)  # its request lines are not what this looks for
    http_clients.SILENCE_SECONDS = SILENCE_SECONDS
    card = text_agent_card(url, "scripted")
    port = int(url.rstrip("/").rsplit(":", 1)[1])
    run, notebook = host_runner(host)
    for scenario in SCENARIOS:
        for way in WAYS:
            started = time.monotonic()
            run(lambda: leave(card, scenario, way, closing=host == "by-hand"))
            seconds = time.monotonic() - started
            gc.collect()
            held = settled_connections(port, kept=1 if notebook is not None else 0)
            report = {"scenario": scenario, "way": way, "seconds": round(seconds, 2), "connections": held}
            if notebook is not None:
                report["pending_tasks"] = notebook.pending_tasks()
            print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main()
