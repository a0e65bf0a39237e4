"""The telemetry web application example: its settings, its four routes and its route fetching."""

import importlib.util
import logging
import subprocess
import sys

import pytest
from fastapi.testclient import TestClient

APP_MODULE = "qorv_agents.examples.hello_world_sentry"
ROUTE_PATHS = ["/", "/langgraph-hello-world", "/test-telemetry", "/raise-error"]


@pytest.fixture
def telemetry_calls() -> list[set[str]]:
    """One entry per telemetry set-up: the route paths the application had at that moment."""
    return []


@pytest.fixture
def app_module(program, monkeypatch, telemetry_calls):
    """The example module, with telemetry set-up replaced by a recorder."""
    module = program("hello_world_sentry")
    monkeypatch.setattr(module, "setup_telemetry", lambda app: telemetry_calls.append({r.path for r in app.routes}))
    return module


@pytest.fixture
def client(app_module):
    return TestClient(app_module.create_app(), raise_server_exceptions=False)


def test_telemetry_is_set_up_once_before_the_routes_exist(telemetry_calls, client):
    [paths_at_setup] = telemetry_calls
    assert paths_at_setup.isdisjoint(ROUTE_PATHS)
    assert [path for path in (route.path for route in client.app.routes) if path in ROUTE_PATHS] == ROUTE_PATHS
    assert "redoc" in client.get("/docs").text.lower()


@pytest.mark.parametrize(
    ("use_opentelemetry", "message", "mode"),
    [
        (True, "Application running with Sentry + OpenTelemetry.", "Sentry with OpenTelemetry"),
        (False, "Application running with Sentry only (no OpenTelemetry).", "Sentry only"),
    ],
)
def test_status_routes_report_the_telemetry_mode(app_module, client, monkeypatch, use_opentelemetry, message, mode):
    monkeypatch.setattr(app_module, "USE_OPENTELEMETRY", use_opentelemetry)
    monkeypatch.setattr(app_module, "SENTRY_ENVIRONMENT", "staging")

    assert client.get("/").json() == {"message": message, "telemetry_mode": mode, "environment": "staging"}
    assert client.get("/test-telemetry").json() == {
        "message": "Telemetry test endpoint called.",
        "using_opentelemetry": use_opentelemetry,
        "check": "Check your Sentry dashboard for traces.",
    }


@pytest.mark.parametrize(
    ("environment", "use_opentelemetry", "sentry_environment"),
    [
        ({}, True, "development"),
        ({"USE_OPENTELEMETRY": "TRUE", "SENTRY_ENVIRONMENT": ""}, True, ""),
        ({"USE_OPENTELEMETRY": "True"}, True, "development"),
        ({"USE_OPENTELEMETRY": "false"}, False, "development"),
        ({"USE_OPENTELEMETRY": "1"}, False, "development"),
        ({"USE_OPENTELEMETRY": ""}, False, "development"),
    ],
)
def test_settings_are_read_from_the_environment_at_load(
    program, monkeypatch, environment, use_opentelemetry, sentry_environment
):
    program("hello_world_sentry")  # its imports loaded once, as a program would have them
    for name in ("USE_OPENTELEMETRY", "SENTRY_ENVIRONMENT"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)

    # A separate copy of the module, so the imported one keeps its settings.
    spec = importlib.util.find_spec(APP_MODULE)
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)

    assert (fresh.USE_OPENTELEMETRY, fresh.SENTRY_ENVIRONMENT) == (use_opentelemetry, sentry_environment)


def test_langgraph_route_returns_what_the_run_example_printed(ex, program, chat_model, client):
    chat_model(program("hello_world_langgraph"), ex.call("add_numbers", a=23, b=47), ex.answer("The sum is 70."))
    stdout_before = sys.stdout

    response = client.get("/langgraph-hello-world")

    assert response.status_code == 200
    assert response.json()["output"].splitlines() == [
        "--- Agent: LangGraphArithmeticAgent ---",
        "Query: What is the sum of 23 and 47? And then add 10 to that, then add 5 more.",
        "",
        "Running arun...",
        "[arun] Final Response: The sum is 70.",
        "--- End of LangGraph Example ---",
    ]
    assert sys.stdout is stdout_before


def test_failing_langgraph_route_restores_standard_output(app_module, client, monkeypatch, capsys):
    async def failing_example():
        print("half a run")
        raise RuntimeError("model down")

    monkeypatch.setattr(app_module, "langgraph_example", failing_example)
    stdout_before = sys.stdout

    assert client.get("/langgraph-hello-world").status_code == 500
    assert sys.stdout is stdout_before
    assert "half a run" not in capsys.readouterr().out


def test_error_route_always_fails(client):
    assert client.get("/raise-error").status_code == 500


def test_fetching_logs_each_answer_and_goes_on_after_an_error(app_module, monkeypatch, caplog):
    commands = []

    def fake_run(arguments, **options):
        commands.append((arguments, options))
        if arguments[-1].endswith("/test-telemetry"):
            raise OSError("curl not found")
        return subprocess.CompletedProcess(arguments, 0, stdout=f"HTTP/1.1 200 OK\n\n{arguments[-1]}", stderr="")

    monkeypatch.setattr(app_module.subprocess, "run", fake_run)
    caplog.set_level(logging.INFO, logger=app_module.logger.name)

    app_module.fetch_endpoints()

    assert [arguments for arguments, _ in commands] == [
        ["curl", "-i", f"http://127.0.0.1:8000{path}"] for path in ROUTE_PATHS
    ]
    assert all(options == {"capture_output": True, "text": True, "check": False} for _, options in commands)
    logger_name = app_module.logger.name
    records = [(record.levelname, record.getMessage()) for record in caplog.records if record.name == logger_name]
    assert records == [
        ("INFO", "HTTP/1.1 200 OK\n\nhttp://127.0.0.1:8000/"),
        ("INFO", "HTTP/1.1 200 OK\n\nhttp://127.0.0.1:8000/langgraph-hello-world"),
        ("ERROR", "Error fetching /test-telemetry: curl not found"),
        ("INFO", "HTTP/1.1 200 OK\n\nhttp://127.0.0.1:8000/raise-error"),
    ]
