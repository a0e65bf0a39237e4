"""A platform on 127.0.0.1 for tests that need a real socket (streamed answers, dropped connections)."""

import http.server
import threading

import pytest


@pytest.fixture
def loopback_platform():
    """Serve `answer(handler)` for every request on 127.0.0.1; yields a starter returning the base URL."""
    servers = []
    stopping = threading.Event()

    def start(answer):
        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                answer(self)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                answer(self)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        servers.append((server, thread))
        return f"http://127.0.0.1:{server.server_address[1]}/api/v1"

    start.stopping = stopping
    yield start
    stopping.set()
    for server, thread in servers:
        server.shutdown()
        server.server_close()
        thread.join()
