"""A server the tests start as a program serves on a socket the test made: its port is the test's from the
start, so no other program can take it between the test's choice and the child's bind."""

from __future__ import annotations

import socket
import subprocess
import tempfile
import urllib.request

import pytest

from tests import child_servers
from tests.child_servers import ChildServer

# A program that binds the host and port it is given, as the example servers do.
SERVE = """
import sys, uvicorn
from starlette.applications import Starlette
from starlette.responses import PlainTextResponse
from starlette.routing import Route
app = Starlette(routes=[Route("/", lambda request: PlainTextResponse("served by the child"))])
uvicorn.run(app, host="127.0.0.1", port=int(sys.argv[1]), log_level="warning")
"""


def test_the_child_serves_on_the_port_made_for_it_and_nothing_else_can_bind_it(tmp_path):
    program = tmp_path / "serve.py"
    program.write_text(SERVE)
    with tempfile.TemporaryFile() as log:
        server = ChildServer(lambda port: [str(program), str(port)], log, stdout=log, stderr=subprocess.STDOUT)
        try:
            port = server.wait(20)
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=10) as answer:
                assert answer.read() == b"served by the child"
            # The socket listening there is the child's, and no one else can bind the port meanwhile.
            assert child_servers._listening_inodes(port) <= child_servers.socket_inodes_of(server.process.pid)
            with socket.socket() as other, pytest.raises(OSError):
                other.bind(("127.0.0.1", port))
        finally:
            server.stop()


def test_a_child_that_fails_shows_its_log(tmp_path):
    program = tmp_path / "fail.py"
    program.write_text("raise SystemExit('no config')")
    with tempfile.TemporaryFile() as log:
        server = ChildServer(lambda port: [str(program)], log, stdout=log, stderr=subprocess.STDOUT)
        try:
            with pytest.raises(RuntimeError, match=r"ended \(exit status 1\) before it served:\nno config"):
                server.wait(20)
        finally:
            server.stop()
