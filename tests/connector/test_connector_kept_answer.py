"""What one call keeps of a remote task across a stream's events: everything counted against the call's
max_answer_bytes (texts, files, metadata, names, descriptions), and the artifacts gathered in time linear
in their number.

The peer is a stream of raw protocol events, written without the SDK, handed to the caller by a mock
transport: each event is small, what the call keeps grows with their number.
"""

from __future__ import annotations

import gc
import json
import time
from collections.abc import Callable

import httpx
import pytest

from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.metadata_helper import MetadataTimeTracker
from tests.agent_cards import text_agent_card

IDS = {"taskId": "t", "contextId": "c"}
BOUND = 200_000
CARD = text_agent_card("http://remote.test/", "peer")


def event(result: dict) -> bytes:
    return b"data: " + json.dumps({"jsonrpc": "2.0", "id": "1", "result": result}).encode() + b"\n\n"


def piece(artifact_id: str, name: str, text: str, *, append: bool = False, **extra) -> dict:
    """An artifact update; `extra` goes to the artifact, but `event_metadata` to the event."""
    event_metadata = extra.pop("event_metadata", None)
    artifact = {"artifactId": artifact_id, "name": name, "parts": [{"kind": "text", "text": text}], **extra}
    update = {"kind": "artifact-update", **IDS, "artifact": artifact, "append": append, "lastChunk": False}
    if event_metadata is not None:
        update["metadata"] = event_metadata
    return update


def stream(results: list[dict]) -> httpx.MockTransport:
    body = b"".join(event(result) for result in results)
    body += event({"kind": "status-update", **IDS, "status": {"state": "completed"}, "final": True})
    return httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": "text/event-stream"}, content=body))


# Each way a remote can make the call keep more with every small event: N pieces, each bringing `size`
# bytes the call keeps (a metadata entry under a key of its own, a longer description or name).
GROWTHS: dict[str, Callable[[int, int], dict]] = {
    "artifact metadata, appended": lambda i, size: piece("a", "streaming_response", "y", append=i > 0, metadata={f"k{i}": "x" * size}),
    "event metadata, appended": lambda i, size: piece("a", "streaming_response", "y", append=i > 0, event_metadata={f"k{i}": "x" * size}),
    # A piece without append replaces the artifact, and the metadata gathered so far goes with it.
    "metadata carried by replacements": lambda i, size: piece("a", "streaming_response", str(i), metadata={f"k{i}": "x" * size}),
    "descriptions of many artifacts": lambda i, size: piece(f"a{i}", f"chart{i}", "y", description="d" * size),
    "names of many artifacts": lambda i, size: piece(f"a{i}", "n" * size + str(i), "y"),
}


@pytest.mark.parametrize("growth", GROWTHS, ids=list(GROWTHS))
@pytest.mark.parametrize(("pieces", "refused"), [(4, False), (40, True)], ids=["within", "past"])
async def test_everything_a_call_keeps_counts_against_its_bound(growth, pieces, refused):
    # 4 pieces keep a fifth of the bound; 40 pieces twice it, each event well within it (and 40 artifacts'
    # parts alone a fifth of it).
    size = BOUND // 20
    transport = stream([GROWTHS[growth](i, size) for i in range(pieces)])
    result = await A2AConnector.asend_to_agent(CARD, "q", http_kwargs={"transport": transport}, max_answer_bytes=BOUND)
    if refused:
        assert result["status"] == "error", str(result)[:300]
        kept = f"'peer' at http://remote.test/ sent a task that costs more than the call's max_answer_bytes ({BOUND})"
        assert kept in result["content"], result["content"]
    else:
        assert result["status"] == "success", str(result)[:300]
        assert len(json.dumps(result, default=str)) > pieces * size  # what was sent is all handed back


def whole_task(artifacts: list[dict]) -> httpx.MockTransport:
    task = {"kind": "task", "id": "t", "contextId": "c", "status": {"state": "completed"}, "artifacts": artifacts}
    body = json.dumps({"jsonrpc": "2.0", "id": "1", "result": task}).encode()
    return httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": "application/json"}, content=body))


# A task refused as the call keeps it says why: many small parts (each kept part is counted beside its
# text, so they are refused far below the bound in bytes sent) or the bytes themselves.
ONE_PART_ARTIFACTS = [piece(f"r{i}", f"row {i}", f"row {i}")["artifact"] for i in range(250)]
KEPT_REFUSALS = {
    "one-part artifacts, streamed": (
        lambda: stream([piece(f"r{i}", f"row {i}", f"row {i}") for i in range(250)]),
        "sent a task of too many parts for the call's max_answer_bytes (200000): ",
    ),
    "one-part artifacts, one whole task": (
        lambda: whole_task(ONE_PART_ARTIFACTS),
        "sent a task of too many parts for the call's max_answer_bytes (200000): ",
    ),
    # Refused at the fourth artifact: its texts are the bound exactly (not more), its names and parts past it.
    "large texts of a few artifacts": (
        lambda: stream([piece(f"r{i}", f"row {i}", "x" * (BOUND // 4)) for i in range(8)]),
        f"sent a task that costs more than the call's max_answer_bytes ({BOUND}) as the call keeps it across its "
        f"events: 204116 bytes, 200020 of its artifacts' texts, files, names, descriptions and metadata and 1024 for "
        "each of its 4 parts kept; its answer was not read further",
    ),
    # One part, its text appended across events: said of one part, whatever the bound.
    "large texts appended to one part": (
        lambda: stream([piece("a", "n", "x" * (BOUND // 4), append=i > 0) for i in range(8)]),
        f"sent a task that costs more than the call's max_answer_bytes ({BOUND}) as the call keeps it across its "
        "events: 201025 bytes, 200001 of its artifacts' texts, files, names, descriptions and metadata and 1024 for "
        "its 1 part kept; its answer was not read further",
    ),
    "one part past a small bound, one whole task": (
        lambda: whole_task([piece("a", "n", "y" * 600)["artifact"]]),
        "sent a task that costs more than the call's max_answer_bytes (1500) as the call keeps it across its "
        "events: 1625 bytes, 601 of its artifacts' texts, files, names, descriptions and metadata and 1024 for "
        "its 1 part kept; its answer was not read further",
    ),
}


@pytest.mark.parametrize("task", KEPT_REFUSALS)
async def test_a_task_past_the_bound_as_kept_says_what_made_it_so(task):
    make_transport, expected = KEPT_REFUSALS[task]
    card = text_agent_card("http://remote.test/", "peer", streaming="streamed" in task or "texts" in task)
    bound = 1500 if "small bound" in task else BOUND
    result = await A2AConnector.asend_to_agent(card, "q", http_kwargs={"transport": make_transport()}, max_answer_bytes=bound)
    assert result["status"] == "error", str(result)[:300]
    assert f"'peer' at http://remote.test/ {expected}" in result["content"], result["content"]


def many_artifacts(count: int) -> list[dict]:
    return [piece(f"a{i}", f"n{i}", "y") for i in range(count)]


async def tracked_records(results: list[dict]) -> tuple[list[dict], dict]:
    options = {"http_kwargs": {"transport": stream(results)}}
    request = A2AConnector._create_streaming_request("q", options)
    tracker = A2AConnector._create_artifact_tracker()
    records = A2AConnector._stream_and_process_messages(CARD, request, tracker, MetadataTimeTracker(), options)
    return [record async for record in records], tracker


def file_part(index: int) -> dict:
    return {"kind": "file", "file": {"name": f"{index}.png", "uri": f"http://files.test/{index}"}}


def files_appended(count: int) -> list[dict]:
    updates = [piece("a", "files", "y")]
    for index in range(count - 1):
        update = piece("a", "files", "", append=True)
        update["artifact"]["parts"] = [file_part(index)]
        updates.append(update)
    return updates


def files_in_one_event(count: int) -> list[dict]:
    update = piece("a", "files", "y")
    update["artifact"]["parts"] += [file_part(index) for index in range(count - 1)]
    return [update]


def mixed_parts_appended(count: int) -> list[dict]:
    """Text, a file and data appended in turn to one artifact, while new artifacts keep arriving."""
    updates = [piece("a", "files", "y"), piece("b", "first", "y")]
    for index in range(count - 1):
        update = piece("a", "files", "more", append=True)
        update["artifact"]["parts"] += [file_part(index), {"kind": "data", "data": {"row": index}}]
        updates += [update, piece(f"b{index}", f"n{index}", "y")]
    return updates


# Many artifacts, or one artifact many files are added to (one by one, all in one event, or mixed with
# text and data while other artifacts arrive); with the tracker of _stream_and_process_messages, and
# without it (astream_to_agent). Each entry of an artifact carries its count of parts, so a tracker
# kept exact at every piece would cost files appended one by one time growing with their square.
@pytest.mark.parametrize(
    ("results", "tracked", "entries"),
    [
        (many_artifacts, True, 1),
        (many_artifacts, False, 1),
        (files_appended, False, 1),
        (files_appended, True, 1),
        (files_in_one_event, True, 1),
        (files_in_one_event, False, 1),
        (mixed_parts_appended, True, 2),
        (mixed_parts_appended, False, 2),
    ],
    ids=[
        "many artifacts tracked",
        "many artifacts streamed",
        "files appended to one streamed",
        "files appended to one tracked",
        "files in one event tracked",
        "files in one event streamed",
        "text, files and data appended tracked",
        "text, files and data appended streamed",
    ],
)
async def test_artifacts_are_gathered_in_linear_time(results, tracked, entries):
    async def seconds(count: int) -> float:
        gc.collect()  # a collection of what came before is not this count's work
        started = time.process_time()
        if tracked:
            records, tracker = await tracked_records(results(count))
            assert records[-1]["artifacts"] == tracker["collected_artifacts"]
        else:
            options = {"http_kwargs": {"transport": stream(results(count))}}
            records = [record async for record in A2AConnector.astream_to_agent(CARD, "q", **options)]
        elapsed = time.process_time() - started
        listed = records[-1]["artifacts"]
        assert len(listed) == entries * count
        assert {entry["parts"] for entry in listed if entry["artifact_id"] == "a"} <= {count, 3 * count - 2}
        return elapsed

    await seconds(100)  # warm up
    # Sizes whose time stands clear of the clock's and the collector's noise (300 parts took about 12 ms).
    ten, hundred = await seconds(1000), await seconds(10000)
    # 10 for linear time, squares would give 100: the margin leaves room for a loaded machine's noise
    assert hundred < 40 * ten + 0.1, (ten, hundred)


FILE = {"kind": "file", "file": {"name": "chart.png", "mimeType": "image/png", "uri": "http://files.test/chart.png"}}


async def test_the_tracker_keeps_each_artifact_in_place_as_earlier_ones_grow():
    grown = piece("a0", "renamed", "more", append=True)
    grown["artifact"]["parts"].append(FILE)  # a file added to the first artifact moves those after it
    results = [
        piece("a0", "first", "text"),
        piece("a1", "second", "text"),
        grown,
        piece("a1", "second", "again"),  # replaced in its place
        piece("a2", "third", "text"),
    ]
    records, tracker = await tracked_records(results)
    listed = [(entry["artifact_id"], entry["name"], entry["parts"]) for entry in tracker["collected_artifacts"]]
    assert listed == [("a0", "renamed", 3), ("a0", "renamed", 3), ("a1", "second", 1), ("a2", "third", 1)]
    assert [entry["file_name"] for entry in tracker["collected_artifacts"]] == [None, "chart.png", None, None]
    assert records[-1]["artifacts"] == tracker["collected_artifacts"]


@pytest.mark.parametrize("streaming", [True, False], ids=["streamed", "whole task"])
async def test_an_answer_read_within_its_bound_is_kept_within_it(streaming):
    # Two thousand small metadata entries: about a tenth of the bound in bytes, half of it in JSON elements.
    metadata = {f"step_{index}": "done" for index in range(2000)}
    artifact = {"artifactId": "a", "name": "final_response", "parts": [{"kind": "text", "text": "y"}], "metadata": metadata}
    if streaming:
        transport = stream([{"kind": "artifact-update", **IDS, "artifact": artifact, "lastChunk": True}])
    else:
        task = {"kind": "task", "id": "t", "contextId": "c", "status": {"state": "completed"}, "artifacts": [artifact]}
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "result": task}).encode()
        transport = httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": "application/json"}, content=body))
    card = text_agent_card("http://remote.test/", "peer", streaming=streaming)
    result = await A2AConnector.asend_to_agent(card, "q", http_kwargs={"transport": transport}, max_answer_bytes=BOUND)
    assert (result["status"], result["content"], result["metadata"]["step_1999"]) == ("success", "y", "done"), str(result)[:300]
