"""What a host attaches to Sentry reaches it masked as the package's log line masks it, in both telemetry modes.

A credential held in a mapping under a credential's name ("api_keys": {"openai": K}) is hidden wherever the host
put it: a context, a breadcrumb's data, an extra, a tag, an exception, a span's attribute, or an error record its
own Sentry logging integration turns into an event (an integration it set up before the package's set-up, which
keeps it). A security scheme's descriptor and a schema describing a credential stay readable. The host's
application and a Sentry stand-in run on 127.0.0.1; the stand-in keeps every byte it receives.
"""

import collections
import logging
from collections.abc import Callable
from typing import Any

import pytest
import sentry_sdk
from fastapi import FastAPI
from opentelemetry import trace
from sentry_sdk.integrations.logging import LoggingIntegration

import qorv_agents.sentry.sentry as telemetry
from tests.telemetry.conftest import flush_telemetry

# (id, the host's mapping, what must never be sent, what must still be readable)
SHAPES: list[tuple[str, dict[str, Any], list[str], list[str]]] = [
    ("keys-by-provider", {"api_keys": {"openai": "PLAINKEYA1", "serper": "PLAINKEYB2"}}, ["PLAINKEYA1", "PLAINKEYB2"], []),
    ("secrets-by-service", {"secrets": {"db": "PLAINKEYC3"}}, ["PLAINKEYC3"], []),
    ("value-record", {"password": {"value": "PLAINKEYD4"}}, ["PLAINKEYD4"], []),
    ("scheme-with-value", {"api_key": {"type": "apiKey", "in": "header", "name": "X-API-Key", "value": "SCHEMEA4"}},
     ["SCHEMEA4"], []),
    ("rotation", {"api_key": {"current": "SCHEMEA8", "previous": "SCHEMEA9"}}, ["SCHEMEA8", "SCHEMEA9"], []),
    ("token-list", {"tokens": ["PLAINTOKE5", "PLAINTOKF6"], "refresh_tokens": ["PLAINTOKG7"],
                    "client": {"tokens": {"access": "PLAINTOKK1"}},  # a mapping under "tokens" holds no token ids
                    # A deque, which the SDK's serializer sends as its repr text: read as a list.
                    "queue": {"tokens": collections.deque(["PLAINTOKM3", 5004642])}},
     ["PLAINTOKE5", "PLAINTOKF6", "PLAINTOKG7", "PLAINTOKK1", "PLAINTOKM3"], []),
    ("done-with-credential", {"otp_sent": "PLAINOTPH8", "token_generated": "PLAINTOKI9", "event": {"token_received": "PLAINTOKJ0"}},
     ["PLAINOTPH8", "PLAINTOKI9", "PLAINTOKJ0"], []),
    # Descriptions, not credentials: shown.
    ("scheme-descriptor",
     {"api_key": {"type": "apiKey", "in": "header", "name": "X-Tenant-Key", "description": "Tenant key for reports"}},
     [], ["X-Tenant-Key", "Tenant key for reports"]),
    ("credential-schema",
     {"password": {"type": "string", "description": "Login of the reports user", "examples": ["EXAMPLEPW7"]}},
     ["EXAMPLEPW7"], ["Login of the reports user"]),
    # A model's output, and its counts (but one under a credential's own name).
    ("token-ids", {"tokens": [5004641, 5003797], "usage": {"tokens": {"prompt": 5004657, "api_key": 5004699}}},
     ["5004699"], ["5004641", "5003797", "5004657"]),
]


def _context(shape_id: str, shape: dict[str, Any]) -> None:
    sentry_sdk.set_context(f"settings_{shape_id}", shape)


def _breadcrumb(shape_id: str, shape: dict[str, Any]) -> None:
    sentry_sdk.add_breadcrumb(category="config", message=f"settings_{shape_id}", data=shape)


def _extra(shape_id: str, shape: dict[str, Any]) -> None:
    sentry_sdk.set_extra(f"settings_{shape_id}", shape)


def _tag(shape_id: str, shape: dict[str, Any]) -> None:
    sentry_sdk.set_tag(f"settings_{shape_id}", shape)


def _exception(shape_id: str, shape: dict[str, Any]) -> None:
    settings = shape  # a frame's local too
    try:
        raise RuntimeError(f"settings_{shape_id}", settings)
    except RuntimeError:
        sentry_sdk.capture_exception()


def _span_attribute(shape_id: str, shape: dict[str, Any]) -> None:
    # A span's attribute holds a mapping only as its text (OpenTelemetry refuses one, Sentry writes its repr).
    if telemetry.USE_OPENTELEMETRY:
        with trace.get_tracer("tests.settings").start_as_current_span(f"settings_{shape_id}") as span:
            span.set_attribute(f"settings_{shape_id}", repr(shape))
    else:
        with sentry_sdk.start_span(name=f"settings_{shape_id}") as sentry_span:
            sentry_span.set_attribute(f"settings_{shape_id}", repr(shape))


def _host_record(shape_id: str, shape: dict[str, Any]) -> None:
    logging.getLogger("tests.host_app").error(f"settings_{shape_id}", extra={"settings": shape})


PLACES: list[tuple[str, Callable[[str, dict[str, Any]], None]]] = [
    ("context", _context), ("breadcrumb-data", _breadcrumb), ("extra", _extra), ("tag", _tag),
    ("exception", _exception), ("span-attribute", _span_attribute), ("host-record", _host_record),
]


@pytest.mark.parametrize(("place", "plant"), PLACES, ids=[place for place, _ in PLACES])
@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["with-opentelemetry", "sentry-only"])
def test_credentials_in_a_mapping_under_their_name_are_hidden_wherever_the_host_puts_them(
    use_opentelemetry, place, plant, telemetry_to_stand_in
):
    received = telemetry_to_stand_in(use_opentelemetry)
    # The host's own Sentry set-up first, with its logging integration: the package's set-up keeps it.
    sentry_sdk.init(dsn=telemetry.SENTRY_DSN, integrations=[LoggingIntegration(event_level=logging.ERROR)])
    hosts_client = sentry_sdk.get_client()
    try:
        telemetry.setup_telemetry(FastAPI())
        # The scope's contexts, extras, tags and breadcrumbs are the process's: a forked one is dropped after.
        with sentry_sdk.isolation_scope():
            for shape_id, shape, _, _ in SHAPES:
                plant(shape_id, shape)
            if place not in ("exception", "host-record"):
                sentry_sdk.capture_message("settings loaded")
        flush_telemetry()
    finally:
        hosts_client.close(timeout=2)

    sent = b"".join(received.raw).decode("utf-8", "replace")
    for shape_id, _, secrets, readable in SHAPES:
        assert f"settings_{shape_id}" in sent, f"{shape_id} never reached the stand-in"
        assert [secret for secret in secrets if secret in sent] == [], shape_id
        assert [text for text in readable if text not in sent] == [], shape_id
