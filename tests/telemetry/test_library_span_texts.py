"""Spans and breadcrumbs other libraries record reach no reader with a secret or a tool call's argument in them.

An HTTP client names its span after the URL and records it as an attribute; a library may record a
credential under its plain name, or a piece of a call's argument (a surname, half a key). Rows: where the
text stands x who reads it (a host's span processor added before or after the package's set-up, the span
export to Sentry, Sentry's own span and breadcrumb hooks).
"""

import json
from typing import Any

import pytest
from langchain_core.tools import StructuredTool
from opentelemetry.sdk.trace import SpanProcessor, TracerProvider
from opentelemetry.sdk.trace import Span as SdkSpan
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from tavo_core.telemetry.opentelemetry.sentry_exporter import encode_spans
from tavo_core.telemetry.opentelemetry.span_errors import (
    ErrorTextsScrubber,
    scrub_span_errors_with,
    sdk_calls_the_ending_hook,
)
from tavo_core.telemetry.sentry_options import sentry_init_options

import qorv_agents.sentry.sentry as telemetry

EMAIL = "marguerite.v@example.com"
KEY = "sk-live-4f9a1c2e8b7d6a5f3e2d1c0b"
SECRET = "hunter2-plain-text"
OPTION_VALUE = "quill-marrow-0917"

# (arguments of the tool call the text is recorded in, the span's name, its attributes, what must not be read)
CASES: dict[str, tuple[dict[str, Any], str, dict[str, Any], list[str]]] = {
    "url-path-email-and-query-key": (
        {},
        f"GET /people/{EMAIL}",
        {"http.url": f"http://127.0.0.1:9/people/{EMAIL}?api_key={KEY}", "url.path": f"/people/{EMAIL}"},
        [EMAIL, KEY],
    ),
    "plain-credential-names": (
        {},
        "POST /login",
        {"password": SECRET, "http.request.header.x-api-key": (KEY,), "db.user": "svc"},
        [SECRET, KEY],
    ),
    # A command line held as a list: the value after an option naming a credential, which no pattern finds.
    "command-line-list": (
        {},
        "spawn mcp-server",
        {"process.command_args": ("mcp-server", "--api-key", SECRET, "--auth-token", OPTION_VALUE), "db.user": "svc"},
        [SECRET, OPTION_VALUE],
    ),
    "surname-alone": (
        {"name": "Bellamy-Ravenscroft"},
        "lookup",
        {"directory.query": "surname=Ravenscroft"},
        ["Ravenscroft"],
    ),
    "key-split-over-two-attributes": (
        {"key": KEY},
        "verify",
        {"key.head": KEY[:13], "key.tail": KEY[13:]},
        [KEY[:13], KEY[13:]],
    ),
    "truncated-value": (
        {"note": "Winifred Ashcombe lives at 9 Rue Saint-Honore"},
        "parse",
        {"note.start": "Winifred Ashcom"},
        ["Winifred", "Ashcom"],
    ),
}

READERS = ["host-processor-before", "host-processor-after", "sentry-span-export", "sentry-span-hook", "sentry-breadcrumb-hook"]


def _recorded_in_a_tool_call(arguments: dict[str, Any], record: Any) -> Any:
    """Run `record` inside a LangChain tool call with `arguments`, which then fails."""

    def step(payload: dict) -> str:
        """Step."""
        record()
        raise RuntimeError("step failed")

    with pytest.raises(RuntimeError):
        StructuredTool.from_function(step).invoke({"payload": arguments})


def _read_by(reader: str, arguments: dict[str, Any], name: str, attributes: dict[str, Any]) -> str:
    if reader.startswith("sentry-") and reader.endswith("-hook"):
        options = sentry_init_options(telemetry._sentry_config())
        read: list[Any] = []
        if reader == "sentry-span-hook":
            span = {"name": name, "span_id": "1234567890123456", "attributes": attributes}
            _recorded_in_a_tool_call(arguments, lambda: read.append(options["before_send_span"](span, {})))
        else:
            crumb = {"category": "http", "message": name, "data": attributes}
            _recorded_in_a_tool_call(arguments, lambda: read.append(options["before_breadcrumb"](crumb, {})))
        return json.dumps(read)
    telemetry._sentry_config()  # tracks tool calls' arguments, as the set-up does
    scrub_span_errors_with(None, telemetry.telemetry_text)
    host = InMemorySpanExporter()
    provider = TracerProvider()
    if reader == "host-processor-before":
        provider.add_span_processor(SimpleSpanProcessor(host))
    provider.add_span_processor(ErrorTextsScrubber())
    if reader != "host-processor-before":
        provider.add_span_processor(SimpleSpanProcessor(host))
    tracer = provider.get_tracer("httpx")
    _recorded_in_a_tool_call(arguments, lambda: tracer.start_span(name, attributes=attributes).end())
    spans = host.get_finished_spans()
    if reader == "sentry-span-export":
        return json.dumps(encode_spans(spans, telemetry.telemetry_text))
    return json.dumps([[span.name, dict(span.attributes or {})] for span in spans])


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("case", list(CASES))
def test_no_reader_gets_a_secret_or_an_argument_from_a_librarys_span(case, reader):
    arguments, name, attributes, planted = CASES[case]

    read = _read_by(reader, arguments, name, attributes)

    assert [text for text in planted if text.lower() in read.lower()] == []
    # What says nothing stays readable: the method, a plain attribute, the span's shape.
    assert name.split()[0] in read
    if "db.user" in attributes:
        assert '"svc"' in read


def test_the_sdk_still_lets_a_processor_change_a_span_as_it_ends():
    # The scrubbing for a host's own processors stands on this hook of the SDK; without it the set-up warns
    # and only the export to Sentry is scrubbed. This fails first when an SDK upgrade drops the hook.
    seen: list[str] = []

    class Renamer(SpanProcessor):
        def _on_ending(self, span: SdkSpan) -> None:
            seen.append(span.name)
            span._name = "renamed"

    host = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(host))
    provider.add_span_processor(Renamer())
    provider.get_tracer("t").start_span("original").end()

    assert sdk_calls_the_ending_hook()
    assert seen == ["original"] and [span.name for span in host.get_finished_spans()] == ["renamed"]


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_an_http_clients_spans_and_breadcrumbs_reach_sentry_and_a_hosts_exporter_scrubbed(
    use_opentelemetry, telemetry_to_stand_in, serve_on_loopback
):
    # The host's route calls a service whose URL path holds an e-mail and whose query a key; a library records a
    # plain credential under its name (a span attribute, a breadcrumb's data).
    import httpx
    import sentry_sdk
    from fastapi import FastAPI
    from opentelemetry import trace

    from tests.telemetry.conftest import flush_telemetry

    received = telemetry_to_stand_in(use_opentelemetry)
    app = FastAPI()
    telemetry.setup_telemetry(app)
    host = InMemorySpanExporter()

    @app.get("/people/{who}")
    async def person(who: str) -> dict:
        return {"found": False}

    @app.post("/ask")
    async def ask() -> dict:
        trace.get_current_span().set_attribute("password", SECRET)
        sentry_sdk.add_breadcrumb(category="auth", message="login", data={"password": SECRET, "user": "svc"})
        async with httpx.AsyncClient() as client:
            answer = await client.get(f"{base_url}/people/{EMAIL}", params={"api_key": KEY})
        raise RuntimeError(f"directory answered {answer.status_code}")

    with serve_on_loopback(app) as base_url:
        provider = trace.get_tracer_provider()
        if isinstance(provider, TracerProvider):
            provider.add_span_processor(SimpleSpanProcessor(host))
        response = httpx.post(f"{base_url}/ask", timeout=30)
    flush_telemetry()

    assert response.status_code == 500
    [event] = received.error_events()
    assert event["exception"]["values"][-1]["value"] == "directory answered 200"
    sent = b"".join(received.raw).decode("utf-8", "replace")
    read_by_host = json.dumps([[s.name, dict(s.attributes or {}), s.status.description] for s in host.get_finished_spans()])
    assert [(where, text) for where, texts in (("sentry", sent), ("host", read_by_host)) for text in (EMAIL, KEY, SECRET) if text in texts] == []
    assert "/people/" in sent


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_a_command_line_held_as_a_list_reaches_sentry_with_its_credentials_hidden(
    use_opentelemetry, telemetry_to_stand_in, monkeypatch
):
    # The host was started with a key on its command line (Sentry's argv integration, the process's span
    # attributes), and hands the same shape to the SDK itself: an extra, a context, a breadcrumb's data, a span
    # attribute, a record of its own logger that Sentry's logging integration turns into an event.
    import logging
    import sys

    import sentry_sdk
    from fastapi import FastAPI

    from tests.telemetry.conftest import flush_telemetry

    command = ["mcp-server", "--api-key", SECRET, "--token", OPTION_VALUE]
    received = telemetry_to_stand_in(use_opentelemetry)
    monkeypatch.setattr(sys, "argv", ["serve.py", "--api-key", SECRET])
    telemetry.setup_telemetry(FastAPI())
    sentry_sdk.set_extra("command", command)
    sentry_sdk.set_context("launch", {"argv": command})
    sentry_sdk.add_breadcrumb(message="spawn", data={"args": command, "pairs": [["x-api-key", OPTION_VALUE]]})
    with sentry_sdk.start_span(name="spawn") as span:
        span.set_attribute("process.args", command)
        logging.getLogger("host.spawner").error("spawn failed", extra={"command_line": command})
        sentry_sdk.capture_message("spawned")
    flush_telemetry()

    sent = b"".join(received.raw).decode("utf-8", "replace")
    assert [text for text in (SECRET, OPTION_VALUE) if text in sent] == []
    events = json.dumps(received.events())
    assert "spawned" in events and "spawn failed" in events
    assert '"serve.py","--api-key","***"' in sent.replace(" ", "")
    assert '"mcp-server","--api-key","***","--token","***"' in sent.replace(" ", "")


def test_without_the_sdks_hook_the_set_up_says_the_hosts_processors_read_spans_unscrubbed(
    monkeypatch, caplog, global_telemetry_restored
):
    import logging

    from tavo_core.telemetry.opentelemetry import provider as tracing

    monkeypatch.setattr(tracing, "sdk_calls_the_ending_hook", lambda: False)
    with caplog.at_level(logging.WARNING, logger=tracing.__name__):
        tracing.install_tracing(dsn=None, traces_sampler=None, scrub_text=telemetry.telemetry_text)

    assert [record.getMessage() for record in caplog.records if "unscrubbed" in record.getMessage()]
