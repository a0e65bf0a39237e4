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

    def rpc(result: dict) -> bytes:
        return json.dumps({"jsonrpc": "2.0", "id": "1", "result": result}).encode()

    if not streaming:
        task = {"kind": "task", "id": "t", "contextId": "c", "status": {"state": "completed"}, "artifacts": [artifact]}
        body = rpc(task)
        return body, body
    events = [
        rpc({"kind": "artifact-update", **IDS, "artifact": artifact, "lastChunk": True}),
        rpc({"kind": "status-update", **IDS, "status": {"state": "completed"}, "final": True}),
    ]
    return b"".join(b"data: " + event + b"\n\n" for event in events), events[0]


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
        ("[1,2,3]", 8 + 2 * 2),
        ('{"a":[{}, "x,y"]}', 8 + 4 + 8 + 8 + 2 + 4),  # the comma inside a string counts nothing
        ('["say \\"hi\\", then {go}"]', 8 + 4),  # nor do escaped quotes and braces inside one
        ("17", 0),
        ('{"k\\\\":"\\\\","q":"\\\\\\"[,"}', 8 + 4 * 4 + 2),  # escaped backslashes, one before an escaped quote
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
    assert count == 8 + 4 * 3 + 2 + 8 + 2 * 999_999
    assert counting < parsing, (counting, parsing)


# What a column of each kind of value weighs per entry differs; each column as long as the element cap
# lets one answer be: each is read, at a small multiple of the bound (numbers cost the most once parsed, a
# new object of 24-28 bytes and a list slot for a few bytes sent; weighed as one element of 8 bytes, ints cost 6.7x).
COLUMNS = {
    "floats": 0.5,
    "ints": 10**5,
    "nulls": None,
    "one-letter strings": "a",
    "empty objects": {},
    "small objects": {"a": 0.5},
    "nested lists": [0.5],
}
PARSED_PER_BOUND = 4


@pytest.mark.parametrize("streaming", [False, True], ids=["whole", "streamed"])
@pytest.mark.parametrize("value", COLUMNS.values(), ids=list(COLUMNS))
async def test_an_answer_at_the_element_cap_costs_a_small_multiple_of_the_bound(value, streaming):
    if tracemalloc.is_tracing():
        pytest.skip("memory is already traced by the host")
    bound = 1024 * 1024
    empty, one, two = (weight(answer_bodies([value] * count, streaming)[1]) for count in (0, 1, 2))
    count = (bound // BYTES_PER_ELEMENT - empty) // (two - one)
    body, _ = answer_bodies([value] * count, streaming)

    tracemalloc.start()
    try:
        result = await ask(body, streaming, max_answer_bytes=bound)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()

    assert result["status"] == "success", str(result["content"])[:300]
    assert peak < PARSED_PER_BOUND * bound, (count, peak / bound)
