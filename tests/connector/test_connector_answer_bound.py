"""What one remote answer may cost the caller: memory a small multiple of the bytes read, time linear in
them, and a bound (the call's option "max_answer_bytes") past which the answer is refused naming the remote.

The remote is a peer written without the SDK, in a process of its own; each caller is a fresh process, so
its peak memory (the most the process ever held) shows what the answer cost. Answers at 10x and 100x the
usual size (`USUAL_BYTES`), and one far past a small bound; a streaming card and one that does not stream.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
import subprocess
import sys
import tempfile
import textwrap
import tracemalloc
from collections.abc import Iterator
from pathlib import Path

import httpx
import pytest

from qorv_agents.agent import GoogleADKAgent, LangGraphReactAgent
from qorv_agents.exceptions import RemoteAgentError
from qorv_agents.utils.a2a_connector import A2AConnector
from qorv_agents.utils.a2a_connector import sending
from qorv_agents.utils.a2a_connector.sending import AnswerBudget, sse_data
from tests.agent_cards import text_agent_card
from tests.child_servers import REPO_ROOT, ChildServer

PEER = Path(__file__).with_name("large_answer_peer.py")
USUAL_BYTES = 100 * 1024
MIB = 1024 * 1024
# A peak the interpreter's own allocations may reach beside the answer.
SLACK = 16 * MIB
# Held at once by a caller reading an answer: the bytes read, their parsed text, the answer handed back.
MULTIPLE = 4

CALLER = textwrap.dedent(
    """
    import asyncio, json, resource, sys, time
    import httpx
    from qorv_agents.utils.a2a_connector import A2AConnector
    from tests.agent_cards import text_agent_card

    def peak() -> int:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    class OneByteFrames(httpx.AsyncByteStream):
        # The peer's answer handed on one byte at a time, as a remote sending tiny frames does.
        def __init__(self, response):
            self.response = response

        async def __aiter__(self):
            async for chunk in self.response.stream:
                for start in range(len(chunk)):
                    yield chunk[start : start + 1]

        async def aclose(self):
            await self.response.aclose()

    class Framing(httpx.AsyncHTTPTransport):
        async def handle_async_request(self, request):
            response = await super().handle_async_request(request)
            return httpx.Response(response.status_code, headers=response.headers, stream=OneByteFrames(response))

    async def main(url, streaming, bound, over, framed, parts):
        card = text_agent_card(url, "large", streaming=streaming == "1")
        await A2AConnector.asend_to_agent(card, "10")  # the first call's one-time costs
        figures = {"base": peak()}
        # Each figure before the larger ones: the peak only grows.
        answer = await A2AConnector.asend_to_agent(card, framed, http_kwargs={"transport": Framing()})
        figures["framed"] = {"peak": peak(), "length": len(answer["content"])}
        refused = await A2AConnector.asend_to_agent(card, parts, max_answer_bytes=int(bound))
        figures["parts"] = {"peak": peak(), "status": refused["status"], "content": refused["content"][:400]}
        refused = await A2AConnector.asend_to_agent(card, over, max_answer_bytes=int(bound))
        figures["refused"] = {"peak": peak(), "status": refused["status"], "content": refused["content"][:400]}
        for size in sys.argv[7:]:
            started = time.process_time()
            answer = await A2AConnector.asend_to_agent(card, size)
            seconds = time.process_time() - started
            figures[size] = {"peak": peak(), "length": len(answer["content"]), "seconds": seconds}
        print(json.dumps(figures))

    asyncio.run(main(*sys.argv[1:7]))
    """
)


@pytest.fixture(scope="module")
def peer_url() -> Iterator[str]:
    with tempfile.TemporaryFile() as log:
        server = ChildServer(lambda port: [str(PEER), str(port)], log, stdout=log, stderr=log)
        try:
            yield f"http://127.0.0.1:{server.wait(120)}/"
        finally:
            server.stop()


@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
def test_one_answer_costs_a_small_multiple_of_its_bytes_and_a_bound_refuses_more(peer_url, streaming):
    bound, over = 4 * MIB, 64 * MIB
    ten, hundred = 10 * USUAL_BYTES, 100 * USUAL_BYTES
    # Sent in frames of one byte each; within the bound in bytes, but too many parts for it.
    framed, parts = 5 * USUAL_BYTES, f"{bound // 40} parts"
    command = [
        sys.executable, "-c", CALLER, peer_url, "1" if streaming else "0", str(bound), str(over), str(framed), parts,
        str(ten), str(hundred),
    ]  # fmt: skip
    done = subprocess.run(command, cwd=REPO_ROOT, capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-2000:]
    figures = json.loads(done.stdout.strip().splitlines()[-1])

    assert figures["framed"]["length"] == framed, figures
    assert figures["framed"]["peak"] - figures["base"] < MULTIPLE * framed + SLACK, figures

    for refused in (figures["parts"], figures["refused"]):
        assert refused["status"] == "error", refused
        assert f"'large' at {peer_url}" in refused["content"] and "max_answer_bytes" in refused["content"], refused
    assert f"more than {bound} bytes" in figures["refused"]["content"], figures
    assert "JSON elements" in figures["parts"]["content"], figures
    # Read up to the bound, not the 64 MiB sent: an unbounded read would hold twice the answer at least.
    # The parts, about a hundred thousand, would hold some thirty times their bytes once parsed.
    assert figures["refused"]["peak"] - figures["base"] < MULTIPLE * bound + SLACK, figures

    assert figures[str(ten)]["length"] == ten and figures[str(hundred)]["length"] == hundred
    assert figures[str(hundred)]["peak"] - figures["base"] < MULTIPLE * hundred + SLACK, figures
    # Linear time: 10 for ten times the bytes; a cost growing with their square would give 100.
    assert figures[str(hundred)]["seconds"] < 25 * figures[str(ten)]["seconds"] + 0.05, figures


# Two thousand appended pieces of ten letters: some 460 KB of events, 20 KB kept.
@pytest.mark.parametrize(("bound", "kept"), [(64 * 1024, True), (16 * 1024, False)], ids=["kept within", "kept past"])
async def test_a_stream_is_bounded_by_each_event_and_what_the_call_keeps_not_its_length(peer_url, bound, kept):
    card = text_agent_card(peer_url, "large")
    result = await A2AConnector.asend_to_agent(card, "2000 pieces", max_answer_bytes=bound)
    if kept:
        assert (result["status"], result["content"]) == ("success", "x" * 20_000), result["content"][:300]
    else:
        kept_past = f"sent a task that costs more than the call's max_answer_bytes ({bound}) as the call keeps it"
        assert result["status"] == "error" and kept_past in result["content"], result


@pytest.mark.parametrize("kind", ["graph", "adk"])
async def test_an_agent_sets_the_bound_of_its_a2a_tools(peer_url, kind):
    card, bound = text_agent_card(peer_url, "large"), 4096
    if kind == "graph":
        graph_agent = LangGraphReactAgent(name="caller", instruction="Asks.")
        with pytest.raises(ValueError, match="max_answer_bytes must be a number of bytes above 0, got 0"):
            graph_agent.register_a2a_agents([card], max_answer_bytes=0)
        graph_agent.register_a2a_agents([card], max_answer_bytes=bound)
        [tool] = graph_agent.a2a_tool_manager.get_tools()
        texts = [str(await tool.ainvoke({"query": size})) for size in ("1000", "8000")]
    else:
        adk_agent = GoogleADKAgent(name="caller", instruction="Asks.", model="gemini-2.0-flash")
        with pytest.raises(ValueError, match="max_answer_bytes must be a number of bytes above 0, got 0"):
            adk_agent.register_a2a_agents([card], max_answer_bytes=0)
        adk_agent.register_a2a_agents([card], max_answer_bytes=bound)
        a2a_tool = adk_agent.tools[-1]
        texts = [str((await a2a_tool.func(query=size))["content"]) for size in ("1000", "8000")]
    assert texts[0] == "x" * 1000, texts[0]
    assert f"'large' at {peer_url}" in texts[1] and f"more than {bound} bytes" in texts[1], texts[1]


@pytest.mark.parametrize("bound", [0, -1, 1.5, "1MB", True])
async def test_an_unusable_bound_is_refused_naming_the_option(bound):
    card = text_agent_card("http://127.0.0.1:9/", "large")
    result = await A2AConnector.asend_to_agent(card, "hello", max_answer_bytes=bound)
    assert result["status"] == "error", result
    assert f"max_answer_bytes must be a number of bytes above 0, got {bound!r}" in result["content"], result


# Events as servers frame them: line ends of every kind, comments, fields other than data, a data line
# without a space, several data lines, an event the stream ends inside (dropped).
FRAMED = b": ping\r\ndata: a\r\ndata:b\r\n\r\nevent: x\rdata: c\r\rdata: d\n\ndata: cut off"
BOM = "\ufeff".encode()
# The stream may begin with one byte order mark, dropped; a second one is the first line's own.
STREAMS = {
    "framed": (FRAMED, [b"a\nb", b"c", b"d"]),
    "a byte order mark first": (BOM + b"data: a\n\n" + FRAMED, [b"a", b"a\nb", b"c", b"d"]),
    "two byte order marks first": (BOM + BOM + b"data: a\n\n" + FRAMED, [b"a\nb", b"c", b"d"]),
    "a byte order mark later": (b"data: a\n\n" + BOM + b"data: b\n\n", [b"a"]),
}


@pytest.mark.parametrize("stream", STREAMS)
@pytest.mark.parametrize("piece", [1, 2, 3, 7, None], ids=["1", "2", "3", "7", "whole"])
async def test_events_read_the_same_however_the_stream_is_cut(stream, piece):
    body, expected = STREAMS[stream]
    piece = piece or len(body)

    class Pieces(httpx.AsyncByteStream):
        async def __aiter__(self):
            for start in range(0, len(body), piece):
                yield body[start : start + piece]

    card = text_agent_card("http://remote.test/", "large")
    transport = httpx.MockTransport(lambda request: httpx.Response(200, stream=Pieces()))
    async with httpx.AsyncClient(transport=transport) as client, client.stream("GET", "http://remote.test/") as response:
        events = [bytes(data) async for data in sse_data(response, AnswerBudget(card, len(body)))]
    assert events == expected


def task_event(state: str) -> bytes:
    task = {"kind": "task", "id": "t", "contextId": "c", "status": {"state": state}}
    task["artifacts"] = [{"artifactId": "a", "parts": [{"kind": "text", "text": "the answer"}]}]
    return b"data: " + json.dumps({"jsonrpc": "2.0", "id": "1", "result": task}).encode() + b"\n\n"


NOT_FOUND = b'data: {"jsonrpc": "2.0", "id": "1", "error": {"code": -32001, "message": "Task not found"}}\n\n'


# An event stream that begins with a byte order mark, on every way the connector reads one: the streamed
# answer, the first event of a stream a call did not ask for, and a failure status's first event.
@pytest.mark.parametrize(
    ("streaming", "status", "body", "expected"),
    [
        (True, 200, task_event("completed"), ("success", "the answer")),
        (False, 200, NOT_FOUND, ("error", "JSON-RPC error -32001: Task not found")),
        (True, 500, NOT_FOUND, ("error", "JSON-RPC error -32001: Task not found")),
        (False, 500, NOT_FOUND, ("error", "JSON-RPC error -32001: Task not found")),
    ],
    ids=["streamed answer", "stream not asked for", "failure status, streaming card", "failure status"],
)
@pytest.mark.parametrize("bom", [b"", BOM], ids=["", "byte order mark first"])
async def test_a_byte_order_mark_before_an_event_stream_loses_nothing(streaming, status, body, expected, bom):
    headers = {"content-type": "text/event-stream"}
    transport = httpx.MockTransport(lambda request: httpx.Response(status, headers=headers, content=bom + body))
    card = text_agent_card("http://remote.test/", "peer", streaming=streaming)
    result = await A2AConnector.asend_to_agent(card, "q", http_kwargs={"transport": transport})
    assert result["status"] == expected[0] and expected[1] in result["content"], result


class Nested(httpx.AsyncByteStream):
    """A body read through a generator of its own, as the HTTP client's transports read one; once its
    first event is sent it waits (`closed_waits`: even once the response is closed, as a stream of a
    connection that stays open does) or ends."""

    def __init__(self, closed_waits: bool) -> None:
        self.closed_waits = closed_waits
        self.closed = False
        self.finished = False

    async def __aiter__(self):
        try:
            yield b"data: first\n\n"
            while self.closed_waits or not self.closed:
                await asyncio.sleep(3600)
        finally:
            self.finished = True

    async def aclose(self) -> None:
        self.closed = True


@pytest.mark.parametrize("caught_cancel", [False, True], ids=["", "a cancel caught before"])
@pytest.mark.parametrize("closed_waits", [False, True], ids=["ends once closed", "waits once closed"])
async def test_leaving_the_events_early_ends_the_whole_read_before_it_returns(closed_waits, caught_cancel):
    # Left to the event loop, the inner generator would be closed by a task of its own after the call
    # returned, which a loop run by hand and closed at once never runs. A task that caught a cancel
    # earlier (as host code may) leaves the same way, and is not cancelled by the leaving.
    task = asyncio.current_task()
    assert task is not None
    if caught_cancel:
        task.cancel()
        with contextlib.suppress(asyncio.CancelledError):
            await asyncio.sleep(0)
    cancels = task.cancelling()
    stream = Nested(closed_waits)
    card = text_agent_card("http://remote.test/", "large")
    transport = httpx.MockTransport(lambda request: httpx.Response(200, stream=stream))
    try:
        async with httpx.AsyncClient(transport=transport) as client, client.stream("GET", "http://remote.test/") as response:
            events = sse_data(response, AnswerBudget(card, EVENT_BOUND))
            assert bytes(await anext(events)) == b"first"
            await asyncio.wait_for(events.aclose(), 5)
            assert (stream.closed, stream.finished) == (True, True)
        assert task.cancelling() == cancels
        await asyncio.sleep(0)  # no cancel left pending on the task
    finally:
        while task.cancelling():
            task.uncancel()


async def test_a_cancel_while_the_read_is_ended_still_cancels_the_caller():
    stream = Nested(closed_waits=True)
    card = text_agent_card("http://remote.test/", "large")
    transport = httpx.MockTransport(lambda request: httpx.Response(200, stream=stream))

    async def leave_early() -> None:
        async with httpx.AsyncClient(transport=transport) as client, client.stream("GET", "http://remote.test/") as response:
            events = sse_data(response, AnswerBudget(card, EVENT_BOUND))
            await anext(events)
            asyncio.current_task().cancel()  # type: ignore[union-attr]  # arrives while the read is being ended
            await events.aclose()
            await asyncio.sleep(3600)

    reader = asyncio.create_task(leave_early())
    with pytest.raises(asyncio.CancelledError):
        await asyncio.wait_for(reader, 30)
    assert stream.finished


class LargeStepsRemote:
    """A remote whose task reports `steps` working states, each carrying `numbers` seven-digit numbers in
    its metadata, then completes: as events of one stream, or as the task `tasks/get` answers after a
    `message/send` (one step further at each answer)."""

    def __init__(self, steps: int, numbers: int) -> None:
        self.steps, self.numbers, self.asked = steps, numbers, 0

    def task(self, step: int) -> dict:
        message = {"kind": "message", "role": "agent", "messageId": f"m{step}", "parts": [{"kind": "text", "text": f"step {step}"}]}
        state = "working" if step < self.steps else "completed"
        metadata = {"numbers": list(range(1_000_000, 1_000_000 + self.numbers))} if step < self.steps else {}
        return {"kind": "task", "id": "t", "contextId": "c", "status": {"state": state, "message": message}, "metadata": metadata}

    def __call__(self, request: httpx.Request) -> httpx.Response:
        # Bodies made as they are read, as a transport that streams them hands them: the HTTP client's
        # responses outlive the call until a garbage collection, a ready body with them.
        if json.loads(request.content)["method"] == "message/stream":
            return httpx.Response(200, headers={"content-type": "text/event-stream"}, stream=self.Body(self, None))
        self.asked += 1
        return httpx.Response(200, headers={"content-type": "application/json"}, stream=self.Body(self, self.asked - 1))

    class Body(httpx.AsyncByteStream):
        """The events of every step (`step` None), or the answer of `tasks/get` at `step`."""

        def __init__(self, remote: LargeStepsRemote, step: int | None) -> None:
            self.remote, self.step = remote, step

        async def __aiter__(self):
            if self.step is not None:
                yield json.dumps({"jsonrpc": "2.0", "id": "1", "result": self.remote.task(self.step)}).encode()
                return
            for step in range(self.remote.steps + 1):
                task = self.remote.task(step)
                event = {"kind": "status-update", "taskId": "t", "contextId": "c", "status": task["status"],
                         "metadata": task["metadata"], "final": step == self.remote.steps}  # fmt: skip
                yield b"data: " + json.dumps({"jsonrpc": "2.0", "id": "1", "result": event}).encode() + b"\n\n"


@pytest.mark.parametrize("streaming", [True, False], ids=["streaming card", "card without streaming"])
async def test_a_task_of_many_large_steps_costs_what_one_step_costs(monkeypatch, streaming):
    # Each step just within the bound costs several times it once parsed: two alive at once (the next
    # parsed while the caller, or the reader, still held the last) would double the peak.
    monkeypatch.setattr(sending, "FIRST_POLL_SECONDS", 0.0)
    bound = 256 * 1024
    card = text_agent_card("http://remote.test/", "large", streaming=streaming)
    peaks = {}
    tracing = tracemalloc.is_tracing()
    for steps in (1, 5):
        transport = httpx.MockTransport(LargeStepsRemote(steps, bound // 10))
        if not tracing:
            tracemalloc.start()
        tracemalloc.reset_peak()
        try:
            records = []
            async for record in A2AConnector.astream_to_agent(
                card, "q", http_kwargs={"transport": transport}, max_answer_bytes=bound
            ):
                records.append((record["status"], record.get("content") or record.get("message")))
                del record
            peaks[steps] = tracemalloc.get_traced_memory()[1]
        finally:
            if not tracing:
                tracemalloc.stop()
        assert records[-1][0] != "error" and f"step {steps}" in str(records[-1][1]), records
    assert peaks[5] < 1.3 * peaks[1], peaks


PING = b": ping - 2026-12-14 00:19:05.123456+00:00\r\n\r\n"
EVENT_BOUND = 1024


# Keep-alive comments (as a server sends every 15 s while a task works) are events without data: each is
# bounded on its own, as an event with data is, so hours of them never add up to a refusal.
@pytest.mark.parametrize(
    ("between", "refused"),
    [
        (PING * (10 * EVENT_BOUND // len(PING)), False),
        (b": " + b"x" * EVENT_BOUND + b"\n\n", True),  # one comment past the bound
        (b"data: " + b"x" * EVENT_BOUND + b"\n\n", True),  # one event past it
    ],
    ids=["pings ten times the bound", "a comment past the bound", "an event past the bound"],
)
async def test_each_event_is_bounded_on_its_own_with_data_or_without(between, refused):
    body = b"data: first\n\n" + between + b"data: last\n\n"
    card = text_agent_card("http://remote.test/", "large")
    transport = httpx.MockTransport(lambda request: httpx.Response(200, content=body))
    async with httpx.AsyncClient(transport=transport) as client, client.stream("GET", "http://remote.test/") as response:
        events = sse_data(response, AnswerBudget(card, EVENT_BOUND))
        if refused:
            with pytest.raises(RemoteAgentError, match=f"sent more than {EVENT_BOUND} bytes in one answer"):
                [bytes(data) async for data in events]
        else:
            assert [bytes(data) async for data in events] == [b"first", b"last"]


async def test_a_bound_of_one_byte_is_said_in_the_singular():
    body = b'{"jsonrpc": "2.0", "id": "1", "result": {"kind": "message", "role": "agent", "messageId": "m", "parts": []}}'
    transport = httpx.MockTransport(lambda request: httpx.Response(200, content=body, headers={"content-type": "application/json"}))
    card = text_agent_card("http://remote.test/", "p", streaming=False)
    result = await A2AConnector.asend_to_agent(card, "q", http_kwargs={"transport": transport}, max_answer_bytes=1)
    assert "'p' at http://remote.test/ sent more than 1 byte in one answer (the call's" in result["content"], result
