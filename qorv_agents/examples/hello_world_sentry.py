"""Telemetry web application example.

A small FastAPI application with the telemetry set-up of `qorv_agents.sentry`: error reporting,
and tracing when OpenTelemetry is on. Started as a script, it serves the application on
127.0.0.1:8000 in a background thread, waits until it accepts connections, requests each of its
routes once with curl and logs the raw answers. A request that fails (curl's exit status, or an HTTP
status other than the route's expected one) is logged as an error, and the script then exits with 1;
so does a start while another program holds port 8000.

Set these environment variables (a dotenv file is read too):
    SENTRY_DSN, SENTRY_ENVIRONMENT, SENTRY_PROJECT, VERSION_NUMBER, BUILD_NUMBER, USE_OPENTELEMETRY
"""

import asyncio
import io
import logging
import os
import socket
import subprocess
import sys
import threading
import time
from contextlib import redirect_stdout

import uvicorn
from fastapi import FastAPI
from fastapi.responses import JSONResponse
from fastapi.staticfiles import StaticFiles

from qorv_agents.examples.failures import setup_failure_reason
from qorv_agents.examples.hello_world_langgraph import langgraph_example
from qorv_agents.sentry import setup_telemetry
from qorv_agents.utils.logger_manager import LoggerManager

logger = LoggerManager().get_logger(__name__)

SENTRY_ENVIRONMENT = os.getenv("SENTRY_ENVIRONMENT", "development")
USE_OPENTELEMETRY = os.getenv("USE_OPENTELEMETRY", "true").lower() == "true"

SERVER_HOST = "127.0.0.1"
SERVER_PORT = 8000
BASE_URL = f"http://{SERVER_HOST}:{SERVER_PORT}"
ENDPOINTS = ["/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"]


# The error route fails on purpose, to give the error reporting something to record.
EXPECTED_STATUS = {"/raise-error": 500}
TEST_ERROR_MESSAGE = "This is a test error for Sentry!"
SERVER_START_DEADLINE_SECONDS = 30
SERVER_STOP_DEADLINE_SECONDS = 10


class ServerErrorRecords(logging.Filter):
    """The server's records of failed requests, on the terminal: a known set-up failure (no key, a provider out
    of reach) is kept for the script's last line, and the error route's deliberate error is one line; any other
    error keeps its traceback. Given to the server's handlers, not its logger: the error reporting, which reads
    a record after the handlers, still gets each one whole."""

    def __init__(self):
        super().__init__()
        self.reasons = []

    def filter(self, record):
        error = record.exc_info[1] if record.exc_info else None
        if error is None:
            return True
        reason = setup_failure_reason(error)
        if reason is not None:
            if reason not in self.reasons:
                self.reasons.append(reason)
            return False
        if isinstance(error, RuntimeError) and str(error) == TEST_ERROR_MESSAGE:
            logger.info(f"The error route failed on purpose: RuntimeError: {error}")
            return False
        return True


def _answer_status(curl_output):
    """The HTTP status code on the status line that curl -i writes first, or None."""
    status_line = curl_output.split("\n", 1)[0].split()
    if len(status_line) >= 2 and status_line[0].startswith("HTTP/") and status_line[1].isdigit():
        return int(status_line[1])
    return None


def fetch_endpoints():
    """Fetch all endpoints from the server; return the paths whose request failed."""
    failed = []
    for path in ENDPOINTS:
        try:
            result = subprocess.run(["curl", "-i", f"{BASE_URL}{path}"], capture_output=True, text=True, check=False)
            logger.info(result.stdout)
            if result.returncode != 0:
                raise RuntimeError(f"curl exited with {result.returncode}: {result.stderr.strip()}")
            status, expected = _answer_status(result.stdout), EXPECTED_STATUS.get(path, 200)
            if status != expected:
                raise RuntimeError(f"HTTP status {status}, expected {expected}")
        except Exception as error:
            logger.error(f"Error fetching {path}: {error}")
            failed.append(path)
    return failed


def bind_server_socket():
    """The server's listening socket, bound here and held until the server serves on it; None when another
    program already listens on the address (so no other program can take the port between check and serving)."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Bound as uvicorn binds: a connection still closing on the port does not count as an owner.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind((SERVER_HOST, SERVER_PORT))
    except OSError:
        sock.close()
        return None
    return sock


def wait_for_server(server_thread):
    """Wait until the server accepts connections; false when it stopped or did not start in time."""
    deadline = time.monotonic() + SERVER_START_DEADLINE_SECONDS
    while time.monotonic() < deadline and server_thread.is_alive():
        try:
            with socket.create_connection((SERVER_HOST, SERVER_PORT), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def create_app():
    """Create and configure the FastAPI application."""
    app = FastAPI(
        title="Tavo SDK - Sentry with Open Telemetry",
        description="This is a simple FastAPI app to test Sentry with Open Telemetry.",
        version="0.0.1",
        docs_url=None,
        redoc_url="/docs",
    )
    if os.path.isdir("static"):
        app.mount("/static", StaticFiles(directory="static"), name="static")

    setup_telemetry(app)

    # Standard output is process-wide: one capture at a time keeps overlapping requests
    # from mixing their texts or restoring the wrong stream.
    capture_lock = asyncio.Lock()

    @app.get("/", tags=["Root"])
    async def index():
        if USE_OPENTELEMETRY:
            return {
                "message": "Application running with Sentry + OpenTelemetry.",
                "telemetry_mode": "Sentry with OpenTelemetry",
                "environment": SENTRY_ENVIRONMENT,
            }
        return {
            "message": "Application running with Sentry only (no OpenTelemetry).",
            "telemetry_mode": "Sentry only",
            "environment": SENTRY_ENVIRONMENT,
        }

    @app.get("/langgraph-hello-world", tags=["LangGraph"])
    async def langgraph_hello_world():
        async with capture_lock:
            buffer = io.StringIO()
            with redirect_stdout(buffer):
                await langgraph_example()
            output = buffer.getvalue()
        return JSONResponse(content={"output": output})

    @app.get("/test-telemetry", tags=["Root"])
    async def test_telemetry():
        return {
            "message": "Telemetry test endpoint called.",
            "using_opentelemetry": USE_OPENTELEMETRY,
            "check": "Check your Sentry dashboard for traces.",
        }

    @app.get("/raise-error", tags=["Root"])
    async def raise_error():
        raise RuntimeError(TEST_ERROR_MESSAGE)

    return app


def create_server():
    """The uvicorn server of the application."""
    config = uvicorn.Config(
        "qorv_agents.examples.hello_world_sentry:create_app",
        host=SERVER_HOST,
        port=SERVER_PORT,
        factory=True,
        log_level="info",
    )
    return uvicorn.Server(config)


def run_server(server, sock):
    """Run the FastAPI server on the socket bound for it."""
    server.run(sockets=[sock])


def stop_server(server, server_thread):
    """Stop the server and wait for its thread: its last log lines come before the script's."""
    server.should_exit = True
    server_thread.join(SERVER_STOP_DEADLINE_SECONDS)


def main():
    """Serve the application in a background thread, request each route once, exit with 1 if one failed."""
    global SERVER_PORT, BASE_URL
    # Another server on the port would answer the requests in place of this application.
    sock = bind_server_socket()
    if sock is None:
        logger.error(
            f"Port {SERVER_PORT} on {SERVER_HOST} is taken by another program: stop it, then run this example again"
        )
        sys.exit(1)
    # Port 0 asks the system for a free port: requests go to the one it gave.
    SERVER_PORT = sock.getsockname()[1]
    BASE_URL = f"http://{SERVER_HOST}:{SERVER_PORT}"
    server = create_server()  # uvicorn's logging is set up with it
    server_errors = ServerErrorRecords()
    for handler in logging.getLogger("uvicorn").handlers:
        handler.addFilter(server_errors)
    server_thread = threading.Thread(target=run_server, args=(server, sock), daemon=True)
    server_thread.start()
    if not wait_for_server(server_thread):
        logger.error(f"The server did not start on {BASE_URL}")
        sys.exit(1)
    failed_paths = fetch_endpoints()
    stop_server(server, server_thread)
    if failed_paths:
        # A set-up failure behind a failed request (no key, a provider out of reach) is said on the last line.
        why = "".join(f" {reason}" for reason in server_errors.reasons)
        logger.error(f"{len(failed_paths)} of {len(ENDPOINTS)} requests failed: {', '.join(failed_paths)}.{why}")
        sys.exit(1)


if __name__ == "__main__":
    main()
