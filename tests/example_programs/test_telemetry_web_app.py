"""The telemetry web application example: its settings, its four routes and its route fetching."""

import importlib.util
import logging
import importlib
import sys
import threading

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


@pytest.fixture
def served(app_module, serve_on_loopback, monkeypatch):
    """The example's application served on a free loopback port, which the fetching then requests."""
    with serve_on_loopback(app_module.create_app()) as base_url:
        monkeypatch.setattr(app_module, "BASE_URL", base_url)
        yield base_url


def fetch_records(app_module, caplog):
    caplog.set_level(logging.INFO, logger=app_module.logger.name)
    failed = app_module.fetch_endpoints()
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == app_module.logger.name]
    return failed, records


def test_fetching_logs_each_answer_and_accepts_the_error_routes_500(ex, app_module, chat_model, served, caplog):
    chat_model(importlib.import_module("qorv_agents.examples.hello_world_langgraph"), ex.answer("85"))

    failed, records = fetch_records(app_module, caplog)

    assert failed == []
    assert [level for level, _ in records] == ["INFO"] * 4
    statuses = [message.splitlines()[0] for _, message in records]
    assert statuses == ["HTTP/1.1 200 OK"] * 3 + ["HTTP/1.1 500 Internal Server Error"]


def test_a_failing_route_is_logged_as_an_error_and_returned(app_module, chat_model, served, caplog):
    chat_model(importlib.import_module("qorv_agents.examples.hello_world_langgraph"))  # no reply: the run fails

    failed, records = fetch_records(app_module, caplog)

    assert failed == ["/langgraph-hello-world"]
    assert ("ERROR", "Error fetching /langgraph-hello-world: HTTP status 500, expected 200") in records


def test_an_unreachable_server_fails_every_request(app_module, free_port, monkeypatch, caplog):
    monkeypatch.setattr(app_module, "BASE_URL", f"http://127.0.0.1:{free_port()}")

    failed, records = fetch_records(app_module, caplog)

    assert failed == ROUTE_PATHS
    errors = [message for level, message in records if level == "ERROR"]
    assert len(errors) == 4 and all("curl exited with 7" in message for message in errors)


def test_waiting_for_a_server_that_stopped_gives_up(app_module, monkeypatch):
    stopped = threading.Thread(target=lambda: None)
    stopped.start()
    stopped.join()
    monkeypatch.setattr(app_module, "SERVER_PORT", 1)
    assert app_module.wait_for_server(stopped) is False
