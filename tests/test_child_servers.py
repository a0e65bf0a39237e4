"""A server the tests start as a program is talked to only on a port where the program itself listens."""

from __future__ import annotations

import socket
import subprocess
import sys
import tempfile

import pytest

from tests import child_servers
from tests.child_servers import ChildServer

SERVE = "import http.server, sys; http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), http.server.BaseHTTPRequestHandler).serve_forever()"


def test_a_port_another_program_listens_on_is_given_up_for_another(monkeypatch):
    """The first port chosen is taken by another listener (as another test's server may take it between the
    choice and the child's bind): the child cannot bind it, and is started again on the next port."""
    with socket.socket() as other, tempfile.TemporaryFile() as log:
        other.bind(("127.0.0.1", 0))
        other.listen()
        ports = iter([other.getsockname()[1], child_servers.child_port()])
        monkeypatch.setattr(child_servers, "child_port", lambda: next(ports))
        server = ChildServer(
            lambda port: subprocess.Popen([sys.executable, "-c", SERVE, str(port)], stdout=log, stderr=subprocess.STDOUT),
            log,
        )
        try:
            port = server.wait(20)
            assert port != other.getsockname()[1] and server.attempts == 2
            assert child_servers.listens(server.process, port)
        finally:
            server.stop()


def test_a_child_that_fails_shows_its_log():
    with tempfile.TemporaryFile() as log:
        server = ChildServer(
            lambda port: subprocess.Popen([sys.executable, "-c", "raise SystemExit('no config')"], stdout=log, stderr=subprocess.STDOUT),
            log,
        )
        with pytest.raises(RuntimeError, match=r"ended \(exit status 1\) before it served:\nno config"):
            server.wait(20)
