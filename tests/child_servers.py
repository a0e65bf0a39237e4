"""Servers the tests start as programs (child processes) on a port of the test's choosing, and the check that
what listens on that port is the child.

The kernel hands out the ports of its ephemeral range (/proc/sys/net/ipv4/ip_local_port_range) to every socket
bound to port 0 and to every outgoing connection, of any process on the machine: a port found free there and
handed to a child may be taken by anyone before the child binds it, and the test would then talk to a
server it did not start. So a child gets a port below that range (the kernel never hands those out), and the
test talks to it only once the socket listening there belongs to the child. A port another program took
first (the child could not bind it) is given up for another one.
"""

from __future__ import annotations

import os
import random
import socket
import subprocess
import time
from collections.abc import Callable
from pathlib import Path
from typing import IO, Any

# The lowest port handed to a child: above the ports services and developers' own servers habitually use.
LOWEST_CHILD_PORT = 20000
PORT_ATTEMPTS = 5


def _ephemeral_ports() -> range:
    try:
        low, high = map(int, Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split())
    except (OSError, ValueError):
        low, high = 32768, 60999  # Linux's default
    return range(low, high + 1)


def child_port() -> int:
    """A loopback port outside the ephemeral range that nothing holds now."""
    ephemeral = _ephemeral_ports()
    candidates = [port for port in range(LOWEST_CHILD_PORT, 65536) if port not in ephemeral]
    while True:
        port = random.choice(candidates)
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


class PortTaken(Exception):
    """Another program listens on the port the child was to serve on."""


def listens(process: subprocess.Popen[Any], port: int) -> bool:
    """Whether the child serves on `port`: False while it has not started listening yet.

    Raises PortTaken when the child ended and another program listens there; RuntimeError when the child ended
    for another reason (its log says why)."""
    listening = _listening_inodes(port)
    if listening & socket_inodes_of(process.pid):
        return True
    if process.poll() is not None:
        if _listening_inodes(port):
            raise PortTaken(port)
        raise RuntimeError(f"the server on port {port} ended (exit status {process.returncode}) before it served")
    return False


class ChildServer:
    """A server program started with `launch(port)` on a port of `child_port()`; started again on another port
    when another program took the port first. `log` is the file the child writes to (shown when it fails)."""

    def __init__(self, launch: Callable[[int], subprocess.Popen[Any]], log: IO[Any]) -> None:
        self.launch, self.log, self.attempts = launch, log, 1
        self.port = child_port()
        self.process = launch(self.port)

    def wait(self, deadline_seconds: float) -> int:
        """Wait until the child serves on its port, and give the port."""
        deadline = time.monotonic() + deadline_seconds
        while True:
            try:
                if listens(self.process, self.port):
                    return self.port
            except PortTaken:
                if self.attempts == PORT_ATTEMPTS:
                    raise RuntimeError(f"{PORT_ATTEMPTS} ports in a row were taken before the server bound them") from None
                self.attempts += 1
                self.port = child_port()
                self.process = self.launch(self.port)
                continue
            except RuntimeError as failure:
                self.log.seek(0)
                text = self.log.read()
                text = text.decode(errors="replace") if isinstance(text, bytes) else text
                raise RuntimeError(f"{failure}:\n{text}") from None
            if time.monotonic() > deadline:
                raise RuntimeError(f"the server did not listen on port {self.port} in {deadline_seconds} s")
            time.sleep(0.05)

    def stop(self) -> None:
        stop_process(self.process)


def stop_process(process: subprocess.Popen[Any]) -> None:
    """End a child as a user does (SIGTERM); killed when it has not ended ten seconds later."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
