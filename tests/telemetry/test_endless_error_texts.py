"""An error whose text would read a map without end (a cursor's rows), or read a map that can be read once a second
time, reaches the spans and the package's own reports to Sentry with the bounded text the log lines show."""

import asyncio
import itertools
import json
from collections.abc import Iterator, Mapping
from typing import Any

import pytest
from fastapi import FastAPI
from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from tavo_core.telemetry.opentelemetry.span_errors import record_error

import qorv_agents.sentry.sentry as telemetry
from qorv_agents.utils.caller_cancels import report_unasked_cancellation
from tests.telemetry.conftest import flush_telemetry

# Far past what any bounded reading takes, far short of what would exhaust the test's memory.
MOST_ROWS = 2_000_000


class Cursor(Mapping):
    """A host's cursor: its rows never end, and its own text lists them all."""

    def __init__(self) -> None:
        self.rows_read = 0

    def __getitem__(self, key: str) -> str:
        return f"row of {key}"

    def __iter__(self) -> Iterator[str]:
        for index in itertools.count():
            self.rows_read += 1
            if self.rows_read > MOST_ROWS:
                raise AssertionError("the cursor was read without end")
            yield f"k{index}"

    def __len__(self) -> int:
        return 10**12

    def __repr__(self) -> str:
        return "Cursor({" + ", ".join(f"{key!r}: {self[key]!r}" for key in self) + "})"


class ReadOnce(Mapping):
    """Rows that can be read once: a second reading finds none, and would show an empty map."""

    def __init__(self) -> None:
        self.rows = iter([("id", "A-17")])
        self.seen: dict[str, str] = {}
        self.readings = 0

    def __getitem__(self, key: str) -> str:
        return self.seen[key]

    def __iter__(self) -> Iterator[str]:
        self.readings += 1
        for key, value in self.rows:
            self.seen[key] = value
            yield key

    def __len__(self) -> int:
        return 1

    def __repr__(self) -> str:
        return "ReadOnce(" + repr(dict.fromkeys(self)) + ")"


class LookupFailed(Exception):
    pass


class SourceFailed(Exception):
    pass


def _endless(held: Mapping) -> Exception:
    return LookupFailed("lookup failed", held)


def _chained(held: Mapping) -> Exception:
    try:
        raise SourceFailed("source failed", held)
    except SourceFailed as source:
        try:
            raise LookupFailed("lookup failed") from source
        except LookupFailed as error:
            return error


# (how the error is made, the map it holds, the texts its report carries, innermost first)
ERRORS = {
    "endless map": (_endless, Cursor, ["('lookup failed', '<a Cursor that cannot be shown>')"]),
    "map read once, chained": (
        _chained, ReadOnce, ["('source failed', \"ReadOnce({'id': 'A-17'})\")", "lookup failed"]
    ),
}


def _read_fully_at_most_once(held: Any) -> None:
    if isinstance(held, Cursor):
        assert held.rows_read < MOST_ROWS
    else:
        assert held.readings == 1


@pytest.mark.parametrize(("make", "held_type", "texts"), ERRORS.values(), ids=ERRORS.keys())
def test_a_failed_span_records_the_bounded_text(make, held_type, texts):
    provider = TracerProvider()
    spans = InMemorySpanExporter()
    provider.add_span_processor(SimpleSpanProcessor(spans))
    held = held_type()

    with provider.get_tracer(__name__).start_as_current_span("route") as span:
        record_error(span, make(held))

    _read_fully_at_most_once(held)
    [finished] = spans.get_finished_spans()
    assert finished.status.description == f"LookupFailed: {texts[-1]}"
    [event] = finished.events
    assert event.attributes["exception.type"].endswith("LookupFailed")


@pytest.mark.parametrize("use_opentelemetry", [True, False], ids=["OpenTelemetry", "Sentry only"])
def test_the_packages_own_report_sends_the_bounded_text(use_opentelemetry, telemetry_to_stand_in):
    received = telemetry_to_stand_in(use_opentelemetry)
    telemetry.setup_telemetry(FastAPI())
    cursor = Cursor()

    report_unasked_cancellation(asyncio.CancelledError("stopped", cursor))
    flush_telemetry()

    assert cursor.rows_read < MOST_ROWS
    [event] = received.error_events()
    assert [(value["type"], value["value"]) for value in event["exception"]["values"]] == [
        ("CancelledError", "('stopped', '<a Cursor that cannot be shown>')")
    ]
    assert json.dumps(event).count("row of") == 0
