"""Servers the tests start as programs (child processes), each on a listening socket the test made.

A port found free and handed to a child may be taken by anyone before the child binds it (the kernel hands
out ports to every socket bound to port 0 and to every outgoing connection, of any process on the machine),
and the test would then talk to a server it did not start. So the test binds port 0 and listens itself, and
the child inherits that socket and serves on it (serve_on_socket.py): the port is the test's from the start,
and known before the child starts (an A2A server's card names its own URL).

`child_port()` remains for a program that binds the port it is given itself and cannot take a socket.
"""

from __future__ import annotations

import os
import random
import select
import socket
import subprocess
import sys
import time
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

LAUNCHER = Path(__file__).with_name("serve_on_socket.py")
REPO_ROOT = LAUNCHER.parents[1]
# The lowest port `child_port()` hands out: above the ports services and developers' own servers habitually use.
LOWEST_CHILD_PORT = 20000
# Not the `random` module's generator: a shuffled test order seeds that alike in every test process.
_CHOICE = random.SystemRandom()


def _ephemeral_ports() -> range:
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999  # Linux's default
    return range(low, high + 1)


def child_port() -> int:
    """A loopback port outside the ephemeral range (the kernel never hands those out) that nothing holds now."""
    ephemeral = _ephemeral_ports()
    candidates = [port for port in range(LOWEST_CHILD_PORT, 65536) if port not in ephemeral]
    while True:
        port = _CHOICE.choice(candidates)
        with socket.socket() as probe:
            # As the servers bind: a connection of an earlier run left in TIME_WAIT does not hold the port.
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def _listening_inodes(port: int) -> set[str]:
    """The inodes of the sockets listening on `port` (IPv4 and IPv6)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:  # 0A: LISTEN
                inodes.add(inode)
    return inodes


def socket_inodes_of(pid: int) -> set[str]:
    """The inodes of the sockets process `pid` holds open (none once it has ended)."""
    inodes: set[str] = set()
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:[") : -1])
    return inodes


class ChildServer:
    """A server program serving on a loopback socket made here, started as
    `python serve_on_socket.py <socket> <ready> *program(port)` (`program` gives `-m module args...` or
    `script args...`; `popen` goes to subprocess.Popen). `log` is the file the child writes to, shown when
    it fails."""

    def __init__(self, program: Callable[[int], list[str]], log: IO[Any], **popen: Any) -> None:
        self.log = log
        listening = socket.socket()
        listening.bind(("127.0.0.1", 0))
        listening.listen()
        self.port = listening.getsockname()[1]
        self._ready, ready = os.pipe()
        try:
            command = [sys.executable, str(LAUNCHER), str(listening.fileno()), str(ready), *program(self.port)]
            popen.setdefault("cwd", REPO_ROOT)
            self.process = subprocess.Popen(command, pass_fds=(listening.fileno(), ready), **popen)
        finally:
            # The child holds the socket now: the port is free again only once the child has ended.
            listening.close()
            os.close(ready)

    def wait(self, deadline_seconds: float) -> int:
        """Wait until the child accepts requests on its port, and give the port."""
        deadline = time.monotonic() + deadline_seconds
        said = b""
        while b"serving" not in said:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"the server did not serve on port {self.port} in {deadline_seconds} s")
            if select.select([self._ready], [], [], left)[0]:
                piece = os.read(self._ready, 64)
                if not piece:  # the child ended before it served
                    self.process.wait()
                    self.log.seek(0)
                    text = self.log.read()
                    text = text.decode(errors="replace") if isinstance(text, bytes) else text
                    raise RuntimeError(
                        f"the server on port {self.port} ended (exit status {self.process.returncode}) before it served:\n{text}"
                    )
                said += piece
        return self.port

    def stop(self) -> None:
        stop_process(self.process)
        if self._ready >= 0:
            os.close(self._ready)
            self._ready = -1


def stop_process(process: subprocess.Popen[Any]) -> None:
    """End a child as a user does (SIGTERM); killed when it has not ended ten seconds later."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
