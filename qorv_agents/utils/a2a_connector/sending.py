"""Sending the request to a remote agent and reading its answer as protocol events (the connector's only I/O)."""

from __future__ import annotations

import asyncio
import json
import re
import uuid
from collections.abc import AsyncGenerator, AsyncIterator
from contextlib import aclosing, asynccontextmanager
from types import TracebackType
from typing import Any
from urllib.parse import urlsplit

import httpx
from a2a.types import (
    AgentCard,
    GetTaskRequest,
    GetTaskResponse,
    JSONRPCErrorResponse,
    MessageSendConfiguration,
    SendMessageRequest,
    SendMessageResponse,
    SendStreamingMessageRequest,
    SendStreamingMessageResponse,
    Task,
    TaskQueryParams,
)
from pydantic import ValidationError
from qorv_core.text_masking import address_cut, length_past_limit, port_past_limit, strip_blanks
from tavo_connectors.json_elements import ElementWeights, json_elements_within, rough_json_elements

from qorv_agents.exceptions import RemoteAgentError
from qorv_agents.utils.a2a_connector.assembly import KEPT_PART_BYTES
from qorv_agents.utils.a2a_connector.http_clients import http_client_options, shared_http_clients
from qorv_agents.utils.a2a_connector.nested_json import json_digest
from qorv_agents.utils.a2a_connector.records import TERMINAL_TASK_STATES, WAITING_TASK_STATES, quoted

# A task a card without streaming answered with before it ended is asked for again after these pauses,
# doubling from the first to the last.
FIRST_POLL_SECONDS = 0.1
LAST_POLL_SECONDS = 2.0
SETTLED_TASK_STATES = TERMINAL_TASK_STATES | WAITING_TASK_STATES
# The most one remote answer may cost a call, in bytes: each event of a stream, and what the call keeps of
# the task from them together (its artifacts); one whole body (of `message/send` or of each `tasks/get`).
# A call's option "max_answer_bytes" sets its own.
DEFAULT_MAX_ANSWER_BYTES = 32 * 1024 * 1024
# A parsed answer costs far more than its bytes where it holds many small objects and strings (a text
# part of one letter is 27 bytes sent and about 1 KiB read, `{}` in a list 3 bytes and some 150 parsed),
# so its JSON elements are bounded too, counted before it is parsed and weighed by what each costs:
# one answer may hold elements weighing one per BYTES_PER_ELEMENT bytes of its bound. Objects and
# strings alone stay at one per 64 and 32 bytes, numbers and other entries at one per 8, so a column of
# numbers is read up to the bound in bytes where they have 7 digits or more, up to a quarter of it for
# 0/1 flags (2 bytes each, each a list slot once parsed, parsed and validated a copy: 4,000,000 flags,
# 7.6 MiB sent, peak at 64 MiB; a column of them up to the bound in bytes would cost some 8x it, past
# what any other shape costs, so they stay counted one element each). Whatever an answer
# holds, it costs at most about 7x the bound once parsed, its body included: a column of many-digit
# numbers (each a new object of 24-28 bytes and a list slot) and a task of many one-part artifacts cost
# the most, one-letter text parts about 5x, other shapes 1-3x.
BYTES_PER_ELEMENT = 8
ELEMENT_WEIGHTS = ElementWeights(container=8, string=4, entry=1)

# What is read of a failure status's body, for the detail it gives: the status itself is known from the
# status line, so a body that trickles, goes silent or runs large never holds the failure back nor hides it.
FAILURE_DETAIL_BYTES = 8 * 1024
FAILURE_DETAIL_SECONDS = 0.5
# A body declared JSON may be the remote's JSON-RPC error, its code the caller's to read: it is read whole, up
# to the call's max_answer_bytes, within a longer wait (a traceback in its data runs long; a busy server is late).
FAILURE_JSON_SECONDS = 5.0

# How a caller lets a slow remote take longer, said where a wait for it ran out.
LONGER_WAIT_HINT = (
    'to wait longer, give the call a longer read time-out: http_kwargs={"timeout": httpx.Timeout(60.0, read=<seconds>)} '
    "(register_a2a_agents takes the same http_kwargs for an agent's A2A tools)"
)


def remote_name(agent_card: AgentCard) -> str:
    """The remote agent as error texts name it: its name and its address (as `shown_address` shows one)."""
    return f"'{agent_card.name}' at {shown_address(agent_card.url)}"


def check_max_answer_bytes(value: Any) -> int:
    """The bound on one answer as given by a call; ValueError naming the option when it is no count of bytes."""
    if value is None:
        return DEFAULT_MAX_ANSWER_BYTES
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        raise ValueError(f"max_answer_bytes must be a number of bytes above 0, got {value!r}")
    return value


class AnswerTooLargeError(RemoteAgentError):
    """A remote's answer refused for the call's max_answer_bytes: not read further."""


def answer_too_large(agent_card: AgentCard, limit: int) -> RemoteAgentError:
    """The refusal of an answer past the call's bound on it."""
    return AnswerTooLargeError(
        f"The remote agent {remote_name(agent_card)} sent more than {limit} byte{'' if limit == 1 else 's'} in one answer "
        f"(the call's max_answer_bytes); its answer was not read further"
    )


def kept_too_large(agent_card: AgentCard, limit: int, held: int, kept_parts: int) -> RemoteAgentError:
    """The refusal of a task that costs more than the call's bound as the call keeps it across its events.

    Each part kept counts `KEPT_PART_BYTES` beside its text: a task of many small parts is refused for
    their number, far below the bound in bytes sent, and says so. Otherwise the figures are what the call
    counted (`held`, of which the parts' share), not a claim on what was sent: that may be at the bound.
    """
    if kept_parts > 1 and kept_parts * KEPT_PART_BYTES * 2 > held:
        return AnswerTooLargeError(
            f"The remote agent {remote_name(agent_card)} sent a task of too many parts for the call's "
            f"max_answer_bytes ({limit}): {kept_parts} parts kept, each counted {KEPT_PART_BYTES} bytes beside "
            "its text; its answer was not read further"
        )
    parts = "its 1 part" if kept_parts == 1 else f"each of its {kept_parts} parts"
    return AnswerTooLargeError(
        f"The remote agent {remote_name(agent_card)} sent a task that costs more than the call's max_answer_bytes "
        f"({limit}) as the call keeps it across its events: {held} bytes, {held - kept_parts * KEPT_PART_BYTES} of "
        f"its artifacts' texts, files, names, descriptions and metadata and {KEPT_PART_BYTES} for {parts} kept; "
        "its answer was not read further"
    )


class AnswerBudget:
    """What is left of the bytes and JSON elements one answer of the remote may take; refused, naming the
    remote, once spent."""

    def __init__(self, agent_card: AgentCard, limit: int) -> None:
        self.agent_card = agent_card
        self.limit = limit
        self.left = limit
        self.max_elements = max(limit // BYTES_PER_ELEMENT, 1)
        self.elements_left = self.max_elements

    def charge(self, size: int) -> None:
        self.left -= size
        if self.left < 0:
            raise answer_too_large(self.agent_card, self.limit)

    def restart(self) -> None:
        """The whole bound again, for the next event of a stream: what the call keeps of earlier ones is
        bounded where it is kept (`kept_too_large`)."""
        self.left = self.limit
        self.elements_left = self.max_elements

    def charge_elements(self, content: bytes | bytearray) -> None:
        """Charge the JSON elements of one whole body or event, before it is parsed."""
        count: int | None = rough_json_elements(content, ELEMENT_WEIGHTS)
        if count is not None and count > self.elements_left:
            try:
                text = content.decode(json.detect_encoding(content), "surrogatepass")
            except ValueError:
                return  # no JSON text: refused as such when read
            count = json_elements_within(text, self.elements_left, ELEMENT_WEIGHTS)
            del text
        if count is None:
            raise AnswerTooLargeError(
                f"The remote agent {remote_name(self.agent_card)} sent more JSON elements in one answer than the "
                f"call's max_answer_bytes allows ({self.max_elements}, one per {BYTES_PER_ELEMENT} bytes of it; "
                f"an object or array counts {ELEMENT_WEIGHTS.container}, a string {ELEMENT_WEIGHTS.string}, "
                f"any other entry {ELEMENT_WEIGHTS.entry}); its answer was not read further"
            )
        self.elements_left -= count

    def fresh(self) -> AnswerBudget:
        return AnswerBudget(self.agent_card, self.limit)


@asynccontextmanager
async def body_chunks(response: httpx.Response) -> AsyncGenerator[AsyncIterator[bytes], None]:
    """The decoded chunks of `response`'s body, its reading ended with the block however the block ends.

    The HTTP client reads a body through asynchronous generators nested in one another. Closing the
    outer one would only drop the inner ones, and the event loop closes a dropped generator in a task
    of its own, later: a loop run by hand and closed when the call returns never runs that task
    ("Task was destroyed but it is pending!" on stderr). So the response is closed first, then read on:
    the read ends or fails through every level at once, here, and leaves no generator open. A read that
    would wait instead (a stream of a connection that stays open, as HTTP/2's) is cancelled at once,
    which unwinds every level the same way.
    """
    chunks = response.aiter_bytes()
    try:
        yield chunks
    finally:
        await response.aclose()
        await _read_out_without_waiting(chunks)


async def _read_out_without_waiting(chunks: AsyncIterator[bytes]) -> None:
    """Read what is left of `chunks` (a chunk already decoded) up to the first wait, which is cut."""
    async with _CutShort(None):
        async for _chunk in chunks:
            pass


class _CutShort:
    """Run the block (a read) until it ends, fails, or is cut: after `seconds`, or at its first wait when
    None. Its failure is dropped: what it read before is what the caller has.

    The cut is a cancel of this object's own, counted and taken back here: a task that caught a cancel
    of its own earlier goes on as it was (Python 3.11's first `asyncio.timeout` read such an earlier cancel
    as a new one and let the time-out's through), while a cancel of the task's that is still to come, or
    comes meanwhile, is raised once the block is over. It is no asynchronous generator: a response closed
    while its loop shuts down its generators (`loop.shutdown_asyncgens()`) starts none, which the loop
    would warn of.
    """

    def __init__(self, seconds: float | None) -> None:
        self._seconds = seconds
        self._task: asyncio.Task[Any] | None = None
        self._handle: asyncio.TimerHandle | asyncio.Handle | None = None
        self._cancelled = False
        self._cancels_before = 0
        self._cut = False

    async def __aenter__(self) -> None:
        task = asyncio.current_task()
        assert task is not None
        self._task = task
        try:
            await asyncio.sleep(0)  # a cancel asked of the task but not yet delivered arrives here, not in the read
        except asyncio.CancelledError:
            self._cancelled = True
        self._cancels_before = task.cancelling()
        loop = asyncio.get_running_loop()
        # With no time given, runs once the loop runs anything else: when the read first waits.
        seconds, cut = self._seconds, self._cut_the_wait
        self._handle = loop.call_soon(cut) if seconds is None else loop.call_later(seconds, cut)

    def _cut_the_wait(self) -> None:
        self._cut = True
        assert self._task is not None
        self._task.cancel()

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> bool:
        assert self._task is not None and self._handle is not None
        self._handle.cancel()
        if exc_type is not None and not issubclass(exc_type, Exception | asyncio.CancelledError):
            return False
        # Our cancel taken back; any other (the HTTP client may have made it an error of its own) goes on.
        if (self._task.uncancel() if self._cut else self._task.cancelling()) > self._cancels_before or self._cancelled:
            raise asyncio.CancelledError
        return True  # the read's own error (a closed stream's), or the cut, is dropped


async def bounded_body(response: httpx.Response, budget: AnswerBudget) -> bytearray:
    """The whole body of `response`, read while its bytes stay within `budget` (its JSON elements are
    weighed where it is read as JSON: `plain_json_answer`).

    Chunks are added to one buffer as they come: kept apart until the end, a body sent in tiny
    frames would cost tens of times its size (each chunk an object of its own).
    """
    body = bytearray()
    async with body_chunks(response) as chunks:
        async for chunk in chunks:
            budget.charge(len(chunk))
            body += chunk
    return body


# A data line followed by an empty line: the first event of an event stream is whole.
_FIRST_EVENT_END = re.compile(rb"(?:^|[\r\n])data(?::[^\r\n]*)?(?:\r\n|\r|\n)(?:\r\n|\r|\n)")


async def failure_detail(response: httpx.Response, budget: AnswerBudget) -> bytearray:
    """What is read of a failure status's body: a body declared JSON up to `budget`'s bytes, within
    `FAILURE_JSON_SECONDS`; any other the start of it, up to `FAILURE_DETAIL_BYTES`, what arrives within
    `FAILURE_DETAIL_SECONDS`, and for an event stream no more than its first event. The response is closed
    after it; a read that fails, runs out of time or past its bytes leaves what came before it."""
    detail = bytearray()
    events = _declared_events(response)
    limit, seconds = (
        (budget.limit, FAILURE_JSON_SECONDS)
        if "json" in _media_type(response).partition("/")[2]
        else (FAILURE_DETAIL_BYTES, FAILURE_DETAIL_SECONDS)
    )
    bom = _LeadingBom() if events else None
    async with body_chunks(response) as chunks, _CutShort(seconds):
        async for read in chunks:
            chunk = bom.strip(read) if bom else read
            detail += chunk[: limit - len(detail)]
            if len(detail) >= limit or (events and _FIRST_EVENT_END.search(detail)):
                break
    return detail


async def answer_body(response: httpx.Response, budget: AnswerBudget) -> bytearray:
    """The body of an answer that is not read as a stream: the whole of it within `budget`, what is read
    of a failure status's (`failure_detail`), or the data of an event stream's first event."""
    if not response.is_success:
        return await failure_detail(response, budget)
    if _declared_events(response):
        return await first_event_data(response, budget)
    return await bounded_body(response, budget)


async def first_event_data(response: httpx.Response, budget: AnswerBudget) -> bytearray:
    """The data of the first event of an event stream a call did not ask for, read no further: a JSON-RPC
    error is all such a call takes of it, as a stream read as one ends at it (the rest may never end)."""
    async with aclosing(sse_data(response, budget)) as events:
        async for data in events:
            if data:
                return data
    return bytearray()


async def bounded_post(
    http_client: httpx.AsyncClient, agent_card: AgentCard, body: Any, budget: AnswerBudget
) -> tuple[httpx.Response, bytearray]:
    """POST `body` to the remote and read its answer (`answer_body`)."""
    async with posted(http_client, agent_card, body) as response:
        return response, await answer_body(response, budget)


@asynccontextmanager
async def posted(
    http_client: httpx.AsyncClient, agent_card: AgentCard, body: Any, headers: dict[str, str] | None = None
) -> AsyncIterator[httpx.Response]:
    """The remote's response to `body` POSTed to its card's address, open for reading.

    The HTTP client builds a redirect's next request even where it follows none, and fails on a target it
    cannot read quoting the piece it choked on ("Invalid port: 'pw'" of "http://u:pw?x@host/"): a password.
    That failure is refused as the redirect it is, its target not shown. The request is built before it is
    sent, so a URL or header that fails once sending began can only be the redirect's.
    """
    request = http_client.build_request("POST", agent_card.url, json=body, headers=headers)
    try:
        response = await http_client.send(request, stream=True)
    except (httpx.RemoteProtocolError, httpx.InvalidURL, UnicodeError) as exc:
        if isinstance(exc, httpx.RemoteProtocolError) and not str(exc).startswith(_UNREAD_LOCATION):
            raise
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} redirected the request to an address that cannot be read "
            "as a URL (its address not shown: it may hold a password); "
            "give its card the address it redirects to"
        ) from None
    try:
        yield response
    finally:
        await response.aclose()


_UNREAD_LOCATION = "Invalid URL in location header"


_LINE_END = re.compile(rb"\r\n|\r|\n")
_BOM = "\ufeff".encode()


class _LeadingBom:
    """Drops one byte order mark at the start of an event stream, as the event-stream format says,
    however the stream's first chunks are cut (left in, it would spoil the first event's field name)."""

    def __init__(self) -> None:
        self._head = b""  # the stream's first bytes while they may still be a byte order mark
        self._done = False

    def strip(self, chunk: bytes) -> bytes:
        """`chunk` with what is left of a leading byte order mark dropped."""
        if self._done:
            return chunk
        head = self._head + chunk
        if len(head) < len(_BOM) and _BOM.startswith(head):
            self._head = head
            return b""
        self._done = True
        self._head = b""
        return head[len(_BOM) :] if head.startswith(_BOM) else head


def _add_data(line: bytes | bytearray | memoryview, data: bytearray) -> None:
    """Add the value of `line` to the event's `data`, followed by a line feed, when it is a data line."""
    with memoryview(line) as view:
        if view[:5] == b"data:" or (len(view) == 4 and view == b"data"):
            data += view[6 if view[5:6] == b" " else 5 :]
            data += b"\n"


async def sse_data(response: httpx.Response, budget: AnswerBudget) -> AsyncGenerator[bytearray, None]:
    """The data of each server-sent event of `response` (its data lines joined by a line feed), as bytes.

    Every byte read is charged to `budget`, each event's on its own. A line's pieces are looked through once, as they arrive,
    and added to one buffer, as are an event's data lines: one long event costs time linear in its
    size and about twice its size in memory, however finely the stream is cut (chunks kept apart
    would cost tens of times their size when the remote sends tiny frames). An event the stream ends
    inside is dropped, as the event-stream format says.
    """
    line = bytearray()  # the line so far, when it spans chunks
    data = bytearray()  # the event's data lines so far, each followed by a line feed
    after_cr = False  # the last chunk ended with "\r": a "\n" first in the next one ends nothing
    bom = _LeadingBom()
    async with body_chunks(response) as chunks:
        async for read in chunks:
            chunk = bom.strip(read)
            start = 1 if after_cr and chunk.startswith(b"\n") else 0
            budget.charge(start)
            after_cr = False
            with memoryview(chunk) as view:
                while (found := _LINE_END.search(chunk, start)) is not None:
                    budget.charge(found.end() - start)
                    if line:
                        line += view[start : found.start()]
                        _add_data(line, data)
                        line.clear()
                    elif found.start() > start:
                        _add_data(view[start : found.start()], data)
                    elif not data:  # an event without data (a keep-alive comment's) is dropped, its bytes with it
                        budget.restart()
                    else:  # an empty line ends the event
                        del data[-1:]  # the last data line's line feed
                        budget.charge_elements(data)
                        budget.restart()
                        event, data = data, bytearray()
                        yield event
                        del event
                    start = found.end()
                    after_cr = found.group() == b"\r" and start == len(chunk)
                if start < len(chunk):
                    budget.charge(len(chunk) - start)
                    line += view[start:]


def timeout_text(exc: httpx.TimeoutException, agent_card: AgentCard, http_kwargs: Any) -> str:
    """What timed out, naming the remote agent and the limit that ran out."""
    timeout = http_client_options(http_kwargs)["timeout"]
    if isinstance(exc, httpx.PoolTimeout):
        return "No connection to the remote agent came free in time: the HTTP client's connection limit is reached"
    if isinstance(exc, httpx.ConnectTimeout):
        return f"Could not connect to the remote agent {remote_name(agent_card)} within {timeout.connect} s (ConnectTimeout)"
    if isinstance(exc, httpx.WriteTimeout):
        return f"The remote agent {remote_name(agent_card)} took nothing of the request for {timeout.write} s (WriteTimeout)"
    return (
        f"Request to the remote agent timed out: {remote_name(agent_card)} sent nothing for {timeout.read} s "
        f"({type(exc).__name__}); {LONGER_WAIT_HINT}"
    )


def transport_error_text(exc: httpx.TransportError, agent_card: AgentCard) -> str:
    """A failure to reach or read the remote agent, naming it (the HTTP library's own text does not)."""
    if isinstance(exc, httpx.ConnectError):
        return f"Could not connect to the remote agent {remote_name(agent_card)}: {exc}"
    if isinstance(exc, httpx.LocalProtocolError):
        # Refused before it left; the HTTP library quotes a refused header whole, and headers carry credentials.
        said = _QUOTED_HEADER.sub(r"\1 (not shown)", str(exc))
        return f"Could not send the request to the remote agent {remote_name(agent_card)}: {said}"
    return f"Lost the connection to the remote agent {remote_name(agent_card)}: {str(exc) or type(exc).__name__}"


_QUOTED_HEADER = re.compile(r"^(Illegal header (?:name|value)) .*", re.DOTALL)


def check_card_address(agent_card: AgentCard, http_client: httpx.AsyncClient | httpx.Client | None = None) -> None:
    """Refuse, naming the remote agent, a card whose address no request can go to.

    The address is checked as the HTTP client sends it (a relative one joined with its `base_url`): the URL
    is the one the client builds for the request, so the check and the request never disagree.
    """
    address = agent_card.url
    if address.strip() and strip_blanks(address) != address:
        # Sent as written, a line break is refused and a no-break or zero-width character goes in the path: the
        # card's author is told what is there (the SDK's client fails on it the same way).
        raise RemoteAgentError(
            f"The card of the remote agent '{agent_card.name}' gives an address no request can go to: "
            f"{shown_address(strip_blanks(address))} has blanks or invisible characters around it"
        )
    try:
        url = httpx.URL(address)
        sent = url if http_client is None else http_client.build_request("POST", address).url
        host = sent.host  # a host of no IDNA name ("xn--") fails when it is read, with or without a client
    # Its text may quote a piece of a user part ("Invalid port: 'pw'"); a host of no IDNA name fails as text.
    except (httpx.InvalidURL, UnicodeError):
        why = length_past_limit(address) or "it cannot be read as a URL"
    else:
        if not address.strip():
            why = "it is empty"
        elif sent.scheme in ("http", "https") and host and (past := port_past_limit(sent.port)):
            why = past  # the client would fail with an OverflowError hidden in an exception group
        elif sent.scheme in ("http", "https") and host:
            from qorv_core.text_masking import has_unsendable_user_part

            if not has_unsendable_user_part(str(sent), version_tags=False):
                return
            from qorv_inference.base_url import READS_TWO_WAYS  # the base URLs' own words for it, loaded when said

            # Sent as written, the piece the maskers read as a password would go in the path or query to the
            # host the HTTP client reads; either host named could be a password's start: the scheme alone is shown.
            why = f"{sent.scheme}:// (the rest of its address not shown) is {READS_TWO_WAYS}"
        # What is wrong is said of the card's own address, which is what its author wrote.
        elif url.scheme not in ("http", "https"):
            why = f"{shown_address(address)} is no http:// or https:// address"
        else:
            why = "it names no host"
    raise RemoteAgentError(
        f"The card of the remote agent '{agent_card.name}' gives an address no request can go to: {why}"
    )


_DONE = object()  # the remote's events are over


class _End:
    """The reader's last word: it ended normally (`error` none) or failed."""

    def __init__(self, error: BaseException | None) -> None:
        self.error = error


class RemoteEvents:
    """The protocol events of one call, read by a task of their own on the caller's event loop.

    The reader reads and parses an event only once the caller asks for it, so one parsed event is
    alive at a time (an event may cost several times the bound on its bytes). A caller that leaves early (breaks out,
    raises, is cancelled, or drops its stream) only has to stop that task: the task closes the HTTP
    response itself, on the loop, and `asyncio.run` waits for it before closing the loop. Had the
    response been closed inside the caller's generator instead, a generator dropped without being
    closed would have been closed after its loop, with a traceback on stderr.
    """

    def __init__(
        self,
        agent_card: AgentCard,
        request: SendStreamingMessageRequest,
        http_kwargs: Any,
        max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
    ) -> None:
        self._agent_card = agent_card
        self._request = request
        self._http_kwargs = http_kwargs
        self._max_answer_bytes = max_answer_bytes
        self._items: asyncio.Queue[Any] = asyncio.Queue()
        self._asked = asyncio.Semaphore(0)  # released once per event the caller asks for
        self._reader: asyncio.Task[None] | None = None

    async def __aenter__(self) -> RemoteEvents:
        self._reader = asyncio.create_task(self._read(), name=f"a2a-read:{self._agent_card.name}")
        self._reader.add_done_callback(self._ended)
        return self

    async def __aexit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, traceback: TracebackType | None
    ) -> None:
        reader = self._reader
        if reader is not None and not reader.done():
            reader.cancel()
            await asyncio.wait([reader])

    async def next(self) -> Any:
        """The next event, or None once the remote's answer is over; the reader's failure is raised here."""
        self._asked.release()
        item = await self._items.get()
        if isinstance(item, _End):
            self._items.put_nowait(item)  # asked again, it says the same
            if item.error is not None:
                raise item.error
            return None
        return item

    async def _read(self) -> None:
        async with (
            shared_http_clients.lease(self._http_kwargs) as http_client,
            aclosing(read_events(http_client, self._agent_card, self._request, self._max_answer_bytes)) as events,
        ):
            while True:
                await self._asked.acquire()
                event = await anext(events, _DONE)
                if event is _DONE:
                    return
                self._items.put_nowait(event)
                del event  # the caller's alone from here

    def _ended(self, reader: asyncio.Task[None]) -> None:
        if reader.cancelled():
            error: BaseException | None = RemoteAgentError(f"Reading the remote agent {remote_name(self._agent_card)} was cancelled")
        else:
            error = reader.exception()
        self._items.put_nowait(_End(error))


async def read_events(
    http_client: httpx.AsyncClient,
    agent_card: AgentCard,
    request: SendStreamingMessageRequest,
    max_answer_bytes: int = DEFAULT_MAX_ANSWER_BYTES,
) -> AsyncGenerator[Any, None]:
    """Send the request and yield the remote's protocol events, or one JSON-RPC error response.

    A card that says it does not stream is sent `message/send` with the same parameters, asking the
    remote to answer at once with its task (not to wait for its end), which is then followed by
    `tasks/get`: the caller learns the task's ids before the long wait, so a wait cut short still
    names the task, to be looked up or resumed instead of run again. A remote that waits anyway
    answers with the whole task. What is read of one answer stays within `max_answer_bytes`.
    """
    check_card_address(agent_card, http_client)
    budget = AnswerBudget(agent_card, max_answer_bytes)
    streams = agent_card.capabilities is None or agent_card.capabilities.streaming is not False
    if not streams:
        configuration = request.params.configuration or MessageSendConfiguration()
        params = request.params.model_copy(update={"configuration": configuration.model_copy(update={"blocking": False})})
        body = SendMessageRequest(id=request.id, params=params).model_dump(mode="json", exclude_none=True)
        response, content = await bounded_post(http_client, agent_card, body, budget)
        answer = plain_json_answer(response, content, SendMessageResponse, agent_card, budget)
        del content
        yield answer
        if isinstance(answer, Task):
            async with aclosing(followed_task(http_client, agent_card, answer, budget)) as later_answers:
                del answer  # the caller's alone from here: one parsed answer alive at a time
                async for later in later_answers:
                    yield later
                    del later
        return

    body = request.model_dump(mode="json", exclude_none=True)
    headers = {"Accept": "text/event-stream", "Cache-Control": "no-store"}
    async with posted(http_client, agent_card, body, headers) as response:
        if not _declared_events(response) or not response.is_success:
            # An error before the stream began comes as one plain JSON-RPC body; a failure status is the
            # HTTP server's refusal whatever its body says, as for an answer that is not a stream.
            content = await answer_body(response, budget)
            yield plain_json_answer(response, content, SendStreamingMessageResponse, agent_card, budget)
            return
        async with aclosing(sse_data(response, budget)) as events:
            async for data in events:
                if not data:
                    continue
                item = protocol_answer(data, SendStreamingMessageResponse, agent_card)
                del data
                failed = isinstance(item, JSONRPCErrorResponse)
                yield item
                # Dropped before the next event is read and parsed: one parsed event alive at a time.
                del item
                if failed:
                    return


async def followed_task(
    http_client: httpx.AsyncClient, agent_card: AgentCard, first: Task, budget: AnswerBudget
) -> AsyncGenerator[Any, None]:
    """The task as `tasks/get` gives it, each time it changed, until it ends or waits for the user.

    A peer need not wait for its task before it answers `message/send` (the caller may not have asked
    it to, or it stops waiting). A task that stays as it was for longer than the client's read time-out
    fails the call, as a stream that stays silent does, even when it holds an answer artifact: a task
    cannot say that artifact is finished, and its remote may be in the middle of writing it. Of each
    answer only its id, state and digest are kept while the next is read: one parsed answer alive at a time.
    """
    silence = http_client.timeout.read
    unchanged_since = asyncio.get_running_loop().time()
    pause = FIRST_POLL_SECONDS
    task_id, state, seen = first.id, first.status.state, _news(first)
    del first
    while state not in SETTLED_TASK_STATES:
        await asyncio.sleep(pause)
        pause = min(pause * 2, LAST_POLL_SECONDS)
        request = GetTaskRequest(id=str(uuid.uuid4()), params=TaskQueryParams(id=task_id))
        # Each answer of tasks/get is the whole task again: each is bounded on its own.
        answer_budget = budget.fresh()
        response, content = await bounded_post(
            http_client, agent_card, request.model_dump(mode="json", exclude_none=True), answer_budget
        )
        answer = plain_json_answer(response, content, GetTaskResponse, agent_card, answer_budget)
        del content
        if not isinstance(answer, Task):
            yield answer  # a JSON-RPC error
            return
        now = asyncio.get_running_loop().time()
        news = _news(answer)
        if news != seen:
            state, seen, unchanged_since = answer.status.state, news, now
            yield answer
        elif silence is not None and now - unchanged_since > silence:
            raise RemoteAgentError(
                f"The remote agent {remote_name(agent_card)} reported its task {state.value} "
                f"and nothing new for {silence:g} s; {LONGER_WAIT_HINT}"
            )
        del answer


def _news(task: Task) -> bytes:
    """What a caller reads of a task, digested: its state, its status message's parts and its artifacts (not
    the ids or times a peer may give afresh each time it is asked)."""
    message = task.status.message
    return json_digest([task.status.state.value, message.parts if message is not None else [], task.artifacts or []])


def _jsonrpc_error(data: Any) -> JSONRPCErrorResponse | None:
    """`data` as a JSON-RPC error response, or none when it is not one (an HTTP server's own error body)."""
    error = data.get("error") if isinstance(data, dict) else None
    if not isinstance(error, dict) or not isinstance(error.get("code"), int):
        return None
    try:
        return JSONRPCErrorResponse.model_validate(data)
    except ValidationError:
        return None


def protocol_answer(data: str | bytes | bytearray, response_type: Any, agent_card: AgentCard) -> Any:
    """The result, or the JSON-RPC error response, of one answer or stream event of the remote agent.

    Anything else (not JSON, or not an A2A answer) is refused with a `RemoteAgentError` that names the
    remote agent and quotes the start of what it sent.
    """
    # Parsed first, then validated: validating the JSON text itself tries every kind of answer on it,
    # each attempt copying its texts, which cost about ten times the size of a large answer.
    try:
        parsed = remote_json(data, agent_card)
    except ValueError:
        parsed = None
    try:
        answer = response_type.model_validate(parsed).root
    except ValidationError:
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} sent something that is not an A2A answer: {quoted(data)}"
        ) from None
    return answer if isinstance(answer, JSONRPCErrorResponse) else answer.result


def remote_json(data: str | bytes | bytearray, agent_card: AgentCard) -> Any:
    """`data` parsed as JSON (`ValueError` when it is none); JSON nested deeper than the parser reads is
    refused naming the remote, rather than failing the call with the interpreter's recursion error."""
    try:
        return json.loads(data)
    except RecursionError:
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} sent JSON nested more deeply than the JSON parser "
            f"reads: {quoted(data)}"
        ) from None


def shown_address(location: str | None) -> str:
    """An address as error texts show it (a card's, a redirect's target): its scheme, host and path alone, cut
    as `address_cut` cuts one.

    The rest of an address (a query's sign-in code, a path's ";jsessionid=", a fragment's token, a user
    part) is often a secret no list of names catches, and the text goes to logs and to models.
    """
    return address_cut(_named_address(location), len((location or "").strip()))


def _named_address(location: str | None) -> str:
    if not location or not location.strip():
        return "no address"
    from qorv_core.text_masking import hide_schemeless_user_part

    hidden = hide_schemeless_user_part(location.strip())
    if hidden != location.strip():
        # No scheme ("http//u:pw@host/x", "//u:pw@host"): the base URLs' rule, its path alone after the host.
        named = _BEYOND_PATH.split(hidden, maxsplit=1)[0]
        return f"{named} (the rest of its address not shown)" if named != hidden else named
    scheme, dslash, _ = location.strip().partition("://")
    if dslash and _SCHEME.fullmatch(scheme) and _reads_two_ways(location.strip()):
        # A host and port, then an '@' past a '/', '?' or '#' ("http://10.0.0.5:8080/a/@b"): the HTTP client's
        # host, or a user part whose password runs to the '@' as the maskers read it. Either named could be
        # a password's start or a host the request never goes to.
        return f"{scheme}:// (the rest of its address not shown)"
    text = _user_part_hidden(location.strip())
    try:
        parts = urlsplit(text)
    except ValueError:
        return "an address that cannot be read"
    if not parts.netloc:
        # Without "//" the URL parser reads "admin:pw@host/a2a" as scheme "admin" and path "pw@host/a2a";
        # a user part is then anything up to the last '@' before the first '/'.
        head, slash, tail = text.partition("/")
        bare = head.rpartition("@")[2] + slash + tail
        named = _BEYOND_PATH.split(bare, maxsplit=1)[0]
        return f"{named or '/'} (the rest of its address not shown)" if named != text else named
    path = parts.path.partition(";")[0]
    host = parts.netloc.rpartition("@")[2]
    named = f"{parts.scheme}://{host}{path}" if parts.scheme and host else path
    left_out = bool(parts.query or parts.fragment or host != parts.netloc or path != parts.path)
    return f"{named or '/'} (the rest of its address not shown)" if left_out else named


_BEYOND_PATH = re.compile(r"[;?#]")  # a path's parameters, a query, a fragment
_SCHEME = re.compile(r"[A-Za-z][A-Za-z0-9+.-]{0,30}")


def _reads_two_ways(text: str) -> bool:
    """Whether the URL `text` holds a user part the maskers and the HTTP client read two ways (one refused where
    it would be sent), a user part holding a blank read as the maskers read it."""
    from qorv_core.text_masking import has_ambiguous_user_part, hide_blank_user_part

    return has_ambiguous_user_part(hide_blank_user_part(text), version_tags=False)


def _user_part_hidden(text: str) -> str:
    """`text` with a user part the URL parser would cut short written "***": one whose password holds a raw "/",
    "?" or "#" ("https://alice:pa?ss@host/x", whose authority the parser ends at the "?") or a blank, read to the
    last "@" before the host as the maskers read it. An address without "//" is read as one after it."""
    from qorv_core.text_masking import hide_blank_user_part
    from qorv_core.url_secrets import base_url_without_user_part

    if "://" in text:
        return base_url_without_user_part(hide_blank_user_part(text))
    hidden = base_url_without_user_part(hide_blank_user_part("x://" + text))
    return hidden[len("x://") :]


def _media_type(response: httpx.Response) -> str:
    """The body's declared media type, lower case (media types are read case-insensitively), or ''."""
    return response.headers.get("content-type", "").partition(";")[0].strip().lower()


def _declared_json(response: httpx.Response) -> bool:
    """Whether the body may be JSON by its content type (JSON of any kind, or none said)."""
    media_type = _media_type(response)
    return not media_type or "json" in media_type.partition("/")[2]


def _declared_events(response: httpx.Response) -> bool:
    """Whether the body is declared an event stream."""
    return _media_type(response) == "text/event-stream"


def _first_event_data(content: bytes | bytearray) -> bytearray:
    """The data of the first event of an event stream's `content` (its data lines joined by a line feed)."""
    data = bytearray()
    for line in _LINE_END.split(content):
        if not line:
            if data:
                break
            continue
        _add_data(line, data)
    del data[-1:]
    return data


def _json_body(response: httpx.Response, content: bytes | bytearray, budget: AnswerBudget) -> Any:
    """The body parsed (None when it is no JSON), its elements weighed against `budget` first.

    A failure status's body is read as JSON only when it may be a JSON-RPC error (declared JSON, or an
    object whatever its declared type: servers write errors as text/plain too): a gateway's HTML page
    is not weighed (its style sheet's braces would be refused as JSON elements), nor is a JSON body
    too large or nested too deeply to be one: the status is what is said of them. A body of another declared type too large
    to be JSON is none either: its type is what is said of it.
    """
    failed = not response.is_success
    declared = _declared_json(response)
    if failed and _declared_events(response):
        # A JSON-RPC error sent as the stream's first event is the remote's answer, as in a JSON body
        # (under a success status, `content` is that event's data already: `first_event_data`).
        content = _first_event_data(content)
    if failed and not declared and not bytes(content[:64]).lstrip().startswith(b"{"):
        return None
    try:
        budget.charge_elements(content)
    except RemoteAgentError:
        if failed or not declared:
            return None
        raise
    try:
        return remote_json(content, budget.agent_card)
    except ValueError:
        return None
    except RemoteAgentError:
        if failed:  # nested past what the parser reads: the status is what is said of it
            return None
        raise


def plain_json_answer(
    response: httpx.Response, content: bytes | bytearray, response_type: Any, agent_card: AgentCard, budget: AnswerBudget
) -> Any:
    """The result, or the JSON-RPC error response, of an answer that is not a stream.

    A JSON-RPC error is the remote's answer whatever the HTTP status (as a JSON body, or as the first event
    of an event stream the call did not ask for); any other failure status is the
    HTTP server's refusal (a gateway's, a sign-in's), said with its status and the start of its body.
    """
    data = _json_body(response, content, budget)
    error = _jsonrpc_error(data)
    if error is not None:
        return error
    if response.is_redirect and response.headers.get("location", "").strip():
        # Only a 3xx that points somewhere redirects; a 304 or a 300 without a target is refused as any status.
        # Not followed: the request would go, body and credentials with it, to an address no card named.
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} redirected the request: HTTP {response.status_code} "
            f"{response.reason_phrase} to {shown_address(response.headers.get('location'))}; "
            "give its card the address it redirects to"
        )
    if not response.is_success:
        # An event stream's text is quoted when it holds an event's data, not keep-alive comments alone: that
        # data as sent, its lines without their field names, so that it is masked as the remote wrote it (behind
        # "data: " on each line, 'auth:\n  bearer: T' would be read as prose).
        events = _first_event_data(content) if _declared_events(response) else None
        if events:
            body = f": data: {quoted(events)}"
        else:
            body = f": {quoted(content)}" if data is not None else ""
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} refused the request: HTTP {response.status_code} "
            f"{response.reason_phrase}{body}"
        )
    if data is None or _declared_events(response):
        # An event stream is read here for a JSON-RPC error alone (above): a call not asking for a stream
        # takes no other event as its answer.
        raise RemoteAgentError(
            f"The remote agent {remote_name(agent_card)} answered with "
            f"{response.headers.get('content-type') or 'no content type'}, not JSON-RPC"
        )
    del data  # parsed again, into the answer's own types
    return protocol_answer(content, response_type, agent_card)
