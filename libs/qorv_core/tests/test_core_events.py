import asyncio
import json

import pytest

from qorv_core.constants import EventLevel, EventType
from qorv_core.event import EventEmitter
from qorv_core.event.handler import StreamEventHandler


async def _emit_all(emitter: EventEmitter, values: list) -> None:
    for value in values:
        await emitter.emit(event_type=EventType.DATA, event_level=EventLevel.INFO, value=value)


async def test_stream_yields_every_event_in_order_as_json_and_ends_on_close():
    handler = StreamEventHandler(name="agent_StreamHandler")
    emitter = EventEmitter(handlers=[handler])
    values = ["a", {"k": [1, 2]}, "", None, 3]

    async def produce():
        for value in values:
            await _emit_all(emitter, [value])
            await asyncio.sleep(0)  # interleave with the reader
        await emitter.close()

    producer = asyncio.create_task(produce())
    received = [json.loads(item) async for item in handler.stream()]
    await producer

    assert [event["value"] for event in received] == values
    assert {(event["type"], event["level"]) for event in received} == {("data", "info")}


async def test_events_emitted_before_reading_starts_are_kept():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await _emit_all(emitter, [f"piece {i}" for i in range(50)])
    await emitter.close()
    assert [json.loads(item)["value"] async for item in handler.stream()] == [f"piece {i}" for i in range(50)]


async def test_close_twice_is_harmless_and_late_events_are_dropped():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await _emit_all(emitter, ["before"])
    await emitter.close()
    await emitter.close()
    await _emit_all(emitter, ["after"])
    assert [json.loads(item)["value"] async for item in handler.stream()] == ["before"]


async def test_reader_that_stops_early_never_blocks_the_emitter():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await _emit_all(emitter, ["first", "second"])

    stream = handler.stream()
    assert json.loads(await anext(stream))["value"] == "first"
    await stream.aclose()

    # Many more events and the close complete at once, with nobody reading.
    await asyncio.wait_for(_emit_all(emitter, list(range(10_000))), timeout=5)
    await asyncio.wait_for(emitter.close(), timeout=1)


async def test_values_that_json_cannot_hold_go_in_as_text():
    handler = StreamEventHandler(name="h")
    emitter = EventEmitter(handlers=[handler])
    await _emit_all(emitter, [{"when": object}])
    await emitter.close()
    [item] = [json.loads(i) async for i in handler.stream()]
    assert item["value"] == {"when": str(object)}


async def test_emit_hands_the_event_to_every_handler():
    first, second = StreamEventHandler(name="one"), StreamEventHandler(name="two")
    emitter = EventEmitter(handlers=[first, second])
    await _emit_all(emitter, ["x"])
    await emitter.close()
    for handler in (first, second):
        assert [json.loads(i)["value"] async for i in handler.stream()] == ["x"]


@pytest.mark.parametrize("handlers", [["not a handler"], [object()]])
def test_emitter_rejects_objects_that_are_not_handlers(handlers):
    with pytest.raises(TypeError, match="event handlers"):
        EventEmitter(handlers=handlers)


async def test_emit_rejects_a_missing_event_type():
    emitter = EventEmitter(handlers=[])
    with pytest.raises(ValueError, match="event_type"):
        await emitter.emit(event_type=None, event_level=EventLevel.INFO, value="x")


def test_enumerations_equal_their_text():
    assert EventType.DATA == "data" and EventLevel.INFO == "info"
