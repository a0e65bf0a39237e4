"""Structured answers (a data part holding a column of numbers) are read up to the call's bound in bytes,
while the same bytes of small objects are refused: an answer's JSON elements are weighed by what each
costs once parsed. The remote is a peer without the SDK (raw JSON-RPC over httpx's mock transport), whole
and streamed.
"""

from __future__ import annotations

import json
import time
import tracemalloc

import httpx
import pytest
from tavo_connectors import json_elements
from tavo_connectors.json_elements import json_elements_within, rough_json_elements

from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.a2a_connector.sending import BYTES_PER_ELEMENT, DEFAULT_MAX_ANSWER_BYTES, ELEMENT_WEIGHTS
from tests.agent_cards import text_agent_card

IDS = {"taskId": "t", "contextId": "c"}
TEXT = {"kind": "text", "text": "The column:"}
NUMBERS = list(range(1000, 3000))


def answer_bodies(values: list, streaming: bool) -> tuple[bytes, bytes]:
    """The body a remote sends for a completed task whose artifact is one data part holding `values`, and
    the largest piece of it the call weighs at once (the body, or the event holding the artifact)."""
    artifact = {"artifactId": "a1", "name": "final_response", "parts": [TEXT, {"kind": "data", "data": {"values": values}}]}
    return task_bodies([artifact], streaming)


def task_bodies(artifacts: list[dict], streaming: bool) -> tuple[bytes, bytes]:
    """The body of a completed task holding `artifacts` and its largest piece the call weighs at once: the
    whole task, or streamed, one artifact update each then the final status (the largest the first)."""

    def rpc(result: dict) -> bytes:
        return json.dumps({"jsonrpc": "2.0", "id": "1", "result": result}).encode()

    if not streaming:
        task = {"kind": "task", "id": "t", "contextId": "c", "status": {"state": "completed"}, "artifacts": artifacts}
        body = rpc(task)
        return body, body
    events = [rpc({"kind": "artifact-update", **IDS, "artifact": artifact, "lastChunk": True}) for artifact in artifacts]
    events.append(rpc({"kind": "status-update", **IDS, "status": {"state": "completed"}, "final": True}))
    return b"".join(b"data: " + event + b"\n\n" for event in events), max(events, key=len)


async def ask(body: bytes, streaming: bool, max_answer_bytes: int | None = None) -> dict:
    content_type = "text/event-stream" if streaming else "application/json"
    transport = httpx.MockTransport(lambda request: httpx.Response(200, headers={"content-type": content_type}, content=body))
    card = text_agent_card("http://remote.test/", "tables", streaming=streaming)
    options = {} if max_answer_bytes is None else {"max_answer_bytes": max_answer_bytes}
    return await A2AConnector.asend_to_agent(card, "the column", http_kwargs={"transport": transport}, **options)


def weight(piece: bytes) -> int:
    count = json_elements_within(piece.decode(), 10**12, ELEMENT_WEIGHTS)
    assert count is not None
    return count


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
async def test_a_column_of_numbers_is_read_up_to_the_byte_bound(streaming):
    # 1,100,000 numbers, some 8.4 MiB: a quarter of the default bound, refused when every number counted as
    # much as an object.
    body, _ = answer_bodies(list(range(1000, 1_101_000)), streaming)
    assert len(body) < DEFAULT_MAX_ANSWER_BYTES

    result = await ask(body, streaming)

    assert result["status"] == "success", str(result["content"])[:300]


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(
    ("values", "past", "read"),
    [
        pytest.param(NUMBERS, 0, True, id="numbers-at-the-limit"),
        pytest.param(NUMBERS, 1, False, id="numbers-one-past"),
        # Fewer bytes than the numbers, but small objects weigh 8 each (some 150 bytes parsed).
        pytest.param([{}] * len(NUMBERS), None, False, id="as-many-empty-objects"),
    ],
)
async def test_an_answer_weighing_one_past_the_element_limit_is_refused_naming_the_setting(streaming, values, past, read):
    _, numbers_weighed = answer_bodies(NUMBERS, streaming)
    body, weighed = answer_bodies(values, streaming)
    # Elements weighing exactly the limit, or one past it; the empty objects at the numbers' limit.
    bound = (weight(numbers_weighed) - (past or 0)) * BYTES_PER_ELEMENT
    assert len(weighed) < bound  # the bound in bytes alone would read it

    result = await ask(body, streaming, max_answer_bytes=bound)

    if read:
        assert result["status"] == "success", str(result["content"])[:300]
    else:
        assert result["status"] == "error", result
        assert "more JSON elements in one answer than the call's max_answer_bytes allows" in result["content"], result


@pytest.mark.parametrize(
    ("text", "weighed"),
    [
        ("[1,2,3]", 8 + 2),
        ('{"a":[{}, "x,y"]}', 8 + 4 + 8 + 8 + 1 + 4),  # the comma inside a string counts nothing
        ('["say \\"hi\\", then {go}"]', 8 + 4),  # nor do escaped quotes and braces inside one
        ("17", 0),
        ('{"k\\\\":"\\\\","q":"\\\\\\"[,"}', 8 + 4 * 4 + 1),  # escaped backslashes, one before an escaped quote
    ],
)
@pytest.mark.parametrize("piece_chars", [1, 2, 5, 64 * 1024], ids=lambda chars: f"looked through {chars} at a time")
def test_elements_are_weighed_by_kind_and_the_quick_count_never_says_less(text, weighed, piece_chars, monkeypatch):
    # Strings, escapes and commas across the pieces the text is looked through in count the same.
    monkeypatch.setattr(json_elements, "_PIECE_CHARS", piece_chars)
    assert json_elements_within(text, 10**6, ELEMENT_WEIGHTS) == weighed
    assert json_elements_within(text, weighed - 1, ELEMENT_WEIGHTS) is None or weighed == 0
    assert rough_json_elements(text.encode(), ELEMENT_WEIGHTS) >= weighed


def test_the_exact_count_takes_less_time_than_parsing_whatever_the_text_holds():
    # Quotes inside a text make the quick count say more than the exact one; a column of numbers after
    # it gives the exact count a million commas to weigh (a loop over them held the caller's loop for seconds).
    text = json.dumps({"text": '"' * 1_000_000, "values": [1.5] * 1_000_000})
    started = time.process_time()
    count = json_elements_within(text, 10**9, ELEMENT_WEIGHTS)
    counting = time.process_time() - started
    started = time.process_time()
    json.loads(text)
    parsing = time.process_time() - started
    assert count == 8 + 4 * 3 + 1 + 8 + 999_999
    assert counting < parsing, (counting, parsing)


# Each shape of answer as large as the element cap lets one answer be (or the bound on what a task keeps,
# which refuses many one-part artifacts first): read or refused, it costs a small multiple of the bound.
# Many-digit numbers (a new object of 24-28 bytes and a list slot each, for a few bytes sent) and
# one-part artifacts cost the most, about 7x; one-letter text parts about 5x. A column of numbers reaches
# the bound in bytes before the cap where its numbers are long.
def column(value: object):
    return lambda count, streaming: answer_bodies([value] * count, streaming)


def text_parts(count: int, streaming: bool) -> tuple[bytes, bytes]:
    parts = [{"kind": "text", "text": "a"}] * count
    return task_bodies([{"artifactId": "a1", "name": "final_response", "parts": parts}], streaming)


def one_part_artifacts(count: int, streaming: bool) -> tuple[bytes, bytes]:
    """A task of `count` artifacts, whole or as a stream's one event (streamed one by one, each event is small)."""
    body, _ = task_bodies([{"artifactId": str(index), "parts": [{"kind": "text", "text": "a"}]} for index in range(count)], False)
    return (b"data: " + body + b"\n\n" if streaming else body), body


SHAPES = {
    "floats": column(0.5),
    "ints": column(10**6),
    "0/1 flags": column(1),
    "nulls": column(None),
    "one-letter strings": column("a"),
    "empty objects": column({}),
    "small objects": column({"a": 0.5}),
    "nested lists": column([0.5]),
    "one-letter text parts": text_parts,
    "one-part artifacts": one_part_artifacts,
}
PARSED_PER_BOUND = 8


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("shape", SHAPES)
async def test_an_answer_at_the_element_cap_costs_a_small_multiple_of_the_bound(shape, streaming):
    if tracemalloc.is_tracing():
        pytest.skip("memory is already traced by the host")
    bound = 1024 * 1024
    make = SHAPES[shape]
    empty, one, two = (weight(make(count, streaming)[1]) for count in (0, 1, 2))
    # As many as the elements allow, or the bytes where they allow fewer (numbers of many digits).
    count = min((bound // BYTES_PER_ELEMENT - empty) // (two - one), (bound - len(make(0, streaming)[0])) // bytes_per_value(make, streaming) - 1)
    body, _ = make(count, streaming)

    tracemalloc.start()
    try:
        result = await ask(body, streaming, max_answer_bytes=bound)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()

    if shape == "one-part artifacts":
        assert "sent a task of too many parts for the call's max_answer_bytes" in result["content"], result
    else:
        assert result["status"] == "success", str(result["content"])[:300]
    assert peak < PARSED_PER_BOUND * bound, (count, peak / bound)


def bytes_per_value(make, streaming: bool) -> int:
    return len(make(2, streaming)[0]) - len(make(1, streaming)[0])


# Ordinary columns of numbers are read far into the bound in bytes: numbers of many digits up to it, short
# ones up to where their elements reach the cap (one per 8 bytes of the bound: 0/1 flags, 2 or 3 bytes
# each, up to a quarter of it or more).
@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize(("shape", "share"), [("0/1 flags", 0.3), ("floats", 0.55), ("ints", 0.95)])
async def test_a_column_of_numbers_far_into_the_byte_bound_is_read(shape, share, streaming):
    bound = 1024 * 1024
    make = SHAPES[shape]
    body, _ = make(int(bound * share) // bytes_per_value(make, streaming), streaming)
    assert len(body) > bound * share * 0.99

    result = await ask(body, streaming, max_answer_bytes=bound)

    assert result["status"] == "success", str(result["content"])[:300]
