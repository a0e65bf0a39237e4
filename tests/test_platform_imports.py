"""Every platform library loads cleanly, with warnings as errors, in a fresh interpreter."""

import subprocess
import sys
import textwrap

PLATFORM_MODULES = [
    "langgraph.graph",
    "langgraph.types",
    "langchain_core.tools",
    "langchain_core.messages",
    "langchain_classic.agents",
    "langchain_openai",
    "a2a.client",
    "a2a.server.apps",
    "a2a.server.request_handlers",
    "a2a.types",
    "google.adk.agents",
    "google.adk.runners",
    "google.adk.integrations.langchain",
    "google.genai.types",
    "mcp.client.session",
    "mcp.client.stdio",
    "mcp.client.sse",
    "mcp.client.streamable_http",
    "mcp.server.fastmcp",
    "pydantic",
    "httpx",
    "starlette.applications",
    "fastapi",
    "uvicorn",
    "sse_starlette",
    "colorama",
    "dotenv",
    "deprecated",
    "click",
    "typing_extensions",
    "PIL.Image",
    "nest_asyncio",
    "sentry_sdk",
    "opentelemetry.sdk.trace",
    "openai",
    "anthropic",
    "qorv_agents._native",
]

# Known warnings, accepted: OpenTelemetry reads entry points through an interface that Python 3.11
# deprecates (3.12 no longer warns there).
KNOWN_WARNINGS = ["ignore:SelectableGroups dict interface is deprecated:DeprecationWarning"]

SCRIPT = textwrap.dedent(
    """
    import importlib, sys, traceback
    failed = []
    for name in {modules!r}:
        try:
            importlib.import_module(name)
        except BaseException:
            failed.append(name + ":\\n" + traceback.format_exc(limit=3))
    print("\\n".join(failed))
    sys.exit(1 if failed else 0)
    """
)


def test_platform_libraries_import_without_warnings():
    script = SCRIPT.format(modules=PLATFORM_MODULES)
    warning_options = ["-W", "error", *(f"-W{known}" for known in KNOWN_WARNINGS)]
    command = [sys.executable, *warning_options, "-c", script]
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
