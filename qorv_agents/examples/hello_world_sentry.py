"""Telemetry web application example.

A small FastAPI application with the telemetry set-up of `qorv_agents.sentry`: error reporting,
and tracing when OpenTelemetry is on. Started as a script, it serves the application on
127.0.0.1:8000 in a background thread, requests each of its routes once with curl and logs the
raw answers.

Set these environment variables (a dotenv file is read too):
    SENTRY_DSN, SENTRY_ENVIRONMENT, SENTRY_PROJECT, VERSION_NUMBER, BUILD_NUMBER, USE_OPENTELEMETRY
"""

import asyncio
import io
import os
import subprocess
import threading
import time
from contextlib import redirect_stdout

import uvicorn
from fastapi import FastAPI
from fastapi.responses import JSONResponse
from fastapi.staticfiles import StaticFiles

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


def fetch_endpoints():
    """Fetch all endpoints from the server."""
    for path in ENDPOINTS:
        try:
            result = subprocess.run(["curl", "-i", f"{BASE_URL}{path}"], capture_output=True, text=True, check=False)
            logger.info(result.stdout)
        except Exception as error:
            logger.error(f"Error fetching {path}: {error}")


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
        raise RuntimeError("This is a test error for Sentry!")

    return app


def run_server():
    """Run the FastAPI server."""
    uvicorn.run(
        "qorv_agents.examples.hello_world_sentry:create_app",
        host=SERVER_HOST,
        port=SERVER_PORT,
        factory=True,
        log_level="info",
    )


if __name__ == "__main__":
    server_thread = threading.Thread(target=run_server, daemon=True)
    server_thread.start()
    time.sleep(2)
    fetch_endpoints()
